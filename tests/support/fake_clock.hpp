// A manually advanced clock for tests of time-driven logic.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/clock.hpp"

namespace ostrel::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::Unix(1'700'000'000)) : now_(start) {}

  Time Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }

  bool SleepUntil(std::stop_token st, Time until) override {
    std::unique_lock lk(mu_);
    ++sleepers_;
    cv_.notify_all();
    bool ok = cv_.wait(lk, st, [&] { return now_ >= until; });
    --sleepers_;
    return ok;
  }

  void Advance(Duration d) {
    std::lock_guard lk(mu_);
    now_ = now_.Add(d);
    cv_.notify_all();
  }

  // Blocks until at least n tasks are sleeping on this clock.
  void WaitForSleepers(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return sleepers_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Time now_;
  int sleepers_ = 0;
};

}  // namespace ostrel::testing
