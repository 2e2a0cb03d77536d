// A terminal program under tmux for end-to-end tests: a private tmux server
// (its own socket), one session of a fixed size running a command, keys and
// raw bytes sent to it, the screen read back as text. The server, and with
// it everything running in the session, is killed when the driver goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ostrel::testing {

struct CommandResult {
  int status = -1;  // exit status; -1 when it could not run
  std::string out;  // standard output
};

// Runs program (looked up in PATH) with args and waits for it; standard
// output is collected, standard error discarded.
inline CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult r;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return r;
  std::vector<std::string> all = argv;
  std::vector<char*> args;
  for (auto& a : all) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) r.out.append(buf, static_cast<size_t>(n));
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ::close(p[0]);
  return r;
}

class Tmux {
 public:
  // A session of width × height cells running command (a shell command
  // line, run by tmux through the shell).
  Tmux(int width, int height, const std::string& command) {
    static std::atomic<int> counter{0};
    socket_ = "ostrel-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // The pane stays on screen when its program ends (remain-on-exit), so
    // that its last screen and exit status can still be read.
    started_ = tmux({"-f", "/dev/null", "start-server", ";", "set-option", "-g", "remain-on-exit", "on", ";",
                     "new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y", std::to_string(height),
                     command})
                   .status == 0;
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;
  ~Tmux() { (void)tmux({"kill-server"}); }

  bool Started() const { return started_; }

  // The visible screen, one line per row (trailing blanks removed by tmux).
  std::string Screen() { return tmux({"capture-pane", "-p", "-t", "t"}).out; }
  // The same with the cells' attributes and colours as SGR sequences.
  std::string StyledScreen() { return tmux({"capture-pane", "-p", "-e", "-t", "t"}).out; }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::string s = Screen();
    size_t start = 0;
    while (start < s.size()) {
      size_t nl = s.find('\n', start);
      if (nl == std::string::npos) nl = s.size();
      out.push_back(s.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

  // Polls the screen until pred holds or the time is up; the last screen
  // is kept in Last() for failure messages.
  bool WaitUntil(const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      last_ = Screen();
      if (pred(last_)) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return WaitUntil([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
  }
  bool WaitGone(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return WaitUntil([&](const std::string& s) { return s.find(text) == std::string::npos; }, limit);
  }
  const std::string& Last() const { return last_; }

  // Keys by tmux name ("Enter", "Escape", "Up", "BTab", "C-c", "q", ...).
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args{"send-keys", "-t", "t", "--"};
    args.insert(args.end(), keys.begin(), keys.end());
    (void)tmux(args);
  }
  // Text typed as it is (no key names).
  void Type(const std::string& text) { (void)tmux({"send-keys", "-t", "t", "-l", "--", text}); }
  // The esc key on its own: a program tells it from the start of an escape
  // sequence only by the pause after it, so the next key waits a moment.
  void Esc() {
    Keys({"Escape"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Raw bytes written to the program's input (escape sequences such as
  // mouse reports).
  void Bytes(const std::string& bytes) {
    std::vector<std::string> args{"send-keys", "-t", "t", "-H"};
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : bytes) args.push_back(std::string{hex[c >> 4], hex[c & 15]});
    (void)tmux(args);
  }
  // An SGR mouse report for cell (x, y), counted from 0: button code b
  // (0 left, 64 wheel up, 65 wheel down), press or release.
  void Mouse(int x, int y, int b = 0, bool press = true) {
    Bytes("\x1b[<" + std::to_string(b) + ";" + std::to_string(x + 1) + ";" + std::to_string(y + 1) +
          (press ? "M" : "m"));
  }
  void Click(int x, int y) {
    Mouse(x, y, 0, true);
    Mouse(x, y, 0, false);
  }

  void Resize(int width, int height) {
    (void)tmux({"resize-window", "-t", "t", "-x", std::to_string(width), "-y", std::to_string(height)});
  }
  // A tmux format for the pane ("#{alternate_on}", "#{pane_dead}", ...).
  std::string Display(const std::string& format) {
    std::string out = tmux({"display-message", "-p", "-t", "t", format}).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

 private:
  CommandResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", socket_});
    return RunCommand(args);
  }

  std::string socket_;
  bool started_ = false;
  std::string last_;
};

}  // namespace ostrel::testing
