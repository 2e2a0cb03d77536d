// Controls of every model from our client to our server: what the server's
// control handler receives (the Check bits as the client encodes them
// included), the new status, command terminations, refusals with the cause
// of LastApplError, selections held by another association, Cancel, and
// controls of integer, analogue and step classes.
#include <mutex>

#include <gtest/gtest.h>

#include "integration/live.hpp"
#include "model/control.hpp"

namespace ostrel::integration {
namespace {

using client::ControlError;
using model::AddCause;
using model::CtlModel;

// What the server's handlers were asked, in order.
struct Decisions {
  std::mutex mu;
  std::vector<server::ControlCtx> calls;
  AddCause answer = AddCause::None;

  server::ControlHandler Handler() {
    return [this](const server::ControlCtx& c) {
      std::lock_guard lk(mu);
      calls.push_back(c);
      return answer;
    };
  }
  std::vector<server::ControlCtx> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
};

Value dbpos(model::Dbpos p) { return model::TwoBitValue(static_cast<uint8_t>(p)); }

// A server whose handler of ref records and answers `answer`, a client, and
// the client's control object of ref.
struct OneControl {
  explicit OneControl(const char* ref, AddCause answer = AddCause::None) {
    d.answer = answer;
    live.srv->OnControl(ObjectReference(ref), d.Handler());
    c = live.Dial();
    if (!c) return;
    auto x = c->ControlFor(deadline(), ObjectReference(ref));
    EXPECT_TRUE(x) << x.error().Text();
    if (x) co = std::move(*x);
  }
  Live live;
  Decisions d;
  std::unique_ptr<client::Client> c;
  std::unique_ptr<client::ControlObject> co;
};

TEST(Controls, EveryModelWithEveryOption) {
  struct Case {
    const char* ref;
    CtlModel model;
    // Handler calls: SBOw (select) then Oper for enhanced SBO.
    bool selectCall;
    bool termination;
    Value status;  // stVal after operating with true
  };
  const std::vector<Case> cases = {
      {"IED1LD0/GGIO1.SPCSO1", CtlModel::DirectNormal, false, false, Value::NewBool(true)},
      {"IED1LD0/GGIO1.SPCSO2", CtlModel::SBONormal, false, false, Value::NewBool(true)},
      {"IED1LD0/GGIO1.SPCSO3", CtlModel::DirectEnhanced, false, true, Value::NewBool(true)},
      {"IED1LD0/GGIO1.SPCSO4", CtlModel::SBOEnhanced, true, true, Value::NewBool(true)},
      {"IED1LD0/GGIO1.DPCSO1", CtlModel::DirectNormal, false, false, dbpos(model::Dbpos::On)},
      {"IED1LD0/GGIO1.DPCSO2", CtlModel::SBOEnhanced, true, true, dbpos(model::Dbpos::On)},
  };
  Live live;
  Decisions d;
  for (const Case& k : cases) live.srv->OnControl(ObjectReference(k.ref), d.Handler());
  auto c = live.Dial();
  ASSERT_TRUE(c);

  for (const Case& k : cases) {
    SCOPED_TRACE(k.ref);
    const ObjectReference ref(k.ref);
    auto co = c->ControlFor(deadline(), ref);
    ASSERT_TRUE(co) << co.error().Text();
    EXPECT_EQ((*co)->Model(), k.model);
    ASSERT_TRUE((*co)->CtlValType());
    EXPECT_EQ((*co)->CtlValType()->kind, mms::Type::Boolean);
    const size_t before = d.Calls().size();
    auto watch = (*co)->WatchTermination();
    auto st = (*co)->Operate(deadline(), Value::NewBool(true),
                             {.orCat = model::OrCat::RemoteControl, .orIdent = "scada-1", .interlock = true,
                              .synchro = true});
    ASSERT_TRUE(st) << st.error().Text();
    if (k.termination) {
      auto cause = watch.Wait(deadline());
      ASSERT_TRUE(cause) << cause.error().Text();
      EXPECT_EQ(*cause, AddCause::None);
    }

    auto calls = d.Calls();
    ASSERT_EQ(calls.size() - before, k.selectCall ? 2u : 1u);
    for (size_t i = before; i < calls.size(); ++i) {
      const server::ControlCtx& x = calls[i];
      const bool isSelect = k.selectCall && i == before;
      EXPECT_EQ(x.ref, ref);
      EXPECT_EQ(x.select, isSelect);
      EXPECT_EQ(x.value, Value::NewBool(true));
      EXPECT_EQ(x.origin, model::OrCat::RemoteControl);
      EXPECT_EQ(x.orIdent, "scada-1");
      // A fresh object numbers its first command 1, its SBOw and Oper alike.
      EXPECT_EQ(x.ctlNum, 1);
      EXPECT_FALSE(x.test);
      EXPECT_TRUE(x.interlock);
      EXPECT_TRUE(x.synchro);
    }
    auto stVal = c->Read(deadline(), ref.Child("stVal"), FC::ST);
    ASSERT_TRUE(stVal) << stVal.error().Text();
    EXPECT_EQ(*stVal, k.status);
  }

  // A test command reaches the handler with the flag and changes nothing.
  auto co = c->ControlFor(deadline(), ObjectReference("IED1LD0/GGIO1.SPCSO1"));
  ASSERT_TRUE(co);
  ASSERT_TRUE((*co)->Operate(deadline(), Value::NewBool(false), {.test = true}));
  EXPECT_TRUE(d.Calls().back().test);
  auto stVal = c->Read(deadline(), ObjectReference("IED1LD0/GGIO1.SPCSO1.stVal"), FC::ST);
  ASSERT_TRUE(stVal);
  EXPECT_EQ(*stVal, Value::NewBool(true));
}

// The Check bits the client encodes are the ones the server decodes.
TEST(Controls, CheckBitsRoundTrip) {
  OneControl k("IED1LD0/GGIO1.SPCSO1");
  ASSERT_TRUE(k.co);
  for (bool interlock : {false, true}) {
    for (bool synchro : {false, true}) {
      ASSERT_TRUE(k.co->Operate(deadline(), Value::NewBool(true), {.interlock = interlock, .synchro = synchro}));
      EXPECT_EQ(k.d.Calls().back().interlock, interlock) << interlock << synchro;
      EXPECT_EQ(k.d.Calls().back().synchro, synchro) << interlock << synchro;
    }
  }
}

// A status-only object is not refused by the client: the Oper write goes
// out, and the server refuses it.
TEST(Controls, StatusOnlyObjectIsRefusedByTheServer) {
  OneControl k("IED1LD0/GGIO1.SPCSO5");
  ASSERT_TRUE(k.co);
  EXPECT_EQ(k.co->Model(), CtlModel::StatusOnly);
  EXPECT_FALSE(k.co->CtlValType());
  auto st = k.co->Operate(deadline(), Value::NewBool(true));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "client: control operate failed: not-supported");
  EXPECT_TRUE(k.d.Calls().empty());
}

TEST(Controls, RefusalCarriesLastApplError) {
  struct Case {
    const char* ref;
    AddCause cause;
    std::string text;
    std::string stage;
  };
  const std::vector<Case> cases = {
      {"IED1LD0/GGIO1.SPCSO1", AddCause::BlockedByInterlocking, "client: control operate failed: blocked-by-interlocking",
       "operate"},
      {"IED1LD0/GGIO1.SPCSO2", AddCause::BlockedBySynchrocheck, "client: control operate failed: blocked-by-synchrocheck",
       "operate"},
      {"IED1LD0/GGIO1.SPCSO4", AddCause::BlockedByMode, "client: control select failed: blocked-by-mode", "select"},
      {"IED1LD0/GGIO1.SPCSO3", static_cast<AddCause>(77), "client: control operate failed: addCause(77)", "operate"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ref);
    OneControl one(k.ref, k.cause);
    ASSERT_TRUE(one.co);
    auto st = one.co->Operate(deadline(), Value::NewBool(true));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), k.text);
    const ControlError* ce = As<ControlError>(st.error());
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->stage, k.stage);
    EXPECT_EQ(ce->addCause, k.cause);
    const auto* code = As<mms::DataAccessError>(st.error());
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(*code, mms::DataAccessError::ObjectAccessDenied);
    // The status did not change.
    auto stVal = one.c->Read(deadline(), ObjectReference(k.ref).Child("stVal"), FC::ST);
    ASSERT_TRUE(stVal);
    EXPECT_EQ(*stVal, Value::NewBool(false));
  }
}

