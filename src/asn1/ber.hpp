// ASN.1 Basic Encoding Rules (ITU-T X.690): identifiers, lengths and the
// fixed errors of the codec.
//
// Encoding always uses definite lengths in the shortest form; decoding
// (decoder.hpp) accepts definite and indefinite lengths. Everything here is
// stateless and may be called from any thread.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/error.hpp"

namespace ostrel::asn1 {

// Tag class: the two top bits of the identifier octet.
enum class Class : uint8_t {
  Universal = 0,
  Application = 1,
  Context = 2,
  Private = 3,
};

// "UNIVERSAL", "APPLICATION", "CONTEXT", "PRIVATE".
std::string_view ClassName(Class c);

// A BER identifier. Two tags are equal when all three fields are equal.
struct Tag {
  Class cls = Class::Universal;
  bool constructed = false;
  uint32_t number = 0;

  static constexpr Tag Universal(uint32_t n, bool cons = false) { return {Class::Universal, cons, n}; }
  static constexpr Tag Application(uint32_t n, bool cons = false) { return {Class::Application, cons, n}; }
  static constexpr Tag Context(uint32_t n, bool cons = false) { return {Class::Context, cons, n}; }
  static constexpr Tag Private(uint32_t n, bool cons = false) { return {Class::Private, cons, n}; }

  // "[CONTEXT 1 constructed]", "[UNIVERSAL 2 primitive]".
  std::string String() const;

  friend constexpr bool operator==(const Tag&, const Tag&) = default;
};

// Universal tags used by the layers above.
inline constexpr Tag TagBoolean = Tag::Universal(1);
inline constexpr Tag TagInteger = Tag::Universal(2);
inline constexpr Tag TagBitString = Tag::Universal(3);
inline constexpr Tag TagOctetString = Tag::Universal(4);
inline constexpr Tag TagNull = Tag::Universal(5);
inline constexpr Tag TagObjectIdentifier = Tag::Universal(6);
inline constexpr Tag TagExternal = Tag::Universal(8, true);
inline constexpr Tag TagSequence = Tag::Universal(16, true);
inline constexpr Tag TagSet = Tag::Universal(17, true);
inline constexpr Tag TagGraphicString = Tag::Universal(25);

// The fixed errors. Decoder and primitive errors wrap one of them, so that
// callers can test with Is(err, asn1::ErrTruncated) at any depth of wrapping.
inline const Error ErrTruncated{"asn1: truncated element"};
inline const Error ErrMalformedTag{"asn1: malformed tag"};
inline const Error ErrMalformedLength{"asn1: malformed length"};
inline const Error ErrLengthOverflow{"asn1: length overflows"};
inline const Error ErrNestingTooDeep{"asn1: nesting too deep"};
inline const Error ErrUnexpected{"asn1: unexpected element"};
inline const Error ErrMalformedValue{"asn1: malformed value"};

// Largest definite length that four length octets carry.
inline constexpr size_t kMaxLength = 0xFFFFFFFFu;

// Octets that the identifier of a tag with this number takes: 1 for 0-30,
// then one more per base-128 group (2 up to 127, 3 up to 0x3FFF, 4 up to
// 0x1FFFFF, 5 up to 0xFFFFFFF, 6 above).
constexpr size_t TagSize(uint32_t number) {
  if (number < 31) return 1;
  if (number < (1u << 7)) return 2;
  if (number < (1u << 14)) return 3;
  if (number < (1u << 21)) return 4;
  if (number < (1u << 28)) return 5;
  return 6;
}

// Octets of a definite length n in the shortest form (1 to 5).
constexpr size_t LengthSize(size_t n) {
  if (n < 0x80) return 1;
  if (n <= 0xFF) return 2;
  if (n <= 0xFFFF) return 3;
  if (n <= 0xFFFFFF) return 4;
  return 5;
}

// Appends the identifier octets of tag.
void AppendTag(std::vector<uint8_t>& dst, Tag tag);
// Appends the definite length n (at most kMaxLength) in the shortest form.
void AppendLength(std::vector<uint8_t>& dst, size_t n);

namespace detail {

// Raw writers used by Element: the caller has sized the buffer.
inline uint8_t* PutTag(uint8_t* p, Tag tag) {
  auto first = static_cast<uint8_t>(static_cast<uint8_t>(tag.cls) << 6 | (tag.constructed ? 0x20 : 0));
  if (tag.number < 31) {
    *p++ = static_cast<uint8_t>(first | tag.number);
    return p;
  }
  *p++ = static_cast<uint8_t>(first | 0x1F);
  size_t groups = TagSize(tag.number) - 1;
  for (size_t i = groups; i-- > 0;) {
    auto g = static_cast<uint8_t>((tag.number >> (7 * i)) & 0x7F);
    *p++ = static_cast<uint8_t>(i ? (g | 0x80) : g);
  }
  return p;
}

inline uint8_t* PutLength(uint8_t* p, size_t n) {
  assert(n <= kMaxLength && "BER length beyond four octets");
  if (n < 0x80) {
    *p++ = static_cast<uint8_t>(n);
    return p;
  }
  size_t k = LengthSize(n) - 1;
  *p++ = static_cast<uint8_t>(0x80 | k);
  for (size_t i = k; i-- > 0;) *p++ = static_cast<uint8_t>(n >> (8 * i));
  return p;
}

}  // namespace detail

}  // namespace ostrel::asn1

template <>
struct fmt::formatter<ostrel::asn1::Tag> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const ostrel::asn1::Tag& t, Ctx& ctx) const {
    auto s = t.String();
    auto out = ctx.out();
    for (char c : s) *out++ = c;
    return out;
  }
};
