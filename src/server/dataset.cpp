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

namespace ostrel::server {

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
  DataSetsChanged();
  return true;
}

// ---- DefineNamedVariableList ----

Result<mms::DefineNamedVariableListResponse> AssociationHandler::DefineNamedVariableList(
    const mms::Caller&, const mms::DefineNamedVariableListRequest& r) {
  const mms::ObjectName& name = r.variableListName;
  const size_t sep = name.item.find('$');
  if (sep == std::string_view::npos) return Fail(mms::ToError(mms::DataAccessError::ObjectValueInvalid));
  // Members are taken as named: they are not checked against the model and
  // may name other logical devices.
  model::DataSet ds;
  ds.name = std::string(name.item.substr(sep + 1));
  ds.entries.reserve(r.listOfVariable.size());
  for (const mms::ObjectName& m : r.listOfVariable) ds.entries.push_back(model::FromMMS(m.domain, m.item));

  std::unique_lock lk(s_.mu_);
  const detail::domainIndex* di = findDomain(*s_.index_, name.domain);
  model::LogicalNode* ln = di ? splitLN(*di, name.item) : nullptr;
  if (ln == nullptr) return Fail(mms::ToError(mms::DataAccessError::ObjectNonExistent));
  if (ln->DataSet(ds.name) != nullptr) return Fail(mms::ToError(mms::DataAccessError::ObjectValueInvalid));
  s_.addDataset(*ln, std::move(ds));
  return mms::DefineNamedVariableListResponse{};
}

// ---- GetNamedVariableListAttributes ----

Result<mms::GetNamedVariableListAttributesResponse> AssociationHandler::GetNamedVariableListAttributes(
    const mms::Caller&, const mms::GetNamedVariableListAttributesRequest& r) {
  std::optional<std::vector<dsMember>> members;
  {
    std::shared_lock lk(s_.mu_);
    members = datasetMembers(*s_.model_, r.variableListName.domain, r.variableListName.item);
  }
  // An empty dataset has no members either.
  if (!members) return Fail(mms::ToError(mms::DataAccessError::ObjectNonExistent));

  // The members are copies, kept by the response until it is encoded
  // without the lock.
  auto owned = std::make_shared<const std::vector<dsMember>>(std::move(*members));
  mms::GetNamedVariableListAttributesResponse resp;
  resp.listOfVariable.reserve(owned->size());
  for (const dsMember& m : *owned) resp.listOfVariable.push_back(mms::ObjectName{m.domain, m.item});
  resp.storage = std::move(owned);
  return resp;
}

// ---- DeleteNamedVariableList ----

Result<mms::DeleteNamedVariableListResponse> AssociationHandler::DeleteNamedVariableList(
    const mms::Caller&, const mms::DeleteNamedVariableListRequest& r) {
  // The scope of delete and the domain name are not looked at: the lists
  // named are deleted. The answer counts the names (up to the first that
  // did not decode) and the lists deleted.
  mms::DeleteNamedVariableListResponse resp;
  if (r.listOfVariableListName.empty()) return resp;
  std::unique_lock lk(s_.mu_);
  for (const mms::ObjectName& name : r.listOfVariableListName) {
    ++resp.numberMatched;
    if (s_.deleteDataset(name.domain, name.item)) ++resp.numberDeleted;
  }
  return resp;
}

}  // namespace ostrel::server
