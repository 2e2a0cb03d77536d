// The update transaction and the GeneralizedTime text.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace ostrel::server {
namespace {

using namespace testing;
using model::ObjectReference;

TEST(Tx, SetStoresLeavesAndRecordsThemAsChanged) {
  Fixture f;
  std::vector<std::string> changed;
  f.srv->Update([&](Tx& tx) {
    tx.Set(ObjectReference("IED1LD0/GGIO1.AnIn1.mag.f"), FC::MX, Value::NewFloat32(2.5f));
    // The references are copied out as text inside the callback, since the Tx is only handed to
    // the callback and the check comes after Update has returned.
    for (const auto& r : tx.Changed()) changed.push_back(r.String());
  });
  EXPECT_EQ(changed, std::vector<std::string>{"IED1LD0/GGIO1.AnIn1.mag.f"});
  // Reads the leaf back through the MMS service, where the same attribute has its FC between the
  // logical node and the data object.
  EXPECT_EQ(f.ReadValues("IED1LD0", {"GGIO1$MX$AnIn1$mag$f"})[0], Value::NewFloat32(2.5f));
  EXPECT_TRUE(f.logs->With("server: Update to unknown/structured attribute").empty());
}

TEST(Tx, SetOfAnythingButALeafStoresNothingAndWarns) {
  Fixture f;
  struct Case {
    std::string ref;
    FC fc;
  };
  const std::vector<Case> cases = {
      {"IED1LD0/GGIO1.AnIn1.mag", FC::MX},     // a structured attribute
      {"IED1LD0/GGIO1.AnIn1", FC::MX},         // a data object
      {"IED1LD0/GGIO1.AnIn1.mag.f", FC::ST},   // the wrong FC
      {"IED1LD0/GGIO1.Nope.stVal", FC::ST},    // nothing
      {"IED1LD0", FC::ST},                     // a device
  };
  // Starts at a value the test cannot expect, so the 0 checked below also proves that the callback
  // ran.
  size_t changed = 99;
  f.srv->Update([&](Tx& tx) {
    for (const auto& c : cases) tx.Set(ObjectReference(c.ref), c.fc, Value::NewFloat32(1));
    changed = tx.Changed().size();
  });
  EXPECT_EQ(changed, 0u);
  auto lines = f.logs->With("server: Update to unknown/structured attribute");
  ASSERT_EQ(lines.size(), cases.size());
  // Each refused Set logs one line, in call order, so line i belongs to case i; a refusal does not
  // end the transaction.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i].level, log::Level::Warn);
    EXPECT_EQ(lines[i].Attr("ref"), cases[i].ref);
    EXPECT_EQ(lines[i].Attr("fc"), model::String(cases[i].fc));
  }
  // 0.5 is the value from before the update: neither the Set on the parent structure nor the one
  // with the wrong FC reached this leaf.
  EXPECT_EQ(f.ReadValues("IED1LD0", {"GGIO1$MX$AnIn1$mag$f"})[0], Value::NewFloat32(0.5f));
}

TEST(Tx, ChangedIsTheSetOfReferencesStoredInto) {
  Fixture f;
  std::vector<std::string> changed;
  f.srv->Update([&](Tx& tx) {
    // The same attribute twice, once found through the wildcard FC.
    tx.Set(ObjectReference("IED1LD0/GGIO1.Ind1.stVal"), FC::ST, Value::NewBool(false));
    tx.Set(ObjectReference("IED1LD0/GGIO1.Ind1.stVal"), FC::Any, Value::NewBool(true));
    tx.Set(ObjectReference("IED1LD0/GGIO1.Ind1.q"), FC::ST, Value::NewBitString(13));
    for (const auto& r : tx.Changed()) changed.push_back(r.String());
  });
  // Sorted so that the test does not depend on the order in which Changed() yields its references.
  // Three Sets leave two entries.
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<std::string>{"IED1LD0/GGIO1.Ind1.q", "IED1LD0/GGIO1.Ind1.stVal"}));
}

