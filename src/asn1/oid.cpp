/*
 * Encodes object identifiers in two passes that must agree: OIDSize measures, then PutOID writes
 * that many octets into space the caller provides. Both rest on subidSize, so a change to the
 * grouping reaches both.
 */
#include "asn1/oid.hpp"

namespace ostrel::asn1 {

namespace {

// The first subidentifier combines two arcs and can exceed 32 bits.
size_t subidSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

uint8_t* putSubid(uint8_t* p, uint64_t v) {
  // Emits the highest group first. For 840 there are two groups, 6 and 72, written as 86 48.
  for (size_t i = subidSize(v); i-- > 0;) {
    auto g = static_cast<uint8_t>((v >> (7 * i)) & 0x7F);
    *p++ = static_cast<uint8_t>(i ? (g | 0x80) : g);
  }
  return p;
}

}  // namespace

size_t OIDSize(std::span<const uint32_t> oid) {
  // PutOID has the same guard, so size and output stay equal at zero.
  if (oid.size() < 2) return 0;
  size_t n = subidSize(uint64_t{oid[0]} * 40 + oid[1]);
  for (size_t i = 2; i < oid.size(); ++i) n += subidSize(oid[i]);
  return n;
}

namespace detail {

uint8_t* PutOID(uint8_t* p, std::span<const uint32_t> oid) {
  if (oid.size() < 2) return p;
  p = putSubid(p, uint64_t{oid[0]} * 40 + oid[1]);
  for (size_t i = 2; i < oid.size(); ++i) p = putSubid(p, oid[i]);
  return p;
}

}  // namespace detail

void AppendOID(std::vector<uint8_t>& dst, std::span<const uint32_t> oid) {
  size_t old = dst.size();
  dst.resize(old + OIDSize(oid));
  detail::PutOID(dst.data() + old, oid);
}

}  // namespace ostrel::asn1
