// The subscriber's threads on a scripted source and a manual clock: events
// in order, filters and counters, stale streams, the bounded queue, closing
// and failing receives.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "fakes.hpp"
#include "goose/subscriber.hpp"

namespace ostrel::goose {
namespace {

using testing::Encoded;
using testing::ms;
using testing::PlanClock;
using testing::SampleFrame;
using testing::ScriptedSource;
using testing::T0;

// As the subscriber's threads use the clock, it is declared first and destroyed last. The source
// belongs to the subscriber, and the raw pointer must not be used after sub is gone.
struct Rig {
  PlanClock clock;
  ScriptedSource* source = nullptr;
  std::unique_ptr<Subscriber> sub;

  // Options come by value so that the logger can be replaced here whatever the test set. Without
  // subscriptions, as in the default, every stream is taken.
  explicit Rig(SubscriberOptions opts = {}) {
    auto s = std::make_unique<ScriptedSource>();
    source = s.get();
    opts.logger = log::Logger(log::Discard());
    sub = std::make_unique<Subscriber>(std::move(s), std::move(opts), clock);
  }
};

// An encoded frame as the source would deliver it. The defaults give a time to live of 2000 ms,
// long enough that tests which don't move the clock see no stale event.
std::vector<uint8_t> frameBytes(uint32_t st, uint32_t sq, uint32_t ttl = 2000, uint16_t appID = 0x3001) {
  Frame f = SampleFrame(st, sq, ttl);
  f.appID = appID;
  return Encoded(f);
}

// Seven frames go in and five events come out, in the order received. The other two are only
// counted.
TEST(SubscriberTest, FramesBecomeEventsInOrder) {
  Rig r(SubscriberOptions{.subscriptions = {{.appID = 0x3001}}});
  r.source->Push(frameBytes(1, 0));
  r.source->Push(frameBytes(1, 1));
  r.source->Push(frameBytes(1, 3));
  r.source->Push({0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x88, 0xB8, 0x30, 0x01, 0x00,
                  0x04, 0x00, 0x00, 0x00, 0x00});
  r.source->Push(frameBytes(1, 4), /*outgoing=*/true);
  r.source->Push(frameBytes(1, 0, 2000, 0x3002));
  r.source->Push(frameBytes(2, 0));

  auto ev = r.sub->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, Event::Kind::Frame);
  EXPECT_TRUE(ev->first);
  // Index of the matching entry in the options' subscriptions, here the only one.
  EXPECT_EQ(ev->subscription, 0);
  EXPECT_EQ(ev->at, T0());
  ASSERT_TRUE(ev->frame);
  EXPECT_TRUE(*ev->frame == SampleFrame(1, 0));

  ev = r.sub->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->frame->pdu.sqNum, 1u);
  EXPECT_FALSE(ev->anomalies.Any());

  ev = r.sub->Next();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->anomalies.sqNumGap);
  // sqNum went from 1 to 3, so one frame, number 2, is missing.
  EXPECT_EQ(ev->missed, 1u);

  ev = r.sub->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, Event::Kind::Malformed);
  EXPECT_EQ(ev->error, "goose: length field 4 is below the 8-octet header");
  EXPECT_FALSE(ev->frame);
  // A frame that can't be decoded gives no Frame, but the event still names its addresses, so a
  // consumer can tell where it came from.
  EXPECT_EQ(ev->src, testing::kSrc);
  EXPECT_EQ(ev->dst, testing::kDst);

  // Our own frame and the other APPID leave no event.
  ev = r.sub->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->frame->pdu.stNum, 2u);
  EXPECT_FALSE(ev->anomalies.Any());

  // Counters may be read only after the receiving thread has worked through all that was pushed.
  ASSERT_TRUE(r.source->WaitDrained());
  EXPECT_FALSE(r.sub->TryNext());
  Counters c = r.sub->Stats();
  // Every frame received is accounted for: 4 tracked, 1 malformed, 1 own and 1 filtered make 7.
  EXPECT_EQ(c.received, 7u);
  EXPECT_EQ(c.malformed, 1u);
  EXPECT_EQ(c.own, 1u);
  EXPECT_EQ(c.filtered, 1u);
  EXPECT_EQ(c.dropped, 0u);
  auto streams = r.sub->Streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].frames, 4u);
  // The first frame of a stream counts as a change, and stNum 2 is the second.
  EXPECT_EQ(streams[0].changes, 2u);
  EXPECT_EQ(streams[0].lost, 1u);
}

