/*
 * Provides the process-wide real clock; its sleep blocks on a local condition variable that
 * nothing notifies, so only the timeout or a stop request ends a wait.
 */
#include "base/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace ostrel {

namespace {

class RealClock final : public Clock {
 public:
  Time Now() override { return Time::Now(); }

  bool SleepUntil(std::stop_token st, Time until) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    while (true) {
      if (st.stop_requested()) return false;
      // Measured anew each round, so an early wake-up just waits again.
      Duration left = until.Sub(Time::Now());
      if (left <= Duration::zero()) return true;
      cv.wait_for(lk, st, left, [] { return false; });
    }
  }
};

}  // namespace

Clock& SystemClock() {
  static auto* c = new RealClock();
  return *c;
}

}  // namespace ostrel
