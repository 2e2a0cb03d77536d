// Datasets as MMS named variable lists (IEC 61850-8-1): the datasets of
// the model, configured or defined by clients, are named by their logical
// device (the domain) and LN$name (the item). Clients define, inspect and
// delete them with DefineNamedVariableList, GetNamedVariableListAttributes
// and DeleteNamedVariableList (ISO 9506-2); Read with a variable list name
// and GetNameList class 2 are in handler.cpp.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "asn1/primitives.hpp"
#include "server/access.hpp"
#include "server/handler.hpp"

namespace ostrel::server {

namespace {

using asn1::Tag;

constexpr Tag kVisibleString = Tag::Universal(26);

// DefineNamedVariableList-Request and -Response.
constexpr Tag kListOfVariable = Tag::Context(0, true);
constexpr Tag kDefineNamedVariableList = Tag::Context(11);

// GetNamedVariableListAttributes-Response.
constexpr Tag kGetNamedVariableListAttributes = Tag::Context(12, true);
constexpr Tag kMmsDeletable = Tag::Context(0);
constexpr Tag kResponseListOfVariable = Tag::Context(1, true);
constexpr Tag kVariableName = Tag::Context(0, true);
constexpr Tag kDomainSpecific = Tag::Context(1, true);

// DeleteNamedVariableList-Request and -Response.
constexpr Tag kScopeOfDelete = Tag::Context(0);
constexpr Tag kListOfVariableListName = Tag::Context(1, true);
constexpr Tag kDeleteNamedVariableList = Tag::Context(13, true);
constexpr Tag kNumberMatched = Tag::Context(0);
constexpr Tag kNumberDeleted = Tag::Context(1);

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
  DataSetsChanged();
  return true;
}

// ---- DefineNamedVariableList ----

Result<std::vector<uint8_t>> handler::defineNamedVariableList(std::span<const uint8_t> content) {
  asn1::Decoder d(content);
  auto name = decodeObjectName(d);
  if (!name) return Fail(std::move(name).error());
  size_t sep = name->item.find('$');
  if (sep == std::string_view::npos) return Fail(mms::ToError(mms::DataAccessError::ObjectValueInvalid));

  auto list = d.Expect(kListOfVariable);
  if (!list) return Fail(std::move(list).error());
  // Members are taken as named: they are not checked against the model and
  // may name other logical devices.
  model::DataSet ds;
  ds.name = std::string(name->item.substr(sep + 1));
  asn1::Decoder ld(*list);
  while (ld.More()) {
    auto seq = ld.Expect(asn1::TagSequence);
    if (!seq) return Fail(std::move(seq).error());
    auto member = decodeVariableName(*seq);
    if (!member) return Fail(std::move(member).error());
    ds.entries.push_back(model::FromMMS(member->domain, member->item));
  }

  std::unique_lock lk(s_.mu_);
  const detail::domainIndex* di = findDomain(*s_.index_, name->domain);
  model::LogicalNode* ln = di ? splitLN(*di, name->item) : nullptr;
  if (ln == nullptr) return Fail(mms::ToError(mms::DataAccessError::ObjectNonExistent));
  if (ln->DataSet(ds.name) != nullptr) return Fail(mms::ToError(mms::DataAccessError::ObjectValueInvalid));
  s_.addDataset(*ln, std::move(ds));
  lk.unlock();
  return asn1::Prim(kDefineNamedVariableList, std::span<const uint8_t>()).Encode();
}

// ---- GetNamedVariableListAttributes ----

Result<std::vector<uint8_t>> handler::getNamedVariableListAttributes(std::span<const uint8_t> content) {
  asn1::Decoder d(content);
  auto name = decodeObjectName(d);
  if (!name) return Fail(std::move(name).error());
  std::optional<std::vector<dsMember>> members;
  {
    std::shared_lock lk(s_.mu_);
    members = datasetMembers(*s_.model_, name->domain, name->item);
  }
  // An empty dataset has no members either.
  if (!members) return Fail(mms::ToError(mms::DataAccessError::ObjectNonExistent));

  // The members are copies: encoded without the lock.
  asn1::Element list = asn1::ConsEmpty(kResponseListOfVariable);
  list.Reserve(members->size());
  for (const dsMember& m : *members) {
    list.AddWith([&] {
      return asn1::Cons(asn1::TagSequence,
                        asn1::Cons(kVariableName, asn1::Cons(kDomainSpecific, asn1::Prim(kVisibleString, m.domain),
                                                             asn1::Prim(kVisibleString, m.item))));
    });
  }
  return asn1::Cons(kGetNamedVariableListAttributes, asn1::BoolElem(kMmsDeletable, false), std::move(list))
      .Encode();
}

// ---- DeleteNamedVariableList ----

Result<std::vector<uint8_t>> handler::deleteNamedVariableList(std::span<const uint8_t> content) {
  asn1::Decoder d(content);
  // The scope of delete is read and ignored; the domain name [2] is not read.
  auto scope = d.Optional(kScopeOfDelete);
  if (!scope) return Fail(std::move(scope).error());
  auto names = d.Optional(kListOfVariableListName);
  if (!names) return Fail(std::move(names).error());

  uint64_t matched = 0, deleted = 0;
  if (*names) {
    asn1::Decoder nd(**names);
    std::unique_lock lk(s_.mu_);
    // A name that does not decode ends the list without an error; the
    // answer counts what was processed.
    while (nd.More()) {
      auto name = decodeObjectName(nd);
      if (!name) break;
      ++matched;
      if (s_.deleteDataset(name->domain, name->item)) ++deleted;
    }
  }
  return asn1::Cons(kDeleteNamedVariableList, asn1::UintElem(kNumberMatched, matched),
                    asn1::UintElem(kNumberDeleted, deleted))
      .Encode();
}

}  // namespace ostrel::server
