#include "value/value_codec.hpp"

#include <cassert>
#include <cstring>
#include <vector>

#include "asn1/primitives.hpp"
#include "base/text.hpp"

namespace ostrel::mms {

namespace {

using asn1::Tag;

// Alternatives of MMS Data (ISO 9506-2), all context-specific.
constexpr uint32_t kDataArray = 1;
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

// ---- encoding ----
//
// A structure or array is one generated element: its content size is
// computed by one walk over the value, and its members are written straight
// from the value at encoding time, back to front, so that each member's
// length is known from what has been written and nothing is sized twice.

// Content size and tag number of the Data element of a leaf value; false
// for values without one.
bool leafShape(const Value& v, uint32_t& tag, size_t& content) {
  switch (v.Type()) {
    case Type::Boolean:
      tag = kDataBoolean, content = 1;
      return true;
    case Type::BitString:
      tag = kDataBitString, content = 1 + v.Bytes().size();
      return true;
    case Type::Integer:
      tag = kDataInteger, content = asn1::IntSize(v.Int64());
      return true;
    case Type::Unsigned:
      tag = kDataUnsigned, content = asn1::UintSize(v.Uint64());
      return true;
    case Type::Float32:
      tag = kDataFloatingPoint, content = 5;
      return true;
    case Type::Float64:
      tag = kDataFloatingPoint, content = 9;
      return true;
    case Type::OctetString:
      tag = kDataOctetString, content = v.Bytes().size();
      return true;
    case Type::VisibleString:
      tag = kDataVisibleString, content = v.Bytes().size();
      return true;
    case Type::GeneralizedTime:
      tag = kDataGeneralizedTime, content = v.Bytes().size();
      return true;
    case Type::BinaryTime:
      tag = kDataBinaryTime, content = v.Bytes().size();
      return true;
    case Type::MMSString:
      tag = kDataMMSString, content = v.Bytes().size();
      return true;
    case Type::UTCTime:
      tag = kDataUtcTime, content = v.Bytes().size();
      return true;
    case Type::DataAccessError:
      tag = kAccessFailure.number, content = asn1::UintSize(static_cast<uint64_t>(*v.AccessError()));
      return true;
    default:
      return false;
  }
}

bool composite(const Value& v) { return v.Type() == Type::Array || v.Type() == Type::Structure; }

// Octets of the Data element of v; 0 when it has none. Every Data tag
// number is below 31, so identifiers take one octet.
size_t dataSize(const Value& v) {
  if (!v.Present()) return 0;
  size_t content = 0;
  if (composite(v)) {
    for (const Value& m : v.Children()) content += dataSize(m);
  } else {
    uint32_t tag;
    if (!leafShape(v, tag, content)) return 0;
  }
  return 1 + asn1::LengthSize(content) + content;
}

// The value changed between DataElement and Encode: the caller broke the
// contract that it stays unchanged until encoded.
void checkRoom(const uint8_t* end, const uint8_t* begin, size_t need) {
  assert(static_cast<size_t>(end - begin) >= need && "value changed before its element was encoded");
  (void)end, (void)begin, (void)need;
}

uint8_t* putHeaderBack(uint8_t* end, const uint8_t* begin, uint8_t id, size_t content) {
  size_t ls = asn1::LengthSize(content);
  checkRoom(end, begin, ls + 1);
  end -= ls;
  asn1::detail::PutLength(end, content);
  *--end = id;
  return end;
}

// Writes the Data element of v so that it ends at end; returns its start.
uint8_t* writeBack(const Value& v, uint8_t* end, const uint8_t* begin) {
  if (!v.Present()) return end;
  if (composite(v)) {
    uint8_t* stop = end;
    const auto& members = v.Children();
    for (size_t i = members.size(); i-- > 0;) end = writeBack(members[i], end, begin);
    uint8_t id = static_cast<uint8_t>(0xA0 | (v.Type() == Type::Array ? kDataArray : kDataStructure));
    return putHeaderBack(end, begin, id, static_cast<size_t>(stop - end));
  }
  uint32_t tag;
  size_t n;
  if (!leafShape(v, tag, n)) return end;
  checkRoom(end, begin, n);
  end -= n;
  uint8_t* p = end;
  switch (v.Type()) {
    case Type::Boolean:
      *p = v.Bool() ? 0xFF : 0x00;
      break;
    case Type::BitString: {
      auto b = v.Bytes();
      *p++ = static_cast<uint8_t>(8 * b.size() - v.BitLen());
      if (!b.empty()) std::memcpy(p, b.data(), b.size());
      break;
    }
    case Type::Integer:
      asn1::detail::PutInt(p, v.Int64(), n);
      break;
    case Type::Unsigned:
      asn1::detail::PutUint(p, v.Uint64(), n);
      break;
    case Type::Float32:
      asn1::detail::PutFloat32(p, static_cast<float>(v.Float64()));
      break;
    case Type::Float64:
      asn1::detail::PutFloat64(p, v.Float64());
      break;
    case Type::DataAccessError:
      asn1::detail::PutUint(p, static_cast<uint64_t>(*v.AccessError()), n);
      break;
    default: {
      auto b = v.Bytes();
      if (!b.empty()) std::memcpy(p, b.data(), b.size());
      break;
    }
  }
  return putHeaderBack(end, begin, static_cast<uint8_t>(0x80 | tag), n);
}

void writeMembers(const void* source, std::span<uint8_t> dst) {
  const Value& v = *static_cast<const Value*>(source);
  uint8_t* end = dst.data() + dst.size();
  const auto& members = v.Children();
  for (size_t i = members.size(); i-- > 0;) end = writeBack(members[i], end, dst.data());
  assert(end == dst.data() && "value changed before its element was encoded");
}

// ---- decoding ----

// Sinks take a callable that makes the decoded value.

// Appends decoded members to a parent's list, each made straight in its
// slot: the conversion yields a prvalue, which initialises the slot itself.
struct AppendTo {
  std::vector<Value>* list;
  template <class Make>
  void operator()(Make&& make) const {
    struct InPlace {
      Make& make;
      operator Value() const { return make(); }
    };
    list->emplace_back(InPlace{make});
  }
};

// Keeps the one value decoded at the top.
struct KeepIn {
  Value* out;
  template <class Make>
  void operator()(Make&& make) const {
    *out = make();
  }
};

template <class Sink>
Status decodeData(asn1::Decoder& d, int depth, Sink put);

// Room reserved ahead for the members of a list before they decode; beyond
// it the list grows as members decode. Elements of two octets would
// otherwise have a peer make this side reserve a value (tens of octets)
// for every two octets it sends, before any member has shown it decodes.
constexpr size_t kMembersAhead = 16;

// Elements of content, counted up to kMembersAhead, so that a small list is
// allocated once. Counting stops at the first unreadable element; the
// decoding that follows reports it.
size_t membersAhead(asn1::Decoder c) {
  size_t n = 0;
  while (n < kMembersAhead && c.More() && c.Skip()) ++n;
  return n;
}

// Decodes the content of one Data element and hands the value to put.
template <class Sink>
Status decodeContent(Tag tag, std::span<const uint8_t> c, int depth, Sink put) {
  if (tag.cls != asn1::Class::Context) {
    return Fail(Wrapf(asn1::ErrUnexpected, "mms: data with tag {}", tag.String()));
  }
  switch (tag.number) {
    case kDataArray:
    case kDataStructure: {
      std::vector<Value> members;
      members.reserve(membersAhead(asn1::Decoder(c)));
      asn1::Decoder sub(c);
      while (sub.More()) {
        if (auto st = decodeData(sub, depth + 1, AppendTo{&members}); !st) return st;
      }
      if (tag.number == kDataArray) {
        put([&] { return Value::NewArray(std::move(members)); });
      } else {
        put([&] { return Value::NewStructure(std::move(members)); });
      }
      return {};
    }
    case kDataBoolean: {
      auto b = asn1::DecodeBool(c);
      if (!b) return Fail(std::move(b).error());
      put([&] { return Value::NewBool(*b); });
      return {};
    }
    case kDataBitString: {
      auto b = asn1::DecodeBitString(c);
      if (!b) return Fail(std::move(b).error());
      put([&] { return Value::NewBitStringBits(b->Bits(), static_cast<uint32_t>(b->Length())); });
      return {};
    }
    case kDataInteger: {
      auto i = asn1::DecodeInt(c);
      if (!i) return Fail(std::move(i).error());
      put([&] { return Value::NewInt64(*i); });
      return {};
    }
    case kDataUnsigned: {
      auto u = asn1::DecodeUint(c);
      if (!u) return Fail(std::move(u).error());
      put([&] { return Value::NewUint64(*u); });
      return {};
    }
    case kDataFloatingPoint: {
      auto f = asn1::DecodeFloat(c);
      if (!f) return Fail(std::move(f).error());
      // A single-precision content was widened exactly; narrowing is exact.
      if (c.size() == 5) {
        put([&] { return Value::NewFloat32(static_cast<float>(*f)); });
      } else {
        put([&] { return Value::NewFloat64(*f); });
      }
      return {};
    }
    case kDataOctetString:
      put([&] { return Value::NewOctetString(c); });
      return {};
    case kDataVisibleString:
      put([&] { return Value::NewVisibleString(AsText(c)); });
      return {};
    case kDataGeneralizedTime:
      put([&] { return Value::NewGeneralizedTime(AsText(c)); });
      return {};
    case kDataBinaryTime:
      if (c.size() != 4 && c.size() != 6) {
        return Fail(Wrapf(asn1::ErrMalformedValue, "mms: binary-time of {} octets", c.size()));
      }
      put([&] { return Value::NewBinaryTimeRaw(c); });
      return {};
    case kDataMMSString:
      put([&] { return Value::NewMMSString(AsText(c)); });
      return {};
    case kDataUtcTime: {
      auto t = Value::NewUTCTimeRaw(c);
      if (!t) return Fail(std::move(t).error());
      put([&] { return std::move(*t); });
      return {};
    }
    default:
      return Fail(Wrapf(asn1::ErrUnexpected, "mms: unsupported data tag [{}]", tag.number));
  }
}

template <class Sink>
Status decodeData(asn1::Decoder& d, int depth, Sink put) {
  if (depth > kMaxDataDepth) {
    return Fail(Wrapf(asn1::ErrNestingTooDeep, "mms: data nesting exceeds {}", kMaxDataDepth));
  }
  auto tlv = d.ReadTLV();
  if (!tlv) return Fail(std::move(tlv).error());
  return decodeContent(tlv->tag, tlv->content, depth, put);
}

template <class Sink>
Status decodeAccessResult(asn1::Decoder& d, Sink put) {
  // An unreadable identifier fails here with nothing consumed.
  auto tag = d.Peek();
  if (!tag) return Fail(std::move(tag).error());
  auto tlv = d.ReadTLV();
  if (!tlv) return Fail(std::move(tlv).error());
  if (tlv->tag == kAccessFailure) {
    auto code = asn1::DecodeUint(tlv->content);
    if (!code) return Fail(std::move(code).error());
    put([&] { return Value::NewDataAccessError(static_cast<DataAccessError>(*code & 0xFF)); });
    return {};
  }
  return decodeContent(tlv->tag, tlv->content, 0, put);
}

}  // namespace

namespace {

// True when v has a Data element.
bool encodable(const Value& v) {
  if (!v.Present()) return false;
  uint32_t tag;
  size_t content;
  return composite(v) || leafShape(v, tag, content);
}

// The Data element of an encodable value.
asn1::Element dataElement(const Value& v) {
  switch (v.Type()) {
    case Type::Array:
    case Type::Structure: {
      size_t content = 0;
      for (const Value& m : v.Children()) content += dataSize(m);
      return asn1::Generated(Tag::Context(v.Type() == Type::Array ? kDataArray : kDataStructure, true), content, &v,
                             writeMembers);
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
    default:  // data-access-error
      return FailureElement(*v.AccessError());
  }
}

}  // namespace

std::optional<asn1::Element> DataElement(const Value& v) {
  if (!encodable(v)) return std::nullopt;
  return dataElement(v);
}

void AddData(asn1::Element& parent, const Value& v) {
  if (encodable(v)) parent.AddWith([&v] { return dataElement(v); });
}

asn1::Element StructureElement() { return asn1::ConsEmpty(Tag::Context(kDataStructure, true)); }

asn1::Element BooleanElement(bool b) { return asn1::BoolElem(Tag::Context(kDataBoolean), b); }

asn1::Element FailureElement(DataAccessError e) { return asn1::UintElem(kAccessFailure, static_cast<uint64_t>(e)); }

Result<Value> DecodeData(asn1::Decoder& d) {
  Value v;
  if (auto st = decodeData(d, 0, KeepIn{&v}); !st) return Fail(std::move(st).error());
  return v;
}

Result<Value> DecodeAccessResult(asn1::Decoder& d) {
  Value v;
  if (auto st = decodeAccessResult(d, KeepIn{&v}); !st) return Fail(std::move(st).error());
  return v;
}

Status DecodeAccessResults(asn1::Decoder& d, std::vector<Value>& out) {
  out.reserve(out.size() + membersAhead(d));
  while (d.More()) {
    if (auto st = decodeAccessResult(d, AppendTo{&out}); !st) return st;
  }
  return {};
}

}  // namespace ostrel::mms
