// The publisher on a manual clock: the retransmission curve and its time
// to live, new states on changes, GoEna, several blocks, configuration
// errors and failing sends.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "fakes.hpp"
#include "goose/publisher.hpp"

namespace ostrel::goose {
namespace {

using testing::ms;
using testing::PlanClock;
using testing::RecordingSink;
using testing::SampleBlock;
using testing::T0;

// Only member 0 follows the argument, so sampleValues(false) differs from the default in exactly
// one value and counts as a change. Two calls with the same argument compare equal.
std::vector<mms::Value> sampleValues(bool on = true) {
  return {mms::Value::NewBool(on), mms::Value::NewBitString(13), mms::Value::NewFloat32(1.5f)};
}

// The clock is declared before the publisher, so it is destroyed after it and is still there while
// the publisher shuts down. The publisher owns the sink; the raw pointer here is good only as long
// as pub lives.
struct Rig {
  PlanClock clock;
  RecordingSink* sink = nullptr;
  std::unique_ptr<Publisher> pub;

  Rig() {
    // The raw pointer has to be taken before the move, which leaves s null.
    auto s = std::make_unique<RecordingSink>(clock);
    sink = s.get();
    pub = std::make_unique<Publisher>(std::move(s), clock, log::Logger(log::Discard()));
  }

