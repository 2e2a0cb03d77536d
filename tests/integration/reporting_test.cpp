// Reporting from our server to our client: control blocks of the bundled
// CID read back, reports from general interrogation, data changes and the
// integrity period decoded with their references and reasons, buffered
// resynchronisation, and delivery moving to the newest subscription.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "integration/live.hpp"
#include "server/reporting_fixture.hpp"
#include "support/report_inbox.hpp"

namespace ostrel::integration {
namespace {

using client::RCB;
using client::Report;
using model::ReasonCode;

using Inbox = testing::ReportInbox;

TEST(Reporting, GetRCBReadsTheConfiguredBlocks) {
  Live live;
  auto c = live.Dial();
  ASSERT_TRUE(c);
  struct Case {
    const char* ref;
    bool buffered;
    std::string rptID, dataSet;
    uint16_t optFlds;
    uint8_t trgOps;
    Duration intgPd;
  };
  // The flags are compared as raw sums, so a single wrong bit fails the row. The last row writes
  // its sums out: 2 | 4 | 8 | 16 is 30, which is 286 without 256, and 2 | 32 is 34. The buffered
  // row's 478 is 286 plus 64 and 128.
  const std::vector<Case> cases = {
      {"IED1LD0/LLN0.RP.urcbMeas01", false, "IED1_Measurements", "IED1LD0/LLN0$Measurements", 286, 54, 5s},
      {"IED1LD0/LLN0.RP.urcbMeas02", false, "IED1_Measurements", "IED1LD0/LLN0$Measurements", 286, 54, 5s},
      // TrgOps without a gi attribute still enables general interrogation.
      {"IED1LD0/LLN0.BR.brcbEvents03", true, "IED1LD0/LLN0$BR$brcbEvents", "IED1LD0/LLN0$Events", 478, 38, 0s},
      // Without TrgOps: general interrogation only; without OptFields: the server's 286.
      {"IED1LD0/LLN0.RP.urcbState01", false, "IED1LD0/LLN0$RP$urcbState", "IED1LD0/LLN0$DeviceState", 286, 32, 0s},
      {"IED1PROT/LLN0.RP.urcbTrips02", false, "IED1_Trips", "IED1PROT/LLN0$Trips", 2 | 4 | 8 | 16, 2 | 32, 0s},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ref);
    RCB b = c->GetRCB(deadline(), ObjectReference(k.ref));
    EXPECT_EQ(b.buffered, k.buffered);
    EXPECT_EQ(b.rptID, k.rptID);
    EXPECT_EQ(b.dataSet, k.dataSet);
    EXPECT_EQ(b.confRev, 1u);
    EXPECT_EQ(b.optFlds.bits, k.optFlds);
    EXPECT_EQ(b.trgOps.bits, k.trgOps);
    EXPECT_EQ(b.intgPd, k.intgPd);
  }
  // A block that does not exist reads as zero.
  RCB none = c->GetRCB(deadline(), ObjectReference("IED1LD0/LLN0.RP.nope01"));
  // GetRCB returns a plain RCB and no error, so a caller tells a missing block by its fields:
  // confRev is 0 here, while the configured blocks above have 1.
  EXPECT_EQ(none.rptID, "");
  EXPECT_EQ(none.confRev, 0u);
}

// The block's trigger options are 32 alone and its integrity period is 0, so the interrogation is
// the one cause of a report and the first report in the inbox must be its answer.
TEST(Reporting, GeneralInterrogation) {
  Live live;
  auto c = live.Dial();
  ASSERT_TRUE(c);
  RCB b = c->GetRCB(deadline(), ObjectReference("IED1LD0/LLN0.RP.urcbState01"));
  Inbox in;
  auto sub = c->EnableReporting(deadline(), b, in.Handler());
  ASSERT_TRUE(sub) << sub.error().Text();
  ASSERT_TRUE(c->TriggerGI(deadline(), b));
  ASSERT_TRUE(in.WaitFor(1));
  Report r = in.Got()[0];
  EXPECT_EQ(r.rptID, "IED1LD0/LLN0$RP$urcbState");
  EXPECT_EQ(r.seqNum, 0u);
  EXPECT_EQ(r.dataSet, "IED1LD0/LLN0$DeviceState");
  EXPECT_EQ(r.confRev, 1u);
  EXPECT_LT(std::chrono::abs(Time::Now().Sub(r.timeOfEntry)), std::chrono::seconds(60));
  const std::vector<std::pair<std::string, FC>> want = {{"IED1LD0/LLN0.Mod.stVal", FC::ST},
                                                        {"IED1LD0/LLN0.Beh.stVal", FC::ST},
                                                        {"IED1LD0/LLN0.Health.stVal", FC::ST},
                                                        {"IED1LD0/LPHD1.PhyHealth", FC::ST}};
  // The size check must be fatal, because the loop below indexes r.entries up to want.size().
  ASSERT_EQ(r.entries.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.entries[i].index, i);
    EXPECT_EQ(r.entries[i].ref.String(), want[i].first);
    EXPECT_EQ(r.entries[i].fc, want[i].second);
    EXPECT_EQ(r.entries[i].reason.bits, ReasonCode::kGI);
  }
  EXPECT_EQ(r.entries[0].value, Value::NewInt64(1));
  // A data-object member comes as its structure (stVal, q, t).
  EXPECT_EQ(r.entries[3].value.Type(), mms::Type::Structure);
  EXPECT_EQ(r.entries[3].value.Index(0), Value::NewInt64(1));

