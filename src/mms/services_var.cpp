#include "mms/services_var.hpp"

#include "asn1/decoder.hpp"
#include "asn1/primitives.hpp"
#include "base/text.hpp"
#include "value/value_codec.hpp"

namespace ostrel::mms {

namespace {

using asn1::Tag;

constexpr Tag kVisibleString = Tag::Universal(26);

// Confirmed-service choices (ISO 9506-2), request and response alike.
constexpr Tag kGetNameList = Tag::Context(1, true);
constexpr Tag kIdentifyRequest = Tag::Context(2);
constexpr Tag kIdentifyResponse = Tag::Context(2, true);
constexpr Tag kRead = Tag::Context(4, true);
constexpr Tag kWrite = Tag::Context(5, true);
constexpr Tag kGetVariableAccessAttributes = Tag::Context(6, true);
constexpr Tag kGetNamedVariableListAttributes = Tag::Context(12, true);

// Identify-Response.
constexpr Tag kVendorName = Tag::Context(0);
constexpr Tag kModelName = Tag::Context(1);
constexpr Tag kRevision = Tag::Context(2);

// GetNameList-Request and -Response.
constexpr Tag kObjectClass = Tag::Context(0, true);
constexpr Tag kBasicObjectClass = Tag::Context(0);
constexpr Tag kObjectScope = Tag::Context(1, true);
constexpr Tag kScopeVmdSpecific = Tag::Context(0);
constexpr Tag kScopeDomainSpecific = Tag::Context(1);
constexpr Tag kContinueAfter = Tag::Context(2);
constexpr Tag kListOfIdentifier = Tag::Context(0, true);
constexpr Tag kNameListMoreFollows = Tag::Context(1);

// Read-Request and -Response; VariableAccessSpecification.
constexpr Tag kVariableAccessSpecification = Tag::Context(1, true);
constexpr Tag kListOfVariable = Tag::Context(0, true);
constexpr Tag kVariableListName = Tag::Context(1, true);
constexpr Tag kReadResponseSpecification = Tag::Context(0, true);
constexpr Tag kListOfAccessResult = Tag::Context(1, true);

// Write-Request and -Response.
constexpr Tag kListOfData = Tag::Context(0, true);
constexpr Tag kWriteFailure = Tag::Context(0);

// GetVariableAccessAttributes-Request and -Response.
constexpr Tag kName = Tag::Context(0, true);
constexpr Tag kMmsDeletable = Tag::Context(0);
constexpr Tag kAddress = Tag::Context(1, true);
constexpr Tag kTypeSpecification = Tag::Context(2, true);

// GetNamedVariableListAttributes-Response.
constexpr Tag kListOfVariableAttributes = Tag::Context(1, true);
constexpr Tag kVariableSpecificationName = Tag::Context(0, true);

// The content of the response element, which must carry tag.
Result<asn1::Decoder> open(std::span<const uint8_t> response, Tag tag) {
  asn1::Decoder d(response);
  auto content = d.Expect(tag);
  if (!content) return Fail(std::move(content).error());
  return asn1::Decoder(*content);
}

Status skipOptional(asn1::Decoder& d, Tag tag) {
  auto r = d.Optional(tag);
  if (!r) return Fail(std::move(r).error());
  return {};
}

// The text of an optional primitive, empty when it is missing.
Status optionalText(asn1::Decoder& d, Tag tag, std::string& out) {
  auto r = d.Optional(tag);
  if (!r) return Fail(std::move(r).error());
  if (*r) out.assign(AsText(**r));
  return {};
}

asn1::Element listOfVariable(std::string_view domain, std::span<const std::string> items) {
  asn1::Element list = asn1::ConsEmpty(kListOfVariable);
  list.Reserve(items.size());
  for (const std::string& item : items) {
    list.AddWith([&] { return VariableEntry(domain, item); });
  }
  return list;
}

}  // namespace

asn1::Element IdentifyRequest() { return asn1::Prim(kIdentifyRequest, std::span<const uint8_t>()); }

Result<IdentifyResult> ParseIdentifyResponse(std::span<const uint8_t> response) {
  auto d = open(response, kIdentifyResponse);
  if (!d) return Fail(std::move(d).error());
  IdentifyResult r;
  if (auto st = optionalText(*d, kVendorName, r.vendor); !st) return Fail(std::move(st).error());
  if (auto st = optionalText(*d, kModelName, r.model); !st) return Fail(std::move(st).error());
  if (auto st = optionalText(*d, kRevision, r.revision); !st) return Fail(std::move(st).error());
  return r;
}

asn1::Element GetNameListRequest(int objectClass, std::string_view domain,
                                 std::optional<std::string_view> continueAfter) {
  asn1::Element scope = domain.empty()
                            ? asn1::Cons(kObjectScope, asn1::Prim(kScopeVmdSpecific, std::span<const uint8_t>()))
                            : asn1::Cons(kObjectScope, asn1::Prim(kScopeDomainSpecific, domain));
  std::optional<asn1::Element> after;
  if (continueAfter) after = asn1::Prim(kContinueAfter, *continueAfter);
  return asn1::Cons(kGetNameList, asn1::Cons(kObjectClass, asn1::IntElem(kBasicObjectClass, objectClass)),
                    std::move(scope), std::move(after));
}

Result<NameListPage> ParseGetNameListResponse(std::span<const uint8_t> response) {
  auto d = open(response, kGetNameList);
  if (!d) return Fail(std::move(d).error());
  auto list = d->Expect(kListOfIdentifier);
  if (!list) return Fail(std::move(list).error());
  NameListPage page;
  asn1::Decoder names(*list);
  while (names.More()) {
    auto name = names.Expect(kVisibleString);
    if (!name) return Fail(std::move(name).error());
    page.items.emplace_back(AsText(*name));
  }
  auto more = d->Optional(kNameListMoreFollows);
  if (!more) return Fail(std::move(more).error());
  page.moreFollows = true;
  if (*more) {
    auto b = asn1::DecodeBool(**more);
    if (!b) return Fail(std::move(b).error());
    page.moreFollows = *b;
  }
  return page;
}

Result<std::vector<std::string>> CollectNameList(const PageFetch<std::string>& fetch) {
  return CollectPages(fetch, [](const std::string& name) -> std::string_view { return name; });
}

Result<asn1::Element> ReadRequest(std::string_view domain, std::span<const std::string> items) {
  if (items.empty()) return Fail(Error("mms: Read requires at least one item"));
  return asn1::Cons(kRead, asn1::Cons(kVariableAccessSpecification, listOfVariable(domain, items)));
}

asn1::Element ReadNamedVariableListRequest(std::string_view domain, std::string_view listName) {
  return asn1::Cons(kRead, asn1::Cons(kVariableAccessSpecification,
                                      asn1::Cons(kVariableListName, ObjectNameElement(domain, listName))));
}

Result<std::vector<Value>> parseReadResponse(std::span<const uint8_t> response) {
  auto d = open(response, kRead);
  if (!d) return Fail(std::move(d).error());
  if (auto st = skipOptional(*d, kReadResponseSpecification); !st) return Fail(std::move(st).error());
  auto results = d->Expect(kListOfAccessResult);
  if (!results) return Fail(std::move(results).error());
  std::vector<Value> values;
  asn1::Decoder rd(*results);
  if (auto st = DecodeAccessResults(rd, values); !st) return Fail(std::move(st).error());
  return values;
}

Result<asn1::Element> WriteRequest(std::string_view domain, std::span<const std::string> items,
                                   std::span<const Value> values) {
  if (items.size() != values.size()) return Fail(Error("mms: Write items/values length mismatch"));
  asn1::Element data = asn1::ConsEmpty(kListOfData);
  data.Reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // Leaving a value out would shift the later values onto the wrong
    // variables: the server pairs variables and data by position.
    auto e = DataElement(values[i]);
    if (!e) return Fail(Errorf("mms: Write value {} has no Data encoding", i));
    data.Add(std::move(*e));
  }
  return asn1::Cons(kWrite, listOfVariable(domain, items), std::move(data));
}