  // The n-th frame sent, decoded.
  Frame frame(size_t n) {
    // Counts from 0 and waits, because a retransmission leaves from the publisher's own thread.
    // The checks here are EXPECT, not ASSERT, since a fatal assertion can't be used in a function
    // that returns a value; an empty Frame comes back instead and the caller's comparisons fail.
    auto s = sink->Wait(n);
    EXPECT_TRUE(s) << "frame " << n << " never sent";
    if (!s) return {};
    auto f = DecodeFrame(s->bytes);
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // frame that decoded.
    EXPECT_TRUE(f) << f.error().Text();
    return f ? *f : Frame{};
  }
  // A frame that never came gives a default Time, so the comparison in the test fails instead of
  // reading through an empty result.
  Time sentAt(size_t n) {
    auto s = sink->Wait(n);
    return s ? s->at : Time{};
  }
  // Waits until the publisher plans to send at t, then lets the clock get there.
  void runTo(Time t) {
    // Waiting for the plan first keeps the two threads in step: otherwise the clock could pass t
    // before the publisher had worked out its next send. A failed ASSERT leaves only this helper,
    // and the test goes on after it.
    ASSERT_TRUE(clock.WaitForSleepUntil(t)) << "no send planned at +" << FormatDuration(t.Sub(T0()));
    clock.AdvanceTo(t);
  }
};

// The interval is the minimum doubled n times and held at the maximum. With 4 and 1000 ms, n = 7
// gives 4 * 128 = 512, while n = 8 would give 1024 and is cut to 1000. The large n check that the
// doubling neither overflows nor takes long: 2 to the power of 70 does not fit 64 bits, and the
// expected result is still the maximum. A minimum of 0 with the largest n is expected to give the
// maximum as well, though doubling 0 stays 0.
TEST(PublisherTest, RetransmitInterval) {
  struct Case {
    uint32_t n;
    int64_t minMs, maxMs, want;
  } cases[] = {
      {0, 4, 1000, 4},    {1, 4, 1000, 8},       {2, 4, 1000, 16},     {7, 4, 1000, 512},
      {8, 4, 1000, 1000}, {4000000, 4, 1000, 1000}, {3, 10, 10, 10},   {0, 1000, 1000, 1000},
      {70, 1, INT64_MAX / 1'000'000, INT64_MAX / 1'000'000}, {UINT32_MAX, 0, 1000, 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetransmitInterval(c.n, ms(c.minMs), ms(c.maxMs)), ms(c.want))
        << "n " << c.n << " min " << c.minMs << " max " << c.maxMs;
  }
}

TEST(PublisherTest, RetransmissionCurve) {
  Rig r;
  auto id = r.pub->Add(SampleBlock(), sampleValues());
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_TRUE(r.pub->Enable(*id, true));

  // MinTime 4 ms doubling to MaxTime 64 ms; each frame lives twice the
  // interval that follows it.
  struct Step {
    // Send times are the running sum of the intervals 4, 8, 16, 32, 64, 64. The frame at 28 ms,
    // for example, is followed 32 ms later by the one at 60 and so carries 64. From 60 ms on the
    // interval stays at 64 and the time to live at 128.
    int64_t atMs;
    uint32_t sqNum, ttl;
  } steps[] = {{0, 0, 8}, {4, 1, 16}, {12, 2, 32}, {28, 3, 64}, {60, 4, 128}, {124, 5, 128}, {188, 6, 128}};
  for (size_t k = 0; k < std::size(steps); ++k) {
    SCOPED_TRACE(k);
    // Frame 0 leaves within Enable, at T0, so there is no planned send to run to.
    if (k > 0) r.runTo(T0().Add(ms(steps[k].atMs)));
    Frame f = r.frame(k);
    EXPECT_EQ(r.sentAt(k), T0().Add(ms(steps[k].atMs)));
    EXPECT_EQ(f.pdu.stNum, 1u);
    EXPECT_EQ(f.pdu.sqNum, steps[k].sqNum);
    EXPECT_EQ(f.pdu.timeAllowedToLive, steps[k].ttl);
    // A retransmission repeats the state and its time.
    EXPECT_EQ(f.pdu.t.Time(), T0());
  }
  // Fetches the recorded frame 0 again; nothing new is sent. The loop checked what changes from
  // frame to frame, and these are the fields taken from the configuration and the dataset.
  Frame f = r.frame(0);
  EXPECT_EQ(f.dst, testing::kDst);
  EXPECT_EQ(f.src, r.sink->Address());
  EXPECT_EQ(f.vlan, (VLAN{4, false, 5}));
  EXPECT_EQ(f.appID, 0x3001);
  EXPECT_EQ(f.reserved1, 0);
  EXPECT_EQ(f.pdu.gocbRef, "IED1LD0/LLN0$GO$gcb01");
  EXPECT_EQ(f.pdu.datSet, "IED1LD0/LLN0$DS1");
  EXPECT_EQ(f.pdu.goID, "gcb01");
  EXPECT_EQ(f.pdu.confRev, 3u);
  EXPECT_FALSE(f.pdu.ndsCom);
  EXPECT_FALSE(f.pdu.simulation);
  EXPECT_EQ(f.pdu.numDatSetEntries, 3u);
  EXPECT_EQ(f.pdu.allData, sampleValues());
  // The last of the eight octets is the time quality; the seconds and their fraction take the
  // seven before it.
  EXPECT_EQ(f.pdu.t.Bytes()[7], 0x8A);

  // Once the next send is planned, the last one is counted.
  ASSERT_TRUE(r.clock.WaitForSleepUntil(T0().Add(ms(252))));
  BlockState st = r.pub->State(*id);
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.stNum, 1u);
  // The state reports the sequence number last sent, not the next one: seven frames numbered 0 to
  // 6 give sqNum 6 and sent 7. The next send is 188 + 64 = 252 ms, and lastChange stays at T0
  // because retransmissions are no change.
  EXPECT_EQ(st.sqNum, 6u);
  EXPECT_EQ(st.sent, 7u);
  EXPECT_EQ(st.nextSend, T0().Add(ms(252)));
  EXPECT_EQ(st.lastChange, T0());
}

TEST(PublisherTest, ChangeStartsANewState) {
  Rig r;
  auto id = r.pub->Add(SampleBlock(), sampleValues());
  ASSERT_TRUE(id);
  ASSERT_TRUE(r.pub->Enable(*id, true));
  r.runTo(T0().Add(ms(4)));
  // Waits until the 4 ms frame is recorded before the clock moves on; otherwise it could be
  // stamped with a later time or race with the update below.
  r.frame(1);

  // Halfway to the next retransmission the dataset changes: the new state
  // leaves at once and its curve starts again from MinTime.
  r.clock.Advance(ms(2));
  ASSERT_TRUE(r.pub->Update(*id, sampleValues(false)));
  Frame f = r.frame(2);
  EXPECT_EQ(r.sentAt(2), T0().Add(ms(6)));
  EXPECT_EQ(f.pdu.stNum, 2u);
  EXPECT_EQ(f.pdu.sqNum, 0u);
  // Back to twice MinTime, although the frame before it was already further up the curve.
  EXPECT_EQ(f.pdu.timeAllowedToLive, 8u);
  // t holds 24 bits of the second: within 60 ns.
  EXPECT_LT(std::chrono::abs(f.pdu.t.Time().Sub(T0().Add(ms(6)))), std::chrono::nanoseconds(60));
  EXPECT_EQ(f.pdu.allData, sampleValues(false));
  // 6 + 4 = 10 ms. The old state's retransmission, planned for 12 ms, has given way to the new
  // state's curve.
  r.runTo(T0().Add(ms(10)));
  f = r.frame(3);
  EXPECT_EQ(f.pdu.stNum, 2u);
  EXPECT_EQ(f.pdu.sqNum, 1u);

  // Equal values are no change: nothing leaves (Update sends in the
  // caller's thread, so a frame would be there on return).
  ASSERT_TRUE(r.pub->Update(*id, sampleValues(false)));
  ASSERT_TRUE(r.pub->UpdateMember(*id, 2, mms::Value::NewFloat32(1.5f)));
  // Four are frames 0 to 3 from above. The count can be read without waiting, as the comment on
  // Update explains.
  EXPECT_EQ(r.sink->Count(), 4u);

  ASSERT_TRUE(r.pub->UpdateMember(*id, 2, mms::Value::NewFloat32(2.5f)));
  f = r.frame(4);
  EXPECT_EQ(f.pdu.stNum, 3u);
  EXPECT_EQ(f.pdu.sqNum, 0u);
  EXPECT_EQ(f.pdu.allData[2], mms::Value::NewFloat32(2.5f));
  // UpdateMember replaces one value and keeps the others, so member 0 still holds the false from
  // the earlier Update.
  EXPECT_EQ(f.pdu.allData[0], mms::Value::NewBool(false));
}

TEST(PublisherTest, DisabledBlockSendsNothing) {
  Rig r;
  auto id = r.pub->Add(SampleBlock(), sampleValues());
  ASSERT_TRUE(id);
  // Not yet enabled: changes are kept, nothing is sent.
  ASSERT_TRUE(r.pub->Update(*id, sampleValues(false)));
  EXPECT_EQ(r.sink->Count(), 0u);

  // Enabling sends the stored values at once as the first frame.
  ASSERT_TRUE(r.pub->Enable(*id, true));
  r.frame(0);
  ASSERT_TRUE(r.pub->Enable(*id, false));
  EXPECT_FALSE(r.pub->State(*id).enabled);
  // The thread has nothing left to plan: it waits idle, and time passing
  // sends nothing.
  ASSERT_TRUE(r.clock.WaitForSleepFrom(T0().Add(std::chrono::minutes(59))));
  // Ten seconds is many times the longest interval of the sample block, so a schedule that
  // survived the disabling would show up in the count below.
  r.clock.Advance(std::chrono::seconds(10));
  // The stored value is false here, so this is a real change and not dropped as equal.
  ASSERT_TRUE(r.pub->Update(*id, sampleValues(true)));
  EXPECT_EQ(r.sink->Count(), 1u);

  // Enabled again: a new state with the values changed meanwhile.
  ASSERT_TRUE(r.pub->Enable(*id, true));
  Frame f = r.frame(1);
  // State numbers go on across disabling. Both updates came while the block was disabled and took
  // no number of their own: the first enabling is state 1, the second is state 2.
  EXPECT_EQ(f.pdu.stNum, 2u);
  EXPECT_EQ(f.pdu.sqNum, 0u);
  EXPECT_EQ(f.pdu.allData, sampleValues(true));
  EXPECT_EQ(r.sentAt(1), T0().Add(std::chrono::seconds(10)));
  // The curve is counted from the second enabling at 10 s, so its first retransmission comes 4 ms
  // after that.
  r.runTo(T0().Add(std::chrono::seconds(10)).Add(ms(4)));
  EXPECT_EQ(r.frame(2).pdu.sqNum, 1u);
}

// One publisher serves two blocks with different MinTime. The first sends at 0, 4, 12, 28 and 60
// ms, the second at 0, 10 and 30 ms, and the steps below are both lists merged by time.
TEST(PublisherTest, BlocksKeepTheirOwnSchedules) {
  Rig r;
  ControlBlock a = SampleBlock(ms(4), ms(1000));
  ControlBlock b = SampleBlock(ms(10), ms(1000));
  b.gocbRef = "IED1LD0/LLN0$GO$gcb02";
  b.appID = 0x3002;
  auto ia = r.pub->Add(a, sampleValues());
  auto ib = r.pub->Add(b, {mms::Value::NewInt32(7)});
  ASSERT_TRUE(ia && ib);
  ASSERT_TRUE(r.pub->Enable(*ia, true));
  ASSERT_TRUE(r.pub->Enable(*ib, true));
  // Each Enable sends before it returns, so the order of the two calls fixes the order of these
  // frames.
  EXPECT_EQ(r.frame(0).appID, 0x3001);
  EXPECT_EQ(r.frame(1).appID, 0x3002);

  struct Step {
    int64_t atMs;
    uint16_t appID;
    uint32_t sqNum;
  } steps[] = {{4, 0x3001, 1}, {10, 0x3002, 1}, {12, 0x3001, 2}, {28, 0x3001, 3}, {30, 0x3002, 2}, {60, 0x3001, 4}};
  for (size_t k = 0; k < std::size(steps); ++k) {
    SCOPED_TRACE(k);
    // Succeeds only if the publisher sleeps until the nearer of the two plans. After 28 ms the
    // first block is due at 60, but the wake-up has to be at 30 for the second.
    r.runTo(T0().Add(ms(steps[k].atMs)));
    // The two frames sent on enabling come first in the record, hence the offset.
    Frame f = r.frame(k + 2);
    EXPECT_EQ(f.appID, steps[k].appID);
    EXPECT_EQ(f.pdu.sqNum, steps[k].sqNum);
  }
}

TEST(PublisherTest, SimulationFlag) {
  Rig r;
  ControlBlock cb = SampleBlock();
  cb.simulation = true;
  cb.ndsCom = true;
  // Without a VLAN in the block the frame goes out untagged, which the last check sees after
  // decoding.
  cb.vlan.reset();
  auto id = r.pub->Add(cb, sampleValues());
  ASSERT_TRUE(id);
  ASSERT_TRUE(r.pub->Enable(*id, true));
  Frame f = r.frame(0);
  EXPECT_TRUE(f.pdu.simulation);
  // The flag is carried twice, in the PDU and in the Reserved 1 field of the header, and both have
  // to agree.
  EXPECT_EQ(f.reserved1, kReserved1Simulation);
  EXPECT_TRUE(f.pdu.ndsCom);
  EXPECT_FALSE(f.vlan);
}

TEST(PublisherTest, RejectsBadBlocks) {
  struct Case {
    const char* name;
    ControlBlock cb;
    std::vector<mms::Value> values;
    std::string err;
  } cases[] = {
      {"no gocbRef", [] {
         // The lambda is called on the spot, which lets a table entry start from a valid block and
         // spoil one field. Each case then fails for that field alone.
         ControlBlock cb = SampleBlock();
         cb.gocbRef.clear();
         return cb;
       }(),
       sampleValues(), "goose: control block without gocbRef"},
      {"MaxTime below MinTime", SampleBlock(ms(4), ms(2)), sampleValues(),
       "goose: IED1LD0/LLN0$GO$gcb01: MaxTime 2ms below MinTime 4ms"},
      {"negative MinTime", SampleBlock(ms(-1), ms(2)), sampleValues(),
       "goose: IED1LD0/LLN0$GO$gcb01: MinTime -1ms is negative"},
      {"absent value", SampleBlock(), {mms::Value::NewBool(true), mms::Value()},
       "goose: IED1LD0/LLN0$GO$gcb01: member 1 has no value"},
      {"data-access error", SampleBlock(),
       {mms::Value::NewDataAccessError(mms::DataAccessError::ObjectNonExistent)},
       "goose: IED1LD0/LLN0$GO$gcb01: member 0 holds a data-access error"},
      {"VLAN priority", [] {
         ControlBlock cb = SampleBlock();
         // The priority has three bits in a VLAN tag, so 7 is the highest and 8 the first that
         // does not fit.
         cb.vlan = VLAN{8, false, 1};
         return cb;
       }(),
       sampleValues(), "goose: IED1LD0/LLN0$GO$gcb01: VLAN priority 8 out of range"},
      {"datSet too long", [] {
         ControlBlock cb = SampleBlock();
         // One octet more than the limit of 129 named in the error.
         cb.datSet = std::string(130, 'd');
         return cb;
       }(),
       sampleValues(), "goose: IED1LD0/LLN0$GO$gcb01: datSet of 130 octets exceeds 129"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto id = r.pub->Add(c.cb, c.values);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Text(), c.err);
  }
}

// A time of zero means "not set". Config returns the block with the defaults filled in, and the
// first frame's time to live of 2 * 4 = 8 ms shows they are the ones used.
TEST(PublisherTest, ZeroTimesTakeTheDefaults) {
  Rig r;
  auto id = r.pub->Add(SampleBlock(Duration::zero(), Duration::zero()), sampleValues());
  ASSERT_TRUE(id);
  ControlBlock cb = r.pub->Config(*id);
  EXPECT_EQ(cb.minTime, ms(4));
  EXPECT_EQ(cb.maxTime, ms(1000));
  ASSERT_TRUE(r.pub->Enable(*id, true));
  EXPECT_EQ(r.frame(0).pdu.timeAllowedToLive, 8u);
}

TEST(PublisherTest, RejectsBadUpdates) {
  Rig r;
  auto id = r.pub->Add(SampleBlock(), sampleValues());
  ASSERT_TRUE(id);
  ASSERT_TRUE(r.pub->Enable(*id, true));
  r.frame(0);
  // Both lists put false where the block holds true, so either would be a change, and sent at
  // once, if it were accepted.
  std::vector<mms::Value> two = {mms::Value::NewBool(false), mms::Value::NewBitString(13)};
  std::vector<mms::Value> absent = {mms::Value::NewBool(false), mms::Value(), mms::Value::NewFloat32(0)};

  auto st = r.pub->Update(*id, two);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "goose: IED1LD0/LLN0$GO$gcb01: 2 values for a dataset of 3 members");
  st = r.pub->Update(*id, absent);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "goose: IED1LD0/LLN0$GO$gcb01: member 1 has no value");
  // Members count from 0, so 3 is one past the end of three.
  st = r.pub->UpdateMember(*id, 3, mms::Value::NewBool(true));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "goose: IED1LD0/LLN0$GO$gcb01: member 3 of a dataset of 3 members");
  st = r.pub->UpdateMember(*id, 2, mms::Value::NewNone());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "goose: IED1LD0/LLN0$GO$gcb01: member 2 has no value");
  // Nothing changed and nothing left.
  EXPECT_EQ(r.sink->Count(), 1u);
  // A refused update must not use up a state number either.
  EXPECT_EQ(r.pub->State(*id).stNum, 1u);
}

