// OBJECT IDENTIFIER contents (X.690 8.19).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace ostrel::asn1 {

// Content octets of the identifier with these arcs: arc0 × 40 + arc1, then
// one subidentifier per further arc, each in base 128 with the continuation
// bit on all but its last group. Fewer than two arcs give no octets.
size_t OIDSize(std::span<const uint32_t> oid);
void AppendOID(std::vector<uint8_t>& dst, std::span<const uint32_t> oid);
inline void AppendOID(std::vector<uint8_t>& dst, std::initializer_list<uint32_t> oid) {
  AppendOID(dst, std::span<const uint32_t>(oid.begin(), oid.size()));
}

namespace detail {
// Writes OIDSize(oid) octets at p.
uint8_t* PutOID(uint8_t* p, std::span<const uint32_t> oid);
}  // namespace detail

}  // namespace ostrel::asn1
