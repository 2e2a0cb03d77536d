// IEC 61850 controls as MMS writes and reads of the CO attributes of a
// controllable data object (IEC 61850-7-2 clause 20, IEC 61850-8-1): Oper
// operates, SBOw selects with parameters (enhanced security), a read of SBO
// selects (normal security), Cancel cancels a selection or a time-activated
// operate that waits.
#include "server/control.hpp"

#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

#include "mms/report.hpp"
#include "model/quality.hpp"
#include "server/conform.hpp"

namespace ostrel::server {

namespace {

using model::AddCause;
using model::CtlModel;
using model::FC;
using mms::DataAccessError;
using mms::Value;

constexpr Duration kDefaultSBOTimeout = std::chrono::seconds(30);
constexpr Duration kDefaultOperTimeout = std::chrono::seconds(10);

// LastApplError.Error (IEC 61850-8-1 ControlServiceError).
constexpr int64_t kErrorUnknown = 1;
constexpr int64_t kErrorOperatorTestNotOK = 3;

// The common data classes whose control value and status the server knows
// (IEC 61850-7-3): ctlVal BOOLEAN for SPC and DPC, an integer for INC, ENC
// and ISC, a step command (Tcmd) for BSC and BAC, an AnalogueValue for APC.
enum class cdc : uint8_t { Other, SPC, DPC, INC, ENC, ISC, BSC, APC, BAC };

cdc cdcOf(std::string_view name) {
  if (name == "SPC") return cdc::SPC;
  if (name == "DPC") return cdc::DPC;
  if (name == "INC") return cdc::INC;
  if (name == "ENC") return cdc::ENC;
  if (name == "ISC") return cdc::ISC;
  if (name == "BSC") return cdc::BSC;
  if (name == "APC") return cdc::APC;
  if (name == "BAC") return cdc::BAC;
  return cdc::Other;
}

// The kind ctlVal has in a class, for an object whose CO structure the
// model does not describe (None: any).
mms::Type ctlValKind(cdc k) {
  switch (k) {
    case cdc::SPC:
    case cdc::DPC: return mms::Type::Boolean;
    case cdc::INC:
    case cdc::ENC:
    case cdc::ISC: return mms::Type::Integer;
    case cdc::BSC:
    case cdc::BAC: return mms::Type::BitString;
    case cdc::APC: return mms::Type::Structure;
    case cdc::Other: break;
  }
  return mms::Type::None;
}

// The attribute of o named name under fc, or null.
model::DataAttribute* attributeOf(model::DataObject& o, std::string_view name, FC fc) {
  for (auto& a : o.attributes) {
    if (a.name == name && a.fc == fc) return &a;
  }
  return nullptr;
}

// A CF attribute holding milliseconds, when positive.
std::optional<Duration> millisOf(model::DataObject& o, std::string_view name) {
  const model::DataAttribute* a = attributeOf(o, name, FC::CF);
  if (a == nullptr || !a->value.Present() || a->value.Int64() <= 0) return std::nullopt;
  return std::chrono::milliseconds(a->value.Int64());
}

// The position of a member of the Oper, SBOw or Cancel structure: by name
// when the model describes the structure, else by the IEC 61850-8-1 order
// (operTm taken to be there when the written structure has seven members,
// or six for Cancel, which has no Check).
struct layout {
  std::optional<size_t> ctlVal, operTm, origin, ctlNum, test, check;
};

layout layoutOf(const model::DataAttribute* shape, const Value& v, bool cancel) {
  layout l;
  if (shape != nullptr && !shape->children.empty()) {
    for (size_t i = 0; i < shape->children.size(); ++i) {
      const std::string& n = shape->children[i].name;
      if (n == "ctlVal") l.ctlVal = i;
      else if (n == "operTm") l.operTm = i;
      else if (n == "origin") l.origin = i;
      else if (n == "ctlNum") l.ctlNum = i;
      else if (n == "Test") l.test = i;
      else if (n == "Check") l.check = i;
    }
    return l;
  }
  const size_t withOperTm = cancel ? 6 : 7;
  const size_t at = v.Len() >= withOperTm ? 1 : 0;
  l.ctlVal = 0;
  if (at == 1) l.operTm = 1;
  l.origin = 1 + at;
  l.ctlNum = 2 + at;
  l.test = 4 + at;
  if (!cancel) l.check = 5 + at;
  return l;
}

const Value* member(const Value& v, std::optional<size_t> i) {
  return i && *i < v.Len() ? &v.Index(*i) : nullptr;
}

ControlCtx decode(model::ObjectReference ref, const Value& v, const layout& l, bool select) {
  ControlCtx ctx;
  ctx.ref = std::move(ref);
  ctx.select = select;
  if (v.Type() != mms::Type::Structure) return ctx;
  if (const Value* x = member(v, l.ctlVal)) ctx.value = *x;
  if (const Value* x = member(v, l.operTm); x && x->Type() == mms::Type::UTCTime) ctx.operTm = x->Time();
  if (const Value* x = member(v, l.origin); x && x->Type() == mms::Type::Structure) {
    if (x->Len() > 0) ctx.origin = static_cast<model::OrCat>(x->Index(0).Int64());
    if (x->Len() > 1) ctx.orIdent = std::string(x->Index(1).BytesView());
  }
  if (const Value* x = member(v, l.ctlNum)) ctx.ctlNum = static_cast<uint8_t>(x->Int64());
  if (const Value* x = member(v, l.test)) ctx.test = x->Type() == mms::Type::Boolean && x->Bool();
  if (const Value* x = member(v, l.check); x && x->Type() == mms::Type::BitString) {
    ctx.synchro = x->BitLen() >= 1 && x->Bit(0);
    ctx.interlock = x->BitLen() >= 2 && x->Bit(1);
  }
  return ctx;
}

// The stVal of a behaviour or mode object (Beh, Mod) of a node, if any.
std::optional<int64_t> modeOf(const model::LogicalNode* ln, std::string_view obj) {
  if (ln == nullptr) return std::nullopt;
  const model::DataObject* o = ln->Object(obj);
  if (o == nullptr) return std::nullopt;
  for (const auto& a : o->attributes) {
    if (a.name == "stVal" && a.fc == FC::ST && a.value.Present()) return a.value.Int64();
  }
  return std::nullopt;
}

// True when the node's behaviour or mode, or its device's (LLN0), is
// blocked (2) or off (5): the node takes no commands (IEC 61850-7-4). The
// mode object itself stays controllable, or it could never be switched on.
bool blockedByMode(const model::LogicalDevice& ld, const model::LogicalNode& ln, const model::DataObject& o) {
  if (o.name == "Mod") return false;
  const model::LogicalNode* lln0 = ld.Node("LLN0");
  for (const auto* node : {&ln, lln0}) {
    for (const char* obj : {"Beh", "Mod"}) {
      if (auto m = modeOf(node, obj); m && (*m == 2 || *m == 5)) return true;
    }
  }
  return false;
}

}  // namespace

struct controlManager::object {
  model::ObjectReference ref;  // LD/LN.DO[.SDO...]
  std::string domain;
  std::string objectItem;  // LN$CO$DO[$SDO...]
  model::LogicalDevice* ld = nullptr;
  model::LogicalNode* ln = nullptr;
  model::DataObject* obj = nullptr;
  CtlModel ctlModel = CtlModel::StatusOnly;
  cdc kind = cdc::Other;
  Duration sboTimeout = kDefaultSBOTimeout;
  Duration operTimeout = kDefaultOperTimeout;

