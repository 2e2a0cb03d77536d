// Hex helpers for byte-exact tests: "A1 05 02 01" and "a10502 01" both parse.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing {

// Separators are skipped even between the two digits of a byte, so "A 1" gives A1; empty input
// gives an empty vector.
inline std::vector<uint8_t> FromHex(std::string_view s) {
  std::vector<uint8_t> out;
  // The pending high digit, or -1 between bytes.
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == '\n' || c == '\t' || c == ':') continue;
    else throw std::invalid_argument("bad hex in test data");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  // A lone last digit, as in "A10", throws rather than being dropped.
  if (hi >= 0) throw std::invalid_argument("odd hex in test data");
  return out;
}

// Upper-case, space-separated: "A1 05 02".
inline std::string ToHex(std::span<const uint8_t> b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(' ');
    // Bytes are unsigned, so both indexes stay within 0 to 15: 0xA5 gives d[10], d[5].
    out.push_back(d[b[i] >> 4]);
    out.push_back(d[b[i] & 15]);
  }
  return out;
}

inline std::string ToHex(std::string_view s) {
  // The explicit span selects the byte overload; the text is viewed, not copied.
  return ToHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace ostrel::testing
