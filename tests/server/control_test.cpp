// Handler-level tests of controls within one association: every control
// model, selections and their expiry on a fake clock, the handler's
// decision and LastApplError, the decoded command, Cancel and the SBO
// write. Several associations and command termination: serve_test.cpp.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace ostrel::server {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr const char* kOK = "A5 02 81 00";
constexpr const char* kDenied = "A5 03 80 01 03";

struct Controls : ::testing::Test, Fixture {
  std::string Oper(std::string_view object, Value v, mms::ServerConn* conn = nullptr) {
    return hexOr(Write("IED1LD0", {"CTRL1$CO$" + std::string(object) + "$Oper"}, {std::move(v)}, conn));
  }
  std::string SBOw(std::string_view object, Value v) {
    return hexOr(Write("IED1LD0", {"CTRL1$CO$" + std::string(object) + "$SBOw"}, {std::move(v)}));
  }
  std::string Cancel(std::string_view object) {
    return hexOr(Write("IED1LD0", {"CTRL1$CO$" + std::string(object) + "$Cancel"}, {oper(Value::NewBool(true))}));
  }
  // The text an SBO read answers.
  std::string Select(std::string_view object) {
    auto v = ReadValues("IED1LD0", {"CTRL1$CO$" + std::string(object) + "$SBO"});
    EXPECT_EQ(v.size(), 1u);
    EXPECT_EQ(v.empty() ? Type::None : v[0].Type(), Type::VisibleString);
    return v.empty() ? "<none>" : v[0].Text();
  }
  Value StVal(std::string_view object) { return Get("IED1LD0/CTRL1." + std::string(object) + ".stVal", FC::ST); }

  // Records the commands a handler sees and answers with `answer`.
  void Record(std::string_view object, model::AddCause answer = model::AddCause::None) {
    srv->OnControl(model::ObjectReference("IED1LD0/CTRL1." + std::string(object)), [this, answer](const ControlCtx& c) {
      seen.push_back(c);
      return answer;
    });
  }
  std::vector<ControlCtx> seen;
};

TEST_F(Controls, DirectModelsOperateWithoutSelection) {
  // Status-only (0), direct normal (1), direct enhanced (3) and an object
  // without ctlModel are all operated at once.
  for (std::string object : {"SPCSO0", "SPCSO1", "SPCSO3", "NoModel"}) {
    Record(object);
    EXPECT_EQ(Oper(object, oper(Value::NewBool(true))), kOK) << object;
    EXPECT_EQ(StVal(object), Value::NewBool(true)) << object;
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(Controls, TheHandlerSeesTheDecodedCommand) {
  Record("SPCSO1");
  ASSERT_EQ(Oper("SPCSO1", oper(Value::NewBool(true), 3, "op-7", 42, true, true, false)), kOK);
  ASSERT_EQ(seen.size(), 1u);
  const ControlCtx& c = seen[0];
  EXPECT_EQ(c.ref.String(), "IED1LD0/CTRL1.SPCSO1");
  EXPECT_EQ(c.value, Value::NewBool(true));
  EXPECT_EQ(c.origin, model::OrCat::RemoteControl);
  EXPECT_EQ(c.orIdent, "op-7");
  EXPECT_EQ(c.ctlNum, 42);
  EXPECT_TRUE(c.test);
  EXPECT_TRUE(c.interlock);
  EXPECT_FALSE(c.synchro);
  EXPECT_FALSE(c.select);
  ASSERT_EQ(Oper("SPCSO1", oper(Value::NewBool(false), 0, "", 300, false, false, true)), kOK);
  EXPECT_EQ(seen[1].ctlNum, 300 % 256);
  EXPECT_FALSE(seen[1].interlock);
  EXPECT_TRUE(seen[1].synchro);
}

TEST_F(Controls, ShortOrOddOperStructuresStillReachTheHandler) {
  Record("SPCSO1");
  // Two components only: ctlVal and origin.
  std::vector<Value> origin;
  origin.push_back(Value::NewInt64(5));
  std::vector<Value> two;
  two.push_back(Value::NewBool(true));
  two.push_back(Value::NewStructure(std::move(origin)));
  ASSERT_EQ(Oper("SPCSO1", Value::NewStructure(std::move(two))), kOK);
  // Not a structure: no control value at all.
  ASSERT_EQ(Oper("SPCSO1", Value::NewInt64(1)), kOK);
  // An empty structure.
  ASSERT_EQ(Oper("SPCSO1", Value::NewStructure({})), kOK);
  // A Check that is one bit long carries only the interlock flag.
  Value check = Value::NewBitString(1);
  check.SetBit(0, true);
  std::vector<Value> six;
  six.push_back(Value::NewBool(true));
  six.push_back(Value::NewInt64(1));  // origin that is not a structure
  six.push_back(Value::NewFloat32(7.9f));
  six.push_back(Value::NewBool(true));
  six.push_back(Value::NewInt64(1));  // Test that is not a boolean
  six.push_back(std::move(check));
  ASSERT_EQ(Oper("SPCSO1", Value::NewStructure(std::move(six))), kOK);

  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].value, Value::NewBool(true));
  EXPECT_EQ(seen[0].origin, model::OrCat::AutomaticStation);
  EXPECT_EQ(seen[0].orIdent, "");
  EXPECT_EQ(seen[0].ctlNum, 0);
  EXPECT_FALSE(seen[0].test || seen[0].interlock || seen[0].synchro);
  EXPECT_FALSE(seen[1].value.Present());
  EXPECT_FALSE(seen[2].value.Present());
  EXPECT_EQ(seen[3].origin, model::OrCat::NotSupported);
  EXPECT_EQ(seen[3].ctlNum, 7);
  EXPECT_FALSE(seen[3].test);
  EXPECT_TRUE(seen[3].interlock);
  EXPECT_FALSE(seen[3].synchro);
  EXPECT_EQ(StVal("SPCSO1"), Value::NewBool(true));
}