  ASSERT_TRUE((*sub)->Disable(deadline()));
  // Reading RptEna back shows that Disable took effect on the server and not just in the client's
  // subscription object.
  auto ena = c->Read(deadline(), ObjectReference("IED1LD0/LLN0.urcbState01.RptEna"), FC::RP);
  ASSERT_TRUE(ena) << ena.error().Text();
  EXPECT_EQ(*ena, Value::NewBool(false));
}

TEST(Reporting, DataChangesOfABufferedBlock) {
  Live live;
  auto c = live.Dial();
  ASSERT_TRUE(c);
  RCB b = c->GetRCB(deadline(), ObjectReference("IED1LD0/LLN0.BR.brcbEvents01"));
  Inbox in;
  auto sub = c->EnableReporting(deadline(), b, in.Handler());
  ASSERT_TRUE(sub) << sub.error().Text();
  live.srv->Update([](server::Tx& tx) {
    tx.Set(ObjectReference("IED1LD0/GGIO1.Ind3.stVal"), FC::ST, Value::NewBool(true));
  });
  // The block's buffer time (50 ms) gathers changes into one report: the
  // next change waits until this one has left.
  ASSERT_TRUE(in.WaitFor(1));
  // Both changes are made in one Update and must arrive as one report with two entries. The first
  // touches just the quality of Ind1, yet its entry is named after the dataset member
  // IED1LD0/GGIO1.Ind1, not after the attribute q.
  live.srv->Update([](server::Tx& tx) {
    tx.Set(ObjectReference("IED1LD0/GGIO1.Ind1.q"), FC::ST, model::Quality(0x40).Value());
    tx.Set(ObjectReference("IED1LD0/GGIO1.SPCSO2.stVal"), FC::ST, Value::NewBool(true));
  });
  ASSERT_TRUE(in.WaitFor(2));
  auto got = in.Got();
  // A data-change report carries the changed members alone. The index is the member's place in the
  // dataset counted from 0, not its place in the report: Ind3 is entry 0 here but index 2, and
  // SPCSO2 below is entry 1 but index 5.
  ASSERT_EQ(got[0].entries.size(), 1u);
  EXPECT_EQ(got[0].entries[0].index, 2u);
  EXPECT_EQ(got[0].entries[0].ref.String(), "IED1LD0/GGIO1.Ind3");
  EXPECT_EQ(got[0].entries[0].fc, FC::ST);
  EXPECT_EQ(got[0].entries[0].reason.bits, ReasonCode::kDchg);
  EXPECT_EQ(got[0].entries[0].value.Index(0), Value::NewBool(true));
  ASSERT_EQ(got[1].entries.size(), 2u);
  EXPECT_EQ(got[1].entries[0].ref.String(), "IED1LD0/GGIO1.Ind1");
  EXPECT_EQ(got[1].entries[1].ref.String(), "IED1LD0/GGIO1.SPCSO2");
  EXPECT_EQ(got[1].entries[1].index, 5u);
  // Buffered reports carry entry identifiers, one after the other.
  EXPECT_EQ(got[0].entryID.size(), 8u);
  EXPECT_EQ(got[1].entryID.size(), 8u);
  EXPECT_NE(got[0].entryID, got[1].entryID);
  EXPECT_EQ(got[0].seqNum + 1, got[1].seqNum);
  EXPECT_FALSE(got[1].bufOvfl);
}

