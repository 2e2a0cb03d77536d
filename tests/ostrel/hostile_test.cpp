// The explorer against a hostile device, in one process: a scripted device
// on 127.0.0.1 whose every name, identity, report and file name tries to
// take over the terminal, and whose files try to replace what is there. The
// screen shows no raw control byte, and no file is written that the user
// did not choose.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "client/hostile.hpp"
#include "ostrel/controls.hpp"
#include "ostrel/dialogs.hpp"
#include "ostrel/files.hpp"
#include "ostrel/reports.hpp"
#include "support/process.hpp"
#include "tui/ansi.hpp"
#include "tui/renderer.hpp"
#include "helpers.hpp"

namespace ostrel::explorer {
namespace {

using namespace testing;
using client::testing::HostileDevice;
using client::testing::HostileText;
using client::testing::ScriptedIED;
using client::testing::ScriptedServer;
using mms::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The first byte sequence in s that acts on a terminal beyond colours and
// attributes, described; empty when there is none. With frame, the
// renderer's own cursor positioning, erasing and synchronised-update
// marks are allowed too.
std::string firstControl(std::string_view s, bool frame) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      const size_t n = tui::EscapeLength(s, i);
      const std::string_view e = s.substr(i, n);
      bool ok = e.size() >= 3 && e[1] == '[' && e.back() == 'm' &&
                e.substr(2, e.size() - 3).find_first_not_of("0123456789;:") == std::string_view::npos;
      if (frame) {
        ok = ok || e == "\x1b[?2026h" || e == "\x1b[?2026l" || e == "\x1b[H" || e == "\x1b[2J" || e == "\x1b[K" ||
             e == "\x1b[2K" ||
             (e.ends_with(";1H") && e.substr(2, e.size() - 5).find_first_not_of("0123456789") == std::string_view::npos);
      }
      if (!ok) return "escape " + Quote(e);
      i += n;
    } else if (c == '\n' && !frame) {
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      return "control " + Quote(s.substr(i, 1));
    } else if (c < 0x80) {
      ++i;
    } else {
      const Rune r = DecodeRune(s, i);
      if (r.cp < 0 || (r.cp >= 0x80 && r.cp <= 0x9f) || r.cp == 0x061c || r.cp == 0x200e || r.cp == 0x200f ||
          (r.cp >= 0x202a && r.cp <= 0x202e) || (r.cp >= 0x2066 && r.cp <= 0x2069)) {
        return "character " + Quote(s.substr(i, static_cast<size_t>(r.len)));
      }
      i += static_cast<size_t>(r.len);
    }
  }
  return "";
}

// A device that puts t into everything it names.
struct HostileFixture {
  HostileDevice dev;
  ScriptedIED ied;
  std::unique_ptr<ScriptedServer> srv;
  std::unique_ptr<app> a;

  explicit HostileFixture(const std::string& t) {
    dev.NameEverything(t);
    dev.Serve(ied);
    srv = std::make_unique<ScriptedServer>(ied);
    a = newApp(srv->Addr(), "", false);
    Drive(a->Init());
    (void)a->Update(tui::WindowSizeMsg{140, 40});
  }
  ~HostileFixture() {
    // The client goes before the server it talks to.
    if (a && a->cl) (void)a->cl->Close();
  }

  // Runs c and hands its message (and those of the commands that follow)
  // to the app; batches run each of their commands.
  void Drive(const tui::Cmd& c) {
    if (!c) return;
    tui::Msg m = RunCmd(c);
    if (const auto* b = tui::MsgAs<tui::BatchMsg>(m)) {
      for (const auto& inner : b->cmds) Drive(inner);
      return;
    }
    if (!m.has_value()) return;
    Drive(a->Update(m));
  }
  tui::Cmd Key(std::string_view k) { return a->Update(testing::Key(k)); }
};

