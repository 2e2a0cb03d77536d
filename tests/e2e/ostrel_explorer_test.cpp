// End-to-end tests of the built explorer: build/ostrel runs under tmux
// against a build/ostreld on a free loopback port, driven with keys, mouse
// reports and resizes, and read back from the screen.
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "server/server.hpp"
#include "support/process.hpp"
#include "support/test_cert.hpp"
#include "support/tmux.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Tmux;

const std::string kExplorer = std::string(OSTREL_BINARY_DIR) + "/ostrel";
const std::string kServer = std::string(OSTREL_BINARY_DIR) + "/ostreld";
const std::string kSCL = std::string(OSTREL_SOURCE_DIR) + "/testdata/simpleIO_direct_control.cid";

// ostreld serving the bundled model on a free loopback port.
struct Server {
  int port = testing::FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::unique_ptr<ChildProcess> proc;

  explicit Server(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-scl", kSCL, "-addr", addr};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = std::make_unique<ChildProcess>(kServer, args);
    EXPECT_TRUE(proc->WaitForLog("msg=serving")) << proc->Log();
  }
};

// The shell command that runs the explorer with the given arguments.
std::string explorer(const std::string& args) {
  return "env TERM=xterm-256color COLORFGBG= " + kExplorer + (args.empty() ? "" : " " + args);
}

// The same, followed by a line with its exit status ("ostrel-exit=N"); the
// pane then stays a while, so that tmux shows the line before the pane ends.
std::string explorerThenStatus(const std::string& args) { return explorer(args) + "; echo ostrel-exit=$?; sleep 30"; }

std::string line(Tmux& t, size_t row) {
  auto lines = t.Lines();
  return row < lines.size() ? lines[row] : "";
}

std::vector<std::string> SplitRows(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class Explorer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { srv = new Server(); }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  // The explorer connected from the command line, its model loaded.
  std::unique_ptr<Tmux> Start(int w = 120, int h = 36) {
    auto t = std::make_unique<Tmux>(w, h, explorer(srv->addr));
    EXPECT_TRUE(t->Started());
    EXPECT_TRUE(t->WaitFor("model loaded: 2 logical devices")) << t->Last();
    return t;
  }
  static Server* srv;
};
Server* Explorer::srv = nullptr;

TEST_F(Explorer, ConnectsFromTheCommandLineAndBrowses) {
  auto t = Start();
  EXPECT_EQ(line(*t, 0).rfind(" ostrel  ·  ostrel IED1 " + std::string(server::kVersion) + "  ·  " + srv->addr, 0), 0u) << t->Last();
  EXPECT_EQ(line(*t, 1).rfind("   1 Browse      2 Reports      3 Datasets ", 0), 0u);
  EXPECT_NE(t->Last().find("│▾ LD IED1LD0"), std::string::npos);
  EXPECT_NE(t->Last().find("│  ▸ LN GGIO1"), std::string::npos);
  EXPECT_NE(t->Last().find("│▾ LD IED1PROT"), std::string::npos);
  EXPECT_EQ(line(*t, 35).rfind("tab/1-8 switch  R refresh  ? help  q quit", 0), 0u);

  t->Keys({"j", "Enter"});
  ASSERT_TRUE(t->WaitFor("│  ▾ LN GGIO1")) << t->Last();
  EXPECT_TRUE(t->WaitFor("│    ▸ DO AnIn1")) << t->Last();

  // Filter, then read one measured value and let auto-refresh change it.
  t->Keys({"/"});
  t->Type("mag.f");
  ASSERT_TRUE(t->WaitFor("filter: mag.f▏  (enter/esc to finish)")) << t->Last();
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("filter: mag.f  (/ to edit)")) << t->Last();
  EXPECT_EQ(t->Last().find("DO Ind1"), std::string::npos);
  t->Keys({"g", "j", "j", "j", "j"});
  ASSERT_TRUE(t->WaitFor("  IED1LD0/GGIO1.AnIn1.mag.f")) << t->Last();
  t->Keys({"r"});
  const std::regex valueRe(R"(f \[MX\] float32  = (\S+))");
  std::smatch m;
  ASSERT_TRUE(t->WaitUntil([&](const std::string& s) { return std::regex_search(s, m, valueRe); })) << t->Last();
  const std::string first = m[1];
  t->Keys({"a"});
  ASSERT_TRUE(t->WaitFor("auto-refresh on")) << t->Last();
  EXPECT_NE(t->Last().find("● auto-refresh"), std::string::npos);
  EXPECT_TRUE(t->WaitUntil([&](const std::string& s) { return std::regex_search(s, m, valueRe) && m[1] != first; },
                           8s))
      << "still " << first << "\n"
      << t->Last();
  t->Keys({"a"});
  EXPECT_TRUE(t->WaitFor("auto-refresh off")) << t->Last();
}

