/*
 * Ends contexts by explicit cancel, by deadline or through their parent, and all three ways meet
 * in State::cancel, which records the first error and then requests stop. newChild links a child
 * to its parent with a stop callback and books its deadline with the timer thread. Both hold the
 * child weakly, so neither keeps an abandoned context alive, while the child owns its parent. Done
 * and Err go through currentErr, which applies a passed deadline itself instead of relying on the
 * timer thread.
 */
#include "base/context.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/sync.hpp"

namespace ostrel {

namespace {

// One process-wide thread that ends contexts whose deadline passed. It is
// started on first use and never stopped: contexts may outlive every other
// static object.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* s = new TimerService();
    return *s;
  }

  uint64_t Schedule(SteadyTime at, std::function<void()> fn) {
    MutexLock lk(mu_);
    uint64_t id = ++nextID_;
    // The id in the key keeps entries with equal times apart and runs them in order of booking.
    byTime_.emplace(std::make_pair(at, id), std::move(fn));
    when_[id] = at;
    cv_.NotifyOne();
    return id;
  }

  void Cancel(uint64_t id) {
    MutexLock lk(mu_);
    auto it = when_.find(id);
    if (it == when_.end()) return;
    byTime_.erase(std::make_pair(it->second, id));
    when_.erase(it);
  }

 private:
  TimerService() : thread_([this](std::stop_token st) { run(st); }) {}

  void run(const std::stop_token& st) {
    MutexLock lk(mu_);
    while (!st.stop_requested()) {
      if (byTime_.empty()) {
        cv_.Wait(lk);
        continue;
      }
      // Looked up again after every wake-up, because an earlier entry may have arrived or this one
      // may have been cancelled.
      auto first = byTime_.begin();
      // Copy the time: the entry may be erased by Cancel while we wait.
      const SteadyTime at = first->first.first;
      if (at > std::chrono::steady_clock::now()) {
        cv_.WaitUntil(lk, at);
        continue;
      }
      auto fn = std::move(first->second);
      when_.erase(first->first.second);
      byTime_.erase(first);
      // fn must run unlocked: it may drop the last reference to a State, whose destructor calls
      // Cancel and takes mu_ again.
      lk.Unlock();
      fn();
      lk.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  uint64_t nextID_ GUARDED_BY(mu_) = 0;
  std::map<std::pair<SteadyTime, uint64_t>, std::function<void()>> byTime_ GUARDED_BY(mu_);
  std::map<uint64_t, SteadyTime> when_ GUARDED_BY(mu_);
  // Declared last, so the mutex and both maps exist before the thread starts using them.
  std::jthread thread_;
};

}  // namespace

struct Context::State {
  std::stop_source src;
  mutable std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  std::shared_ptr<State> parent;
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
  // Zero means no timer; Schedule increments before use, so its first id is 1.
  uint64_t timerID = 0;

  ~State() {
    if (timerID != 0) TimerService::Get().Cancel(timerID);
  }

  void cancel(const Error& e) {
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
    }
    // Stop callbacks run inside this call and read err under mu, so err must be set first and mu
    // released.
    src.request_stop();
  }

  // The error, ending the context first when its deadline has passed but the
  // timer has not fired yet, so that callers never see a late deadline.
  std::optional<Error> currentErr() {
    {
      std::lock_guard lk(mu);
      if (err) return err;
      if (!deadline || std::chrono::steady_clock::now() < *deadline) return std::nullopt;
    }
    cancel(ErrDeadlineExceeded);
    // Read again, since another thread may have ended the context first with a different error.
    std::lock_guard lk(mu);
    return err;
  }
};

namespace {

std::shared_ptr<Context::State> newChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<SteadyTime> deadline) {
  auto st = std::make_shared<Context::State>();
  st->parent = parent;
  if (parent) {
    // The earlier deadline wins: a child asking for 10 s under a parent with 5 s left ends after 5
    // s.
    if (parent->deadline && (!deadline || *parent->deadline < *deadline)) deadline = parent->deadline;
  }
  st->deadline = deadline;
  if (parent) {
    if (auto perr = parent->currentErr()) {
      st->cancel(*perr);
      return st;
    }
    std::weak_ptr<Context::State> weak = st;
    Context::State* p = parent.get();
    // If the parent ended after the check above, this constructor runs the callback at once, so
    // the end is not missed. p stays valid because the locked child owns its parent.
    st->parentLink.emplace(parent->src.get_token(), std::function<void()>([weak, p] {
                             if (auto child = weak.lock()) {
                               std::optional<Error> e;
                               {
                                 std::lock_guard lk(p->mu);
                                 e = p->err;
                               }
                               child->cancel(e.value_or(ErrCanceled));
                             }
                           }));
  }
  if (deadline && !st->src.stop_requested()) {
    std::weak_ptr<Context::State> weak = st;
    st->timerID = TimerService::Get().Schedule(*deadline, [weak] {
      if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
    });
  }
  return st;
}

}  // namespace

Context Context::WithCancel(const Context& parent) { return Context(newChild(parent.st_, std::nullopt)); }

Context Context::WithDeadline(const Context& parent, SteadyTime deadline) {
  return Context(newChild(parent.st_, deadline));
}

Context Context::WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

void Context::Cancel() const {
  if (st_) st_->cancel(ErrCanceled);
}

bool Context::Done() const { return st_ && st_->currentErr().has_value(); }

std::optional<Error> Context::Err() const {
  if (!st_) return std::nullopt;
  return st_->currentErr();
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!st_) return std::nullopt;
  return st_->deadline;
}

void Context::Wait() const {
  if (!st_) {
    // Nothing ends the background context.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock lk(st_->mu);
  // cv is never notified; the stop request alone ends this wait.
  st_->cv.wait(lk, st_->src.get_token(), [] { return false; });
}

bool Context::WaitUntil(SteadyTime tp) const {
  if (!st_) {
    std::this_thread::sleep_until(tp);
    return false;
  }
  {
    std::unique_lock lk(st_->mu);
    st_->cv.wait_until(lk, st_->src.get_token(), tp, [] { return false; });
  }
  // Asked after mu is released, as currentErr locks it.
  return Done();
}

std::stop_token Context::Token() const {
  if (!st_) return {};
  return st_->src.get_token();
}

}  // namespace ostrel
