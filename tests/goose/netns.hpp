// Runs part of a test inside a user and network namespace of its own, where
// it may open raw sockets on a veth pair that exists only there: nothing it
// sends leaves the namespace, and nothing needs real root.
//
// A process with threads cannot enter a new user namespace (a sanitizer's
// runtime has one of its own from the start), so the test runs its own
// program again under unshare(1), which enters the namespaces, maps the user
// to root inside them and then starts the program. That run is told through
// the environment which test it is, and runs only that test's body: it
// creates the veth pair gs0/gs1 with ip(8), runs the body and exits. The
// body reports what it saw as lines on descriptor 3, a pipe back to the
// test, which judges them. A run that overruns its time is killed; every run
// is waited for.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace ostrel::goose::testing {

// Names the test whose body a run inside the namespaces is for.
inline constexpr const char* kBodyEnv = "OSTREL_GOOSE_NETNS_TEST";
inline constexpr int kReportFd = 3;

// Where the body writes its report, one line at a time.
class Report {
 public:
  explicit Report(int fd) : fd_(fd) {}
  template <class... A>
  void Line(fmt::format_string<A...> f, A&&... args) {
    std::string s = fmt::format(f, std::forward<A>(args)...);
    s.push_back('\n');
    for (size_t off = 0; off < s.size();) {
      ssize_t n = ::write(fd_, s.data() + off, s.size() - off);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      off += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

struct NamespaceRun {
  bool available = true;  // false: the namespaces could not be made (why says why)
  std::string why;
  int status = -1;  // the run's exit status; 128 + signal when killed
  bool timedOut = false;
  std::vector<std::string> lines;  // what the body reported
  std::string log;                 // the run's own output
};

namespace detail {

inline std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    std::string p = dir + "/" + name;
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Runs a program and waits for it; true when it succeeded.
inline bool runProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Inside the namespaces: the veth pair, the body, the end of the process.
[[noreturn]] inline void inside(bool withNet, const std::function<int(Report&)>& body) {
  Report out(kReportFd);
  if (withNet) {
    std::string ip = findProgram("ip");
    if (ip.empty() || !(runProgram({ip, "link", "add", "gs0", "type", "veth", "peer", "name", "gs1"}) &&
                        runProgram({ip, "link", "set", "gs0", "up"}) && runProgram({ip, "link", "set", "gs1", "up"}))) {
      out.Line("error: ip(8) could not make the veth pair gs0/gs1");
      ::_exit(1);
    }
  }
  ::_exit(body(out));
}

inline std::string currentTest() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace detail

// Runs body inside the namespaces and collects its report; limit bounds the
// whole run. Called from a test; in the run inside the namespaces the same
// call runs body and ends the process.
inline NamespaceRun RunInNamespace(const std::function<int(Report&)>& body, bool withNet = true,
                                   std::chrono::seconds limit = std::chrono::seconds(60)) {
  const std::string test = detail::currentTest();
  if (const char* want = std::getenv(kBodyEnv); want != nullptr && test == want) detail::inside(withNet, body);

  NamespaceRun run;
  std::string unshare = detail::findProgram("unshare");
  if (unshare.empty()) {
    run.available = false;
    run.why = "unshare(1) is not installed";
    return run;
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    run.lines.push_back("error: cannot find this program");
    return run;
  }
  self[n] = '\0';

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    run.lines.push_back(fmt::format("error: pipe: {}", std::strerror(errno)));
    return run;
  }
  std::string logPath = ostrel::testing::TempDir() + "/netns.log";
  std::vector<std::string> args = {unshare, withNet ? "-rn" : "-r", "--", self, "--gtest_filter=" + test};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(std::string(kBodyEnv) + "=")) env.emplace_back(*e);
  }
  env.push_back(std::string(kBodyEnv) + "=" + test);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], kReportFd);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  int err = ::posix_spawn(&pid, unshare.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (err != 0) {
    ::close(p[0]);
    run.lines.push_back(fmt::format("error: spawning unshare: {}", std::strerror(err)));
    return run;
  }

  std::string text;
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd pf{p[0], POLLIN, 0};
    int r = ::poll(&pf, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(p[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  ::close(p[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::ifstream logIn(logPath);
  std::stringstream ss;
  ss << logIn.rdbuf();
  run.log = ss.str();

  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    run.lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // unshare(1) says why it failed before it starts anything.
  if (run.lines.empty() && run.status != 0 && run.log.starts_with("unshare: ")) {
    run.available = false;
    run.why = run.log.substr(0, run.log.find('\n'));
  }
  return run;
}

}  // namespace ostrel::goose::testing

// In a test: skips it when the namespaces could not be made, fails it when
// the run overran its time.
#define SKIP_OR_CHECK(run)                                                                                \
  do {                                                                                                    \
    if (!(run).available) GTEST_SKIP() << "user and network namespaces are not available: " << (run).why; \
    ASSERT_FALSE((run).timedOut) << "the run in the namespace overran its time:\n" << (run).log;         \
  } while (0)