// Selections belong to one association; a Cancel gives them up.
TEST(Controls, SelectionHeldByAnotherClientAndCancel) {
  Live live;
  auto a = live.Dial();
  auto b = live.Dial();
  ASSERT_TRUE(a && b);
  const ObjectReference ref("IED1LD0/GGIO1.SPCSO2");
  auto ca = a->ControlFor(deadline(), ref);
  auto cb = b->ControlFor(deadline(), ref);
  ASSERT_TRUE(ca && cb);
  ASSERT_TRUE((*cb)->Select(deadline()));
  auto st = (*ca)->Operate(deadline(), Value::NewBool(true));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "client: control select failed: select-failed");
  EXPECT_EQ(As<ControlError>(st.error())->addCause, AddCause::SelectFailed);
  // The holder cancels; then the other may select and operate.
  ASSERT_TRUE((*cb)->Cancel(deadline(), Value::NewBool(true)));
  ASSERT_TRUE((*ca)->Operate(deadline(), Value::NewBool(true)));

  // With enhanced security: selected with value by B, refused to A with the
  // cause; cancelled by B, A's select goes through.
  const ObjectReference enh("IED1LD0/GGIO1.SPCSO4");
  auto ea = a->ControlFor(deadline(), enh);
  auto eb = b->ControlFor(deadline(), enh);
  ASSERT_TRUE(ea && eb);
  ASSERT_TRUE((*eb)->SelectWithValue(deadline(), Value::NewBool(true)));
  st = (*ea)->Operate(deadline(), Value::NewBool(true));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "client: control select failed: object-already-selected");
  st = (*ea)->Cancel(deadline(), Value::NewBool(true));
  ASSERT_FALSE(st);
  EXPECT_EQ(As<ControlError>(st.error())->addCause, AddCause::LockedByOtherClient);
  EXPECT_EQ(As<ControlError>(st.error())->stage, "cancel");
  ASSERT_TRUE((*eb)->Cancel(deadline(), Value::NewBool(true)));
  ASSERT_TRUE((*ea)->SelectWithValue(deadline(), Value::NewBool(false)));
  // The selection's own Oper uses it; the value differs from the selected one: refused.
  st = (*ea)->Operate(deadline(), Value::NewBool(true));
  ASSERT_FALSE(st);
  EXPECT_EQ(As<ControlError>(st.error())->addCause, AddCause::InconsistentParameters);
  auto stVal = a->Read(deadline(), enh.Child("stVal"), FC::ST);
  ASSERT_TRUE(stVal);
  EXPECT_EQ(*stVal, Value::NewBool(false));
}