// A buffered block resumes after the entry the client names.
TEST(Reporting, BufferedBlockResumesAfterResyncEntry) {
  Live live;
  const ObjectReference ref("IED1LD0/LLN0.BR.brcbEvents02");
  auto change = [&](bool v) {
    live.srv->Update([v](server::Tx& tx) {
      tx.Set(ObjectReference("IED1LD0/GGIO1.Ind4.stVal"), FC::ST, Value::NewBool(v));
    });
  };
  // Holds the identifier of the second of four entries. The changes true, false, true are reported
  // to the first client, and a fourth, false, comes after it has gone. Resuming after the second
  // must therefore bring the third (true) and the fourth (false).
  std::vector<uint8_t> second;
  {
    // The inner scope keeps the first client apart from the second: sub, in and c are destroyed at
    // its closing brace, before the fourth change.
    auto c = live.Dial();
    ASSERT_TRUE(c);
    Inbox in;
    auto sub = c->EnableReporting(deadline(), c->GetRCB(deadline(), ref), in.Handler());
    ASSERT_TRUE(sub) << sub.error().Text();
    // The same member changes three times without a wait in between. The changes must not merge
    // into one report, as the identifier taken below has to mark one of them alone.
    change(true);
    change(false);
    change(true);
    ASSERT_TRUE(in.WaitFor(3));
    second = in.Got()[1].entryID;
    ASSERT_TRUE((*sub)->Disable(deadline()));
  }
  change(false);  // buffered while nobody is enabled
  auto c = live.Dial();
  ASSERT_TRUE(c);
  RCB b = c->GetRCB(deadline(), ref);
  b.resyncEntryID = second;
  Inbox in;
  auto sub = c->EnableReporting(deadline(), b, in.Handler());
  ASSERT_TRUE(sub) << sub.error().Text();
  ASSERT_TRUE(in.WaitFor(2));
  auto got = in.Got();
  // Exactly two: a replay from the start of the buffer would also bring the first two entries.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].entries.at(0).value.Index(0), Value::NewBool(true));
  EXPECT_EQ(got[1].entries.at(0).value.Index(0), Value::NewBool(false));
  // Vectors compare octet by octet from the front, so this asks for identifiers that grow in that
  // order: the third entry's must come after the second's.
  EXPECT_GT(got[0].entryID, second);
}

TEST(Reporting, IntegrityPeriod) {
  Live live;
  auto c = live.Dial();
  ASSERT_TRUE(c);
  RCB b = c->GetRCB(deadline(), ObjectReference("IED1LD0/LLN0.RP.urcbMeas01"));
  // Changed in the client's copy of the block; EnableReporting carries it to the server, as the
  // read of IntgPd below confirms. With the configured 5 s the test would wait far longer for two
  // reports.
  b.intgPd = 150ms;
  Inbox in;
  auto sub = c->EnableReporting(deadline(), b, in.Handler());
  ASSERT_TRUE(sub) << sub.error().Text();
  ASSERT_TRUE(in.WaitFor(2));
  ASSERT_TRUE((*sub)->Disable(deadline()));
  auto pd = c->Read(deadline(), ObjectReference("IED1LD0/LLN0.urcbMeas01.IntgPd"), FC::RP);
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->Int64(), 150);
  auto got = in.Got();
  EXPECT_EQ(got[0].seqNum, 0u);
  EXPECT_EQ(got[1].seqNum, 1u);
  const std::vector<std::string> want = {"IED1LD0/GGIO1.AnIn1", "IED1LD0/GGIO1.AnIn2", "IED1LD0/GGIO1.AnIn3",
                                         "IED1LD0/MMXU1.TotW",  "IED1LD0/MMXU1.Hz",    "IED1LD0/MMXU1.PhV.phsA.cVal.mag.f"};
  // Nothing was changed in this test, yet the integrity report must hold all six members, each
  // with the integrity reason alone.
  ASSERT_EQ(got[0].entries.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[0].entries[i].ref.String(), want[i]);
    EXPECT_EQ(got[0].entries[i].fc, FC::MX);
    EXPECT_EQ(got[0].entries[i].reason.bits, ReasonCode::kIntegrity);
  }
  // The sixth member names a single attribute, so its value is a bare float and not a structure. A
  // 32-bit float holds 11547 exactly, so plain equality works.
  EXPECT_EQ(got[0].entries[5].value, Value::NewFloat32(11547.0f));
}

