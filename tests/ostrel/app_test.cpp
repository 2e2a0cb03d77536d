// The explorer's shell driven with messages: routing, tabs, mouse, the
// screen layout and the connect form.
#include "ostrel/app.hpp"

#include <gtest/gtest.h>

#include "ostrel/browse.hpp"
#include "ostrel/dialogs.hpp"
#include "ostrel/styles.hpp"
#include "support/process.hpp"
#include "helpers.hpp"

namespace ostrel::explorer {
namespace {

using namespace testing;
using tui::MouseButton;

// Marks which panel's load produced a command.
struct loadMarker {
  std::string panel;
};
// The type is local to this test, so the shell can have no rule for it and can only pass it on or
// drop it.
struct panelResult {
  int n = 0;
};

// A panel that records what the shell hands it.
class fakePanel : public panel {
 public:
  explicit fakePanel(std::string t) : t_(std::move(t)) {}
  tui::Cmd click(app&, int x, int y) override {
    clicks.emplace_back(x, y);
    return nullptr;
  }
  // The counter rises when the shell asks for the load, even if the returned command is never run.
  // The command carries its own copy of the title and so does not depend on the panel.
  tui::Cmd load(app&) override {
    ++loads;
    return [name = t_] { return loadMarker{name}; };
  }
  std::string title() const override { return t_; }
  tui::Cmd update(app&, const tui::Msg& msg) override {
    if (const auto* k = tui::MsgAs<tui::KeyMsg>(msg))
      keys.push_back(k->String());
    else if (tui::MsgAs<panelResult>(msg) != nullptr)
      ++results;
    return nullptr;
  }
  // The content is returned as it is, without fitting it to the rectangle, so wrapping, cutting
  // and padding are left to the shell. The rectangle is kept to show which area was offered, or
  // that none was.
  std::string view(app&, rect r) override {
    lastRect = r;
    return content;
  }
  tui::Cmd wheel(app&, bool up) override {
    wheels.push_back(up);
    return nullptr;
  }

  int loads = 0;
  int results = 0;
  std::vector<std::string> keys;
  std::vector<std::pair<int, int>> clicks;
  std::vector<bool> wheels;
  rect lastRect;
  std::string content = "panel content";

 private:
  std::string t_;
};

// A dialog that records messages and closes on "x".
class fakeDialog : public dialog {
 public:
  // The log belongs to the test, since the app destroys the dialog when it closes.
  explicit fakeDialog(std::vector<std::string>* seen) : seen_(seen) {}
  dialogResult update(app&, const tui::Msg& msg) override {
    if (const auto* k = tui::MsgAs<tui::KeyMsg>(msg)) {
      seen_->push_back("key " + k->String());
      // The first field tells the shell to close the dialog. The key is logged before that, so "x"
      // shows up in the log as well.
      return {k->String() == "x", nullptr};
    }
    if (tui::MsgAs<panelResult>(msg) != nullptr) seen_->push_back("panel result");
    if (tui::MsgAs<tui::MouseMsg>(msg) != nullptr) seen_->push_back("mouse");
    return {false, nullptr};
  }
  std::string view(app&, int width, int height) override {
    lastWidth = width;
    lastHeight = height;
    return "DIALOG";
  }
  int lastWidth = 0, lastHeight = 0;

 private:
  std::vector<std::string>* seen_;
};

// The position is the tab index and the digit key is one more: "Browse" is tab 0 under key 1,
// "Logs" is tab 6 under key 7.
const char* const kTitles[] = {"Browse", "Reports", "Datasets", "Controls", "SetGroups", "Files", "Logs"};

struct Shell {
  // Plain pointers to panels that the app owns; they are valid only as long as the app in the next
  // member lives.
  std::vector<fakePanel*> p;
  std::unique_ptr<app> a;

