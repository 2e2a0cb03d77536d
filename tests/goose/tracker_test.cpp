// Stream tracking: sequence anomalies across wraps, what a frame's content
// shows against a subscription, filters, time to live and the stream table's
// bound.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "goose/tracker.hpp"

namespace ostrel::goose {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// Anomalies. Inside the unnamed namespace below it would not be found, and failures would not show
// the names.
[[maybe_unused]] static void PrintTo(const Anomalies& a, std::ostream* os) { *os << "{" << a.String() << "}"; }

namespace {

using testing::ms;
using testing::SampleFrame;
using testing::T0;

// The tracker takes frames as shared and const, so its events and its stream table can refer to
// the same frame without either changing it.
std::shared_ptr<const Frame> share(Frame f) { return std::make_shared<const Frame>(std::move(f)); }

// For frames that must be taken. A refusal fails the test here and yields an empty Event, so the
// caller can go on without testing for it.
Event take(Tracker& t, Frame f, Time at = T0()) {
  auto ev = t.OnFrame(share(std::move(f)), at);
  EXPECT_TRUE(ev.has_value());
  return ev ? *ev : Event{};
}

// After the largest value both counters go on with 1, not 0; sqNum 0 marks the first frame of a
// new state. So from the largest sqNum less one to 1, exactly one frame is lost. A smaller stNum,
// or an sqNum that does not advance within a state, is a restart and never a loss.
TEST(TrackerTest, SequenceAnomalies) {
  constexpr uint32_t kMax = UINT32_MAX;
  struct Case {
    const char* name;
    // The numbers of the frame that opens the stream, then of the one judged against it.
    uint32_t st0, sq0, st1, sq1;
    Anomalies want;
    // Counts frames for a sqNum gap but states for a stNum jump. From state 5 to 7 one state is
    // missing; from state 5 to state 6 with sqNum 2, the frames 0 and 1 are.
    uint32_t missed;
    // Starts at 1 with the first frame and grows with each other stNum, be it higher or lower. A
    // restart from 5 to 1 therefore counts as a change, while one within state 1 does not.
    uint64_t changes;  // of the stream after both frames
  } cases[] = {
      {"next retransmission", 5, 3, 5, 4, {}, 0, 1},
      {"new state", 5, 3, 6, 0, {}, 0, 2},
      {"sqNum wraps to 1", 5, kMax, 5, 1, {}, 0, 1},
      {"stNum wraps to 1", kMax, 9, 1, 0, {}, 0, 2},
      {"two frames lost", 5, 3, 5, 6, {.sqNumGap = true}, 2, 1},
      {"one frame lost across the wrap", 5, kMax - 1, 5, 1, {.sqNumGap = true}, 1, 1},
      {"first frames of a new state lost", 5, 3, 6, 2, {.sqNumGap = true}, 2, 2},
      {"one state lost", 5, 3, 7, 0, {.stNumJump = true}, 1, 2},
      {"states lost across the wrap", kMax - 1, 0, 2, 0, {.stNumJump = true}, 2, 2},
      {"duplicate", 5, 3, 5, 3, {.restart = true}, 0, 1},
      {"sqNum back", 5, 3, 5, 1, {.restart = true}, 0, 1},
      {"publisher restarted", 5, 3, 1, 0, {.restart = true}, 0, 2},
      {"restarted before any change", 1, 40, 1, 0, {.restart = true}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tracker for each case, so that no stream is left over from the one before.
    Tracker t;
    Event first = take(t, SampleFrame(c.st0, c.sq0));
    // With nothing to compare against, a stream may begin at any number: state 5 with sqNum 3 is
    // no loss.
    EXPECT_TRUE(first.first);
    EXPECT_FALSE(first.anomalies.Any());
    Event ev = take(t, SampleFrame(c.st1, c.sq1), T0().Add(ms(1)));
    EXPECT_FALSE(ev.first);
    EXPECT_EQ(ev.anomalies, c.want) << ev.anomalies.String();
    EXPECT_EQ(ev.missed, c.missed);
    auto streams = t.Streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].frames, 2u);
    EXPECT_EQ(streams[0].lost, c.missed);
    EXPECT_EQ(streams[0].restarts, c.want.restart ? 1u : 0u);
    EXPECT_EQ(streams[0].changes, c.changes);
    // The stream keeps the newest frame even when it was a duplicate or went backwards, so the
    // next one is judged against that.
    EXPECT_EQ(streams[0].last->pdu.sqNum, c.sq1);
  }
}

TEST(TrackerTest, ContentAnomalies) {
  // Matches the sample frame in every field, as the first case shows, so each later case differs
  // from it in what it changes alone.
  Subscription exact{.appID = 0x3001, .confRev = 1, .entries = 2, .datSet = "IED1LD0/LLN0$DS1", .goID = "gcb01"};
  struct Case {
    const char* name;
    std::vector<Subscription> subs;
    // Sent after a plain SampleFrame(1, 0). Cases without a subscription are judged by the frame
    // itself or against that predecessor.
    Frame second;
    Anomalies want;
  } cases[] = {
      {"as expected", {exact}, SampleFrame(1, 1), {}},
      {"needs commissioning", {exact}, [] {
         Frame f = SampleFrame(1, 1);
         f.pdu.ndsCom = true;
         return f;
       }(),
       {.ndsCom = true}},
      {"simulation in the PDU", {}, [] {
         Frame f = SampleFrame(1, 1);
         f.pdu.simulation = true;
         return f;
       }(),
       {.simulation = true}},
      {"simulation in Reserved 1", {}, [] {
         Frame f = SampleFrame(1, 1);
         // The header field alone is enough, without the flag in the PDU.
         f.reserved1 = kReserved1Simulation;
         return f;
       }(),
       {.simulation = true}},
      {"entries announced differ from those carried", {}, [] {
         Frame f = SampleFrame(1, 1);
         // The sample carries two values, so announcing three contradicts the frame's own content
         // and needs no subscription to be seen.
         f.pdu.numDatSetEntries = 3;
         return f;
       }(),
       {.size = true}},
      {"dataset smaller than subscribed", {exact}, [] {
         // A new state, because values that differ under the same stNum would also be reported as
         // a silent change.
         Frame f = SampleFrame(2, 0);
         f.pdu.allData.pop_back();
         // Kept in step with the one value left, so that the only disagreement is with the two
         // entries subscribed.
         f.pdu.numDatSetEntries = 1;
         return f;
       }(),
       {.size = true}},
      {"confRev other than subscribed", {exact}, [] {
         Frame f = SampleFrame(1, 1);
         f.pdu.confRev = 2;
         return f;
       }(),
       {.confRev = true}},
      {"confRev changed within the stream", {}, [] {
         Frame f = SampleFrame(1, 1);
         // No subscription gives an expected revision here; the stream's earlier frame, with
         // revision 1, serves as the reference.
         f.pdu.confRev = 2;
         return f;
       }(),
       {.confRev = true}},
      {"datSet other than subscribed", {exact}, [] {
         Frame f = SampleFrame(1, 1);
         f.pdu.datSet = "IED1LD0/LLN0$DS2";
         return f;
       }(),
       {.dataSet = true}},
      {"goID other than subscribed", {exact}, [] {
         Frame f = SampleFrame(1, 1);
         // A wrong goID and a wrong datSet share one flag.
         f.pdu.goID = "other";
         return f;
       }(),
       {.dataSet = true}},
      {"values changed without a new stNum", {}, [] {
         Frame f = SampleFrame(1, 1);
         // The same state with sqNum 1 claims to be a retransmission, which has to repeat the
         // values.
         f.pdu.allData[0] = mms::Value::NewBool(false);
         return f;
       }(),
       {.silentChange = true}},
      {"values changed with a new stNum", {}, [] {
         Frame f = SampleFrame(2, 0);
         f.pdu.allData[0] = mms::Value::NewBool(false);
         return f;
       }(),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t(c.subs);
    take(t, SampleFrame(1, 0));
    Event ev = take(t, c.second, T0().Add(ms(1)));
    EXPECT_EQ(ev.anomalies, c.want) << ev.anomalies.String();
    EXPECT_EQ(t.Streams()[0].anomalies, c.want);
  }
}

TEST(TrackerTest, AnomalyNames) {
  EXPECT_EQ(Anomalies{}.String(), "");
  EXPECT_EQ((Anomalies{.sqNumGap = true, .ndsCom = true, .silentChange = true}.String()), "sqnum-gap ndscom silent-change");
  // Filled by position, so the expected text also fixes the order of the names as that of the
  // fields, with one space between them.
  Anomalies all{true, true, true, true, true, true, true, true, true};
  EXPECT_EQ(all.String(), "sqnum-gap stnum-jump restart confrev ndscom size dataset simulation silent-change");
}

// Conditions that a subscription leaves unset match anything, and those that are set must all
// hold. Each of the three variants differs from base in one of the fields a subscription can
// filter by.
TEST(TrackerTest, SubscriptionsChooseFrames) {
  Frame base = SampleFrame();
  Frame otherApp = base;
  otherApp.appID = 0x3002;
  Frame otherDst = base;
  otherDst.dst[5] = 0x02;
  Frame otherRef = base;
  otherRef.pdu.gocbRef = "IED1LD0/LLN0$GO$gcb02";

  struct Case {
    const char* name;
    std::vector<Subscription> subs;
    // Which of base, otherApp, otherDst, otherRef are taken, and by which
    // subscription (-1: not taken).
    int want[4];
  } cases[] = {
      {"by APPID", {{.appID = 0x3001}}, {0, -1, 0, 0}},
      {"by destination", {{.dst = testing::kDst}}, {0, 0, -1, 0}},
      {"by gocbRef", {{.gocbRef = "IED1LD0/LLN0$GO$gcb01"}}, {0, 0, 0, -1}},
      {"all three", {{.appID = 0x3001, .dst = testing::kDst, .gocbRef = "IED1LD0/LLN0$GO$gcb01"}}, {0, -1, -1, -1}},
      {"the first that matches", {{.appID = 0x3002}, {.gocbRef = "IED1LD0/LLN0$GO$gcb01"}, {}}, {1, 0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t(c.subs);
    const Frame* frames[] = {&base, &otherApp, &otherDst, &otherRef};
    // In the case with three subscriptions the order decides. otherApp matches the first and the
    // second and goes to 0, base fails the first and goes to 1, and otherRef is left to the empty
    // one at 2, which matches everything.
    for (int i = 0; i < 4; ++i) {
      const Frame& f = *frames[i];
      auto ev = t.OnFrame(share(f), T0());
      EXPECT_EQ(ev.has_value(), c.want[i] >= 0) << "frame " << i;
      // A frame not taken has no event to look into.
      if (!ev) continue;
      EXPECT_EQ(ev->subscription, c.want[i]) << "frame " << i;
      // The cheap header test never refuses a frame that is taken.
      EXPECT_TRUE(t.Wanted(f.appID, f.dst)) << "frame " << i;
    }
  }
  // No subscriptions at all means every frame is wanted, not none.
  Tracker none;
  EXPECT_TRUE(none.Wanted(1, testing::kDst));
  Tracker byApp(std::vector<Subscription>{{.appID = 0x3001}});
  // Wanted is given only the APPID and the destination. It can refuse on those, but a wrong
  // gocbRef shows only in OnFrame.
  EXPECT_FALSE(byApp.Wanted(0x3002, testing::kDst));
}

TEST(TrackerTest, StaleAfterTimeAllowedToLive) {
  Tracker t;
  // No stream, no expiry to wait for.
  EXPECT_FALSE(t.NextExpiry());
  take(t, SampleFrame(1, 0, 100));
  EXPECT_EQ(t.NextExpiry(), T0().Add(ms(100)));

  std::vector<Event> out;
  // The limit is inclusive: at 99 ms the stream is alive, at 100 ms it is stale.
  t.Expire(T0().Add(ms(99)), out);
  EXPECT_TRUE(out.empty());
  t.Expire(T0().Add(ms(100)), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, Event::Kind::Stale);
  EXPECT_EQ(out[0].at, T0().Add(ms(100)));
  ASSERT_TRUE(out[0].frame);
  // The event carries the last frame seen, which tells the consumer which stream fell silent.
  EXPECT_EQ(out[0].frame->pdu.sqNum, 0u);
  EXPECT_TRUE(t.Streams()[0].stale);
  // Reported once, and nothing more to wait for.
  t.Expire(T0().Add(ms(500)), out);
  // Expire appends to the list and does not clear it, so a size still at 1 means the later call
  // added nothing.
  EXPECT_EQ(out.size(), 1u);
  EXPECT_FALSE(t.NextExpiry());

  // The silence alone is no anomaly: sqNum 1 follows 0 as it should. The new expiry is 600 + 100 =
  // 700 ms, counted from this frame's arrival.
  Event back = take(t, SampleFrame(1, 1, 100), T0().Add(ms(600)));
  EXPECT_TRUE(back.resumed);
  EXPECT_FALSE(back.anomalies.Any());
  auto s = t.Streams()[0];
  EXPECT_FALSE(s.stale);
  EXPECT_EQ(s.staleCount, 1u);
  EXPECT_EQ(s.expires, T0().Add(ms(700)));
  EXPECT_EQ(t.NextExpiry(), T0().Add(ms(700)));
}

TEST(TrackerTest, EachFrameSetsItsOwnTimeToLive) {
  Tracker t;
  Frame a = SampleFrame(1, 0, 1000);
  Frame b = SampleFrame(1, 0, 50);
  b.pdu.gocbRef = "IED1LD0/LLN0$GO$fast";
  take(t, a);
  take(t, b, T0().Add(ms(10)));
  // The nearest over all streams: 10 + 50 = 60 ms comes before the 1000 ms of the other one.
  EXPECT_EQ(t.NextExpiry(), T0().Add(ms(60)));
  // A retransmission with a longer time to live moves the expiry on.
  take(t, [&] {
    // Arriving at 20 ms with 4000 to live, this moves the stream's expiry from 60 to 4020 ms, and
    // the other stream's 1000 ms becomes the nearest.
    Frame f = b;
    f.pdu.sqNum = 1;
    f.pdu.timeAllowedToLive = 4000;
    return f;
  }(), T0().Add(ms(20)));
  EXPECT_EQ(t.NextExpiry(), T0().Add(ms(1000)));
  std::vector<Event> out;
  t.Expire(T0().Add(ms(1000)), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].frame->pdu.gocbRef, "IED1LD0/LLN0$GO$gcb01");
}

TEST(TrackerTest, StreamsAreKeptApartAndBounded) {
  // Room for two streams, with no subscriptions, so frames are turned away for lack of room and
  // not by a filter.
  Tracker t({}, 2);
  Frame a = SampleFrame(5, 0);
  Frame b = SampleFrame(1, 0);
  // The source address is part of what identifies a stream. Without it, going from state 5 to
  // state 1 here would look like a restart.
  b.src[5] = 0x99;  // the same control block name from another device
  Frame c = SampleFrame(1, 0);
  // The APPID identifies a stream too, so this is a third one although its source and gocbRef are
  // those of the first.
  c.appID = 0x3009;
  take(t, a);
  // Not a restart of a's stream: another stream.
  Event eb = take(t, b);
  EXPECT_TRUE(eb.first);
  EXPECT_FALSE(eb.anomalies.restart);
  EXPECT_FALSE(t.OnFrame(share(c), T0()));
  // A full table refuses the newcomer and counts it; the streams already there keep their places.
  EXPECT_EQ(t.Refused(), 1u);
  ASSERT_EQ(t.Streams().size(), 2u);
  // Known streams still go on.
  Event more = take(t, SampleFrame(5, 1));
  EXPECT_FALSE(more.first);
}

}  // namespace
}  // namespace ostrel::goose
