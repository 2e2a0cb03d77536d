// Content encodings of the BER primitives used by ACSE and MMS: integers,
// unsigned integers, booleans, bit strings and the MMS FloatingPoint form,
// and the decoders of the same contents.
//
// The decoders read a content window (as returned by Decoder) and fail with
// an error wrapping ErrMalformedValue when its size is impossible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "asn1/ber.hpp"
#include "base/error.hpp"

namespace ostrel::asn1 {

// A BIT STRING value. Bit 0 is the most significant bit of the first octet.
//
// A bit string either owns its octets (NewBitString, or after SetBit on a
// view) or is a view of octets that someone else keeps alive (a decoded
// bit string looks into the received buffer). Copying copies the octets of
// an owning bit string and the window of a view.
class BitString {
 public:
  BitString() = default;
  // A view of the packed octets with `length` meaningful bits (not copied).
  BitString(std::span<const uint8_t> bits, size_t length) : view_(bits), length_(length) {}

  // The packed octets.
  std::span<const uint8_t> Bits() const { return owned_ ? std::span<const uint8_t>(own_) : view_; }
  // Number of meaningful bits.
  size_t Length() const { return length_; }
  // Bit i; false beyond Length.
  bool Bit(size_t i) const;
  // Sets bit i; does nothing beyond Length. A view is first copied into
  // storage of its own, so the viewed octets never change.
  void SetBit(size_t i);

 private:
  friend BitString NewBitString(size_t n);
  std::vector<uint8_t> own_;
  std::span<const uint8_t> view_;
  size_t length_ = 0;
  bool owned_ = false;
};

// n zero bits in (n+7)/8 octets of its own.
BitString NewBitString(size_t n);

// Two's-complement content of v in the fewest octets, and its size.
size_t IntSize(int64_t v);
void AppendInt(std::vector<uint8_t>& dst, int64_t v);
// Unsigned content of v: the fewest octets whose first has its top bit
// clear (so 2^63 and above take nine octets, the first 0x00), and its size.
size_t UintSize(uint64_t v);
void AppendUint(std::vector<uint8_t>& dst, uint64_t v);
// Bit-string content: one octet 8 × octets − Length, then the octets.
void AppendBitString(std::vector<uint8_t>& dst, const BitString& bits);
// MMS FloatingPoint content: the exponent width (8 or 11), then the IEEE 754
// bits big-endian; 5 and 9 octets.
void AppendFloat32(std::vector<uint8_t>& dst, float f);
void AppendFloat64(std::vector<uint8_t>& dst, double f);

// Sign-extended two's complement of 1 to 8 octets.
// Error: "integer of <n> octets: asn1: malformed value".
[[nodiscard]] Result<int64_t> DecodeInt(std::span<const uint8_t> content);
// Big-endian unsigned of 1 to 8 octets, or 9 whose first is 0x00.
// Errors: "empty unsigned: ..." and "unsigned of <n> octets: ...".
[[nodiscard]] Result<uint64_t> DecodeUint(std::span<const uint8_t> content);
// Exactly one octet, true when non-zero. Error: "boolean of <n> octets: ...".
[[nodiscard]] Result<bool> DecodeBool(std::span<const uint8_t> content);
// Unused-bit count 0-7 (0 when no octets follow), then the bits. The result
// is a view into content. Errors: "empty bit string: ..." and
// "bit string padding <n>: ...".
[[nodiscard]] Result<BitString> DecodeBitString(std::span<const uint8_t> content);
// 5 octets: the IEEE single (widened); 9 octets: the IEEE double. The
// exponent-width octet is not examined. Error: "floating point of <n> octets: ...".
[[nodiscard]] Result<double> DecodeFloat(std::span<const uint8_t> content);

namespace detail {

inline uint8_t* PutInt(uint8_t* p, int64_t v, size_t n) {
  for (size_t i = n; i-- > 0;) *p++ = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return p;
}

inline uint8_t* PutUint(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;) *p++ = i >= 8 ? 0 : static_cast<uint8_t>(v >> (8 * i));
  return p;
}

uint8_t* PutFloat32(uint8_t* p, float f);
uint8_t* PutFloat64(uint8_t* p, double f);

}  // namespace detail

}  // namespace ostrel::asn1
