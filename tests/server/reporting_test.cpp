// Reporting over real associations of the MMS client connection: enabling
// and disabling, data-change reports from Update, general interrogation,
// integrity periods on the fake clock, the buffer of buffered blocks with
// overflow and resynchronisation, datasets that change under enabled
// blocks, the clean-up when an association ends or the server closes, and
// a client too slow to read its reports. Reports are read back by the
// optional fields they announce, as a client reads them; one is checked
// byte by byte.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "mms/caller.hpp"
#include "mms/services.hpp"
#include "server/association.hpp"
#include "reporting_fixture.hpp"

namespace ostrel::server {
namespace {

using namespace testing;
using model::ObjectReference;
using model::ReasonCode;

const Value kDchg = ReasonCode(ReasonCode::kDchg).Value();
const Value kQchg = ReasonCode(ReasonCode::kQchg).Value();
const Value kIntegrity = ReasonCode(ReasonCode::kIntegrity).Value();
const Value kGI = ReasonCode(ReasonCode::kGI).Value();

// The value a Read gives for GGIO1.AnIn1 at FC MX: { mag { f }, q }.
Value anIn1(float f, Value q = quality()) {
  return Value::NewStructure({Value::NewStructure({Value::NewFloat32(f)}), std::move(q)});
}

Value octets(const std::vector<uint8_t>& b) { return Value::NewOctetString(std::span<const uint8_t>(b)); }

// ---------------------------------------------------------------------------
// Data change

TEST(Reporting, ChangesOfMembersAreReportedInDatasetOrder) {
  ReportServer rs;
  Association a(rs);
  ASSERT_TRUE(a.conn);
  ASSERT_EQ(a.Enable("LLN0$RP$urcbA01"), "ok");

  rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", false);
  Report r = a.NextReport();
  EXPECT_EQ(r.rptID, "IED1LD0/LLN0$RP$urcbA");
  EXPECT_EQ(r.optFlds, 286);
  EXPECT_EQ(r.seqNum, 0u);
  EXPECT_EQ(r.timeOfEntry, Value::NewBinaryTime(rs.clock.Now()));
  EXPECT_EQ(r.datSet, "IED1LD0/LLN0$Events");
  EXPECT_EQ(r.confRev, 1u);
  EXPECT_EQ(r.inclusion.BitLen(), 3u);
  EXPECT_EQ(r.included, std::vector<uint32_t>{0});
  EXPECT_EQ(r.values, std::vector<Value>{Value::NewBool(false)});
  EXPECT_EQ(r.reasons, std::vector<Value>{kDchg});

  // Two members in one Update: one report, members in dataset order.
  rs.Update([](Tx& tx) {
    tx.SetFloat32(ObjectReference("IED1LD0/GGIO1.AnIn1.mag.f"), FC::MX, 4.0f);
    tx.Set(ObjectReference("IED1LD0/GGIO1.Ind1.stVal"), FC::ST, Value::NewBool(true));
  });
  r = a.NextReport();
  EXPECT_EQ(r.seqNum, 1u);
  EXPECT_EQ(r.included, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(r.values, (std::vector<Value>{Value::NewBool(true), anIn1(4.0f)}));
  EXPECT_EQ(r.reasons, (std::vector<Value>{kDchg, kDchg}));
}

TEST(Reporting, ADataObjectMemberIsTriggeredByItsAttributes) {
  ReportServer rs;
  Association a(rs);
  ASSERT_TRUE(a.conn);
  ASSERT_EQ(a.Enable("LLN0$RP$urcbA01"), "ok");
  struct Case {
    std::string name;
    std::function<void(Tx&)> change;
    Value sent;  // the whole MX structure of AnIn1
    Value reason = kDchg;
  };
  const std::vector<Case> cases = {
      {"a leaf two levels down", [](Tx& tx) { tx.SetFloat32(ObjectReference("IED1LD0/GGIO1.AnIn1.mag.f"), FC::MX, 7.5f); },
       anIn1(7.5f)},
      // A quality change has its own reason.
      {"its quality", [](Tx& tx) { tx.SetQuality(ObjectReference("IED1LD0/GGIO1.AnIn1.q"), FC::MX, model::Quality(2)); },
       anIn1(7.5f, model::Quality(2).Value()), kQchg},
      // The functional constraint plays no part: a CF attribute of the object triggers the MX member.
      {"an attribute of another FC", [](Tx& tx) { tx.Set(ObjectReference("IED1LD0/GGIO1.AnIn1.db"), FC::CF, Value::NewUint32(9)); },
       anIn1(7.5f, model::Quality(2).Value())},
  };
  for (const auto& c : cases) {
    rs.Update(c.change);
    Report r = a.NextReport();
    EXPECT_EQ(r.included, std::vector<uint32_t>{1}) << c.name;
    EXPECT_EQ(r.values, std::vector<Value>{c.sent}) << c.name;
    EXPECT_EQ(r.reasons, std::vector<Value>{c.reason}) << c.name;
  }
}

TEST(Reporting, ChangesOutsideTheDatasetSendNothing) {
  ReportServer rs;
  Association a(rs);
  ASSERT_TRUE(a.conn);
  ASSERT_EQ(a.Enable("LLN0$RP$urcbA01"), "ok");
  // Ind1.q is a sibling of the member Ind1.stVal, not part of it; Mod is
  // outside the dataset; an empty Update changes nothing.
  rs.Update([](Tx& tx) { tx.SetQuality(ObjectReference("IED1LD0/GGIO1.Ind1.q"), FC::ST, model::Quality(1)); });
  rs.Update([](Tx& tx) { tx.Set(ObjectReference("IED1LD0/GGIO1.Mod.stVal"), FC::ST, Value::NewInt64(5)); });
  rs.Update([](Tx&) {});
  // Reports of one association arrive in the order they were made: the
  // next one is this.
  rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", false);
  Report r = a.NextReport();
  EXPECT_EQ(r.seqNum, 0u);
  EXPECT_EQ(r.included, std::vector<uint32_t>{0});
}

TEST(Reporting, ADisabledUnbufferedBlockSendsNothing) {
  ReportServer rs;
  Association a(rs);
  ASSERT_TRUE(a.conn);
  ASSERT_EQ(a.Enable("LLN0$RP$urcbA01"), "ok");
  ASSERT_EQ(a.Disable("LLN0$RP$urcbA01"), "ok");
  rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", false);
  // RptEna written with anything but a boolean is refused.
  ASSERT_EQ(a.Write("LLN0$RP$urcbA01$RptEna", Value::NewInt64(1)), "type-inconsistent");
  rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", true);
  ASSERT_EQ(a.GI("LLN0$RP$urcbW01"), "ok");
  EXPECT_EQ(a.NextReport().rptID, "W");
  EXPECT_EQ(a.Waiting(), 0u);
}

TEST(Reporting, NineMembersNeedTwoOctetsOfInclusion) {
  ReportServer rs;
  Association a(rs);
  ASSERT_TRUE(a.conn);
  ASSERT_EQ(a.Enable("LLN0$RP$urcbN01"), "ok");
  rs.Update([](Tx& tx) { tx.SetFloat32(ObjectReference("IED1LD0/GGIO1.PhV.phsB.cVal.mag.f"), FC::MX, 3.0f); });
  Report r = a.NextReport();
  EXPECT_EQ(r.rptID, "Nine");
  EXPECT_EQ(r.inclusion, Value::NewBitStringBits(std::vector<uint8_t>{0x00, 0x80}, 9));
  EXPECT_EQ(r.included, std::vector<uint32_t>{8});
  EXPECT_EQ(r.values, std::vector<Value>{Value::NewFloat32(3.0f)});
}

// ---------------------------------------------------------------------------
// The report's optional fields

TEST(Reporting, AReportAnnouncesExactlyTheFieldsItCarries) {
  struct Case {
    std::string block;
    Value written;     // OptFlds written before enabling
    uint16_t announced;  // OptFlds the report carries
  };
  const std::vector<Case> cases = {
      // Segmentation is announced only when a report is sent in segments;
      // unbuffered reports never carry buffer overflow or entry identifier.
      {"LLN0$RP$urcbA01", model::OptFlds(1022).Value(), 318},
      {"LLN0$BR$brcbA01", model::OptFlds(1022).Value(), 510},
      {"LLN0$RP$urcbA01", model::OptFlds(model::OptFlds::kSeqNum | model::OptFlds::kDataRef).Value(),
       model::OptFlds::kSeqNum | model::OptFlds::kDataRef},
      {"LLN0$BR$brcbA01", model::OptFlds(model::OptFlds::kEntryID).Value(), model::OptFlds::kEntryID},
      {"LLN0$RP$urcbA01", model::OptFlds(0).Value(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block + " " + c.written.String());
    ReportServer rs;
    Association a(rs);
    ASSERT_TRUE(a.conn);
    ASSERT_EQ(a.Write(c.block + "$OptFlds", c.written), "ok");
    ASSERT_EQ(a.Enable(c.block), "ok");
    rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", false);
    auto ir = a.Next();
    ASSERT_TRUE(ir);
    auto r = readReport(*ir);  // every value accounted for
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->optFlds, c.announced);
    EXPECT_EQ(r->values, std::vector<Value>{Value::NewBool(false)});
    if (model::OptFlds(c.announced).Has(model::OptFlds::kDataRef)) {
      EXPECT_EQ(r->dataRefs, std::vector<std::string>{"IED1LD0/GGIO1$ST$Ind1$stVal"});
    }
    // The block keeps what was written.
    EXPECT_EQ(a.Read(c.block + "$OptFlds"), c.written);
  }
  // A value that is not a bit string of ten bits is refused, and so is the
  // reserved bit 0.
  ReportServer rs;
  Association a(rs);
  ASSERT_TRUE(a.conn);
  EXPECT_EQ(a.Write("LLN0$RP$urcbA01$OptFlds", model::OptFlds(1023).Value()), "object-value-invalid");
  EXPECT_EQ(a.Write("LLN0$RP$urcbA01$OptFlds", Value::NewUint32(286)), "type-inconsistent");
  EXPECT_EQ(a.Write("LLN0$RP$urcbA01$OptFlds", Value::NewBitString(9)), "type-inconsistent");
}

TEST(Reporting, TheWorkedExampleByteByByte) {
  ReportServer rs;
  auto raw = net::Dial(Context(), rs.s.address, 5s);
  ASSERT_TRUE(raw) << raw.error().Text();
  mms::testing::Caller c(std::move(*raw));
  ASSERT_TRUE(c.Connect());
  auto assoc = c.Associate("");
  ASSERT_TRUE(assoc && assoc->accepted);
  // The request references its items and values until encoded.
  const std::vector<std::string> items{"LLN0$RP$urcbW01$RptEna"};
  const std::vector<Value> values{Value::NewBool(true)};
  auto write = mms::WriteItems("IED1LD0", items, values);
  auto pdu = asn1::Cons(asn1::Tag::Context(0, true), asn1::UintElem(asn1::TagInteger, 1),
                        asn1::Verbatim(mms::Encode(*write).Encode()))
                 .Encode();
  ASSERT_TRUE(c.Send(pdu));
  ASSERT_EQ(c.RecvHex(), "A1 07 02 01 01 A5 02 81 00");

  // Sequence numbers 0 to 4 on the first member.
  for (int i = 0; i < 5; ++i) {
    rs.SetBool("IED1LD0/GGIO2.Ind1.stVal", i % 2 == 0);
    ASSERT_TRUE(c.RecvHex().starts_with("A3"));
  }
  rs.SetBool("IED1LD0/GGIO2.Ind2.stVal", true);
  EXPECT_EQ(c.RecvHex(),
            "A3 40 A0 3E"
            " A1 05 80 03 52 50 54"                    // variable list name "RPT"
            " A0 35"                                   // access results:
            " 8A 01 57"                                // RptID "W"
            " 84 03 06 78 80"                          // OptFlds 286, 10 bits
            " 86 01 05"                                // SeqNum 5
            " 8C 06 04 C4 B4 00 38 E2"                 // TimeOfEntry 2023-11-14 22:13:20
            " 8A 12 49 45 44 31 4C 44 30 2F 4C 4C 4E 30 24 54 68 72 65 65"  // DatSet
            " 86 01 01"                                // ConfRev 1
            " 84 02 05 40"                             // inclusion: member 1 of 3
            " 83 01 FF"                                // its value
            " 84 02 01 40");                           // reason: data change, 7 bits
}

// ---------------------------------------------------------------------------
// General interrogation

TEST(Reporting, GeneralInterrogationOfAnEnabledBlockWithTheGIOption) {
  ReportServer rs;
  Association a(rs);
  ASSERT_TRUE(a.conn);
  // Disabled: nothing, and GI reads false again.
  ASSERT_EQ(a.Write("LLN0$RP$urcbA01$GI", Value::NewBool(true)), "ok");
  EXPECT_EQ(a.Read("LLN0$RP$urcbA01$GI"), Value::NewBool(false));
  ASSERT_EQ(a.GI("LLN0$RP$urcbA01"), "ok");
  Report r = a.NextReport();
  EXPECT_EQ(r.rptID, "IED1LD0/LLN0$RP$urcbA");
  EXPECT_EQ(r.seqNum, 0u);
  EXPECT_EQ(r.included, (std::vector<uint32_t>{0, 1, 2}));
  // The third member (GGIO1.Nope.stVal) resolves to nothing: boolean false.
  EXPECT_EQ(r.values, (std::vector<Value>{Value::NewBool(true), anIn1(0.5f), Value::NewBool(false)}));
  EXPECT_EQ(r.reasons, (std::vector<Value>{kGI, kGI, kGI}));
  EXPECT_EQ(a.Read("LLN0$RP$urcbA01$GI"), Value::NewBool(false));

  // Blocks without a dataset, whose dataset does not exist, or whose
  // TrgOps lack GI (urcbI) send nothing.
  ASSERT_EQ(a.GI("LLN0$RP$urcbX01"), "ok");
  ASSERT_EQ(a.GI("LLN0$RP$urcbM01"), "ok");
  ASSERT_EQ(a.GI("LLN0$RP$urcbI01"), "ok");
  ASSERT_EQ(a.GI("LLN0$RP$urcbW01"), "ok");
  EXPECT_EQ(a.NextReport().rptID, "W");
}

// ---------------------------------------------------------------------------
// Integrity

TEST(Reporting, IntegrityReportsComeEveryPeriodUntilDisabled) {
  ReportServer rs;
  Association a(rs);
  ASSERT_TRUE(a.conn);
  ASSERT_EQ(a.Enable("LLN0$RP$urcbI01"), "ok");
  for (uint64_t k = 0; k < 3; ++k) {
    rs.clock.WaitForSleepers(1);
    rs.clock.Advance(1s);
    Report r = a.NextReport();
    EXPECT_EQ(r.rptID, "Intg");
    EXPECT_EQ(r.seqNum, k);
    EXPECT_EQ(r.timeOfEntry, Value::NewBinaryTime(rs.clock.Now()));
    EXPECT_EQ(r.included, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(r.values, (std::vector<Value>{Value::NewBool(true), anIn1(0.5f), Value::NewBool(false)}));
    EXPECT_EQ(r.reasons, (std::vector<Value>{kIntegrity, kIntegrity, kIntegrity}));
  }
  ASSERT_EQ(a.Disable("LLN0$RP$urcbI01"), "ok");
  // The timer has nothing left to wait for.
  EXPECT_TRUE(eventually([&] { return rs.clock.Sleeping() == 0; }));
  rs.clock.Advance(5s);
  ASSERT_EQ(a.GI("LLN0$RP$urcbW01"), "ok");
  EXPECT_EQ(a.NextReport().rptID, "W");
}

TEST(Reporting, TheFirstIntegrityReportComesOnePeriodAfterEnabling) {
  ReportServer rs;
  Association a(rs);
  ASSERT_TRUE(a.conn);
  const Value trg = model::TrgOps(model::TrgOps::kDchg | model::TrgOps::kPeriod | model::TrgOps::kGI).Value();
  ASSERT_EQ(a.Write("LLN0$RP$urcbA01$TrgOps", trg), "ok");
  ASSERT_EQ(a.Write("LLN0$RP$urcbA01$IntgPd", Value::NewUint32(200)), "ok");
  ASSERT_EQ(a.Enable("LLN0$RP$urcbA01"), "ok");
  // The period cannot change while the block is enabled.
  ASSERT_EQ(a.Write("LLN0$RP$urcbA01$IntgPd", Value::NewUint32(50)), "temporarily-unavailable");
  rs.clock.WaitForSleepers(1);
  rs.clock.Advance(199ms);
  ASSERT_EQ(a.GI("LLN0$RP$urcbA01"), "ok");
  Report gi = a.NextReport();
  EXPECT_EQ(gi.reasons.front(), kGI);
  EXPECT_EQ(gi.seqNum, 0u);
  rs.clock.WaitForSleepers(1);
  rs.clock.Advance(1ms);
  Report intg = a.NextReport();
  EXPECT_EQ(intg.reasons.front(), kIntegrity);
  EXPECT_EQ(intg.seqNum, 1u);

  // Enabling again restarts the period with the new value and the sequence
  // at 0; a period below 10 ms counts as 10 ms.
  ASSERT_EQ(a.Disable("LLN0$RP$urcbA01"), "ok");
  ASSERT_EQ(a.Write("LLN0$RP$urcbA01$IntgPd", Value::NewUint32(1)), "ok");
  ASSERT_EQ(a.Enable("LLN0$RP$urcbA01"), "ok");
  rs.clock.WaitForSleepers(1);
  rs.clock.Advance(9ms);
  ASSERT_EQ(a.GI("LLN0$RP$urcbW01"), "ok");
  EXPECT_EQ(a.NextReport().rptID, "W");
  rs.clock.WaitForSleepers(1);
  rs.clock.Advance(1ms);
  Report again = a.NextReport();
  EXPECT_EQ(again.reasons.front(), kIntegrity);
  EXPECT_EQ(again.seqNum, 0u);
}

TEST(Reporting, BufferedIntegrityReportsAreBufferedAndShownInEntryID) {
  ReportServer rs;
  Association a(rs);
  ASSERT_TRUE(a.conn);
  ASSERT_EQ(a.Enable("LLN0$BR$brcbI01"), "ok");
  rs.clock.WaitForSleepers(1);
  rs.clock.Advance(500ms);
  Report r = a.NextReport();
  EXPECT_EQ(r.rptID, "BIntg");
  EXPECT_EQ(r.entryID, entryIDOf(1));
  EXPECT_EQ(r.bufOvfl, false);
  EXPECT_EQ(r.reasons.front(), kIntegrity);
  EXPECT_TRUE(eventually([&] { return a.Read("LLN0$BR$brcbI01$EntryID") == octets(entryIDOf(1)); }));
  EXPECT_EQ(a.Read("LLN0$BR$brcbI01$TimeofEntry"), Value::NewBinaryTime(rs.clock.Now()));
  // Re-enabling re-delivers it.
  ASSERT_EQ(a.Disable("LLN0$BR$brcbI01"), "ok");
  ASSERT_EQ(a.Enable("LLN0$BR$brcbI01"), "ok");
  EXPECT_EQ(a.NextReport().entryID, entryIDOf(1));
}

// ---------------------------------------------------------------------------
// The buffer of buffered blocks

TEST(Reporting, ABufferedBlockKeepsTheLast256ReportsAndSaysWhenItLostSome) {
  ReportServer rs;
  for (int i = 0; i < 300; ++i) rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", i % 2 == 0);
  Association a(rs);
  ASSERT_TRUE(a.conn);
  EXPECT_EQ(a.Read("LLN0$BR$brcbA01$EntryID"), octets(entryIDOf(300)));
  ASSERT_EQ(a.Enable("LLN0$BR$brcbA01"), "ok");
  for (uint64_t id = 45; id <= 300; ++id) {
    Report r = a.NextReport();
    ASSERT_EQ(r.entryID, entryIDOf(id));
    EXPECT_EQ(r.seqNum, id - 1);
    // Entries 257 to 300 each pushed one out; the report after a loss says so.
    EXPECT_EQ(r.bufOvfl, id >= 258) << id;
    EXPECT_EQ(r.values, std::vector<Value>{Value::NewBool(id % 2 == 1)});
  }
  rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", true);
  Report next = a.NextReport();
  EXPECT_EQ(next.entryID, entryIDOf(301));
  EXPECT_EQ(next.bufOvfl, true);
  EXPECT_EQ(next.seqNum, 0u);
  EXPECT_EQ(next.optFlds, 478);
  // The client has had everything since: entries pushed out now were
  // delivered, and nothing is lost.
  rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", false);
  EXPECT_EQ(a.NextReport().bufOvfl, false);

  // Entries stay after they were sent: the next enable delivers them again
  // (47 to 302 now), and nothing was lost meanwhile.
  ASSERT_EQ(a.Disable("LLN0$BR$brcbA01"), "ok");
  ASSERT_EQ(a.Enable("LLN0$BR$brcbA01"), "ok");
  for (uint64_t id = 47; id <= 302; ++id) ASSERT_EQ(a.NextReport().entryID, entryIDOf(id));
  rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", true);
  EXPECT_EQ(a.NextReport().bufOvfl, false);
}

TEST(Reporting, EnablingResumesAfterTheEntryTheClientNames) {
  struct Case {
    std::string name;
    int reports;                  // buffered before enabling
    std::optional<Value> entryID;  // written before enabling
    uint64_t first, last;         // delivered entries
    bool overflowNext;            // BufOvfl of the next new report
    std::string written = "ok";   // the answer to the EntryID write
  };
  const std::vector<Case> cases = {
      {"the 250th of 300", 300, octets(entryIDOf(250)), 251, 300, true},
      {"none written", 10, std::nullopt, 1, 10, false},
      {"the 4th of 10", 10, octets(entryIDOf(4)), 5, 10, false},
      {"the last", 10, octets(entryIDOf(10)), 11, 10, false},
      {"all zeros", 10, octets(std::vector<uint8_t>(8, 0)), 1, 10, false},
      // Refused: the enable delivers everything the buffer holds.
      {"one not in the buffer", 10, octets(entryIDOf(99)), 1, 10, false, "object-value-invalid"},
      {"one pushed out", 300, octets(entryIDOf(3)), 45, 300, true, "object-value-invalid"},
      {"not 8 octets", 10, octets({0, 0, 4}), 1, 10, false, "object-value-invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportServer rs;
    for (int i = 0; i < c.reports; ++i) rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", i % 2 == 0);
    Association a(rs);
    ASSERT_TRUE(a.conn);
    if (c.entryID) {
      ASSERT_EQ(a.Write("LLN0$BR$brcbA02$EntryID", *c.entryID), c.written);
    }
    ASSERT_EQ(a.Enable("LLN0$BR$brcbA02"), "ok");
    for (uint64_t id = c.first; id <= c.last; ++id) ASSERT_EQ(a.NextReport().entryID, entryIDOf(id));
    rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", true);
    Report next = a.NextReport();
    EXPECT_EQ(next.entryID, entryIDOf(static_cast<uint64_t>(c.reports) + 1));
    EXPECT_EQ(next.bufOvfl, c.overflowNext);
    // The resynchronisation is used once: the next enable delivers everything.
    rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", false);
    Report after = a.NextReport();
    EXPECT_EQ(after.bufOvfl, false);
    ASSERT_EQ(a.Disable("LLN0$BR$brcbA02"), "ok");
    ASSERT_EQ(a.Enable("LLN0$BR$brcbA02"), "ok");
    const uint64_t oldest = c.reports + 2 > 256 ? c.reports + 2 - 255 : 1;
    EXPECT_EQ(a.NextReport().entryID, entryIDOf(oldest));
  }
}

TEST(Reporting, PurgeBufEmptiesTheBufferAndForgetsTheLoss) {
  ReportServer rs;
  for (int i = 0; i < 300; ++i) rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", i % 2 == 0);
  Association a(rs);
  ASSERT_TRUE(a.conn);
  ASSERT_EQ(a.Write("LLN0$BR$brcbA01$PurgeBuf", Value::NewBool(true)), "ok");
  ASSERT_EQ(a.Enable("LLN0$BR$brcbA01"), "ok");
  rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", true);
  Report r = a.NextReport();
  EXPECT_EQ(r.entryID, entryIDOf(301));
  EXPECT_EQ(r.bufOvfl, false);
  // The other instance kept its buffer.
  ASSERT_EQ(a.Enable("LLN0$BR$brcbA02"), "ok");
  EXPECT_EQ(a.NextReport().entryID, entryIDOf(46));
}

TEST(Reporting, ABufferedBlockBuffersWhileItsAssociationIsAway) {
  ReportServer rs;
  {
    Association a(rs);
    ASSERT_TRUE(a.conn);
    ASSERT_EQ(a.Enable("LLN0$BR$brcbA01"), "ok");
    rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", false);
    EXPECT_EQ(a.NextReport().entryID, entryIDOf(1));
    ASSERT_TRUE(a.conn->Close());
  }
  // The block is disabled when its association ends, and says so.
  Association b(rs);
  ASSERT_TRUE(b.conn);
  EXPECT_TRUE(eventually([&] { return b.Read("LLN0$BR$brcbA01$RptEna") == Value::NewBool(false); }));
  rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", true);
  ASSERT_EQ(b.Write("LLN0$BR$brcbA01$EntryID", octets(entryIDOf(1))), "ok");
  ASSERT_EQ(b.Enable("LLN0$BR$brcbA01"), "ok");
  Report r = b.NextReport();
  EXPECT_EQ(r.entryID, entryIDOf(2));
  EXPECT_EQ(r.values, std::vector<Value>{Value::NewBool(true)});
  EXPECT_EQ(r.bufOvfl, false);
}

// ---------------------------------------------------------------------------
// Datasets that change under enabled blocks

TEST(Reporting, BlocksFollowTheirDatasetAsItIsNow) {
  ReportServer rs;
  Association a(rs);
  ASSERT_TRUE(a.conn);
  ASSERT_EQ(a.Enable("LLN0$RP$urcbA01"), "ok");
  auto& lln0 = *rs.s.model->devices[0]->nodes[0];

  // Deleted: the block sends nothing, not even on GI.
  rs.Update([&](Tx&) {
    std::erase_if(lln0.dataSets, [](const model::DataSet& d) { return d.name == "Events"; });
    rs.s.srv->DataSetsChanged();
  });
  rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", false);
  ASSERT_EQ(a.GI("LLN0$RP$urcbA01"), "ok");
  ASSERT_EQ(a.GI("LLN0$RP$urcbW01"), "ok");
  EXPECT_EQ(a.NextReport().rptID, "W");
  ASSERT_EQ(a.Disable("LLN0$RP$urcbW01"), "ok");

  // Defined again with other members: they are what counts now.
  rs.Update([&](Tx&) {
    lln0.dataSets.push_back({"Events",
                             {fcda("IED1LD0/GGIO2.Ind3.stVal", FC::ST), fcda("IED1LD0/GGIO9.Gone.stVal", FC::ST),
                              fcda("IED1LD0/GGIO1.Ind1", FC::ST)}});
    rs.s.srv->DataSetsChanged();
  });
  rs.Update([](Tx& tx) {
    tx.Set(ObjectReference("IED1LD0/GGIO1.Ind1.t"), FC::ST, Value::NewUTCTime(Time::Unix(5), 0));
    tx.Set(ObjectReference("IED1LD0/GGIO2.Ind3.stVal"), FC::ST, Value::NewBool(true));
  });
  Report r = a.NextReport();
  EXPECT_EQ(r.rptID, "IED1LD0/LLN0$RP$urcbA");
  EXPECT_EQ(r.included, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(r.values, (std::vector<Value>{Value::NewBool(true),
                                          Value::NewStructure({Value::NewBool(false), quality(),
                                                               Value::NewUTCTime(Time::Unix(5), 0)})}));
  ASSERT_EQ(a.GI("LLN0$RP$urcbA01"), "ok");
  Report gi = a.NextReport();
  EXPECT_EQ(gi.included, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(gi.values[1], Value::NewBool(false));  // GGIO9 does not exist

  // Changed in place: the member that did not resolve becomes AnIn1.
  rs.Update([&](Tx&) {
    lln0.DataSet("Events")->entries[1] = fcda("IED1LD0/GGIO1.AnIn1", FC::MX);
    rs.s.srv->DataSetsChanged();
  });
  rs.Update([](Tx& tx) { tx.SetFloat32(ObjectReference("IED1LD0/GGIO1.AnIn1.mag.f"), FC::MX, 6.0f); });
  Report changed = a.NextReport();
  EXPECT_EQ(changed.included, std::vector<uint32_t>{1});
  EXPECT_EQ(changed.values, std::vector<Value>{anIn1(6.0f)});
}

// The same through the dataset services: a client cannot delete the
// dataset a block reports, and the block goes on reporting it.
TEST(Reporting, BlocksKeepTheirDatasetsWhenAClientTriesToDeleteThem) {
  ReportServer rs;
  Association a(rs);
  ASSERT_TRUE(a.conn);
  ASSERT_EQ(a.Enable("LLN0$RP$urcbA01"), "ok");
  Services h(*rs.s.srv);
  auto call = [&](const asn1::Element& req) {
    auto enc = req.Encode();
    asn1::Decoder d(enc);
    auto el = d.ReadTLV();
    EXPECT_TRUE(el);
    return h.Handle(mms::Request{7, req.tag.number, el->content, nullptr});
  };
  rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", false);  // the dataset index is built here
  EXPECT_EQ(a.NextReport().included, std::vector<uint32_t>{0});

  asn1::Element names = asn1::ConsEmpty(asn1::Tag::Context(1, true));
  names.Add(mms::ObjectNameElement({"IED1LD0", "LLN0$Events"}));
  auto del = call(asn1::Cons(asn1::Tag::Context(13, true), std::move(names)));
  ASSERT_FALSE(del);
  ASSERT_NE(As<mms::DataAccessError>(del.error()), nullptr) << del.error().Text();
  EXPECT_EQ(*As<mms::DataAccessError>(del.error()), mms::DataAccessError::ObjectAccessDenied);
  rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", true);
  Report r = a.NextReport();
  EXPECT_EQ(r.rptID, "IED1LD0/LLN0$RP$urcbA");
  EXPECT_EQ(r.included, std::vector<uint32_t>{0});
}

TEST(Reporting, IntegrityReportsSeeADatasetChangedSinceTheLastUpdate) {
  ReportServer rs;
  Association a(rs);
  ASSERT_TRUE(a.conn);
  ASSERT_EQ(a.Enable("LLN0$RP$urcbI01"), "ok");
  rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", false);  // the dataset index is built here
  EXPECT_EQ(a.NextReport().included, std::vector<uint32_t>{0});
  auto& lln0 = *rs.s.model->devices[0]->nodes[0];
  rs.Update([&](Tx&) {
    lln0.DataSet("Events")->entries.pop_back();
    rs.s.srv->DataSetsChanged();
  });
  rs.clock.WaitForSleepers(1);
  rs.clock.Advance(1s);
  Report r = a.NextReport();
  EXPECT_EQ(r.reasons.front(), kIntegrity);
  EXPECT_EQ(r.included, (std::vector<uint32_t>{0, 1}));
}

// ---------------------------------------------------------------------------
// Associations

TEST(Reporting, TimersEndWithTheirAssociation) {
  ReportServer rs;
  Association keep(rs);
  ASSERT_TRUE(keep.conn);
  {
    Association a(rs);
    ASSERT_TRUE(a.conn);
    ASSERT_EQ(a.Enable("LLN0$RP$urcbI01"), "ok");
    ASSERT_EQ(a.Enable("LLN0$BR$brcbI01"), "ok");
    ASSERT_EQ(a.Enable("LLN0$RP$urcbA01"), "ok");
    rs.clock.WaitForSleepers(1);
    ASSERT_TRUE(a.conn->Close());
  }
  EXPECT_TRUE(eventually([&] { return rs.clock.Sleeping() == 0; }));
  for (std::string item : {"LLN0$RP$urcbI01$RptEna", "LLN0$BR$brcbI01$RptEna", "LLN0$RP$urcbA01$RptEna"}) {
    EXPECT_EQ(keep.Read(item), Value::NewBool(false)) << item;
  }
  rs.clock.Advance(10s);
  rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", false);
  // No integrity report was made after the association ended: the buffered
  // block's first entry is this change.
  ASSERT_EQ(keep.Enable("LLN0$BR$brcbI01"), "ok");
  Report r = keep.NextReport();
  EXPECT_EQ(r.entryID, entryIDOf(1));
  EXPECT_EQ(r.reasons.front(), kDchg);
}

TEST(Reporting, CloseStopsEveryIntegrityTask) {
  ReportServer rs;
  Association a(rs);
  ASSERT_TRUE(a.conn);
  ASSERT_EQ(a.Enable("LLN0$RP$urcbI01"), "ok");
  ASSERT_EQ(a.Enable("LLN0$BR$brcbI01"), "ok");
  rs.clock.WaitForSleepers(1);
  ASSERT_TRUE(rs.s.srv->Close());
  EXPECT_TRUE(eventually([&] { return rs.clock.Sleeping() == 0; }));
}

TEST(Reporting, AServerDestroyedWithEnabledBlocksStopsItsTasks) {
  auto clock = std::make_unique<CountingClock>();
  auto model = reportingModel();
  {
    Served s(model, {.clock = clock.get()});
    Association a(s);
    ASSERT_TRUE(a.conn);
    ASSERT_EQ(a.Enable("LLN0$RP$urcbI01"), "ok");
    ASSERT_EQ(a.Enable("LLN0$BR$brcbI01"), "ok");
    clock->WaitForSleepers(1);
    clock->Advance(500ms);  // one buffered integrity report in flight
  }
  EXPECT_EQ(clock->Sleeping(), 0);
}

TEST(Reporting, AClientThatDoesNotReadHoldsNothingUp) {
  auto m = reportingModel();
  auto& ld = *m->devices[0];
  auto& blob = addNode(ld, "BLOB1");
  // Each report fits the association's PDU size (65,000 octets): one that
  // does not, not even in segments, is never sent.
  blob.objects.push_back(object("Data", {leaf("v", FC::ST, Value::NewOctetString(std::string(32 * 1024, 'x')))}));
  auto& lln0 = *ld.nodes[0];
  lln0.dataSets.push_back({"Blob", {fcda("IED1LD0/BLOB1.Data.v", FC::ST)}});
  lln0.reportControls.push_back(rcb("urcbB", false, "Blob", "B"));
  ReportServer rs(m);

  // The slow client enables its block and then never reads.
  auto raw = net::Dial(Context(), rs.s.address, 5s);
  ASSERT_TRUE(raw) << raw.error().Text();
  mms::testing::Caller slow(std::move(*raw));
  ASSERT_TRUE(slow.Connect());
  auto assoc = slow.Associate("");
  ASSERT_TRUE(assoc && assoc->accepted);
  const std::vector<std::string> items{"LLN0$RP$urcbB01$RptEna"};
  const std::vector<Value> values{Value::NewBool(true)};
  auto write = mms::WriteItems("IED1LD0", items, values);
  auto pdu = asn1::Cons(asn1::Tag::Context(0, true), asn1::UintElem(asn1::TagInteger, 1),
                        asn1::Verbatim(mms::Encode(*write).Encode()))
                 .Encode();
  ASSERT_TRUE(slow.Send(pdu));
  ASSERT_EQ(slow.RecvHex(), "A1 07 02 01 01 A5 02 81 00");

  Association fast(rs);
  ASSERT_TRUE(fast.conn);
  constexpr int kUpdates = 1000;  // far more than the queue and the socket buffers hold
  auto updates = std::async(std::launch::async, [&] {
    for (int i = 0; i < kUpdates; ++i) {
      rs.Update([&](Tx& tx) {
        tx.Set(ObjectReference("IED1LD0/BLOB1.Data.v"), FC::ST,
               Value::NewOctetString(std::string(32 * 1024, static_cast<char>('a' + i % 26))));
      });
    }
  });
  ASSERT_EQ(updates.wait_for(60s), std::future_status::ready) << "Update blocked by a client that does not read";
  // The others are served as usual.
  EXPECT_EQ(fast.Read("GGIO1$ST$Ind1$stVal"), Value::NewBool(true));
  ASSERT_EQ(fast.GI("LLN0$RP$urcbA01"), "ok");
  EXPECT_EQ(fast.NextReport().rptID, "IED1LD0/LLN0$RP$urcbA");

  // What the slow client gets when it finally reads: reports in order, and
  // not all of them (the rest were dropped, not waited for).
  int got = 0;
  int64_t lastSeq = -1;
  for (;;) {
    slow.Stream().SetReadDeadline(std::chrono::steady_clock::now() + 2s);
    auto p = slow.Recv();
    if (!p) break;
    asn1::Decoder d(*p);
    auto unconfirmed = d.Expect(asn1::Tag::Context(3, true));
    ASSERT_TRUE(unconfirmed);
    mms::InformationReport ir;
    ASSERT_TRUE(mms::DecodeUnconfirmed(*unconfirmed, ir));
    auto r = readReport(ostrel::testing::ReceivedReport::Of(ir));
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(r->seqNum);
    EXPECT_GT(static_cast<int64_t>(*r->seqNum), lastSeq);
    lastSeq = static_cast<int64_t>(*r->seqNum);
    ++got;
  }
  EXPECT_GT(got, 0);
  EXPECT_LT(got, kUpdates);
}

// A buffered block whose reports a full send queue dropped says so: the
// first report that reaches the client after a loss has BufOvfl true.
TEST(Reporting, ReportsDroppedByAFullSendQueueSetBufOvfl) {
  auto m = reportingModel();
  auto& ld = *m->devices[0];
  auto& blob = addNode(ld, "BLOB1");
  blob.objects.push_back(object("Data", {leaf("v", FC::ST, Value::NewOctetString(std::string(32 * 1024, 'x')))}));
  auto& lln0 = *ld.nodes[0];
  lln0.dataSets.push_back({"Blob", {fcda("IED1LD0/BLOB1.Data.v", FC::ST)}});
  auto brcb = rcb("brcbB", true, "Blob", "B");
  brcb.optFlds = model::OptFlds(model::OptFlds::kSeqNum);
  lln0.reportControls.push_back(brcb);
  ReportServer rs(m);

  auto raw = net::Dial(Context(), rs.s.address, 5s);
  ASSERT_TRUE(raw) << raw.error().Text();
  mms::testing::Caller slow(std::move(*raw));
  ASSERT_TRUE(slow.Connect());
  auto assoc = slow.Associate("");
  ASSERT_TRUE(assoc && assoc->accepted);
  const std::vector<std::string> items{"LLN0$BR$brcbB01$RptEna"};
  const std::vector<Value> values{Value::NewBool(true)};
  auto write = mms::WriteItems("IED1LD0", items, values);
  auto pdu = asn1::Cons(asn1::Tag::Context(0, true), asn1::UintElem(asn1::TagInteger, 1),
                        asn1::Verbatim(mms::Encode(*write).Encode()))
                 .Encode();
  ASSERT_TRUE(slow.Send(pdu));
  ASSERT_EQ(slow.RecvHex(), "A1 07 02 01 01 A5 02 81 00");
  // Far more than the queue and the socket buffers hold, while it does not read.
  for (int i = 0; i < 1000; ++i) {
    rs.Update([&](Tx& tx) {
      tx.Set(ObjectReference("IED1LD0/BLOB1.Data.v"), FC::ST,
             Value::NewOctetString(std::string(32 * 1024, static_cast<char>('a' + i % 26))));
    });
  }
  // The next report, when one comes within 2 s.
  auto next = [&]() -> std::optional<Report> {
    slow.Stream().SetReadDeadline(std::chrono::steady_clock::now() + 2s);
    auto p = slow.Recv();
    if (!p) return std::nullopt;
    asn1::Decoder d(*p);
    auto unconfirmed = d.Expect(asn1::Tag::Context(3, true));
    EXPECT_TRUE(unconfirmed);
    mms::InformationReport ir;
    if (!unconfirmed || !mms::DecodeUnconfirmed(*unconfirmed, ir)) return std::nullopt;
    auto r = readReport(ostrel::testing::ReceivedReport::Of(ir));
    EXPECT_TRUE(r && r->seqNum && r->bufOvfl);
    if (!r || !r->seqNum || !r->bufOvfl) return std::nullopt;
    return *r;
  };
  // What was queued arrives in order, nothing lost before it; the rest of
  // the thousand was dropped. Once 400 have been read (more than the
  // socket buffers held) the queue has room again: one more change is
  // queued after the last of those, and its report says that some were lost.
  int64_t lastSeq = -1;
  for (int i = 0; i < 400; ++i) {
    auto r = next();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(static_cast<int64_t>(*r->seqNum), lastSeq + 1);
    EXPECT_FALSE(*r->bufOvfl) << "SeqNum " << *r->seqNum;
    lastSeq = static_cast<int64_t>(*r->seqNum);
  }
  rs.Update([&](Tx& tx) { tx.Set(ObjectReference("IED1LD0/BLOB1.Data.v"), FC::ST, Value::NewOctetString("y")); });
  for (;;) {
    auto r = next();
    ASSERT_TRUE(r) << "after SeqNum " << lastSeq;
    const auto seq = static_cast<int64_t>(*r->seqNum);
    if (seq == 1000) {
      EXPECT_LT(lastSeq, 999);  // some were lost
      EXPECT_TRUE(*r->bufOvfl);
      break;
    }
    EXPECT_EQ(seq, lastSeq + 1);
    EXPECT_FALSE(*r->bufOvfl) << "SeqNum " << seq;
    lastSeq = seq;
  }
}

// ---------------------------------------------------------------------------
// Concurrency (run under ThreadSanitizer too)

TEST(Reporting, UpdatesReadsIntegrityAndEnablesRunTogether) {
  ReportServer rs;
  Association a(rs), b(rs);
  ASSERT_TRUE(a.conn && b.conn);
  ASSERT_EQ(a.Enable("LLN0$BR$brcbI01"), "ok");
  ASSERT_EQ(a.Enable("LLN0$RP$urcbI01"), "ok");
  std::atomic<bool> stop{false};
  std::thread updater([&] {
    // Bounded, so that a fast updater cannot flood a's queue unboundedly.
    for (int i = 0; i < 4000 && !stop.load(); ++i) {
      rs.Update([&](Tx& tx) {
        tx.SetFloat32(ObjectReference("IED1LD0/GGIO1.AnIn1.mag.f"), FC::MX, static_cast<float>(i));
        if (i % 10 == 0) rs.s.srv->DataSetsChanged();
      });
      std::this_thread::yield();
    }
  });
  std::thread ticker([&] {
    for (int i = 0; i < 400 && !stop.load(); ++i) {
      rs.clock.Advance(100ms);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(b.Read("LLN0$BR$brcbI01$EntryID").Type(), Type::OctetString);
    EXPECT_EQ(b.Enable(i % 2 == 0 ? "LLN0$RP$urcbA01" : "LLN0$RP$urcbW01"), "ok");
    EXPECT_EQ(b.GI("LLN0$BR$brcbA01"), "ok");
    EXPECT_EQ(b.Disable("LLN0$RP$urcbA01"), "ok");
    // a's blocks are not b's to change.
    EXPECT_EQ(b.Disable("LLN0$RP$urcbI01"), "object-access-denied");
  }
  stop.store(true);
  updater.join();
  ticker.join();
  EXPECT_GT(a.Waiting(), 0u);
}

}  // namespace
}  // namespace ostrel::server
