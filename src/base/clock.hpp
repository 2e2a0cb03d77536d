// The source of time for logic that depends on it (selection expiry,
// integrity periods, simulator ticks), injectable so tests need not sleep.
#pragma once

#include <stop_token>

#include "base/time.hpp"

namespace ostrel {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Blocks until the clock reads `until` or later (true), or until stop is
  // requested on st (false).
  virtual bool SleepUntil(std::stop_token st, Time until) = 0;
  bool SleepFor(std::stop_token st, Duration d) { return SleepUntil(std::move(st), Now().Add(d)); }
};

// The real clock. Shared, never destroyed.
Clock& SystemClock();

}  // namespace ostrel