TEST_F(Controls, SBOWithNormalSecurityNeedsASelectionPerOperate) {
  Record("SPCSO2");
  EXPECT_EQ(Oper("SPCSO2", oper(Value::NewBool(true))), kDenied);
  EXPECT_TRUE(seen.empty());  // refused before the handler
  EXPECT_EQ(StVal("SPCSO2"), Value::NewBool(false));
  EXPECT_EQ(Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  EXPECT_EQ(Oper("SPCSO2", oper(Value::NewBool(true))), kOK);
  EXPECT_EQ(StVal("SPCSO2"), Value::NewBool(true));
  // The operate used the selection up.
  EXPECT_EQ(Oper("SPCSO2", oper(Value::NewBool(false))), kDenied);
  EXPECT_EQ(StVal("SPCSO2"), Value::NewBool(true));
}

TEST_F(Controls, SelectionsExpireAfterThirtySecondsAndRenew) {
  EXPECT_EQ(Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  clock.Advance(20s);
  // Reading SBO again renews it for another 30 seconds.
  EXPECT_EQ(Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  clock.Advance(29s);
  EXPECT_EQ(Oper("SPCSO2", oper(Value::NewBool(true))), kOK);
  EXPECT_EQ(Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  clock.Advance(30s);
  EXPECT_EQ(Oper("SPCSO2", oper(Value::NewBool(false))), kDenied);
  EXPECT_EQ(StVal("SPCSO2"), Value::NewBool(true));
}

TEST_F(Controls, SBOWithEnhancedSecuritySelectsByWriting) {
  Record("SPCSO4");
  EXPECT_EQ(Oper("SPCSO4", oper(Value::NewBool(true))), kDenied);
  EXPECT_EQ(SBOw("SPCSO4", oper(Value::NewBool(true), 2, "me", 1)), kOK);
  EXPECT_EQ(StVal("SPCSO4"), Value::NewBool(false));  // selecting operates nothing
  EXPECT_EQ(Oper("SPCSO4", oper(Value::NewBool(true), 2, "me", 2)), kOK);
  EXPECT_EQ(StVal("SPCSO4"), Value::NewBool(true));
  EXPECT_EQ(Oper("SPCSO4", oper(Value::NewBool(false), 2, "me", 3)), kDenied);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].select);
  EXPECT_EQ(seen[0].ctlNum, 1);
  EXPECT_FALSE(seen[1].select);
  EXPECT_EQ(seen[1].ctlNum, 2);
}

TEST_F(Controls, RefusalSetsLastApplErrorAndChangesNothing) {
  Record("SPCSO1", model::AddCause::BlockedByInterlocking);
  EXPECT_EQ(Oper("SPCSO1", oper(Value::NewBool(true))), kDenied);
  EXPECT_EQ(StVal("SPCSO1"), Value::NewBool(false));
  EXPECT_EQ(Get("IED1LD0/LLN0.LastApplError.AddCause", FC::ST), Value::NewInt64(10));
  EXPECT_EQ(Get("IED1LD0/LLN0.LastApplError.Error", FC::ST), Value::NewInt64(1));
  // The client reads the cause where it looks for it.
  EXPECT_EQ(ReadValues("IED1LD0", {"LLN0$ST$LastApplError$AddCause"})[0], Value::NewInt64(10));

  // A refused SBOw records no selection.
  Record("SPCSO4", model::AddCause::BlockedByMode);
  EXPECT_EQ(SBOw("SPCSO4", oper(Value::NewBool(true))), kDenied);
  EXPECT_EQ(Get("IED1LD0/LLN0.LastApplError.AddCause", FC::ST), Value::NewInt64(8));
  Record("SPCSO4");
  EXPECT_EQ(Oper("SPCSO4", oper(Value::NewBool(true))), kDenied);
}

TEST_F(Controls, RefusalWithoutLastApplErrorIsSkipped) {
  auto m = testModel();
  // A device whose LLN0 has no LastApplError.
  auto& ld1 = *m->devices[1];
  auto& ctrl = addNode(ld1, "CTRL1");
  ctrl.objects.push_back(controllable("SPCSO1", 1));
  Fixture f(m);
  f.srv->OnControl(model::ObjectReference("IED1LD1/CTRL1.SPCSO1"),
                   [](const ControlCtx&) { return model::AddCause::Unknown; });
  EXPECT_EQ(hexOr(f.Write("IED1LD1", {"CTRL1$CO$SPCSO1$Oper"}, {oper(Value::NewBool(true))})), kDenied);
  EXPECT_EQ(f.Get("IED1LD0/LLN0.LastApplError.AddCause", FC::ST), Value::NewInt64(0));
}

TEST_F(Controls, CancelDropsTheSelection) {
  EXPECT_EQ(Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  EXPECT_EQ(Cancel("SPCSO2"), kOK);
  EXPECT_EQ(Oper("SPCSO2", oper(Value::NewBool(true))), kDenied);
  // Cancelling what is not selected succeeds too; the handler is never asked.
  Record("SPCSO4");
  EXPECT_EQ(Cancel("SPCSO4"), kOK);
  EXPECT_TRUE(seen.empty());
}

TEST_F(Controls, WritingTheSBOItemNeverOperates) {
  Record("SPCSO2");
  EXPECT_EQ(hexOr(Write("IED1LD0", {"CTRL1$CO$SPCSO2$SBO"}, {oper(Value::NewBool(true))})), kDenied);
  EXPECT_EQ(StVal("SPCSO2"), Value::NewBool(false));
  // Not even by the holder of a selection, and the selection stays.
  EXPECT_EQ(Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  EXPECT_EQ(hexOr(Write("IED1LD0", {"CTRL1$CO$SPCSO2$SBO"}, {oper(Value::NewBool(true))})), kDenied);
  EXPECT_EQ(StVal("SPCSO2"), Value::NewBool(false));
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(Oper("SPCSO2", oper(Value::NewBool(true))), kOK);
}

TEST_F(Controls, ControlItemsAndTheirReferences) {
  Record("SPCSO1");
  // The last control part is the phase: writing Oper$ctlVal operates with
  // the bare value (no structure, so no control value).
  EXPECT_EQ(hexOr(Write("IED1LD0", {"CTRL1$CO$SPCSO1$Oper$ctlVal"}, {Value::NewBool(true)})), kOK);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].value.Present());
  // The status takes "no value" and reads as false.
  EXPECT_FALSE(StVal("SPCSO1").Present());
  EXPECT_EQ(ReadValues("IED1LD0", {"CTRL1$ST$SPCSO1$stVal"})[0], Value::NewBool(false));
  // A sub-object's reference extends the object's.
  std::string got;
  srv->OnControl(model::ObjectReference("IED1LD0/CTRL1.Pos.sub"), [&](const ControlCtx& c) {
    got = c.ref.String();
    return model::AddCause::None;
  });
  EXPECT_EQ(hexOr(Write("IED1LD0", {"CTRL1$CO$Pos$sub$Oper"}, {oper(Value::NewBool(true))})), kOK);
  EXPECT_EQ(got, "IED1LD0/CTRL1.Pos.sub");
  // An object that is not in the model, in an existing device: accepted,
  // nothing changes. In a missing device: object-non-existent.
  EXPECT_EQ(hexOr(Write("IED1LD0", {"CTRL1$CO$Nope$Oper"}, {oper(Value::NewBool(true))})), kOK);
  EXPECT_EQ(hexOr(Write("IED1LD9", {"CTRL1$CO$SPCSO1$Oper"}, {oper(Value::NewBool(true))})), "A5 03 80 01 0A");
  // CO items that name no phase are written as attributes.
  EXPECT_EQ(hexOr(Write("IED1LD0", {"CTRL1$CO$SPCSO1$Oper2"}, {Value::NewBool(true)})), "A5 03 80 01 09");
  // Every control write is logged at debug level.
  auto lines = logs->With("server: control write");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].Attr("item"), "CTRL1$CO$SPCSO1$Oper$ctlVal");
  EXPECT_EQ(lines[0].Attr("phase"), "Oper");
}