TEST_F(Explorer, WritesThroughTheDialog) {
  auto t = Start();
  t->Keys({"/"});
  t->Type("vendor");
  t->Keys({"Enter", "g", "j", "j", "j"});
  ASSERT_TRUE(t->WaitFor("  IED1LD0/LLN0.NamPlt.vendor")) << t->Last();
  t->Keys({"w"});
  ASSERT_TRUE(t->WaitFor("Write value")) << t->Last();
  EXPECT_NE(t->Last().find("IED1LD0/LLN0.NamPlt.vendor  [DC]  visible-string"), std::string::npos);
  EXPECT_EQ(t->Last().find("tab/1-8 switch"), std::string::npos);  // nothing else on screen
  t->Type("Tester 12");
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("wrote IED1LD0/LLN0.NamPlt.vendor = \"Tester 12\"")) << t->Last();
  EXPECT_TRUE(srv->proc->WaitForLog("msg=\"client write\" attr=vendor value=\"\\\"Tester 12\\\"\""))
      << srv->proc->Log();
  t->Keys({"r"});
  EXPECT_TRUE(t->WaitFor("│  \"Tester 12\"")) << t->Last();  // the detail pane
  EXPECT_NE(t->Last().find("vendor [DC] visible-string  = \"Tester"), std::string::npos);

  // A value that does not convert keeps the dialog open.
  t->Keys({"/", "BSpace", "BSpace", "BSpace", "BSpace", "BSpace", "BSpace"});
  t->Type("sbotimeout");
  t->Keys({"Enter", "g", "j", "j", "j"});
  ASSERT_TRUE(t->WaitFor("  IED1LD0/GGIO1.SPCSO2.sboTimeout")) << t->Last();
  t->Keys({"w"});
  ASSERT_TRUE(t->WaitFor("Write value")) << t->Last();
  t->Type("-5");
  t->Keys({"Enter"});
  // The reason shows on the status line under the dialog.
  EXPECT_TRUE(t->WaitFor("bad value: parsing \"-5\": invalid syntax")) << t->Last();
  EXPECT_NE(t->Last().find("Write value"), std::string::npos);
  EXPECT_EQ(t->Last().find("tab/1-8 switch"), std::string::npos);
  t->Esc();
  EXPECT_TRUE(t->WaitGone("Write value")) << t->Last();
}

