// Which writes the server carries out and which it refuses, as a conformant
// IED does (IEC 61850-7-2 / 8-1): by functional constraint, by the SCL's
// valKind, by the MMS type and size of the value and by the range of a
// number or an enumeration; on the fixture testdata/scl/controls.icd.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace ostrel::server {
namespace {

using namespace testing;

Value structureOf(std::vector<Value> v) { return Value::NewStructure(std::move(v)); }

Value bits(uint32_t n) { return Value::NewBitString(n); }

// The text of one write result: "ok" or the DataAccessError's name.
std::string resultText(const Result<std::vector<uint8_t>>& r) {
  if (!r) return "error: " + r.error().Text();
  auto results = writeResults(*r);
  if (!results || results->size() != 1) return "error: bad write response";
  return (*results)[0] ? mms::String(*(*results)[0]) : "ok";
}

TEST(WriteAccess, ByFunctionalConstraintValKindTypeAndRange) {
  struct Case {
    std::string item;
    Value value;
    std::string want;  // "ok" or the DataAccessError
  };
  const std::string max32(32, 'x');
  const std::vector<Case> cases = {
      // Status, measured values and control data change only with the process
      // or through the control services.
      {"GGIO1$ST$Ind1$stVal", Value::NewBool(true), "object-access-denied"},
      {"GGIO1$ST$Ind1$q", bits(13), "object-access-denied"},
      {"GGIO1$MX$AnIn1$mag$f", Value::NewFloat32(1), "object-access-denied"},
      {"GGIO1$MX$AnIn1$mag", structureOf({Value::NewFloat32(1)}), "object-access-denied"},
      {"GGIO1$CO$SPCSO1$Oper$ctlVal", Value::NewBool(true), "object-access-denied"},
      {"GGIO1$CO$SPCSO2$SBO", Value::NewVisibleString("x"), "object-access-denied"},
      {"LLN0$ST$LastApplError$AddCause", Value::NewInt64(0), "object-access-denied"},
      // Configuration: writable unless the SCL makes it read-only; the
      // control model only where the SCL lets it be set.
      {"GGIO1$CF$AnIn1$db", Value::NewUint32(100), "ok"},
      {"GGIO1$CF$AnIn1$zeroDb", Value::NewUint32(100), "object-access-denied"},
      {"GGIO1$CF$SPCSO3$ctlModel", Value::NewInt64(1), "object-access-denied"},
      {"GGIO1$CF$SPCSO1$ctlModel", Value::NewInt64(2), "ok"},
      {"GGIO1$CF$SPCSO2$sboTimeout", Value::NewUint32(1000), "ok"},
      // The value's MMS type and size.
      {"GGIO1$CF$AnIn1$db", Value::NewInt64(100), "type-inconsistent"},
      {"GGIO1$CF$AnIn1$db", Value::NewFloat32(100), "type-inconsistent"},
      {"GGIO1$SP$IntSet$setVal", Value::NewFloat32(1), "type-inconsistent"},
      {"GGIO1$SP$IntSet$setVal", Value::NewUint32(1), "type-inconsistent"},
      {"GGIO1$SP$Label$qual", bits(13), "ok"},
      {"GGIO1$SP$Label$qual", bits(12), "type-inconsistent"},
      {"GGIO1$DC$Label$text", Value::NewVisibleString(max32), "ok"},
      {"GGIO1$DC$Label$text", Value::NewVisibleString(max32 + "y"), "type-inconsistent"},
      {"LLN0$DC$NamPlt$vendor", Value::NewMMSString("ACME"), "type-inconsistent"},
      {"LLN0$DC$NamPlt$vendor", Value::NewVisibleString("Other"), "ok"},
      // A structure: every member of the right type, none missing or extra.
      {"GGIO1$SP$SetMag$setMag", structureOf({Value::NewInt64(1), Value::NewFloat32(2.5f)}), "ok"},
      {"GGIO1$SP$SetMag$setMag", structureOf({Value::NewFloat32(2.5f)}), "type-inconsistent"},
      {"GGIO1$SP$SetMag$setMag", structureOf({Value::NewInt64(1), Value::NewBool(true)}), "type-inconsistent"},
      {"GGIO1$SP$SetMag$setMag",
       structureOf({Value::NewInt64(1), Value::NewFloat32(2.5f), Value::NewFloat32(3)}), "type-inconsistent"},
      {"GGIO1$SP$SetMag$setMag", Value::NewFloat32(2.5f), "type-inconsistent"},
      {"GGIO1$SP$SetMag$setMag$f", Value::NewFloat32(7), "ok"},
      // Ranges of numbers and enumerations.
      {"GGIO1$SP$IntSet$setVal", Value::NewInt64(-128), "ok"},
      {"GGIO1$SP$IntSet$setVal", Value::NewInt64(128), "object-value-invalid"},
      {"GGIO1$CF$AnIn1$db", Value::NewUint64(uint64_t{1} << 32), "object-value-invalid"},
      {"GGIO1$SP$ModSet$setVal", Value::NewInt64(5), "ok"},
      {"GGIO1$SP$ModSet$setVal", Value::NewInt64(0), "object-value-invalid"},
      {"GGIO1$SP$ModSet$setVal", Value::NewInt64(6), "object-value-invalid"},
      {"GGIO1$CF$SPCSO1$ctlModel", Value::NewInt64(9), "object-value-invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item + " = " + c.value.String());
    Fixture f(controlsModel());
    auto before = f.ReadValues("CTL1LD0", {c.item});
    ASSERT_EQ(before.size(), 1u);
    std::vector<std::string> seen;
    f.srv->OnWrite([&](const model::DataAttribute& a, const Value&) -> Status {
      seen.push_back(a.name);
      return {};
    });
    EXPECT_EQ(resultText(f.Write("CTL1LD0", {c.item}, {c.value})), c.want);
    auto after = f.ReadValues("CTL1LD0", {c.item});
    ASSERT_EQ(after.size(), 1u);
    if (c.want == "ok") {
      EXPECT_EQ(after[0], c.value);
      EXPECT_EQ(seen.size(), 1u);  // the hook sees every accepted write
    } else {
      // A refused write changes nothing and never reaches the hook.
      EXPECT_EQ(after[0], before[0]);
      EXPECT_TRUE(seen.empty());
    }
  }
}

// Several variables in one Write: each is written or refused on its own,
// with a result per variable; a refused structure leaves every member as it
// was.
TEST(WriteAccess, ItemByItemWithAResultEach) {
  Fixture f(controlsModel());
  auto r = f.Write("CTL1LD0", {"GGIO1$CF$AnIn1$db", "GGIO1$SP$SetMag$setMag", "GGIO1$ST$Ind1$stVal", "GGIO1$SP$IntSet$setVal"},
                   {Value::NewUint32(42), structureOf({Value::NewInt64(3), Value::NewInt64(4)}), Value::NewBool(true),
                    Value::NewInt64(-7)});
  EXPECT_EQ(hexOr(r), "A5 0A 81 00 80 01 07 80 01 03 81 00");
  EXPECT_EQ(f.ReadValues("CTL1LD0", {"GGIO1$CF$AnIn1$db", "GGIO1$SP$SetMag$setMag", "GGIO1$SP$IntSet$setVal"}),
            (std::vector<Value>{Value::NewUint32(42), structureOf({Value::NewInt64(0), Value::NewFloat32(0)}),
                                Value::NewInt64(-7)}));
}

// Once the SCL lets a control model be set, a client switching it changes
// how the object is operated.
TEST(WriteAccess, ASettableControlModelTakesEffect) {
  Fixture f(controlsModel());
  ASSERT_EQ(resultText(f.Write("CTL1LD0", {"GGIO1$CF$SPCSO1$ctlModel"}, {Value::NewInt64(2)})), "ok");
  EXPECT_EQ(resultText(f.Write("CTL1LD0", {"GGIO1$CO$SPCSO1$Oper"}, {oper(Value::NewBool(true))})),
            "object-access-denied");
  EXPECT_EQ(f.Get("CTL1LD0/GGIO1.SPCSO1.stVal", FC::ST), Value::NewBool(false));
}

}  // namespace
}  // namespace ostrel::server
