/*
 * Switches a terminal to raw mode and puts it back on Restore, at exit() or on a fatal signal.
 * Open saves the old modes and a ready-made restore sequence in file-level globals, arms the
 * restore, installs the handlers and then changes the terminal. These ways out meet in restoreNow,
 * where an atomic flag lets the first caller do the work. The globals serve one terminal at a
 * time, so g_claimed guards them from Open to the end of Restore.
 */
#include "tui/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tui/color.hpp"

namespace ostrel::tui {
namespace {

// State shared with the signal handlers. Written only while no handler is
// installed (before installing and after removing them), read by handlers.
constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// The longest RestoreSequence takes 42 bytes (4 for the rendition, 24 for the mouse, 6 for the
// cursor, 8 for the screen), so Open copies it without a length check.
constexpr size_t kMaxSeq = 256;

std::atomic<bool> g_claimed{false};  // a Terminal holds a real terminal
std::atomic<bool> g_armed{false};    // the restore below is still to be done
char g_seq[kMaxSeq];
size_t g_seqLen = 0;
int g_outFd = -1;
int g_ttyFd = -1;
termios g_saved{};
std::atomic<int> g_wakeFd{-1};
std::atomic<int> g_winch{0};
struct sigaction g_old[NSIG];
bool g_installed[NSIG];
std::once_flag g_atexitOnce;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "signal handlers need lock-free atomics");

// Async-signal-safe: write(2) and tcsetattr(3) only.
void restoreNow() {
  // The exchange lets one caller through, so a signal landing during Restore or exit() does not
  // repeat the work.
  if (!g_armed.exchange(false)) return;
  size_t off = 0;
  while (off < g_seqLen) {
    ssize_t n = ::write(g_outFd, g_seq + off, g_seqLen - off);
    if (n < 0 && errno == EINTR) continue;
    // Any other failure gives up on the sequence, but the modes below are still reset.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::tcsetattr(g_ttyFd, TCSANOW, &g_saved);
}

extern "C" void onFatalSignal(int sig) {
  int saved = errno;
  restoreNow();
  // The previous action runs when this handler returns (the signal is
  // blocked until then): by default the process ends with this signal.
  ::sigaction(sig, &g_old[sig], nullptr);
  ::raise(sig);
  errno = saved;
}

extern "C" void onWinch(int) {
  int saved = errno;
  // The flag is set before the byte is written, so a loop woken by the byte finds it in
  // TakeResize.
  g_winch.store(1);
  int fd = g_wakeFd.load();
  if (fd >= 0) {
    char b = 'w';
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

extern "C" void restoreAtExit() { restoreNow(); }

void installHandlers() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = onFatalSignal;
  for (int sig : kFatalSignals) {
    g_installed[sig] = false;
    struct sigaction old {};
    // Querying first means an ignored signal never has our handler, not even briefly. The
    // SA_SIGINFO test matters because sa_handler holds the action only when that flag is off.
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_IGN && !(old.sa_flags & SA_SIGINFO)) continue;
    // Stored before installing, because onFatalSignal may run at once and reads it.
    g_old[sig] = old;
    if (::sigaction(sig, &sa, nullptr) == 0) g_installed[sig] = true;
  }
  struct sigaction wa {};
  sigemptyset(&wa.sa_mask);
  wa.sa_handler = onWinch;
  wa.sa_flags = SA_RESTART;
  g_installed[SIGWINCH] = ::sigaction(SIGWINCH, &wa, &g_old[SIGWINCH]) == 0;
}

void removeHandlers() {
  for (int sig : kFatalSignals)
    if (g_installed[sig]) ::sigaction(sig, &g_old[sig], nullptr), g_installed[sig] = false;
  if (g_installed[SIGWINCH]) ::sigaction(SIGWINCH, &g_old[SIGWINCH], nullptr), g_installed[SIGWINCH] = false;
}

// With ISIG off Ctrl+C arrives as byte 3, with ICRNL off Enter arrives as "\r", and with OPOST off
// "\n" no longer returns to column 0. VMIN 1 and VTIME 0 make a blocking read wait for at least
// one byte.
termios rawModes(termios t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

Error sysError(std::string_view what, int err) { return Errorf("tui: {}: {}", what, std::strerror(err)); }

}  // namespace

std::string EnterSequence(const TerminalModes& m) {
  std::string s;
  // The alternate screen is entered before clearing, so the normal screen keeps its contents.
  if (m.altScreen) s.append("\x1b[?1049h\x1b[H\x1b[2J");
  if (m.hideCursor) s.append("\x1b[?25l");
  if (m.mouseCellMotion) s.append("\x1b[?1000h\x1b[?1002h\x1b[?1006h");
  return s;
}

std::string RestoreSequence(const TerminalModes& m) {
  std::string s = "\x1b[0m";
  if (m.mouseCellMotion) s.append("\x1b[?1006l\x1b[?1002l\x1b[?1000l");
  if (m.hideCursor) s.append("\x1b[?25h");
  if (m.altScreen) s.append("\x1b[?1049l");
  return s;
}

Status WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A non-blocking descriptor that is full is waited for without a time limit, so this call can
    // block.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    // A write of 0 bytes sets no errno, hence EIO.
    return Fail(sysError("write", n < 0 ? errno : EIO));
  }
  return {};
}

