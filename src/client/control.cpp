// Controls (IEC 61850-7-2 clause 20, IEC 61850-8-1 clause 20): the
// Oper/SBOw/Cancel structure, selection, operation and cancellation, and
// the additional cause of a refusal.
#include "client/control.hpp"

#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "client/client.hpp"
#include "client/internal.hpp"
#include "client/router.hpp"

namespace ostrel::client {

namespace {

// These words fill the stage of a ControlError and appear in its text, as in "client: control
// select failed: ...".
constexpr const char* kSelect = "select";
constexpr const char* kOperate = "operate";
constexpr const char* kCancel = "cancel";

// Time quality of the T member: leap seconds known, no clock failure,
// synchronised, 10 bits of accuracy.
constexpr uint8_t kTimeQuality = 0x8A;

Error controlFailure(model::AddCause cause, const char* stage, std::optional<Error> err) {
  return ToError(ControlError{cause, stage, std::move(err)});
}

}  // namespace

// A real additional cause takes precedence over the underlying error, whose text is used only when
// the cause says nothing.
std::string ControlError::Text() const {
  if (!model::NoCauseGiven(addCause)) {
    return fmt::format("client: control {} failed: {}", stage, model::String(addCause));
  }
  return fmt::format("client: control {} failed: {}", stage, err ? err->Text() : std::string("<nil>"));
}

Error ToError(const ControlError& ce) {
  if (ce.err) return Error::WithPayload(ce.Text(), ce, *ce.err);
  return Error::WithPayload(ce.Text(), ce);
}

Result<std::unique_ptr<ControlObject>> Client::ControlFor(const Context& ctx, const model::ObjectReference& ref) {
  const std::vector<std::string_view> path = ref.Path();
  if (path.size() < 2) return Fail(Errorf("client: control reference {} must be LD/LN.DO", Quote(ref.String())));
  // Builds the MMS item with the constraint between node and data object: the path GGIO1, SPCSO1
  // becomes "GGIO1$CO$SPCSO1". Attribute suffixes such as "$Oper" are appended to this later.
  std::string doItem(path[0]);
  doItem += "$CO";
  for (size_t i = 1; i < path.size(); ++i) {
    doItem += '$';
    doItem += path[i];
  }
  auto m = model::CtlModel::DirectNormal;
  if (auto v = Read(ctx, ref.Child("ctlModel"), model::FC::CF)) m = static_cast<model::CtlModel>(static_cast<uint8_t>(v->Int64()));
  // The Oper's type gives ctlVal's type (what the common data class
  // controls) and tells whether the object takes time-activated operates.
  std::optional<mms::TypeSpec> oper;
  // A failed type request is not an error here: oper stays empty and the control object is built
  // without a known ctlVal type.
  if (auto t = mc_->GetVariableAccessAttributes(ctx, std::string(ref.LD()), doItem + "$Oper")) oper = std::move(*t);
  return std::make_unique<ControlObject>(*this, ref, m, std::string(ref.LD()), std::move(doItem), std::move(oper));
}

ControlObject::ControlObject(Client& c, model::ObjectReference ref, model::CtlModel m, std::string domain,
                             std::string doItem, std::optional<mms::TypeSpec> oper)
    : c_(&c), ref_(std::move(ref)), model_(m), domain_(std::move(domain)), do_(std::move(doItem)) {
  if (oper && oper->kind == mms::Type::Structure) {
    for (const mms::Component& comp : oper->components) {
      if (comp.name == "ctlVal" && comp.type) ctlVal_ = *comp.type;
      if (comp.name == "operTm") operTm_ = true;
    }
  }
}

// The mutex is held only to copy or store the number, not while the request is under way.
// selected_ is set only once the server has confirmed the selection.
Status ControlObject::Select(const Context& ctx) {
  uint8_t num = 0;
  {
    std::lock_guard lk(mu_);
    num = ctlNum_;
  }
  if (auto s = readSBO(ctx); !s) return s;
  std::lock_guard lk(mu_);
  selected_ = num;
  return {};
}

// Selects by reading SBO. A failed request or an access error gives Unknown with the underlying
// error attached, while an empty result list or empty text gives SelectFailed with none.
Status ControlObject::readSBO(const Context& ctx) {
  auto values = detail::readOne(ctx, detail::mmsConn(*c_), domain_, do_ + "$SBO");
  if (!values) return Fail(controlFailure(model::AddCause::Unknown, kSelect, std::move(values).error()));
  if (!values->empty()) {
    const mms::Value& v = values->front();
    if (auto code = v.AccessError()) return Fail(controlFailure(model::AddCause::Unknown, kSelect, mms::ToError(*code)));
    // The server answers the reference of the object when it selected it,
    // an empty text when it did not.
    if (!v.Text().empty()) return {};
  }
  return Fail(controlFailure(model::AddCause::SelectFailed, kSelect, std::nullopt));
}

// Remembers the number sent in SBOw so that the next Operate repeats it. With ctlNum_ at 4, SBOw
// carries 5 and selected_ becomes 5; Operate then sends Oper with 5 instead of drawing 6. A failed
// write leaves selected_ as it was.
Status ControlObject::SelectWithValue(const Context& ctx, const mms::Value& ctlVal, const ControlParams& p) {
  const uint8_t num = nextNumber();
  if (auto s = writeStructure(ctx, "$SBOw", kSelect, buildCommand(ctlVal, p, num, true)); !s) return s;
  std::lock_guard lk(mu_);
  selected_ = num;
  return {};
}

Status ControlObject::Operate(const Context& ctx, const mms::Value& ctlVal, const ControlParams& p) {
  // A model given in the parameters replaces the stored one, so it also applies to later calls
  // that give none.
  if (p.model) model_.store(*p.model);
  const model::CtlModel m = model_.load();
  std::optional<uint8_t> selected;
  {
    std::lock_guard lk(mu_);
    // The selection is taken out before anything is sent, so it serves one Operate even if that
    // one fails; the next has to select again.
    selected = std::exchange(selected_, std::nullopt);
  }
  // One command, one number: the SBOw and its Oper carry the same.
  uint8_t num = 0;
  // An earlier selection counts only if the model uses select. Otherwise a new number is drawn,
  // and the two select-before-operate models first select by themselves: enhanced by writing SBOw,
  // normal by reading SBO. A failed select returns before Oper is written.
  if (selected && model::HasSelect(m)) {
    num = *selected;
  } else {
    num = nextNumber();
    if (m == model::CtlModel::SBOEnhanced) {
      if (auto s = writeStructure(ctx, "$SBOw", kSelect, buildCommand(ctlVal, p, num, true)); !s) return s;
    } else if (m == model::CtlModel::SBONormal) {
      if (auto s = readSBO(ctx); !s) return s;
    }
  }
  return writeStructure(ctx, "$Oper", kOperate, buildCommand(ctlVal, p, num, true));
}

Status ControlObject::Cancel(const Context& ctx, const mms::Value& ctlVal, const ControlParams& p) {
  uint8_t num = 0;
  {
    std::lock_guard lk(mu_);
    // Cancels under the number of the pending selection, or the latest number drawn when there is
    // none. The selection is forgotten before the write, so it is gone even if the server refuses
    // the cancel.
    num = selected_.value_or(ctlNum_);
    selected_.reset();
  }
  // The final false leaves out the Check member, which the Cancel structure does not have.
  return writeStructure(ctx, "$Cancel", kCancel, buildCommand(ctlVal, p, num, false));
}

Status ControlObject::writeStructure(const Context& ctx, const char* attr, const char* stage, const mms::Value& v) {
  // Taken before the write, so that lastApplError can tell a report caused by this command from
  // one that was already there.
  const uint64_t seen = detail::router(*c_).count();
  auto r = detail::writeOne(ctx, detail::mmsConn(*c_), domain_, do_ + attr, v);
  // An error in r means the request itself failed, so no additional cause is looked up. A code
  // inside r means the server refused the write, and only then is the cause sought.
  if (!r) return Fail(controlFailure(model::AddCause::Unknown, stage, std::move(r).error()));
  if (*r) return Fail(controlFailure(lastApplError(ctx, seen), stage, mms::ToError(**r)));
  return {};
}

// Incrementing under the mutex gives concurrent commands different numbers.
uint8_t ControlObject::nextNumber() {
  std::lock_guard lk(mu_);
  return ++ctlNum_;  // wraps 255 → 0
}

mms::Value ControlObject::buildCommand(const mms::Value& ctlVal, const ControlParams& p, uint8_t num,
                                       bool check) const {
  std::vector<mms::Value> origin;
  origin.reserve(2);
  origin.push_back(mms::Value::NewInt64(static_cast<int64_t>(p.orCat)));
  origin.push_back(mms::Value::NewOctetString(p.orIdent));

  // One reading of the clock serves both T and the default operTm, so the two agree within a
  // command.
  const Time now = Time::Now();
  std::vector<mms::Value> members;
  members.reserve(7);
  // MMS structures are matched by position, so the order must stay ctlVal, operTm if the type has
  // it, origin, ctlNum, T, Test, Check.
  members.push_back(ctlVal);
  if (operTm_) members.push_back(mms::Value::NewUTCTime(p.operTm.value_or(now), kTimeQuality));
  members.push_back(mms::Value::NewStructure(std::move(origin)));
  members.push_back(mms::Value::NewUint64(num));
  members.push_back(mms::Value::NewUTCTime(now, kTimeQuality));
  members.push_back(mms::Value::NewBool(p.test));
  if (check) {
    // IEC 61850-8-1: bit 0 synchrocheck, bit 1 interlock-check.
    mms::Value bits = mms::Value::NewBitString(2);
    bits.SetBit(0, p.synchro);
    bits.SetBit(1, p.interlock);
    members.push_back(std::move(bits));
  }
  return mms::Value::NewStructure(std::move(members));
}

// Prefers the LastApplError report received since seen, provided it concerns this object. The
// closing "$" in the prefix keeps "LD/LN$CO$Pos" from matching a report for "LD/LN$CO$Pos1$Oper".
model::AddCause ControlObject::lastApplError(const Context& ctx, uint64_t seen) {
  // The server sends LastApplError before its answer, so the reader has
  // handed it over by the time the answer is here.
  if (auto lae = detail::router(*c_).since(seen); lae && lae->cntrlObj.starts_with(domain_ + "/" + do_ + "$")) {
    return lae->cause;
  }
  // Without a matching report, the cause is read from the server; if that fails or brings nothing,
  // it is Unknown.
  auto values = detail::readOne(ctx, detail::mmsConn(*c_), domain_, "LLN0$ST$LastApplError$AddCause");
  if (!values || values->empty()) return model::AddCause::Unknown;
  return static_cast<model::AddCause>(static_cast<uint8_t>(values->front().Int64()));
}

// ---- command termination ----

struct TerminationWatch::state {
  Mutex mu;
  std::optional<model::AddCause> cause GUARDED_BY(mu);
  std::shared_ptr<detail::reportRouter::handler> tap;  // keeps the watch listening
  // Serves as a one-time signal: the tap cancels it to wake Wait.
  Context done = Context::WithCancel(Context());
};

// Listening begins here, so call this before Operate; a termination that arrives before the tap is
// set would be missed.
TerminationWatch ControlObject::WatchTermination() {
  auto st = std::make_shared<TerminationWatch::state>();
  const std::string operItem = do_ + "$Oper";
  // The tap holds the state weakly: a watch dropped unanswered stops listening.
  st->tap = detail::router(*c_).tap([weak = std::weak_ptr<TerminationWatch::state>(st), domain = domain_,
                                     operItem](const mms::InformationReport& ir) {
    auto st = weak.lock();
    if (!st) return;
    const auto& vars = ir.variableAccessSpecification.listOfVariable;
    bool ours = false;
    std::optional<size_t> lastApplError;
    for (size_t i = 0; i < vars.size(); ++i) {
      if (!vars[i]) continue;
      if (vars[i]->domain == domain && vars[i]->item == operItem) ours = true;
      // LastApplError has no domain of its own. Its index is kept because the access results stand
      // in the same order as the variables.
      if (vars[i]->domain.empty() && vars[i]->item == "LastApplError") lastApplError = i;
    }
    if (!ours) return;
    // LastApplError: CntrlObj, Error, Origin, ctlNum, AddCause.
    model::AddCause cause = model::AddCause::None;
    // A report naming our Oper without LastApplError is a positive termination and yields None.
    // With LastApplError the cause is its fifth member, or Unknown if the value is absent or has
    // fewer than five members.
    if (lastApplError) {
      std::vector<mms::Value> values;
      (void)ir.listOfAccessResult.DecodeTo(values);
      cause = model::AddCause::Unknown;
      if (*lastApplError < values.size() && values[*lastApplError].Len() >= 5) {
        cause = static_cast<model::AddCause>(values[*lastApplError].Index(4).Int64());
      }
    }
    MutexLock lk(st->mu);
    // The first termination wins; later reports do not overwrite it. The cause is stored before
    // the signal, so a woken Wait finds it.
    if (!st->cause) st->cause = cause;
    st->done.Cancel();
  });
  return TerminationWatch(std::move(st));
}

Result<model::AddCause> TerminationWatch::Wait(const Context& ctx) {
  if (auto d = ctx.Deadline()) {
    st_->done.WaitUntil(*d);
  } else {
    st_->done.Wait();
  }
  MutexLock lk(st_->mu);
  // The cause is checked before the context, so a termination that arrives just as the deadline
  // passes still counts. It is not cleared, so a further Wait returns it again.
  if (st_->cause) return *st_->cause;
  return Fail(ctx.Err().value_or(Error("client: no command termination")));
}

}  // namespace ostrel::client
