#include "model/control.hpp"

#include <array>

#include <fmt/format.h>

namespace ostrel::model {

namespace {

constexpr std::array<std::string_view, 5> kCtlModelNames = {
    "status-only",
    "direct-with-normal-security",
    "sbo-with-normal-security",
    "direct-with-enhanced-security",
    "sbo-with-enhanced-security",
};

constexpr std::array<std::string_view, 26> kAddCauseNames = {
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
    "ended",
    "locked-by-other-client",
    "already-on",
    "already-off",
    "parameter-change-in-progress",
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
  if (c == AddCause::None) return "none";
  return fmt::format("addCause({})", i);
}

std::string String(OrCat c) {
  auto i = static_cast<size_t>(c);
  if (i < kOrCatNames.size()) return std::string(kOrCatNames[i]);
  return fmt::format("orCat({})", i);
}

}  // namespace ostrel::model