// An operate without selection on a select-before-operate object is
// refused by the server without a handler decision, with the cause.
TEST(Controls, OperWithoutSelectionIsRefused) {
  Live live;
  auto c = live.Dial();
  ASSERT_TRUE(c);
  auto co = c->ControlFor(deadline(), ObjectReference("IED1LD0/GGIO1.SPCSO2"));
  ASSERT_TRUE(co);
  auto st = (*co)->Operate(deadline(), Value::NewBool(true), {.model = CtlModel::DirectNormal});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "client: control operate failed: object-not-selected");
  EXPECT_EQ(As<ControlError>(st.error())->addCause, AddCause::ObjectNotSelected);
}

// Integer, analogue and step controls reach the server with their types
// and change the status of their class.
TEST(Controls, IntegerAnalogueAndStepControls) {
  auto m = scl::LoadModel(std::string(OSTREL_SOURCE_DIR) + "/testdata/scl/controls.icd");
  ASSERT_TRUE(m) << m.error().Text();
  Live live(std::shared_ptr<model::Model>(std::move(*m)));
  auto c = live.Dial();
  ASSERT_TRUE(c);
  std::vector<Value> av;
  av.push_back(Value::NewInt64(3));
  av.push_back(Value::NewFloat32(2.5f));
  struct Case {
    std::string object;
    mms::Type kind;
    Value ctlVal;
    std::string status;
    FC fc;
    Value want;
  };
  const std::vector<Case> cases = {
      {"INCSO1", mms::Type::Integer, Value::NewInt64(-4), "stVal", FC::ST, Value::NewInt64(-4)},
      {"APCSO1", mms::Type::Structure, Value::NewStructure(av), "mxVal.f", FC::MX, Value::NewFloat32(2.5f)},
      {"BSCSO1", mms::Type::BitString, model::TwoBitValue(static_cast<uint8_t>(model::Tcmd::Lower)), "valWTr.posVal",
       FC::ST, Value::NewInt64(-1)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.object);
    const ObjectReference ref("CTL1LD0/GGIO1." + k.object);
    auto co = c->ControlFor(deadline(), ref);
    ASSERT_TRUE(co);
    ASSERT_TRUE((*co)->CtlValType());
    EXPECT_EQ((*co)->CtlValType()->kind, k.kind);
    auto watch = (*co)->WatchTermination();
    ASSERT_TRUE((*co)->Operate(deadline(), k.ctlVal));
    if (model::Enhanced((*co)->Model())) {
      auto cause = watch.Wait(deadline());
      ASSERT_TRUE(cause);
      EXPECT_EQ(*cause, AddCause::None);
    }
    auto v = c->Read(deadline(), ObjectReference(ref.String() + "." + k.status), k.fc);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(*v, k.want);
  }
  // A time-activated operate: the client sends operTm as the object's Oper has one.
  auto co = c->ControlFor(deadline(), ObjectReference("CTL1LD0/GGIO1.INCSO2"));
  ASSERT_TRUE(co);
  ASSERT_TRUE((*co)->Operate(deadline(), Value::NewInt64(9)));
  auto v = c->Read(deadline(), ObjectReference("CTL1LD0/GGIO1.INCSO2.stVal"), FC::ST);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Value::NewInt64(9));
}

}  // namespace
}  // namespace ostrel::integration
