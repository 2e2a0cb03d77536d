// IEC 61850 control enumerations: the control model of a controllable data
// object, the additional cause of a refused or failed command and the
// originator category. Each holds any 8-bit number; unnamed numbers print in
// a numbered form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>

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

// Additional cause diagnosis (IEC 61850-7-2 AddCause). None (255) means that
// no cause is given: a control handler returns it to accept a command.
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
  Ended = 21,
  LockedByOtherClient = 22,
  AlreadyOn = 23,
  AlreadyOff = 24,
  ParameterChangeInProgress = 25,
  None = 255,
};

// "unknown", "not-supported", ..., "none"; "addCause(<n>)" for 26 to 254.
std::string String(AddCause c);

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
