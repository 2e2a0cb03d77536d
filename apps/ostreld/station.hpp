// A station in one ostreld: which IEDs of an SCD are served and the address
// each one listens on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "scl/document.hpp"

namespace ostreld {

// True when the -ied value asks for a station ("all", or a comma-separated
// list) rather than one IED.
bool IsStation(std::string_view ied);

// The IEDs a -ied value names: "all" every IED of doc that has a server, in
// document order; otherwise the comma-separated names, each of an IED of
// doc, none twice.
[[nodiscard]] ostrel::Result<std::vector<std::string>> StationIEDs(const ostrel::scl::SCL& doc, std::string_view ied);

// How the IEDs' addresses are chosen.
struct addressPlan {
  // "host:port": the first IED listens on it, the next ones on the
  // following ports (port 0: each on a port the system chooses).
  std::string base;
  // Each IED on the IP address of its ConnectedAP in doc's Communication
  // section, on the port a P of type MMS-Port gives, else 102.
  bool fromSCD = false;
  // "NAME=HOST:PORT" entries that set one IED's address.
  std::vector<std::string> overrides;
};

// The address of each IED of ieds (same order), or the error that keeps it
// from being served (the SCD gives it no IP address). A malformed override,
// or one naming an IED not in ieds, fails the whole plan.
[[nodiscard]] ostrel::Result<std::vector<ostrel::Result<std::string>>> PlanAddresses(
    const ostrel::scl::SCL& doc, const std::vector<std::string>& ieds, const addressPlan& plan);

}  // namespace ostreld
