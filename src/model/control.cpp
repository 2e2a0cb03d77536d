/*
 * Turns control enumerations into text and two-bit codes into MMS bit strings and back. The name
 * tables are indexed by the enumeration's number, and a number past the end prints in numbered
 * form instead of failing.
 */
#include "model/control.hpp"

#include <array>

#include <fmt/format.h>

namespace ostrel::model {

namespace {

// The position is the CtlModel number, so the order must follow the enumeration.
constexpr std::array<std::string_view, 5> kCtlModelNames = {
    "status-only",
    "direct-with-normal-security",
    "sbo-with-normal-security",
    "direct-with-enhanced-security",
    "sbo-with-enhanced-security",
};

// Index 25 is the "none" of NoCause; None (255) lies outside the table and is handled in String.
constexpr std::array<std::string_view, 28> kAddCauseNames = {
    "unknown",
    "not-supported",
    "blocked-by-switching-hierarchy",
    "select-failed",
    "invalid-position",
    "position-reached",
    "parameter-change-in-execution",
    "step-limit",
    "blocked-by-mode",
    "blocked-by-process",
    "blocked-by-interlocking",
    "blocked-by-synchrocheck",
    "command-already-in-execution",
    "blocked-by-health",
    "1-of-n-control",
    "abortion-by-cancel",
    "time-limit-over",
    "abortion-by-trip",
    "object-not-selected",
    "object-already-selected",
    "no-access-authority",
    "ended-with-overshoot",
    "abortion-due-to-deviation",
    "abortion-by-communication-loss",
    "blocked-by-command",
    "none",
    "inconsistent-parameters",
    "locked-by-other-client",
};

constexpr std::array<std::string_view, 9> kOrCatNames = {
    "not-supported",  "bay-control",       "station-control",  "remote-control", "automatic-bay",
    "automatic-station", "automatic-remote", "maintenance",     "process",
};

}  // namespace

std::string String(CtlModel m) {
  auto i = static_cast<size_t>(m);
  if (i < kCtlModelNames.size()) return std::string(kCtlModelNames[i]);
  return fmt::format("ctlModel({})", i);
}

std::string String(AddCause c) {
  auto i = static_cast<size_t>(c);
  if (i < kAddCauseNames.size()) return std::string(kAddCauseNames[i]);
  // Tested after the table, since 255 would otherwise print as "addCause(255)".
  if (c == AddCause::None) return "none";
  return fmt::format("addCause({})", i);
}

// The span refers to static storage and stays valid for the whole run.
std::span<const std::string_view> AddCauseNames() { return kAddCauseNames; }

std::string String(OrCat c) {
  auto i = static_cast<size_t>(c);
  if (i < kOrCatNames.size()) return std::string(kOrCatNames[i]);
  return fmt::format("orCat({})", i);
}

}  // namespace ostrel::model

namespace ostrel::model {

// The high bit of the code becomes bit 0: On (2, binary 10) sets bit 0 and clears bit 1. Bits of
// code above the lowest two are ignored.
mms::Value TwoBitValue(uint8_t code) {
  mms::Value v = mms::Value::NewBitString(2);
  v.SetBit(0, (code & 2) != 0);
  v.SetBit(1, (code & 1) != 0);
  return v;
}

// Inverse of TwoBitValue: bit 0 clear and bit 1 set gives 0 + 1 = 1, Off. Code 0 is a valid
// position, which is why a wrong type or length gives nullopt.
std::optional<uint8_t> TwoBitCode(const mms::Value& v) {
  if (v.Type() != mms::Type::BitString || v.BitLen() != 2) return std::nullopt;
  return static_cast<uint8_t>((v.Bit(0) ? 2 : 0) | (v.Bit(1) ? 1 : 0));
}

}  // namespace ostrel::model
