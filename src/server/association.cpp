// The services of one association that read the model: Identify, the name
// lists, Read and GetVariableAccessAttributes; which services are offered.
#include "server/association.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "mms/errors.hpp"
#include "mms/wire.hpp"
#include "server/access.hpp"
#include "server/control.hpp"
#include "server/lcb.hpp"

namespace ostrel::server {

namespace {

using S = mms::Service;
// The confirmed services served, and those served with a file store. Their
// numbers are also their bits in the Initiate's service support.
constexpr S kServices[] = {S::GetNameList,
                           S::Identify,
                           S::Read,
                           S::Write,
                           S::GetVariableAccessAttributes,
                           S::DefineNamedVariableList,
                           S::GetNamedVariableListAttributes,
                           S::DeleteNamedVariableList};
constexpr S kFileServices[] = {S::FileOpen, S::FileRead, S::FileClose, S::FileDirectory};
constexpr S kJournalServices[] = {S::ReadJournal, S::InitializeJournal};
constexpr size_t kInformationReportBit = 79, kConcludeBit = 83;

}  // namespace

mms::ServiceSupport ServedServices(bool files, bool journals) {
  mms::ServiceSupport s = mms::ServicesOf({kInformationReportBit, kConcludeBit});
  for (S v : kServices) s.bits.SetBit(static_cast<size_t>(v));
  if (files) {
    for (S v : kFileServices) s.bits.SetBit(static_cast<size_t>(v));
  }
  if (journals) {
    for (S v : kJournalServices) s.bits.SetBit(static_cast<size_t>(v));
  }
  return s;
}

Status AssociationHandler::Admit(uint32_t service, size_t bytes) {
  if (s_.log_.Enabled(log::Level::Debug)) s_.log_.Debug("server: request", {{"service", service}, {"bytes", bytes}});
  const auto is = [&](S v) { return static_cast<uint32_t>(v) == service; };
  if (std::ranges::any_of(kServices, is)) return {};
  // The file services are offered only when a file store is configured.
  if (s_.files_ && std::ranges::any_of(kFileServices, is)) return {};
  if (s_.logs_ && std::ranges::any_of(kJournalServices, is)) return {};
  return Fail(mms::UnrecognizedService());
}

Result<mms::IdentifyResponse> AssociationHandler::Identify(const mms::Caller&, const mms::IdentifyRequest&) {
  const Identity& id = s_.identity_;
  return mms::IdentifyResponse{id.vendor, id.model, id.revision};
}

// ---- GetNameList ----

size_t pageRoom(const mms::ServerConn* c) {
  if (c == nullptr || c->MaxPDUSize() <= 0) return SIZE_MAX;
  const auto most = static_cast<size_t>(c->MaxPDUSize());
  return most > kPageFraming ? most - kPageFraming : 0;
}

Result<mms::GetNameListResponse> AssociationHandler::GetNameList(const mms::Caller& c,
                                                                 const mms::GetNameListRequest& r) {
  // Class 0 pages through the domain's cached list, which stays alive
  // (shared) after the lock is released; the other classes are short lists
  // built here.
  std::shared_ptr<const detail::nameList> list;
  if (r.aaSpecific) {
    // Only datasets have aa-specific names here: this association's own.
    auto built = std::make_shared<detail::nameList>();
    if (r.objectClass == mms::kObjectClassNamedVariableList) {
      for (const auto& e : aaDatasets_) built->Add(e.first);
    }
    list = std::move(built);
  } else {
    std::shared_lock lk(s_.mu_);
    if (r.objectClass == mms::kObjectClassNamedVariable) {
      if (const detail::domainIndex* di = findDomain(*s_.index_, r.domain)) list = di->Names();
    } else if (r.objectClass == mms::kObjectClassNamedVariableList) {
      auto built = std::make_shared<detail::nameList>();
      if (const detail::domainIndex* di = findDomain(*s_.index_, r.domain)) {
        for (const auto& ln : di->ld->nodes) {
          for (const auto& ds : ln->dataSets) built->Add(ln->name + "$" + ds.name);
        }
      }
      list = std::move(built);
    } else if (r.objectClass == mms::kObjectClassJournal) {
      auto built = std::make_shared<detail::nameList>();
      if (s_.logs_) {
        for (const std::string& n : s_.logs_->JournalNames(r.domain)) built->Add(n);
      }
      list = std::move(built);
    } else if (r.objectClass == mms::kObjectClassDomain) {
      auto built = std::make_shared<detail::nameList>();
      for (const auto& ld : s_.model_->devices) built->Add(ld->name);
      list = std::move(built);
    }
  }

  const size_t total = list ? list->Size() : 0;
  size_t start = 0;
  if (r.continueAfter && list) {
    if (auto at = list->Find(*r.continueAfter)) start = *at + 1;
  }
  const size_t left = total - start;
  const size_t n = std::min(left, kNameListPage);
  mms::GetNameListResponse resp;
  resp.names.reserve(n);
  // A page also ends where the next name would take the answer past the
  // association's PDU size (but it carries one name at least).
  size_t room = pageRoom(c.conn);
  for (size_t i = start; i < start + n; ++i) {
    const size_t size = asn1::Prim(mms::wire::TagVisibleString, list->Name(i)).Size();
    if (size > room && i > start) break;
    room -= std::min(size, room);
    resp.names.push_back(list->Name(i));
  }
  resp.moreFollows = start + resp.names.size() < total;
  resp.storage = std::move(list);
  return resp;
}

// ---- Read ----

void AssociationHandler::readOne(mms::AccessResults& results, std::string_view domain, std::string_view item,
                                 mms::ServerConn* conn) {
  const detail::domainIndex* di = findDomain(*s_.index_, domain);
  if (di == nullptr) {
    results.AddFailure(mms::DataAccessError::ObjectNonExistent);
    return;
  }
  if (auto ci = parseControlItem(item)) {
    // SBO selects (normal security): the object's reference when the caller
    // now holds the selection, an empty text when it was refused. The other
    // control items are not read.
    (void)results.Add(s_.ctl_->read(domain, item, *ci, conn));
    return;
  }
  const model::LogicalNode* ln = splitLN(*di, item);
  readTarget t = ln ? resolveTarget(*ln, item) : readTarget{};
  if (!t) {
    results.AddFailure(mms::DataAccessError::ObjectNonExistent);
    return;
  }
  results.AddData(targetElement(*ln, t));
}

Result<mms::ReadResponse> AssociationHandler::Read(const mms::Caller& c, const mms::ReadRequest& r) {
  const mms::VariableAccessSpecification& vars = r.variableAccessSpecification;
  mms::ReadResponse resp;
  mms::AccessResults& results = resp.listOfAccessResult;
  // The results are encoded as they are added, from the model's values,
  // under the shared lock: one response shows one state of the model.
  std::shared_lock lk(s_.mu_);
  if (vars.variableListName) {
    const mms::ObjectName& list = *vars.variableListName;
    if (list.aaSpecific) {
      if (const auto* members = aaDataset(list.item)) {
        for (const dsMember& m : *members) readOne(results, m.domain, m.item, c.conn);
      }
      return resp;
    }
    if (auto members = datasetMembers(*s_.model_, list.domain, list.item)) {
      for (const dsMember& m : *members) readOne(results, m.domain, m.item, c.conn);
    }
    return resp;
  }
  for (const std::optional<mms::ObjectName>& v : vars.listOfVariable) {
    if (!v) {
      results.AddFailure(mms::DataAccessError::ObjectNonExistent);
      continue;
    }
    readOne(results, v->domain, v->item, c.conn);
  }
  return resp;
}

// ---- GetVariableAccessAttributes ----

Result<mms::GetVariableAccessAttributesResponse> AssociationHandler::GetVariableAccessAttributes(
    const mms::Caller&, const mms::GetVariableAccessAttributesRequest& r) {
  std::optional<mms::TypeSpec> type;
  {
    std::shared_lock lk(s_.mu_);
    const detail::domainIndex* di = findDomain(*s_.index_, r.name.domain);
    const model::LogicalNode* ln = di ? splitLN(*di, r.name.item) : nullptr;
    if (ln != nullptr) type = typeSpecFor(*ln, r.name.item);
  }
  if (!type) return Fail(mms::ToError(mms::DataAccessError::ObjectNonExistent));
  // The type holds its own copies of the names: encoded without the lock.
  return mms::GetVariableAccessAttributesResponse{false, std::move(*type)};
}

}  // namespace ostrel::server