  explicit Shell(std::string addr = "10.0.0.1:102") {
    std::vector<std::unique_ptr<panel>> panels;
    for (const char* t : kTitles) {
      auto fp = std::make_unique<fakePanel>(t);
      // The pointer has to be taken before the move on the next line, which leaves fp empty.
      p.push_back(fp.get());
      panels.push_back(std::move(fp));
    }
    a = std::make_unique<app>(std::move(addr), "", false, std::move(panels));
  }
  // Returns the command without running it. A test that wants its effect runs it with RunCmd and
  // sends the resulting message back itself.
  tui::Cmd Send(const tui::Msg& m) { return a->Update(m); }
  // The member hides the helper of the same name, hence the qualified call.
  tui::Cmd Key(std::string_view name) { return a->Update(testing::Key(name)); }
  void Size(int w, int h) { (void)Send(tui::WindowSizeMsg{w, h}); }
  // Connected, with identity, at the given size; the first load consumed.
  void Connect(int w = 120, int h = 30, std::string ident = "ACME IED1 0.1") {
    (void)a->Init();
    // The command from Init is dropped unrun, so nothing is dialled; the connection result is
    // handed in as a message instead. The command returned for that message, the first tab's load,
    // is dropped too, but the load still counts in the panel.
    Size(w, h);
    (void)Send(connResultMsg{IdleClient(), std::move(ident), std::nullopt});
  }
};

// Runs the command and gives the title of the panel that made it, or an empty string when the
// message is of another type.
std::string loadedBy(const tui::Cmd& c) {
  tui::Msg m = RunCmd(c);
  const auto* l = tui::MsgAs<loadMarker>(m);
  return l ? l->panel : "";
}

// A missing command means no quit, and the test for it comes first so that RunCmd is not called
// without one.
bool quits(const tui::Cmd& c) { return c && tui::MsgAs<tui::QuitMsg>(RunCmd(c)) != nullptr; }

// ---- start and connection ----

TEST(Shell, ShowsOnlyTheStartingTextBeforeTheFirstSize) {
  Shell s;
  EXPECT_TRUE(s.a->Init());
  EXPECT_EQ(s.a->View(), "ostrel: starting...");
  // Messages are handled all the same.
  (void)s.Send(statusMsg{"hello", 1});
  EXPECT_EQ(s.a->status, "hello");
  EXPECT_EQ(s.a->View(), "ostrel: starting...");
}

TEST(Shell, InitWithAnAddressConnectsAtOnceAndSaysSo) {
  Shell s("127.0.0.1:102");
  tui::Cmd c = s.a->Init();
  EXPECT_TRUE(c);
  EXPECT_FALSE(s.a->connForm);
  EXPECT_EQ(s.a->status, "connecting to 127.0.0.1:102 ...");
  EXPECT_EQ(s.a->statusKind, 0);
  s.Size(80, 24);
  auto rows = Rows(s.a->View());
  ASSERT_EQ(rows.size(), 24u);
  // While the first dial is pending there is neither a form nor a connection: the header says so
  // and the bottom row, 24 − 1 = 23, carries the status.
  EXPECT_EQ(rows[0], "ostrel: not connected");
  EXPECT_EQ(TrimRight(rows[23]), "connecting to 127.0.0.1:102 ...");
}

TEST(Shell, InitWithoutAnAddressShowsTheConnectForm) {
  Shell s("");
  // Without an address there is nothing to dial, so no command comes back and the form opens
  // instead.
  EXPECT_FALSE(s.a->Init());
  ASSERT_TRUE(s.a->connForm);
  EXPECT_EQ(s.a->connForm->focus, 0);
  s.Size(80, 24);
  EXPECT_TRUE(Shows(s.a->View(), "Connect to an IED"));
}

TEST(Shell, AFailedConnectionShowsTheFormPrefilledWithTheAttempt) {
  // The connect screen has to work with no panels at all, as nothing of them is drawn before a
  // connection.
  std::vector<std::unique_ptr<panel>> none;
  app a("10.1.1.1:102", "secret", true, std::move(none));
  (void)a.Init();
  (void)a.Update(tui::WindowSizeMsg{100, 30});
  (void)a.Update(connResultMsg{nullptr, "", Error("dial tcp 10.1.1.1:102: connection refused")});
  EXPECT_EQ(a.status, "connect failed: dial tcp 10.1.1.1:102: connection refused");
  EXPECT_EQ(a.statusKind, 2);
  EXPECT_FALSE(a.connected);
  ASSERT_TRUE(a.connForm);
  EXPECT_EQ(a.connForm->addr.Value(), "10.1.1.1:102");
  EXPECT_EQ(a.connForm->pass.Value(), "secret");
  EXPECT_TRUE(a.connForm->tlsOn);
  EXPECT_EQ(a.connForm->focus, 0);
  // The failure can be read on the connect screen (bottom row).
  auto rows = Rows(a.View());
  EXPECT_EQ(TrimRight(rows.back()), "connect failed: dial tcp 10.1.1.1:102: connection refused");

  // A second failure keeps the form the user is working in.
  (void)a.Update(Key("tab"));
  (void)a.Update(connResultMsg{nullptr, "", Error("again")});
  // Tab had moved the focus from 0 to 1. A form built anew by the second failure would start at 0
  // again and lose what was typed.
  EXPECT_EQ(a.connForm->focus, 1);
  EXPECT_EQ(a.status, "connect failed: again");
}

TEST(Shell, TheConnectCommandReportsAFailedDial) {
  // The test relies on nothing listening on this port, so that the dial is refused.
  Shell s("127.0.0.1:" + std::to_string(ostrel::testing::FreePort()));
  tui::Cmd c = s.a->Init();
  // Running the command is what dials. The failure comes back inside the message and changes the
  // app only once that message is sent to it below.
  tui::Msg m = RunCmd(c);
  const auto* r = tui::MsgAs<connResultMsg>(m);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->err);
  EXPECT_FALSE(r->cl);
  (void)s.Send(m);
  // Only the start of the status is compared, because the rest is the error text of the actual
  // dial.
  EXPECT_EQ(s.a->status.rfind("connect failed: ", 0), 0u) << s.a->status;
  EXPECT_TRUE(s.a->connForm);
}

TEST(Shell, ASuccessfulConnectionLoadsTheActiveTab) {
  Shell s("ied:102");
  (void)s.a->Init();
  auto cl = IdleClient();
  tui::Cmd c = s.Send(connResultMsg{cl, "ACME IED1 0.1", std::nullopt});
  EXPECT_TRUE(s.a->connected);
  EXPECT_EQ(s.a->cl, cl);
  EXPECT_EQ(s.a->ident, "ACME IED1 0.1");
  EXPECT_FALSE(s.a->connForm);
  EXPECT_EQ(s.a->status, "connected to ied:102");
  EXPECT_EQ(s.a->statusKind, 1);
  // The connection result itself triggers the first load; no key is needed, and the panel is asked
  // exactly once.
  EXPECT_EQ(loadedBy(c), "Browse");
  EXPECT_EQ(s.p[0]->loads, 1);
}

// ---- routing ----

TEST(Shell, StatusAndSizeBypassAnOpenDialogButPanelResultsAreLost) {
  Shell s;
  s.Connect();
  std::vector<std::string> seen;
  // The plain pointer is handed over to the app on the next line, which then owns and deletes the
  // dialog.
  auto* d = new fakeDialog(&seen);
  s.a->dialog.reset(d);

  (void)s.Send(statusMsg{"wrote x", 1});
  EXPECT_EQ(s.a->status, "wrote x");
  EXPECT_EQ(s.a->statusKind, 1);
  s.Size(90, 40);
  EXPECT_EQ(s.a->w, 90);
  EXPECT_EQ(s.a->h, 40);
  // Two rows lie above the content, the header and the tab bar, whatever the terminal's size.
  EXPECT_EQ(s.a->contentTop, 2);

  (void)s.Send(panelResult{});
  (void)s.Key("1");
  (void)s.Key("q");
  (void)s.Send(Press(3, 1));
  // The status and size messages are not in the log, as the shell handled them itself. The keys
  // "1" and "q" are, so they neither switched the tab nor quit.
  EXPECT_EQ(seen, (std::vector<std::string>{"panel result", "key 1", "key q", "mouse"}));
  EXPECT_EQ(s.p[0]->results, 0);
  EXPECT_TRUE(s.p[0]->keys.empty());
  EXPECT_EQ(s.a->active, 0);

  EXPECT_TRUE(quits(s.Key("ctrl+c")));
  ASSERT_TRUE(s.a->dialog);  // ctrl+c did not reach the dialog
  (void)s.Key("x");
  EXPECT_FALSE(s.a->dialog);
  (void)s.Send(panelResult{});
  // The count is 1 and not 2: the result that arrived while the dialog was open is not delivered
  // later.
  EXPECT_EQ(s.p[0]->results, 1);
}

TEST(Shell, BeforeConnectingEverythingGoesToTheForm) {
  Shell s("");
  (void)s.a->Init();
  s.Size(80, 24);
  (void)s.Key("a");
  (void)s.Key("q");  // typed, not quitting
  (void)s.Key("2");
  // All three keys end up as text, even "q" and "2", which would quit and switch tabs once
  // connected.
  EXPECT_EQ(s.a->connForm->addr.Value(), "aq2");
  EXPECT_EQ(s.a->active, 0);
  (void)s.Send(panelResult{});
  EXPECT_EQ(s.p[0]->results, 0);
  EXPECT_TRUE(quits(s.Key("ctrl+c")));
}

TEST(Shell, OtherMessagesGoToTheActivePanelOnly) {
  Shell s;
  s.Connect();
  (void)s.Key("3");
  (void)s.Send(panelResult{});
  EXPECT_EQ(s.p[2]->results, 1);
  EXPECT_EQ(s.p[0]->results, 0);
  (void)s.Key("x");
  EXPECT_EQ(s.p[2]->keys, std::vector<std::string>{"x"});
}

// ---- tabs ----

TEST(Shell, TabKeysSwitchAndWrap) {
  struct Case {
    int from;
    std::string key;
    int to;
  };
  // Tabs are counted from 0 and both directions wrap, so "tab" on 6 gives 0 and "[" on 0 gives 6.
  // The digits 8, 9 and 0 name no tab and leave the active one alone.
  const Case cases[] = {
      {0, "tab", 1},       {6, "tab", 0},       {0, "]", 1},        {6, "]", 0},   {0, "shift+tab", 6},
      {3, "shift+tab", 2}, {0, "[", 6},         {5, "[", 4},        {0, "1", 0},   {0, "7", 6},
      {4, "3", 2},         {2, "8", 2},         {2, "9", 2},        {2, "0", 2},
  };
  for (const auto& c : cases) {
    Shell s;
    s.Connect();
    // Setting the index directly skips the load that a visit would start, which does not matter
    // here: only the index after the key is compared.
    s.a->active = c.from;
    (void)s.Key(c.key);
    EXPECT_EQ(s.a->active, c.to) << c.from << " " << c.key;
  }
}

TEST(Shell, DigitsBeyondTheTabsGoToThePanel) {
  Shell s;
  s.Connect();
  (void)s.Key("8");
  EXPECT_EQ(s.p[0]->keys, std::vector<std::string>{"8"});
}

TEST(Shell, EachTabLoadsOnItsFirstVisitAndOnEveryR) {
  Shell s;
  s.Connect();
  EXPECT_EQ(loadedBy(s.Key("2")), "Reports");
  // Tab 0 was already loaded by the connection, so going back to it yields no command. The same
  // holds for the second visit to tab 1.
  EXPECT_FALSE(s.Key("1"));
  EXPECT_FALSE(s.Key("2"));
  EXPECT_FALSE(s.Key("shift+tab"));
  EXPECT_EQ(s.p[0]->loads, 1);
  EXPECT_EQ(s.p[1]->loads, 1);
  EXPECT_EQ(loadedBy(s.Key("R")), "Browse");
  EXPECT_EQ(loadedBy(s.Key("R")), "Browse");
  // One load came from the connection and two from R.
  EXPECT_EQ(s.p[0]->loads, 3);
  EXPECT_EQ(loadedBy(s.Key("shift+tab")), "Logs");
  // Browse, Reports and Logs. Reloading a tab adds no further entry.
  EXPECT_EQ(s.a->loaded.size(), 3u);
  EXPECT_TRUE(s.p[0]->keys.empty());  // R never reaches the panel
}

TEST(Shell, QuitHelpAndKeysForThePanel) {
  Shell s;
  s.Connect();
  EXPECT_TRUE(quits(s.Key("q")));
  EXPECT_FALSE(s.Key("?"));
  ASSERT_TRUE(s.a->dialog);
  EXPECT_NE(dynamic_cast<helpDialog*>(s.a->dialog.get()), nullptr);
  (void)s.Key("j");  // closes the help, consumed
  EXPECT_FALSE(s.a->dialog);
  // The key that closes the help is used up by it; only the next "j" reaches the panel.
  EXPECT_TRUE(s.p[0]->keys.empty());
  (void)s.Key("j");
  EXPECT_EQ(s.p[0]->keys, std::vector<std::string>{"j"});
}

TEST(Shell, TabRangesCoverTheDrawnLabels) {
  Shell s;
  // The terminal is wide enough for all seven labels on one row, which the comparison below needs.
  s.Connect(200, 20);
  auto ranges = s.a->tabRanges();
  ASSERT_EQ(ranges.size(), 7u);
  int start = 0;
  // Byte offsets into this row are used as columns, which works as long as the tab bar is plain
  // ASCII.
  std::string bar = Rows(s.a->View())[1];
  for (size_t i = 0; i < 7; ++i) {
    std::string label = fmt::format(" {} {} ", i + 1, kTitles[i]);
    EXPECT_EQ(ranges[i].first, start);
    // A range is the label plus two blank columns on either side, and its end is exclusive. " 1
    // Browse " has 10 columns and gives 0 to 14, then " 2 Reports " with 11 gives 14 to 29.
    EXPECT_EQ(ranges[i].second, start + static_cast<int>(label.size()) + 4);
    // The label is drawn inside the range, after its two blank columns.
    EXPECT_EQ(bar.substr(static_cast<size_t>(start) + 2, label.size()), label);
    start = ranges[i].second;
  }
  // The labels add up to 75 columns and their blanks to 28, so the last range ends at 103 and the
  // trimmed bar is 100 long.
  EXPECT_EQ(TrimRight(bar).size(), static_cast<size_t>(start) - 3);  // " 7 Logs " and two blanks
}

TEST(Shell, ALeftPressOnATabLabelActivatesIt) {
  Shell s;
  s.Connect(200, 20);
  auto ranges = s.a->tabRanges();
  const auto [first, end] = ranges[2];
  // Both edges are tried, as the blank columns around a label count as part of it. The end itself
  // belongs to the next tab, which the press after the loop shows.
  for (int x : {first, first + 1, first + 2, end - 2, end - 1}) {
    s.a->active = 0;
    (void)s.Send(Press(x, 1));
    EXPECT_EQ(s.a->active, 2) << "x=" << x;
  }
  // Five presses activated the tab, but only the first visit loads it.
  EXPECT_EQ(s.p[2]->loads, 1);
  (void)s.Send(Press(end, 1));
  EXPECT_EQ(s.a->active, 3);
  // Beyond the last tab, and with other buttons: nothing.
  (void)s.Send(Press(ranges[6].second + 3, 1));
  EXPECT_EQ(s.a->active, 3);
  (void)s.Send(Press(first, 1, MouseButton::Right));
  EXPECT_EQ(s.a->active, 3);
  (void)s.Send(tui::MouseMsg{.x = first, .y = 1, .button = MouseButton::Left, .action = tui::MouseAction::Release});
  EXPECT_EQ(s.a->active, 3);
}

TEST(Shell, MouseEventsByRowAndButton) {
  Shell s;
  s.Connect(100, 30);
  (void)s.Send(Press(10, 5, MouseButton::WheelUp));
  (void)s.Send(Press(10, 5, MouseButton::WheelDown));
  (void)s.Send(Press(10, 5, MouseButton::WheelLeft));
  (void)s.Send(Press(10, 29, MouseButton::WheelRight));
  // Only WheelUp scrolls up; the other three, left and right included, arrive as down. The row
  // plays no part: the last event was on the footer.
  EXPECT_EQ(s.p[0]->wheels, (std::vector<bool>{true, false, false, false}));
  EXPECT_TRUE(s.p[0]->clicks.empty());

  (void)s.Send(Press(7, 2));   // first content row
  (void)s.Send(Press(8, 27));  // last content row (h − 3)
  (void)s.Send(Press(9, 28));  // status line
  (void)s.Send(Press(9, 29));  // footer
  (void)s.Send(Press(9, 0));   // header
  (void)s.Send(Press(9, 10, MouseButton::Right));
  (void)s.Send(tui::MouseMsg{.x = 9, .y = 10, .button = MouseButton::Left, .action = tui::MouseAction::Motion});
  // The shell takes off the two rows above the content, so screen row 27 becomes 25. At height 30
  // the content has rows 2 to 27, and presses above or below it never reach the panel.
  EXPECT_EQ(s.p[0]->clicks, (std::vector<std::pair<int, int>>{{7, 0}, {8, 25}}));
}

// ---- screen ----

TEST(Shell, TheHeaderShowsTheIdentityWhenThereIsOne) {
  {
    Shell s("127.0.0.1:10102");
    s.Connect(80, 24, "ACME IED1 0.1");
    EXPECT_EQ(TrimRight(Rows(s.a->View())[0]), " ostrel  ·  ACME IED1 0.1  ·  127.0.0.1:10102");
  }
  {
    Shell s("127.0.0.1:10102");
    s.Connect(80, 24, "");
    // Without an identity its separator goes as well, so no empty place is left between the name
    // and the address.
    EXPECT_EQ(TrimRight(Rows(s.a->View())[0]), " ostrel  ·  127.0.0.1:10102");
  }
}

TEST(Shell, TheScreenIsExactlyTheTerminalsSize) {
  Shell s;
  s.Connect(100, 20);
  // At width 100 the 250 characters take three rows of 100, 100 and 50, which pushes "last" from
  // screen row 4 down to row 6.
  s.p[0]->content = "short\n" + std::string(250, 'x') + "\nlast";
  std::string v = s.a->View();
  auto rows = Rows(v);
  ASSERT_EQ(rows.size(), 20u);
  // Measured in columns on the styled text, so escape sequences do not count and short rows must
  // have been padded.
  for (auto line : tui::SplitLines(v)) EXPECT_EQ(tui::LineWidth(line), 100);
  EXPECT_EQ(s.p[0]->lastRect.w, 100);
  // Header, tab bar, status line and footer take four of the 20 rows.
  EXPECT_EQ(s.p[0]->lastRect.h, 16);
  // The long line wraps at the width; rows after the content are blank.
  EXPECT_EQ(TrimRight(rows[2]), "short");
  EXPECT_EQ(rows[3], std::string(100, 'x'));
  EXPECT_EQ(rows[4], std::string(100, 'x'));
  EXPECT_EQ(TrimRight(rows[5]), std::string(50, 'x'));
  EXPECT_EQ(TrimRight(rows[6]), "last");
  EXPECT_EQ(TrimRight(rows[7]), "");
  EXPECT_EQ(TrimRight(rows[19]),
            "tab/1-8 switch  R refresh  ? help  q quit  ·  mouse: click tabs & rows, wheel scrolls");
}

TEST(Shell, ContentRowsBeyondTheAreaAreCut) {
  Shell s;
  s.Connect(kMinWidth, kMinHeight);
  s.p[0]->content.clear();
  // Twenty rows for an area of 18 − 4 = 14: screen rows 2 to 15 show 1 to 14, and row 16 must
  // still be the status line.
  for (int i = 1; i <= 20; ++i) s.p[0]->content += std::to_string(i) + "\n";
  auto rows = Rows(s.a->View());
  ASSERT_EQ(rows.size(), size_t{kMinHeight});
  EXPECT_EQ(TrimRight(rows[2]), "1");
  EXPECT_EQ(TrimRight(rows[15]), "14");
  EXPECT_EQ(TrimRight(rows[16]), "connected to 10.0.0.1:102");
}

// Below the smallest size the screen is one centred line that says which
// size is needed; nothing of the layout is drawn, a click hits nothing, and
// a size large enough brings the screen back.
TEST(Shell, ATerminalTooSmallShowsTheSizeItNeeds) {
  struct Case {
    int w, h;
    bool small;
  };
  const Case cases[] = {{kMinWidth - 1, kMinHeight, true}, {kMinWidth, kMinHeight - 1, true}, {24, 5, true},
                        {12, 3, true}, {3, 1, true}, {kMinWidth, kMinHeight, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    Shell s;
    s.Connect(c.w, c.h);
    s.p[0]->content = "PANEL";
    // Cleared so that a rectangle found later can only come from the View call below.
    s.p[0]->lastRect = {};
    const std::string v = s.a->View();
    auto rows = Rows(v);
    ASSERT_EQ(rows.size(), size_t(c.h));
    for (auto line : tui::SplitLines(v)) EXPECT_EQ(tui::LineWidth(line), c.w);
    if (!c.small) {
      EXPECT_TRUE(Shows(v, "PANEL"));
      continue;
    }
    EXPECT_FALSE(Shows(v, "PANEL"));
    EXPECT_EQ(s.p[0]->lastRect.w, 0);  // the panel was not asked to draw
    // The longest text that fits the width.
    std::string want = fmt::format("terminal too small: {}×{}, ostrel needs at least 64×18", c.w, c.h);
    if (c.w == 24) want = "too small: needs 64×18";
    if (c.w == 12) want = "needs 64×18";
    if (c.w == 3) want = "";
    const std::string middle = TrimRight(rows[size_t((c.h - 1) / 2)]);
    // The line is centred, so its leading blanks are removed before comparing. The empty row is
    // treated apart because find_first_not_of finds nothing in it and substr would throw.
    EXPECT_EQ(middle.empty() ? middle : middle.substr(middle.find_first_not_of(' ')), want);
    EXPECT_FALSE(s.Send(testing::Press(1, 1)));  // the tab bar is not there
    EXPECT_EQ(s.a->active, 0);
    EXPECT_TRUE(quits(s.Key("q")));  // keys still work
    s.Size(120, 30);
    EXPECT_TRUE(Shows(s.a->View(), "PANEL"));
  }
}

TEST(Shell, ALongStatusEndsInAnEllipsisWithinTheWidth) {
  struct Case {
    std::string status;
    std::string shown;
  };
  const std::string digits = "0123456789012345678901234567890123456789012345678901234567890123456789";
  // At 64 columns a text of exactly 64 stays whole, and a longer one keeps 63 and gets the
  // ellipsis. Each wide character takes two columns, so 31 of them make 62 and the ellipsis 63; a
  // 32nd would bring it to 65. The one column left is padded.
  const Case cases[] = {
      {digits, digits.substr(0, 63) + "…"},
      {digits.substr(0, 64), digits.substr(0, 64)},
      // Wide characters: at most w − 1 columns, then "…".
      {"日本語のテキスト日本語のテキスト日本語のテキスト日本語のテキスト日本語",
       "日本語のテキスト日本語のテキスト日本語のテキスト日本語のテキス…"},
  };
  for (const auto& c : cases) {
    Shell s;
    s.Connect(kMinWidth, kMinHeight);
    (void)s.Send(statusMsg{c.status, 2});
    std::string v = s.a->View();
    auto lines = tui::SplitLines(v);
    EXPECT_EQ(TrimRight(Plain(lines[lines.size() - 2])), c.shown) << c.status;
    EXPECT_EQ(tui::LineWidth(lines[lines.size() - 2]), kMinWidth);
  }
}

TEST(Shell, TheStatusLineIsStyledByKind) {
  // Indexed by the kind in the message. Kind 3 has no style of its own and falls back to that of
  // kind 0.
  const tui::Style* styles[] = {&statusStyle, &statusOKStyle, &statusErrStyle, &statusStyle};
  for (int kind = 0; kind < 4; ++kind) {
    Shell s;
    s.Connect(kMinWidth, kMinHeight);
    (void)s.Send(statusMsg{"status", kind});
    const std::string v = s.a->View();
    auto lines = tui::SplitLines(v);
    // The padding is rendered together with the text, so the style covers the whole row: 6 + 58 =
    // 64 columns.
    EXPECT_EQ(lines[kMinHeight - 2], styles[kind]->Render("status" + std::string(kMinWidth - 6, ' '))) << kind;
  }
}

TEST(Shell, ADialogIsCentredOnABlankScreenAboveTheStatusLine) {
  struct Case {
    int w, h, dw, dh;
  };
  // The dialog is offered two thirds of each side, rounded down: 64×20 gives 42×13 and 120×40
  // gives 80×26.
  for (const Case c : {Case{90, 30, 60, 20}, Case{64, 20, 42, 13}, Case{120, 40, 80, 26}, Case{150, 40, 100, 26}}) {
    Shell s;
    s.Connect(c.w, c.h);
    std::vector<std::string> seen;
    auto* d = new fakeDialog(&seen);
    s.a->dialog.reset(d);
    auto rows = Rows(s.a->View());
    EXPECT_EQ(d->lastWidth, c.dw);
    EXPECT_EQ(d->lastHeight, c.dh);
    ASSERT_EQ(rows.size(), static_cast<size_t>(c.h));
    for (int y = 0; y < c.h - 1; ++y) {
      std::string expect(static_cast<size_t>(c.w), ' ');
      // The fake draws one row of six columns, so at 90×30 it lands on row 29 / 2 = 14, column 84
      // / 2 = 42. The rows around it must be blank, with no trace of the panel, tabs or header.
      if (y == (c.h - 1) / 2) expect.replace(static_cast<size_t>((c.w - 6) / 2), 6, "DIALOG");
      EXPECT_EQ(rows[static_cast<size_t>(y)], expect) << y;
    }
    // Only the status line stays, on the bottom row.
    EXPECT_EQ(TrimRight(rows.back()), "connected to 10.0.0.1:102");
  }
}

TEST(Shell, ADialogCoveringTheBottomRowHidesTheStatusLine) {
  Shell s;
  s.Connect(kMinWidth, kMinHeight);
  // At the smallest size the help reaches the bottom row and takes precedence over the status line
  // there.
  s.a->dialog = std::make_unique<helpDialog>();
  auto rows = Rows(s.a->View());
  EXPECT_EQ(rows.back().find("connected to"), std::string::npos);
}

// ---- connect form ----

struct FormFixture : ::testing::Test {
  Shell s{""};
  // Valid only while the form is open: it dereferences the app's pointer, which is empty once a
  // connection has succeeded.
  connectForm& f() { return *s.a->connForm; }
  void SetUp() override {
    (void)s.a->Init();
    s.Size(100, 30);
  }
};

TEST_F(FormFixture, FocusMovesAroundTheFourPlaces) {
  struct Step {
    std::string key;
    int focus;
  };
  // The steps build on each other, each starting where the last one ended. The places are 0 for
  // the address, 1 for the password, 2 for the TLS line and 3 for the button; going past either
  // end wraps.
  const Step steps[] = {{"tab", 1}, {"down", 2}, {"tab", 3}, {"down", 0}, {"up", 3},
                        {"shift+tab", 2}, {"up", 1}, {"up", 0}};
  for (const auto& st : steps) {
    (void)s.Key(st.key);
    EXPECT_EQ(f().focus, st.focus) << st.key;
    EXPECT_EQ(f().addr.Focused(), st.focus == 0);
    EXPECT_EQ(f().pass.Focused(), st.focus == 1);
  }
}

TEST_F(FormFixture, KeysGoToTheFocusedFieldOnly) {
  for (auto k : {"1", "2", "7", ".", "0", " ", "x"}) (void)s.Key(k);
  (void)s.Key("backspace");
  (void)s.Key("backspace");
  // The keys spelled "127.0 x", and the two backspaces removed the "x" and the blank before it.
  EXPECT_EQ(f().addr.Value(), "127.0");
  (void)s.Key("tab");
  for (auto k : {"p", "w", " "}) (void)s.Key(k);
  EXPECT_EQ(f().pass.Value(), "pw ");
  (void)s.Key("tab");
  (void)s.Key("z");
  (void)s.Key("tab");
  (void)s.Key("z");
  // The two "z" were typed on the TLS line and on the button, which take no text, so neither field
  // may have changed.
  EXPECT_EQ(f().addr.Value(), "127.0");
  EXPECT_EQ(f().pass.Value(), "pw ");
  EXPECT_TRUE(Shows(s.a->View(), "> ***"));
}

TEST_F(FormFixture, EnterAndSpaceOnTheTLSLineOnlyToggle) {
  f().setFocus(2);
  EXPECT_FALSE(s.Key("enter"));
  EXPECT_TRUE(f().tlsOn);
  EXPECT_TRUE(Shows(s.a->View(), "TLS (62351-3)  [x] on"));
  EXPECT_FALSE(s.Key(" "));
  EXPECT_FALSE(f().tlsOn);
  EXPECT_TRUE(Shows(s.a->View(), "TLS (62351-3)  [ ] off"));
  // Had Enter submitted the form, the empty address would have left an error here.
  EXPECT_EQ(s.a->status, "");
}

TEST_F(FormFixture, SubmittingAnEmptyAddressLeavesTheFormAsItWas) {
  // Enter in a text field submits as it does on the button, so the focus and the typed password
  // must outlast the refusal.
  f().setFocus(1);
  (void)s.Key("p");
  EXPECT_FALSE(s.Key("enter"));
  EXPECT_EQ(s.a->status, "enter an address");
  EXPECT_EQ(s.a->statusKind, 2);
  ASSERT_TRUE(s.a->connForm);
  EXPECT_EQ(f().focus, 1);
  EXPECT_EQ(f().pass.Value(), "p");
  EXPECT_EQ(TrimRight(Rows(s.a->View()).back()), "enter an address");
}

TEST_F(FormFixture, SubmitTakesTheFieldsAsTypedAndConnects) {
  for (auto k : {" ", "h", ":", "1"}) (void)s.Key(k);
  f().setFocus(1);
  (void)s.Key("s");
  f().setFocus(2);
  (void)s.Key(" ");
  f().setFocus(3);
  tui::Cmd c = s.Key("enter");
  EXPECT_TRUE(c);
  // The leading blank is kept, as nothing is trimmed on submission. That is why the status below
  // has two blanks in a row.
  EXPECT_EQ(s.a->addr, " h:1");
  EXPECT_EQ(s.a->password, "s");
  EXPECT_TRUE(s.a->tlsOn);
  EXPECT_EQ(s.a->status, "connecting to  h:1 ...");
  EXPECT_EQ(s.a->statusKind, 0);
  EXPECT_TRUE(s.a->connForm);  // until a connection succeeds
}

TEST_F(FormFixture, EscQuits) { EXPECT_TRUE(quits(s.Key("esc"))); }

// A press acts on what is drawn where it lands, wherever the centred form
// is: found here by the text on the screen, at two sizes.
TEST(Form, MousePressesActOnTheRowsAsDrawn) {
  struct Case {
    std::string text;  // what the press lands on
    int below = 0;     // rows below the row that shows it
    int focus;
    bool tls;
    bool submits;
  };
  // "Connect  │" includes the button's right border so that the search does not stop at the title,
  // which also starts with "Connect". An expected focus of 3 on the other rows means that the
  // press changed nothing.
  const Case cases[] = {
      {"Connect to an IED", 0, 3, false, false},  // the title does nothing
      {"Address", 0, 0, false, false},
      {"Address", 1, 0, false, false},  // its field
      {"Password", 0, 1, false, false},
      {"Password", 1, 1, false, false},
      {"TLS (62351-3)", 0, 2, true, false},
      {"Connect  │", 0, 3, false, true},  // the button's label row
      {"Connect  │", 1, 3, false, true},  // its lower border
      {"tab/↑↓ move", 0, 3, false, false},
  };
  for (auto [w, h] : {std::pair{100, 30}, std::pair{kMinWidth, kMinHeight}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}x{}: {} +{}", w, h, c.text, c.below));
      Shell sh("");
      (void)sh.a->Init();
      sh.Size(w, h);
      // Starting on the button makes a move to any other place visible.
      sh.a->connForm->setFocus(3);
      auto rows = Rows(sh.a->View());
      int y = -1, x = -1;
      for (size_t i = 0; i < rows.size() && y < 0; ++i) {
        if (auto at = rows[i].find(c.text); at != std::string::npos) {
          y = static_cast<int>(i);
          // The search gives a byte offset, but a press needs a column. The two differ because the
          // border characters before the text take several bytes each.
          x = tui::LineWidth(rows[i].substr(0, at));
        }
      }
      ASSERT_GE(y, 0);
      tui::Cmd cmd = sh.Send(Press(x, y + c.below));
      EXPECT_EQ(sh.a->connForm->focus, c.focus);
      EXPECT_EQ(sh.a->connForm->tlsOn, c.tls);
      // The address is empty, so a submission shows as this refusal and never yields a command.
      EXPECT_EQ(sh.a->status == "enter an address", c.submits);
      EXPECT_FALSE(cmd);
      // The same row outside the box, and the rows above it, do nothing.
      sh.a->connForm->setFocus(3);
      // Focus and status are put back so that the next two presses are judged alone. The box is 63
      // columns wide, which at a width of 64 leaves a single free column for the first of them.
      sh.a->status.clear();
      (void)sh.Send(Press(w - 1, y + c.below));
      (void)sh.Send(Press(x, 0));
      EXPECT_EQ(sh.a->connForm->focus, 3);
      EXPECT_EQ(sh.a->connForm->tlsOn, c.tls);
      EXPECT_TRUE(sh.a->status.empty());
    }
  }
}

TEST_F(FormFixture, OnlyALeftPressActs) {
  (void)s.a->View();
  int y = 0;
  auto rows = Rows(s.a->View());
  while (rows[size_t(y)].find("TLS (62351-3)") == std::string::npos) ++y;
  (void)s.Send(Press(50, y, MouseButton::Right));
  (void)s.Send(tui::MouseMsg{.x = 50, .y = y, .button = MouseButton::Left, .action = tui::MouseAction::Release});
  EXPECT_FALSE(f().tlsOn);
  EXPECT_EQ(f().focus, 0);
  (void)s.Send(Press(50, y));
  // The left press at the very same point does toggle, so the two events before it were ignored
  // for their button and action and not for their position. Column 50 lies right of the text, so
  // the row reacts beyond its label.
  EXPECT_TRUE(f().tlsOn);
}

TEST_F(FormFixture, TheFormIsDrawnWithItsLabelsAndButton) {
  auto rows = Rows(s.a->View());
  std::vector<std::string> trimmed;
  for (auto& r : rows) {
    auto t = TrimRight(r);
    size_t start = t.find_first_not_of(' ');
    // Leading blanks are dropped so that the comparison does not depend on where the box is
    // centred. A blank row has no such start and must not reach substr.
    trimmed.push_back(start == std::string::npos ? "" : t.substr(start));
  }
  auto has = [&](const std::string& text) {
    return std::find(trimmed.begin(), trimmed.end(), text) != trimmed.end();
  };
  EXPECT_TRUE(has("│  Connect to an IED                                          │"));
  EXPECT_TRUE(has("│  ▸ Address                                                  │"));
  EXPECT_TRUE(has("│    > host:port                                              │"));
  EXPECT_TRUE(has("│    Password                                                 │"));
  EXPECT_TRUE(has("│    > (optional)                                             │"));
  EXPECT_TRUE(has("│    TLS (62351-3)  [ ] off                                   │"));
  EXPECT_TRUE(has("│  │  Connect  │                                              │"));
  EXPECT_TRUE(has("│  tab/↑↓ move · enter connect · space toggle TLS · esc quit  │"));
  f().setFocus(3);
  EXPECT_TRUE(Shows(s.a->View(), "    Address"));
  // The focused button is drawn in its own style.
  auto middle = [](const tui::Style& st) {
    // The button is rendered as three rows with a border; the second holds the label. Searching
    // for it with its escape sequences is what tells the two styles apart.
    const std::string button = st.Render("Connect");
    return std::string(tui::SplitLines(button)[1]);
  };
  EXPECT_NE(s.a->View().find(middle(buttonFocusStyle)), std::string::npos);
  f().setFocus(0);
  EXPECT_NE(s.a->View().find(middle(buttonStyle)), std::string::npos);
}

}  // namespace
}  // namespace ostrel::explorer
