/*
 * Converts the variable-related MMS requests and responses between typed structs and BER. Encode
 * wraps a struct in its service's context tag. DecodeRequest starts inside that tag, on the
 * content, while DecodeResponse gets the whole element and first has wire::open check the tag.
 * Decoders walk the content front to back, so their calls follow the order of the elements on the
 * wire, and the first failed step ends most of them with its error. The GetNameList, Read and
 * Write responses are encoded in two steps, size first and bytes later, from a pointer to the
 * caller's struct.
 */
#include "mms/services_var.hpp"

#include "asn1/decoder.hpp"
#include "asn1/primitives.hpp"
#include "base/text.hpp"
#include "mms/wire.hpp"
#include "value/value_codec.hpp"

namespace ostrel::mms {

namespace {

using asn1::Tag;
using wire::TagVisibleString;

// Confirmed-service choices (ISO 9506-2), request and response alike.
constexpr Tag kGetNameList = Tag::Context(1, true);
// Identify needs two tags with the same number because the request is a primitive NULL and the
// response a constructed list: the first octet is 82 for the request and A2 for the response.
constexpr Tag kIdentifyRequest = Tag::Context(2);
constexpr Tag kIdentifyResponse = Tag::Context(2, true);
constexpr Tag kRead = Tag::Context(4, true);
constexpr Tag kWrite = Tag::Context(5, true);
constexpr Tag kGetVariableAccessAttributes = Tag::Context(6, true);
constexpr Tag kDefineNamedVariableListRequest = Tag::Context(11, true);
// Primitive, unlike the request: the answer is a bare NULL, so its first octet is 8B where the
// request has AB.
constexpr Tag kDefineNamedVariableListResponse = Tag::Context(11);
constexpr Tag kGetNamedVariableListAttributes = Tag::Context(12, true);
constexpr Tag kDeleteNamedVariableList = Tag::Context(13, true);

// Identify-Response.
constexpr Tag kVendorName = Tag::Context(0);
constexpr Tag kModelName = Tag::Context(1);
constexpr Tag kRevision = Tag::Context(2);

// GetNameList-Request and -Response.
constexpr Tag kObjectClass = Tag::Context(0, true);
// Same number as the enclosing kObjectClass, but primitive. Class 0 is therefore sent as two
// layers, A0 03 80 01 00, and the decoder has to open both.
constexpr Tag kBasicObjectClass = Tag::Context(0);
constexpr Tag kObjectScope = Tag::Context(1, true);
constexpr Tag kScopeVmdSpecific = Tag::Context(0);
constexpr Tag kScopeDomainSpecific = Tag::Context(1);
constexpr Tag kScopeAaSpecific = Tag::Context(2);
constexpr Tag kContinueAfter = Tag::Context(2);
// Context numbers have a meaning only at their place in a message: [0] is the object class in the
// request and the list of names in the response.
constexpr Tag kListOfIdentifier = Tag::Context(0, true);
constexpr Tag kNameListMoreFollows = Tag::Context(1);

// Read-Request and -Response.
constexpr Tag kSpecificationWithResult = Tag::Context(0);
constexpr Tag kVariableAccessSpecification = Tag::Context(1, true);
constexpr Tag kReadResponseSpecification = Tag::Context(0, true);
constexpr Tag kListOfAccessResult = Tag::Context(1, true);

// Write-Request and -Response.
constexpr Tag kWriteListOfVariable = Tag::Context(0, true);
// Equal to kWriteListOfVariable. In a Write request only the position tells the variables from the
// data, so the two must be written and read in this order.
constexpr Tag kListOfData = Tag::Context(0, true);
constexpr Tag kWriteFailure = Tag::Context(0);
constexpr Tag kWriteSuccess = Tag::Context(1);

// GetVariableAccessAttributes-Request and -Response.
constexpr Tag kName = Tag::Context(0, true);
constexpr Tag kMmsDeletable = Tag::Context(0);
constexpr Tag kAddress = Tag::Context(1, true);
constexpr Tag kTypeSpecification = Tag::Context(2, true);

// DefineNamedVariableList-Request; GetNamedVariableListAttributes-Response.
constexpr Tag kDefineListOfVariable = Tag::Context(0, true);
// [1] here but [0] in the Define request, since mmsDeletable already takes [0] in this response.
// The two constants cannot be swapped.
constexpr Tag kAttributesListOfVariable = Tag::Context(1, true);

// DeleteNamedVariableList-Request and -Response.
constexpr Tag kScopeOfDelete = Tag::Context(0);
constexpr Tag kListOfVariableListName = Tag::Context(1, true);
constexpr Tag kDomainName = Tag::Context(2);
constexpr Tag kNumberMatched = Tag::Context(0);
constexpr Tag kNumberDeleted = Tag::Context(1);

// Content of the elements that carry a NULL: a tag followed by length 0.
const std::span<const uint8_t> kEmpty;

// The response elements a server sends most often are generated: their
// content is written straight from the response, with no element per
// result or name.

// [1] listOfAccessResult { the encoded results }.
void writeAccessResults(const void* source, std::span<uint8_t> dst) {
  // Builds the same RawContent that Encode(ReadResponse) measured, so the bytes written match the
  // size announced. The length of dst is not consulted.
  asn1::RawContent(kListOfAccessResult, static_cast<const AccessResults*>(source)->Encoded()).Write(dst.data());
}

// A WriteResult that holds a value is a failure, so the test reads the other way round from a
// usual success check. Success becomes 81 00.
asn1::Element writeResult(const WriteResult& w) {
  return w ? FailureElement(*w) : asn1::Prim(kWriteSuccess, kEmpty);
}

// Write returns the position after the element it wrote, which is where the next one starts. The
// results stand side by side with no list element around them, and their sizes must add up to what
// Encode(WriteResponse) computed.
void writeWriteResults(const void* source, std::span<uint8_t> dst) {
  uint8_t* p = dst.data();
  for (const WriteResult& w : *static_cast<const std::vector<WriteResult>*>(source)) p = writeResult(w).Write(p);
}

// Sums tag, length and text of each name. A name of 4 characters takes 1 + 1 + 4 = 6 bytes; one of
// 130 takes 1 + 2 + 130 = 133, because a length above 127 needs a second length octet. Must stay
// in step with the loop in writeNameList.
size_t identifiersSize(const std::vector<std::string_view>& names) {
  size_t n = 0;
  for (std::string_view name : names) n += asn1::TagSize(TagVisibleString.number) + asn1::LengthSize(name.size()) + name.size();
  return n;
}

// listOfIdentifier [0] { VisibleString... }, moreFollows [1].
void writeNameList(const void* source, std::span<uint8_t> dst) {
  // The cast has to name the type whose address Encode(GetNameListResponse) passes as source;
  // through a void pointer the compiler cannot check it.
  const auto& r = *static_cast<const GetNameListResponse*>(source);
  uint8_t* p = asn1::detail::PutTag(dst.data(), kListOfIdentifier);
  // BER puts the length before the content, so the names are walked once to add up their sizes and
  // again below to write them.
  p = asn1::detail::PutLength(p, identifiersSize(r.names));
  for (std::string_view name : r.names) {
    p = asn1::detail::PutTag(p, TagVisibleString);
    p = asn1::detail::PutLength(p, name.size());
    p = std::copy(name.begin(), name.end(), p);
  }
  asn1::BoolElem(kNameListMoreFollows, r.moreFollows).Write(p);
}

// An element that is a complete ObjectName at the front of content.
Result<ObjectName> objectNameIn(std::span<const uint8_t> content) {
  // The decoder is local, so the caller does not learn where the name ended, and bytes after it
  // are not examined. Where more elements follow the name, call DecodeObjectName on the shared
  // decoder instead.
  asn1::Decoder d(content);
  return DecodeObjectName(d);
}

}  // namespace

// ---- Identify ----

asn1::Element Encode(const IdentifyRequest&) { return asn1::Prim(kIdentifyRequest, kEmpty); }

Status DecodeRequest(std::span<const uint8_t>, IdentifyRequest& out) {
  out = {};
  return {};
}

asn1::Element Encode(const IdentifyResponse& r) {
  return asn1::Cons(kIdentifyResponse, asn1::Prim(kVendorName, r.vendor), asn1::Prim(kModelName, r.model),
                    asn1::Prim(kRevision, r.revision));
}

Status DecodeResponse(std::span<const uint8_t> element, IdentifyResponse& out) {
  // Clearing first keeps texts of an earlier answer out of a reused object, as an element that is
  // missing leaves its field empty. When a later text fails, the ones read before it stay in out.
  out = {};
  auto d = wire::open(element, kIdentifyResponse);
  if (!d) return Fail(std::move(d).error());
  if (auto st = wire::optionalText(*d, kVendorName, out.vendor); !st) return st;
  if (auto st = wire::optionalText(*d, kModelName, out.model); !st) return st;
  return wire::optionalText(*d, kRevision, out.revision);
}

// ---- GetNameList ----

asn1::Element Encode(const GetNameListRequest& r) {
  // aaSpecific takes precedence: a domain set along with it is not sent. With neither, the scope
  // is the whole VMD.
  asn1::Element scope = r.aaSpecific       ? asn1::Cons(kObjectScope, asn1::Prim(kScopeAaSpecific, kEmpty))
                        : r.domain.empty() ? asn1::Cons(kObjectScope, asn1::Prim(kScopeVmdSpecific, kEmpty))
                                           : asn1::Cons(kObjectScope, asn1::Prim(kScopeDomainSpecific, r.domain));
  std::optional<asn1::Element> after;
  // Tests whether a value is set, not whether it is empty: a continueAfter holding an empty text
  // is still sent, with length 0.
  if (r.continueAfter) after = asn1::Prim(kContinueAfter, *r.continueAfter);
  return asn1::Cons(kGetNameList, asn1::Cons(kObjectClass, asn1::IntElem(kBasicObjectClass, r.objectClass)),
                    std::move(scope), std::move(after));
}

// domain and continueAfter are string views, so the received bytes have to outlive out.
Status DecodeRequest(std::span<const uint8_t> content, GetNameListRequest& out) {
  out = {};
  asn1::Decoder d(content);
  auto cls = d.Expect(kObjectClass);
  if (!cls) return Fail(std::move(cls).error());
  asn1::Decoder cd(*cls);
  auto basic = cd.Expect(kBasicObjectClass);
  if (!basic) return Fail(std::move(basic).error());
  auto number = asn1::DecodeInt(*basic);
  if (!number) return Fail(std::move(number).error());
  out.objectClass = *number;
  // Optional answers on two levels. A failed Result means the input could not be read; an empty
  // optional inside a good Result means the element is not there. Hence one star to test for
  // presence and two to reach the content.
  auto scope = d.Optional(kObjectScope);
  if (!scope) return Fail(std::move(scope).error());
  if (*scope) {
    asn1::Decoder sd(**scope);
    // PeekIs leaves the element in place. For an aaSpecific scope the next call then finds no
    // domainSpecific and domain stays empty, the same as for vmdSpecific; only the flag tells the
    // two apart.
    out.aaSpecific = sd.PeekIs(kScopeAaSpecific);
    if (auto st = wire::optionalText(sd, kScopeDomainSpecific, out.domain); !st) return st;
  }
  auto after = d.Optional(kContinueAfter);
  if (!after) return Fail(std::move(after).error());
  if (*after) out.continueAfter = AsText(**after);
  return {};
}

asn1::Element Encode(const GetNameListResponse& r) {
  const size_t names = identifiersSize(r.names);
  // The exact content size, since writeNameList fills it later without checks. Two names of 4
  // characters give 12 bytes of identifiers, 2 for the list's tag and length and 3 for the
  // boolean: 17.
  const size_t content = asn1::TagSize(kListOfIdentifier.number) + asn1::LengthSize(names) + names +
                         asn1::BoolElem(kNameListMoreFollows, r.moreFollows).Size();
  // Only the address of r is handed over, so the response must stay alive and unchanged until the
  // element has been written. A name added in between would no longer fit the size computed above.
  return asn1::Generated(kGetNameList, content, &r, writeNameList);
}

Status DecodeResponse(std::span<const uint8_t> element, GetNameListResponse& out) {
  // Old names go together with the storage they may look into. Decoding does not set storage
  // again: the new names are views, valid only while the received bytes are.
  out.names.clear();
  out.moreFollows = true;
  out.storage.reset();
  auto d = wire::open(element, kGetNameList);
  if (!d) return Fail(std::move(d).error());
  auto list = d->Expect(kListOfIdentifier);
  if (!list) return Fail(std::move(list).error());
  asn1::Decoder names(*list);
  // Strict: an entry that is not a VisibleString fails the whole answer, and the names read before
  // it remain in out.
  while (names.More()) {
    auto name = names.Expect(TagVisibleString);
    if (!name) return Fail(std::move(name).error());
    out.names.push_back(AsText(*name));
  }
  auto more = wire::optionalBool(*d, kNameListMoreFollows, true);
  if (!more) return Fail(std::move(more).error());
  out.moreFollows = *more;
  return {};
}

Result<std::vector<std::string>> CollectNameList(const PageFetch<std::string>& fetch) {
  // The entries are the names themselves, so the accessor returns its argument. It has to take it
  // by reference, as a view of a by-value copy would dangle on return.
  return CollectPages(fetch, [](const std::string& name) -> std::string_view { return name; });
}

// ---- Read ----

namespace {

asn1::Element accessSpecification(const VariableAccessSpecification& s) {
  // A list name wins over listOfVariable, which is then not sent, as the two are alternatives of
  // one choice.
  if (s.variableListName) return asn1::Cons(wire::TagVariableListName, ObjectNameElement(*s.variableListName));
  return wire::listOfVariable(wire::TagListOfVariable, std::span(s.listOfVariable));
}

Status decodeAccessSpecification(std::span<const uint8_t> content, VariableAccessSpecification& out) {
  // Each branch leaves no trace of the other form in a reused request. A list name left over from
  // before would make accessSpecification encode that name instead of the variables just decoded.
  out.variableListName.reset();
  asn1::Decoder d(content);
  if (d.PeekIs(wire::TagListOfVariable)) {
    auto list = d.Expect(wire::TagListOfVariable);
    if (!list) return Fail(std::move(list).error());
    return wire::lenientEntries(*list, out.listOfVariable);
  }
  out.listOfVariable.clear();
  if (d.PeekIs(wire::TagVariableListName)) {
    auto name = d.Expect(wire::TagVariableListName);
    if (!name) return Fail(std::move(name).error());
    auto n = objectNameIn(*name);
    if (!n) return Fail(std::move(n).error());
    out.variableListName = *n;
    return {};
  }
  return Fail(Error("mms: unsupported variable access specification"));
}

}  // namespace

asn1::Element Encode(const ReadRequest& r) {
  std::optional<asn1::Element> withResult;
  if (r.specificationWithResult) withResult = asn1::BoolElem(kSpecificationWithResult, true);
  return asn1::Cons(kRead, std::move(withResult),
                    asn1::Cons(kVariableAccessSpecification, accessSpecification(r.variableAccessSpecification)));
}

Status DecodeRequest(std::span<const uint8_t> content, ReadRequest& out) {
  asn1::Decoder d(content);
  auto withResult = d.Optional(kSpecificationWithResult);
  if (!withResult) return Fail(std::move(withResult).error());
  // An absent flag counts as false, and the check for presence has to come before the second
  // dereference.
  out.specificationWithResult = *withResult && wire::lenientBool(**withResult);
  auto access = d.Expect(kVariableAccessSpecification);
  if (!access) return Fail(std::move(access).error());
  return decodeAccessSpecification(*access, out.variableAccessSpecification);
}

asn1::Element Encode(const ReadResponse& r) {
  // This element is built only to measure it; writeAccessResults builds it again when the bytes
  // are due.
  const size_t content = asn1::RawContent(kListOfAccessResult, r.listOfAccessResult.Encoded()).Size();
  // The source is the AccessResults member, not r, because writeAccessResults casts back to that
  // type. The member must stay alive and unchanged until the element is written.
  return asn1::Generated(kRead, content, &r.listOfAccessResult, writeAccessResults);
}

Status DecodeResponse(std::span<const uint8_t> element, ReadResponse& out) {
  out.listOfAccessResult = {};
  auto d = wire::open(element, kRead);
  if (!d) return Fail(std::move(d).error());
  // Expect looks at the next element, so a specification left in place would make the read of the
  // results fail.
  if (auto st = wire::skipOptional(*d, kReadResponseSpecification); !st) return st;
  auto results = d->Expect(kListOfAccessResult);
  if (!results) return Fail(std::move(results).error());
  // Received takes the undivided content and reports no error, so success here means that the list
  // was found, not that every result in it can be decoded.
  out.listOfAccessResult = AccessResults::Received(*results);
  return {};
}

Result<ReadRequest> ReadItems(std::string_view domain, std::span<const std::string> items) {
  if (items.empty()) return Fail(Error("mms: Read requires at least one item"));
  ReadRequest r;
  r.variableAccessSpecification.listOfVariable.reserve(items.size());
  for (const std::string& item : items) r.variableAccessSpecification.listOfVariable.emplace_back(ObjectName{domain, item});
  return r;
}

ReadRequest ReadList(std::string_view domain, std::string_view listName) {
  // listOfVariable stays empty; the list name alone selects the form that accessSpecification
  // encodes. Nothing is checked, so unlike ReadItems this cannot fail.
  ReadRequest r;
  r.variableAccessSpecification.variableListName = ObjectName{domain, listName};
  return r;
}

// ---- Write ----

asn1::Element Encode(const WriteRequest& r) {
  return asn1::Cons(kWrite, wire::listOfVariable(kWriteListOfVariable, std::span(r.listOfVariable)),
                    asn1::RawContent(kListOfData, r.listOfData.Encoded()));
}

Status DecodeRequest(std::span<const uint8_t> content, WriteRequest& out) {
  asn1::Decoder d(content);
  // Both lists carry the tag [0], so reversing these two reads would not fail on the tags but
  // would take the variables for the data.
  auto vars = d.Expect(kWriteListOfVariable);
  if (!vars) return Fail(std::move(vars).error());
  auto data = d.Expect(kListOfData);
  if (!data) return Fail(std::move(data).error());
  out.listOfData = DataList::Received(*data);
  // The variables come last, so when they fail listOfData is already set. Success does not imply
  // that the two lists have the same length.
  return wire::lenientEntries(*vars, out.listOfVariable);
}

asn1::Element Encode(const WriteResponse& r) {
  // Adds up the same elements writeWriteResults produces. With no results the sum is 0 and the
  // response has empty content.
  size_t content = 0;
  for (const WriteResult& w : r.results) content += writeResult(w).Size();
  return asn1::Generated(kWrite, content, &r.results, writeWriteResults);
}

Status DecodeResponse(std::span<const uint8_t> element, WriteResponse& out) {
  out.results.clear();
  auto d = wire::open(element, kWrite);
  if (!d) return Fail(std::move(d).error());
  while (d->More()) {
    // Reads whatever tag comes next, since success and failure elements may follow each other in
    // any order. Their order is the order of the results.
    auto tlv = d->ReadTLV();
    if (!tlv) return Fail(std::move(tlv).error());
    if (tlv->tag == kWriteSuccess) {
      // No value stands for success. A success followed by a failure with code 3 decodes as an
      // empty entry and then DataAccessError 3.
      out.results.emplace_back(std::nullopt);
      continue;
    }
    // Anything but success or failure is not known to have written.
    if (tlv->tag != kWriteFailure) {
      return Fail(Errorf("mms: write result {} is neither success nor failure", tlv->tag.String()));
    }
    auto code = asn1::DecodeUint(tlv->content);
    if (!code) return Fail(std::move(code).error());
    // The narrowing keeps the low 8 bits: a code of 259 (0x103) becomes 3.
    out.results.emplace_back(static_cast<DataAccessError>(static_cast<uint8_t>(*code)));
  }
  return {};
}

Result<WriteRequest> WriteItems(std::string_view domain, std::span<const std::string> items,
                                std::span<const Value> values) {
  // Checked before anything is built, because items and values are matched by index alone. Two
  // empty spans pass and give a request without variables, where ReadItems would refuse.
  if (items.size() != values.size()) return Fail(Error("mms: Write items/values length mismatch"));
  WriteRequest r;
  r.listOfVariable.reserve(items.size());
  for (const std::string& item : items) r.listOfVariable.emplace_back(ObjectName{domain, item});
  for (size_t i = 0; i < values.size(); ++i) {
    // Leaving a value out would shift the later values onto the wrong
    // variables: the server pairs variables and data by position.
    if (!r.listOfData.Add(values[i])) return Fail(Errorf("mms: Write value {} has no Data encoding", i));
  }
  return r;
}

// ---- GetVariableAccessAttributes ----

asn1::Element Encode(const GetVariableAccessAttributesRequest& r) {
  return asn1::Cons(kGetVariableAccessAttributes, asn1::Cons(kName, ObjectNameElement(r.name)));
}

Status DecodeRequest(std::span<const uint8_t> content, GetVariableAccessAttributesRequest& out) {
  asn1::Decoder d(content);
  auto name = d.Expect(kName);
  if (!name) return Fail(std::move(name).error());
  // The name sits in a [0] wrapper of its own here, which the Expect above has removed. The
  // GetNamedVariableListAttributes request has no such wrapper and passes its content directly.
  auto n = objectNameIn(*name);
  if (!n) return Fail(std::move(n).error());
  out.name = *n;
  return {};
}

asn1::Element Encode(const GetVariableAccessAttributesResponse& r) {
  // Created empty and filled only if the type has an encoding, so the element is present either
  // way. DecodeResponse requires it.
  asn1::Element type = asn1::ConsEmpty(kTypeSpecification);
  if (auto ber = r.typeSpecification.BER()) type.Add(std::move(*ber));
  return asn1::Cons(kGetVariableAccessAttributes, asn1::BoolElem(kMmsDeletable, r.mmsDeletable), std::move(type));
}

Status DecodeResponse(std::span<const uint8_t> element, GetVariableAccessAttributesResponse& out) {
  out = {};
  auto d = wire::open(element, kGetVariableAccessAttributes);
  if (!d) return Fail(std::move(d).error());
  auto deletable = d->Optional(kMmsDeletable);
  if (!deletable) return Fail(std::move(deletable).error());
  out.mmsDeletable = *deletable && wire::lenientBool(**deletable);
  if (auto st = wire::skipOptional(*d, kAddress); !st) return st;
  auto type = d->Expect(kTypeSpecification);
  if (!type) return Fail(std::move(type).error());
  auto decoded = DecodeTypeSpec(*type);
  if (!decoded) return Fail(std::move(decoded).error());
  // Stored only after it has decoded, so on failure out keeps the default type set at the start.
  out.typeSpecification = std::move(*decoded);
  return {};
}

// ---- DefineNamedVariableList ----

asn1::Element Encode(const DefineNamedVariableListRequest& r) {
  return asn1::Cons(kDefineNamedVariableListRequest, ObjectNameElement(r.variableListName),
                    wire::listOfVariable(kDefineListOfVariable, std::span(r.listOfVariable)));
}

Status DecodeRequest(std::span<const uint8_t> content, DefineNamedVariableListRequest& out) {
  asn1::Decoder d(content);
  // Reads from d itself rather than through objectNameIn, because the list of members follows the
  // name in the same content and d has to move on to it.
  auto name = DecodeObjectName(d);
  if (!name) return Fail(std::move(name).error());
  out.variableListName = *name;
  auto list = d.Expect(kDefineListOfVariable);
  if (!list) return Fail(std::move(list).error());
  // Members are plain ObjectNames with no way to mark one as unreadable, so strictEntries is used,
  // where Read and Write use lenientEntries and Write's list holds optional names.
  return wire::strictEntries(*list, out.listOfVariable);
}

asn1::Element Encode(const DefineNamedVariableListResponse&) {
  return asn1::Prim(kDefineNamedVariableListResponse, kEmpty);
}

Status DecodeResponse(std::span<const uint8_t> element, DefineNamedVariableListResponse& out) {
  out = {};
  // The tag is the entire answer: once it matches, the list counts as defined, and nothing inside
  // the element is read.
  auto d = wire::open(element, kDefineNamedVariableListResponse);
  if (!d) return Fail(std::move(d).error());
  return {};
}

// ---- GetNamedVariableListAttributes ----

asn1::Element Encode(const GetNamedVariableListAttributesRequest& r) {
  return asn1::Cons(kGetNamedVariableListAttributes, ObjectNameElement(r.variableListName));
}

Status DecodeRequest(std::span<const uint8_t> content, GetNamedVariableListAttributesRequest& out) {
  auto n = objectNameIn(content);
  if (!n) return Fail(std::move(n).error());
  out.variableListName = *n;
  return {};
}

asn1::Element Encode(const GetNamedVariableListAttributesResponse& r) {
  return asn1::Cons(kGetNamedVariableListAttributes, asn1::BoolElem(kMmsDeletable, r.mmsDeletable),
                    wire::listOfVariable(kAttributesListOfVariable, std::span(r.listOfVariable)));
}

Status DecodeResponse(std::span<const uint8_t> element, GetNamedVariableListAttributesResponse& out) {
  // Reset field by field, so that the old names and the storage they may look into are dropped
  // together. storage is not set again here, so the caller keeps what the decoded names refer to
  // alive.
  out.mmsDeletable = false;
  out.listOfVariable.clear();
  out.storage.reset();
  auto d = wire::open(element, kGetNamedVariableListAttributes);
  if (!d) return Fail(std::move(d).error());
  auto deletable = d->Optional(kMmsDeletable);
  if (!deletable) return Fail(std::move(deletable).error());
  out.mmsDeletable = *deletable && wire::lenientBool(**deletable);
  auto list = d->Expect(kAttributesListOfVariable);
  if (!list) return Fail(std::move(list).error());
  return wire::strictEntries(*list, out.listOfVariable);
}

// ---- DeleteNamedVariableList ----

asn1::Element Encode(const DeleteNamedVariableListRequest& r) {
  // Starts empty because each part is optional. A request with default values is sent as AD 00.
  asn1::Element e = asn1::ConsEmpty(kDeleteNamedVariableList);
  if (r.scopeOfDelete != 0) e.Add(asn1::IntElem(kScopeOfDelete, r.scopeOfDelete));
  if (!r.listOfVariableListName.empty()) {
    asn1::Element names = asn1::ConsEmpty(kListOfVariableListName);
    names.Reserve(r.listOfVariableListName.size());
    for (const ObjectName& n : r.listOfVariableListName) names.AddWith([&] { return ObjectNameElement(n); });
    e.Add(std::move(names));
  }
  if (!r.domainName.empty()) e.Add(asn1::Prim(kDomainName, r.domainName));
  return e;
}

Status DecodeRequest(std::span<const uint8_t> content, DeleteNamedVariableListRequest& out) {
  out.scopeOfDelete = 0;
  out.listOfVariableListName.clear();
  out.domainName = {};
  asn1::Decoder d(content);
  auto scope = d.Optional(kScopeOfDelete);
  if (!scope) return Fail(std::move(scope).error());
  // Two kinds of bad scope are treated differently: an element that cannot be read has already
  // failed the request above, while one whose content is not a valid integer counts as 0.
  if (*scope) out.scopeOfDelete = asn1::DecodeInt(**scope).value_or(0);
  auto names = d.Optional(kListOfVariableListName);
  if (!names) return Fail(std::move(names).error());
  if (*names) {
    asn1::Decoder nd(**names);
    while (nd.More()) {
      auto name = DecodeObjectName(nd);
      // Ends only the list. nd is a separate decoder and d already stands behind the whole list,
      // so the domain name is still read.
      if (!name) break;
      out.listOfVariableListName.push_back(*name);
    }
  }
  // A domain name that cannot be read is left empty.
  if (auto domain = d.Optional(kDomainName); domain && *domain) out.domainName = AsText(**domain);
  return {};
}

asn1::Element Encode(const DeleteNamedVariableListResponse& r) {
  return asn1::Cons(kDeleteNamedVariableList, asn1::UintElem(kNumberMatched, r.numberMatched),
                    asn1::UintElem(kNumberDeleted, r.numberDeleted));
}

Status DecodeResponse(std::span<const uint8_t> element, DeleteNamedVariableListResponse& out) {
  out = {};
  auto d = wire::open(element, kDeleteNamedVariableList);
  if (!d) return Fail(std::move(d).error());
  auto matched = d->Expect(kNumberMatched);
  if (!matched) return Fail(std::move(matched).error());
  auto m = asn1::DecodeUint(*matched);
  if (!m) return Fail(std::move(m).error());
  auto deleted = d->Expect(kNumberDeleted);
  if (!deleted) return Fail(std::move(deleted).error());
  auto n = asn1::DecodeUint(*deleted);
  if (!n) return Fail(std::move(n).error());
  // Both numbers are decoded before either is stored, so a failure leaves the two at 0 instead of
  // a match count without its delete count. The casts keep the low 32 bits.
  out.numberMatched = static_cast<uint32_t>(*m);
  out.numberDeleted = static_cast<uint32_t>(*n);
  return {};
}

}  // namespace ostrel::mms