// Whatever a device names, the screen (the app's view and the bytes the
// renderer writes) carries colours and text only.
TEST(HostileExplorer, TheScreenShowsNoRawControlByte) {
  for (const HostileText& h : client::testing::HostileTexts()) {
    SCOPED_TRACE(h.what);
    HostileFixture f(h.text);
    ASSERT_TRUE(f.a->connected) << f.a->status;
    tui::Renderer r(140, 40);
    std::vector<std::string> screens;
    auto look = [&](const std::string& where) {
      const std::string v = f.a->View();
      EXPECT_EQ(firstControl(v, false), "") << where;
      std::string out;
      r.Frame(v, out);
      EXPECT_EQ(firstControl(out, true), "") << where;
      screens.push_back(Plain(v));
    };
    // Browse: the model, every row expanded.
    look("browse");
    for (int i = 0; i < 8; ++i) {
      (void)f.Key("j");
      (void)f.Key("l");
    }
    look("browse, expanded");
    EXPECT_TRUE(Shows(f.a->View(), "stVal" + h.shown)) << screens.back();
    // Reports: enable the block; a report with the device's RptID arrives
    // as feed lines.
    f.Drive(f.Key("2"));
    auto* rp = dynamic_cast<reportsPanel*>(f.a->panels[1].get());
    ASSERT_NE(rp, nullptr);
    (void)f.Key("e");  // the enable command is built, not run: it starts the listener
    ASSERT_EQ(rp->rcbs.size(), 1u);
    client::Report rep;
    rep.rptID = client::Printable(h.text);
    rep.entries.push_back(client::ReportEntry{0, model::ObjectReference("LD" + rep.rptID + "/X.Y"), model::FC::ST, {},
                                              Value::NewVisibleString(h.text)});
    for (const auto& line : reportLines(rep, "12:00:00")) (void)f.a->Update(reportLineMsg{line});
    look("reports");
    // Datasets, controls and the operate confirmation.
    f.Drive(f.Key("3"));
    look("datasets");
    f.Drive(f.Key("4"));
    look("controls");
    (void)f.Key("enter");
    ASSERT_TRUE(f.a->dialog);
    for (int i = 0; i < 5; ++i) (void)f.Key("tab");
    (void)f.Key("enter");
    look("operate confirmation");
    EXPECT_TRUE(Shows(f.a->View(), "Operate LD" + h.shown + "/XCBR1.Pos" + h.shown + " = ON?")) << screens.back();
    (void)f.Key("esc");
    (void)f.Key("esc");
    // Files and logs.
    f.Drive(f.Key("6"));
    look("files");
    EXPECT_TRUE(Shows(f.a->View(), "COMTRADE/" + h.shown + ".cfg")) << screens.back();
    f.Drive(f.Key("7"));
    f.Drive(f.Key("enter"));
    look("logs");
    EXPECT_TRUE(Shows(f.a->View(), "stVal" + h.shown + " = true")) << screens.back();
    // The header carries the identity, escaped.
    EXPECT_TRUE(screens.back().starts_with(" ostrel  ·  ACME" + h.shown + " IED 1  ·  ")) << screens.back();
  }
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A client of srv shared as the explorer holds it.
std::shared_ptr<client::Client> dialShared(ScriptedServer& srv) {
  auto cl = client::Dial(client::testing::deadline(), srv.Addr(), {.connectTimeout = 10s});
  EXPECT_TRUE(cl) << cl.error().Text();
  return cl ? std::shared_ptr<client::Client>(std::move(*cl)) : nullptr;
}

// A device cannot make the explorer replace a file, write a dotfile, write
// under a name that shows something else, or keep writing past what it
// announced.
TEST(HostileExplorer, DownloadsWriteOnlyWhatTheUserChose) {
  const fs::path dir = ::ostrel::testing::TempDir();
  std::ofstream(dir / "report.txt") << "mine";
  using Chunk = client::testing::ScriptedFile::Chunk;
  auto text = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  HostileDevice dev;
  dev.directory = [](const mms::FileDirectoryRequest&) {
    mms::FileDirectoryResponse r;
    r.listOfDirectoryEntry = {{"report.txt", 6, Time()},
                              {".bashrc", 6, Time()},
                              {"evil\x1b]0;t\x07.txt", 6, Time()},
                              {"big.bin", 10, Time()}};
    return r;
  };
  ScriptedIED ied;
  dev.Serve(ied);
  ied.files["report.txt"] = {{Chunk{text("theirs"), false}}};
  ied.files[".bashrc"] = {{Chunk{text("rm -rf"), false}}};
  ied.files["big.bin"] = {{}, std::nullopt, Chunk{std::vector<uint8_t>(4096, 'x'), true}, 10};
  ScriptedServer srv(ied);
  auto shared = dialShared(srv);
  ASSERT_TRUE(shared);

  OnTab<filesPanel> t(5);
  t.a->cl = shared;
  t.p->dir = dir;
  auto drive = [&](const tui::Cmd& c) {
    tui::Msg m = RunCmd(c);
    if (m.has_value()) (void)t.a->Update(m);
  };
  drive(t.p->load(*t.a));
  ASSERT_EQ(t.p->entries.size(), 4u);

  // report.txt exists here: the download takes "report (1).txt".
  (void)t.Press("d");
  ASSERT_TRUE(t.a->dialog);
  drive(t.Press("enter"));
  EXPECT_EQ(t.a->status, "saved report.txt (6 bytes) to ./report (1).txt");
  EXPECT_EQ(slurp(dir / "report.txt"), "mine");
  EXPECT_EQ(slurp(dir / "report (1).txt"), "theirs");

  // A dotfile, and a name with controls: no dialog, nothing asked for.
  for (int row = 1; row <= 2; ++row) {
    (void)t.Press("j");
    EXPECT_FALSE(t.Press("d"));
    EXPECT_FALSE(t.a->dialog);
    EXPECT_TRUE(t.a->status.starts_with("download refused: ")) << t.a->status;
  }
  // More than announced: the transfer stops, nothing is left.
  (void)t.Press("j");
  (void)t.Press("d");
  ASSERT_TRUE(t.a->dialog);
  drive(t.Press("enter"));
  EXPECT_EQ(t.a->status, "download failed: client: file big.bin goes on past the 10 bytes announced for it");
  EXPECT_EQ(ied.Names(client::testing::kFileOpen),
            (std::vector<std::string>{"report.txt", "big.bin"}));
  EXPECT_EQ(names(dir), (std::vector<std::string>{"report (1).txt", "report.txt"}));
  (void)shared->Close();
  fs::remove_all(dir);
}

// "x" says what happened to the disabling write, not what was hoped for.
TEST(HostileExplorer, DisablingSaysWhatHappened) {
  ScriptedIED ied;
  ied.writeRefusals["LD/LLN0$RP$stuck$RptEna"] = mms::DataAccessError::ObjectAccessDenied;
  ScriptedServer srv(ied);
  auto shared = dialShared(srv);
  ASSERT_TRUE(shared);
  OnTab<reportsPanel> t(1);
  t.a->cl = shared;
  struct Case {
    std::string block;
    std::string status;
    int kind;
  };
  const Case cases[] = {
      {"LD/LLN0.RP.stuck", "disable failed: client: RCB write RptEna: mms: object-access-denied", kStatusErr},
      {"LD/LLN0.RP.fine", "reporting disabled on LD/LLN0.RP.fine", kStatusInfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    client::RCB rcb;
    rcb.ref = model::ObjectReference(c.block);
    rcb.domain = "LD";
    rcb.item = rcb.ref.ToMMS(model::FC::None).item;
    auto sub = std::make_shared<client::ReportSubscription>(*shared, rcb, nullptr);
    (void)t.Send(reportEnabledMsg{rcb.ref, sub, std::nullopt});
    tui::Cmd x = t.Press("x");
    ASSERT_TRUE(x);
    (void)t.Send(RunCmd(x));
    EXPECT_EQ(t.a->status, c.status);
    EXPECT_EQ(t.a->statusKind, c.kind);
  }
  (void)shared->Close();
}

}  // namespace
}  // namespace ostrel::explorer