TEST_F(Controls, OneWriteOperatesAndWritesTogether) {
  // A failing control does not stop the other variables of the Write.
  auto r = Write("IED1LD0", {"CTRL1$CO$SPCSO2$Oper", "CTRL1$CO$SPCSO1$Oper", "GGIO1$ST$Ind1$stVal"},
                 {oper(Value::NewBool(true)), oper(Value::NewBool(true)), Value::NewBool(false)});
  EXPECT_EQ(hexOr(r), "A5 07 80 01 03 81 00 81 00");
  EXPECT_EQ(StVal("SPCSO1"), Value::NewBool(true));
  EXPECT_EQ(Get("IED1LD0/GGIO1.Ind1.stVal", FC::ST), Value::NewBool(false));
}

TEST_F(Controls, HandlersCanBeReplaced) {
  srv->OnControl(model::ObjectReference("IED1LD0/CTRL1.SPCSO1"), [](const ControlCtx&) { return model::AddCause::Unknown; });
  EXPECT_EQ(Oper("SPCSO1", oper(Value::NewBool(true))), kDenied);
  srv->OnControl(model::ObjectReference("IED1LD0/CTRL1.SPCSO1"), [](const ControlCtx&) { return model::AddCause::None; });
  EXPECT_EQ(Oper("SPCSO1", oper(Value::NewBool(true))), kOK);
}

TEST_F(Controls, HandlersMayReadTheModel) {
  // Handlers run under the exclusive model lock; reading the model directly is fine.
  srv->OnControl(model::ObjectReference("IED1LD0/CTRL1.SPCSO1"), [this](const ControlCtx&) {
    const auto* a = model->Attribute(model::ObjectReference("IED1LD0/GGIO1.Ind1.stVal"), FC::ST);
    return a && a->value.Bool() ? model::AddCause::None : model::AddCause::BlockedByProcess;
  });
  EXPECT_EQ(Oper("SPCSO1", oper(Value::NewBool(true))), kOK);
}

}  // namespace
}  // namespace ostrel::server
