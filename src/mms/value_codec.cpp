/*
 * Converts between Value trees and the BER elements of MMS Data. Encoding goes through
 * DataElement, which calls itself for the members of arrays and structures. Decoding enters
 * through DecodeData or DecodeAccessResult; both end in decodeContent, which picks the conversion
 * by tag number and goes back through decodeData for each member, one nesting level deeper. The
 * first decoder or length error ends the whole decode, so a caller gets a complete value or an
 * error, never a partial tree.
 */
#include "mms/value_codec.hpp"

#include <vector>

#include "asn1/primitives.hpp"
#include "base/text.hpp"

namespace ostrel::mms {

namespace {

using asn1::Tag;

// Alternatives of MMS Data (ISO 9506-2), all context-specific.
constexpr uint32_t kDataArray = 1;
// Numbers without a constant here, such as 8 and 13 to 15, end in the default branch of
// decodeContent as unsupported.
constexpr uint32_t kDataStructure = 2;
constexpr uint32_t kDataBoolean = 3;
constexpr uint32_t kDataBitString = 4;
constexpr uint32_t kDataInteger = 5;
constexpr uint32_t kDataUnsigned = 6;
constexpr uint32_t kDataFloatingPoint = 7;
constexpr uint32_t kDataOctetString = 9;
constexpr uint32_t kDataVisibleString = 10;
constexpr uint32_t kDataGeneralizedTime = 11;
constexpr uint32_t kDataBinaryTime = 12;
constexpr uint32_t kDataMMSString = 16;
constexpr uint32_t kDataUtcTime = 17;
// The failure alternative of AccessResult.
constexpr Tag kAccessFailure = Tag::Context(0);

// Declared ahead because it and decodeContent call each other for nested data.
Result<Value> decodeData(asn1::Decoder& d, int depth);

// Members of a constructed content, counted ahead so that the member list
// is allocated once. Counting stops at the first unreadable element; the
// decoding that follows reports it.
size_t countMembers(std::span<const uint8_t> content) {
  // A decoder of its own leaves the caller's position untouched. Skip passes over whole elements,
  // so a nested structure counts as one member.
  asn1::Decoder c(content);
  size_t n = 0;
  while (c.More() && c.Skip()) ++n;
  return n;
}

// Works on a tag and content already read, because DecodeAccessResult has to look at the tag
// before it knows that the element is data.
Result<Value> decodeContent(Tag tag, std::span<const uint8_t> c, int depth) {
  // The switch below sees only the number, so the class is tested first: a universal BIT STRING
  // also has number 3 and would otherwise be read as a boolean.
  if (tag.cls != asn1::Class::Context) {
    return Fail(Wrapf(asn1::ErrUnexpected, "mms: data with tag {}", tag.String()));
  }
  switch (tag.number) {
    case kDataArray:
    case kDataStructure: {
      std::vector<Value> members;
      members.reserve(countMembers(c));
      asn1::Decoder sub(c);
      while (sub.More()) {
        auto m = decodeData(sub, depth + 1);
        // One bad member fails the whole container; the members decoded so far are dropped.
        if (!m) return m;
        members.push_back(std::move(*m));
      }
      return tag.number == kDataArray ? Value::NewArray(std::move(members))
                                      : Value::NewStructure(std::move(members));
    }
    case kDataBoolean: {
      auto b = asn1::DecodeBool(c);
      if (!b) return Fail(std::move(b).error());
      return Value::NewBool(*b);
    }
    case kDataBitString: {
      auto b = asn1::DecodeBitString(c);
      if (!b) return Fail(std::move(b).error());
      // The bit count goes along with the octets because they cannot tell it: 13 bits fill two
      // octets and leave three bits unused.
      return Value::NewBitStringBits(b->Bits(), static_cast<uint32_t>(b->Length()));
    }
    case kDataInteger: {
      auto i = asn1::DecodeInt(c);
      if (!i) return Fail(std::move(i).error());
      return Value::NewInt64(*i);
    }
    case kDataUnsigned: {
      auto u = asn1::DecodeUint(c);
      if (!u) return Fail(std::move(u).error());
      return Value::NewUint64(*u);
    }
    case kDataFloatingPoint: {
      auto f = asn1::DecodeFloat(c);
      if (!f) return Fail(std::move(f).error());
      // A single-precision content was widened exactly; narrowing is exact.
      if (c.size() == 5) return Value::NewFloat32(static_cast<float>(*f));
      return Value::NewFloat64(*f);
    }
    case kDataOctetString:
      return Value::NewOctetString(c);
    case kDataVisibleString:
      return Value::NewVisibleString(AsText(c));
    case kDataGeneralizedTime:
      return Value::NewGeneralizedTime(AsText(c));
    case kDataBinaryTime:
      // Both forms of binary-time pass: 4 octets hold the milliseconds since midnight alone, 6 add
      // the day count.
      if (c.size() != 4 && c.size() != 6) {
        return Fail(Wrapf(asn1::ErrMalformedValue, "mms: binary-time of {} octets", c.size()));
      }
      return Value::NewBinaryTimeRaw(c);
    case kDataMMSString:
      return Value::NewMMSString(AsText(c));
    case kDataUtcTime:
      return Value::NewUTCTimeRaw(c);
    default:
      return Fail(Wrapf(asn1::ErrUnexpected, "mms: unsupported data tag [{}]", tag.number));
  }
}

Result<Value> decodeData(asn1::Decoder& d, int depth) {
  // Bounds the recursion, so that deeply nested input ends in an error and not in stack
  // exhaustion. The outermost element has depth 0, hence an element at exactly kMaxDataDepth still
  // decodes. Siblings share a depth; only nesting raises it.
  if (depth > kMaxDataDepth) {
    return Fail(Wrapf(asn1::ErrNestingTooDeep, "mms: data nesting exceeds {}", kMaxDataDepth));
  }
  auto tlv = d.ReadTLV();
  if (!tlv) return Fail(std::move(tlv).error());
  return decodeContent(tlv->tag, tlv->content, depth);
}

}  // namespace

// Gives nullopt for a value that is not present and for a type without an alternative here.
std::optional<asn1::Element> DataElement(const Value& v) {
  if (!v.Present()) return std::nullopt;
  switch (v.Type()) {
    case Type::Array:
    case Type::Structure: {
      const auto& members = v.Children();
      // The tag carries the constructed flag, unlike those of the primitive alternatives below.
      asn1::Element e = asn1::ConsEmpty(Tag::Context(v.Type() == Type::Array ? kDataArray : kDataStructure, true));
      e.Reserve(members.size());
      for (const Value& m : members) e.Add(DataElement(m));
      return e;
    }
    case Type::Boolean:
      return asn1::BoolElem(Tag::Context(kDataBoolean), v.Bool());
    case Type::BitString:
      return asn1::BitStringElem(Tag::Context(kDataBitString), asn1::BitString(v.Bytes(), v.BitLen()));
    case Type::Integer:
      return asn1::IntElem(Tag::Context(kDataInteger), v.Int64());
    case Type::Unsigned:
      return asn1::UintElem(Tag::Context(kDataUnsigned), v.Uint64());
    case Type::Float32:
      // Both float types share one tag. The width of the content keeps them apart, and
      // decodeContent uses it to restore the right type.
      return asn1::Float32Elem(Tag::Context(kDataFloatingPoint), static_cast<float>(v.Float64()));
    case Type::Float64:
      return asn1::Float64Elem(Tag::Context(kDataFloatingPoint), v.Float64());
    case Type::OctetString:
      return asn1::Prim(Tag::Context(kDataOctetString), v.Bytes());
    case Type::VisibleString:
      return asn1::Prim(Tag::Context(kDataVisibleString), v.Bytes());
    case Type::GeneralizedTime:
      return asn1::Prim(Tag::Context(kDataGeneralizedTime), v.Bytes());
    case Type::BinaryTime:
      return asn1::Prim(Tag::Context(kDataBinaryTime), v.Bytes());
    case Type::MMSString:
      return asn1::Prim(Tag::Context(kDataMMSString), v.Bytes());
    case Type::UTCTime:
      return asn1::Prim(Tag::Context(kDataUtcTime), v.Bytes());
    case Type::DataAccessError:
      // Not an alternative of Data: DecodeAccessResult understands tag [0], while decodeContent
      // rejects it.
      return asn1::UintElem(kAccessFailure, static_cast<uint64_t>(*v.AccessError()));
    default:
      return std::nullopt;
  }
}

Result<Value> DecodeData(asn1::Decoder& d) { return decodeData(d, 0); }

Result<Value> DecodeAccessResult(asn1::Decoder& d) {
  // An unreadable identifier fails here with nothing consumed.
  auto tag = d.Peek();
  if (!tag) return Fail(std::move(tag).error());
  auto tlv = d.ReadTLV();
  if (!tlv) return Fail(std::move(tlv).error());
  // The failure alternative has to be caught before decodeContent, which has no case for it. The
  // result is still a successful decode whose value holds the error code.
  if (tlv->tag == kAccessFailure) {
    auto code = asn1::DecodeUint(tlv->content);
    if (!code) return Fail(std::move(code).error());
    return Value::NewDataAccessError(static_cast<DataAccessError>(*code & 0xFF));
  }
  return decodeContent(tlv->tag, tlv->content, 0);
}

}  // namespace ostrel::mms