Result<std::unique_ptr<Terminal>> Terminal::Open(int in, int out, TerminalModes modes, int wakeFd) {
  std::unique_ptr<Terminal> t(new Terminal());
  t->in_ = in;
  t->out_ = out;
  t->modes_ = modes;
  t->tty_ = ::isatty(out) == 1;
  std::string enter = EnterSequence(modes);
  if (!t->tty_) {
    if (auto st = WriteAll(out, enter); !st) {
      t->restored_ = true;
      return Fail(st.error());
    }
    return t;
  }

  if (g_claimed.exchange(true)) {
    // Marked as restored so that the destructor of this failed object does not undo the modes of
    // the Terminal that holds the claim.
    t->restored_ = true;
    t->tty_ = false;
    return Fail(Error("tui: terminal already in use"));
  }
  // Input is preferred, as its modes govern what the program reads; output stands in when input
  // is, say, a pipe.
  int ttyFd = ::isatty(in) == 1 ? in : out;
  termios saved{};
  if (::tcgetattr(ttyFd, &saved) != 0) {
    int err = errno;
    g_claimed.store(false);
    t->restored_ = true;
    t->tty_ = false;
    return Fail(sysError("get terminal modes", err));
  }
  std::string restore = RestoreSequence(modes);
  std::memcpy(g_seq, restore.data(), restore.size());
  g_seqLen = restore.size();
  g_outFd = out;
  g_ttyFd = ttyFd;
  g_saved = saved;
  g_wakeFd.store(wakeFd);
  g_winch.store(0);
  std::call_once(g_atexitOnce, [] { std::atexit(restoreAtExit); });
  // Armed before the handlers and before raw mode, so a signal at any later step finds a complete
  // state to restore.
  g_armed.store(true);
  installHandlers();

  termios raw = rawModes(saved);
  if (::tcsetattr(ttyFd, TCSANOW, &raw) != 0) {
    // Kept now, because the calls in Restore may overwrite errno.
    int err = errno;
    t->Restore();
    return Fail(sysError("set raw mode", err));
  }
  if (auto st = WriteAll(out, enter); !st) {
    t->Restore();
    return Fail(st.error());
  }
  return t;
}

Terminal::~Terminal() { Restore(); }

void Terminal::Restore() {
  if (restored_) return;
  restored_ = true;
  if (!tty_) {
    (void)WriteAll(out_, RestoreSequence(modes_));
    return;
  }
  // Restore first: a signal arriving in between finds nothing left to do.
  restoreNow();
  // The claim is released last: a new Open may write the shared state only once no handler can
  // read it.
  removeHandlers();
  g_wakeFd.store(-1);
  g_claimed.store(false);
}

std::optional<WindowSizeMsg> Terminal::Size() const {
  winsize ws{};
  if (::ioctl(out_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return WindowSizeMsg{ws.ws_col, ws.ws_row};
}

// Several SIGWINCH between two calls give a single true.
bool Terminal::TakeResize() { return tty_ && g_winch.exchange(0) != 0; }

std::optional<bool> Terminal::QueryDarkBackground(InputDecoder& dec, std::vector<InputEvent>& pending,
                                                  std::chrono::milliseconds timeout) {
  if (!tty_ || ::isatty(in_) != 1) return std::nullopt;
  if (!WriteAll(out_, "\x1b]11;?\x07\x1b[c")) return std::nullopt;
  std::optional<bool> dark;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<InputEvent> evs;
  char buf[512];
  while (true) {
    // Recomputed each round, so the timeout covers the whole exchange and not each read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{in_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::read(in_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    evs.clear();
    dec.Feed(std::string_view(buf, static_cast<size_t>(n)), evs);
    bool done = false;
    // The whole batch is gone through even after the final reply, so keys typed behind it still
    // reach pending.
    for (auto& e : evs) {
      if (auto* r = std::get_if<TermReply>(&e)) {
        if (r->kind == TermReply::Kind::Background)
          dark = DarkFromOSC11(r->data);
        else
          done = true;
      } else {
        pending.push_back(std::move(e));
      }
    }
    if (done) break;
  }
  return dark;
}

}  // namespace ostrel::tui
