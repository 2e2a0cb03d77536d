// Waiting until another thread of this process sleeps in a system call.
//
// A test that must act while a thread is blocked (a Close that has to wake
// a Read, a Cancel that has to end a Dial) waits for that state, read from
// /proc, rather than for a length of time that a loaded machine may exceed.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ostrel::testing {

// The calling thread's id, for WaitBlocked.
inline pid_t ThisThread() { return ::gettid(); }

// True once thread tid is asleep inside a system call (its state S or D
// and a system call number in /proc/self/task/<tid>/syscall); false when
// that does not happen within limit or the thread is gone. A thread that
// sleeps on a lock on its way into the call would pass too: call it where
// the thread takes no contended lock first.
inline bool WaitBlocked(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream statFile(dir + "/stat");
    if (!statFile) return false;
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const auto paren = stat.rfind(')');
    const char state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
    if (state == 'S' || state == 'D') {
      std::ifstream sc(dir + "/syscall");
      std::string first;
      // "running" while it runs; a number while it waits in a call.
      if (sc >> first && !first.empty() && first != "running" && first[0] != '-') return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// The id of the thread that runs fn, once it has published it: for a
// thread started by std::async, which gives no id of its own.
class ThreadId {
 public:
  void Publish() { tid_.store(::gettid()); }
  // Waits for Publish (spinning: it comes first thing in the thread).
  [[nodiscard]] pid_t Get() const {
    pid_t t = 0;
    while ((t = tid_.load()) == 0) std::this_thread::yield();
    return t;
  }

 private:
  std::atomic<pid_t> tid_{0};
};

// Runs fn on a thread of its own and returns its future once that thread
// sleeps in a system call (a failure of the test when it never does).
template <class F>
auto AsyncBlocked(F fn) {
  ThreadId id;
  auto fut = std::async(std::launch::async, [&id, fn = std::move(fn)]() mutable {
    id.Publish();
    return fn();
  });
  // After Get the thread no longer touches id.
  EXPECT_TRUE(WaitBlocked(id.Get())) << "the thread never blocked";
  return fut;
}

// True once at least `threads` threads of this process other than the
// caller are asleep in one of the given system calls (numbers from
// <sys/syscall.h>); false when that does not happen within limit. For
// threads the test cannot name, such as a library's reader and its writer
// stalled on a full socket (both wait in ppoll).
inline bool WaitThreadsBlockedIn(std::initializer_list<long> calls, int threads,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const pid_t self = ::gettid();
  while (std::chrono::steady_clock::now() < end) {
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr) return false;
    int found = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::stol(e->d_name) == self) continue;
      std::ifstream sc(std::string("/proc/self/task/") + e->d_name + "/syscall");
      long nr = -1;
      if (!(sc >> nr)) continue;  // "running", or the thread is gone
      for (long c : calls) found += c == nr ? 1 : 0;
    }
    ::closedir(d);
    if (found >= threads) return true;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace ostrel::testing
