// Event loops: one thread that waits in epoll for many descriptors and runs
// what becomes ready, its timers and the tasks other threads post to it; a
// group of such loops (one per core) handing out loops in turn; and a small
// pool of worker threads for work that may block and so must not run on a
// loop.
//
// Threads. Post and the group's and pool's functions may be called from any
// thread. Watch, Unwatch, After and Cancel belong to the loop's own thread
// (tasks, watchers and timers run there). A loop runs its watchers, timers
// and tasks one at a time, so they need no locks among themselves.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"

namespace ostrel::net {

// What a loop calls when a watched descriptor becomes ready.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // The epoll events (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP, EPOLLRDHUP).
  virtual void OnEvents(uint32_t events) = 0;
};

class EventLoop {
 public:
  // A loop with its thread running (named name, at most 15 characters).
  [[nodiscard]] static Result<std::unique_ptr<EventLoop>> New(std::string name);
  // Stops the thread and joins it; tasks not yet run are dropped, watchers
  // and timers forgotten (their owners must have gone first).
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs task on the loop's thread, after the tasks posted before it.
  void Post(std::function<void()> task);
  // True on the loop's own thread.
  bool InLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Watches fd for input and output, edge-triggered: w is called when fd
  // becomes readable or writable after it was not (read and write until
  // they would block). w must stay alive until Unwatch.
  [[nodiscard]] Status Watch(int fd, Watcher* w);
  // Stops watching fd; w is not called any more, even for events already
  // collected. Call before the descriptor is closed.
  void Unwatch(int fd);

  // A timer: f runs once at (or soon after) at, unless cancelled first.
  struct Timer {
    SteadyTime at{};
    uint64_t seq = 0;  // 0: no timer
    explicit operator bool() const { return seq != 0; }
    auto operator<=>(const Timer&) const = default;
  };
  Timer After(SteadyTime at, std::function<void()> f);
  // Cancels t when it has not run (a no-op otherwise); t is reset.
  void Cancel(Timer& t);

 private:
  EventLoop(int epfd, int wakefd, std::string name);
  void run(std::stop_token st);
  void runTasks();
  int timeoutMillis() const;
  void runTimers();

  static constexpr LockRank kTasksRank{60, "event loop tasks"};

  const int epfd_;
  const int wakefd_;
  const std::string name_;
  Mutex mu_{kTasksRank};
  std::vector<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool woken_ GUARDED_BY(mu_) = false;  // a wake-up is pending on wakefd_

  // Loop thread only.
  uint64_t nextSeq_ = 1;
  std::unordered_map<uint64_t, Watcher*> watchers_;  // registration number → watcher
  std::unordered_map<int, uint64_t> byFD_;
  std::map<Timer, std::function<void()>> timers_;

  std::jthread thread_;  // last: started when everything above exists
};

// Loops handed out in turn.
class LoopGroup {
 public:
  // n loops (at least 1) named prefix0, prefix1, ...
  [[nodiscard]] static Result<std::shared_ptr<LoopGroup>> New(size_t n, const std::string& prefix);
  EventLoop& Next();
  size_t Size() const { return loops_.size(); }

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<size_t> next_{0};
};

// A fixed set of threads running submitted tasks in submission order (as
// far as threads allow). The destructor runs what was submitted, then joins.
class WorkerPool {
 public:
  WorkerPool(size_t threads, const std::string& name);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  void Submit(std::function<void()> task);
  size_t Size() const { return threads_.size(); }

 private:
  void work(std::stop_token st);

  static constexpr LockRank kRank{60, "worker pool"};
  Mutex mu_{kRank};
  CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::jthread> threads_;
};

}  // namespace ostrel::net
