// IEC 61850 control enumerations: the control model of a controllable data
// object, the additional cause of a refused or failed command and the
// originator category. Each holds any 8-bit number; unnamed numbers print in
// a numbered form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "value/value.hpp"

namespace ostrel::model {

enum class CtlModel : uint8_t {
  StatusOnly = 0,
  DirectNormal = 1,    // direct-with-normal-security
  SBONormal = 2,       // sbo-with-normal-security
  DirectEnhanced = 3,  // direct-with-enhanced-security
  SBOEnhanced = 4,     // sbo-with-enhanced-security
};

// "status-only", ...; "ctlModel(<n>)" for other numbers.
std::string String(CtlModel m);
// True for the select-before-operate models (2 and 4).
constexpr bool HasSelect(CtlModel m) { return m == CtlModel::SBONormal || m == CtlModel::SBOEnhanced; }
// True for the enhanced-security models (3 and 4).
constexpr bool Enhanced(CtlModel m) { return m == CtlModel::DirectEnhanced || m == CtlModel::SBOEnhanced; }

// Additional cause diagnosis (IEC 61850-7-2 Ed2 AddCause, the numbers of
// IEC 61850-8-1). None (255) means that no cause is given: a control
// handler returns it to accept a command. NoCause (25) is the cause "none"
// as a device sends it.
enum class AddCause : uint8_t {
  Unknown = 0,
  NotSupported = 1,
  BlockedBySwitchingHierarchy = 2,
  SelectFailed = 3,
  InvalidPosition = 4,
  PositionReached = 5,
  ParameterChangeInExecution = 6,
  StepLimit = 7,
  BlockedByMode = 8,
  BlockedByProcess = 9,
  BlockedByInterlocking = 10,
  BlockedBySynchrocheck = 11,
  CommandAlreadyInExecution = 12,
  BlockedByHealth = 13,
  OneOfNControl = 14,
  AbortionByCancel = 15,
  TimeLimitOver = 16,
  AbortionByTrip = 17,
  ObjectNotSelected = 18,
  ObjectAlreadySelected = 19,
  NoAccessAuthority = 20,
  EndedWithOvershoot = 21,
  AbortionDueToDeviation = 22,
  AbortionByCommunicationLoss = 23,
  BlockedByCommand = 24,
  NoCause = 25,
  InconsistentParameters = 26,
  LockedByOtherClient = 27,
  None = 255,
};

// "unknown", "not-supported", ..., "locked-by-other-client"; "none" for 25
// and 255; "addCause(<n>)" for 28 to 254.
std::string String(AddCause c);
// The named causes 0 to 27 in order: their texts as String gives them.
std::span<const std::string_view> AddCauseNames();
// True when c gives no cause: 0 (unknown), 25 and 255 (none).
constexpr bool NoCauseGiven(AddCause c) {
  return c == AddCause::Unknown || c == AddCause::NoCause || c == AddCause::None;
}

// Originator category (IEC 61850-7-3 orCat).
enum class OrCat : uint8_t {
  NotSupported = 0,
  BayControl = 1,
  StationControl = 2,
  RemoteControl = 3,
  AutomaticBay = 4,
  AutomaticStation = 5,
  AutomaticRemote = 6,
  Maintenance = 7,
  Process = 8,
};

// "not-supported", "bay-control", ...; "orCat(<n>)" from 9 on.
std::string String(OrCat c);

// Double point position (IEC 61850-8-1 Dbpos): a bit string of exactly two
// bits, bit 0 first, read as a number: 00 intermediate-state, 01 off, 10 on,
// 11 bad-state.
enum class Dbpos : uint8_t { Intermediate = 0, Off = 1, On = 2, Bad = 3 };
// Step command (IEC 61850-8-1 Tcmd), coded the same way: 00 stop, 01 lower,
// 10 higher, 11 reserved.
enum class Tcmd : uint8_t { Stop = 0, Lower = 1, Higher = 2, Reserved = 3 };

// The two-bit string of a Dbpos or Tcmd.
mms::Value TwoBitValue(uint8_t code);
// The code of a two-bit string (bits 0 and 1, bit 0 the high one); nothing
// for a value that is not a bit string of exactly two bits.
std::optional<uint8_t> TwoBitCode(const mms::Value& v);

namespace detail {
template <class T>
struct StringFormatter : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(T v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(String(v), ctx);
  }
};
}  // namespace detail

}  // namespace ostrel::model

template <>
struct fmt::formatter<ostrel::model::CtlModel> : ostrel::model::detail::StringFormatter<ostrel::model::CtlModel> {};
template <>
struct fmt::formatter<ostrel::model::AddCause> : ostrel::model::detail::StringFormatter<ostrel::model::AddCause> {};
template <>
struct fmt::formatter<ostrel::model::OrCat> : ostrel::model::detail::StringFormatter<ostrel::model::OrCat> {};
