// Mutexes and locks that clang's thread-safety analysis understands
// (-Wthread-safety, -Wthread-safety-beta), and the annotations that say
// what a lock guards and in which order locks are taken.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   Mutex inner_ ACQUIRED_AFTER(mu_);
//   void bump() REQUIRES(mu_);
//
// The clang build turns a wrong access (a guarded member touched without
// its lock, a function called without the lock it requires, two locks
// taken against their declared order) into a compile error; other
// compilers see plain std::mutex and std::shared_mutex.
//
// Lock order at run time: a lock given a LockRank is checked, in builds
// with OSTREL_LOCK_ORDER (the debug and sanitizer builds), against the ranked locks the
// thread already holds: levels must rise, and a lock of rank kAlone is
// never held together with another ranked lock. A violation prints both
// locks and aborts, so a test that takes locks against the declared order
// fails even when it does not deadlock. Unranked locks are not checked.
// The levels of the server and its connections are declared next to their
// locks (server/server.hpp, mms/server_conn.hpp) on one scale:
//   10-29  the server's model and what is guarded inside its lock
//   30-39  the server's timer
//   40-49  a connection's send side
//
// Waiting on a condition: CondVar::Wait takes the scoped lock. The analysis
// does not look into a predicate lambda, so wait in a loop
// (`while (!ready_) cv_.Wait(lk);`) where the condition reads guarded
// members.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define OSTREL_TSA(x) __attribute__((x))
#else
#define OSTREL_TSA(x)
#endif

#define CAPABILITY(x) OSTREL_TSA(capability(x))
#define SCOPED_CAPABILITY OSTREL_TSA(scoped_lockable)
#define GUARDED_BY(x) OSTREL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) OSTREL_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) OSTREL_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) OSTREL_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) OSTREL_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) OSTREL_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) OSTREL_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) OSTREL_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) OSTREL_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) OSTREL_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) OSTREL_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) OSTREL_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) OSTREL_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) OSTREL_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) OSTREL_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS OSTREL_TSA(no_thread_safety_analysis)

namespace ostrel {

class CondVar;

// Where a lock stands in the order locks are taken (see above). Level 0:
// not checked.
struct LockRank {
  int level = 0;
  const char* name = "";
  static constexpr int kAlone = -1;  // held only with no other ranked lock
};

namespace lockorder {

#if !defined(OSTREL_LOCK_ORDER)
inline constexpr bool kChecked = false;
inline void Taking(const LockRank&) {}
inline void Released(const LockRank&) {}
#else
inline constexpr bool kChecked = true;

struct held {
  static constexpr int kMax = 16;
  const LockRank* locks[kMax] = {};
  int n = 0;
};
inline held& Held() {
  thread_local held h;
  return h;
}

[[noreturn]] inline void violated(const LockRank& taking, const LockRank& holding) {
  std::fprintf(stderr, "lock order violated: taking %s (level %d) while holding %s (level %d)\n", taking.name,
               taking.level, holding.name, holding.level);
  std::abort();
}

// Before r is taken by this thread.
inline void Taking(const LockRank& r) {
  if (r.level == 0) return;
  held& h = Held();
  for (int i = 0; i < h.n; ++i) {
    const LockRank& o = *h.locks[i];
    if (r.level == LockRank::kAlone || o.level == LockRank::kAlone || r.level <= o.level) violated(r, o);
  }
  if (h.n < held::kMax) h.locks[h.n++] = &r;
}

// After r was released by this thread (locks may be released in any order).
inline void Released(const LockRank& r) {
  if (r.level == 0) return;
  held& h = Held();
  for (int i = h.n - 1; i >= 0; --i) {
    if (h.locks[i] == &r) {
      for (int j = i; j + 1 < h.n; ++j) h.locks[j] = h.locks[j + 1];
      --h.n;
      return;
    }
  }
}
#endif

}  // namespace lockorder

// A std::mutex the analysis knows as a capability; ranked, its order is
// checked at run time too.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  explicit Mutex(const LockRank& rank) : rank_(rank) {}

  void lock() ACQUIRE() {
    lockorder::Taking(rank_);
    m_.lock();
  }
  // The bookkeeping comes first: once unlocked, the mutex (and its rank)
  // may be destroyed by the thread that takes it next.
  void unlock() RELEASE() {
    lockorder::Released(rank_);
    m_.unlock();
  }
  bool try_lock() TRY_ACQUIRE(true) {
    if (!m_.try_lock()) return false;
    lockorder::Taking(rank_);
    return true;
  }

 private:
  friend class MutexLock;
  std::mutex m_;
  LockRank rank_;
};

// A std::shared_mutex the analysis knows as a capability: exclusive through
// WriterLock, shared through ReaderLock; ranked like Mutex.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  explicit SharedMutex(const LockRank& rank) : rank_(rank) {}

  void lock() ACQUIRE() {
    lockorder::Taking(rank_);
    m_.lock();
  }
  void unlock() RELEASE() {
    lockorder::Released(rank_);
    m_.unlock();
  }
  void lock_shared() ACQUIRE_SHARED() {
    lockorder::Taking(rank_);
    m_.lock_shared();
  }
  void unlock_shared() RELEASE_SHARED() {
    lockorder::Released(rank_);
    m_.unlock_shared();
  }

 private:
  std::shared_mutex m_;
  LockRank rank_;
};

// Holds a Mutex for its scope; Unlock and Lock release and take it again
// in between (the destructor releases it only when held).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : rank_(m.rank_), lk_((lockorder::Taking(m.rank_), m.m_)) {}
  ~MutexLock() RELEASE() {
    if (lk_.owns_lock()) {
      lockorder::Released(rank_);  // before the mutex may go (see Mutex::unlock)
      lk_.unlock();
    }
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    lockorder::Released(rank_);
    lk_.unlock();
  }
  void Lock() ACQUIRE() {
    lockorder::Taking(rank_);
    lk_.lock();
  }

 private:
  friend class CondVar;
  const LockRank& rank_;
  std::unique_lock<std::mutex> lk_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriterLock() RELEASE() {
    if (held_) m_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void Unlock() RELEASE() {
    m_.unlock();
    held_ = false;
  }

 private:
  SharedMutex& m_;
  bool held_ = true;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() RELEASE() {
    if (held_) m_.unlock_shared();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

  void Unlock() RELEASE() {
    m_.unlock_shared();
    held_ = false;
  }

 private:
  SharedMutex& m_;
  bool held_ = true;
};

// A condition variable waited on with a MutexLock. Waiting releases the
// lock and takes it again before returning, as std::condition_variable does.
class CondVar {
 public:
  void Wait(MutexLock& lk) { cv_.wait(lk.lk_); }
  // False when the time ran out (the lock is held again either way).
  template <class Rep, class Period>
  bool WaitFor(MutexLock& lk, std::chrono::duration<Rep, Period> d) {
    return cv_.wait_for(lk.lk_, d) == std::cv_status::no_timeout;
  }
  template <class ClockT, class Dur>
  bool WaitUntil(MutexLock& lk, std::chrono::time_point<ClockT, Dur> t) {
    return cv_.wait_until(lk.lk_, t) == std::cv_status::no_timeout;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace ostrel