TEST(SubscriberTest, OwnFramesWhenAskedFor) {
  Rig r(SubscriberOptions{.ownFrames = true, .reportMalformed = false});
  // Two octets can't be a frame. With reportMalformed off it is counted without an event, so the
  // first event below is already the good frame.
  r.source->Push({0x01, 0x02}, true);
  r.source->Push(frameBytes(1, 0), true);
  auto ev = r.sub->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, Event::Kind::Frame);
  // No subscription is configured, so the frame is taken without an index to report.
  EXPECT_EQ(ev->subscription, -1);
  ASSERT_TRUE(r.source->WaitDrained());
  EXPECT_EQ(r.sub->Stats().malformed, 1u);
  // With ownFrames set, outgoing frames are treated like any others and don't go to this counter.
  EXPECT_EQ(r.sub->Stats().own, 0u);
}

TEST(SubscriberTest, StreamGoesStaleAfterItsTimeToLive) {
  Rig r;
  r.source->Push(frameBytes(1, 0, 100));
  ASSERT_TRUE(r.sub->Next());
  // The expiry is planned by a thread of its own. Moving the clock before that plan stands would
  // make the test depend on timing.
  ASSERT_TRUE(r.clock.WaitForSleepUntil(T0().Add(ms(100))));
  r.clock.Advance(ms(100));
  auto ev = r.sub->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, Event::Kind::Stale);
  EXPECT_EQ(ev->at, T0().Add(ms(100)));
  ASSERT_TRUE(ev->frame);
  EXPECT_EQ(ev->frame->pdu.gocbRef, "IED1LD0/LLN0$GO$gcb01");
  EXPECT_TRUE(r.sub->Streams()[0].stale);

  // The clock stands at 100 ms now, and a later frame of the same stream brings it back. It is
  // marked as resumed, not as a new stream.
  r.source->Push(frameBytes(1, 1, 100));
  ev = r.sub->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, Event::Kind::Frame);
  EXPECT_TRUE(ev->resumed);
  EXPECT_FALSE(r.sub->Streams()[0].stale);
}

TEST(SubscriberTest, ShorterTimeToLiveWakesTheExpiryEarlier) {
  Rig r;
  r.source->Push(frameBytes(1, 0, 1000));
  ASSERT_TRUE(r.sub->Next());
  ASSERT_TRUE(r.clock.WaitForSleepUntil(T0().Add(ms(1000))));

  // Another gocbRef makes this a second stream. It expires at 50 ms while the thread already
  // sleeps until 1000, so the sleep has to be cut short and planned anew.
  Frame fast = SampleFrame(1, 0, 50);
  fast.pdu.gocbRef = "IED1LD0/LLN0$GO$fast";
  r.source->Push(Encoded(fast));
  ASSERT_TRUE(r.sub->Next());
  ASSERT_TRUE(r.clock.WaitForSleepUntil(T0().Add(ms(50))));
  r.clock.Advance(ms(50));
  auto ev = r.sub->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, Event::Kind::Stale);
  EXPECT_EQ(ev->frame->pdu.gocbRef, "IED1LD0/LLN0$GO$fast");
  // The slow stream is still alive, and waited for next.
  ASSERT_TRUE(r.clock.WaitForSleepUntil(T0().Add(ms(1000))));
  EXPECT_FALSE(r.sub->TryNext());
}

