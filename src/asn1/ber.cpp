/*
 * Names tags and appends identifiers and lengths to a buffer, growing it once by the computed size
 * before the raw writers fill the new tail; size and writer must agree.
 */
#include "asn1/ber.hpp"

#include <array>

#include <fmt/format.h>

namespace ostrel::asn1 {

std::string_view ClassName(Class c) {
  static constexpr std::array<std::string_view, 4> kNames = {"UNIVERSAL", "APPLICATION", "CONTEXT", "PRIVATE"};
  // The mask keeps the index within the four names for any cast value.
  return kNames[static_cast<uint8_t>(c) & 3];
}

std::string Tag::String() const {
  return fmt::format("[{} {} {}]", ClassName(cls), number, constructed ? "constructed" : "primitive");
}

void AppendTag(std::vector<uint8_t>& dst, Tag tag) {
  size_t old = dst.size();
  dst.resize(old + TagSize(tag.number));
  detail::PutTag(dst.data() + old, tag);
}

void AppendLength(std::vector<uint8_t>& dst, size_t n) {
  size_t old = dst.size();
  // For n = 300 this adds three octets: 0x82, 0x01, 0x2C.
  dst.resize(old + LengthSize(n));
  detail::PutLength(dst.data() + old, n);
}

}  // namespace ostrel::asn1
