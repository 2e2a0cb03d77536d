/*
 * Runs callbacks on an epoll thread, and work that may block on a set of worker threads. Other
 * threads reach a loop through a locked task list and an eventfd; in each pass the loop sleeps
 * until an event or its earliest timer, then serves watchers, due timers and posted tasks in that
 * order. The workers share one queue under a condition variable and empty it before they end.
 */
#include "net/loop.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ostrel::net {

namespace {

void nameThread(const std::string& name) {
  std::string n = name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), n.c_str());
}

constexpr uint64_t kWakeKey = 0;  // the epoll key of the wake-up eventfd

}  // namespace

Result<std::unique_ptr<EventLoop>> EventLoop::New(std::string name) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return Fail(Errorf("event loop: epoll: {}", std::strerror(errno)));
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(ep);
    return Fail(Errorf("event loop: eventfd: {}", std::strerror(e)));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
    int e = errno;
    ::close(wake);
    ::close(ep);
    return Fail(Errorf("event loop: epoll_ctl: {}", std::strerror(e)));
  }
  return std::unique_ptr<EventLoop>(new EventLoop(ep, wake, std::move(name)));
}

EventLoop::EventLoop(int epfd, int wakefd, std::string name) : epfd_(epfd), wakefd_(wakefd), name_(std::move(name)) {
  thread_ = std::jthread([this](std::stop_token st) { run(std::move(st)); });
}

// The stop request precedes the write, so the woken loop sees it. The descriptors stay open until
// the join because the thread uses them until then. Must not run on the loop's own thread, which
// cannot join itself.
EventLoop::~EventLoop() {
  thread_.request_stop();
  const uint64_t one = 1;
  (void)!::write(wakefd_, &one, sizeof one);
  thread_.join();
  ::close(wakefd_);
  ::close(epfd_);
}

void EventLoop::Post(std::function<void()> task) {
  bool wake = false;
  {
    MutexLock lk(mu_);
    tasks_.push_back(std::move(task));
    // Only the post that turns woken_ from false to true writes to the eventfd: three posts before
    // the loop takes its tasks cost one write.
    wake = !std::exchange(woken_, true);
  }
  if (wake) {
    const uint64_t one = 1;
    (void)!::write(wakefd_, &one, sizeof one);
  }
}

Status EventLoop::Watch(int fd, Watcher* w) {
  // A fresh number, not fd, is the epoll key: when fd is closed and its number reused, an event
  // left over from the old registration finds no watcher instead of reaching the new one. Numbers
  // start at 1, clear of kWakeKey.
  const uint64_t key = nextSeq_++;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = key;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return Fail(Errorf("event loop: watch: {}", std::strerror(errno)));
  watchers_.emplace(key, w);
  byFD_[fd] = key;
  return {};
}

void EventLoop::Unwatch(int fd) {
  auto it = byFD_.find(fd);
  if (it == byFD_.end()) return;
  (void)epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  watchers_.erase(it->second);
  byFD_.erase(it);
}

EventLoop::Timer EventLoop::After(SteadyTime at, std::function<void()> f) {
  // The number keeps timers with equal times apart in the map and runs them in the order they were
  // set.
  Timer t{at, nextSeq_++};
  timers_.emplace(t, std::move(f));
  return t;
}

void EventLoop::Cancel(Timer& t) {
  if (t) timers_.erase(t);
  t = Timer{};
}

// -1 lets epoll_wait sleep without limit. With 1.2 ms left the result is 2; with ten minutes left
// it is 60000, after which the loop comes round and computes the rest anew.
int EventLoop::timeoutMillis() const {
  if (timers_.empty()) return -1;
  auto left = timers_.begin()->first.at - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) return 0;
  // Rounded up: a timer never runs before its time.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

void EventLoop::runTimers() {
  const auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.begin()->first.at <= now) {
    // Taken out of the map before the call, so the callback may set or cancel timers without
    // destroying the function that is running.
    auto node = timers_.extract(timers_.begin());
    node.mapped()();
  }
}

void EventLoop::runTasks() {
  // The wake-up is consumed before the tasks are taken: a task posted after
  // the take finds woken_ false and wakes the loop again.
  uint64_t n = 0;
  (void)!::read(wakefd_, &n, sizeof n);
  std::vector<std::function<void()>> batch;
  {
    MutexLock lk(mu_);
    // Swapped out so that tasks run without mu_ and may call Post themselves; what they post waits
    // for a later pass.
    batch.swap(tasks_);
    woken_ = false;
  }
  for (auto& t : batch) t();
}

void EventLoop::run(std::stop_token st) {
  nameThread(name_);
  constexpr int kBatch = 128;
  epoll_event events[kBatch];
  while (!st.stop_requested()) {
    int n = epoll_wait(epfd_, events, kBatch, timeoutMillis());
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "event loop %s: epoll_wait: %s\n", name_.c_str(), std::strerror(errno));
      std::abort();
    }
    bool tasks = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        tasks = true;
        continue;
      }
      // Looked up per event: an earlier watcher of this batch may have
      // removed (and destroyed) this one.
      auto it = watchers_.find(key);
      if (it != watchers_.end()) it->second->OnEvents(events[i].events);
    }
    runTimers();
    if (tasks) runTasks();
  }
}

Result<std::shared_ptr<LoopGroup>> LoopGroup::New(size_t n, const std::string& prefix) {
  auto g = std::make_shared<LoopGroup>();
  // At least one loop, since Next takes its counter modulo their number. When a later loop fails,
  // dropping g stops and joins those already started.
  for (size_t i = 0; i < std::max<size_t>(n, 1); ++i) {
    auto l = EventLoop::New(fmt::format("{}{}", prefix, i));
    if (!l) return Fail(l.error());
    g->loops_.push_back(std::move(*l));
  }
  return g;
}

EventLoop& LoopGroup::Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

WorkerPool::WorkerPool(size_t threads, const std::string& name) {
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    threads_.emplace_back([this, n = fmt::format("{}{}", name, i)](std::stop_token st) {
      nameThread(n);
      work(std::move(st));
    });
  }
}

WorkerPool::~WorkerPool() {
  {
    MutexLock lk(mu_);
    // Set under mu_, so a worker cannot test the flag, miss the notification and then sleep on.
    stopping_ = true;
  }
  cv_.NotifyAll();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  {
    MutexLock lk(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.NotifyOne();
}

void WorkerPool::work(std::stop_token) {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lk(mu_);
      while (queue_.empty() && !stopping_) cv_.Wait(lk);
      // An empty queue gets here only when stopping_ is set, so tasks already queued are run
      // before the threads end.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace ostrel::net
