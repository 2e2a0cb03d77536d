// Deadlines on the server's clock: a function to run once the clock reads a
// given time. One thread, started with the timer, sleeps on the clock until
// the earliest deadline and runs what is due, in time order. Tests that
// drive a fake clock see it asleep on the clock only while a deadline is
// pending.
//
// Internal to the server: its one timer (control time-outs, time-activated
// operates, and the integrity periods, buffer times and kept reservations
// of report control blocks), so that the number of threads does not grow
// with the number of blocks.
// Threads: At and Cancel from any thread; the functions run on the timer's
// thread, one at a time, with no lock of the timer held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/clock.hpp"

namespace ostrel::server {

class deadlineTimer {
 public:
  // Starts the thread, which waits without the clock until a deadline
  // comes: a server's thread count does not change with what it schedules.
  explicit deadlineTimer(Clock& c) : clock_(c), th_([this](std::stop_token st) { run(st); }) {}
  // Stops the thread and waits for it (and for a function that runs).
  ~deadlineTimer();
  deadlineTimer(const deadlineTimer&) = delete;
  deadlineTimer& operator=(const deadlineTimer&) = delete;

  // Runs fn once the clock reads at or later, unless cancelled first.
  // Returns the deadline's identifier (never 0).
  uint64_t At(Time at, std::function<void()> fn);
  // Drops the deadline id if it has not run yet; 0 is ignored.
  void Cancel(uint64_t id);

 private:
  void run(const std::stop_token& st);

  Clock& clock_;
  // Guards everything below but the thread.
  std::mutex mu_;
  std::condition_variable_any cv_;
  using dueMap = std::multimap<Time, std::pair<uint64_t, std::function<void()>>>;
  dueMap due_;
  std::unordered_map<uint64_t, dueMap::iterator> byID_;  // every entry of due_ by its identifier
  uint64_t next_ = 0;
  // While the thread sleeps on the clock: the time it waits for and the
  // source that cuts the wait short (an earlier deadline came).
  Time sleepingUntil_;
  std::stop_source* wake_ = nullptr;
  std::jthread th_;  // last: started once everything above is
};

}  // namespace ostrel::server
