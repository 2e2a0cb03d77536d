// End-to-end tests of the explorer's list panels: build/ostrel under tmux,
// working in a temporary directory, against build/ostreld serving the
// bundled model (with its setting groups) and a file directory; the
// setting-group tab also against a server with three groups run in this
// process.
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/log.hpp"
#include "mms/conn.hpp"
#include "net/net.hpp"
#include "scl/model.hpp"
#include "server/server.hpp"
#include "support/process.hpp"
#include "support/tmux.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Tmux;
namespace fs = std::filesystem;

const std::string kExplorer = std::string(OSTREL_BINARY_DIR) + "/ostrel";
const std::string kServer = std::string(OSTREL_BINARY_DIR) + "/ostreld";
const std::string kSCL = std::string(OSTREL_SOURCE_DIR) + "/testdata/simpleIO_direct_control.cid";

// Generous: the CI machine has two loaded cores.
constexpr auto kWait = 20s;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The explorer connected to addr, running in workDir.
std::unique_ptr<Tmux> explorerIn(const std::string& workDir, const std::string& addr) {
  auto t = std::make_unique<Tmux>(140, 40, "cd " + workDir + " && env TERM=xterm-256color COLORFGBG= " + kExplorer +
                                               " " + addr);
  EXPECT_TRUE(t->Started());
  EXPECT_TRUE(t->WaitFor("model loaded: 2 logical devices", kWait)) << t->Last();
  return t;
}

class Panels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    served = new fs::path(testing::TempDir());
    std::ofstream(*served / "a.txt", std::ios::binary) << "line one\nline two\n\x01\x02 binary tail";
    std::ofstream(*served / "empty.bin", std::ios::binary);
    port = testing::FreePort();
    addr = new std::string("127.0.0.1:" + std::to_string(port));
    srv = new ChildProcess(kServer, {"-scl", kSCL, "-addr", *addr, "-files", served->string()});
    EXPECT_TRUE(srv->WaitForLog("msg=serving", kWait)) << srv->Log();
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
    fs::remove_all(*served);
    delete served;
    delete addr;
  }
  void SetUp() override { work = testing::TempDir(); }
  void TearDown() override { fs::remove_all(work); }

  static ChildProcess* srv;
  static fs::path* served;
  static std::string* addr;
  static int port;
  fs::path work;
};
ChildProcess* Panels::srv = nullptr;
fs::path* Panels::served = nullptr;
std::string* Panels::addr = nullptr;
int Panels::port = 0;

TEST_F(Panels, ReportsEnableReceiveInterrogateDisable) {
  auto t = explorerIn(work.string(), *addr);
  t->Keys({"2"});
  // Each block of the model in its numbered instances.
  ASSERT_TRUE(t->WaitFor("8 report control blocks", kWait)) << t->Last();
  EXPECT_NE(t->Last().find("│  IED1LD0/LLN0.RP.urcbMeas01 URCB "), std::string::npos) << t->Last();
  EXPECT_NE(t->Last().find("│  IED1LD0/LLN0.BR.brcbEvents03 BRCB "), std::string::npos) << t->Last();
  EXPECT_NE(t->Last().find("│  IED1PROT/LLN0.RP.urcbTrips02 URCB "), std::string::npos) << t->Last();
  EXPECT_NE(t->Last().find("select an RCB and press e to enable reporting"), std::string::npos);

  // The measurements block: the simulator changes its values every 500 ms.
  t->Keys({"e"});
  ASSERT_TRUE(t->WaitFor("reporting enabled on IED1LD0/LLN0.RP.urcbMeas01", kWait)) << t->Last();
  EXPECT_NE(t->Last().find("│● IED1LD0/LLN0.RP.urcbMeas01 URCB"), std::string::npos) << t->Last();
  EXPECT_NE(t->Last().find("● enabled IED1LD0/LLN0.RP.urcbMeas01"), std::string::npos);
  // The interrogation sent after enabling, then data changes.
  const std::regex header(R"(\d\d:\d\d:\d\d  IED1_Measurements seq=\d+)");
  ASSERT_TRUE(t->WaitUntil([&](const std::string& s) { return std::regex_search(s, header); }, kWait)) << t->Last();
  EXPECT_TRUE(t->WaitFor("(gi)", kWait)) << t->Last();
  ASSERT_TRUE(t->WaitFor("(dchg)", kWait)) << t->Last();
  EXPECT_TRUE(t->WaitUntil([](const std::string& s) { return s.find("    IED1LD0/MMXU1.") != std::string::npos; }, kWait))
      << t->Last();

  t->Keys({"c"});  // an empty feed; then a fresh interrogation fills it
  t->Keys({"g"});
  ASSERT_TRUE(t->WaitFor("general interrogation sent", kWait)) << t->Last();
  EXPECT_TRUE(t->WaitFor("(gi)", kWait)) << t->Last();

  t->Keys({"x"});
  ASSERT_TRUE(t->WaitFor("reporting disabled", kWait)) << t->Last();
  EXPECT_EQ(t->Last().find("│● IED1LD0"), std::string::npos) << t->Last();
  t->Keys({"g"});
  EXPECT_TRUE(t->WaitFor("enable a report first", kWait)) << t->Last();
}

