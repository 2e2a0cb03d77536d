/*
 * Converts between raw octets, printable text and numbers. The escaping side rests on one decoder:
 * DecodeRune steps through UTF-8, isPrint classifies the code point, and appendEscaped,
 * IsPrintable and NeedsQuoting loop over that pair. The number parsers take the whole input or
 * fail, and report through syntaxError and rangeError, which pass the text through Quote so that a
 * line break in the input cannot split the message. No state is kept between calls.
 */
#include "base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace ostrel {

// The caller must pass i < s.size(), since the first octet is read unchecked; the continuation
// octets are checked against the end, so a sequence cut short counts as invalid. Example: C3 A9
// gives (0x03 << 6) | 0x29 = 0xE9 with length 2.
Rune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return {c, 1};
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
  // character.
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(i + 1)) return {int32_t((c & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (cont(i + 1) && cont(i + 2)) {
      int32_t cp = (c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
      // The three-octet form could also encode values below 0x800, which have a shorter form, and
      // the UTF-16 surrogates; neither is valid UTF-8.
      if (cp >= 0x800 && !(cp >= 0xD800 && cp <= 0xDFFF)) return {cp, 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      int32_t cp = (c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
      // F0 can start an overlong form and F4 can reach past the last code point, so the value is
      // checked as well as the lead octet.
      if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
    }
  }
  // A length of 1 lets callers step over the bad octet and try again at the next one, so a loop
  // over broken text still ends.
  return {-1, 1};
}

namespace {

// Printable in the sense of letters, marks, numbers, punctuation, symbols and
// the ASCII space: everything except controls, separators other than the
// ASCII space, format characters, private-use code points and noncharacters.
bool isPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return false;
  switch (r) {
    case 0xA0: case 0xAD: case 0x61C: case 0x1680: case 0x180E: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF: case 0x2028: case 0x2029:
      return false;
    default:
      break;
  }
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask ignores bit 0 and the plane number, so one test covers the last two code points of
  // each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // noncharacters U+xxFFFE/F
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;                // private use planes
  return true;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends s with every character that is not printable written as an
// escape (\n, \xHH, \uHHHH, ...); with quoting, '"' and '\\' are escaped too.
void appendEscaped(std::string& out, std::string_view s, bool quoting) {
  size_t i = 0;
  while (i < s.size()) {
    Rune r = DecodeRune(s, i);
    if (r.cp < 0) {
      uint8_t c = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 15]);
      i += 1;
      continue;
    }
    int32_t c = r.cp;
    if (quoting && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (isPrint(c)) {
      // Copies the source octets as they are, so the character needs no encoding back to UTF-8.
      out.append(s.substr(i, static_cast<size_t>(r.len)));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          int width = c < 0x80 ? 2 : (c <= 0xFFFF ? 4 : 8);
          out += width == 2 ? "\\x" : (width == 4 ? "\\u" : "\\U");
          for (int k = width - 1; k >= 0; --k) out.push_back(kHexDigits[(c >> (4 * k)) & 15]);
        }
      }
    }
    i += static_cast<size_t>(r.len);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

bool IsPrintable(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII text, the common case, without decoding.
    const auto c = static_cast<unsigned char>(s[i]);
    // The range ends before 0x7F because DEL is a control character; DEL and octets from 0x80 up
    // take the decoding path.
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.cp < 0 || !isPrint(r.cp)) return false;
    i += static_cast<size_t>(r.len);
  }
  return true;
}

std::string Escape(std::string_view s) {
  // Text that needs no escape is copied whole, which leaves the building loop to the rare case.
  if (IsPrintable(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  appendEscaped(out, s, false);
  return out;
}

// A space and '=' count here although Quote does not escape them: unquoted, they would blur where
// a value ends in a key=value line. An empty value needs quotes to be visible at all.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    Rune r = DecodeRune(s, i);
    if (r.cp < 0 || r.cp == ' ' || r.cp == '=' || r.cp == '"' || !isPrint(r.cp)) return true;
    i += static_cast<size_t>(r.len);
  }
  return false;
}

// The output gets its final size first and is then filled by index, the high nibble before the low
// one: octet 0x1F becomes "1f".
std::string Hex(std::span<const uint8_t> b) {
  std::string out(b.size() * 2, '\0');
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kHexDigits[b[i] >> 4];
    out[2 * i + 1] = kHexDigits[b[i] & 15];
  }
  return out;
}

std::string Hex(std::string_view b) { return Hex(AsBytes(b)); }

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error syntaxError(std::string_view s) { return Errorf("parsing {}: invalid syntax", Quote(s)); }
Error rangeError(std::string_view s) { return Errorf("parsing {}: value out of range", Quote(s)); }

}  // namespace

