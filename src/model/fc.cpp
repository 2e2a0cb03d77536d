/*
 * Maps functional constraints to their texts and back through one table indexed by the FC number.
 */
#include "model/fc.hpp"

#include <array>

#include <fmt/format.h>

#include "base/text.hpp"

namespace ostrel::model {

namespace {

// Entry 0 is the empty text, which parsing never yields.
constexpr std::array<std::string_view, 21> kFCTexts = {
    "",   "ST", "MX", "CO", "SP", "SG", "SE", "SV", "CF", "DC", "EX",
    "OR", "BL", "RP", "BR", "LG", "GO", "GS", "MS", "US", "*",
};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

namespace detail {

std::string_view fcText(FC fc) {
  auto i = static_cast<size_t>(fc);
  return i < kFCTexts.size() ? kFCTexts[i] : std::string_view();
}

// Writes out only on a match. For " mx " the trimmed "mx" is compared in capitals and gives code
// 2.
bool lookupFC(std::string_view s, FC& out) {
  s = TrimSpace(s);
  if (s.size() != 1 && s.size() != 2) return false;
  for (size_t code = 1; code < kFCTexts.size(); ++code) {
    std::string_view t = kFCTexts[code];
    if (t.size() != s.size()) continue;
    bool eq = true;
    // Only the input is raised to capitals, so table entries must be written in them.
    for (size_t k = 0; k < s.size() && eq; ++k) eq = upper(s[k]) == t[k];
    if (eq) {
      out = static_cast<FC>(code);
      return true;
    }
  }
  return false;
}

}  // namespace detail

std::string String(FC fc) {
  auto i = static_cast<size_t>(fc);
  if (i < kFCTexts.size()) return std::string(kFCTexts[i]);
  return fmt::format("FC({})", i);
}

Result<FC> ParseFC(std::string_view s) {
  FC fc{};
  if (detail::lookupFC(s, fc)) return fc;
  // Quotes the text as passed in, since lookupFC trims its own copy.
  return Fail(Errorf("model: unknown functional constraint {}", Quote(s)));
}

}  // namespace ostrel::model
