#include "server/timer.hpp"

#include <vector>

namespace ostrel::server {

deadlineTimer::~deadlineTimer() {
  if (th_.joinable()) {
    th_.request_stop();
    th_.join();
  }
}

uint64_t deadlineTimer::At(Time at, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  const uint64_t id = ++next_;
  byID_.emplace(id, due_.emplace(at, std::make_pair(id, std::move(fn))));
  if (wake_ != nullptr && at < sleepingUntil_) wake_->request_stop();
  cv_.notify_one();
  return id;
}

void deadlineTimer::Cancel(uint64_t id) {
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

void deadlineTimer::run(const std::stop_token& st) {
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
    std::vector<std::function<void()>> ready;
    while (!due_.empty() && !(now < due_.begin()->first)) {
      ready.push_back(std::move(due_.begin()->second.second));
      byID_.erase(due_.begin()->second.first);
      due_.erase(due_.begin());
    }
    lk.unlock();
    for (auto& fn : ready) fn();
    lk.lock();
  }
}

}  // namespace ostrel::server