Result<std::string> DecodeHex(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 2);
  // Takes whole pairs only; i + 1 < s.size() leaves a last unpaired digit to the check after the
  // loop.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = hexVal(s[i]), lo = hexVal(s[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? s[i] : s[i + 1];
      return Fail(Errorf("invalid hexadecimal digit {}", Quote(std::string_view(&bad, 1))));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // A bad character is reported ahead of the odd length: "abg" fails on the digit "g", while "abc"
  // fails for its length. Empty text decodes to an empty string.
  if (s.size() % 2 != 0) {
    if (hexVal(s.back()) < 0) return Fail(Errorf("invalid hexadecimal digit {}", Quote(s.substr(s.size() - 1))));
    return Fail(Error("odd length hexadecimal text"));
  }
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back to the same double;
  // the code below only moves the decimal point in them.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars does not accept a leading '+', so the sign in "e+03" is skipped by hand.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (exp < -4 || exp > 20) return std::string(sci);
  bool neg = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(neg ? 1 : 0, e - (neg ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = neg ? "-" : "";
  // exp is the place of the first digit, so exp + 1 digits stand before the point. 1234.5 arrives
  // as 1.2345e+03: digits "12345", intLen 4, result "1234.5". With fewer digits than that, zeros
  // fill up: 1e+20 becomes a 1 and twenty zeros.
  if (exp >= 0) {
    size_t intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out += digits.substr(0, intLen);
      out += '.';
      out += digits.substr(intLen);
    }
  } else {
    out += "0.";
    // 1.5e-04 has exp -4, so three zeros follow the point: 0.00015.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  if (s.empty()) return Fail(syntaxError(s));
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(syntaxError(s));
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying whether v * 10 + d would pass the maximum, since unsigned
    // arithmetic wraps silently. The loop goes on after an overflow so that a later non-digit is
    // still reported as a syntax error.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
    v = v * 10 + d;
  }
  // Shifting a 64-bit value by 64 is undefined, so full width is handled apart. For bits 8 the
  // maximum is 255.
  uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << bits) - 1;
  if (overflow || v > max) return Fail(rangeError(s));
  return v;
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
  if (s.empty()) return Fail(syntaxError(s));
  bool neg = false;
  std::string_view digits = s;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(syntaxError(s));
  uint64_t mag = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(syntaxError(s));
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
    mag = mag * 10 + d;
  }
  // The magnitude limit is 2^(bits-1), and only a negative number may reach it: with bits 8,
  // "-128" passes and "128" is out of range.
  uint64_t limit = uint64_t(1) << (bits >= 64 ? 63 : bits - 1);
  if (overflow || (!neg && mag >= limit) || (neg && mag > limit)) return Fail(rangeError(s));
  // The negation is done unsigned, because the magnitude of the smallest int64_t has no positive
  // int64_t counterpart.
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

Result<uint64_t> ParseHexUint(std::string_view s, int bits) {
  if (s.empty()) return Fail(syntaxError(s));
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    int d = hexVal(c);
    if (d < 0) return Fail(syntaxError(s));
    // If one of the top four bits is set, the next shift would push it out. Leading zeros never
    // trigger this, so their number is not limited.
    if (v >> 60) overflow = true;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << bits) - 1;
  if (overflow || v > max) return Fail(rangeError(s));
  return v;
}

Result<double> ParseFloat(std::string_view s, int bits) {
  std::string_view t = s;
  // from_chars rejects a leading '+', so it is removed here; the check after it stops "+-1" from
  // passing as -1.
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t[0] == '-') return Fail(syntaxError(s));
  }
  if (t.empty()) return Fail(syntaxError(s));
  // Parses straight to float, because going through double first could round twice and end on a
  // neighbouring value.
  if (bits == 32) {
    float f = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), f, std::chars_format::general);
    if (r.ec == std::errc::invalid_argument || r.ptr != t.data() + t.size()) return Fail(syntaxError(s));
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow to zero is fine; overflow is not.
      double d = 0;
      std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
      if (std::fabs(d) > 1) return Fail(rangeError(s));
      return d < 0 ? -0.0 : 0.0;
    }
    return static_cast<double>(f);
  }
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  if (r.ec == std::errc::invalid_argument || r.ptr != t.data() + t.size()) return Fail(syntaxError(s));
  if (r.ec == std::errc::result_out_of_range) {
    if (t.find_first_of("eE") != std::string_view::npos && t[t.find_first_of("eE") + 1] == '-') return 0.0;
    return Fail(rangeError(s));
  }
  return d;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(syntaxError(s));
}

// Returns a view into s, so the caller's text must outlive it. Text made up of white space alone
// gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only; the octets of multi-octet UTF-8 characters pass through, so valid
// UTF-8 stays valid.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Gives one piece more than there are separators: "a,,b" yields "a", "" and "b", "a," ends with an
// empty piece, and empty text yields a single empty piece. The pieces are views into s and must
// not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// The separator goes before each part but the first, so no parts give an empty string and a single
// part comes back without one.
std::string Join(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string Join(std::span<const std::string_view> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace ostrel