TEST_F(Panels, DatasetsReadAndShowTheirMembers) {
  auto t = explorerIn(work.string(), *addr);
  t->Keys({"3"});
  ASSERT_TRUE(t->WaitUntil([](const std::string& s) { return std::regex_search(s, std::regex(R"(\d+ datasets)")); },
                           kWait))
      << t->Last();
  EXPECT_NE(t->Last().find("│IED1LD0/LLN0.Measurements"), std::string::npos) << t->Last();
  EXPECT_NE(t->Last().find("select a dataset and press enter"), std::string::npos);
  t->Keys({"Enter"});
  const std::regex done(R"(IED1LD0/LLN0\.Measurements: (\d+) members)");
  std::smatch m;
  ASSERT_TRUE(t->WaitUntil([&](const std::string& s) { return std::regex_search(s, m, done); }, kWait)) << t->Last();
  EXPECT_NE(m[1], "0");
  EXPECT_TRUE(std::regex_search(t->Last(), std::regex(R"(IED1LD0/MMXU1\.\S+ \[MX\] = )"))) << t->Last();
}

TEST_F(Panels, ControlsOperateThroughTheDialog) {
  auto t = explorerIn(work.string(), *addr);
  t->Keys({"4"});
  ASSERT_TRUE(t->WaitUntil(
      [](const std::string& s) { return std::regex_search(s, std::regex(R"(\d+ controllable objects)")); }, kWait))
      << t->Last();
  ASSERT_NE(t->Last().find("│⚡ IED1LD0/GGIO1.SPCSO1 "), std::string::npos) << t->Last();
  // A click on its row opens the operate dialog at once.
  const auto lines = t->Lines();
  int row = -1;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find("⚡ IED1LD0/GGIO1.SPCSO1 ") != std::string::npos) row = static_cast<int>(i);
  ASSERT_GT(row, 2);
  t->Click(20, row);
  ASSERT_TRUE(t->WaitFor("Operate control", kWait)) << t->Last();
  EXPECT_NE(t->Last().find("IED1LD0/GGIO1.SPCSO1"), std::string::npos);
  t->Keys({"Up", "Up", "Up", "Enter"});
  ASSERT_TRUE(t->WaitFor("⚠ Confirm operate", kWait)) << t->Last();
  t->Keys({"y"});
  ASSERT_TRUE(t->WaitFor("operated IED1LD0/GGIO1.SPCSO1 = true (direct-with-normal-security)", kWait)) << t->Last();
  EXPECT_TRUE(srv->WaitForLog("msg=\"control operate\" ref=IED1LD0/GGIO1.SPCSO1 value=true by=ostrel", kWait))
      << srv->Log();

  // Select, then Cancel, on an enhanced select-before-operate object: the
  // dialog stays open for each, and each is reported in the status line.
  const auto rows = t->Lines();
  row = -1;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].find("⚡ IED1LD0/GGIO1.SPCSO4 ") != std::string::npos) row = static_cast<int>(i);
  ASSERT_GT(row, 2);
  t->Click(20, row);
  ASSERT_TRUE(t->WaitFor("Operate control", kWait)) << t->Last();
  t->Keys({"Up", "Up", "Enter"});
  ASSERT_TRUE(t->WaitFor("selected IED1LD0/GGIO1.SPCSO4", kWait)) << t->Last();
  EXPECT_TRUE(srv->WaitForLog("msg=\"control select\" ref=IED1LD0/GGIO1.SPCSO4 value=true by=ostrel", kWait))
      << srv->Log();
  t->Keys({"Tab", "Enter"});
  ASSERT_TRUE(t->WaitFor("cancelled IED1LD0/GGIO1.SPCSO4", kWait)) << t->Last();
  // Cancelled: nothing is selected any more.
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("cancel rejected (cancel): object-not-selected", kWait)) << t->Last();
}

