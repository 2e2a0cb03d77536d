// Reporting against a scripted server: reading a control block, the writes
// that enable it, report decoding by the report's own optional fields,
// delivery to the newest subscription, and disabling.
#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "client/scripted.hpp"
#include "support/report_inbox.hpp"

namespace ostrel::client {
namespace {

using namespace testing;
using model::FC;
using model::ObjectReference;
using model::OptFlds;
using model::ReasonCode;
using model::TrgOps;

// Bits are numbered from the high end of the first octet, so {0x50}, which is 0101 0000, with n =
// 4 has bits 1 and 3 set. n is the length the string claims, and the octets behind it have to
// cover it.
Value bits(std::vector<uint8_t> packed, uint32_t n) { return Value::NewBitStringBits(packed, n); }

// ---------------------------------------------------------------------------
// DecodeReport

const std::vector<mms::VarRef> kMembers = {
    {"IED1LD0", "GGIO1$ST$Ind1"},
    {"IED1LD0", "GGIO1$ST$Ind2"},
    {"IED1LD0", "GGIO1$MX$AnIn1"},
    {"IED1LD0", "GGIO1$ST$Ind3$stVal"},
};

// What one decoded entry must look like. The checks pair these with the decoded entries by
// position, so they have to be listed in ascending dataset order.
struct WantEntry {
  // The member's position in the dataset, which is the number of its inclusion bit and not its
  // place among the report's entries.
  size_t index;
  // The reference with the functional constraint taken out: the member GGIO1$ST$Ind2 in IED1LD0
  // becomes IED1LD0/GGIO1.Ind2, and ST moves to fc.
  std::string ref;
  FC fc;
  uint8_t reason;
  // A default Value() here means that the report carried no value for this member.
  Value value;
};

// Each case is a flat list of values as a report carries it, with the fields and entries it must
// decode to. A field left out of a case keeps its zero default and is still compared, so a value
// taken from the wrong position shows up as a mismatch.
TEST(DecodeReport, ReadByItsOwnOptionalFields) {
  const Time t = Time::Unix(1'700'000'000, 123'000'000);
  const std::vector<uint8_t> entryID = {0, 0, 0, 0, 0, 0, 0, 9};
  struct Case {
    const char* name = "";
    std::vector<Value> values{};
    // Expected report fields.
    uint32_t seqNum = 0;
    std::string dataSet{};
    uint32_t confRev = 0;
    std::vector<uint8_t> entryID{};
    bool bufOvfl = false;
    uint32_t subSeqNum = 0;
    bool moreFollows = false;
    Time timeOfEntry{};
    std::vector<WantEntry> entries{};
    // The dataset the inclusion bits are matched against. Its length matters as well as its names,
    // since an inclusion string of another length is refused when the members are known.
    std::vector<mms::VarRef> members = kMembers;
  };
  std::vector<Case> cases;
  {
    // Sequence number, data-set name and reason; inclusion of 4 bits with bits 1 and 3 set.
    Case k{"seqNum, dataSet, reason"};
    // 2, 8 and 16 announce the sequence number, the reasons and the dataset name. Values come in a
    // fixed order that does not follow the flag numbers: the name precedes the inclusion string,
    // while the reasons come last, after all the data values.
    k.values = {Value::NewVisibleString("r1"), OptFlds(2 | 16 | 8).Value(), Value::NewUint32(7),
                Value::NewVisibleString("IED1LD0/LLN0$Events"), bits({0x50}, 4), Value::NewBool(true),
                Value::NewFloat32(2.5f), ReasonCode(2).Value(), ReasonCode(32).Value()};
    k.seqNum = 7;
    k.dataSet = "IED1LD0/LLN0$Events";
    // Inclusion bits 1 and 3 take the two data values in turn, and then the two reasons in the
    // same order, so 2.5 and reason 32 both belong to member 3.
    k.entries = {{1, "IED1LD0/GGIO1.Ind2", FC::ST, 2, Value::NewBool(true)},
                 {3, "IED1LD0/GGIO1.Ind3.stVal", FC::ST, 32, Value::NewFloat32(2.5f)}};
    cases.push_back(k);
  }
  {
    // Every optional field, data references included (skipped).
    Case k{"every field"};
    // 1022 is bits 1 to 9, so the list shows the full order: identifier, flags, sequence number,
    // time, dataset, overflow, entry identifier, configuration revision, segment number,
    // more-follows, inclusion, references, values, reasons. Inclusion 0xA0 selects members 0 and
    // 2, hence two each of the last three.
    k.values = {Value::NewVisibleString("r1"),
                OptFlds(1022).Value(),
                Value::NewUint32(5),
                Value::NewBinaryTime(t),
                Value::NewVisibleString("IED1LD0/LLN0$Events"),
                Value::NewBool(true),
                Value::NewOctetString(entryID),
                Value::NewUint32(3),
                Value::NewUint32(2),
                Value::NewBool(true),
                bits({0xA0}, 4),
                Value::NewVisibleString("IED1LD0/GGIO1$ST$Ind1"),
                Value::NewVisibleString("IED1LD0/GGIO1$MX$AnIn1"),
                Value::NewBool(false),
                Value::NewInt64(42),
                ReasonCode(16).Value(),
                ReasonCode(16).Value()};
    k.seqNum = 5;
    k.timeOfEntry = t;
    k.dataSet = "IED1LD0/LLN0$Events";
    k.bufOvfl = true;
    k.entryID = entryID;
    k.confRev = 3;
    k.subSeqNum = 2;
    k.moreFollows = true;
    k.entries = {{0, "IED1LD0/GGIO1.Ind1", FC::ST, 16, Value::NewBool(false)},
                 {2, "IED1LD0/GGIO1.AnIn1", FC::MX, 16, Value::NewInt64(42)}};
    cases.push_back(k);
  }
  {
    // The report promises more values than it carries: the missing ones are absent.
    Case k{"short report"};
    // 0xC0 includes members 0 and 1, but a single value follows. Flag 8 also promises reasons and
    // none arrive, so both entries keep reason 0.
    k.values = {Value::NewVisibleString("r1"), OptFlds(2 | 8).Value(), Value::NewUint32(1), bits({0xC0}, 4),
                Value::NewBool(true)};
    k.seqNum = 1;
    k.entries = {{0, "IED1LD0/GGIO1.Ind1", FC::ST, 0, Value::NewBool(true)},
                 {1, "IED1LD0/GGIO1.Ind2", FC::ST, 0, Value()}};
    cases.push_back(k);
  }
  {
    // No inclusion string: no entries.
    Case k{"no inclusion"};
    // 256 announces the configuration revision, so the fourth value is read as that and nothing is
    // left to be an inclusion string. The report still decodes, with its header fields filled in.
    k.values = {Value::NewVisibleString("r1"), OptFlds(2 | 256).Value(), Value::NewUint32(9), Value::NewUint32(4)};
    k.seqNum = 9;
    k.confRev = 4;
    cases.push_back(k);
  }
  {
    // Without the dataset's members an entry has no reference; a member
    // at index 9 of a 10-bit inclusion string is found in its second octet.
    Case k{"members unknown"};
    k.members = {};
    // The second octet, 0x40, has its bit 1 set, which is bit 8 + 1 = 9 of the whole string. With
    // no member list there is no length to compare with, so 10 bits are accepted.
    k.values = {Value::NewVisibleString("r1"), OptFlds(0).Value(), bits({0x00, 0x40}, 10), Value::NewInt64(1)};
    k.entries = {{9, "", FC::None, 0, Value::NewInt64(1)}};
    cases.push_back(k);
  }
  {
    // Bits beyond the 10 optional fields, and beyond the 7 reason bits, are
    // ignored; a buffer overflow that is not a boolean true is false.
    Case k{"surplus bits"};
    // In the second octet 0x20 is bit 2, so bit 10 of the string. If it counted as a field, the
    // inclusion string would be consumed in its place; as it is, 0x00 includes nobody and the
    // trailing 6 is left unused.
    k.values = {Value::NewVisibleString("r1"), bits({0x00, 0x20}, 16),  // bit 10 only
                bits({0x00}, 4), Value::NewInt64(6)};
    k.entries = {};
    cases.push_back(k);
    Case r{"reason of 8 bits"};
    // 64 announces the overflow flag, which arrives here as the integer 1 and so reads as false.
    // Reason 0x41 has bits 1 and 7 set; bit 7 is dropped and bit 1 gives the value 2.
    r.values = {Value::NewVisibleString("r1"), OptFlds(8 | 64).Value(), Value::NewInt64(1), bits({0x80}, 4),
                Value::NewBool(true), bits({0x41}, 8)};
    r.entries = {{0, "IED1LD0/GGIO1.Ind1", FC::ST, 2, Value::NewBool(true)}};
    cases.push_back(r);
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The block passed in is empty, so every expected field has to come from the report's values
    // or from the member list.
    auto r = DecodeReport(k.values, RCB{}, k.members);
    // A failed ASSERT leaves the whole test and not just this case, so the cases after it do not
    // run. The one on the entry count below also protects the indexing in the inner loop.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->rptID, "r1");
    EXPECT_EQ(r->seqNum, k.seqNum);
    EXPECT_EQ(r->dataSet, k.dataSet);
    EXPECT_EQ(r->confRev, k.confRev);
    EXPECT_EQ(r->entryID, k.entryID);
    EXPECT_EQ(r->bufOvfl, k.bufOvfl);
    EXPECT_EQ(r->subSeqNum, k.subSeqNum);
    EXPECT_EQ(r->moreFollows, k.moreFollows);
    EXPECT_EQ(r->timeOfEntry, k.timeOfEntry);
    ASSERT_EQ(r->entries.size(), k.entries.size());
    for (size_t i = 0; i < k.entries.size(); ++i) {
      SCOPED_TRACE(i);
      const ReportEntry& e = r->entries[i];
      EXPECT_EQ(e.index, k.entries[i].index);
      EXPECT_EQ(e.ref.String(), k.entries[i].ref);
      EXPECT_EQ(e.fc, k.entries[i].fc);
      EXPECT_EQ(e.reason.bits, k.entries[i].reason);
      EXPECT_EQ(e.value, k.entries[i].value);
    }
  }
}

// What is not a report of the block's dataset is refused, and nothing is
// sized by the report's own word: an inclusion string of millions of bits
// makes no entries.
TEST(DecodeReport, RefusesWhatDoesNotFitTheDataset) {
  // 2^20 octets of 8 bits are 8388608 bits, the number that the error text of the third case
  // repeats.
  const std::vector<uint8_t> ones(1 << 20, 0xFF);  // 8 Mi bits, every one set
  struct Case {
    const char* name;
    std::vector<Value> values;
    std::vector<mms::VarRef> members;
    // The first number in the mismatch messages is the bit length the report claims, the second
    // the number of members the client knows.
    std::string err;        // empty: decodes
    size_t entries = 0;     // when it decodes
  };
  // Two rules are covered. A report needs at least three values, and with known members the
  // inclusion string must have exactly one bit for each. With no members known, the values carried
  // set the bound: two data values give two entries, although all 8388608 bits are set.
  const std::vector<Case> cases = {
      {"two values", {Value::NewVisibleString("r1"), OptFlds(0).Value()}, kMembers, "client: report of 2 values"},
      {"inclusion shorter than the dataset",
       {Value::NewVisibleString("r1"), OptFlds(0).Value(), bits({0xC0}, 3), Value::NewBool(true), Value::NewBool(true)},
       kMembers,
       "client: report includes members of a dataset of 3, not 4"},
      {"8 Mi bits against a dataset of four",
       {Value::NewVisibleString("r1"), OptFlds(0).Value(), Value::NewBitStringBits(ones, 8u << 20),
        Value::NewBool(true)},
       kMembers,
       "client: report includes members of a dataset of 8388608, not 4"},
      {"8 Mi bits, dataset unknown: one entry per value carried",
       {Value::NewVisibleString("r1"), OptFlds(0).Value(), Value::NewBitStringBits(ones, 8u << 20),
        Value::NewBool(true), Value::NewBool(false)},
       {},
       "",
       2},
      {"three values, no entries", {Value::NewVisibleString("r1"), OptFlds(0).Value(), bits({0x00}, 4)}, kMembers, "",
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = DecodeReport(k.values, RCB{}, k.members);
    if (!k.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), k.err);
      // Callers can tell a bad report from other failures by this kind, without matching the text.
      EXPECT_TRUE(Is(r.error(), ErrBadReport));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->entries.size(), k.entries);
    // The size alone would not show memory reserved from the claimed bit length. With the dataset
    // unknown the report has five values, so the vector may have room for five entries at most.
    EXPECT_LE(r->entries.capacity(), k.values.size());
  }
}

// ---------------------------------------------------------------------------
// GetRCB

TEST(GetRCB, ReadsSixAttributesOneByOne) {
  ScriptedIED ied;
  const std::string b = "IED1LD0/LLN0$BR$brcbA01";
  ied.reads[b + "$RptID"] = {Value::NewVisibleString("IED1LD0/LLN0$BR$brcbA")};
  ied.reads[b + "$DatSet"] = {Value::NewVisibleString("IED1LD0/LLN0$Events")};
  ied.reads[b + "$ConfRev"] = {Value::NewUint32(3)};
  // 0x7B 0x80 is 0111 1011 1000 0000, so bits 1 to 4 and 6 to 8 are set: 2 + 4 + 8 + 16 + 64 + 128
  // + 256 = 478. In the same way 0x7C below gives bits 1 to 5, which is 62.
  ied.reads[b + "$OptFlds"] = {bits({0x7B, 0x80}, 10)};
  ied.reads[b + "$TrgOps"] = {bits({0x7C}, 6)};
  ied.reads[b + "$IntgPd"] = {Value::NewUint32(5000)};
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  RCB r = c->GetRCB(deadline(), ObjectReference("IED1LD0/LLN0.BR.brcbA01"));
  // The order is checked along with the names. As these six are the only reads, the buffered flag
  // expected below cannot come from the device, and the buffer time and entry identifier stay at
  // their defaults.
  EXPECT_EQ(ied.Names(kRead), (std::vector<std::string>{b + "$RptID", b + "$DatSet", b + "$ConfRev", b + "$OptFlds",
                                                         b + "$TrgOps", b + "$IntgPd"}));
  EXPECT_EQ(r.ref.String(), "IED1LD0/LLN0.BR.brcbA01");
  EXPECT_TRUE(r.buffered);
  EXPECT_EQ(r.domain, "IED1LD0");
  EXPECT_EQ(r.item, "LLN0$BR$brcbA01");
  EXPECT_EQ(r.rptID, "IED1LD0/LLN0$BR$brcbA");
  EXPECT_EQ(r.dataSet, "IED1LD0/LLN0$Events");
  EXPECT_EQ(r.confRev, 3u);
  EXPECT_EQ(r.optFlds.bits, 478);
  EXPECT_EQ(r.trgOps.bits, 62);
  EXPECT_EQ(r.intgPd, std::chrono::seconds(5));
  EXPECT_EQ(r.bufTm, 0u);
  EXPECT_TRUE(r.resyncEntryID.empty());
}

// An attribute that cannot be read stays zero; the others are still read.
TEST(GetRCB, UnreadableAttributesStayZero) {
  ScriptedIED ied;
  const std::string b = "LD/LLN0$RP$urcbA01";
  // Three kinds of failure follow: an answer without a result, a result that is an access error,
  // and a service error for the whole request. Each must leave its attribute at zero without
  // stopping the reads after it.
  ied.reads[b + "$RptID"] = {};  // no result
  ied.reads[b + "$DatSet"] = {Value::NewDataAccessError(mms::DataAccessError::ObjectAccessDenied)};
  ied.readErrors.emplace(b + "$ConfRev", mms::ToError(mms::ServiceError{mms::ErrorClassAccess, 2, false, ""}));
  // OptFlds missing (object-non-existent); bits beyond the sets are ignored.
  ied.reads[b + "$TrgOps"] = {bits({0xFF}, 8)};
  // A period sent as a floating-point number is accepted too, and its fraction is cut off: 250.9
  // becomes 250 milliseconds.
  ied.reads[b + "$IntgPd"] = {Value::NewFloat64(250.9)};
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  // GetRCB returns a plain block and not a Result, so a caller cannot tell an attribute that
  // failed to read from one that is really zero or empty.
  RCB r = c->GetRCB(deadline(), ObjectReference("LD/LLN0.RP.urcbA01"));
  EXPECT_EQ(ied.Names(kRead).size(), 6u);
  EXPECT_FALSE(r.buffered);
  EXPECT_EQ(r.rptID, "");
  EXPECT_EQ(r.dataSet, "");
  EXPECT_EQ(r.confRev, 0u);
  EXPECT_EQ(r.optFlds.bits, 0);
  // Of the eight bits set, the six trigger options, bits 0 to 5, are kept.
  EXPECT_EQ(r.trgOps.bits, 0x3F);
  EXPECT_EQ(r.intgPd, std::chrono::milliseconds(250));
}

// ---------------------------------------------------------------------------
// EnableReporting

using Inbox = ostrel::testing::ReportInbox;

// Builds a block as if it had been read from a device, with options, triggers and period left at
// zero so that enabling it writes nothing but RptEna unless a test sets more.
RCB block(std::string ref, std::string rptID, std::string dataSet = "IED1LD0/LLN0$Events") {
  RCB b;
  b.ref = ObjectReference(ref);
  // The reference already holds RP or BR as its second part, so no constraint is added:
  // IED1LD0/LLN0.BR.brcbA01 gives the item LLN0$BR$brcbA01.
  model::MMSName n = b.ref.ToMMS(FC::None);
  b.domain = n.domain;
  b.item = n.item;
  b.buffered = b.item.find("$BR$") != std::string::npos;
  b.rptID = std::move(rptID);
  b.dataSet = std::move(dataSet);
  return b;
}

// A report with sequence number n and one included member of four.
std::vector<Value> report(std::string rptID, uint32_t n) {
  // Inclusion 0x40 is bit 1, so the one entry is member 1, GGIO1$ST$Ind2. Flags 2 and 8 announce
  // the sequence number and the reason, and no dataset name is sent.
  return {Value::NewVisibleString(rptID), OptFlds(2 | 8).Value(), Value::NewUint32(n), bits({0x40}, 4),
          Value::NewBool(true), ReasonCode(2).Value()};
}

// Options have to be on the device before RptEna starts the reports, so the order of the writes is
// compared as well as their contents.
TEST(EnableReporting, WritesOnlyWhatIsSetThenRptEna) {
  const std::vector<uint8_t> resync = {0, 0, 0, 0, 0, 0, 0, 0x2A};
  struct Case {
    const char* name;
    std::function<void(RCB&)> set;
    std::vector<std::pair<std::string, std::string>> writes;  // attribute, Data hex
  };
  // The hex is the encoded value: a tag, a length, then the content. For a bit string the first
  // content octet counts the unused bits, so 84 03 06 7F C0 holds 16 - 6 = 10 bits, of which 1 to
  // 9 are set, which is 1022. The period 5000 is 0x1388.
  const std::vector<Case> cases = {
      {"nothing set", [](RCB&) {}, {{"RptEna", "83 01 FF"}}},
      {"everything set",
       [&](RCB& b) {
         b.optFlds = OptFlds(1022);
         b.trgOps = TrgOps(62);
         b.intgPd = std::chrono::milliseconds(5000);
         b.resyncEntryID = resync;
         b.bufTm = 50;  // never written
       },
       {{"OptFlds", "84 03 06 7F C0"},
        {"TrgOps", "84 02 02 7C"},
        {"IntgPd", "86 02 13 88"},
        {"EntryID", "89 08 00 00 00 00 00 00 00 2A"},
        {"RptEna", "83 01 FF"}}},
      {"integrity period truncated to milliseconds",
       [](RCB& b) { b.intgPd = std::chrono::microseconds(1'500'900); }, {{"IntgPd", "86 02 05 DC"}, {"RptEna", "83 01 FF"}}},
      {"unbuffered block ignores the entry identifier",
       [&](RCB& b) {
         // The item still contains $BR$, so this shows that the flag decides whether EntryID is
         // written, and not the block's name.
         b.buffered = false;
         b.resyncEntryID = resync;
         b.trgOps = TrgOps(32);
       },
       {{"TrgOps", "84 02 02 04"}, {"RptEna", "83 01 FF"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedIED ied;
    ScriptedServer s(ied);
    auto c = dial(s);
    ASSERT_TRUE(c);
    RCB b = block("IED1LD0/LLN0.BR.brcbA01", "rid");
    k.set(b);
    // This device has no dataset lists, so the members stay unknown. That does not make enabling
    // fail.
    auto sub = c->EnableReporting(deadline(), b, [](const Report&) {});
    ASSERT_TRUE(sub) << sub.error().Text();
    std::vector<std::pair<std::string, std::string>> got;
    // Keeps what follows the last "$", the attribute name. The loop below checks the part cut off
    // here, so that a write to another block cannot pass.
    for (const Seen& w : ied.Writes()) got.emplace_back(w.name.substr(w.name.rfind('$') + 1), w.dataHex);
    EXPECT_EQ(got, k.writes);
    for (const Seen& w : ied.Writes()) EXPECT_EQ(w.name.rfind("IED1LD0/LLN0$BR$brcbA01$", 0), 0u) << w.name;
    EXPECT_FALSE((*sub)->Closed());
  }
}

TEST(EnableReporting, RefusedWriteStopsBeforeRptEna) {
  ScriptedIED ied;
  ied.writeRefusals["IED1LD0/LLN0$RP$urcbA01$TrgOps"] = mms::DataAccessError::ObjectAccessDenied;
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  RCB b = block("IED1LD0/LLN0.RP.urcbA01", "rid");
  b.optFlds = OptFlds(2);
  b.trgOps = TrgOps(2);
  b.intgPd = std::chrono::seconds(1);
  auto sub = c->EnableReporting(deadline(), b, [](const Report&) {});
  ASSERT_FALSE(sub);
  // The refusal is wrapped with the attribute it concerns, while the device's own code can still
  // be taken out of the error by type.
  EXPECT_EQ(sub.error().Text(), "client: RCB write TrgOps: mms: object-access-denied");
  const auto* code = As<mms::DataAccessError>(sub.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(*code, mms::DataAccessError::ObjectAccessDenied);
  // The refused write is seen by the server and so is listed. IntgPd and RptEna are not attempted,
  // and OptFlds, already accepted, is not written back.
  EXPECT_EQ(ied.Names(kWrite), (std::vector<std::string>{"IED1LD0/LLN0$RP$urcbA01$OptFlds",
                                                          "IED1LD0/LLN0$RP$urcbA01$TrgOps"}));
}

// The dataset's members come from the server, looked up in the block's own
// domain; without them reporting works and entries have no reference.
TEST(EnableReporting, LearnsTheMembersFromTheDataset) {
  struct Case {
    const char* name;
    std::string dataSet;                        // of the RCB
    std::optional<Value> datSetAttr;            // what a read of DatSet answers
    std::vector<std::string> listRequests;      // GetNamedVariableListAttributes
    std::vector<std::string> reads;             // reads made
    std::string firstRef;                       // of the delivered entry
  };
  // The part of the dataset name before the slash is dropped and the block's domain put in its
  // place, so OTHER/LLN0$Events is looked up as IED1LD0/LLN0$Events. A name without a slash causes
  // no request at all. DatSet is read from the device just when the block's own dataSet is empty.
  const std::vector<Case> cases = {
      {"from the RCB", "IED1LD0/LLN0$Events", std::nullopt, {"IED1LD0/LLN0$Events"}, {}, "IED1LD0/GGIO1.Ind2"},
      {"read when the RCB has none", "", Value::NewVisibleString("IED1LD0/LLN0$Events"), {"IED1LD0/LLN0$Events"},
       {"IED1LD0/LLN0$RP$urcbA01$DatSet"}, "IED1LD0/GGIO1.Ind2"},
      {"the device part is not used", "OTHER/LLN0$Events", std::nullopt, {"IED1LD0/LLN0$Events"}, {},
       "IED1LD0/GGIO1.Ind2"},
      {"no slash", "LLN0$Events", std::nullopt, {}, {}, ""},
      {"unknown dataset", "IED1LD0/LLN0$Nope", std::nullopt, {"IED1LD0/LLN0$Nope"}, {}, ""},
      {"DatSet unreadable", "", std::nullopt, {}, {"IED1LD0/LLN0$RP$urcbA01$DatSet"}, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedIED ied;
    ied.lists["IED1LD0/LLN0$Events"] = kMembers;
    if (k.datSetAttr) ied.reads["IED1LD0/LLN0$RP$urcbA01$DatSet"] = {*k.datSetAttr};
    ScriptedServer s(ied);
    auto c = dial(s);
    ASSERT_TRUE(c);
    Inbox in;
    auto sub = c->EnableReporting(deadline(), block("IED1LD0/LLN0.RP.urcbA01", "rid", k.dataSet), in.Handler());
    ASSERT_TRUE(sub) << sub.error().Text();
    EXPECT_EQ(ied.Names(kListAttributes), k.listRequests);
    EXPECT_EQ(ied.Names(kRead), k.reads);
    s.SendReport(report("rid", 1));
    ASSERT_TRUE(in.WaitFor(1));
    auto got = in.Got();
    ASSERT_EQ(got[0].entries.size(), 1u);
    // The index comes from the inclusion string alone, so it is right even in the cases where the
    // entry has no reference.
    EXPECT_EQ(got[0].entries[0].index, 1u);
    EXPECT_EQ(got[0].entries[0].ref.String(), k.firstRef);
    // The constraint is taken from the member's name, the ST in GGIO1$ST$Ind2, so it is missing
    // whenever the reference is.
    EXPECT_EQ(got[0].entries[0].fc, k.firstRef.empty() ? FC::None : FC::ST);
  }
}

TEST(EnableReporting, DeliversOnlyReportsOfTheBlock) {
  ScriptedIED ied;
  ied.lists["IED1LD0/LLN0$Events"] = kMembers;
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  Inbox in;
  auto sub = c->EnableReporting(deadline(), block("IED1LD0/LLN0.RP.urcbA01", "rid"), in.Handler());
  ASSERT_TRUE(sub) << sub.error().Text();
  s.SendReport(report("other", 1));
  s.SendReport(report("RID", 2));  // compared exactly
  s.SendReport({Value::NewBool(true)});  // a command termination, say
  s.SendReport(report("rid", 3));
  // Reports are handled in the order they arrive, so once number 3 is here the three before it
  // have been handled and passed over. Without this wait the list below could be right merely
  // because it was looked at early.
  ASSERT_TRUE(in.WaitFor(1));
  s.SendReport(report("rid", 4));
  ASSERT_TRUE(in.WaitFor(2));
  EXPECT_EQ(in.IDs(), (std::vector<std::string>{"rid#3", "rid#4"}));
  auto got = in.Got();
  EXPECT_EQ(got[0].entries.at(0).ref.String(), "IED1LD0/GGIO1.Ind2");
  EXPECT_EQ(got[0].entries.at(0).reason.bits, ReasonCode::kDchg);
}

// Reports the server sends while answering RptEna (a buffered block's
// backlog) already reach the callback.
TEST(EnableReporting, ReportsSentWithTheEnableAreDelivered) {
  ScriptedIED ied;
  ied.onWrite = [](const Seen& w, mms::ServerConn& conn) {
    // The hook runs for each write, and this test keeps the reports for the enabling one. The
    // subscription has to be in place by the time they are handled, which may be before
    // EnableReporting returns.
    if (w.name.ends_with("$RptEna")) {
      for (uint32_t n = 0; n < 3; ++n) conn.SendUnconfirmed(reportElement(report("rid", n)));
    }
  };
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  Inbox in;
  auto sub = c->EnableReporting(deadline(), block("IED1LD0/LLN0.BR.brcbA01", "rid"), in.Handler());
  ASSERT_TRUE(sub) << sub.error().Text();
  ASSERT_TRUE(in.WaitFor(3));
  EXPECT_EQ(in.IDs(), (std::vector<std::string>{"rid#0", "rid#1", "rid#2"}));
}

// Each enabled block has its own subscription on the one connection:
// enabling another block does not take the first one's reports away.
TEST(EnableReporting, EachBlockDeliversToItsOwnSubscription) {
  ScriptedIED ied;
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  Inbox first, second;
  auto a = c->EnableReporting(deadline(), block("IED1LD0/LLN0.RP.urcbA01", "A"), first.Handler());
  ASSERT_TRUE(a);
  s.SendReport(report("A", 1));
  // Makes sure the first subscription is already delivering before the second block is enabled, so
  // the test covers a subscription in use.
  ASSERT_TRUE(first.WaitFor(1));
  auto b = c->EnableReporting(deadline(), block("IED1LD0/LLN0.BR.brcbB01", "B"), second.Handler());
  ASSERT_TRUE(b);
  s.SendReport(report("A", 2));
  s.SendReport(report("B", 1));
  s.SendReport(report("A", 3));
  s.SendReport(report("B", 2));
  // Both inboxes are awaited because the wait for one says nothing about whether the other's
  // callback has run.
  ASSERT_TRUE(second.WaitFor(2));
  ASSERT_TRUE(first.WaitFor(3));
  EXPECT_EQ(first.IDs(), (std::vector<std::string>{"A#1", "A#2", "A#3"}));
  EXPECT_EQ(second.IDs(), (std::vector<std::string>{"B#1", "B#2"}));
  // Disabling one leaves the other.
  ASSERT_TRUE((*a)->Disable(deadline()));
  s.SendReport(report("A", 4));
  s.SendReport(report("B", 3));
  // B#3 was sent after A#4, so its arrival means that A#4 has been handled too, and the first
  // inbox still holding three shows that it was not delivered.
  ASSERT_TRUE(second.WaitFor(3));
  EXPECT_EQ(first.IDs().size(), 3u);
}

// Enabling the same block again replaces its subscription: each report is
// delivered once, to the newer callback.
TEST(EnableReporting, EnablingABlockAgainReplacesItsSubscription) {
  ScriptedIED ied;
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  Inbox older, newer;
  auto a = c->EnableReporting(deadline(), block("IED1LD0/LLN0.RP.urcbA01", "A"), older.Handler());
  ASSERT_TRUE(a);
  // The older subscription is still held and was not disabled, so it is the second enabling alone
  // that takes the reports from it.
  auto b = c->EnableReporting(deadline(), block("IED1LD0/LLN0.RP.urcbA01", "A"), newer.Handler());
  ASSERT_TRUE(b);
  s.SendReport(report("A", 1));
  s.SendReport(report("A", 2));
  ASSERT_TRUE(newer.WaitFor(2));
  EXPECT_EQ(newer.IDs(), (std::vector<std::string>{"A#1", "A#2"}));
  EXPECT_TRUE(older.IDs().empty());
}

// A block whose RptEna write was refused is not enabled: its reports go
// nowhere. (Reports are handled in arrival order, so once the report sent
// after it has arrived, it has been handled.)
TEST(EnableReporting, RefusedRptEnaDeliversNothing) {
  ScriptedIED ied;
  ied.writeRefusals["IED1LD0/LLN0$RP$urcbA01$RptEna"] = mms::DataAccessError::TemporarilyUnavailable;
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  Inbox in, other;
  auto sub = c->EnableReporting(deadline(), block("IED1LD0/LLN0.RP.urcbA01", "rid"), in.Handler());
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().Text(), "client: RCB write RptEna: mms: temporarily-unavailable");
  // Enabled to have something to wait for: nothing can be awaited in the inbox that must stay
  // empty.
  auto b = c->EnableReporting(deadline(), block("IED1LD0/LLN0.RP.urcbB01", "B"), other.Handler());
  ASSERT_TRUE(b);
  s.SendReport(report("rid", 1));
  s.SendReport(report("B", 1));
  ASSERT_TRUE(other.WaitFor(1));
  EXPECT_TRUE(in.IDs().empty());
}

TEST(EnableReporting, TransportErrorsPassUnchanged) {
  ScriptedIED ied;
  const Error refused = mms::ToError(mms::ServiceError{mms::ErrorClassAccess, 3, false, ""});
  // This fails the write request as a whole, unlike a refusal, which is an answer to the write.
  // The error therefore comes back without the "client: RCB write RptEna:" prefix.
  ied.writeErrors.emplace("IED1LD0/LLN0$RP$urcbA01$RptEna", refused);
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto sub = c->EnableReporting(deadline(), block("IED1LD0/LLN0.RP.urcbA01", "rid"), nullptr);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().Text(), "mms: service error: access(3)");
  ASSERT_NE(As<mms::ServiceError>(sub.error()), nullptr);
}

// ---------------------------------------------------------------------------
// TriggerGI and Disable

TEST(TriggerGI, WritesGITrue) {
  ScriptedIED ied;
  ied.writeRefusals["LD/LLN0$RP$urcbB01$GI"] = mms::DataAccessError::ObjectAccessDenied;
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  // No reporting was enabled first: the call needs the block's name and not a subscription.
  ASSERT_TRUE(c->TriggerGI(deadline(), block("LD/LLN0.RP.urcbA01", "rid")));
  auto refused = c->TriggerGI(deadline(), block("LD/LLN0.RP.urcbB01", "rid"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "client: RCB write GI: mms: object-access-denied");
  auto w = ied.Writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].name, "LD/LLN0$RP$urcbA01$GI");
  EXPECT_EQ(w[0].dataHex, "83 01 FF");
}

// One thread has to do the write while the others still get success, so that callers need not
// agree on who disables.
TEST(Disable, RunsOnceEvenFromManyThreads) {
  ScriptedIED ied;
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto sub = c->EnableReporting(deadline(), block("IED1LD0/LLN0.RP.urcbA01", "rid"), nullptr);
  ASSERT_TRUE(sub);
  std::atomic<int> failed{0};
  {
    // The threads are joined when this vector goes out of scope, so the counter and the writes
    // below are read after every call has returned.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&] {
        if (!(*sub)->Disable(deadline())) ++failed;
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE((*sub)->Closed());
  ASSERT_TRUE((*sub)->Disable(deadline()));
  auto w = ied.Writes();
  // One write from enabling and one from all the calls to Disable together, the later one below
  // included. The second has the content 00, false.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].name, "IED1LD0/LLN0$RP$urcbA01$RptEna");
  EXPECT_EQ(w[1].dataHex, "83 01 00");
}

TEST(Disable, FirstCallReturnsTheWriteError) {
  ScriptedIED ied;
  ied.writeRefusals["IED1LD0/LLN0$RP$urcbA01$RptEna"] = mms::DataAccessError::ObjectAccessDenied;
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  // Built directly and not through EnableReporting, because the refusal set above applies to any
  // write of RptEna and would make the enabling fail first. It also means that the one write
  // counted at the end is the one from Disable.
  ReportSubscription sub(*c, block("IED1LD0/LLN0.RP.urcbA01", "rid"), nullptr);
  EXPECT_FALSE(sub.Closed());
  auto st = sub.Disable(deadline());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "client: RCB write RptEna: mms: object-access-denied");
  // The subscription counts as closed even though the device refused. The next call reports
  // success and sends nothing, so the first result is the one chance to see the error, and a retry
  // cannot go through this object.
  EXPECT_TRUE(sub.Closed());
  EXPECT_TRUE(sub.Disable(deadline()));
  EXPECT_EQ(ied.Writes().size(), 1u);
}

}  // namespace
}  // namespace ostrel::client
