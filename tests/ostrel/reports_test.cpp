// The reports panel: the control-block list, enabling, the listener chain
// over the report-line queue, the feed, and its drawing.
#include "ostrel/reports.hpp"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "ostrel/styles.hpp"
#include "helpers.hpp"

namespace ostrel::explorer {
namespace {

using namespace testing;

std::string pad(std::string s, size_t n) {
  s.resize(std::max(s.size(), n), ' ');
  return s;
}

const std::vector<rcbItem> kBlocks = {
    {model::ObjectReference("LD0/LLN0.RP.urcbMeas"), false},
    {model::ObjectReference("LD0/LLN0.BR.brcbEvents"), true},
    {model::ObjectReference("PROT/LLN0.RP.urcbTrips"), false},
};

struct Reports : ::testing::Test {
  OnTab<reportsPanel> t{1};
  reportsPanel& p = *t.p;

  void Loaded() { (void)t.Send(rcbsLoadedMsg{kBlocks}); }
  std::shared_ptr<client::ReportSubscription> Sub(const model::ObjectReference& ref) {
    client::RCB rcb;
    rcb.ref = ref;
    return std::make_shared<client::ReportSubscription>(*t.a->cl, rcb, nullptr);
  }
  // Enabled on the second block; returns the command of the message.
  tui::Cmd Enabled() { return t.Send(reportEnabledMsg{kBlocks[1].ref, Sub(kBlocks[1].ref), std::nullopt}); }
};

TEST_F(Reports, LoadsOnFirstVisitAndListsTheBlocks) {
  EXPECT_TRUE(t.firstLoad);
  EXPECT_EQ(t.a->status, "retrieving model...");  // the browse tab's; none of its own
  Loaded();
  EXPECT_EQ(t.a->status, "3 report control blocks");
  EXPECT_EQ(t.a->statusKind, kStatusOK);
  auto c = t.Content();
  // List pane 48 columns (2·120/5), feed pane 71.
  EXPECT_EQ(c[1], "│" + pad("  LD0/LLN0.RP.urcbMeas URCB", 46) + "│ │" +
                      pad("select an RCB and press e to enable reporting", 69) + "│");
  EXPECT_NE(c[2].find("│  LD0/LLN0.BR.brcbEvents BRCB "), std::string::npos);
  EXPECT_EQ(TrimRight(c.back()), "↑↓ select · e enable+GI · g GI · x disable · c clear feed");
}

TEST(RcbItems, TheMiddlePartTellsBufferedBlocks) {
  auto items = rcbItems({model::ObjectReference("LD/LLN0.BR.b"), model::ObjectReference("LD/LLN0.RP.u")});
  EXPECT_EQ(items, (std::vector<rcbItem>{{model::ObjectReference("LD/LLN0.BR.b"), true},
                                         {model::ObjectReference("LD/LLN0.RP.u"), false}}));
}

TEST_F(Reports, EnableActsOnTheSelectedBlockOnly) {
  EXPECT_FALSE(t.Press("e"));  // nothing to enable yet
  Loaded();
  EXPECT_TRUE(t.Press("e"));
  EXPECT_TRUE(t.Press("enter"));
  (void)t.Press("j");
  (void)t.Press("j");
  (void)t.Press("j");
  EXPECT_EQ(p.list.cursor, 2);
  (void)t.Press("k");
  EXPECT_EQ(p.list.cursor, 1);
  EXPECT_TRUE(p.subs.empty());  // only a result enables
}

TEST_F(Reports, AFailedEnableChangesNothing) {
  Loaded();
  (void)t.Send(reportEnabledMsg{kBlocks[0].ref, nullptr, Errorf("client: RCB write RptEna: mms: object-access-denied")});
  EXPECT_EQ(t.a->status, "enable failed: client: RCB write RptEna: mms: object-access-denied");
  EXPECT_EQ(t.a->statusKind, kStatusErr);
  EXPECT_TRUE(p.subs.empty());
  EXPECT_TRUE(p.feed.empty());
}

TEST_F(Reports, AnEnabledBlockIsMarkedAndStartsTheListener) {
  Loaded();
  tui::Cmd listener = Enabled();
  ASSERT_TRUE(listener);
  ASSERT_EQ(p.subs.size(), 1u);
  EXPECT_EQ(p.subs[0]->Block().ref, kBlocks[1].ref);
  EXPECT_EQ(t.a->status, "reporting enabled on LD0/LLN0.BR.brcbEvents");
  ASSERT_EQ(p.feed.size(), 1u);
  EXPECT_EQ(p.feed[0], okStyle.Render("● enabled LD0/LLN0.BR.brcbEvents"));
  auto c = t.Content();
  EXPECT_NE(c[2].find("│● LD0/LLN0.BR.brcbEvents BRCB"), std::string::npos);
  EXPECT_NE(c[1].find("│  LD0/LLN0.RP.urcbMeas URCB"), std::string::npos);
  EXPECT_NE(c[1].find("│● enabled LD0/LLN0.BR.brcbEvents"), std::string::npos);

  // The listener yields the next queued line; its message starts the next.
  ASSERT_TRUE(p.ch->offer("12:00:00  rpt seq=1"));
  tui::Msg m = RunCmd(listener);
  const auto* line = tui::MsgAs<reportLineMsg>(m);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->line, "12:00:00  rpt seq=1");
  tui::Cmd next = t.Send(m);
  EXPECT_TRUE(next);
  EXPECT_EQ(p.feed.back(), "12:00:00  rpt seq=1");
}

TEST_F(Reports, TheListenerWaitsForALineAndEndsWhenStopped) {
  tui::Cmd listener = p.listen();
  std::stop_source stop;
  tui::Msg got;
  std::thread waiter([&] { got = listener(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(got.has_value());

  std::thread reader([&] { got = listener(std::stop_token{}); });
  ASSERT_TRUE(p.ch->offer("late"));
  reader.join();
  ASSERT_NE(tui::MsgAs<reportLineMsg>(got), nullptr);
  EXPECT_EQ(tui::MsgAs<reportLineMsg>(got)->line, "late");
}

TEST_F(Reports, TheFeedKeepsTheLast500Lines) {
  for (int i = 0; i < 500; ++i) (void)t.Send(reportLineMsg{"line " + std::to_string(i)});
  ASSERT_EQ(p.feed.size(), 500u);
  EXPECT_EQ(p.feed.front(), "line 0");
  (void)t.Send(reportLineMsg{"line 500"});
  ASSERT_EQ(p.feed.size(), 500u);
  EXPECT_EQ(p.feed.front(), "line 1");
  EXPECT_EQ(p.feed.back(), "line 500");
  (void)t.Press("c");
  EXPECT_TRUE(p.feed.empty());
}

TEST_F(Reports, GIAndDisableNeedAnEnabledBlock) {
  Loaded();
  EXPECT_FALSE(t.Press("g"));
  EXPECT_EQ(t.a->status, "enable a report first");
  EXPECT_EQ(t.a->statusKind, kStatusErr);
  EXPECT_FALSE(t.Press("x"));  // nothing held: nothing to disable

  (void)Enabled();
  EXPECT_TRUE(t.Press("g"));
  // x returns to idle at once, before the device answers.
  EXPECT_TRUE(t.Press("x"));
  EXPECT_TRUE(p.subs.empty());
  EXPECT_EQ(t.Content()[2].find("●"), std::string::npos);
  EXPECT_FALSE(t.Press("g"));
  EXPECT_EQ(t.a->status, "enable a report first");
  EXPECT_FALSE(t.Press("x"));
}

// The listener's lines reach the panel wherever the user is, so its chain
// never ends: on another tab, and under a dialog.
TEST_F(Reports, LinesReachThePanelOnAnyTab) {
  Loaded();
  (void)Enabled();
  (void)t.Press("1");
  EXPECT_TRUE(t.Send(reportLineMsg{"on browse"}));  // the next listener
  (void)t.Press("?");
  ASSERT_TRUE(t.a->dialog);
  EXPECT_TRUE(t.Send(reportLineMsg{"under help"}));
  EXPECT_TRUE(t.a->dialog);  // the dialog did not take it
  (void)t.Press("esc");
  (void)t.Press("2");
  ASSERT_EQ(p.feed.size(), 3u);
  EXPECT_EQ(p.feed[1], "on browse");
  EXPECT_EQ(p.feed[2], "under help");
}

// However often blocks are enabled, one listener takes the lines, so they
// keep the order in which they arrived.
TEST_F(Reports, OneListenerWhateverIsEnabled) {
  Loaded();
  EXPECT_TRUE(Enabled());
  EXPECT_FALSE(Enabled());  // the same block again
  EXPECT_FALSE(t.Send(reportEnabledMsg{kBlocks[0].ref, Sub(kBlocks[0].ref), std::nullopt}));
  ASSERT_EQ(p.subs.size(), 2u);
  auto c = t.Content();
  EXPECT_NE(c[1].find("│● LD0/LLN0.RP.urcbMeas URCB"), std::string::npos);
  EXPECT_NE(c[2].find("│● LD0/LLN0.BR.brcbEvents BRCB"), std::string::npos);
  // g and x act on the block under the cursor when it is enabled, else on
  // the one enabled last.
  EXPECT_EQ(p.target()->Block().ref, kBlocks[0].ref);
  (void)t.Press("j");
  EXPECT_EQ(p.target()->Block().ref, kBlocks[1].ref);
  (void)t.Press("j");
  EXPECT_EQ(p.target()->Block().ref, kBlocks[0].ref);
  EXPECT_TRUE(t.Press("x"));
  ASSERT_EQ(p.subs.size(), 1u);
  EXPECT_EQ(p.subs[0]->Block().ref, kBlocks[1].ref);
}

TEST_F(Reports, AClickOnARowEnablesIt) {
  Loaded();
  EXPECT_FALSE(t.Click(5, 0));   // the upper border
  EXPECT_FALSE(t.Click(5, 4));   // below the last block
  EXPECT_FALSE(t.Click(60, 3));  // the feed pane (list pane: 48 columns)
  EXPECT_EQ(p.list.cursor, 0);
  EXPECT_TRUE(t.Click(47, 3));
  EXPECT_EQ(p.list.cursor, 2);
}

TEST_F(Reports, TheWheelMovesWithinTheList) {
  Loaded();
  t.Send(tui::MouseMsg{.x = 1, .y = 10, .button = tui::MouseButton::WheelDown, .action = tui::MouseAction::Press});
  EXPECT_EQ(p.list.cursor, 1);
  for (int i = 0; i < 4; ++i)
    t.Send(tui::MouseMsg{.x = 1, .y = 10, .button = tui::MouseButton::WheelUp, .action = tui::MouseAction::Press});
  EXPECT_EQ(p.list.cursor, 0);
}

TEST(ReportLines, OneLinePerEntryAfterTheHeader) {
  client::Report r;
  r.rptID = "IED1_Measurements";
  r.seqNum = 7;
  client::ReportEntry e;
  e.ref = model::ObjectReference("LD0/MMXU1.TotW.mag.f");
  e.value = mms::Value::NewFloat32(1.5f);
  e.reason = model::ReasonCode(model::ReasonCode::kDchg | model::ReasonCode::kGI);
  r.entries.push_back(e);
  client::ReportEntry absent;  // a report that carried fewer values
  r.entries.push_back(std::move(absent));
  auto lines = reportLines(r, "09:05:01");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "09:05:01  IED1_Measurements seq=7");
  EXPECT_EQ(lines[1], "    LD0/MMXU1.TotW.mag.f = 1.5 (dchg|gi)");
  EXPECT_EQ(lines[2].rfind("     = ", 0), 0u);
  EXPECT_EQ(lines[2].substr(lines[2].size() - 7), " (none)");
}

TEST(ReportHandler, AFullQueueDropsTheRest) {
  auto q = std::make_shared<lineQueue>(kReportQueueLines);
  client::Report r;
  r.rptID = "big";
  for (int i = 0; i < 300; ++i) {
    client::ReportEntry e;
    e.ref = model::ObjectReference("LD/LN.DO" + std::to_string(i));
    e.value = mms::Value::NewInt32(i);
    r.entries.push_back(std::move(e));
  }
  auto handler = reportHandler(q);
  handler(r);
  ASSERT_EQ(q->size(), 256u);
  auto first = q->take({});
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::regex_match(*first, std::regex(R"(\d\d:\d\d:\d\d  big seq=0)"))) << *first;
  std::string last;
  while (q->size() > 0) last = *q->take({});
  EXPECT_EQ(last, "    LD/LN.DO254 = 254 (none)");  // the header and entries 0 to 254
  handler(r);
  EXPECT_EQ(q->size(), 256u);  // drained: the next report fills it again
}

TEST_F(Reports, TheFeedShowsItsNewestRows) {
  Loaded();
  for (int i = 0; i < 40; ++i) (void)t.Send(reportLineMsg{"line " + std::to_string(i)});
  // A line wider than the feed pane (120 − 48 − 1 − 2 = 69 columns inside).
  (void)t.Send(reportLineMsg{"    " + std::string(80, 'x')});
  auto c = t.Content();
  ASSERT_EQ(c.size(), 26u);
  // 23 rows inside: the last rows are the wrapped line, above it line 39.
  EXPECT_NE(c[23].find("│" + std::string(15, 'x') + " "), std::string::npos) << c[23];
  EXPECT_NE(c[22].find("│    " + std::string(65, 'x') + "│"), std::string::npos) << c[22];
  EXPECT_NE(c[21].find("│line 39 "), std::string::npos) << c[21];
  // The last 23 lines (18 to 39 and the long one) take 24 rows: the
  // oldest row gives way.
  EXPECT_NE(c[1].find("│line 19 "), std::string::npos) << c[1];
  EXPECT_EQ(t.Screen().find("line 18 "), std::string::npos);
}

}  // namespace
}  // namespace ostrel::explorer
