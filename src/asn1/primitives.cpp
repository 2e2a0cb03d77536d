/*
 * Converts primitive values to and from BER content octets, without tag or length. The encoders
 * first find the size, grow the destination once and let a detail function fill the new space; the
 * decoders check the size before combining octets. Bit strings are the exception to plain values:
 * decoding yields a view of the input, which SetBit turns into an owned copy on the first change.
 */
#include "asn1/primitives.hpp"

#include <bit>
#include <cstring>

namespace ostrel::asn1 {

bool BitString::Bit(size_t i) const {
  auto b = Bits();
  // The second test matters for a view whose stated length exceeds its octets.
  if (i >= length_ || i / 8 >= b.size()) return false;
  return (b[i / 8] & (0x80u >> (i % 8))) != 0;
}

void BitString::SetBit(size_t i) {
  if (i >= length_) return;
  if (!owned_) {
    // The copy must come before view_ is cleared, and owned_ then makes Bits() switch to own_.
    own_.assign(view_.begin(), view_.end());
    view_ = {};
    owned_ = true;
  }
  if (i / 8 >= own_.size()) return;
  own_[i / 8] = static_cast<uint8_t>(own_[i / 8] | (0x80u >> (i % 8)));
}

BitString NewBitString(size_t n) {
  BitString b;
  b.own_.assign((n + 7) / 8, 0);
  b.owned_ = true;
  b.length_ = n;
  return b;
}

size_t IntSize(int64_t v) {
  size_t n = 1;
  // Stops once the rest fits a signed octet, which keeps the sign bit right: 128 takes two octets
  // (00 80), as does -129 (FF 7F), while -128 takes one.
  while (v < -128 || v > 127) {
    v >>= 8;
    ++n;
  }
  return n;
}

void AppendInt(std::vector<uint8_t>& dst, int64_t v) {
  size_t n = IntSize(v);
  size_t old = dst.size();
  dst.resize(old + n);
  detail::PutInt(dst.data() + old, v, n);
}

size_t UintSize(uint64_t v) {
  size_t n = 1;
  // Compares with 127, not 255, to leave the top bit clear. For 2^63 the eighth octet is still
  // 0x80, so a ninth is counted, and PutUint writes it as zero instead of shifting by 64.
  while (v > 127) {
    v >>= 8;
    ++n;
  }
  return n;
}

void AppendUint(std::vector<uint8_t>& dst, uint64_t v) {
  size_t n = UintSize(v);
  size_t old = dst.size();
  dst.resize(old + n);
  detail::PutUint(dst.data() + old, v, n);
}

void AppendBitString(std::vector<uint8_t>& dst, const BitString& bits) {
  auto b = bits.Bits();
  // Ten bits in two octets give 16 - 10 = 6 unused bits. Length must lie within the last octet for
  // the count to be 0 to 7.
  dst.push_back(static_cast<uint8_t>(8 * b.size() - bits.Length()));
  dst.insert(dst.end(), b.begin(), b.end());
}

namespace detail {

uint8_t* PutFloat32(uint8_t* p, float f) {
  auto u = std::bit_cast<uint32_t>(f);
  *p++ = 8;
  // Most significant octet first, whatever the host's byte order: 1.0f becomes 08 3F 80 00 00.
  for (int i = 3; i >= 0; --i) *p++ = static_cast<uint8_t>(u >> (8 * i));
  return p;
}

uint8_t* PutFloat64(uint8_t* p, double f) {
  auto u = std::bit_cast<uint64_t>(f);
  *p++ = 11;
  for (int i = 7; i >= 0; --i) *p++ = static_cast<uint8_t>(u >> (8 * i));
  return p;
}

}  // namespace detail

void AppendFloat32(std::vector<uint8_t>& dst, float f) {
  size_t old = dst.size();
  dst.resize(old + 5);
  detail::PutFloat32(dst.data() + old, f);
}

void AppendFloat64(std::vector<uint8_t>& dst, double f) {
  size_t old = dst.size();
  dst.resize(old + 9);
  detail::PutFloat64(dst.data() + old, f);
}

Result<int64_t> DecodeInt(std::span<const uint8_t> c) {
  if (c.empty() || c.size() > 8) return Fail(Wrapf(ErrMalformedValue, "integer of {} octets", c.size()));
  // Sign-extend from the first octet.
  uint64_t v = (c[0] & 0x80) ? ~uint64_t{0} : 0;
  // For FF 7F the initial ones remain above the two octets, giving -129. Eight octets push the
  // initial fill out completely.
  for (uint8_t b : c) v = v << 8 | b;
  return static_cast<int64_t>(v);
}

Result<uint64_t> DecodeUint(std::span<const uint8_t> c) {
  if (c.empty()) return Fail(Wrapf(ErrMalformedValue, "empty unsigned"));
  // A ninth octet is accepted when the first is zero, because the loop below shifts that one out
  // of the 64 bits without loss.
  if (c.size() > 9 || (c.size() == 9 && c[0] != 0)) {
    return Fail(Wrapf(ErrMalformedValue, "unsigned of {} octets", c.size()));
  }
  uint64_t v = 0;
  for (uint8_t b : c) v = v << 8 | b;
  return v;
}

Result<bool> DecodeBool(std::span<const uint8_t> c) {
  if (c.size() != 1) return Fail(Wrapf(ErrMalformedValue, "boolean of {} octets", c.size()));
  return c[0] != 0;
}

Result<BitString> DecodeBitString(std::span<const uint8_t> c) {
  if (c.empty()) return Fail(Wrapf(ErrMalformedValue, "empty bit string"));
  unsigned unused = c[0];
  // A lone count octet must be 0; otherwise the bit count below would go under zero and wrap.
  if (unused > 7 || (unused != 0 && c.size() == 1)) {
    return Fail(Wrapf(ErrMalformedValue, "bit string padding {}", unused));
  }
  // Octets 06 A5 40 give 8 * 2 - 6 = 10 bits. The caller must keep the content alive as long as
  // the view is used.
  return BitString(c.subspan(1), 8 * (c.size() - 1) - unused);
}

Result<double> DecodeFloat(std::span<const uint8_t> c) {
  if (c.size() == 5) {
    uint32_t u = 0;
    // Starts at 1 to step over the exponent-width octet; the total size alone selects single or
    // double.
    for (size_t i = 1; i < 5; ++i) u = u << 8 | c[i];
    return static_cast<double>(std::bit_cast<float>(u));
  }
  if (c.size() == 9) {
    uint64_t u = 0;
    for (size_t i = 1; i < 9; ++i) u = u << 8 | c[i];
    return std::bit_cast<double>(u);
  }
  return Fail(Wrapf(ErrMalformedValue, "floating point of {} octets", c.size()));
}

}  // namespace ostrel::asn1
