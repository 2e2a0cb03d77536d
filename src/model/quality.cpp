/*
 * Converts between integer bit sets and MMS bit strings, and joins the names of set bits into text
 * for TrgOps and ReasonCode.
 */
#include "model/quality.hpp"

#include <array>
#include <string_view>

namespace ostrel::model {

namespace detail {

mms::Value bitsToValue(uint32_t bits, uint32_t n) {
  mms::Value v = mms::Value::NewBitString(n);
  // The bound of 32 keeps the shift defined; string bits past it are not set here.
  for (uint32_t i = 0; i < n && i < 32; ++i) {
    if (bits & (1u << i)) v.SetBit(i, true);
  }
  return v;
}

uint32_t bitsFromValue(const mms::Value& v, uint32_t width) {
  uint32_t out = 0;
  // A string shorter than width leaves the upper result bits 0. width must not exceed 32, or the
  // shift is undefined.
  for (uint32_t i = 0; i < width && i < v.BitLen(); ++i) {
    if (v.Bit(i)) out |= 1u << i;
  }
  return out;
}

}  // namespace detail

namespace {

// Texts of bits 1, 2, ... in order.
template <size_t N>
std::string joinNames(unsigned bits, const std::array<std::string_view, N>& names) {
  std::string out;
  for (size_t i = 0; i < N; ++i) {
    // Entry i names bit i + 1, as bit 0 is reserved: bits 6 gives "dchg|qchg", while bits 1 gives
    // "none".
    if (!(bits & (1u << (i + 1)))) continue;
    if (!out.empty()) out += '|';
    out += names[i];
  }
  if (out.empty()) out = "none";
  return out;
}

constexpr std::array<std::string_view, 5> kTrgOpsNames = {"dchg", "qchg", "dupd", "period", "gi"};
constexpr std::array<std::string_view, 6> kReasonNames = {"dchg", "qchg", "dupd", "integrity", "gi", "app-trigger"};

}  // namespace

std::string TrgOps::String() const { return joinNames(bits, kTrgOpsNames); }

std::string ReasonCode::String() const { return joinNames(bits, kReasonNames); }

}  // namespace ostrel::model