TEST(PublisherTest, ReconfigureOnlyWhenDisabled) {
  Rig r;
  auto id = r.pub->Add(SampleBlock(), sampleValues());
  ASSERT_TRUE(id);
  ASSERT_TRUE(r.pub->Enable(*id, true));
  r.frame(0);
  ControlBlock next = SampleBlock();
  next.confRev = 4;
  // The new dataset has one member instead of three. While the block is enabled the call is
  // refused whatever the new configuration holds.
  auto st = r.pub->Reconfigure(*id, next, {mms::Value::NewInt32(1)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "goose: IED1LD0/LLN0$GO$gcb01 is enabled");

  ASSERT_TRUE(r.pub->Enable(*id, false));
  ASSERT_TRUE(r.pub->Reconfigure(*id, next, {mms::Value::NewInt32(1)}));
  ASSERT_TRUE(r.pub->Enable(*id, true));
  Frame f = r.frame(1);
  EXPECT_EQ(f.pdu.confRev, 4u);
  // Reconfiguring does not start the state numbers again: the first enabling was state 1, and this
  // one goes on with 2.
  EXPECT_EQ(f.pdu.stNum, 2u);
  EXPECT_EQ(f.pdu.numDatSetEntries, 1u);
  EXPECT_EQ(f.pdu.allData, std::vector<mms::Value>{mms::Value::NewInt32(1)});
}

TEST(PublisherTest, FailedSendsAreCountedAndRetransmissionGoesOn) {
  Rig r;
  r.sink->SetFailing(true);
  auto id = r.pub->Add(SampleBlock(), sampleValues());
  ASSERT_TRUE(id);
  ASSERT_TRUE(r.pub->Enable(*id, true));
  // The first send runs inside Enable, so its failure is counted on return. Enable itself still
  // succeeds.
  EXPECT_EQ(r.pub->State(*id).failed, 1u);
  r.runTo(T0().Add(ms(4)));
  // Planning the third frame shows the second was tried.
  ASSERT_TRUE(r.clock.WaitForSleepUntil(T0().Add(ms(12))));
  EXPECT_EQ(r.pub->State(*id).failed, 2u);

  r.sink->SetFailing(false);
  // The plan for 12 ms was already awaited above, so the clock can move straight there.
  r.clock.AdvanceTo(T0().Add(ms(12)));
  Frame f = r.frame(0);
  // The sink records only what it accepted, so its frame 0 is the third attempt. The two failed
  // ones used up sqNum 0 and 1, and the times 4, 12 and 28 ms are those of an undisturbed curve.
  EXPECT_EQ(f.pdu.sqNum, 2u);
  ASSERT_TRUE(r.clock.WaitForSleepUntil(T0().Add(ms(28))));
  BlockState st = r.pub->State(*id);
  EXPECT_EQ(st.sent, 1u);
  EXPECT_EQ(st.failed, 2u);
}

}  // namespace
}  // namespace ostrel::goose
