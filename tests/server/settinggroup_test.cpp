// Setting groups on the bundled model (IED1PROT/PTOC1 has StrVal.setMag.f
// and OpDlTmms.setVal in SG and SE): the SGCB object, editing and
// confirming a group, switching the active group, the refusal of writes
// that would change nothing, and servers or devices without groups. At
// handler level and over a real association.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "scl/model.hpp"

namespace ostrel::server {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::string_view kLD = "IED1PROT";
constexpr std::string_view kSGMag = "PTOC1$SG$StrVal$setMag$f";
constexpr std::string_view kSEMag = "PTOC1$SE$StrVal$setMag$f";
constexpr std::string_view kSGDelay = "PTOC1$SG$OpDlTmms$setVal";
constexpr std::string_view kSEDelay = "PTOC1$SE$OpDlTmms$setVal";

std::shared_ptr<model::Model> bundled() {
  auto m = scl::LoadModel(std::string(OSTREL_SOURCE_DIR) + "/testdata/simpleIO_direct_control.cid");
  EXPECT_TRUE(m) << m.error().Text();
  return m ? std::shared_ptr<model::Model>(std::move(*m)) : std::make_shared<model::Model>();
}

std::string sgcb(std::string_view attr) { return "LLN0$SP$SGCB$" + std::string(attr); }

struct Groups : Fixture {
  explicit Groups(uint8_t n = 2) : Fixture(bundled(), {.numOfSG = n}) {}

