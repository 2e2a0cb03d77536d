// Deadlines on the server's clock: a function to run once the clock reads a
// given time. One thread (a TimerThread) sleeps on the clock until the
// earliest deadline and runs what is due, in time order. Tests that drive a
// fake clock see it asleep on the clock only while a deadline is pending.
//
// Internal to the server: its one timer (control time-outs, time-activated
// operates, and the integrity periods, buffer times and kept reservations
// of report control blocks), so that the number of threads does not grow
// with the number of blocks. A server has a thread of its own, or shares
// one with the other servers of its process (Options::timer), so that the
// number of threads does not grow with the number of servers either.
// Threads: At and Cancel from any thread; the functions run on the timer's
// thread, one at a time, with no lock of the timer held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/clock.hpp"
#include "server/lockorder.hpp"

namespace ostrel::server {

class deadlineTimer;

// The thread that runs the deadlines of one or more servers' timers.
class TimerThread {
 public:
  // Starts the thread, which waits without the clock until a deadline
  // comes. The clock must outlive the thread.
  explicit TimerThread(Clock& c) : clock_(c), th_([this](std::stop_token st) { run(st); }) {}
  // Stops the thread and waits for it (and for a function that runs).
  ~TimerThread();
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  Clock& clock() const { return clock_; }

 private:
  friend class deadlineTimer;

  uint64_t at(Time at, std::function<void()> fn, const deadlineTimer* owner);
  void cancel(uint64_t id);
  // Drops every deadline of owner and waits until none of its functions
  // runs (unless called from a function on this thread).
  void drop(const deadlineTimer* owner);
  void run(const std::stop_token& st);

  Clock& clock_;
  // Guards everything below but the thread.
  Mutex mu_{lockorder::kTimer};
  std::condition_variable_any cv_;
  struct entry {
    uint64_t id;
    const deadlineTimer* owner;
    std::function<void()> fn;
  };
  using dueMap = std::multimap<Time, entry>;
  dueMap due_;
  std::unordered_map<uint64_t, dueMap::iterator> byID_;  // every entry of due_ by its identifier
  uint64_t next_ = 0;
  // While the thread sleeps on the clock: the time it waits for and the
  // source that cuts the wait short (an earlier deadline came).
  Time sleepingUntil_;
  std::stop_source* wake_ = nullptr;
  // The owner whose function runs now, or null; done_ is signalled when
  // a function ends.
  const deadlineTimer* running_ = nullptr;
  std::condition_variable_any done_;
  std::jthread th_;  // last: started once everything above is
};

// One server's deadlines, on a thread of its own or on a shared one.
class deadlineTimer {
 public:
  // A timer with a thread of its own on clock c.
  explicit deadlineTimer(Clock& c) : thread_(std::make_shared<TimerThread>(c)) {}
  // A timer on a shared thread (not null).
  explicit deadlineTimer(std::shared_ptr<TimerThread> t) : thread_(std::move(t)) {}
  // Drops the deadlines still pending and waits for a function of this
  // timer that runs; stops the thread when it was its own.
  ~deadlineTimer() { thread_->drop(this); }
  deadlineTimer(const deadlineTimer&) = delete;
  deadlineTimer& operator=(const deadlineTimer&) = delete;

  // Runs fn once the clock reads at or later, unless cancelled first.
  // Returns the deadline's identifier (never 0).
  uint64_t At(Time at, std::function<void()> fn) { return thread_->at(at, std::move(fn), this); }
  // Drops the deadline id if it has not run yet; 0 is ignored.
  void Cancel(uint64_t id) { thread_->cancel(id); }

 private:
  std::shared_ptr<TimerThread> thread_;
};

}  // namespace ostrel::server
