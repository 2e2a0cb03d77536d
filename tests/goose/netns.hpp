// Runs part of a test in a child process inside a user and network
// namespace of its own, where it may open raw sockets on a veth pair that
// exists only there: nothing it sends leaves the namespace, and nothing
// needs real root.
//
// The test process forks (it has no other threads when a test starts, so
// the child may make its own); the child enters the namespaces, maps its
// user to root inside them, creates the veth pair gs0/gs1 with ip(8), runs
// the body and exits. The body reports what it saw as lines through a pipe;
// the test judges them. A child that overruns its time is killed, and
// every child is waited for.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace ostrel::goose::testing {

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
  int status = -1;        // the child's exit status; 128 + signal when killed
  bool timedOut = false;
  std::vector<std::string> lines;  // what the body reported
};

namespace detail {

inline bool writeFile(const char* path, std::string_view text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Runs ip(8) with the arguments and waits for it; true when it succeeded.
inline bool ip(std::vector<std::string> args) {
  const char* prog = "ip";
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) {
      prog = p;
      break;
    }
  }
  args.insert(args.begin(), prog);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, prog, nullptr, nullptr, argv.data(), environ) != 0) return false;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The child's side: never returns.
[[noreturn]] inline void child(int fd, bool withNet, const std::function<int(Report&)>& body) {
  Report out(fd);
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | (withNet ? CLONE_NEWNET : 0)) != 0) {
    out.Line("unavailable: unshare: {}", std::strerror(errno));
    ::_exit(0);
  }
  if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
      !writeFile("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
    out.Line("unavailable: mapping the user: {}", std::strerror(errno));
    ::_exit(0);
  }
  if (withNet && !(ip({"link", "add", "gs0", "type", "veth", "peer", "name", "gs1"}) &&
                   ip({"link", "set", "gs0", "up"}) && ip({"link", "set", "gs1", "up"}))) {
    out.Line("error: ip could not make the veth pair gs0/gs1");
    ::_exit(1);
  }
  int code = body(out);
  ::_exit(code);
}

}  // namespace detail

// Runs body in the child and collects its report; limit bounds the whole run.
inline NamespaceRun RunInNamespace(const std::function<int(Report&)>& body, bool withNet = true,
                                   std::chrono::seconds limit = std::chrono::seconds(60)) {
  NamespaceRun run;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    run.status = -1;
    run.lines.push_back(fmt::format("error: pipe: {}", std::strerror(errno)));
    return run;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    detail::child(p[1], withNet, body);
  }
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    run.lines.push_back(fmt::format("error: fork: {}", std::strerror(errno)));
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
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);

  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    run.lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (!run.lines.empty() && run.lines[0].starts_with("unavailable: ")) {
    run.available = false;
    run.why = run.lines[0].substr(13);
  }
  return run;
}

}  // namespace ostrel::goose::testing