TEST(SubscriberTest, FullQueueDropsAndCountsWithoutLosingState) {
  Rig r(SubscriberOptions{.queueCapacity = 3});
  for (uint32_t sq = 0; sq < 8; ++sq) r.source->Push(frameBytes(1, sq));
  // Nothing is taken out until all eight have arrived. A consumer reading meanwhile would make
  // room, and the number dropped would vary.
  ASSERT_TRUE(r.source->WaitDrained());
  EXPECT_EQ(r.sub->Stats().dropped, 5u);
  // The oldest events stay and the newcomers are dropped: 0, 1 and 2 are queued, 3 to 7 make up
  // the five dropped.
  for (uint32_t sq = 0; sq < 3; ++sq) {
    auto ev = r.sub->TryNext();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->frame->pdu.sqNum, sq);
  }
  EXPECT_FALSE(r.sub->TryNext());
  auto streams = r.sub->Streams();
  ASSERT_EQ(streams.size(), 1u);
  // Tracking comes before queueing, so the stream has seen all eight frames although only three
  // events were kept.
  EXPECT_EQ(streams[0].frames, 8u);
  EXPECT_EQ(streams[0].last->pdu.sqNum, 7u);
}

TEST(SubscriberTest, CloseEndsWaitingAndKeepsWhatIsQueued) {
  Rig r;
  r.source->Push(frameBytes(1, 0));
  ASSERT_TRUE(r.source->WaitDrained());
  r.sub->Close();
  auto ev = r.sub->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, Event::Kind::Frame);
  EXPECT_FALSE(r.sub->Next());

  // A consumer blocked in Next is woken by Close.
  Rig idle;
  // Starts out holding an event, so that finding it empty at the end proves Next returned nothing.
  std::optional<Event> got = Event{};
  std::thread consumer([&] { got = idle.sub->Next(); });
  ASSERT_TRUE(idle.source->WaitDrained());
  idle.sub->Close();
  // Hangs if Close fails to wake the consumer. The result is the same whether Close comes before
  // or after the consumer enters Next.
  consumer.join();
  EXPECT_FALSE(got);
}

TEST(SubscriberTest, NextHonoursItsStopToken) {
  Rig r;
  std::stop_source stop;
  std::optional<Event> got = Event{};
  std::thread consumer([&] { got = r.sub->Next(stop.get_token()); });
  // The stop may be requested before the consumer reaches Next or while it waits there; both have
  // to end in an empty result, with the subscriber still open.
  stop.request_stop();
  consumer.join();
  EXPECT_FALSE(got);
}

TEST(SubscriberTest, FailedReceivesAreReportedThenReceivingStops) {
  Rig r;
  r.source->PushError("goose: receive on test0: Network is down");
  // A single failure does not end the receiving, and this good frame also sets the run of failures
  // back to zero.
  r.source->Push(frameBytes(1, 0));
  auto ev = r.sub->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, Event::Kind::Error);
  EXPECT_EQ(ev->error, "goose: receive on test0: Network is down");
  ev = r.sub->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, Event::Kind::Frame);

  // Sixteen failures in a row end the receiving; the consumer sees them,
  // then the end.
  for (int i = 0; i < 16; ++i) r.source->PushError("goose: receive on test0: Network is down");
  // Shows that the run was reset: counted together with the earlier failure, the limit would be
  // reached after fifteen of these, and the last Next would find nothing.
  for (int i = 0; i < 16; ++i) {
    ev = r.sub->Next();
    ASSERT_TRUE(ev) << i;
    EXPECT_EQ(ev->kind, Event::Kind::Error);
  }
  // Next returns empty here without a Close, because no more events can come.
  EXPECT_FALSE(r.sub->Next());
  EXPECT_EQ(r.sub->Stats().errors, 17u);
}

}  // namespace
}  // namespace ostrel::goose
