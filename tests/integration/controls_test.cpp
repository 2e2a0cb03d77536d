// Controls of every model from our client to our server: what the server's
// control handler receives, the new status, command terminations, refusals
// with LastApplError, and selections held by another association.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "client/internal.hpp"
#include "integration/live.hpp"
#include "support/received_report.hpp"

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

// Information reports received on the client's MMS connection.
struct Terminations {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ostrel::testing::ReceivedReport> got;

  void Install(client::Client& c) {
    client::detail::mmsConn(c).OnInformationReport([this](const mms::InformationReport& ir) {
      std::lock_guard lk(mu);
      got.push_back(ostrel::testing::ReceivedReport::Of(ir));
      cv.notify_all();
    });
  }
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return got.size() >= n; });
  }
  std::vector<std::string> Names() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& ir : got) out.push_back(ir.varNames.empty() ? "?" : ir.varNames[0]);
    return out;
  }
};

TEST(Controls, EveryModelWithEveryOption) {
  struct Case {
    const char* ref;
    CtlModel model;
    // Handler calls: SBOw (select) then Oper for enhanced SBO.
    bool selectCall;
    bool termination;
  };
  const std::vector<Case> cases = {
      {"IED1LD0/GGIO1.SPCSO1", CtlModel::DirectNormal, false, false},
      {"IED1LD0/GGIO1.SPCSO2", CtlModel::SBONormal, false, false},
      {"IED1LD0/GGIO1.SPCSO3", CtlModel::DirectEnhanced, false, true},
      {"IED1LD0/GGIO1.SPCSO4", CtlModel::SBOEnhanced, true, true},
      {"IED1LD0/GGIO1.DPCSO1", CtlModel::DirectNormal, false, false},
      {"IED1LD0/GGIO1.DPCSO2", CtlModel::SBOEnhanced, true, true},
  };
  Live live;
  Decisions d;
  for (const Case& k : cases) live.srv->OnControl(ObjectReference(k.ref), d.Handler());
  Terminations term;  // outlives the client, whose reader thread fills it
  auto c = live.Dial();
  ASSERT_TRUE(c);
  term.Install(*c);

  std::vector<std::string> wantTerminations;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ref);
    const ObjectReference ref(k.ref);
    auto co = c->ControlFor(deadline(), ref);
    ASSERT_TRUE(co) << co.error().Text();
    EXPECT_EQ((*co)->Model(), k.model);
    const size_t before = d.Calls().size();
    auto st = (*co)->Operate(deadline(), Value::NewBool(true),
                             {.orCat = model::OrCat::RemoteControl, .orIdent = "scada-1", .test = true,
                              .interlock = true, .synchro = true});
    ASSERT_TRUE(st) << st.error().Text();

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
      // A fresh object numbers its first structure 1.
      EXPECT_EQ(x.ctlNum, i - before + 1);
      EXPECT_TRUE(x.test);
      EXPECT_TRUE(x.interlock);
      EXPECT_TRUE(x.synchro);
    }
    auto stVal = c->Read(deadline(), ref.Child("stVal"), FC::ST);
    ASSERT_TRUE(stVal) << stVal.error().Text();
    EXPECT_EQ(*stVal, Value::NewBool(true));
    if (k.termination) {
      model::MMSName n = ref.ToMMS(FC::CO);
      wantTerminations.push_back(n.domain + "/" + n.item + "$Oper");
      ASSERT_TRUE(term.WaitFor(wantTerminations.size()));
    }
  }
  // One more enhanced operate: its termination comes after anything the
  // normal-security objects might have caused.
  auto last = c->ControlFor(deadline(), ObjectReference("IED1LD0/GGIO1.SPCSO3"));
  ASSERT_TRUE(last);
  ASSERT_TRUE((*last)->Operate(deadline(), Value::NewBool(false)));
  wantTerminations.push_back("IED1LD0/GGIO1$CO$SPCSO3$Oper");
  ASSERT_TRUE(term.WaitFor(wantTerminations.size()));
  EXPECT_EQ(term.Names(), wantTerminations);

  // A termination carries the Oper structure as written.
  std::lock_guard lk(term.mu);
  const auto& ir = term.got.back();
  ASSERT_EQ(ir.values.size(), 1u);
  ASSERT_EQ(ir.values[0].Len(), 6u);
  EXPECT_EQ(ir.values[0].Index(0), Value::NewBool(false));
  EXPECT_EQ(ir.values[0].Index(2), Value::NewUint64(1));
  EXPECT_EQ(ir.values[0].Index(1).Index(0), Value::NewInt64(2));  // station control by default
}

// A status-only object is not refused by the client: the Oper write goes
// out and the server answers it.
TEST(Controls, StatusOnlyObjectIsLeftToTheServer) {
  Live live;
  Decisions d;
  live.srv->OnControl(ObjectReference("IED1LD0/GGIO1.SPCSO5"), d.Handler());
  auto c = live.Dial();
  ASSERT_TRUE(c);
  auto co = c->ControlFor(deadline(), ObjectReference("IED1LD0/GGIO1.SPCSO5"));
  ASSERT_TRUE(co);
  EXPECT_EQ((*co)->Model(), CtlModel::StatusOnly);
  ASSERT_TRUE((*co)->Operate(deadline(), Value::NewBool(true)));
  EXPECT_EQ(d.Calls().size(), 1u);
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
    Live live;
    Decisions d;
    d.answer = k.cause;
    live.srv->OnControl(ObjectReference(k.ref), d.Handler());
    auto c = live.Dial();
    ASSERT_TRUE(c);
    auto co = c->ControlFor(deadline(), ObjectReference(k.ref));
    ASSERT_TRUE(co);
    auto st = (*co)->Operate(deadline(), Value::NewBool(true));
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
    auto stVal = c->Read(deadline(), ObjectReference(k.ref).Child("stVal"), FC::ST);
    ASSERT_TRUE(stVal);
    EXPECT_EQ(*stVal, Value::NewBool(false));
  }
}

// Selections belong to one association.
TEST(Controls, SelectionHeldByAnotherClient) {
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
  // The holder operates (and so gives up the selection); then the other may.
  ASSERT_TRUE((*cb)->Operate(deadline(), Value::NewBool(true)));
  ASSERT_TRUE((*ca)->Operate(deadline(), Value::NewBool(false)));
  auto stVal = a->Read(deadline(), ref.Child("stVal"), FC::ST);
  ASSERT_TRUE(stVal);
  EXPECT_EQ(*stVal, Value::NewBool(false));
}

// An operate without selection on a select-before-operate object is
// refused by the server without a handler decision: no cause is recorded,
// and the error names the access failure.
TEST(Controls, OperWithoutSelectionIsRefused) {
  Live live;
  auto c = live.Dial();
  ASSERT_TRUE(c);
  auto co = c->ControlFor(deadline(), ObjectReference("IED1LD0/GGIO1.SPCSO2"));
  ASSERT_TRUE(co);
  auto st = (*co)->Operate(deadline(), Value::NewBool(true), {.model = CtlModel::DirectNormal});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "client: control operate failed: mms: object-access-denied");
  EXPECT_EQ(As<ControlError>(st.error())->addCause, AddCause::Unknown);
}

}  // namespace
}  // namespace ostrel::integration
