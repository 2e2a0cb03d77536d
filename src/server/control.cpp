// IEC 61850 controls as MMS writes and reads of the CO attributes of a
// controllable data object (IEC 61850-8-1): Oper operates, SBOw selects
// with parameters (enhanced security), a read of SBO selects (normal
// security, answered by the read path), Cancel cancels a selection.
#include <mutex>
#include <shared_mutex>

#include "mms/report.hpp"
#include "server/access.hpp"
#include "server/server.hpp"

namespace ostrel::server {

namespace {

constexpr mms::WriteResult kSuccess = std::nullopt;
constexpr mms::WriteResult kAccessDenied = mms::DataAccessError::ObjectAccessDenied;
constexpr mms::WriteResult kNonExistent = mms::DataAccessError::ObjectNonExistent;

// The written Oper/SBOw structure, read by position: ctlVal, origin
// {orCat, orIdent}, ctlNum, T (not used), Test, Check. Missing components
// leave their fields zero.
ControlCtx decodeOper(model::ObjectReference ref, const mms::Value& v, bool select) {
  ControlCtx ctx;
  ctx.ref = std::move(ref);
  ctx.select = select;
  if (v.Type() != mms::Type::Structure) return ctx;
  const size_t n = v.Len();
  if (n > 0) ctx.value = v.Index(0).Clone();
  if (n > 1 && v.Index(1).Type() == mms::Type::Structure) {
    const mms::Value& origin = v.Index(1);
    if (origin.Len() > 0) ctx.origin = static_cast<model::OrCat>(origin.Index(0).Int64());
    if (origin.Len() > 1) ctx.orIdent = std::string(origin.Index(1).BytesView());
  }
  if (n > 2) ctx.ctlNum = static_cast<uint8_t>(v.Index(2).Int64());
  if (n > 4) ctx.test = v.Index(4).Type() == mms::Type::Boolean && v.Index(4).Bool();
  if (n > 5 && v.Index(5).Type() == mms::Type::BitString) {
    const mms::Value& check = v.Index(5);
    ctx.interlock = check.BitLen() >= 1 && check.Bit(0);
    ctx.synchro = check.BitLen() >= 2 && check.Bit(1);
  }
  return ctx;
}

// The control model number of the object, when it has a ctlModel value.
std::optional<int64_t> ctlModelOf(const model::Model& m, const model::ObjectReference& ref) {
  const model::DataAttribute* a = m.Attribute(ref.Child("ctlModel"), model::FC::CF);
  if (a == nullptr || !a->value.Present()) return std::nullopt;
  return a->value.Int64();
}

// The CommandTermination (IEC 61850-8-1) of a successful operate: an
// InformationReport naming LN$CO$DO...$Oper and carrying the written value.
mms::InformationReport commandTermination(std::string_view domain, std::string_view item, const mms::Value& v) {
  mms::InformationReport r;
  r.variableAccessSpecification.listOfVariable.emplace_back(mms::ObjectName{domain, item});
  (void)r.listOfAccessResult.Add(v);
  return r;
}

}  // namespace

void Server::OnControl(const model::ObjectReference& ref, ControlHandler h) {
  std::unique_lock lk(ctlMu_);
  controls_.insert_or_assign(ref, std::move(h));
}

bool Server::requiresSelection(const model::ObjectReference& ref) const {
  auto m = ctlModelOf(*model_, ref);
  using enum model::CtlModel;
  return m && (*m == static_cast<int64_t>(SBONormal) || *m == static_cast<int64_t>(SBOEnhanced));
}

bool Server::isEnhanced(const model::ObjectReference& ref) const {
  auto m = ctlModelOf(*model_, ref);
  using enum model::CtlModel;
  return m && (*m == static_cast<int64_t>(DirectEnhanced) || *m == static_cast<int64_t>(SBOEnhanced));
}

void Server::applyControl(const ControlCtx& ctx) {
  model::DataAttribute* st = model_->Attribute(ctx.ref.Child("stVal"), model::FC::ST);
  if (st != nullptr && st->children.empty()) st->value = ctx.value.Clone();
}

void Server::setLastApplError(std::string_view domain, model::AddCause cause) {
  model::LogicalDevice* ld = model_->Device(domain);
  model::LogicalNode* lln0 = ld ? ld->Node("LLN0") : nullptr;
  model::DataObject* lae = lln0 ? lln0->Object("LastApplError") : nullptr;
  if (lae == nullptr) return;
  if (model::DataAttribute* a = lae->Attribute("AddCause")) a->value = mms::Value::NewInt64(static_cast<int64_t>(cause));
  if (model::DataAttribute* a = lae->Attribute("Error")) a->value = mms::Value::NewInt64(1);
}

mms::WriteResult Server::controlWrite(std::string_view domain, std::string_view item, const controlItem& ci,
                                     const mms::Value& v, mms::ServerConn* c) {
  if (log_.Enabled(log::Level::Debug)) log_.Debug("server: control write", {{"item", item}, {"phase", ci.phase}});
  if (findDomain(*index_, domain) == nullptr) return kNonExistent;
  model::ObjectReference r = controlRef(domain, ci.object);

  if (ci.phase == "Cancel") {
    if (selectedByOther(r, c)) return kAccessDenied;
    clearSelection(r);
    return kSuccess;
  }
  // Selections are made by reading SBO (or writing SBOw); a write to SBO
  // neither selects nor operates.
  if (ci.phase == "SBO") return kAccessDenied;

  const bool select = ci.phase == "SBOw";
  ControlCtx ctx = decodeOper(r, v, select);
  if (!select && requiresSelection(r) && !isSelectedBy(r, c)) return kAccessDenied;

  ControlHandler h;
  {
    std::shared_lock lk(ctlMu_);
    if (auto it = controls_.find(r); it != controls_.end()) h = it->second;
  }
  const model::AddCause cause = h ? h(ctx) : model::AddCause::None;
  if (cause != model::AddCause::None) {
    setLastApplError(domain, cause);
    return kAccessDenied;
  }

  if (select) {
    // Another association's unexpired selection stands: nothing is recorded.
    return selectSBO(r, c).empty() ? kAccessDenied : kSuccess;
  }
  applyControl(ctx);
  clearSelection(r);
  if (c != nullptr && isEnhanced(r)) {
    // Queued only (never blocks), so it may go out under the model lock; it
    // is queued before the Write response is sent.
    const std::string oper = std::string(ci.object) + "$Oper";
    c->SendUnconfirmed(mms::Encode(commandTermination(domain, oper, v)));
  }
  return kSuccess;
}

}  // namespace ostrel::server