TEST(Tx, ToggleNegatesBooleansAndTurnsAnythingElseTrue) {
  Fixture f;
  std::vector<bool> got;
  f.srv->Update([&](Tx& tx) {
    ObjectReference mod("IED1LD0/GGIO1.Mod.stVal");  // an integer
    got.push_back(tx.Toggle(mod, FC::ST));
    // The first Toggle replaced the integer with the boolean true, so this one negates it and
    // returns false.
    got.push_back(tx.Toggle(mod, FC::ST));
    got.push_back(tx.Toggle(ObjectReference("IED1LD0/GGIO1.Ind1.stVal"), FC::ST));  // true
    got.push_back(tx.Toggle(ObjectReference("IED1LD0/GGIO1.NoVal.stVal"), FC::ST));  // no value
  });
  EXPECT_EQ(got, (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(f.Get("IED1LD0/GGIO1.Mod.stVal", FC::ST), Value::NewBool(false));
  EXPECT_EQ(f.Get("IED1LD0/GGIO1.NoVal.stVal", FC::ST), Value::NewBool(true));
}

TEST(Tx, TypedSetters) {
  Fixture f;
  // A quarter second makes the fraction bytes of the timestamp non-zero: 0.25 * 2^24 = 0x400000,
  // the 40 00 00 in the expected bytes.
  f.clock.Advance(std::chrono::milliseconds(250));
  f.srv->Update([&](Tx& tx) {
    tx.SetQuality(ObjectReference("IED1LD0/GGIO1.Ind1.q"), FC::ST, model::Quality(0x8001));
    tx.SetTimestampNow(ObjectReference("IED1LD0/GGIO1.Ind1.t"), FC::ST);
    tx.SetFloat32(ObjectReference("IED1LD0/GGIO1.AnIn1.mag.f"), FC::MX, -1.5f);
  });
  // Quality: 13 bits, bit 0 set, bit 15 dropped. Time: the fake clock's
  // 1 700 000 000.25 s with time quality 0x8A.
  EXPECT_EQ(hexOr(f.Read("IED1LD0", {"GGIO1$ST$Ind1$q", "GGIO1$ST$Ind1$t", "GGIO1$MX$AnIn1$mag$f"})),
            "A4 18 A1 16 84 03 03 80 00 91 08 65 53 F1 00 40 00 00 8A 87 05 08 BF C0 00 00");
}

TEST(Tx, GetReturnsTheStoredValueOrNothing) {
  Fixture f;
  f.srv->Update([&](Tx& tx) {
    const Value* v = tx.Get(ObjectReference("IED1LD0/GGIO1.Ind1.stVal"), FC::ST);
    // A failing ASSERT returns from the lambda only, which is enough to keep the dereference below
    // from running on null.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, Value::NewBool(true));
    // The very object in the model.
    EXPECT_EQ(v, &f.model->devices[0]->nodes[1]->objects[1]->attributes[0].value);
    EXPECT_EQ(tx.Get(ObjectReference("IED1LD0/GGIO1.Ind1"), FC::ST), nullptr);
    EXPECT_EQ(tx.Get(ObjectReference("IED1LD0/GGIO1.Ind1.stVal"), FC::MX), nullptr);
    EXPECT_EQ(tx.Get(ObjectReference("IED1LD0/GGIO1.Nope.stVal"), FC::ST), nullptr);
  });
}

}  // namespace
}  // namespace ostrel::server

namespace ostrel::server {
namespace {

using namespace testing;
using model::ObjectReference;

TEST(Concurrency, ReadsSeeWholeTransactions) {
  // One transaction sets two attributes to the same number; a Read of both
  // in one request must never see them differ, while writes and updates run.
  Fixture f;
  // Both leaves are set in one Update. With one Update for each, a Read could fall between them
  // and see two different numbers.
  auto setBoth = [&](float x) {
    f.srv->Update([&](Tx& tx) {
      tx.SetFloat32(ObjectReference("IED1LD0/GGIO1.AnIn1.mag.f"), FC::MX, x);
      tx.SetFloat32(ObjectReference("IED1LD0/GGIO1.PhV.phsA.cVal.mag.f"), FC::MX, x);
    });
  };
  // Must run before the readers start: AnIn1 begins at 0.5, and a difference in the starting
  // values would be counted as a mismatch.
  setBoth(-1);
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0}, reads{0};
  std::vector<std::string> items{"GGIO1$MX$AnIn1$mag$f", "GGIO1$MX$PhV$phsA$cVal$mag$f"};
  auto content = contentOf(mms::Encode(*mms::ReadItems("IED1LD0", items)).Encode());
  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      Services h(*f.srv);  // one association each
      while (!stop.load()) {
        auto out = h.Handle(mms::Request{1, kServiceRead, content, nullptr});
        // A failed request becomes an error result, which the next line counts as a mismatch, so
        // failures cannot pass unnoticed.
        auto v = out ? readValues(*out) : Result<std::vector<Value>>(Fail(out.error()));
        if (!v || v->size() != 2 || !((*v)[0] == (*v)[1])) ++mismatches;
        // Counted for failed reads too; otherwise the main thread's wait for 1000 reads would
        // never end if every read failed.
        ++reads;
      }
    });
  }
  // Writes an attribute the readers do not compare, so it adds concurrent load without causing
  // mismatches itself.
  std::jthread writer([&] {
    Services h(*f.srv);
    std::vector<std::string> witems{"GGIO1$ST$Ind1$stVal"};
    std::vector<Value> wvalues{Value::NewBool(true)};
    auto wc = contentOf(mms::Encode(*mms::WriteItems("IED1LD0", witems, wvalues)).Encode());
    while (!stop.load()) (void)h.Handle(mms::Request{2, kServiceWrite, wc, nullptr});
  });
  for (int i = 0; i < 2000; ++i) setBoth(static_cast<float>(i));
  while (reads.load() < 1000) std::this_thread::yield();
  // Has to come before the joins: the loops test only this flag, not the jthread stop token, so
  // joining first would block forever.
  stop = true;
  // Destroying a jthread joins it, so after this and the writer's join the mismatch count is
  // final.
  readers.clear();
  writer.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace ostrel::server