  Value At(std::string_view item, std::string_view domain = kLD) {
    auto v = ReadValues(domain, {std::string(item)});
    return v.size() == 1 ? v[0] : Value();
  }
  // "ok", or the text of the write's DataAccessError.
  std::string Put(std::string_view item, Value v) { return PutAll({std::string(item)}, {std::move(v)})[0]; }
  std::vector<std::string> PutAll(std::vector<std::string> items, std::vector<Value> values) {
    size_t n = items.size();
    auto r = Write(kLD, std::move(items), std::move(values));
    std::vector<std::string> out(n, "no result");
    if (!r) return out;
    auto res = writeResults(*r);
    if (!res) return out;
    for (size_t i = 0; i < n && i < res->size(); ++i) out[i] = (*res)[i] ? mms::String(*(*res)[i]) : "ok";
    return out;
  }
};

TEST(SettingGroups, ControlBlockStartsWithGroupOneActiveAndNothingEdited) {
  Groups g;
  Value all = g.At("LLN0$SP$SGCB");
  ASSERT_EQ(all.Type(), Type::Structure);
  ASSERT_EQ(all.Len(), 5u);
  EXPECT_EQ(all.Index(0), Value::NewUint64(2));    // NumOfSG
  EXPECT_EQ(all.Index(1), Value::NewUint64(1));    // ActSG
  EXPECT_EQ(all.Index(2), Value::NewUint64(0));    // EditSG
  EXPECT_EQ(all.Index(3), Value::NewBool(false));  // CnfEdit
  EXPECT_EQ(all.Index(4).Type(), Type::UTCTime);   // LActTm: the creation time
  EXPECT_EQ(all.Index(4).Time(), g.clock.Now());

  // The object is in the name list (the index was built after it was added).
  auto r = g.Call(mms::Encode(mms::GetNameListRequest{0, kLD, "LLN0$SP"}));
  ASSERT_TRUE(r);
  auto page = namePage(*r);
  ASSERT_TRUE(page);
  EXPECT_EQ(std::vector<std::string>(page->items.begin(), page->items.begin() + 6),
            (std::vector<std::string>{"LLN0$SP$SGCB", sgcb("NumOfSG"), sgcb("ActSG"), sgcb("EditSG"), sgcb("CnfEdit"),
                                      sgcb("LActTm")}));
}

TEST(SettingGroups, EditConfirmThenSwitch) {
  Groups g;
  EXPECT_EQ(g.At(kSGMag), Value::NewFloat32(400));
  EXPECT_EQ(g.At(kSEMag), Value::NewFloat32(0));

  // Editing group 2 loads its values (those the file gives for sGroup 2) into SE.
  EXPECT_EQ(g.Put(sgcb("EditSG"), Value::NewUint64(2)), "ok");
  EXPECT_EQ(g.At(sgcb("EditSG")), Value::NewUint64(2));
  EXPECT_EQ(g.At(kSEMag), Value::NewFloat32(600));
  EXPECT_EQ(g.At(kSEDelay), Value::NewInt64(150));

  EXPECT_EQ(g.Put(kSEMag, Value::NewFloat32(5)), "ok");
  EXPECT_EQ(g.Put(kSEDelay, Value::NewInt64(40)), "ok");
  EXPECT_EQ(g.Put(sgcb("CnfEdit"), Value::NewBool(true)), "ok");
  // Group 2 is not active: the SG values stay; editing has ended.
  EXPECT_EQ(g.At(kSGMag), Value::NewFloat32(400));
  EXPECT_EQ(g.At(kSGDelay), Value::NewInt64(300));
  EXPECT_EQ(g.At(sgcb("EditSG")), Value::NewUint64(0));
  EXPECT_EQ(g.At(sgcb("CnfEdit")), Value::NewBool(false));

  g.clock.Advance(90s);
  EXPECT_EQ(g.Put(sgcb("ActSG"), Value::NewUint64(2)), "ok");
  EXPECT_EQ(g.At(sgcb("ActSG")), Value::NewUint64(2));
  EXPECT_EQ(g.At(kSGMag), Value::NewFloat32(5));
  EXPECT_EQ(g.At(kSGDelay), Value::NewInt64(40));
  EXPECT_EQ(g.At(sgcb("LActTm")).Time(), g.clock.Now());

  // Back to group 1, which kept its values.
  EXPECT_EQ(g.Put(sgcb("ActSG"), Value::NewUint64(1)), "ok");
  EXPECT_EQ(g.At(kSGMag), Value::NewFloat32(400));
  EXPECT_EQ(g.At(kSGDelay), Value::NewInt64(300));
}

TEST(SettingGroups, ConfirmingTheActiveGroupChangesTheActiveValuesAtOnce) {
  Groups g;
  // EditSG, the SE value and CnfEdit in one request are carried out in order.
  EXPECT_EQ(g.PutAll({sgcb("EditSG"), std::string(kSEMag), sgcb("CnfEdit")},
                     {Value::NewUint64(1), Value::NewFloat32(7), Value::NewBool(true)}),
            (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_EQ(g.At(kSGMag), Value::NewFloat32(7));
  // The group keeps it: switching away and back restores 7.
  EXPECT_EQ(g.Put(sgcb("ActSG"), Value::NewUint64(2)), "ok");
  EXPECT_EQ(g.At(kSGMag), Value::NewFloat32(600));
  EXPECT_EQ(g.Put(sgcb("ActSG"), Value::NewUint64(1)), "ok");
  EXPECT_EQ(g.At(kSGMag), Value::NewFloat32(7));
}

TEST(SettingGroups, AbandonedEditSavesNothing) {
  Groups g;
  // EditSG 0 ends editing without saving.
  ASSERT_EQ(g.Put(sgcb("EditSG"), Value::NewUint64(2)), "ok");
  ASSERT_EQ(g.Put(kSEMag, Value::NewFloat32(9)), "ok");
  ASSERT_EQ(g.Put(sgcb("EditSG"), Value::NewUint64(0)), "ok");
  EXPECT_EQ(g.Put(sgcb("CnfEdit"), Value::NewBool(true)), "object-value-invalid");
  // Another EditSG reloads SE from that group.
  ASSERT_EQ(g.Put(sgcb("EditSG"), Value::NewUint64(2)), "ok");
  EXPECT_EQ(g.At(kSEMag), Value::NewFloat32(600));
  ASSERT_EQ(g.Put(kSEMag, Value::NewFloat32(9)), "ok");
  ASSERT_EQ(g.Put(sgcb("EditSG"), Value::NewUint64(1)), "ok");
  EXPECT_EQ(g.At(kSEMag), Value::NewFloat32(400));
  ASSERT_EQ(g.Put(sgcb("ActSG"), Value::NewUint64(2)), "ok");
  EXPECT_EQ(g.At(kSGMag), Value::NewFloat32(600));
}

TEST(SettingGroups, WritesThatWouldChangeNothingAreRefusedAndNotStored) {
  struct Case {
    std::string_view name;
    uint64_t editSG;  // written first when not 0
    std::string_view attr;
    Value value;
  };
  const std::vector<Case> cases = {
      {"ActSG 0", 0, "ActSG", Value::NewUint64(0)},
      {"ActSG above NumOfSG", 0, "ActSG", Value::NewUint64(3)},
      {"ActSG 258 (2 when cut to 8 bits)", 0, "ActSG", Value::NewUint64(258)},
      {"CnfEdit true while not editing", 0, "CnfEdit", Value::NewBool(true)},
      {"CnfEdit true while EditSG is no group", 5, "CnfEdit", Value::NewBool(true)},
  };
  for (const auto& c : cases) {
    Groups g;
    if (c.editSG != 0) {
      ASSERT_EQ(g.Put(sgcb("EditSG"), Value::NewUint64(c.editSG)), "ok") << c.name;
    }
    Value before = g.At("LLN0$SP$SGCB");
    g.clock.Advance(5s);
    EXPECT_EQ(g.Put(sgcb(c.attr), c.value), "object-value-invalid") << c.name;
    // The old value stays, and nothing else moved (LActTm included).
    EXPECT_EQ(g.At("LLN0$SP$SGCB"), before) << c.name;
    EXPECT_EQ(g.At(kSGMag), Value::NewFloat32(400)) << c.name;
  }
}

// The block's numbers are INT8U: a value of another type is refused as such
// and changes nothing.
TEST(SettingGroups, ValuesOfAnotherTypeAreRefused) {
  Groups g;
  const std::pair<std::string_view, Value> cases[] = {
      {"EditSG", Value::NewFloat32(2.9f)}, {"EditSG", Value::NewBool(true)}, {"ActSG", Value::NewInt64(2)},
      {"ActSG", Value::NewInt64(-1)},     {"ActSG", Value::NewVisibleString("2")}, {"CnfEdit", Value::NewUint64(1)},
  };
  for (const auto& [attr, value] : cases) {
    Value before = g.At("LLN0$SP$SGCB");
    EXPECT_EQ(g.Put(sgcb(attr), value), "type-inconsistent") << attr << " " << value.String();
    EXPECT_EQ(g.At("LLN0$SP$SGCB"), before) << attr;
  }
  EXPECT_EQ(g.At(sgcb("ActSG")), Value::NewUint64(1));
}

TEST(SettingGroups, WritesThatChangeNothingButAreHarmlessAreAccepted) {
  Groups g;
  // CnfEdit false, EditSG outside the groups (editing nothing), NumOfSG.
  EXPECT_EQ(g.Put(sgcb("CnfEdit"), Value::NewBool(false)), "ok");
  EXPECT_EQ(g.Put(sgcb("EditSG"), Value::NewUint64(5)), "ok");
  EXPECT_EQ(g.At(sgcb("EditSG")), Value::NewUint64(5));
  EXPECT_EQ(g.At(kSEMag), Value::NewFloat32(0));  // nothing loaded
  EXPECT_EQ(g.Put(sgcb("NumOfSG"), Value::NewUint64(2)), "ok");
  EXPECT_EQ(g.Put(sgcb("Nope"), Value::NewUint64(1)), "object-access-unsupported");
}

TEST(SettingGroups, AbsentWithoutACountAndOnDevicesWithoutSettings) {
  {
    Groups g(0);
    EXPECT_EQ(g.At("LLN0$SP$SGCB").AccessError(), mms::DataAccessError::ObjectNonExistent);
    EXPECT_EQ(g.At(sgcb("ActSG")).AccessError(), mms::DataAccessError::ObjectNonExistent);
    EXPECT_EQ(g.Put(sgcb("ActSG"), Value::NewUint64(1)), "object-access-unsupported");
    // The SG value is an ordinary attribute.
    EXPECT_EQ(g.Put(kSGMag, Value::NewFloat32(1)), "ok");
    EXPECT_EQ(g.At(kSGMag), Value::NewFloat32(1));
  }
  {
    // IED1LD0 of the bundled model has no SG attribute.
    Groups g(2);
    EXPECT_EQ(g.At("LLN0$SP$SGCB", "IED1LD0").AccessError(), mms::DataAccessError::ObjectNonExistent);
    EXPECT_EQ(g.At("LLN0$SP$SGCB").Len(), 5u);
  }
  {
    Fixture f(testModel(), {.numOfSG = 4});
    auto v = f.ReadValues("IED1LD0", {"LLN0$SP$SGCB"});
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].AccessError(), mms::DataAccessError::ObjectNonExistent);
  }
}

TEST(SettingGroups, CountOfOneAllowsOnlyGroupOne) {
  Groups g(1);
  EXPECT_EQ(g.At(sgcb("NumOfSG")), Value::NewUint64(1));
  EXPECT_EQ(g.Put(sgcb("ActSG"), Value::NewUint64(2)), "object-value-invalid");
  EXPECT_EQ(g.Put(sgcb("ActSG"), Value::NewUint64(1)), "ok");
}

TEST(SettingGroups, OverLoopback) {
  Served s(bundled(), {.numOfSG = 2});
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto write = [&](std::vector<std::string> items, std::vector<Value> values) {
    auto r = c->Write(testCtx(), kLD, items, values);
    EXPECT_TRUE(r) << r.error().Text();
    std::vector<std::string> out;
    if (r) {
      for (const auto& w : *r) out.push_back(w ? mms::String(*w) : "ok");
    }
    return out;
  };
  auto read = [&](std::string_view item) {
    auto r = c->Read(testCtx(), kLD, std::vector<std::string>{std::string(item)});
    EXPECT_TRUE(r) << r.error().Text();
    return r && r->size() == 1 ? (*r)[0] : Value();
  };

  EXPECT_EQ(write({sgcb("EditSG"), std::string(kSEMag), sgcb("CnfEdit")},
                  {Value::NewUint64(2), Value::NewFloat32(5), Value::NewBool(true)}),
            (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_EQ(read(kSGMag), Value::NewFloat32(400));
  EXPECT_EQ(write({sgcb("ActSG")}, {Value::NewUint64(3)}), (std::vector<std::string>{"object-value-invalid"}));
  EXPECT_EQ(read(sgcb("ActSG")), Value::NewUint64(1));
  EXPECT_EQ(write({sgcb("ActSG")}, {Value::NewUint64(2)}), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(read(sgcb("ActSG")), Value::NewUint64(2));
  EXPECT_EQ(read(kSGMag), Value::NewFloat32(5));
}

}  // namespace
}  // namespace ostrel::server