// Two blocks enabled on one association report each to its own callback.
TEST(Reporting, EachBlockReportsToItsOwnSubscription) {
  Live live;
  auto c = live.Dial();
  ASSERT_TRUE(c);
  RCB a = c->GetRCB(deadline(), ObjectReference("IED1LD0/LLN0.RP.urcbState01"));
  RCB b = c->GetRCB(deadline(), ObjectReference("IED1PROT/LLN0.RP.urcbTrips01"));
  Inbox first, second;
  auto sa = c->EnableReporting(deadline(), a, first.Handler());
  ASSERT_TRUE(sa) << sa.error().Text();
  // The first round, with a enabled alone, is the baseline. In the second round both blocks are
  // interrogated, so the first inbox must reach two reports and the second one; had enabling b
  // taken over a's reports, the first would stay at one.
  ASSERT_TRUE(c->TriggerGI(deadline(), a));
  ASSERT_TRUE(first.WaitFor(1));
  auto sb = c->EnableReporting(deadline(), b, second.Handler());
  ASSERT_TRUE(sb) << sb.error().Text();
  ASSERT_TRUE(c->TriggerGI(deadline(), a));
  ASSERT_TRUE(c->TriggerGI(deadline(), b));
  ASSERT_TRUE(second.WaitFor(1));
  ASSERT_TRUE(first.WaitFor(2));
  for (const auto& r : first.Got()) EXPECT_NE(r.rptID, "IED1_Trips");
  auto got = second.Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rptID, "IED1_Trips");
  ASSERT_EQ(got[0].entries.size(), 2u);
  EXPECT_EQ(got[0].entries[0].ref.String(), "IED1PROT/PTOC1.Str");
  EXPECT_EQ(got[0].entries[1].ref.String(), "IED1PROT/PTOC1.Op");
}

// A report too large for the association's PDU size arrives in segments
// that the client puts together again: one report of every member.
TEST(Reporting, SegmentsOfAReportComeTogetherAgain) {
  for (int32_t maxPDU : {1024, 2000}) {
    SCOPED_TRACE(maxPDU);
    Live live(server::testing::bigModel());
    // Live::Dial has no parameter for a proposal, so this test dials by itself and offers
    // localDetail as the PDU size. Both sizes get a server and an association of their own.
    mms::InitiateRequest proposal = mms::DefaultInitiate();
    proposal.localDetail = maxPDU;
    auto c = client::Dial(deadline(), live.address,
                          {.initiate = proposal, .connectTimeout = 10s, .logger = log::Logger(log::Discard())});
    ASSERT_TRUE(c) << c.error().Text();
    RCB b = (*c)->GetRCB(deadline(), ObjectReference("IED1LD0/LLN0.RP.urcbB01"));
    Inbox in;
    auto sub = (*c)->EnableReporting(deadline(), b, in.Handler());
    ASSERT_TRUE(sub) << sub.error().Text();
    ASSERT_TRUE((*c)->TriggerGI(deadline(), b));
    ASSERT_TRUE(in.WaitFor(1));
    Report r = in.Got()[0];
    EXPECT_FALSE(r.partial);
    EXPECT_EQ(r.rptID, "UB");
    ASSERT_EQ(r.entries.size(), server::testing::kBigMembers);
    for (size_t i = 0; i < r.entries.size(); ++i) {
      // An index equal to the position for all entries means that no member was lost, doubled or
      // swapped where one segment ends and the next begins.
      EXPECT_EQ(r.entries[i].index, i);
      // (The dataset's member list is itself too large for these PDU sizes,
      // so the client knows entries by their index only.)
      ASSERT_EQ(r.entries[i].value.Type(), mms::Type::Structure);
      EXPECT_EQ(r.entries[i].value.Index(0), Value::NewBool(true));
      EXPECT_EQ(r.entries[i].reason.bits, ReasonCode::kGI);
    }
    EXPECT_EQ((*sub)->Dropped(), 0u);
  }
}

}  // namespace
}  // namespace ostrel::integration