Result<std::vector<WriteResult>> ParseWriteResponse(std::span<const uint8_t> response) {
  auto d = open(response, kWrite);
  if (!d) return Fail(std::move(d).error());
  std::vector<WriteResult> results;
  while (d->More()) {
    auto tlv = d->ReadTLV();
    if (!tlv) return Fail(std::move(tlv).error());
    if (tlv->tag != kWriteFailure) {
      results.emplace_back(std::nullopt);
      continue;
    }
    auto code = asn1::DecodeUint(tlv->content);
    if (!code) return Fail(std::move(code).error());
    results.emplace_back(static_cast<DataAccessError>(static_cast<uint8_t>(*code)));
  }
  return results;
}

asn1::Element GetVariableAccessAttributesRequest(std::string_view domain, std::string_view item) {
  return asn1::Cons(kGetVariableAccessAttributes, asn1::Cons(kName, ObjectNameElement(domain, item)));
}

Result<TypeSpec> ParseGetVariableAccessAttributesResponse(std::span<const uint8_t> response) {
  auto d = open(response, kGetVariableAccessAttributes);
  if (!d) return Fail(std::move(d).error());
  if (auto st = skipOptional(*d, kMmsDeletable); !st) return Fail(std::move(st).error());
  if (auto st = skipOptional(*d, kAddress); !st) return Fail(std::move(st).error());
  auto type = d->Expect(kTypeSpecification);
  if (!type) return Fail(std::move(type).error());
  return DecodeTypeSpec(*type);
}

asn1::Element GetNamedVariableListAttributesRequest(std::string_view domain, std::string_view listName) {
  return asn1::Cons(kGetNamedVariableListAttributes, ObjectNameElement(domain, listName));
}

Result<std::vector<VarRef>> ParseGetNamedVariableListAttributesResponse(std::span<const uint8_t> response) {
  auto d = open(response, kGetNamedVariableListAttributes);
  if (!d) return Fail(std::move(d).error());
  if (auto st = skipOptional(*d, kMmsDeletable); !st) return Fail(std::move(st).error());
  auto list = d->Expect(kListOfVariableAttributes);
  if (!list) return Fail(std::move(list).error());
  std::vector<VarRef> members;
  asn1::Decoder ld(*list);
  while (ld.More()) {
    auto member = ld.Expect(asn1::TagSequence);
    if (!member) return Fail(std::move(member).error());
    asn1::Decoder md(*member);
    auto named = md.Expect(kVariableSpecificationName);
    if (!named) return Fail(std::move(named).error());
    asn1::Decoder nd(*named);
    auto ref = parseObjectName(nd);
    if (!ref) return Fail(std::move(ref).error());
    members.push_back(std::move(*ref));
  }
  return members;
}

}  // namespace ostrel::mms
