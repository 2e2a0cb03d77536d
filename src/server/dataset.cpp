// Datasets as MMS named variable lists (IEC 61850-8-1): the datasets of
// the model, configured or defined by clients, are named by their logical
// device (the domain) and LN$name (the item). Clients define, inspect and
// delete them with DefineNamedVariableList, GetNamedVariableListAttributes
// and DeleteNamedVariableList (ISO 9506-2); Read with a variable list name
// and GetNameList class 2 are in association.cpp.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "server/access.hpp"
#include "server/association.hpp"
#include "server/lcb.hpp"
#include "server/reporting.hpp"

namespace ostrel::server {

namespace {

// The key of a dataset among the client-defined ones.
std::string datasetKey(std::string_view domain, std::string_view item) {
  std::string k;
  k.reserve(domain.size() + 1 + item.size());
  k.append(domain).append("/").append(item);
  return k;
}

Error definitionError(uint8_t code) { return mms::ToError(mms::ServiceError{mms::ErrorClassDefinition, code, false, {}}); }

// ISO 9506 definition error codes.
constexpr uint8_t kObjectUndefined = 1;
constexpr uint8_t kObjectExists = 5;

}  // namespace

// ---- changes of the model's dataset lists ----

// Both run under the exclusive model lock and tell reporting, whose blocks
// see the change in their next report.
void Server::addDataset(model::LogicalNode& ln, model::DataSet ds) {
  ln.dataSets.push_back(std::move(ds));
  DataSetsChanged();
}

bool Server::deleteDataset(std::string_view domain, std::string_view item) {
  size_t sep = item.find('$');
  if (sep == std::string_view::npos) return false;
  const detail::domainIndex* di = findDomain(*index_, domain);
  model::LogicalNode* ln = di ? splitLN(*di, item) : nullptr;
  if (ln == nullptr) return false;
  std::string_view name = item.substr(sep + 1);
  auto it = std::find_if(ln->dataSets.begin(), ln->dataSets.end(),
                         [&](const model::DataSet& ds) { return ds.name == name; });
  if (it == ln->dataSets.end()) return false;
  ln->dataSets.erase(it);
  clientDatasets_.erase(datasetKey(domain, item));
  DataSetsChanged();
  return true;
}

bool Server::datasetDeletable(std::string_view domain, std::string_view item) const {
  return clientDatasets_.contains(datasetKey(domain, item)) && !reports_->usesDataset(domain, item) &&
         !(logs_ && logs_->UsesDataset(domain, item));
}

const std::vector<dsMember>* AssociationHandler::aaDataset(std::string_view name) const {
  auto it = aaDatasets_.find(name);
  return it == aaDatasets_.end() ? nullptr : &it->second;
}

void Server::datasetOwnerEnded(const AssociationHandler* h) {
  std::unique_lock lk(mu_);
  for (auto& [key, owner] : clientDatasets_) {
    if (owner == h) owner = nullptr;
  }
}

// ---- DefineNamedVariableList ----

Result<mms::DefineNamedVariableListResponse> AssociationHandler::DefineNamedVariableList(
    const mms::Caller&, const mms::DefineNamedVariableListRequest& r) {
  const mms::ObjectName& name = r.variableListName;
  const size_t sep = name.item.find('$');
  if (sep == std::string_view::npos && !name.aaSpecific) {
    return Fail(mms::ToError(mms::DataAccessError::ObjectValueInvalid));
  }
  const DatasetLimits& limits = s_.datasetLimits_;
  const Error exhausted =
      mms::ToError(mms::ServiceError{mms::ErrorClassResource, mms::ResourceCapabilityUnavailable, false, {}});
  if (r.listOfVariable.size() > limits.members) return Fail(exhausted);
  // Every member must name data of the model (in any logical device); the
  // model is locked.
  auto membersExist = [&] {
    return std::ranges::all_of(r.listOfVariable, [&](const mms::ObjectName& m) {
      const detail::domainIndex* md = findDomain(*s_.index_, m.domain);
      const model::LogicalNode* mln = md ? splitLN(*md, m.item) : nullptr;
      return mln != nullptr && resolveTarget(*mln, m.item);
    });
  };
  // This association's datasets count against its bound, aa-specific ones too.
  auto mine = [&] {
    size_t n = aaDatasets_.size();
    for (const auto& [key, owner] : s_.clientDatasets_) n += owner == this ? 1 : 0;
    return n;
  };

  if (name.aaSpecific) {
    if (name.item.empty()) return Fail(mms::ToError(mms::DataAccessError::ObjectValueInvalid));
    std::shared_lock lk(s_.mu_);
    if (aaDataset(name.item) != nullptr) return Fail(definitionError(kObjectExists));
    if (!membersExist()) return Fail(definitionError(kObjectUndefined));
    if (mine() >= limits.perAssociation) return Fail(exhausted);
    if (s_.aaDatasets_.fetch_add(1) + s_.clientDatasets_.size() >= limits.perServer) {
      s_.aaDatasets_.fetch_sub(1);
      return Fail(exhausted);
    }
    std::vector<dsMember> members;
    members.reserve(r.listOfVariable.size());
    for (const mms::ObjectName& m : r.listOfVariable) members.push_back(dsMember{std::string(m.domain), std::string(m.item)});
    aaDatasets_.emplace(std::string(name.item), std::move(members));
    return mms::DefineNamedVariableListResponse{};
  }
  model::DataSet ds;
  ds.name = std::string(name.item.substr(sep + 1));
  ds.entries.reserve(r.listOfVariable.size());
  for (const mms::ObjectName& m : r.listOfVariable) ds.entries.push_back(model::FromMMS(m.domain, m.item));

  std::unique_lock lk(s_.mu_);
  const detail::domainIndex* di = findDomain(*s_.index_, name.domain);
  model::LogicalNode* ln = di ? splitLN(*di, name.item) : nullptr;
  if (ln == nullptr) return Fail(mms::ToError(mms::DataAccessError::ObjectNonExistent));
  if (ln->DataSet(ds.name) != nullptr) return Fail(definitionError(kObjectExists));
  if (!membersExist()) return Fail(definitionError(kObjectUndefined));
  if (mine() >= limits.perAssociation || s_.clientDatasets_.size() + s_.aaDatasets_.load() >= limits.perServer) {
    return Fail(exhausted);
  }
  s_.clientDatasets_[datasetKey(name.domain, name.item)] = this;
  s_.addDataset(*ln, std::move(ds));
  return mms::DefineNamedVariableListResponse{};
}

// ---- GetNamedVariableListAttributes ----

Result<mms::GetNamedVariableListAttributesResponse> AssociationHandler::GetNamedVariableListAttributes(
    const mms::Caller&, const mms::GetNamedVariableListAttributesRequest& r) {
  std::optional<std::vector<dsMember>> members;
  bool deletable = false;
  if (r.variableListName.aaSpecific) {
    // Always deletable, by the association that defined it.
    if (const auto* own = aaDataset(r.variableListName.item); own != nullptr && !own->empty()) members = *own;
    deletable = true;
  } else {
    std::shared_lock lk(s_.mu_);
    members = datasetMembers(*s_.model_, r.variableListName.domain, r.variableListName.item);
    deletable = s_.datasetDeletable(r.variableListName.domain, r.variableListName.item);
  }
  // An empty dataset has no members either.
  if (!members) return Fail(mms::ToError(mms::DataAccessError::ObjectNonExistent));

  // The members are copies, kept by the response until it is encoded
  // without the lock.
  auto owned = std::make_shared<const std::vector<dsMember>>(std::move(*members));
  mms::GetNamedVariableListAttributesResponse resp;
  resp.mmsDeletable = deletable;
  resp.listOfVariable.reserve(owned->size());
  for (const dsMember& m : *owned) resp.listOfVariable.push_back(mms::ObjectName{m.domain, m.item});
  resp.storage = std::move(owned);
  return resp;
}

// ---- DeleteNamedVariableList ----

Result<mms::DeleteNamedVariableListResponse> AssociationHandler::DeleteNamedVariableList(
    const mms::Caller&, const mms::DeleteNamedVariableListRequest& r) {
  // The scope of delete and the domain name are not looked at: the lists
  // named are deleted (aa-specific names among this association's own). A list that came with the model or that a report
  // control block uses refuses the whole request (object-access-denied) and
  // nothing is deleted; names of no list are not matched.
  mms::DeleteNamedVariableListResponse resp;
  if (r.listOfVariableListName.empty()) return resp;
  std::unique_lock lk(s_.mu_);
  auto exists = [&](const mms::ObjectName& name) {
    const size_t sep = name.item.find('$');
    const detail::domainIndex* di = sep == std::string_view::npos ? nullptr : findDomain(*s_.index_, name.domain);
    const model::LogicalNode* ln = di ? splitLN(*di, name.item) : nullptr;
    return ln != nullptr && ln->DataSet(name.item.substr(sep + 1)) != nullptr;
  };
  for (const mms::ObjectName& name : r.listOfVariableListName) {
    if (name.aaSpecific || !exists(name)) continue;
    if (!s_.datasetDeletable(name.domain, name.item)) {
      return Fail(mms::ToError(mms::DataAccessError::ObjectAccessDenied));
    }
  }
  for (const mms::ObjectName& name : r.listOfVariableListName) {
    bool deleted = false;
    if (!name.aaSpecific) {
      deleted = s_.deleteDataset(name.domain, name.item);
    } else if (auto it = aaDatasets_.find(name.item); it != aaDatasets_.end()) {
      aaDatasets_.erase(it);
      s_.aaDatasets_.fetch_sub(1);
      deleted = true;
    }
    if (deleted) {
      ++resp.numberMatched;
      ++resp.numberDeleted;
    }
  }
  return resp;
}

}  // namespace ostrel::server
