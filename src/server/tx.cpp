// The update transaction through which the application changes attribute
// values.
#include <mutex>
#include <utility>

#include "server/gocb.hpp"
#include "server/lcb.hpp"
#include "server/reporting.hpp"
#include "server/server.hpp"

namespace ostrel::server {

const mms::Value* Tx::Get(const model::ObjectReference& ref, model::FC fc) const {
  const model::DataAttribute* a = std::as_const(*s_.model_).Attribute(ref, fc);
  return a ? &a->value : nullptr;
}

void Tx::Set(const model::ObjectReference& ref, model::FC fc, mms::Value v) {
  model::DataAttribute* a = s_.model_->Attribute(ref, fc);
  if (a == nullptr || !a->children.empty()) {
    s_.log_.Warn("server: Update to unknown/structured attribute", {{"ref", ref.String()}, {"fc", model::String(fc)}});
    return;
  }
  // A value stored again unchanged is a data update; a changed quality a
  // quality change; any other change a data change.
  using model::ReasonCode;
  const uint8_t trigger = a->value == v ? ReasonCode::kDupd : a->name == "q" ? ReasonCode::kQchg : ReasonCode::kDchg;
  a->value = std::move(v);
  const bool fresh = changed_.insert(ref).second;
  if (trigger == ReasonCode::kDchg && (fresh || triggers_.empty())) return;
  if (auto t = triggers_.find(ref); t != triggers_.end()) {
    t->second |= trigger;
  } else {
    // Set before in this transaction, as a plain data change.
    triggers_.emplace(ref, fresh ? trigger : static_cast<uint8_t>(trigger | ReasonCode::kDchg));
  }
}

bool Tx::Toggle(const model::ObjectReference& ref, model::FC fc) {
  const mms::Value* cur = Get(ref, fc);
  const bool next = !(cur != nullptr && cur->Type() == mms::Type::Boolean && cur->Bool());
  Set(ref, fc, mms::Value::NewBool(next));
  return next;
}

void Tx::SetQuality(const model::ObjectReference& ref, model::FC fc, model::Quality q) { Set(ref, fc, q.Value()); }

void Tx::SetTimestampNow(const model::ObjectReference& ref, model::FC fc) {
  Set(ref, fc, mms::Value::NewUTCTime(s_.clock_->Now(), 0x8A));
}

void Tx::SetFloat32(const model::ObjectReference& ref, model::FC fc, float f) {
  Set(ref, fc, mms::Value::NewFloat32(f));
}

void Server::Update(const std::function<void(Tx&)>& fn) {
  // Made before the lock is taken, so that freeing its set of changed
  // references happens after the lock is released.
  Tx tx(*this);
  std::unique_lock lk(mu_);
  fn(tx);
  // Data-change reports, still under the exclusive lock.
  reports_->dataChange(tx.changed_, tx.triggers_);
  if (logs_) logs_->DataChange(tx.changed_, tx.triggers_);
  if (goose_ && !tx.Changed().empty()) goose_->Changed(*model_, *index_);
}

void Server::updateLocked(const std::function<void(Tx&)>& fn) {
  Tx tx(*this);
  fn(tx);
  reports_->dataChange(tx.changed_, tx.triggers_);
  if (logs_) logs_->DataChange(tx.changed_, tx.triggers_);
  if (goose_ && !tx.Changed().empty()) goose_->Changed(*model_, *index_);
}

}  // namespace ostrel::server