  bool enhanced() const { return model::Enhanced(ctlModel); }
  // The CO structure of a phase (Oper, SBOw, Cancel), or null.
  const model::DataAttribute* structure(std::string_view phase) const { return attributeOf(*obj, phase, FC::CO); }
  // MMS item of a phase: LN$CO$DO$Oper.
  std::string item(std::string_view phase) const { return objectItem + "$" + std::string(phase); }
};

struct controlManager::execution {
  object o;
  ControlCtx ctx;
  ControlDecision decision;
  Value oper;  // the written structure, for the command termination
  mms::ServerConn* conn = nullptr;  // the association that operated; alive while this exists
  bool running = false;             // false: waits for its operTm
  uint64_t timer = 0;               // the pending deadline
  uint64_t id = 0;                  // tells a late timer function from a newer execution
};

namespace {

uint64_t nextExecutionID() {
  static std::atomic<uint64_t> n{0};
  return ++n;
}

// The LastApplError value (IEC 61850-8-1): CntrlObj, Error, Origin, ctlNum, AddCause.
Value lastApplError(std::string_view cntrlObj, const ControlCtx& ctx, int64_t error, AddCause cause) {
  std::vector<Value> origin;
  origin.push_back(Value::NewInt64(static_cast<int64_t>(ctx.origin)));
  origin.push_back(Value::NewOctetString(ctx.orIdent));
  std::vector<Value> m;
  m.reserve(5);
  m.push_back(Value::NewVisibleString(cntrlObj));
  m.push_back(Value::NewInt64(error));
  m.push_back(Value::NewStructure(std::move(origin)));
  m.push_back(Value::NewUint64(ctx.ctlNum));
  m.push_back(Value::NewInt64(static_cast<int64_t>(cause)));
  return Value::NewStructure(std::move(m));
}

// An information report of the VMD-specific variable LastApplError, and
// then of (domain, item) with v when v is given (a negative command
// termination). The report views domain and item: they must outlive it.
mms::InformationReport lastApplErrorReport(const Value& lae, std::string_view domain = {},
                                           std::string_view item = {}, const Value* v = nullptr) {
  mms::InformationReport r;
  r.variableAccessSpecification.listOfVariable.emplace_back(mms::ObjectName{"", "LastApplError"});
  (void)r.listOfAccessResult.Add(lae);
  if (v != nullptr) {
    r.variableAccessSpecification.listOfVariable.emplace_back(mms::ObjectName{domain, item});
    (void)r.listOfAccessResult.Add(*v);
  }
  return r;
}

// Stores the command's LastApplError in the device's LLN0.LastApplError,
// member by member as far as the model has them.
void recordLastApplError(model::LogicalDevice& ld, const Value& lae) {
  model::LogicalNode* lln0 = ld.Node("LLN0");
  model::DataObject* o = lln0 ? lln0->Object("LastApplError") : nullptr;
  if (o == nullptr) return;
  static constexpr const char* kMembers[] = {"CntrlObj", "Error", "Origin", "ctlNum", "AddCause"};
  for (size_t i = 0; i < 5; ++i) {
    model::DataAttribute* a = o->Attribute(kMembers[i]);
    if (a == nullptr) continue;
    const Value& v = lae.Index(i);
    if (i == 2) {
      // Origin: orCat, orIdent.
      for (size_t k = 0; k < a->children.size() && k < 2; ++k) {
        if (conformity(a->children[k], v.Index(k)) == std::nullopt) a->children[k].value = v.Index(k);
      }
      continue;
    }
    if (a->kind == mms::Type::Unsigned && v.Type() == mms::Type::Integer) {
      a->value = Value::NewUint64(static_cast<uint64_t>(v.Int64()));
    } else if (a->kind == mms::Type::Integer && v.Type() == mms::Type::Unsigned) {
      a->value = Value::NewInt64(v.Int64());
    } else if (a->children.empty()) {
      a->value = v;
    }
  }
}

bool hasLastApplError(const model::LogicalDevice& ld) {
  const model::LogicalNode* lln0 = ld.Node("LLN0");
  return lln0 != nullptr && lln0->Object("LastApplError") != nullptr;
}

// The Tcmd of a step command; nothing for another value.
std::optional<model::Tcmd> tcmdOf(const Value& v) {
  auto code = model::TwoBitCode(v);
  if (!code) return std::nullopt;
  return static_cast<model::Tcmd>(*code);
}

}  // namespace

controlManager::controlManager(Server& s) : s_(s), timer_(*s.timer_) {}

controlManager::~controlManager() = default;

void controlManager::onControl(const model::ObjectReference& ref, ControlHandler h) {
  std::unique_lock lk(hMu_);
  handlers_.insert_or_assign(ref, std::move(h));
}

std::optional<controlManager::object> controlManager::find(std::string_view domain, std::string_view objectItem) {
  object o;
  o.ref = controlRef(domain, objectItem);
  auto found = s_.model_->Lookup(o.ref, FC::None);
  if (found.kind != model::NodeKind::Object) return std::nullopt;
  o.domain = std::string(domain);
  o.objectItem = std::string(objectItem);
  o.ld = found.device;
  o.ln = found.node;
  o.obj = found.object;
  o.kind = cdcOf(o.obj->cdc);
  if (const model::DataAttribute* m = attributeOf(*o.obj, "ctlModel", FC::CF); m && m->value.Present()) {
    o.ctlModel = static_cast<CtlModel>(static_cast<uint8_t>(m->value.Int64()));
  } else {
    // Without a control model, an object that can be operated is operated directly.
    o.ctlModel = attributeOf(*o.obj, "Oper", FC::CO) ? CtlModel::DirectNormal : CtlModel::StatusOnly;
  }
  if (auto d = millisOf(*o.obj, "sboTimeout")) o.sboTimeout = *d;
  if (auto d = millisOf(*o.obj, "operTimeout")) o.operTimeout = *d;
  return o;
}

ControlDecision controlManager::decide(const ControlCtx& ctx) {
  ControlHandler h;
  {
    std::shared_lock lk(hMu_);
    if (auto it = handlers_.find(ctx.ref); it != handlers_.end()) h = it->second;
  }
  return h ? h(ctx) : ControlDecision{};
}

void controlManager::sweepLocked(Time now) {
  std::erase_if(selections_, [now](const auto& kv) { return !(now < kv.second.expiry); });
}

mms::DataAccessError controlManager::refuse(const object& o, std::string_view phase, const ControlCtx& ctx, refusal r,
                                            mms::ServerConn* c, bool updateModel) {
  if (s_.log_.Enabled(log::Level::Debug)) {
    s_.log_.Debug("server: control refused",
                  {{"ref", o.ref.String()}, {"phase", phase}, {"err", mms::String(r.code)},
                   {"cause", model::String(r.cause)}});
  }
  const bool send = o.enhanced() || hasLastApplError(*o.ld);
  if (!send && !updateModel) return r.code;
  const Value lae = lastApplError(o.domain + "/" + o.item(phase), ctx, ctx.test ? kErrorOperatorTestNotOK : kErrorUnknown,
                                  r.cause);
  if (updateModel) recordLastApplError(*o.ld, lae);
  // Sent by the request's handler: it leaves before the answer.
  if (send && c != nullptr) c->SendUnconfirmed(mms::Encode(lastApplErrorReport(lae)));
  return r.code;
}

mms::WriteResult controlManager::write(std::string_view domain, std::string_view item, const controlItem& ci,
                                       const Value& v, mms::ServerConn* c) {
  if (s_.log_.Enabled(log::Level::Debug)) s_.log_.Debug("server: control write", {{"item", item}, {"phase", ci.phase}});
  if (findDomain(*s_.index_, domain) == nullptr) return DataAccessError::ObjectNonExistent;
  // Only the whole structure of a phase is written, and SBO is read, not written.
  if (item.size() != ci.object.size() + 1 + ci.phase.size() || ci.phase == "SBO") {
    return DataAccessError::ObjectAccessDenied;
  }
  std::optional<object> found = find(domain, ci.object);
  if (!found) return DataAccessError::ObjectNonExistent;
  const object& o = *found;
  const bool cancel = ci.phase == "Cancel";
  const bool select = ci.phase == "SBOw";
  const model::DataAttribute* shape = o.structure(ci.phase);
  ControlCtx ctx = decode(o.ref, v, layoutOf(shape, v, cancel), select);
  auto no = [&](DataAccessError code, AddCause cause) -> mms::WriteResult {
    return refuse(o, ci.phase, ctx, refusal{code, cause}, c, true);
  };

  // The control model must offer the service.
  const bool waiting = [&] {
    auto it = executions_.find(o.ref);
    return it != executions_.end() && !it->second->running;
  }();
  if (o.ctlModel == CtlModel::StatusOnly || (select && o.ctlModel != CtlModel::SBOEnhanced) ||
      (cancel && !model::HasSelect(o.ctlModel) && !waiting)) {
    return no(DataAccessError::ObjectAccessDenied, AddCause::NotSupported);
  }
  // The structure, and ctlVal in it, must have the object's types.
  if (shape != nullptr) {
    if (auto bad = conformity(*shape, v)) return no(*bad, AddCause::InconsistentParameters);
  } else if (v.Type() != mms::Type::Structure || !ctx.value.Present() ||
             (ctlValKind(o.kind) != mms::Type::None && ctx.value.Type() != ctlValKind(o.kind))) {
    return no(DataAccessError::TypeInconsistent, AddCause::InconsistentParameters);
  }

  const Time now = s_.clock_->Now();
  if (cancel) {
    if (auto it = executions_.find(o.ref); it != executions_.end()) {
      execution& e = *it->second;
      if (e.conn != c) return no(DataAccessError::TemporarilyUnavailable, AddCause::LockedByOtherClient);
      if (e.running) return no(DataAccessError::TemporarilyUnavailable, AddCause::CommandAlreadyInExecution);
      // A time-activated operate that waits: it ends here, as cancelled.
      std::unique_ptr<execution> gone = std::move(it->second);
      executions_.erase(it);
      timer_.Cancel(gone->timer);
      terminate(*gone, AddCause::AbortionByCancel, true);
      return std::nullopt;
    }
    std::optional<refusal> why;
    {
      MutexLock lk(selMu_);
      sweepLocked(now);
      auto it = selections_.find(o.ref);
      if (it == selections_.end()) {
        why = refusal{DataAccessError::ObjectAccessDenied, AddCause::ObjectNotSelected};
      } else if (it->second.conn != c) {
        why = refusal{DataAccessError::TemporarilyUnavailable, AddCause::LockedByOtherClient};
      } else {
        selections_.erase(it);
      }
    }
    if (why) return no(why->code, why->cause);
    return std::nullopt;
  }

  if (executions_.contains(o.ref)) {
    return no(DataAccessError::TemporarilyUnavailable, AddCause::CommandAlreadyInExecution);
  }
  if (blockedByMode(*o.ld, *o.ln, *o.obj)) return no(DataAccessError::ObjectAccessDenied, AddCause::BlockedByMode);

  // Values the class allows beyond their type: the range of an integer
  // command, the step limits of a step command.
  auto limit = [&](std::string_view name) -> std::optional<int64_t> {
    const model::DataAttribute* a = attributeOf(*o.obj, name, FC::CF);
    if (a == nullptr || !a->value.Present() || !a->children.empty()) return std::nullopt;
    return a->value.Int64();
  };
  if (o.kind == cdc::INC || o.kind == cdc::ISC) {
    const int64_t x = ctx.value.Int64();
    auto lo = limit("minVal"), hi = limit("maxVal");
    if ((lo && x < *lo) || (hi && x > *hi)) {
      return no(DataAccessError::ObjectValueInvalid, AddCause::InconsistentParameters);
    }
  }
  if (o.kind == cdc::BSC || o.kind == cdc::BAC) {
    auto step = tcmdOf(ctx.value);
    if (!step || *step == model::Tcmd::Reserved) {
      return no(DataAccessError::ObjectValueInvalid, AddCause::InconsistentParameters);
    }
    if (o.kind == cdc::BSC && !select) {
      const model::DataAttribute* pos = s_.model_->Attribute(o.ref.Child("valWTr").Child("posVal"), FC::ST);
      if (pos != nullptr && pos->value.Present()) {
        const int64_t p = pos->value.Int64();
        const int64_t lo = limit("minVal").value_or(-64), hi = limit("maxVal").value_or(63);
        if ((*step == model::Tcmd::Lower && p <= lo) || (*step == model::Tcmd::Higher && p >= hi)) {
          return no(DataAccessError::ObjectAccessDenied, AddCause::StepLimit);
        }
      }
    }
  }

  if (select) {
    bool selected = false;
    {
      MutexLock lk(selMu_);
      sweepLocked(now);
      selected = selections_.contains(o.ref);
    }
    // Selected already, by another association or by this one (a second
    // select is refused until the first is used, cancelled or expires).
    if (selected) return no(DataAccessError::TemporarilyUnavailable, AddCause::ObjectAlreadySelected);
    const ControlDecision d = decide(ctx);
    if (d.cause != AddCause::None) return no(DataAccessError::ObjectAccessDenied, d.cause);
    MutexLock lk(selMu_);
    selections_.insert_or_assign(o.ref, selection{c, now.Add(o.sboTimeout), ctx});
    return std::nullopt;
  }

  // Oper. Select-before-operate: only the association that holds an
  // unexpired selection operates, with enhanced security only with the
  // parameters it selected with; a refused operate ends the selection.
  if (model::HasSelect(o.ctlModel)) {
    std::optional<refusal> why;
    {
      MutexLock lk(selMu_);
      sweepLocked(now);
      auto it = selections_.find(o.ref);
      if (it == selections_.end()) {
        why = refusal{DataAccessError::ObjectAccessDenied, AddCause::ObjectNotSelected};
      } else if (it->second.conn != c) {
        why = refusal{DataAccessError::TemporarilyUnavailable, AddCause::LockedByOtherClient};
      } else if (const auto& w = it->second.withValue;
                 w && (w->value != ctx.value || w->origin != ctx.origin || w->orIdent != ctx.orIdent ||
                       w->ctlNum != ctx.ctlNum || w->test != ctx.test)) {
        selections_.erase(it);
        why = refusal{DataAccessError::ObjectAccessDenied, AddCause::InconsistentParameters};
      }
    }
    if (why) return no(why->code, why->cause);
  }
  const ControlDecision d = decide(ctx);
  {
    // Used by this operate, accepted or not.
    MutexLock lk(selMu_);
    selections_.erase(o.ref);
  }
  if (d.cause != AddCause::None) return no(DataAccessError::ObjectAccessDenied, d.cause);

  if (ctx.operTm && now < *ctx.operTm) {
    // Time activated: accepted now, carried out at operTm.
    auto e = std::make_unique<execution>(execution{o, ctx, d, v, c, false, 0, nextExecutionID()});
    e->timer = timer_.At(*ctx.operTm, [this, ref = o.ref, id = e->id] { activate(ref, id); });
    executions_.insert_or_assign(o.ref, std::move(e));
    return std::nullopt;
  }
  execute(o, std::move(ctx), d, v, c, true);
  return std::nullopt;
}

void controlManager::execute(const object& o, ControlCtx ctx, const ControlDecision& d, const Value& oper,
                             mms::ServerConn* c, bool afterAnswer) {
  if (d.later) {
    auto e = std::make_unique<execution>(execution{o, std::move(ctx), d, oper, c, true, 0, nextExecutionID()});
    e->timer = timer_.At(s_.clock_->Now().Add(o.operTimeout), [this, ref = o.ref, id = e->id] { timeOut(ref, id); });
    executions_.insert_or_assign(o.ref, std::move(e));
    return;
  }
  if (d.apply.value_or(!ctx.test)) applyStatus(o, ctx);
  terminate(execution{o, std::move(ctx), d, oper, c, true, 0, 0}, AddCause::None, afterAnswer);
}

void controlManager::applyStatus(const object& o, const ControlCtx& ctx) {
  s_.updateLocked([&](Tx& tx) {
    const model::Model& m = *s_.model_;
    auto has = [&](const model::ObjectReference& r, FC fc) { return m.Attribute(r, fc) != nullptr; };
    const Value& v = ctx.value;
    FC fc = FC::ST;
    const model::ObjectReference stVal = o.ref.Child("stVal");
    const model::ObjectReference posVal = o.ref.Child("valWTr").Child("posVal");
    const model::ObjectReference transInd = o.ref.Child("valWTr").Child("transInd");
    switch (o.kind) {
      case cdc::SPC:
        if (has(stVal, FC::ST)) tx.Set(stVal, FC::ST, Value::NewBool(v.Bool()));
        break;
      case cdc::DPC:
        if (has(stVal, FC::ST)) {
          tx.Set(stVal, FC::ST, model::TwoBitValue(static_cast<uint8_t>(v.Bool() ? model::Dbpos::On : model::Dbpos::Off)));
        }
        break;
      case cdc::INC:
      case cdc::ENC:
        if (has(stVal, FC::ST)) tx.Set(stVal, FC::ST, Value::NewInt64(v.Int64()));
        break;
      case cdc::ISC:
      case cdc::BSC: {
        const model::DataAttribute* pos = m.Attribute(posVal, FC::ST);
        if (pos == nullptr) break;
        int64_t next = v.Int64();
        if (o.kind == cdc::BSC) {
          next = pos->value.Int64();
          if (auto step = tcmdOf(v); step == model::Tcmd::Lower) --next;
          else if (step == model::Tcmd::Higher) ++next;
        }
        tx.Set(posVal, FC::ST, Value::NewInt64(next));
        if (has(transInd, FC::ST)) tx.Set(transInd, FC::ST, Value::NewBool(false));
        break;
      }
      case cdc::APC: {
        // AnalogueValue: i and f, by name, as far as both have them.
        fc = FC::MX;
        const model::DataAttribute* mx = m.Attribute(o.ref.Child("mxVal"), FC::MX);
        const model::DataAttribute* cv = o.structure("Oper") ? o.structure("Oper")->Child("ctlVal") : nullptr;
        if (mx == nullptr) break;
        for (size_t k = 0; k < v.Len(); ++k) {
          const std::string name = cv != nullptr && k < cv->children.size() ? cv->children[k].name : "f";
          const model::DataAttribute* target = mx->Child(name);
          if (target == nullptr || !target->children.empty()) continue;
          if (conformity(*target, v.Index(k)) == std::nullopt) tx.Set(o.ref.Child("mxVal").Child(name), FC::MX, v.Index(k));
        }
        break;
      }
      case cdc::BAC:
        // A step of an analogue set point has no size the model gives:
        // only the quality and time stamp say that a command was carried out.
        fc = FC::MX;
        break;
      case cdc::Other:
        // An unknown class: a status of the control value's own type.
        if (const model::DataAttribute* st = m.Attribute(stVal, FC::ST);
            st != nullptr && st->children.empty() && conformity(*st, v) == std::nullopt) {
          tx.Set(stVal, FC::ST, v);
        }
        break;
    }
    if (has(o.ref.Child("q"), fc)) tx.SetQuality(o.ref.Child("q"), fc, model::Quality());
    if (has(o.ref.Child("t"), fc)) tx.SetTimestampNow(o.ref.Child("t"), fc);
  });
}

void controlManager::terminate(const execution& e, AddCause cause, bool afterAnswer) {
  // The report's names are views: the texts live here until it is encoded.
  const std::string operItem = e.o.item("Oper");
  if (cause != AddCause::None) {
    const Value lae = lastApplError(e.o.domain + "/" + operItem, e.ctx, kErrorUnknown, cause);
    recordLastApplError(*e.o.ld, lae);
    if (!e.o.enhanced() || e.conn == nullptr) return;
    const mms::InformationReport r = lastApplErrorReport(lae, e.o.domain, operItem, &e.oper);
    if (afterAnswer) e.conn->SendAfterAnswer(mms::Encode(r));
    else e.conn->SendUnconfirmed(mms::Encode(r));
    return;
  }
  if (!e.o.enhanced() || e.conn == nullptr) return;
  mms::InformationReport r;
  r.variableAccessSpecification.listOfVariable.emplace_back(mms::ObjectName{e.o.domain, operItem});
  (void)r.listOfAccessResult.Add(e.oper);
  if (afterAnswer) e.conn->SendAfterAnswer(mms::Encode(r));
  else e.conn->SendUnconfirmed(mms::Encode(r));
}

void controlManager::activate(const model::ObjectReference& ref, uint64_t id) {
  std::unique_lock lk(s_.mu_);
  auto it = executions_.find(ref);
  if (it == executions_.end() || it->second->id != id || it->second->running) return;
  std::unique_ptr<execution> e = std::move(it->second);
  executions_.erase(it);
  // From another thread than any request's: the termination queues behind
  // whatever answer is being made.
  execute(e->o, std::move(e->ctx), e->decision, e->oper, e->conn, false);
}

void controlManager::timeOut(const model::ObjectReference& ref, uint64_t id) {
  std::unique_lock lk(s_.mu_);
  auto it = executions_.find(ref);
  if (it == executions_.end() || it->second->id != id) return;
  std::unique_ptr<execution> e = std::move(it->second);
  executions_.erase(it);
  terminate(*e, AddCause::TimeLimitOver, false);
}

bool controlManager::endOperate(const model::ObjectReference& ref, AddCause cause) {
  std::unique_lock lk(s_.mu_);
  auto it = executions_.find(ref);
  if (it == executions_.end() || !it->second->running) return false;
  std::unique_ptr<execution> e = std::move(it->second);
  executions_.erase(it);
  timer_.Cancel(e->timer);
  if (cause == AddCause::None && e->decision.apply.value_or(!e->ctx.test)) applyStatus(e->o, e->ctx);
  terminate(*e, cause, false);
  return true;
}

mms::Value controlManager::read(std::string_view domain, std::string_view item, const controlItem& ci,
                                mms::ServerConn* c) {
  // The other control items are written, never read; and reading them must
  // not select anything (IEC 61850-8-1).
  if (ci.phase != "SBO" || item.size() != ci.object.size() + 4) {
    return Value::NewDataAccessError(DataAccessError::ObjectAccessDenied);
  }
  std::optional<object> found = find(domain, ci.object);
  if (!found) return Value::NewDataAccessError(DataAccessError::ObjectNonExistent);
  const object& o = *found;
  ControlCtx ctx;
  ctx.ref = o.ref;
  // A refused select answers an empty text; LastApplError says why when
  // the device keeps one (the model is not changed under a read).
  auto no = [&](AddCause cause) {
    (void)refuse(o, "SBO", ctx, refusal{DataAccessError::ObjectAccessDenied, cause}, c, false);
    return Value::NewVisibleString("");
  };
  if (o.ctlModel != CtlModel::SBONormal) return no(AddCause::NotSupported);
  if (executions_.contains(o.ref)) return no(AddCause::CommandAlreadyInExecution);
  if (blockedByMode(*o.ld, *o.ln, *o.obj)) return no(AddCause::BlockedByMode);
  const Time now = s_.clock_->Now();
  {
    MutexLock lk(selMu_);
    sweepLocked(now);
    auto it = selections_.find(o.ref);
    // The holder's own select renews its selection.
    if (it == selections_.end() || it->second.conn == c) {
      selections_.insert_or_assign(o.ref, selection{c, now.Add(o.sboTimeout), std::nullopt});
      return Value::NewVisibleString(o.ref.String());
    }
  }
  return no(AddCause::ObjectAlreadySelected);
}

void controlManager::release(const mms::ServerConn* c) {
  {
    MutexLock lk(selMu_);
    sweepLocked(s_.clock_->Now());
    std::erase_if(selections_, [c](const auto& kv) { return kv.second.conn == c; });
  }
  std::unique_lock lk(s_.mu_);
  for (auto it = executions_.begin(); it != executions_.end();) {
    if (it->second->conn != c) {
      ++it;
      continue;
    }
    timer_.Cancel(it->second->timer);
    it = executions_.erase(it);
  }
}

// ---- the server's entry points ----

void Server::OnControl(const model::ObjectReference& ref, ControlHandler h) { ctl_->onControl(ref, std::move(h)); }

bool Server::EndOperate(const model::ObjectReference& ref, AddCause cause) { return ctl_->endOperate(ref, cause); }

}  // namespace ostrel::server