TEST_F(Panels, FilesListAndDownloadIntoTheWorkingDirectory) {
  auto t = explorerIn(work.string(), *addr);
  t->Keys({"6"});
  ASSERT_TRUE(t->WaitFor("2 files", kWait)) << t->Last();
  const std::regex row(R"(│ +(\d+)  \d{4}-\d\d-\d\d \d\d:\d\d  a\.txt +│)");
  std::smatch m;
  const std::string screen = t->Last();
  ASSERT_TRUE(std::regex_search(screen, m, row)) << screen;
  EXPECT_EQ(m[1], std::to_string(fs::file_size(*served / "a.txt")));
  EXPECT_NE(screen.find("         0  "), std::string::npos);

  // The dialog proposes the file's own name, which replaces nothing.
  t->Keys({"d"});
  ASSERT_TRUE(t->WaitFor("Download file", kWait)) << t->Last();
  EXPECT_NE(t->Last().find("> a.txt"), std::string::npos) << t->Last();
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("saved a.txt (" + std::to_string(fs::file_size(*served / "a.txt")) + " bytes) to ./a.txt",
                         kWait))
      << t->Last();
  EXPECT_EQ(slurp(work / "a.txt"), slurp(*served / "a.txt"));

  // A local file of that name stays: the proposal is a new name.
  std::ofstream(work / "empty.bin") << "local content";
  t->Keys({"j", "Enter"});
  ASSERT_TRUE(t->WaitFor("> empty (1).bin", kWait)) << t->Last();
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("saved empty.bin (0 bytes) to ./empty (1).bin", kWait)) << t->Last();
  EXPECT_EQ(slurp(work / "empty.bin"), "local content");
  EXPECT_EQ(fs::file_size(work / "empty (1).bin"), 0u);

  // Replacing it takes the name typed and a confirmation.
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("> empty (2).bin", kWait)) << t->Last();
  for (int i = 0; i < 8; ++i) t->Keys({"BSpace"});
  t->Type(".bin");
  ASSERT_TRUE(t->WaitFor("> empty.bin", kWait)) << t->Last();
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("./empty.bin exists.", kWait)) << t->Last();
  t->Keys({"y"});
  ASSERT_TRUE(t->WaitFor("saved empty.bin (0 bytes) to ./empty.bin", kWait)) << t->Last();
  EXPECT_EQ(fs::file_size(work / "empty.bin"), 0u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(work)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "empty (1).bin", "empty.bin"}));
}

