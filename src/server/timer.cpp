#include "server/timer.hpp"

namespace ostrel::server {

TimerThread::~TimerThread() {
  if (th_.joinable()) {
    th_.request_stop();
    th_.join();
  }
}

uint64_t TimerThread::at(Time at, std::function<void()> fn, const deadlineTimer* owner) {
  std::lock_guard lk(mu_);
  const uint64_t id = ++next_;
  byID_.emplace(id, due_.emplace(at, entry{id, owner, std::move(fn)}));
  if (wake_ != nullptr && at < sleepingUntil_) wake_->request_stop();
  cv_.notify_one();
  return id;
}

void TimerThread::cancel(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lk(mu_);
  auto at = byID_.find(id);
  if (at == byID_.end()) return;
  // The thread sleeps for the earliest deadline: when that one goes, it
  // wakes to sleep for the next (or to wait without the clock).
  if (at->second == due_.begin() && wake_ != nullptr) wake_->request_stop();
  due_.erase(at->second);
  byID_.erase(at);
}

void TimerThread::drop(const deadlineTimer* owner) {
  std::unique_lock lk(mu_);
  for (auto it = due_.begin(); it != due_.end();) {
    if (it->second.owner != owner) {
      ++it;
      continue;
    }
    if (it == due_.begin() && wake_ != nullptr) wake_->request_stop();
    byID_.erase(it->second.id);
    it = due_.erase(it);
  }
  if (std::this_thread::get_id() == th_.get_id()) return;
  done_.wait(lk, [&] { return running_ != owner; });
}

void TimerThread::run(const std::stop_token& st) {
  std::unique_lock lk(mu_);
  for (;;) {
    // Nothing pending: wait for At without sleeping on the clock.
    cv_.wait(lk, st, [&] { return !due_.empty(); });
    if (st.stop_requested()) return;
    std::stop_source wake;
    sleepingUntil_ = due_.begin()->first;
    wake_ = &wake;
    lk.unlock();
    {
      std::stop_callback stopping(st, [&] { wake.request_stop(); });
      (void)clock_.SleepUntil(wake.get_token(), sleepingUntil_);
    }
    lk.lock();
    wake_ = nullptr;
    if (st.stop_requested()) return;
    const Time now = clock_.Now();
    // One at a time, so that a timer dropped meanwhile loses the rest.
    while (!due_.empty() && !(now < due_.begin()->first)) {
      entry e = std::move(due_.begin()->second);
      byID_.erase(e.id);
      due_.erase(due_.begin());
      running_ = e.owner;
      lk.unlock();
      e.fn();
      e.fn = nullptr;  // what it holds goes before its owner may
      lk.lock();
      running_ = nullptr;
      done_.notify_all();
    }
  }
}

}  // namespace ostrel::server
