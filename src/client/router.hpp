// The information reports of one connection, handed to everyone who waits
// for them: the report subscription (EnableReporting), the watches of
// command terminations, and the LastApplError reports that a server sends
// with a refused control (IEC 61850-8-1), kept so that a control can tell
// why its command was refused.
//
// Internal to the client. Threads: dispatch runs on the connection's reader
// thread; everything else on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mms/report.hpp"
#include "model/control.hpp"

namespace ostrel::client::detail {

// A LastApplError report (CntrlObj, Error, Origin, ctlNum, AddCause).
struct lastApplError {
  std::string cntrlObj;  // "LD/LN$CO$DO$Oper"
  model::AddCause cause = model::AddCause::Unknown;
  uint8_t ctlNum = 0;
};

class reportRouter {
 public:
  using handler = std::function<void(const mms::InformationReport&)>;

  // Every report of the connection, on its reader thread.
  void dispatch(const mms::InformationReport& ir);

  // The subscription's handler (replacing any earlier one); empty: none.
  void setReports(handler h);
  // A further handler that sees every report while the owner keeps the
  // returned token alive.
  [[nodiscard]] std::shared_ptr<handler> tap(handler h);

  // How many LastApplError reports came so far.
  [[nodiscard]] uint64_t count() const;
  // The latest LastApplError report, if one came after the first `seen`.
  [[nodiscard]] std::optional<lastApplError> since(uint64_t seen) const;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::shared_ptr<const handler> reports_;
  std::vector<std::weak_ptr<handler>> taps_;
  uint64_t count_ = 0;
  lastApplError last_;
};

}  // namespace ostrel::client::detail
