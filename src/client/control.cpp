// Controls (IEC 61850-7-2 clause 20, IEC 61850-8-1 clause 20): the
// Oper/SBOw structure, selection and operation, and the additional cause
// of a refusal.
#include "client/control.hpp"

#include <string_view>

#include "base/text.hpp"
#include "client/client.hpp"
#include "client/internal.hpp"

namespace ostrel::client {

namespace {

constexpr const char* kSelect = "select";
constexpr const char* kOperate = "operate";

// Time quality of the T member: leap seconds known, no clock failure,
// synchronised, 10 bits of accuracy.
constexpr uint8_t kTimeQuality = 0x8A;

Error controlFailure(model::AddCause cause, const char* stage, std::optional<Error> err) {
  return ToError(ControlError{cause, stage, std::move(err)});
}

}  // namespace

std::string ControlError::Text() const {
  if (addCause != model::AddCause::Unknown && addCause != model::AddCause::None) {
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
  std::string doItem(path[0]);
  doItem += "$CO";
  for (size_t i = 1; i < path.size(); ++i) {
    doItem += '$';
    doItem += path[i];
  }
  auto m = model::CtlModel::DirectNormal;
  if (auto v = Read(ctx, ref.Child("ctlModel"), model::FC::CF)) m = static_cast<model::CtlModel>(static_cast<uint8_t>(v->Int64()));
  return std::make_unique<ControlObject>(*this, ref, m, std::string(ref.LD()), std::move(doItem));
}

ControlObject::ControlObject(Client& c, model::ObjectReference ref, model::CtlModel m, std::string domain,
                             std::string doItem)
    : c_(&c), ref_(std::move(ref)), model_(m), domain_(std::move(domain)), do_(std::move(doItem)) {}

Status ControlObject::Select(const Context& ctx) {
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

Status ControlObject::Operate(const Context& ctx, const mms::Value& ctlVal, const ControlParams& p) {
  if (p.model) model_.store(*p.model);
  const model::CtlModel m = model_.load();
  if (model::HasSelect(m)) {
    if (auto s = doSelect(ctx, m, ctlVal, p); !s) return s;
  }
  return writeStructure(ctx, "$Oper", kOperate, buildOper(ctlVal, p));
}

Status ControlObject::doSelect(const Context& ctx, model::CtlModel m, const mms::Value& ctlVal,
                               const ControlParams& p) {
  if (m == model::CtlModel::SBOEnhanced) return writeStructure(ctx, "$SBOw", kSelect, buildOper(ctlVal, p));
  return Select(ctx);
}

Status ControlObject::writeStructure(const Context& ctx, const char* attr, const char* stage, const mms::Value& v) {
  auto r = detail::writeOne(ctx, detail::mmsConn(*c_), domain_, do_ + attr, v);
  if (!r) return Fail(controlFailure(model::AddCause::Unknown, stage, std::move(r).error()));
  if (*r) return Fail(controlFailure(lastApplError(ctx), stage, mms::ToError(**r)));
  return {};
}

mms::Value ControlObject::buildOper(const mms::Value& ctlVal, const ControlParams& p) {
  uint8_t num = 0;
  {
    std::lock_guard lk(mu_);
    num = ++ctlNum_;  // wraps 255 → 0
  }
  std::vector<mms::Value> origin;
  origin.reserve(2);
  origin.push_back(mms::Value::NewInt64(static_cast<int64_t>(p.orCat)));
  origin.push_back(mms::Value::NewOctetString(p.orIdent));

  mms::Value check = mms::Value::NewBitString(2);
  check.SetBit(0, p.interlock);
  check.SetBit(1, p.synchro);

  std::vector<mms::Value> members;
  members.reserve(6);
  members.push_back(ctlVal);
  members.push_back(mms::Value::NewStructure(std::move(origin)));
  members.push_back(mms::Value::NewUint64(num));
  members.push_back(mms::Value::NewUTCTime(Time::Now(), kTimeQuality));
  members.push_back(mms::Value::NewBool(p.test));
  members.push_back(std::move(check));
  return mms::Value::NewStructure(std::move(members));
}

model::AddCause ControlObject::lastApplError(const Context& ctx) {
  auto values = detail::readOne(ctx, detail::mmsConn(*c_), domain_, "LLN0$ST$LastApplError$AddCause");
  if (!values || values->empty()) return model::AddCause::Unknown;
  return static_cast<model::AddCause>(static_cast<uint8_t>(values->front().Int64()));
}

// ---- command termination ----

struct TerminationWatch::state {
  Mutex mu;
  std::optional<model::AddCause> cause GUARDED_BY(mu);
  Context done = Context::WithCancel(Context());
};

TerminationWatch ControlObject::WatchTermination() {
  auto st = std::make_shared<TerminationWatch::state>();
  const std::string operItem = do_ + "$Oper";
  detail::mmsConn(*c_).OnInformationReport(
      [st, domain = domain_, operItem](const mms::InformationReport& ir) {
        const auto& vars = ir.variableAccessSpecification.listOfVariable;
        bool ours = false;
        std::optional<size_t> lastApplError;
        for (size_t i = 0; i < vars.size(); ++i) {
          if (!vars[i]) continue;
          if (vars[i]->domain == domain && vars[i]->item == operItem) ours = true;
          if (vars[i]->domain.empty() && vars[i]->item == "LastApplError") lastApplError = i;
        }
        if (!ours) return;
        // LastApplError: CntrlObj, Error, Origin, ctlNum, AddCause.
        model::AddCause cause = model::AddCause::None;
        if (lastApplError) {
          std::vector<mms::Value> values;
          (void)ir.listOfAccessResult.DecodeTo(values);
          cause = model::AddCause::Unknown;
          if (*lastApplError < values.size() && values[*lastApplError].Len() >= 5) {
            cause = static_cast<model::AddCause>(values[*lastApplError].Index(4).Int64());
          }
        }
        MutexLock lk(st->mu);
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
  if (st_->cause) return *st_->cause;
  return Fail(ctx.Err().value_or(Error("client: no command termination")));
}

}  // namespace ostrel::client