TEST_F(Panels, LogsShowTheServersAnswer) {
  auto t = explorerIn(work.string(), *addr);
  t->Keys({"7"});
  // The bundled model's one log control block.
  ASSERT_TRUE(t->WaitFor("1 logs", kWait)) << t->Last();
  EXPECT_NE(t->Last().find("│IED1LD0/LLN0.LG.EventLog "), std::string::npos) << t->Last();
  EXPECT_NE(t->Last().find("window: last 1h0m0s (+/- to change)"), std::string::npos) << t->Last();
  EXPECT_NE(t->Last().find("select a log and press enter to query"), std::string::npos) << t->Last();
  t->Keys({"+"});
  ASSERT_TRUE(t->WaitFor("window: last 2h0m0s (+/- to change)", kWait)) << t->Last();
  t->Keys({"-", "-"});
  ASSERT_TRUE(t->WaitFor("window: last 30m0s (+/- to change)", kWait)) << t->Last();
  // The simulator toggles the status points of the log's dataset every
  // 3 s, and the log keeps each change: a query shows them once there are any.
  const auto until = std::chrono::steady_clock::now() + kWait;
  bool shown = false;
  while (!shown && std::chrono::steady_clock::now() < until) {
    t->Keys({"r"});
    shown = t->WaitFor("IED1LD0/GGIO1$ST$", std::chrono::seconds(2));
  }
  ASSERT_TRUE(shown) << t->Last();
  EXPECT_NE(t->Last().find("ReasonCode = "), std::string::npos) << t->Last();
  EXPECT_NE(t->Last().find("log entries (1 page)"), std::string::npos) << t->Last();
}

// The bundled model's protection device has two setting groups: switching
// the active group on the tab shows at once, and ostreld, asked on an
// association of the test's own, agrees.
TEST_F(Panels, SetGroupsSwitchTheActiveGroupOfOstreld) {
  auto actSG = [&]() -> int64_t {
    auto c = mms::Dial(Context::WithTimeout(Context(), 5s), *addr, mms::Options{});
    if (!c) return -1;
    std::vector<std::string> items{"LLN0$SP$SGCB$ActSG"};
    auto v = (*c)->Read(Context::WithTimeout(Context(), 5s), "IED1PROT", items);
    (void)(*c)->Close();
    return v && v->size() == 1 ? (*v)[0].Int64() : -1;
  };
  ASSERT_EQ(actSG(), 1);
  auto t = explorerIn(work.string(), *addr);
  t->Keys({"5"});
  ASSERT_TRUE(t->WaitFor("Number of groups : 2", kWait)) << t->Last();
  EXPECT_NE(t->Last().find("│IED1PROT/LLN0.SP.SGCB"), std::string::npos) << t->Last();
  EXPECT_NE(t->Last().find("Active group     : 1"), std::string::npos) << t->Last();

  t->Keys({"2"});
  ASSERT_TRUE(t->WaitFor("active setting group = 2", kWait)) << t->Last();
  ASSERT_TRUE(t->WaitFor("Active group     : 2", kWait)) << t->Last();
  EXPECT_EQ(actSG(), 2);
  EXPECT_TRUE(srv->WaitForLog("msg=\"setting group active\" ld=IED1PROT sg=2")) << srv->Log();
  // A group the device does not have is refused before anything is written.
  t->Keys({"3"});
  ASSERT_TRUE(t->WaitFor("only 2 setting groups", kWait)) << t->Last();
  EXPECT_EQ(actSG(), 2);
  t->Keys({"1"});
  ASSERT_TRUE(t->WaitFor("active setting group = 1", kWait)) << t->Last();
  ASSERT_TRUE(t->WaitFor("Active group     : 1", kWait)) << t->Last();
  EXPECT_EQ(actSG(), 1);
}

// The bundled model served in this process, for what ostreld cannot be
// asked for: setting groups, and a log whose entries the test makes.
struct InProcessServer {
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<net::TCPListener> ln;
  std::string addr;
  std::future<Status> serving;

