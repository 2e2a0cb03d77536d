#include "server/timer.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"

namespace ostrel::server {
namespace {

using namespace std::chrono_literals;

// Timers sharing one thread run their own deadlines in time order; a timer
// that goes away takes its pending deadlines with it, the others still run.
TEST(Timer, SharedThreadRunsEachTimersDeadlinesAndDropsAGoneOnes) {
  ostrel::testing::FakeClock clock;
  auto thread = std::make_shared<TimerThread>(clock);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  auto note = [&](std::string s) {
    return [&, s] {
      std::lock_guard lk(mu);
      ran.push_back(s);
      cv.notify_all();
    };
  };
  const Time t0 = clock.Now();
  auto a = std::make_unique<deadlineTimer>(thread);
  deadlineTimer b(thread);
  b.At(t0.Add(3s), note("b3"));
  a->At(t0.Add(1s), note("a1"));
  a->At(t0.Add(4s), note("a4"));
  const uint64_t cancelled = b.At(t0.Add(2s), note("b2"));
  b.Cancel(cancelled);
  clock.Advance(1s);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return ran.size() == 1; }));
  }
  a.reset();
  clock.Advance(5s);
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b3"}));
}

}  // namespace
}  // namespace ostrel::server
