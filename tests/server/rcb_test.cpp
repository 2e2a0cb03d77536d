// Report control blocks as the model shows them: the objects made from each
// ReportControl (instances, names, default report identifiers, the initial
// attribute table), and control-block writes seen through reads, at the
// handler level (no association).
#include <algorithm>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "reporting_fixture.hpp"
#include "scl/model.hpp"

namespace ostrel::server {
namespace {

using namespace testing;

// Builds the values that EntryID reads are compared with: eight zero octets while a block has
// buffered nothing, entryIDOf(n) once entry n is its latest.
Value octets(std::vector<uint8_t> b) { return Value::NewOctetString(std::span<const uint8_t>(b)); }

// Each case reads only the block's RptID leaf, so one read tells both whether the instance exists
// and which identifier it got. The default identifier is built from the name without the instance
// digits: brcbA01 and brcbA02 both read IED1LD0/LLN0$BR$brcbA, and a client cannot tell the two
// apart by RptID alone.
TEST(RCBObjects, EveryInstanceIsNamedWithTwoDigitsAndHasTheDefaultRptID) {
  Fixture f(reportingModel());
  struct Case {
    std::string item;
    // An empty string marks a block that must not exist, so a block whose RptID really reads as
    // empty cannot be expressed in this table.
    std::string rptID;  // empty: the block does not exist
  };
  const std::vector<Case> cases = {
      {"LLN0$BR$brcbA01", "IED1LD0/LLN0$BR$brcbA"},
      {"LLN0$BR$brcbA02", "IED1LD0/LLN0$BR$brcbA"},
      {"LLN0$BR$brcbA03", ""},
      {"LLN0$BR$brcbA", ""},
      {"LLN0$RP$urcbA01", "IED1LD0/LLN0$RP$urcbA"},
      {"LLN0$RP$urcbA02", ""},
      {"LLN0$RP$brcbA01", ""},  // FC RP does not reach a buffered block
      {"LLN0$RP$urcbI01", "Intg"},
      {"LLN0$BR$brcbI01", "BIntg"},
  };
  for (const auto& c : cases) {
    auto v = f.ReadValues("IED1LD0", {c.item + "$RptID"});
    ASSERT_EQ(v.size(), 1u);
    if (c.rptID.empty()) {
      EXPECT_EQ(v[0].AccessError(), mms::DataAccessError::ObjectNonExistent) << c.item;
    } else {
      EXPECT_EQ(v[0], Value::NewVisibleString(c.rptID)) << c.item;
    }
  }
  // The objects follow the node's own data objects, in model order.
  const auto& lln0 = *f.model->devices[0]->nodes[0];
  // This walks the model objects directly, where buffered and unbuffered blocks stay mixed as
  // configured and brcbA contributes its two instances side by side. The name list served to
  // clients groups the same blocks by functional constraint instead, as the next test checks.
  std::vector<std::string> names;
  for (const auto& o : lln0.objects) names.push_back(o->name);
  EXPECT_EQ(names, (std::vector<std::string>{"Mod", "LastApplError", "urcbA01", "brcbA01", "brcbA02", "urcbI01",
                                             "brcbI01", "urcbN01", "urcbW01", "urcbX01", "urcbM01"}));
}

TEST(RCBObjects, TheNameListShowsTheBlocksLikeAnyDataObject) {
  Fixture f(reportingModel());
  // The collector calls the lambda once per page. Each call encodes a GetNameList request that
  // continues after the given name, none on the first call, and passes it straight to the handler;
  // an error from any page ends up in names.
  auto names = mms::CollectNameList([&](std::optional<std::string_view> after) -> Result<mms::Page<std::string>> {
    auto r = f.Call(mms::Encode(mms::GetNameListRequest{0, "IED1LD0", after}));
    if (!r) return Fail(r.error());
    return namePage(*r);
  });
  ASSERT_TRUE(names) << names.error().Text();
  // An absent name yields the size of the list. A missing LLN0$RP or LLN0$BR therefore fails one
  // of the two order assertions below before its position is used as an offset into the list.
  auto at = [&](std::string_view n) { return std::find(names->begin(), names->end(), n) - names->begin(); };
  const auto rp = at("LLN0$RP");
  const auto br = at("LLN0$BR");
  const auto ggio1 = at("GGIO1");
  ASSERT_LT(rp, br);  // FC order: RP before BR
  ASSERT_LT(br, ggio1);
  // Thirteen names are the functional constraint, the block and its eleven attributes. Their order
  // is the member order of the structure that a read of the whole block returns.
  EXPECT_EQ(std::vector<std::string>(names->begin() + rp, names->begin() + rp + 13),
            (std::vector<std::string>{"LLN0$RP", "LLN0$RP$urcbA01", "LLN0$RP$urcbA01$RptID", "LLN0$RP$urcbA01$RptEna",
                                      "LLN0$RP$urcbA01$Resv", "LLN0$RP$urcbA01$DatSet", "LLN0$RP$urcbA01$ConfRev",
                                      "LLN0$RP$urcbA01$OptFlds", "LLN0$RP$urcbA01$BufTm", "LLN0$RP$urcbA01$SqNum",
                                      "LLN0$RP$urcbA01$TrgOps", "LLN0$RP$urcbA01$IntgPd", "LLN0$RP$urcbA01$GI"}));
  EXPECT_EQ(std::vector<std::string>(names->begin() + br, names->begin() + br + 3),
            (std::vector<std::string>{"LLN0$BR", "LLN0$BR$brcbA01", "LLN0$BR$brcbA01$RptID"}));
  // ResvTms is the last attribute of a buffered block, so finding it for the second instance ahead
  // of GGIO1 shows that the whole of brcbA02 is listed within LLN0.
  EXPECT_LT(at("LLN0$BR$brcbA02$ResvTms"), ggio1);
}

TEST(RCBObjects, BlocksReadAsTheirInitialAttributeTables) {
  auto m = reportingModel();
  auto& rcs = m->devices[0]->nodes[0]->reportControls;
  // Index 0 is urcbA and index 1 is brcbA, the order in which reportingModel() configures them.
  // The two get different ConfRev values, and all of this is set before the Fixture takes the
  // model.
  rcs[0].confRev = 7;
  rcs[0].bufTime = 50;
  rcs[0].trgOps = rcs[1].trgOps = model::TrgOps();  // the defaults
  rcs[1].confRev = 3;
  rcs[1].intgPd = 2500;
  Fixture f(m);

  auto urcb = f.ReadValues("IED1LD0", {"LLN0$RP$urcbA01"});
  ASSERT_EQ(urcb.size(), 1u);
  // Structures compare member by member, so this pins the attribute order as well as the values.
  // Only RptID, DatSet, ConfRev, OptFlds, BufTm and TrgOps differ from false or zero here.
  EXPECT_EQ(urcb[0], Value::NewStructure({
                         Value::NewVisibleString("IED1LD0/LLN0$RP$urcbA"),  // RptID
                         Value::NewBool(false),                             // RptEna
                         Value::NewBool(false),                             // Resv
                         Value::NewVisibleString("IED1LD0/LLN0$Events"),    // DatSet
                         Value::NewUint32(7),                               // ConfRev
                         model::OptFlds(286).Value(),                       // OptFlds
                         Value::NewUint32(50),                              // BufTm
                         Value::NewUint32(0),                               // SqNum
                         model::TrgOps(38).Value(),                         // TrgOps
                         Value::NewUint32(0),                               // IntgPd
                         Value::NewBool(false),                             // GI
                     }));

  auto brcb = f.ReadValues("IED1LD0", {"LLN0$BR$brcbA02"});
  ASSERT_EQ(brcb.size(), 1u);
  // Reading the second instance shows that it takes its values from the same configuration as the
  // first. Unlike the unbuffered block it has no Resv, and four more members follow GI. OptFlds is
  // 286 | 196 = 478, not the sum 482, because bit value 4 is in both.
  EXPECT_EQ(brcb[0], Value::NewStructure({
                         Value::NewVisibleString("IED1LD0/LLN0$BR$brcbA"),  // RptID
                         Value::NewBool(false),                             // RptEna
                         Value::NewVisibleString("IED1LD0/LLN0$Events"),    // DatSet
                         Value::NewUint32(3),                               // ConfRev
                         model::OptFlds(478).Value(),                       // OptFlds
                         Value::NewUint32(0),                               // BufTm
                         Value::NewUint32(0),                               // SqNum
                         model::TrgOps(38).Value(),                         // TrgOps
                         Value::NewUint32(2500),                            // IntgPd
                         Value::NewBool(false),                             // GI
                         Value::NewBool(false),                             // PurgeBuf
                         octets(std::vector<uint8_t>(8, 0)),                // EntryID
                         Value::NewBinaryTime(Time::Unix(0)),               // TimeofEntry
                         Value::NewInt64(0),                                // ResvTms
                     }));
}

// Bit 0 of a value is the first, most significant bit on the wire. In 84 03 06 78 80 the tag 84 is
// a bit string, 03 its length and 06 the count of unused bits, which leaves 0111100010: bits 1, 2,
// 3, 4 and 8 are set, and 2 + 4 + 8 + 16 + 256 = 286. TrgOps has six bits, hence two unused: 64
// gives 011001, which is 2 + 4 + 32 = 38.
TEST(RCBObjects, OptFldsAndTrgOpsOnTheWire) {
  auto m = reportingModel();
  auto& rcs = m->devices[0]->nodes[0]->reportControls;
  rcs.push_back(rcb("urcbO", false, "Events"));
  // Both added blocks get the same two options, so the difference between their responses comes
  // from buffering alone: 18 stays 18 for urcbO and becomes 18 | 196 = 214 for brcbO.
  rcs.back().optFlds = model::OptFlds(model::OptFlds::kSeqNum | model::OptFlds::kDataSet);
  rcs.push_back(rcb("brcbO", true, "Events"));
  rcs.back().optFlds = model::OptFlds(model::OptFlds::kSeqNum | model::OptFlds::kDataSet);
  Fixture f(m);
  struct Case {
    std::string item;
    std::string response;
  };
  const std::vector<Case> cases = {
      // 286 and 286 | 0xC4 = 478 when none is configured.
      {"LLN0$RP$urcbA01$OptFlds", "A4 07 A1 05 84 03 06 78 80"},
      {"LLN0$BR$brcbA01$OptFlds", "A4 07 A1 05 84 03 06 7B 80"},
      // Configured sequence number and data-set name: kept, or with 0xC4 added.
      {"LLN0$RP$urcbO01$OptFlds", "A4 07 A1 05 84 03 06 48 00"},
      {"LLN0$BR$brcbO01$OptFlds", "A4 07 A1 05 84 03 06 6B 00"},
      // TrgOps 38 (dchg, qchg, gi) when none is configured; dchg|period kept.
      {"LLN0$RP$urcbO01$TrgOps", "A4 06 A1 04 84 02 02 64"},
      {"LLN0$RP$urcbI01$TrgOps", "A4 06 A1 04 84 02 02 48"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexOr(f.Read("IED1LD0", {c.item})), c.response) << c.item;
}

// The configured name is shown without a check that the dataset exists: urcbM reads as
// LLN0$Missing, although a client that writes that same reference is refused with
// object-value-invalid.
TEST(RCBObjects, DatSetNamesTheConfiguredDatasetOrNothing) {
  Fixture f(reportingModel());
  auto v = f.ReadValues("IED1LD0", {"LLN0$RP$urcbX01$DatSet", "LLN0$RP$urcbM01$DatSet", "LLN0$RP$urcbW01$DatSet"});
  EXPECT_EQ(v, (std::vector<Value>{Value::NewVisibleString(""), Value::NewVisibleString("IED1LD0/LLN0$Missing"),
                                   Value::NewVisibleString("IED1LD0/LLN0$Three")}));
}

TEST(RCBObjects, TheBundledModelGetsItsBlocks) {
  auto loaded = scl::LoadModel(std::string(OSTREL_SOURCE_DIR) + "/testdata/simpleIO_direct_control.cid");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // The model is moved out of the load result into shared ownership, so loaded must not be used
  // after this line.
  Fixture f(std::shared_ptr<model::Model>(std::move(*loaded)));
  auto ld0 = f.ReadValues("IED1LD0", {"LLN0$BR$brcbEvents01$RptID", "LLN0$BR$brcbEvents03$RptID",
                                      "LLN0$BR$brcbEvents04$RptID", "LLN0$RP$urcbMeas02$RptID",
                                      "LLN0$RP$urcbMeas02$IntgPd", "LLN0$RP$urcbMeas01$TrgOps",
                                      "LLN0$RP$urcbState01$DatSet", "LLN0$BR$brcbEvents02$OptFlds"});
  ASSERT_EQ(ld0.size(), 8u);
  EXPECT_EQ(ld0[0], Value::NewVisibleString("IED1LD0/LLN0$BR$brcbEvents"));
  EXPECT_EQ(ld0[1], Value::NewVisibleString("IED1LD0/LLN0$BR$brcbEvents"));
  EXPECT_EQ(ld0[2].AccessError(), mms::DataAccessError::ObjectNonExistent);
  EXPECT_EQ(ld0[3], Value::NewVisibleString("IED1_Measurements"));
  EXPECT_EQ(ld0[4], Value::NewUint32(5000));
  // This is 54, the default 38 with period (16) added, so it can only come from the file's own
  // configuration.
  EXPECT_EQ(ld0[5], model::TrgOps(2 | 4 | 16 | 32).Value());
  EXPECT_EQ(ld0[6], Value::NewVisibleString("IED1LD0/LLN0$DeviceState"));
  EXPECT_EQ(ld0[7], model::OptFlds(478).Value());
  // The second logical device's blocks refer to datasets under their own device name, IED1PROT.
  auto prot = f.ReadValues("IED1PROT", {"LLN0$RP$urcbTrips02$RptID", "LLN0$RP$urcbTrips02$DatSet"});
  EXPECT_EQ(prot, (std::vector<Value>{Value::NewVisibleString("IED1_Trips"),
                                      Value::NewVisibleString("IED1PROT/LLN0$Trips")}));
}

// All writes go to one fixture in this order and without an association. Resv is already true when
// RptID and GI of the same block are written, and both are still accepted.
TEST(RCBWrites, AttributesKeepWhatIsWritten) {
  Fixture f(reportingModel());
  const std::vector<std::pair<std::string, Value>> writes = {
      {"LLN0$RP$urcbA01$IntgPd", Value::NewUint32(250)},
      {"LLN0$RP$urcbA01$TrgOps", model::TrgOps(2).Value()},
      {"LLN0$RP$urcbA01$Resv", Value::NewBool(true)},
      {"LLN0$RP$urcbA01$RptID", Value::NewVisibleString("mine")},
      {"LLN0$BR$brcbA01$ResvTms", Value::NewInt64(-1)},
      {"LLN0$BR$brcbA01$EntryID", octets(std::vector<uint8_t>(8, 0))},
      {"LLN0$BR$brcbA01$PurgeBuf", Value::NewBool(true)},
      // A false GI sends nothing.
      {"LLN0$RP$urcbA01$GI", Value::NewBool(false)},
  };
  for (const auto& [item, v] : writes) {
    // A5 02 81 00 is a write response with one result, success.
    ASSERT_EQ(hexOr(f.Write("IED1LD0", {item}, {v})), "A5 02 81 00") << item;
    EXPECT_EQ(f.ReadValues("IED1LD0", {item})[0], v) << item;
  }
  // Only leaves of existing blocks take writes.
  EXPECT_EQ(hexOr(f.Write("IED1LD0", {"LLN0$RP$urcbA01$Nope"}, {Value::NewBool(true)})), "A5 03 80 01 09");
  EXPECT_EQ(hexOr(f.Write("IED1LD0", {"LLN0$RP$urcbA09$GI"}, {Value::NewBool(true)})), "A5 03 80 01 09");
}

// The write succeeds even though the block is disabled, but GI reads false again afterwards and
// EntryID stays at zero, so no entry was made.
TEST(RCBWrites, AGeneralInterrogationOfADisabledBlockBuffersNothing) {
  Fixture f(reportingModel());
  ASSERT_EQ(hexOr(f.Write("IED1LD0", {"LLN0$BR$brcbA02$GI"}, {Value::NewBool(true)})), "A5 02 81 00");
  auto v = f.ReadValues("IED1LD0", {"LLN0$BR$brcbA02$GI", "LLN0$BR$brcbA02$EntryID"});
  EXPECT_EQ(v, (std::vector<Value>{Value::NewBool(false), octets(std::vector<uint8_t>(8, 0))}));
  // Enabled (without an association), each GI is buffered with the next
  // entry number, shown in EntryID and TimeofEntry.
  f.clock.Advance(std::chrono::seconds(90));
  ASSERT_EQ(hexOr(f.Write("IED1LD0", {"LLN0$BR$brcbA02$RptEna"}, {Value::NewBool(true)})), "A5 02 81 00");
  // Numbering starts at 1, which confirms that the interrogation written while disabled used up no
  // number. The clock stands still during the loop, so both entries carry the same TimeofEntry and
  // only EntryID tells them apart.
  for (uint64_t id = 1; id <= 2; ++id) {
    ASSERT_EQ(hexOr(f.Write("IED1LD0", {"LLN0$BR$brcbA02$GI"}, {Value::NewBool(true)})), "A5 02 81 00");
    EXPECT_EQ(f.ReadValues("IED1LD0", {"LLN0$BR$brcbA02$EntryID", "LLN0$BR$brcbA02$TimeofEntry"}),
              (std::vector<Value>{octets(entryIDOf(id)), Value::NewBinaryTime(f.clock.Now())}));
  }
}

TEST(RCBWrites, ABufferedBlockEnabledWithoutAssociationBuffersItsIntegrityReports) {
  Fixture f(reportingModel());
  ASSERT_EQ(hexOr(f.Write("IED1LD0", {"LLN0$BR$brcbI01$RptEna"}, {Value::NewBool(true)})), "A5 02 81 00");
  for (uint64_t id = 1; id <= 2; ++id) {
    // The integrity task must be asleep on the fake clock before time moves, or the step could
    // pass before its wait is set and no report would fall due. The wait is needed in each round,
    // since the new EntryID can be visible before the task sleeps again.
    f.clock.WaitForSleepers(1);
    f.clock.Advance(std::chrono::milliseconds(500));
    // The entry is buffered by another thread, so the read is repeated until the number appears.
    // Each step of 500 ms makes one entry: 1 after the first round, 2 after the second.
    EXPECT_TRUE(eventually([&] { return f.ReadValues("IED1LD0", {"LLN0$BR$brcbI01$EntryID"})[0] == octets(entryIDOf(id)); }))
        << id;
  }
  // The server is destroyed with the task running: it is stopped and joined.
}

}  // namespace
}  // namespace ostrel::server
