// The Write service, in its pieces: decoding the values, locking the
// model, and the write of each item, which is a control command or the
// write of one attribute with its checks (access by FC and valKind, the
// type of the value) and what the stored value sets off (report control
// blocks, setting groups).
#include <mutex>

#include "server/access.hpp"
#include "server/association.hpp"
#include "server/conform.hpp"
#include "server/control.hpp"
#include "server/gocb.hpp"
#include "server/lcb.hpp"
#include "server/reporting.hpp"
#include "server/settinggroup.hpp"

namespace ostrel::server {

// What one Write item names.
struct AssociationHandler::writeTarget {
  enum class Kind : uint8_t {
    NonExistent,  // no such domain or logical node: object-non-existent
    // No attribute (a data object, an FC group, a name that matches
    // nothing) or an array of structures: object-access-unsupported.
    Unsupported,
    Control,      // a control item (LN$CO$DO...$Oper, $SBOw, $SBO, $Cancel)
    Attribute,    // an attribute, a leaf or a structure
  };
  Kind kind = Kind::NonExistent;
  std::string_view domain;
  std::string_view item;
  controlItem control;                        // Control
  model::DataAttribute* attribute = nullptr;  // Attribute
  // An attribute of the domain's setting-group control block: its manager
  // and the attribute's name.
  sgManager* sgcb = nullptr;
  std::string_view sgcbAttribute;
};

Result<mms::WriteResponse> AssociationHandler::Write(const mms::Caller& c, const mms::WriteRequest& r) {
  // A Data element that does not decode ends the request with its error,
  // and nothing of it is written.
  std::vector<mms::Value>& values = values_;
  values.clear();
  if (auto decoded = r.listOfData.DecodeTo(values); !decoded) return Fail(decoded.error());

  mms::WriteResponse resp;
  resp.results.reserve(values.size());
  {
    // One request is one change of the model, control handlers, the write
    // hook, report-control-block and setting-group processing included.
    // Each item is written, or refused, on its own.
    std::unique_lock lk(s_.mu_);
    const std::optional<mms::ObjectName> none;
    for (size_t i = 0; i < values.size(); ++i) {
      // Data beyond the variables have no variable to go to.
      const std::optional<mms::ObjectName>& name = i < r.listOfVariable.size() ? r.listOfVariable[i] : none;
      resp.results.push_back(writeItem(c, name, std::move(values[i])));
    }
  }
  return resp;
}

AssociationHandler::writeTarget AssociationHandler::resolveWriteTarget(std::string_view domain,
                                                                       std::string_view item) {
  writeTarget t;
  t.domain = domain;
  t.item = item;
  if (auto ci = parseControlItem(item)) {
    t.kind = writeTarget::Kind::Control;
    t.control = *ci;
    return t;
  }
  const detail::domainIndex* di = findDomain(*s_.index_, domain);
  model::LogicalNode* ln = di ? splitLN(*di, item) : nullptr;
  if (ln == nullptr) return t;
  t.attribute = resolveWrite(*ln, item);
  if (t.attribute == nullptr || (t.attribute->kind == mms::Type::Array && !t.attribute->children.empty())) {
    t.kind = writeTarget::Kind::Unsupported;
    return t;
  }
  t.kind = writeTarget::Kind::Attribute;
  t.sgcb = s_.sgcbTarget(domain, item, t.sgcbAttribute);
  return t;
}

mms::WriteResult AssociationHandler::writeItem(const mms::Caller& c, const std::optional<mms::ObjectName>& name,
                                               mms::Value&& v) {
  // A variable whose name did not decode, and a VMD-specific one.
  if (!name || name->domain.empty()) return mms::DataAccessError::ObjectNonExistent;
  const writeTarget t = resolveWriteTarget(name->domain, name->item);
  switch (t.kind) {
    case writeTarget::Kind::NonExistent:
      return mms::DataAccessError::ObjectNonExistent;
    case writeTarget::Kind::Unsupported:
      return mms::DataAccessError::ObjectAccessUnsupported;
    case writeTarget::Kind::Control:
      return s_.ctl_->write(t.domain, t.item, t.control, v, c.conn);
    case writeTarget::Kind::Attribute:
      break;
  }
  if (auto refused = refuseWrite(t, v, c.conn)) return refused;
  store(*t.attribute, std::move(v));
  afterWrite(c, t);
  return std::nullopt;
}

namespace {

// True when clients may not write the attribute (IEC 61850-7-2 / 8-1): status
// and measured values change only with the process, control data only
// through the control services; an attribute the SCL makes read-only
// (valKind RO) never; and the control model only where the SCL says it may
// be set (valKind Set), since rewriting it would bypass the selection.
bool writeDenied(const model::DataAttribute& a) {
  switch (a.fc) {
    case model::FC::ST:
    case model::FC::MX:
    case model::FC::CO:
      return true;
    default:
      break;
  }
  if (a.name == "ctlModel" && a.fc == model::FC::CF && a.valKind != model::ValKind::Set) return true;
  return readOnly(a);
}

}  // namespace

std::optional<mms::DataAccessError> AssociationHandler::refuseWrite(const writeTarget& t, const mms::Value& v,
                                                                    const mms::ServerConn* writer) {
  if (writeDenied(*t.attribute)) return mms::DataAccessError::ObjectAccessDenied;
  // A value of another type or size, or out of range, changes nothing.
  if (auto bad = conformity(*t.attribute, v)) return bad;
  // A report-control-block write that reporting would not carry out (a
  // block another association holds, an enabled block, a bad value), and
  // a setting-group-control-block write that the manager would not carry
  // out, are refused before anything is stored.
  if (auto refused = s_.reports_->checkWrite(t.domain, t.item, writer, v)) return refused;
  if (s_.logs_) {
    if (auto refused = s_.logs_->CheckWrite(t.domain, t.item, v)) return refused;
  }
  if (t.sgcb != nullptr) {
    if (auto refused = t.sgcb->Check(t.sgcbAttribute, v)) return refused;
  }
  // The application's write hook: its DataAccessError, or
  // object-access-denied for any other error.
  if (s_.writeH_) {
    if (auto st = s_.writeH_(*t.attribute, v); !st) {
      const auto* code = As<mms::DataAccessError>(st.error());
      return code ? *code : mms::DataAccessError::ObjectAccessDenied;
    }
  }
  return std::nullopt;
}

void AssociationHandler::afterWrite(const mms::Caller& c, const writeTarget& t) {
  // A report-control-block attribute (LN$BR$... / LN$RP$...) goes on to
  // reporting, a setting-group-control-block attribute (LLN0$SP$SGCB$...)
  // to the domain's setting-group manager.
  s_.reports_->controlBlockWrite(t.domain, t.item, c.conn);
  if (s_.logs_) s_.logs_->Written(t.domain, t.item);
  if (t.sgcb != nullptr) t.sgcb->Written(t.sgcbAttribute);
  // GoEna of a GoCB; and any attribute may be a member of a published dataset.
  if (s_.goose_) {
    s_.goose_->Written(t.domain, t.item);
    s_.goose_->Changed(*s_.model_, *s_.index_);
  }
}

}  // namespace ostrel::server
