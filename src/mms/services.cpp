/*
 * Builds and reads the ASN.1 pieces that MMS requests and responses have in common: object names,
 * lists of variables, encoded lists of values, optional fields and times. Building gives
 * asn1::Element trees, which AddElement writes out at once into a list's own octets. Reading walks
 * a Decoder over received octets and hands the first error up through Result or Status. Decoded
 * names are views into those octets, which must therefore outlive them. The variable list readers
 * share one loop and differ only in what they do with an entry whose name does not decode.
 */
#include "mms/services.hpp"

#include "asn1/primitives.hpp"
#include "base/text.hpp"
#include "mms/wire.hpp"
#include "value/value_codec.hpp"

namespace ostrel::mms {

asn1::Element ObjectNameElement(ObjectName n) {
  // Tested before the domain, so an aa-specific name is sent without its domain even if one is
  // set.
  if (n.aaSpecific) return asn1::Prim(wire::TagAASpecific, n.item);
  if (n.domain.empty()) return asn1::Prim(wire::TagVMDSpecific, n.item);
  return asn1::Cons(wire::TagDomainSpecific, asn1::Prim(wire::TagVisibleString, n.domain),
                    asn1::Prim(wire::TagVisibleString, n.item));
}

Result<ObjectName> DecodeObjectName(asn1::Decoder& d) {
  auto tlv = d.ReadTLV();
  if (!tlv) return Fail(std::move(tlv).error());
  if (tlv->tag == wire::TagVMDSpecific) return ObjectName{{}, AsText(tlv->content)};
  if (tlv->tag == wire::TagAASpecific) return ObjectName{{}, AsText(tlv->content), true};
  if (tlv->tag != wire::TagDomainSpecific) return Fail(Errorf("mms: unexpected ObjectName tag {}", tlv->tag));
  asn1::Decoder names(tlv->content);
  auto domain = names.Expect(wire::TagVisibleString);
  if (!domain) return Fail(std::move(domain).error());
  auto item = names.Expect(wire::TagVisibleString);
  if (!item) return Fail(std::move(item).error());
  // Octets after the second string are not looked at.
  return ObjectName{AsText(*domain), AsText(*item)};
}

// ---- encoded lists ----

void detail::encodedList::AddElement(const asn1::Element& e) {
  if (received_) {
    // Adding to a received list starts from a copy of its octets.
    owned_.assign(view_.begin(), view_.end());
    // Switched only after the copy: from here on Encoded() returns owned_ instead of the view.
    received_ = false;
  }
  // With 5 octets present and an element of 3, the list grows to 8 and the element is written at
  // offset 5.
  const size_t at = owned_.size();
  owned_.resize(at + e.Size());
  e.Write(owned_.data() + at);
}

bool DataList::Add(const Value& v) {
  // Refused here because DataElement also encodes such values, as failures, which
  // AccessResults::Add relies on.
  if (v.Type() == Type::DataAccessError) return false;
  auto e = DataElement(v);
  if (!e) return false;
  AddElement(*e);
  return true;
}

Status DataList::DecodeTo(std::vector<Value>& out) const {
  asn1::Decoder d(Encoded());
  while (d.More()) {
    auto v = DecodeData(d);
    if (!v) return Fail(std::move(v).error());
    out.push_back(std::move(*v));
  }
  return {};
}

bool AccessResults::Add(const Value& v) {
  auto e = DataElement(v);
  if (!e) return false;
  AddElement(*e);
  return true;
}

void AccessResults::AddFailure(DataAccessError e) { AddElement(FailureElement(e)); }

Status AccessResults::DecodeTo(std::vector<Value>& out) const {
  asn1::Decoder d(Encoded());
  return DecodeAccessResults(d, out);
}

// Values decoded before an error are dropped with the local vector; DecodeTo leaves them with the
// caller.
Result<std::vector<Value>> AccessResults::Values() const {
  std::vector<Value> out;
  if (auto st = DecodeTo(out); !st) return Fail(std::move(st).error());
  return out;
}

namespace detail {

Error pagingStuck(std::string_view after) { return Errorf("mms: paging did not advance past {}", Quote(after)); }

// Wrapping ErrPagingLimit lets a caller recognise the error whatever limit its text names.
Error pagingLimit(size_t limit) {
  return Error(fmt::format("mms: paged list longer than {} items", limit), ErrPagingLimit);
}

}  // namespace detail

// ---- shared pieces of the grammar ----

namespace wire {

Result<asn1::Decoder> open(std::span<const uint8_t> octets, asn1::Tag tag) {
  asn1::Decoder d(octets);
  auto content = d.Expect(tag);
  if (!content) return Fail(std::move(content).error());
  return asn1::Decoder(*content);
}

// An absent field leaves out as it was, so a caller that reuses out must reset it first. This
// overload copies the text; the string_view one refers to the received octets.
Status optionalText(asn1::Decoder& d, asn1::Tag tag, std::string& out) {
  auto r = d.Optional(tag);
  if (!r) return Fail(std::move(r).error());
  if (*r) out.assign(AsText(**r));
  return {};
}

Status optionalText(asn1::Decoder& d, asn1::Tag tag, std::string_view& out) {
  auto r = d.Optional(tag);
  if (!r) return Fail(std::move(r).error());
  if (*r) out = AsText(**r);
  return {};
}

// Absent gives def, but a field that is present and malformed is an error, not def.
Result<bool> optionalBool(asn1::Decoder& d, asn1::Tag tag, bool def) {
  auto r = d.Optional(tag);
  if (!r) return Fail(std::move(r).error());
  if (!*r) return def;
  return asn1::DecodeBool(**r);
}

// Only the first octet counts: empty content and 00 01 are false, 01 and FF are true.
bool lenientBool(std::span<const uint8_t> content) { return !content.empty() && content[0] != 0; }

Status skipOptional(asn1::Decoder& d, asn1::Tag tag) {
  auto r = d.Optional(tag);
  if (!r) return Fail(std::move(r).error());
  return {};
}

// A missing name still takes up an entry, so the entries after it keep their positions.
asn1::Element variableEntry(const std::optional<ObjectName>& name) {
  if (!name) return asn1::Cons(asn1::TagSequence, asn1::Prim(TagInvalidated, std::span<const uint8_t>()));
  return asn1::Cons(asn1::TagSequence, asn1::Cons(TagVariableName, ObjectNameElement(*name)));
}

asn1::Element listOfVariable(asn1::Tag tag, std::span<const std::optional<ObjectName>> names) {
  asn1::Element list = asn1::ConsEmpty(tag);
  list.Reserve(names.size());
  for (const auto& n : names) list.AddWith([&] { return variableEntry(n); });
  return list;
}

asn1::Element listOfVariable(asn1::Tag tag, std::span<const ObjectName> names) {
  asn1::Element list = asn1::ConsEmpty(tag);
  list.Reserve(names.size());
  for (const ObjectName& n : names) {
    list.AddWith([&] { return asn1::Cons(asn1::TagSequence, asn1::Cons(TagVariableName, ObjectNameElement(n))); });
  }
  return list;
}

// The name must be the first element of the entry; its content is in turn a complete ObjectName
// element, hence the second decoder.
Result<ObjectName> entryName(std::span<const uint8_t> sequence) {
  asn1::Decoder d(sequence);
  auto name = d.Expect(TagVariableName);
  if (!name) return Fail(std::move(name).error());
  asn1::Decoder nd(*name);
  return DecodeObjectName(nd);
}

namespace {

// Hands the name (or the error) of each entry of a listOfVariable content to
// add; an element that is not a SEQUENCE ends the list with the decoder's error.
template <class Add>
Status eachEntry(std::span<const uint8_t> content, Add add) {
  asn1::Decoder d(content);
  while (d.More()) {
    auto seq = d.Expect(asn1::TagSequence);
    if (!seq) return Fail(std::move(seq).error());
    // A bad name does not stop the loop by itself; add decides by the status it returns.
    if (auto st = add(entryName(*seq)); !st) return st;
  }
  return {};
}

}  // namespace

// An undecodable name becomes nullopt in its place, so positions still match the sender's list.
// Only a broken outer element fails, and out then holds the entries before it.
Status lenientEntries(std::span<const uint8_t> content, std::vector<std::optional<ObjectName>>& out) {
  out.clear();
  return eachEntry(content, [&](Result<ObjectName> name) -> Status {
    out.push_back(name ? std::optional<ObjectName>(*name) : std::nullopt);
    return {};
  });
}

// The first undecodable name fails the whole list, with the earlier names left in out.
Status strictEntries(std::span<const uint8_t> content, std::vector<ObjectName>& out) {
  out.clear();
  return eachEntry(content, [&](Result<ObjectName> name) -> Status {
    if (!name) return Fail(std::move(name).error());
    out.push_back(*name);
    return {};
  });
}

// The octets belong to a temporary Value that is gone when this returns, so the element needs its
// own copy.
asn1::Element timeOfDay(asn1::Tag tag, Time t) { return asn1::PrimCopy(tag, Value::NewBinaryTime(t).Bytes()); }

// Content of 5 octets passes the length check and still gives the zero time, through Value::Time.
Time readTimeOfDay(std::span<const uint8_t> content) {
  // Value::Time gives the zero time for lengths other than 4 and 6.
  if (content.size() < 4) return {};
  return Value::NewBinaryTimeRaw(content).Time();
}

}  // namespace wire

}  // namespace ostrel::mms
