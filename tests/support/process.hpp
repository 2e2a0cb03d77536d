// Child processes for end-to-end tests: start a built program with its
// standard error captured to a file, wait for log lines, signal it, and
// always stop it when the test ends.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/poll.hpp"

extern char** environ;

namespace ostrel::testing {

// A loopback TCP port that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline std::string TempDir() {
  char tmpl[] = "/tmp/ostrel-test-XXXXXX";
  char* d = ::mkdtemp(tmpl);
  return d ? std::string(d) : std::string("/tmp");
}

namespace detail {

// Null-terminated argument (or environment) vectors over strings that the
// object owns.
class cStrings {
 public:
  explicit cStrings(std::vector<std::string> s) : s_(std::move(s)) {
    for (auto& x : s_) p_.push_back(x.data());
    p_.push_back(nullptr);
  }
  char* const* get() { return p_.data(); }

 private:
  std::vector<std::string> s_;
  std::vector<char*> p_;
};

inline std::vector<std::string> withProgram(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Spawn attributes under which the child starts with no signals blocked and
// default dispositions. The caller destroys them.
inline void initCleanSignals(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace detail

class ChildProcess {
 public:
  // Starts program with args; standard output and error go to a file.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& workDir = "") {
    logPath_ = TempDir() + "/stderr.log";
    detail::cStrings argv(detail::withProgram(program, args));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
    posix_spawnattr_t attr;
    detail::initCleanSignals(attr);
    if (posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.get(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // True while the child has not ended (reaps it when it has).
  bool Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)); }
  void Signal(int sig) { if (pid_ > 0 && !status_) ::kill(pid_, sig); }

  // The exit status, waiting at most `limit`; nullopt when still running.
  // A child ended by a signal reports 128 + the signal number.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

  std::string Log() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Waits until the captured output contains text; false after `limit`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return PollUntil([&] { return Log().find(text) != std::string::npos; }, limit, std::chrono::milliseconds(20));
  }

 private:
  pid_t pid_ = -1;
  std::string logPath_;
  std::optional<int> status_;
};

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a finished program left.
struct ProgramResult {
  int status = -1;  // exit status; 128 + the signal for a killed one; -1 not started
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs program with args to its end, standard output and error captured
// apart (both are files, not terminals), standard input empty, with the
// environment extended by env ("NAME=value"). A program still running
// after limit is killed (status 128 + 9).
inline ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit = std::chrono::seconds(30),
                                const std::vector<std::string>& env = {}, const std::string& workDir = "") {
  const std::string dir = TempDir();
  const std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
  detail::cStrings argv(detail::withProgram(program, args));
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string cur(*e);
    const std::string name = cur.substr(0, cur.find('=') + 1);
    bool replaced = false;
    for (const auto& o : env) replaced |= o.rfind(name, 0) == 0;
    if (!replaced) envs.push_back(cur);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  detail::cStrings envp(std::move(envs));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
  posix_spawnattr_t attr;
  detail::initCleanSignals(attr);
  pid_t pid = -1;
  ProgramResult r;
  if (posix_spawn(&pid, program.c_str(), &fa, &attr, argv.get(), envp.get()) == 0) {
    // A watchdog kills the program at the limit; waitpid below returns then.
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::thread watchdog([&] {
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, limit, [&] { return ended; })) ::kill(pid, SIGKILL);
    });
    int st = 0;
    ::waitpid(pid, &st, 0);
    {
      std::lock_guard lk(mu);
      ended = true;
    }
    cv.notify_one();
    watchdog.join();
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  r.out = ReadFileText(outPath);
  r.err = ReadFileText(errPath);
  std::filesystem::remove_all(dir);
  return r;
}

// Resident memory of a process in KiB (VmRSS of /proc/<pid>/status); -1
// when it cannot be read.
inline long ProcRSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Threads of a process (Threads of /proc/<pid>/status); -1 when unknown.
inline long ProcThreads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

// Open file descriptors of a process (entries of /proc/<pid>/fd); -1 when
// they cannot be listed.
inline long ProcFDCount(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return -1;
  long n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    ++n;
  }
  return n;
}

}  // namespace ostrel::testing