TEST_F(Explorer, OperatesAfterConfirmation) {
  auto t = Start();
  t->Keys({"/"});
  t->Type("spcso");
  t->Keys({"Enter", "g", "j", "j"});
  ASSERT_TRUE(t->WaitFor("  IED1LD0/GGIO1.SPCSO1")) << t->Last();
  EXPECT_NE(t->Last().find("actions: o operate · enter expand"), std::string::npos);
  t->Keys({"o"});
  // The form shows its value once the object's type has been read.
  ASSERT_TRUE(t->WaitFor("▸ Value       ON  (space toggles)")) << t->Last();
  EXPECT_NE(t->Last().find("Operate control"), std::string::npos) << t->Last();
  EXPECT_NE(t->Last().find("Originator  > ostrel"), std::string::npos) << t->Last();
  // Up from the value: Cancel, Select, then the Operate button.
  t->Keys({"Up", "Up", "Up", "Enter"});
  ASSERT_TRUE(t->WaitFor("⚠ Confirm operate")) << t->Last();
  EXPECT_NE(t->Last().find("Operate IED1LD0/GGIO1.SPCSO1 = ON?"), std::string::npos);
  // esc goes back to the form; a second enter on the button asks again.
  t->Esc();
  ASSERT_TRUE(t->WaitFor("Operate control")) << t->Last();
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("⚠ Confirm operate")) << t->Last();
  t->Keys({"y"});
  ASSERT_TRUE(t->WaitFor("operated IED1LD0/GGIO1.SPCSO1 = true (direct-with-normal-security)")) << t->Last();
  EXPECT_TRUE(srv->proc->WaitForLog("msg=\"control operate\" ref=IED1LD0/GGIO1.SPCSO1 value=true by=ostrel"))
      << srv->proc->Log();

  // Select-before-operate, value OFF, with the test flag.
  t->Keys({"/", "BSpace", "BSpace", "BSpace", "BSpace", "BSpace"});
  t->Type(".sbo");
  t->Keys({"Enter", "g", "j", "j"});
  ASSERT_TRUE(t->WaitFor("  IED1LD0/GGIO1.SPCSO2 ")) << t->Last();
  t->Keys({"o"});
  ASSERT_TRUE(t->WaitFor("▸ Value       ON  (space toggles)")) << t->Last();
  t->Keys({"Space", "Tab", "Space", "BTab", "BTab", "BTab", "BTab", "Enter"});
  ASSERT_TRUE(t->WaitFor("Operate IED1LD0/GGIO1.SPCSO2 = OFF?")) << t->Last();
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("operated IED1LD0/GGIO1.SPCSO2 = false (sbo-with-normal-security)")) << t->Last();
  EXPECT_TRUE(srv->proc->WaitForLog("ref=IED1LD0/GGIO1.SPCSO2 value=false by=ostrel test=true")) << srv->proc->Log();
}

TEST_F(Explorer, HelpAndMouse) {
  auto t = Start();
  t->Keys({"?"});
  ASSERT_TRUE(t->WaitFor("ostrel — keys")) << t->Last();
  // The help may be caught half drawn: wait for the whole of it.
  EXPECT_TRUE(t->WaitFor("tab / shift+tab / 1-8   switch tab")) << t->Last();
  EXPECT_TRUE(t->WaitGone("tab/1-8 switch")) << t->Last();
  t->Keys({"x"});
  ASSERT_TRUE(t->WaitFor("tab/1-8 switch")) << t->Last();
  EXPECT_EQ(t->Last().find("ostrel — keys"), std::string::npos);
  t->Keys({"?"});
  ASSERT_TRUE(t->WaitFor("ostrel — keys")) << t->Last();
  t->Click(50, 20);  // a press closes the help
  ASSERT_TRUE(t->WaitGone("ostrel — keys")) << t->Last();

  // Tab 3 spans columns 29 to 44 of row 1; tab 1 columns 0 to 13.
  t->Click(29, 1);
  ASSERT_TRUE(t->WaitFor("│IED1LD0/LLN0.Measurements")) << t->Last();
  EXPECT_NE(t->Last().find("select a dataset and press enter"), std::string::npos);
  t->Click(13, 1);
  ASSERT_TRUE(t->WaitFor("│▾ LD IED1LD0")) << t->Last();

  // Row 4 of the screen is the tree's second row: LN GGIO1.
  t->Click(6, 4);
  ASSERT_TRUE(t->WaitFor("│    ▸ DO AnIn1")) << t->Last();
  EXPECT_NE(t->Last().find("│  ▾ LN GGIO1"), std::string::npos);
  // The wheel moves the selection two rows down, onto the second object
  // (Beh, then Health), and one up again.
  t->Mouse(60, 10, 65);
  t->Mouse(60, 10, 65);
  ASSERT_TRUE(t->WaitFor("  IED1LD0/GGIO1.Health ")) << t->Last();
  t->Mouse(60, 10, 64);
  ASSERT_TRUE(t->WaitFor("  IED1LD0/GGIO1.Beh ")) << t->Last();
  const std::string before = t->Last();
  // A press on the status line, the footer or the header does nothing.
  t->Click(3, 34);
  t->Click(3, 35);
  t->Click(3, 0);
  t->Keys({"?"});  // a key after the clicks: once its answer shows, the clicks were handled
  ASSERT_TRUE(t->WaitFor("ostrel — keys")) << t->Last();
  t->Esc();
  ASSERT_TRUE(t->WaitGone("ostrel — keys")) << t->Last();
  EXPECT_EQ(t->Screen(), before);
}

