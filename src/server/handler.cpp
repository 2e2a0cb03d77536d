/*
 * Decodes the content of confirmed MMS requests, carries them out on the data model and encodes
 * the responses. Handle selects a method by service number; the method takes names from the
 * request and finds their model nodes through s_.index_. Index and model are used under s_.mu_,
 * held shared for lookups and exclusively for writes. A failed Result ends the whole request,
 * whereas trouble with a single variable of a Read or Write becomes an access failure at that
 * variable's place in the result list.
 */
#include "server/handler.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "asn1/primitives.hpp"
#include "base/text.hpp"
#include "mms/errors.hpp"
#include "server/access.hpp"
#include "server/reporting.hpp"
#include "server/settinggroup.hpp"
#include "value/value_codec.hpp"

namespace ostrel::server {

namespace {

using asn1::Tag;

constexpr Tag kVisibleString = Tag::Universal(26);

// Identify-Response.
constexpr Tag kIdentifyResponse = Tag::Context(2, true);
// Context tags have meaning only inside the element that encloses them, so the same numbers recur
// below: 0 is the vendor name here and the object class in GetNameList.
constexpr Tag kVendorName = Tag::Context(0);
constexpr Tag kModelName = Tag::Context(1);
constexpr Tag kRevision = Tag::Context(2);

// GetNameList-Request and -Response.
constexpr Tag kGetNameList = Tag::Context(1, true);
constexpr Tag kObjectClass = Tag::Context(0, true);
constexpr Tag kBasicObjectClass = Tag::Context(0);
constexpr Tag kObjectScope = Tag::Context(1, true);
constexpr Tag kScopeDomainSpecific = Tag::Context(1);
constexpr Tag kContinueAfter = Tag::Context(2);
constexpr Tag kListOfIdentifier = Tag::Context(0, true);
constexpr Tag kMoreFollows = Tag::Context(1);

// Read-Request and -Response.
constexpr Tag kSpecificationWithResult = Tag::Context(0);
constexpr Tag kVariableAccessSpecification = Tag::Context(1, true);
constexpr Tag kListOfVariable = Tag::Context(0, true);
constexpr Tag kVariableListName = Tag::Context(1, true);
constexpr Tag kRead = Tag::Context(4, true);
constexpr Tag kListOfAccessResult = Tag::Context(1, true);

// Write-Request and -Response.
constexpr Tag kListOfData = Tag::Context(0, true);
constexpr Tag kWrite = Tag::Context(5, true);
constexpr Tag kWriteSuccess = Tag::Context(1);

// GetVariableAccessAttributes-Request and -Response.
constexpr Tag kName = Tag::Context(0, true);
constexpr Tag kGetVariableAccessAttributes = Tag::Context(6, true);
constexpr Tag kMmsDeletable = Tag::Context(0);
constexpr Tag kTypeSpecification = Tag::Context(2, true);

// ISO 9506 basic object classes.
constexpr int64_t kClassNamedVariable = 0;
constexpr int64_t kClassNamedVariableList = 2;
constexpr int64_t kClassDomain = 9;

// Shares a uint8_t with the DataAccessError codes, so it must be a value that none of them uses.
// Zero would not do, because MMS assigns it to object-invalidated.
constexpr uint8_t kSuccess = 255;

Error unrecognizedService() {
  return mms::ToError(mms::ServiceError{mms::RejectConfirmedRequestPDU, mms::RejectUnrecognizedService, true, {}});
}

}  // namespace

Result<std::vector<uint8_t>> handler::Handle(const mms::Request& r) {
  // Tested first so that the log fields are not built when debug logging is off.
  if (s_.log_.Enabled(log::Level::Debug)) {
    s_.log_.Debug("server: request", {{"service", r.service}, {"bytes", r.content.size()}});
  }
  // Read and Write are also given the connection, because selecting or operating a control depends
  // on which client asks.
  switch (r.service) {
    case kServiceGetNameList:
      return getNameList(r.content);
    case kServiceIdentify:
      return identify();
    case kServiceRead:
      return read(r.content, r.conn);
    case kServiceWrite:
      return write(r.content, r.conn);
    case kServiceGetVariableAccessAttributes:
      return getVariableAccessAttributes(r.content);
    case kServiceDefineNamedVariableList:
      return defineNamedVariableList(r.content);
    case kServiceGetNamedVariableListAttributes:
      return getNamedVariableListAttributes(r.content);
    case kServiceDeleteNamedVariableList:
      return deleteNamedVariableList(r.content);
    case kServiceFileOpen:
    case kServiceFileRead:
    case kServiceFileClose:
    case kServiceFileDirectory:
      // Offered only when a file store is configured.
      if (s_.files_) return fileService(r.service, r.content);
      return Fail(unrecognizedService());
    default:
      return Fail(unrecognizedService());
  }
}

Result<std::vector<uint8_t>> handler::identify() const {
  const Identity& id = s_.identity_;
  return asn1::Cons(kIdentifyResponse, asn1::Prim(kVendorName, id.vendor), asn1::Prim(kModelName, id.model),
                    asn1::Prim(kRevision, id.revision))
      .Encode();
}

// ---- GetNameList ----

Result<std::vector<uint8_t>> handler::getNameList(std::span<const uint8_t> content) {
  // The decoder only moves forward, so the parts are taken in the order of the request: class,
  // scope, then the name to continue after.
  asn1::Decoder d(content);
  auto cls = d.Expect(kObjectClass);
  if (!cls) return Fail(std::move(cls).error());
  asn1::Decoder cd(*cls);
  auto basic = cd.Expect(kBasicObjectClass);
  if (!basic) return Fail(std::move(basic).error());
  auto classNumber = asn1::DecodeInt(*basic);
  if (!classNumber) return Fail(std::move(classNumber).error());
  // Stays empty when the scope is not domain-specific; the list of domains does not use it.
  std::string_view domain;
  auto scope = d.Optional(kObjectScope);
  if (!scope) return Fail(std::move(scope).error());
  if (*scope) {
    asn1::Decoder sd(**scope);
    auto dom = sd.Optional(kScopeDomainSpecific);
    if (!dom) return Fail(std::move(dom).error());
    if (*dom) domain = AsText(**dom);
  }
  std::optional<std::string_view> after;
  auto ca = d.Optional(kContinueAfter);
  if (!ca) return Fail(std::move(ca).error());
  if (*ca) after = AsText(**ca);

  // Class 0 pages through the domain's cached list, which stays alive
  // (shared) after the lock is released; the other classes are short lists
  // built here.
  std::shared_ptr<const detail::nameList> cached;
  // Holds copies of the names, so it can be used after the lock is released.
  std::vector<std::string> built;
  {
    std::shared_lock lk(s_.mu_);
    // Another class, or a domain that is not found, leaves both lists empty: the answer is then an
    // empty list and not an error.
    if (*classNumber == kClassNamedVariable) {
      if (const detail::domainIndex* di = findDomain(*s_.index_, domain)) cached = di->names;
    } else if (*classNumber == kClassNamedVariableList) {
      if (const detail::domainIndex* di = findDomain(*s_.index_, domain)) {
        for (const auto& ln : di->ld->nodes) {
          for (const auto& ds : ln->dataSets) built.push_back(ln->name + "$" + ds.name);
        }
      }
    } else if (*classNumber == kClassDomain) {
      for (const auto& ld : s_.model_->devices) built.push_back(ld->name);
    }
  }

  std::span<const std::string> names = cached ? std::span<const std::string>(cached->names) : built;
  // Paging starts at the top without a continue-after name, and also when that name is not in the
  // list.
  size_t start = 0;
  if (after) {
    if (cached) {
      // The cached list carries a map from name to position, which spares a linear search of a
      // long list for every page.
      if (auto it = cached->pos.find(*after); it != cached->pos.end()) start = it->second + 1;
    } else if (auto it = std::find(names.begin(), names.end(), *after); it != names.end()) {
      start = static_cast<size_t>(it - names.begin()) + 1;
    }
  }
  // Cannot underflow: start is at most one past the last position. Continuing after the last name
  // gives 0, an empty final page.
  size_t left = names.size() - start;
  // If the page size were 100, a list of 250 names would go out as 100, 100 and 50, with more
  // following true, true and false. A remainder of exactly one page reports that nothing follows.
  size_t n = std::min(left, kNameListPage);
  asn1::Element list = asn1::ConsEmpty(kListOfIdentifier);
  list.Reserve(n);
  for (size_t i = start; i < start + n; ++i) list.AddWith([&] { return asn1::Prim(kVisibleString, names[i]); });
  return asn1::Cons(kGetNameList, std::move(list), asn1::BoolElem(kMoreFollows, left > kNameListPage)).Encode();
}

// ---- Read ----

void handler::readOne(asn1::Element& results, std::string_view domain, std::string_view item) {
  // Every path below adds exactly one element, because the client matches results to the requested
  // variables by position.
  const detail::domainIndex* di = findDomain(*s_.index_, domain);
  if (di == nullptr) {
    results.AddWith([] { return accessFailure(mms::DataAccessError::ObjectNonExistent); });
    return;
  }
  // Reading an SBO item is an action and not a plain lookup: it attempts the select for the
  // connection in readConn_ and answers with the text that selectSBO returns. It is therefore
  // caught before the ordinary attribute lookup.
  if (auto ci = parseControlItem(item); ci && ci->phase == "SBO") {
    std::string text = s_.selectSBO(controlRef(domain, ci->object), readConn_);
    // Copied because text ends with this block, while results is encoded later by read.
    results.AddWith([&] { return asn1::PrimCopy(Tag::Context(10), AsBytes(text)); });
    return;
  }
  const model::LogicalNode* ln = splitLN(*di, item);
  // A default readTarget tests as false, so an unknown logical node and an unknown item take the
  // same failure path.
  readTarget t = ln ? resolveTarget(*ln, item) : readTarget{};
  if (!t) {
    results.AddWith([] { return accessFailure(mms::DataAccessError::ObjectNonExistent); });
    return;
  }
  results.AddWith([&] { return targetElement(*ln, t); });
}

Result<std::vector<uint8_t>> handler::read(std::span<const uint8_t> content, mms::ServerConn* conn) {
  asn1::Decoder d(content);
  // Decoded only to move past it; the response never includes the access specification.
  auto swr = d.Optional(kSpecificationWithResult);
  if (!swr) return Fail(std::move(swr).error());
  auto access = d.Expect(kVariableAccessSpecification);
  if (!access) return Fail(std::move(access).error());
  // Kept in a member for readOne, which needs it when an SBO item is read. One handler must
  // therefore not run two reads at the same time.
  readConn_ = conn;

  asn1::Decoder sd(*access);
  if (sd.PeekIs(kListOfVariable)) {
    auto list = sd.Expect(kListOfVariable);
    if (!list) return Fail(std::move(list).error());
    asn1::Element results = asn1::ConsEmpty(kListOfAccessResult);
    asn1::Decoder ld(*list);
    // Held over the whole list, so no write can come between two variables of the same request.
    std::shared_lock lk(s_.mu_);
    while (ld.More()) {
      auto seq = ld.Expect(asn1::TagSequence);
      if (!seq) return Fail(std::move(seq).error());
      auto name = decodeVariableName(*seq);
      // A name that does not decode costs only its own entry; the broken sequence tested above
      // ends the whole request, as the decoder cannot tell where the next variable starts.
      if (!name) {
        results.AddWith([] { return accessFailure(mms::DataAccessError::ObjectNonExistent); });
        continue;
      }
      readOne(results, name->domain, name->item);
    }
    // The results reference the model's values: encode before unlocking.
    return asn1::Cons(kRead, std::move(results)).Encode();
  }
  if (sd.PeekIs(kVariableListName)) {
    auto listName = sd.Expect(kVariableListName);
    if (!listName) return Fail(std::move(listName).error());
    asn1::Decoder nd(*listName);
    auto name = decodeObjectName(nd);
    if (!name) return Fail(std::move(name).error());
    asn1::Element results = asn1::ConsEmpty(kListOfAccessResult);
    std::shared_lock lk(s_.mu_);
    auto members = datasetMembers(*s_.model_, name->domain, name->item);
    // A list that is not found gives a response without results.
    if (members) {
      results.Reserve(members->size());
      // Members carry their own domain, which can differ from the domain of the list.
      for (const dsMember& m : *members) readOne(results, m.domain, m.item);
    }
    return asn1::Cons(kRead, std::move(results)).Encode();
  }
  return Fail(Error("server: unsupported read access specification"));
}

// ---- Write ----

uint8_t handler::writeAttribute(std::string_view domain, std::string_view item, mms::Value&& v) {
  // Runs with s_.mu_ held exclusively by write. All checks come before the value is stored, so a
  // refused write leaves the attribute as it was.
  const detail::domainIndex* di = findDomain(*s_.index_, domain);
  model::LogicalNode* ln = di ? splitLN(*di, item) : nullptr;
  if (ln == nullptr) return static_cast<uint8_t>(mms::DataAccessError::ObjectNonExistent);
  model::DataAttribute* a = resolveWrite(*ln, item);
  if (a == nullptr) return static_cast<uint8_t>(mms::DataAccessError::ObjectAccessUnsupported);
  // A setting-group-control-block write that the manager would not carry
  // out is refused before anything is stored.
  std::string_view sgcbAttr;
  if (sgManager* sg = s_.sgcbTarget(domain, item, sgcbAttr)) {
    if (auto refused = sg->Check(sgcbAttr, v)) return static_cast<uint8_t>(*refused);
  }
  if (s_.writeH_) {
    // The hook sees the value before it is stored and can turn it down. A DataAccessError it
    // returns reaches the client unchanged; other errors become ObjectAccessDenied. It is called
    // with the model lock held exclusively, so it must not wait for anything that needs that lock.
    if (auto st = s_.writeH_(*a, v); !st) {
      const auto* code = As<mms::DataAccessError>(st.error());
      return static_cast<uint8_t>(code ? *code : mms::DataAccessError::ObjectAccessDenied);
    }
  }
  a->value = std::move(v);
  return kSuccess;
}

Result<std::vector<uint8_t>> handler::write(std::span<const uint8_t> content, mms::ServerConn* conn) {
  asn1::Decoder d(content);
  auto vars = d.Expect(kListOfVariable);
  if (!vars) return Fail(std::move(vars).error());
  auto data = d.Expect(kListOfData);
  if (!data) return Fail(std::move(data).error());

  // An empty domain marks a variable whose name did not decode.
  std::vector<objectName> targets;
  asn1::Decoder vd(*vars);
  // All names are decoded before the first value is stored, so a malformed sequence here ends the
  // request with nothing written.
  while (vd.More()) {
    auto seq = vd.Expect(asn1::TagSequence);
    if (!seq) return Fail(std::move(seq).error());
    auto name = decodeVariableName(*seq);
    targets.push_back(name ? *name : objectName{});
  }

  asn1::Element results = asn1::ConsEmpty(kWrite);
  asn1::Decoder dd(*data);
  // One exclusive lock covers all values, so a reader that takes the lock never sees a request
  // half applied while it is running.
  std::unique_lock lk(s_.mu_);
  // Names and values arrive as two separate lists and are paired by position; the values drive the
  // loop.
  for (size_t i = 0; dd.More(); ++i) {
    // Values written before a malformed Data element stay written.
    auto v = mms::DecodeData(dd);
    if (!v) return Fail(std::move(v).error());
    // Remains the answer for a value that has no variable at its position or whose variable name
    // did not decode.
    uint8_t code = static_cast<uint8_t>(mms::DataAccessError::ObjectNonExistent);
    if (i < targets.size() && !targets[i].domain.empty()) {
      const objectName& t = targets[i];
      // Controls are tried first. An empty result means the item is not handled as a control, and
      // v, passed without a move, is still intact for the attribute write.
      if (auto ctl = s_.controlWrite(t.domain, t.item, *v, conn)) {
        code = *ctl;
      } else {
        code = writeAttribute(t.domain, t.item, std::move(*v));
        // A stored report-control-block attribute (LN$BR$... / LN$RP$...)
        // goes on to reporting, and a setting-group-control-block
        // attribute (LLN0$SP$SGCB$...) to the domain's setting-group manager.
        if (code == kSuccess) {
          // Must follow the store, since the call passes only the name and the connection, not the
          // value.
          s_.reports_->controlBlockWrite(t.domain, t.item, conn);
          std::string_view sgcbAttr;
          // Completes what Check allowed in writeAttribute: Check judges the value before it is
          // stored, Written is told afterwards.
          if (sgManager* sg = s_.sgcbTarget(t.domain, t.item, sgcbAttr)) sg->Written(sgcbAttr);
        }
      }
    }
    if (code == kSuccess) {
      results.AddWith([] { return asn1::Prim(kWriteSuccess, std::span<const uint8_t>()); });
    } else {
      results.AddWith([&] { return accessFailure(static_cast<mms::DataAccessError>(code)); });
    }
  }
  lk.unlock();
  // Each result is an empty success or an error code and refers to nothing in the model, so unlike
  // in read the encoding can wait until the lock is released.
  return results.Encode();
}

// ---- GetVariableAccessAttributes ----

Result<std::vector<uint8_t>> handler::getVariableAccessAttributes(std::span<const uint8_t> content) {
  asn1::Decoder d(content);
  auto nameContent = d.Expect(kName);
  if (!nameContent) return Fail(std::move(nameContent).error());
  asn1::Decoder nd(*nameContent);
  auto name = decodeObjectName(nd);
  if (!name) return Fail(std::move(name).error());

  // Stays empty when the domain, the logical node or the item is unknown, so all three end in the
  // same error below.
  std::optional<mms::TypeSpec> type;
  {
    std::shared_lock lk(s_.mu_);
    const detail::domainIndex* di = findDomain(*s_.index_, name->domain);
    const model::LogicalNode* ln = di ? splitLN(*di, name->item) : nullptr;
    if (ln != nullptr) type = typeSpecFor(*ln, name->item);
  }
  if (!type) return Fail(mms::ToError(mms::DataAccessError::ObjectNonExistent));
  // The type holds its own copies of the names: encoded without the lock.
  return asn1::Cons(kGetVariableAccessAttributes, asn1::BoolElem(kMmsDeletable, false),
                    asn1::Cons(kTypeSpecification, type->BER()))
      .Encode();
}

}  // namespace ostrel::server