  explicit InProcessServer(uint8_t groups) {
    auto m = scl::LoadModel(kSCL);
    EXPECT_TRUE(m) << m.error().Text();
    if (!m) return;
    std::shared_ptr<model::Model> model(std::move(*m));
    srv = server::New(model, {.log = log::Logger(log::Discard()),
                              .identity = server::Identity{"ACME", model->name, "0.1"},
                              .numOfSG = groups});
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) return;
    ln = std::move(*l);
    addr = "127.0.0.1:" + std::to_string(ln->Port());
    serving = std::async(std::launch::async, [this] { return srv->Serve(*ln); });
  }
  ~InProcessServer() {
    if (srv) (void)srv->Close();
    if (serving.valid()) serving.wait();
  }
};

TEST(PanelsSetGroups, DigitsActivateSettingGroups) {
  InProcessServer s(3);
  ASSERT_FALSE(s.addr.empty());
  const fs::path work = testing::TempDir();
  auto t = explorerIn(work.string(), s.addr);
  t->Keys({"5"});
  ASSERT_TRUE(t->WaitFor("1 setting group control blocks", kWait)) << t->Last();
  ASSERT_TRUE(t->WaitFor("Number of groups : 3", kWait)) << t->Last();
  EXPECT_NE(t->Last().find("│IED1PROT/LLN0.SP.SGCB"), std::string::npos) << t->Last();
  EXPECT_NE(t->Last().find("Active group     : 1"), std::string::npos) << t->Last();
  EXPECT_NE(t->Last().find("press 1-9 to activate that setting group"), std::string::npos);

  // "3" would switch to tab 3 elsewhere; here it activates group 3.
  t->Keys({"3"});
  ASSERT_TRUE(t->WaitFor("active setting group = 3", kWait)) << t->Last();
  EXPECT_NE(t->Last().find("Number of groups : 3"), std::string::npos) << t->Last();
  t->Keys({"9"});
  ASSERT_TRUE(t->WaitFor("only 3 setting groups", kWait)) << t->Last();
  // A reload reads the block again: the device now has group 3 active.
  t->Keys({"R"});
  ASSERT_TRUE(t->WaitFor("Active group     : 3", kWait)) << t->Last();
  t->Keys({"1"});
  ASSERT_TRUE(t->WaitFor("active setting group = 1", kWait)) << t->Last();
  // tab still leaves the tab.
  t->Keys({"Tab"});
  EXPECT_TRUE(t->WaitFor("↑↓ select · d/enter download to the current directory", kWait)) << t->Last();
  fs::remove_all(work);
}

TEST(PanelsLogs, AQueryShowsTheServersAnswer) {
  InProcessServer s(0);
  ASSERT_FALSE(s.addr.empty());
  const fs::path work = testing::TempDir();
  auto t = explorerIn(work.string(), s.addr);
  t->Keys({"7"});
  ASSERT_TRUE(t->WaitFor("1 logs", kWait)) << t->Last();
  t->Keys({"Enter"});
  ASSERT_TRUE(t->WaitFor("0 log entries (1 page)", kWait)) << t->Last();
  // Two changes of a member of the log's dataset: two entries, in order.
  for (int i = 0; i < 2; ++i) {
    s.srv->Update([](server::Tx& tx) { tx.Toggle(model::ObjectReference("IED1LD0/GGIO1.Ind1.stVal"), model::FC::ST); });
  }
  t->Keys({"r"});
  ASSERT_TRUE(t->WaitFor("2 log entries (1 page)", kWait)) << t->Last();
  const std::string screen = t->Last();
  const size_t first = screen.find("0000000000000001");
  const size_t second = screen.find("0000000000000002");
  ASSERT_NE(first, std::string::npos) << screen;
  ASSERT_NE(second, std::string::npos) << screen;
  EXPECT_LT(first, second);
  EXPECT_NE(screen.find("IED1LD0/GGIO1$ST$Ind1 = "), std::string::npos) << screen;
  fs::remove_all(work);
}

}  // namespace
}  // namespace ostrel
