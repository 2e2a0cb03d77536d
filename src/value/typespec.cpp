/*
 * Turns a type description into its BER form and back, and builds an empty value of the described
 * shape. DecodeTypeSpec hands the octets to decodeType, which calls itself for element and
 * component types and adds up, on the way back, what the default value would take, so an oversized
 * type fails before a caller can ask for its value. TypeSpec and Component own their subtrees
 * through unique_ptr, so copying clones recursively. BER, DefaultValue and operator== walk the
 * same tree and also take hand-built specs, to which the decoding limits do not apply.
 */
#include "value/typespec.hpp"

#include <array>

#include "asn1/decoder.hpp"
#include "asn1/primitives.hpp"
#include "base/text.hpp"

namespace ostrel::mms {

namespace {

using asn1::Tag;

// Alternatives of TypeSpecification (ISO 9506-2), all context-specific.
constexpr uint32_t kTypeArray = 1;
constexpr uint32_t kTypeStructure = 2;
constexpr uint32_t kTypeBoolean = 3;
constexpr uint32_t kTypeBitString = 4;
constexpr uint32_t kTypeInteger = 5;
constexpr uint32_t kTypeUnsigned = 6;
constexpr uint32_t kTypeFloatingPoint = 7;
constexpr uint32_t kTypeOctetString = 9;
constexpr uint32_t kTypeVisibleString = 10;
constexpr uint32_t kTypeGeneralizedTime = 11;
constexpr uint32_t kTypeBinaryTime = 12;
constexpr uint32_t kTypeMMSString = 16;
constexpr uint32_t kTypeUtcTime = 17;

// Members of the array and structure descriptions.
constexpr Tag kPacked = Tag::Context(0);
constexpr Tag kNumberOfElements = Tag::Context(1);
constexpr Tag kElementType = Tag::Context(2, true);
constexpr Tag kComponents = Tag::Context(1, true);
constexpr Tag kComponentName = Tag::Context(0);
constexpr Tag kComponentType = Tag::Context(1, true);

// binaryTime: TRUE, the 6-octet form with the date.
constexpr std::array<uint8_t, 1> kWithDate = {0xFF};

// Deep copy that keeps null as null. The TypeSpec copy constructor calls back here for its element
// and, through Component, for component types; the recursion ends at kinds without members.
std::unique_ptr<TypeSpec> cloneSpec(const std::unique_ptr<TypeSpec>& p) {
  return p ? std::make_unique<TypeSpec>(*p) : nullptr;
}

// Saturating arithmetic for the cost sums. A wrapped sum is smaller than a and becomes UINT64_MAX,
// which is over kMaxTypeValues and gets rejected; plain wrapping could produce a small, acceptable
// cost.
uint64_t satAdd(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
uint64_t satMul(uint64_t a, uint64_t b) {
  // The a != 0 test guards the division. For a = 2^40 and b = 2^30, b exceeds UINT64_MAX / a =
  // 2^24 - 1, so the product saturates.
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}
// Negates in unsigned arithmetic because -INT64_MIN does not fit in int64_t; here it yields 2^63.
uint64_t magnitude(int64_t v) { return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

Error tooLarge() { return Wrapf(asn1::ErrMalformedValue, "mms: type specification too large"); }

// Reads one TypeSpecification at depth; cost receives the number of values
// (plus bit-string octets) of its default value.
Result<TypeSpec> decodeType(asn1::Decoder& d, int depth, uint64_t& cost) {
  // Checked before anything is read, so the recursion, and with it the stack used, stays bounded
  // however deep the input nests.
  if (depth > kMaxTypeDepth) {
    return Fail(Wrapf(asn1::ErrNestingTooDeep, "mms: type nesting exceeds {}", kMaxTypeDepth));
  }
  auto tlv = d.ReadTLV();
  if (!tlv) return Fail(std::move(tlv).error());
  if (tlv->tag.cls != asn1::Class::Context) {
    return Fail(Wrapf(asn1::ErrUnexpected, "mms: type specification tag {}", tlv->tag.String()));
  }
  const auto content = tlv->content;
  TypeSpec t;
  // The value itself counts as one. Arrays, structures and bit strings raise this, the other kinds
  // keep it; since it never drops to 0, an array's cost always exceeds its element count.
  cost = 1;
  switch (tlv->tag.number) {
    case kTypeArray: {
      asn1::Decoder sub(content);
      if (auto packed = sub.Optional(kPacked); !packed) return Fail(std::move(packed).error());
      auto n = sub.Expect(kNumberOfElements);
      if (!n) return Fail(std::move(n).error());
      auto count = asn1::DecodeUint(*n);
      if (!count) return Fail(std::move(count).error());
      auto elem = sub.Expect(kElementType);
      if (!elem) return Fail(std::move(elem).error());
      asn1::Decoder ed(*elem);
      uint64_t elemCost = 0;
      auto e = decodeType(ed, depth + 1, elemCost);
      if (!e) return e;
      // One for the array plus count times the element's cost. An array of 1000 arrays of 1000
      // booleans costs 1 + 1000 * 1001 = 1001001 and stays under the limit of 1048576; with 1048
      // outer elements it costs 1049049 and fails.
      cost = satAdd(1, satMul(*count, elemCost));
      if (cost > kMaxTypeValues) return Fail(tooLarge());
      t.kind = Type::Array;
      // The narrowing loses nothing: elemCost is at least 1, so a count that passed the check
      // above is below 2^20.
      t.elements = static_cast<uint32_t>(*count);
      t.element = std::make_unique<TypeSpec>(std::move(*e));
      return t;
    }
    case kTypeStructure: {
      asn1::Decoder sub(content);
      if (auto packed = sub.Optional(kPacked); !packed) return Fail(std::move(packed).error());
      auto list = sub.Expect(kComponents);
      if (!list) return Fail(std::move(list).error());
      t.kind = Type::Structure;
      asn1::Decoder ld(*list);
      // An empty list gives a structure without components. cost starts at 1 for the structure and
      // grows by each component's cost, so two booleans end at 3. Testing the limit inside the
      // loop stops a long list at the component that crosses it.
      while (ld.More()) {
        auto seq = ld.Expect(asn1::TagSequence);
        if (!seq) return Fail(std::move(seq).error());
        asn1::Decoder sd(*seq);
        auto name = sd.Optional(kComponentName);
        if (!name) return Fail(std::move(name).error());
        auto ct = sd.Expect(kComponentType);
        if (!ct) return Fail(std::move(ct).error());
        asn1::Decoder cd(*ct);
        uint64_t compCost = 0;
        auto type = decodeType(cd, depth + 1, compCost);
        if (!type) return type;
        cost = satAdd(cost, compCost);
        if (cost > kMaxTypeValues) return Fail(tooLarge());
        Component c;
        if (*name) c.name.assign(AsText(**name));
        c.type = std::make_unique<TypeSpec>(std::move(*type));
        t.components.push_back(std::move(c));
      }
      return t;
    }
    case kTypeBoolean:
      t.kind = Type::Boolean;
      return t;
    case kTypeBitString:
    case kTypeOctetString:
    case kTypeVisibleString:
    case kTypeMMSString: {
      // Signed, as a negative size marks a variable length. For octet, visible and MMS strings the
      // size does not enter the cost, because their default value is empty whatever the size.
      auto size = asn1::DecodeInt(content);
      if (!size) return Fail(std::move(size).error());
      t.size = *size;
      switch (tlv->tag.number) {
        case kTypeBitString:
          t.kind = Type::BitString;
          // Octets rounded up, plus one for the value: size -13 costs 1 + (13 + 7) / 8 = 3. Adding
          // 7 cannot wrap, since the magnitude is at most 2^63. The limit also keeps a decoded bit
          // count within the uint32_t that DefaultValue casts it to.
          cost = satAdd(1, (magnitude(t.size) + 7) / 8);
          if (cost > kMaxTypeValues) return Fail(tooLarge());
          break;
        case kTypeOctetString:
          t.kind = Type::OctetString;
          break;
        case kTypeVisibleString:
          t.kind = Type::VisibleString;
          break;
        default:
          t.kind = Type::MMSString;
          break;
      }
      return t;
    }
    case kTypeInteger:
    case kTypeUnsigned: {
      auto size = asn1::DecodeUint(content);
      if (!size) return Fail(std::move(size).error());
      t.kind = tlv->tag.number == kTypeInteger ? Type::Integer : Type::Unsigned;
      // A size above INT64_MAX turns negative here; BER casts it back to uint64_t, which restores
      // the number received.
      t.size = static_cast<int64_t>(*size);
      return t;
    }
    case kTypeFloatingPoint: {
      asn1::Decoder sub(content);
      auto fw = sub.Expect(asn1::TagInteger);
      if (!fw) return Fail(std::move(fw).error());
      auto width = asn1::DecodeInt(*fw);
      if (!width) return Fail(std::move(width).error());
      // The format width alone decides; the exponent width that follows is left unread.
      t.kind = *width <= 32 ? Type::Float32 : Type::Float64;
      return t;
    }
    case kTypeGeneralizedTime:
      t.kind = Type::GeneralizedTime;
      return t;
    case kTypeBinaryTime:
      t.kind = Type::BinaryTime;
      return t;
    case kTypeUtcTime:
      t.kind = Type::UTCTime;
      return t;
    default:
      // Includes [0], a reference to a named type, which is not resolved.
      return Fail(Wrapf(asn1::ErrUnexpected, "mms: unsupported type specification tag [{}]", tlv->tag.number));
  }
}

}  // namespace

Component::Component(std::string n, TypeSpec s) : name(std::move(n)), type(std::make_unique<TypeSpec>(std::move(s))) {}
Component::Component(const Component& o) : name(o.name), type(cloneSpec(o.type)) {}
Component& Component::operator=(const Component& o) {
  if (this != &o) {
    name = o.name;
    type = cloneSpec(o.type);
  }
  return *this;
}
// Defined here, where TypeSpec is complete: the header has it only forward-declared at this class,
// and unique_ptr needs the full type to delete it.
Component::~Component() = default;

TypeSpec::TypeSpec(const TypeSpec& o)
    : kind(o.kind), size(o.size), elements(o.elements), element(cloneSpec(o.element)), components(o.components) {}

TypeSpec& TypeSpec::operator=(const TypeSpec& o) {
  if (this != &o) {
    // The copy is finished before this object changes, so assigning from a part of its own tree,
    // as in t = *t.element, works, and a copy that throws leaves the object as it was.
    TypeSpec tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

TypeSpec::~TypeSpec() = default;

TypeSpec TypeSpec::Of(Type kind, int64_t size) {
  TypeSpec t;
  t.kind = kind;
  t.size = size;
  return t;
}

TypeSpec TypeSpec::ArrayOf(uint32_t n, TypeSpec element) {
  TypeSpec t;
  t.kind = Type::Array;
  t.elements = n;
  t.element = std::make_unique<TypeSpec>(std::move(element));
  return t;
}

TypeSpec TypeSpec::StructOf(std::vector<Component> components) {
  TypeSpec t;
  t.kind = Type::Structure;
  t.components = std::move(components);
  return t;
}

bool operator==(const TypeSpec& a, const TypeSpec& b) {
  auto same = [](const std::unique_ptr<TypeSpec>& x, const std::unique_ptr<TypeSpec>& y) {
    return x ? (y && *x == *y) : !y;
  };
  // size and elements are compared even for kinds that do not use them, so a boolean with size 8
  // differs from one with size 0.
  if (a.kind != b.kind || a.size != b.size || a.elements != b.elements) return false;
  if (!same(a.element, b.element) || a.components.size() != b.components.size()) return false;
  for (size_t i = 0; i < a.components.size(); ++i) {
    if (a.components[i].name != b.components[i].name || !same(a.components[i].type, b.components[i].type)) {
      return false;
    }
  }
  return true;
}

std::optional<asn1::Element> TypeSpec::BER() const {
  switch (kind) {
    case Type::Array:
      return asn1::Cons(Tag::Context(kTypeArray, true), asn1::UintElem(kNumberOfElements, elements),
                        asn1::Cons(kElementType, element ? element->BER() : std::nullopt));
    case Type::Structure: {
      asn1::Element list = asn1::ConsEmpty(kComponents);
      list.Reserve(components.size());
      for (const Component& c : components) {
        list.Add(asn1::Cons(asn1::TagSequence, asn1::Prim(kComponentName, c.name),
                            asn1::Cons(kComponentType, c.type ? c.type->BER() : std::nullopt)));
      }
      return asn1::Cons(Tag::Context(kTypeStructure, true), std::move(list));
    }
    case Type::Boolean:
      return asn1::Prim(Tag::Context(kTypeBoolean), std::span<const uint8_t>());
    case Type::BitString:
      return asn1::IntElem(Tag::Context(kTypeBitString), size);
    case Type::Integer:
      return asn1::UintElem(Tag::Context(kTypeInteger), static_cast<uint64_t>(size));
    case Type::Unsigned:
      return asn1::UintElem(Tag::Context(kTypeUnsigned), static_cast<uint64_t>(size));
    case Type::Float32:
      // 32 and 8 are the total and exponent widths of IEEE 754 single precision; double precision
      // below has 64 and 11.
      return asn1::Cons(Tag::Context(kTypeFloatingPoint, true), asn1::IntElem(asn1::TagInteger, 32),
                        asn1::IntElem(asn1::TagInteger, 8));
    case Type::Float64:
      return asn1::Cons(Tag::Context(kTypeFloatingPoint, true), asn1::IntElem(asn1::TagInteger, 64),
                        asn1::IntElem(asn1::TagInteger, 11));
    case Type::OctetString:
      return asn1::IntElem(Tag::Context(kTypeOctetString), size);
    case Type::VisibleString:
      return asn1::IntElem(Tag::Context(kTypeVisibleString), size);
    case Type::GeneralizedTime:
      return asn1::Prim(Tag::Context(kTypeGeneralizedTime), std::span<const uint8_t>());
    case Type::BinaryTime:
      return asn1::Prim(Tag::Context(kTypeBinaryTime), kWithDate);
    case Type::MMSString:
      return asn1::IntElem(Tag::Context(kTypeMMSString), size);
    case Type::UTCTime:
      return asn1::Prim(Tag::Context(kTypeUtcTime), std::span<const uint8_t>());
    default:
      return std::nullopt;
  }
}

Value TypeSpec::DefaultValue() const {
  switch (kind) {
    case Type::Array: {
      std::vector<Value> elems;
      elems.reserve(elements);
      // The count is taken as it stands, so a large hand-built one is built in full. A missing
      // element type gives absent values, which keeps the array's length.
      for (uint32_t i = 0; i < elements; ++i) elems.push_back(element ? element->DefaultValue() : Value());
      return Value::NewArray(std::move(elems));
    }
    case Type::Structure: {
      std::vector<Value> comps;
      comps.reserve(components.size());
      for (const Component& c : components) comps.push_back(c.type ? c.type->DefaultValue() : Value());
      return Value::NewStructure(std::move(comps));
    }
    case Type::Boolean:
      return Value::NewBool(false);
    case Type::BitString:
      return Value::NewBitString(static_cast<uint32_t>(magnitude(size)));
    case Type::Integer:
      return Value::NewInt64(0);
    case Type::Unsigned:
      return Value::NewUint64(0);
    case Type::Float32:
      return Value::NewFloat32(0);
    case Type::Float64:
      return Value::NewFloat64(0);
    case Type::OctetString:
      return Value::NewOctetString(std::string_view());
    case Type::VisibleString:
      return Value::NewVisibleString("");
    case Type::MMSString:
      return Value::NewMMSString("");
    case Type::GeneralizedTime:
      return Value::NewGeneralizedTime("");
    case Type::BinaryTime: {
      static constexpr std::array<uint8_t, 6> kZero{};
      return Value::NewBinaryTimeRaw(kZero);
    }
    case Type::UTCTime: {
      static constexpr std::array<uint8_t, 8> kZero{};
      // Dereferenced without a test because NewUTCTimeRaw fails only for a length other than 8,
      // and kZero has 8.
      return *Value::NewUTCTimeRaw(kZero);
    }
    default:
      return Value();
  }
}

Result<TypeSpec> DecodeTypeSpec(std::span<const uint8_t> octets) {
  asn1::Decoder d(octets);
  uint64_t cost = 0;
  // The total cost is not needed here, since decodeType has already enforced the limit at the
  // levels where it grows.
  return decodeType(d, 0, cost);
}

}  // namespace ostrel::mms
