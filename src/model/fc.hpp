// IEC 61850 functional constraints (IEC 61850-7-2, mapped by IEC 61850-8-1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/error.hpp"

namespace ostrel::model {

// A functional constraint code. 0 means "none given", 20 is the wildcard
// "*"; any other number is representable and prints as "FC(<n>)".
enum class FC : uint8_t {
  None = 0,
  ST = 1,   // status information
  MX = 2,   // measurands
  CO = 3,   // control
  SP = 4,   // set points
  SG = 5,   // setting group
  SE = 6,   // setting group editable
  SV = 7,   // substitution
  CF = 8,   // configuration
  DC = 9,   // description
  EX = 10,  // extended definition
  OR = 11,  // operate received
  BL = 12,  // blocking
  RP = 13,  // unbuffered report control
  BR = 14,  // buffered report control
  LG = 15,  // logging control
  GO = 16,  // GOOSE control
  GS = 17,  // GSSE control
  MS = 18,  // multicast sampled-value control
  US = 19,  // unicast sampled-value control
  Any = 20, // "*": any functional constraint
};

// "ST", "MX", ..., "*"; empty for 0; "FC(<n>)" above 20.
std::string String(FC fc);

// The FC whose text equals s after trimming white space and upper-casing
// ("mx", " SG ", "*"). Fails with "model: unknown functional constraint "<name>""
// quoting s as given, also for empty text.
[[nodiscard]] Result<FC> ParseFC(std::string_view s);

namespace detail {
// The text of codes 0..20 without allocating; empty for other codes.
std::string_view fcText(FC fc);
// ParseFC without building an error: false when s names no FC.
bool lookupFC(std::string_view s, FC& out);
}  // namespace detail

}  // namespace ostrel::model

template <>
struct fmt::formatter<ostrel::model::FC> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(ostrel::model::FC fc, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(ostrel::model::String(fc), ctx);
  }
};