TEST_F(Explorer, FollowsResizes) {
  auto t = Start(120, 36);
  t->Resize(100, 30);
  ASSERT_TRUE(t->WaitUntil([&](const std::string& screen) {
    // Tree pane 40 columns, detail pane 59, one blank between them. tmux
    // shows the old screen reflowed until the explorer has repainted, so
    // wait for the new borders, not only for the footer.
    auto lines = SplitRows(screen);
    return lines.size() >= 30 && lines[29].rfind("tab/1-8 switch", 0) == 0 &&
           lines[2] == "╭" + repeat("─", 38) + "╮ ╭" + repeat("─", 57) + "╮";
  })) << t->Last();
  EXPECT_EQ(line(*t, 28).rfind("model loaded: 2 logical devices", 0), 0u);
  // Below 64×18 one centred line says what is needed, and nothing else.
  t->Resize(60, 12);
  ASSERT_TRUE(t->WaitFor("terminal too small: 60×12, ostrel needs at least 64×18")) << t->Last();
  EXPECT_TRUE(t->WaitUntil([&](const std::string& s) {
    return s.find("Browse") == std::string::npos && s.find("╭") == std::string::npos;
  })) << t->Last();
  EXPECT_NE(line(*t, 5).find("terminal too small"), std::string::npos) << t->Last();
  // Large enough again, the screen comes back.
  t->Resize(64, 18);
  // (Each check on the screen that showed the new borders.)
  ASSERT_TRUE(t->WaitUntil([&](const std::string& screen) {
    auto lines = SplitRows(screen);
    return lines.size() > 2 && lines[2] == "╭" + repeat("─", 26) + "╮ ╭" + repeat("─", 33) + "╮";
  })) << t->Last();
  const auto rows = SplitRows(t->Last());
  ASSERT_GE(rows.size(), 18u) << t->Last();
  EXPECT_EQ(rows[17].rfind("tab/1-8 switch", 0), 0u) << t->Last();
  EXPECT_EQ(t->Last().find("too small"), std::string::npos) << t->Last();
}

// While the filter is typed, "q" is a letter of it, not the quit key.
TEST_F(Explorer, TheFilterTakesQ) {
  Tmux t(120, 36, explorerThenStatus(srv->addr));
  ASSERT_TRUE(t.WaitFor("model loaded: 2 logical devices")) << t.Last();
  t.Keys({"/", "q", "2", "R"});
  // Still on Browse (the only tab with a filter), the filter matching nothing.
  ASSERT_TRUE(t.WaitFor("filter: q2R▏  (enter/esc to finish)")) << t.Last();
  EXPECT_NE(t.Last().find("model loaded: 2 logical devices"), std::string::npos) << t.Last();
  t.Keys({"BSpace", "BSpace", "BSpace", "Enter", "q"});
  EXPECT_TRUE(t.WaitFor("ostrel-exit=0")) << t.Last();
}

// With NO_COLOR the selected row is drawn in reverse video, not in a
// colour that is not there.
TEST_F(Explorer, WithoutColourTheCursorRowStaysVisible) {
  Tmux t(120, 36, "env NO_COLOR=1 TERM=xterm-256color COLORFGBG= " + kExplorer + " " + srv->addr);
  ASSERT_TRUE(t.WaitFor("model loaded: 2 logical devices")) << t.Last();
  t.Keys({"j"});
  std::string styled;
  ASSERT_TRUE(t.WaitUntil([&](const std::string&) {
    styled = t.StyledScreen();
    for (auto row : SplitRows(styled)) {
      if (row.find("LN GGIO1") != std::string::npos) return row.find("\x1b[7m") != std::string::npos;
    }
    return false;
  })) << styled;
  // No colour anywhere, and the row above is not reversed.
  EXPECT_EQ(styled.find("\x1b[38;"), std::string::npos) << styled;
  for (auto row : SplitRows(styled)) {
    if (row.find("LD IED1LD0") != std::string::npos && row.find("│") != std::string::npos) {
      EXPECT_EQ(row.find("\x1b[7m"), std::string::npos) << row;
    }
  }
}

