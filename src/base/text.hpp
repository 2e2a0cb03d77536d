// Text helpers shared by every layer: quoting, hexadecimal, number text in
// both directions, and a few string utilities.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ostrel {

// The text in double quotes with escapes: \" and \\; \a \b \f \n \r \t \v;
// other non-printable characters as \xHH (below 0x80, and for every octet
// that is not valid UTF-8), \uHHHH (up to 0xFFFF) or \UHHHHHHHH; printable
// non-ASCII characters pass through unchanged.
std::string Quote(std::string_view s);

// s with every character that is not printable written as Quote writes it
// (\n, \x1b, \u202e, ...), without quotes around it; '"' and '\\' stay
// as they are. Printable text comes back unchanged. For text from outside
// (a peer, a file) that is shown to a person: no control character, escape
// sequence or bidirectional override survives it.
std::string Escape(std::string_view s);
// True when Escape would change nothing in s: no control character, no
// format or bidirectional control, no invalid UTF-8.
bool IsPrintable(std::string_view s);

// True when Quote would escape something, or s is empty. Used by the log
// text format to decide whether a value needs quotes.
bool NeedsQuoting(std::string_view s);

// Lower-case hexadecimal, two digits per octet, no separators.
std::string Hex(std::span<const uint8_t> b);
std::string Hex(std::string_view b);

// Octets of a hexadecimal text (two digits per octet, either case).
Result<std::string> DecodeHex(std::string_view s);

// Shortest decimal text that reads back to the same double: plain notation
// when the decimal exponent is in -4..20, scientific otherwise (1e+21,
// 1.5e-05); NaN, +Inf, -Inf.
std::string FormatFloat(double v);

// Decimal integers. ParseInt accepts an optional sign; ParseUint digits only.
// bits limits the range (8, 16, 32 or 64). Errors:
//   parsing "<s>": invalid syntax   /   parsing "<s>": value out of range
Result<int64_t> ParseInt(std::string_view s, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
// Hexadecimal digits without prefix, at most `bits` bits.
Result<uint64_t> ParseHexUint(std::string_view s, int bits = 64);
// Decimal or exponent floating-point text (also inf and nan); bits 32 rounds
// to single precision.
Result<double> ParseFloat(std::string_view s, int bits = 64);
// "1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False".
Result<bool> ParseBool(std::string_view s);

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::vector<std::string_view> Split(std::string_view s, char sep);
std::string Join(std::span<const std::string> parts, std::string_view sep);
std::string Join(std::span<const std::string_view> parts, std::string_view sep);

// Views between octet and character spans.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// One UTF-8 decoding step at s[i]: the code point (or -1 for an invalid
// octet) and the number of octets consumed (at least 1).
struct Rune {
  int32_t cp;
  int len;
};
Rune DecodeRune(std::string_view s, size_t i);

}  // namespace ostrel