TEST_F(Explorer, QuittingRestoresTheTerminal) {
  Tmux t(100, 30, "env PS1='e2e$ ' sh");
  ASSERT_TRUE(t.WaitFor("e2e$")) << t.Last();
  t.Type(explorer(srv->addr));
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("model loaded: 2 logical devices")) << t.Last();
  EXPECT_EQ(t.Display("#{alternate_on}"), "1");
  t.Keys({"q"});
  ASSERT_TRUE(t.WaitUntil([&](const std::string&) { return t.Display("#{alternate_on}") == "0"; })) << t.Last();
  t.Type("echo status=$?");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("status=0")) << t.Last();
  EXPECT_EQ(t.Last().find("tab/1-8 switch"), std::string::npos);
  EXPECT_NE(t.Last().find("e2e$ env TERM=xterm-256color"), std::string::npos);
  // The shell still echoes what is typed: the terminal is out of raw mode.
  t.Type("echo done");
  EXPECT_TRUE(t.WaitFor("e2e$ echo done")) << t.Last();
}

TEST_F(Explorer, ConnectsFromTheForm) {
  Tmux t(100, 30, explorerThenStatus(""));
  ASSERT_TRUE(t.WaitFor("Connect to an IED")) << t.Last();
  EXPECT_NE(t.Last().find("▸ Address"), std::string::npos);
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("enter an address")) << t.Last();
  // A port where nothing listens: the failure shows under the form.
  t.Type("127.0.0.1:" + std::to_string(testing::FreePort()));
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("connect failed: ")) << t.Last();
  EXPECT_NE(t.Last().find("Connect to an IED"), std::string::npos);
  t.Keys({"C-u"});
  t.Type(srv->addr);
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("model loaded: 2 logical devices")) << t.Last();
  EXPECT_EQ(line(t, 0).rfind(" ostrel  ·  ostrel IED1 " + std::string(server::kVersion) + "  ·  " + srv->addr, 0), 0u) << t.Last();
  // esc no longer quits once connected; q does.
  t.Esc();
  t.Keys({"?"});
  ASSERT_TRUE(t.WaitFor("ostrel — keys")) << t.Last();
  t.Keys({"x", "q"});
  EXPECT_TRUE(t.WaitFor("ostrel-exit=0")) << t.Last();
}

TEST_F(Explorer, EscOnTheFormQuits) {
  Tmux t(80, 24, explorerThenStatus(""));
  ASSERT_TRUE(t.WaitFor("Connect to an IED")) << t.Last();
  t.Esc();
  EXPECT_TRUE(t.WaitFor("ostrel-exit=0")) << t.Last();
}

TEST(ExplorerTLS, VerifiesTheServerAgainstTheGivenCA) {
  const std::filesystem::path dir = testing::TempDir();
  std::ofstream(dir / "cert.pem") << testing::kCertPEM;
  std::ofstream(dir / "key.pem") << testing::kKeyPEM;
  Server srv({"-tls-cert", (dir / "cert.pem").string(), "-tls-key", (dir / "key.pem").string()});

  Tmux good(120, 36, explorer("-tls -ca " + (dir / "cert.pem").string() + " " + srv.addr));
  EXPECT_TRUE(good.WaitFor("model loaded: 2 logical devices")) << good.Last();
  EXPECT_NE(good.Last().find("ostrel  ·  ostrel IED1 " + std::string(server::kVersion)), std::string::npos);

  // The system's trust store does not know the certificate.
  Tmux untrusted(120, 36, explorer("-tls " + srv.addr));
  EXPECT_TRUE(untrusted.WaitFor("connect failed: ")) << untrusted.Last();
  EXPECT_NE(untrusted.Last().find("failed to verify certificate"), std::string::npos) << untrusted.Last();

  // The certificate names 127.0.0.1, not localhost.
  Tmux wrongName(120, 36, explorer("-tls -ca " + (dir / "cert.pem").string() + " localhost:" +
                                   std::to_string(srv.port)));
  EXPECT_TRUE(wrongName.WaitFor("connect failed: ")) << wrongName.Last();
  EXPECT_NE(wrongName.Last().find("hostname mismatch"), std::string::npos) << wrongName.Last();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel
