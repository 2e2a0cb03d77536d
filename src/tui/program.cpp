/*
 * Runs a model/update/view loop on the calling thread and draws its view to a terminal or other
 * descriptor. Commands run on their own threads and hand results over through a mutex-guarded
 * queue; a byte written to a pipe wakes the poll call that also watches the input. collect moves
 * that queue into a list only the UI thread touches, handle feeds it to the model and starts the
 * commands that come back, and a frame follows when the rate allows. On the way out the queue is
 * closed first, then the terminal restored, then the threads joined.
 */
#include "tui/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "tui/renderer.hpp"
#include "tui/terminal.hpp"

namespace ostrel::tui {

namespace {

using SteadyClock = std::chrono::steady_clock;

Error sysError(std::string_view what, int err) { return Errorf("tui: {}: {}", what, std::strerror(err)); }

// Owns one descriptor and closes it on Reset or destruction; -1 means none, so a second Close does
// nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Get() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace

// Members are destroyed in reverse order, so tasks joins its threads while the mutex, queue and
// pipe they use in commandDone still exist.
struct Program::Impl {
  Impl(Model& m, ProgramOptions o) : model(m), opts(std::move(o)) {}

  Model& model;
  ProgramOptions opts;

  // mu guards queue, finished, closed, ran and the write end of the wake
  // pipe (written under mu so that it is never written after being closed).
  std::mutex mu;
  std::deque<Msg> queue;
  std::vector<uint64_t> finished;  // commands that returned, to be joined
  bool closed = false;
  bool ran = false;
  Fd wakeR, wakeW;
  // True from the write of a wake byte until the next collect, so a burst of posts puts a single
  // byte in the pipe.
  std::atomic<bool> wakePending{false};

  // UI thread only.
  std::unordered_map<uint64_t, std::jthread> tasks;
  uint64_t nextId = 1;
  std::deque<Msg> local;  // messages to handle before the next frame
  bool quitting = false;
  // Set when a command's thread cannot be started; run returns it if the loop itself ended without
  // an error.
  std::optional<Error> failure;
  std::unique_ptr<Renderer> renderer;

  // Call with mu held. Before run creates the pipe, wakeW is -1 and the test stops there, leaving
  // wakePending false so that a later call still writes.
  void wakeLocked() {
    if (wakeW.Get() >= 0 && !wakePending.exchange(true)) {
      char b = 'm';
      [[maybe_unused]] ssize_t n = ::write(wakeW.Get(), &b, 1);
    }
  }

  void post(Msg m) {
    std::lock_guard lk(mu);
    if (closed) return;
    queue.push_back(std::move(m));
    wakeLocked();
  }

  // Runs on the command's thread. An empty result still records the id, because collect has to
  // join the thread. Once closed, nothing is recorded and the thread is joined when tasks is
  // cleared or destroyed.
  void commandDone(uint64_t id, Msg m) {
    std::lock_guard lk(mu);
    if (closed) return;
    if (m.has_value()) queue.push_back(std::move(m));
    finished.push_back(id);
    wakeLocked();
  }

  // Batches recurse, so nested ones end up as separate threads. A quit command needs no thread and
  // waits behind the messages already in local.
  void start(const Cmd& c) {
    if (!c) return;
    switch (c.kind_) {
      case Cmd::Kind::Quit: local.emplace_back(QuitMsg{}); return;
      case Cmd::Kind::Batch:
        for (const Cmd& sub : *c.batch_) start(sub);
        return;
      case Cmd::Kind::Func: break;
    }
    uint64_t id = nextId++;
    try {
      // The command may finish before emplace returns, but its id is looked up only in collect, on
      // this same thread, so the entry is there by then.
      tasks.emplace(id, std::jthread([this, id, c](std::stop_token st) { commandDone(id, c(std::move(st))); }));
    } catch (const std::system_error& e) {
      failure = Errorf("tui: start command: {}", e.what());
      quitting = true;
    }
  }

  // QuitMsg and BatchMsg are consumed here and do not reach Update.
  void handle(const Msg& m) {
    if (!m.has_value()) return;
    if (MsgAs<QuitMsg>(m) != nullptr) {
      quitting = true;
      return;
    }
    if (const auto* b = MsgAs<BatchMsg>(m)) {
      for (const Cmd& c : b->cmds) start(c);
      return;
    }
    if (const auto* ws = MsgAs<WindowSizeMsg>(m)) renderer->Resize(ws->width, ws->height);
    start(model.Update(m));
  }

  // Takes what commands and other threads queued; joins finished commands.
  void collect() {
    std::vector<uint64_t> done;
    {
      std::lock_guard lk(mu);
      // Cleared under the same lock that empties the queue: an earlier post has its message taken
      // here, a later one sees false and writes a new byte.
      wakePending.store(false);
      for (auto& m : queue) local.push_back(std::move(m));
      queue.clear();
      done.swap(finished);
    }
    // Erasing a jthread joins it. This happens after mu is released, so other commands can post in
    // the meantime.
    for (uint64_t id : done) tasks.erase(id);
  }

  Status run();
  Status loop(Terminal& term, int in, int out);
};

Program::Program(Model& model, ProgramOptions options) {
  impl_ = std::make_unique<Impl>(model, std::move(options));
}

Program::~Program() = default;

void Program::Send(Msg msg) {
  if (msg.has_value()) impl_->post(std::move(msg));
}

void Program::Quit() { impl_->post(QuitMsg{}); }

Status Program::Run() { return impl_->run(); }

Status Program::Impl::run() {
  {
    std::lock_guard lk(mu);
    if (ran) return Fail(Error("tui: program already ran"));
    ran = true;
  }
  int out = opts.output >= 0 ? opts.output : STDOUT_FILENO;
  // Only the default output has to be a terminal; a descriptor from the options may be a pipe.
  if (opts.output < 0 && ::isatty(out) != 1) {
    std::lock_guard lk(mu);
    closed = true;
    return Fail(Error("tui: standard output is not a terminal"));
  }
  // Declared before the Terminal, so a /dev/tty opened here is closed after the Terminal is
  // destroyed.
  Fd ownedIn;
  int in = opts.input;
  if (in < 0) {
    if (::isatty(STDIN_FILENO) == 1) {
      in = STDIN_FILENO;
    } else {
      int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        std::lock_guard lk(mu);
        closed = true;
        return Fail(sysError("open /dev/tty", err));
      }
      ownedIn.Reset(fd);
      in = fd;
    }
  }
  {
    int p[2];
    // Non-blocking, so a full pipe cannot stall a writer that holds mu, and the loop's drain stops
    // when the pipe is empty.
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
      int err = errno;
      std::lock_guard lk(mu);
      closed = true;
      return Fail(sysError("pipe", err));
    }
    std::lock_guard lk(mu);
    wakeR.Reset(p[0]);
    wakeW.Reset(p[1]);
    // Messages sent before Run found no pipe to write to, so their wake byte is written now.
    if (!queue.empty()) wakeLocked();
  }

  TerminalModes modes;
  modes.altScreen = opts.altScreen;
  modes.mouseCellMotion = opts.mouseCellMotion;
  auto opened = Terminal::Open(in, out, modes, wakeW.Get());
  if (!opened) {
    std::lock_guard lk(mu);
    closed = true;
    wakeR.Close();
    wakeW.Close();
    return Fail(opened.error());
  }
  Terminal& term = **opened;

  ColorProfile previous = DefaultProfile();
  Status st = loop(term, in, out);

  // Shutdown: no more messages, every command asked to stop, the terminal
  // restored (so the user has it back even if a command is slow to stop),
  // then the commands joined.
  {
    std::lock_guard lk(mu);
    closed = true;
    queue.clear();
  }
  // Every command is asked before the first join, so they wind down side by side instead of one
  // after another.
  for (auto& [id, t] : tasks) t.request_stop();
  term.Restore();  // after this no signal handler writes to the wake pipe
  {
    std::lock_guard lk(mu);
    wakeR.Close();
    wakeW.Close();
  }
  // Joins the threads. mu must not be held here, since a command returning now still locks it in
  // commandDone.
  tasks.clear();
  local.clear();
  SetDefaultProfile(previous);
  if (!st) return st;
  if (failure) return Fail(*failure);
  return {};
}

Status Program::Impl::loop(Terminal& term, int in, int out) {
  // If Update or View throws, this guard restores the terminal and asks the
  // commands to stop on the way out; they are joined when the Program (its
  // Impl) is destroyed.
  struct Unwind {
    Impl& impl;
    Terminal& term;
    bool armed = true;
    ~Unwind() {
      // Disarmed on the ordinary returns, after which run does the whole shutdown itself.
      if (!armed) return;
      {
        std::lock_guard lk(impl.mu);
        impl.closed = true;
      }
      for (auto& [id, t] : impl.tasks) t.request_stop();
      term.Restore();
    }
  } unwind{*this, term};

  InputDecoder decoder;
  std::vector<InputEvent> evs;

  ColorProfile profile;
  if (opts.profile) {
    profile = *opts.profile;
  } else {
    profile = ProfileFromEnvironment();
    if (profile.mode != ColorMode::NoColor && std::getenv("COLORFGBG") == nullptr) {
      if (auto dark = term.QueryDarkBackground(decoder, evs, std::chrono::milliseconds(150)))
        profile.darkBackground = *dark;
    }
  }
  SetDefaultProfile(profile);

  WindowSizeMsg size{80, 24};
  if (opts.width > 0 && opts.height > 0)
    size = {opts.width, opts.height};
  else if (auto s = term.Size())
    size = *s;
  renderer = std::make_unique<Renderer>(size.width, size.height);

  // Queued ahead of input decoded during the background query and of messages sent before Run, so
  // it is the first message Update gets.
  local.emplace_back(size);
  // Moves decoded keys and mouse events to local; a TermReply is dropped, as it is no user event.
  auto takeEvents = [&] {
    for (auto& e : evs) {
      if (auto* k = std::get_if<KeyMsg>(&e))
        local.emplace_back(std::move(*k));
      else if (auto* m = std::get_if<MouseMsg>(&e))
        local.emplace_back(*m);
    }
    evs.clear();
  };
  takeEvents();
  start(model.Init());

  // 60 fps gives about 16.7 ms between frames. Zero or less means no limit, and the drain budget
  // below is then 16 ms.
  const auto interval = opts.fps > 0
                            ? std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(1)) / opts.fps
                            : SteadyClock::duration::zero();
  const auto drainBudget = std::max<SteadyClock::duration>(interval, std::chrono::milliseconds(16));
  auto lastFrame = SteadyClock::time_point::min();
  auto escDeadline = SteadyClock::time_point::max();
  bool dirty = false;
  bool inputOpen = true;
  std::string frame;
  char buf[4096];

  while (true) {
    // Handle everything that is waiting, then draw once. Under a flood of
    // messages (the queue never empties) a frame is still drawn now and then.
    auto drainStart = SteadyClock::now();
    // The clock is read only between rounds and from the second on, so at least one full round is
    // handled per pass. Messages posted after the last collect have left a wake byte, so poll
    // returns at once for them.
    for (int round = 1;; ++round) {
      collect();
      if (local.empty()) break;
      while (!local.empty()) {
        Msg m = std::move(local.front());
        local.pop_front();
        handle(m);
        dirty = true;
        // Messages still in local are dropped and no last frame is drawn.
        if (quitting) {
          unwind.armed = false;
          return {};
        }
      }
      if (round >= 2 && SteadyClock::now() - drainStart >= drainBudget) break;
    }

    auto now = SteadyClock::now();
    // The first-frame marker is tested before the subtraction, because now minus time_point::min()
    // would overflow.
    if (dirty && (lastFrame == SteadyClock::time_point::min() || now - lastFrame >= interval)) {
      std::string view = model.View();
      frame.clear();
      renderer->Frame(view, frame);
      if (!frame.empty()) {
        if (auto st = WriteAll(out, frame); !st) {
          unwind.armed = false;
          return st;
        }
      }
      lastFrame = now;
      dirty = false;
    }

    int timeout = -1;
    // Lowers the poll timeout to reach t, where -1 means wait without limit. Rounding up avoids
    // waking just before t and spinning: 16.2 ms left becomes 17.
    auto until = [&](SteadyClock::time_point t) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - SteadyClock::now()).count();
      int v = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
      timeout = timeout < 0 ? v : std::min(timeout, v);
    };
    if (dirty) until(lastFrame + interval);
    if (decoder.Pending()) until(escDeadline);
    if (!local.empty()) timeout = 0;

    // poll ignores a negative descriptor, which is how closed input is left out.
    pollfd fds[2] = {{wakeR.Get(), POLLIN, 0}, {inputOpen ? in : -1, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    // An interrupted poll goes on, so that a resize signal is picked up by TakeResize below.
    if (r < 0 && errno != EINTR) {
      int err = errno;
      unwind.armed = false;
      return Fail(sysError("poll", err));
    }
    if (r > 0 && (fds[0].revents & POLLIN)) {
      char sink[256];
      while (::read(wakeR.Get(), sink, sizeof sink) > 0) {
      }
    }
    if (term.TakeResize()) {
      if (auto s = term.Size(); s && !(*s == size)) {
        size = *s;
        local.emplace_back(size);
      }
    }
    // Hang-up and error also lead to read, whose result tells end of input from a failure.
    if (r > 0 && inputOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n > 0) {
        decoder.Feed(std::string_view(buf, static_cast<size_t>(n)), evs);
        // Each read restarts the wait, so a sequence arriving in pieces is not cut short.
        escDeadline = SteadyClock::now() + opts.escTimeout;
        takeEvents();
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        int err = n == 0 ? 0 : errno;
        // With a terminal, end of input ends the loop. Otherwise end of input or EIO only stops
        // reading, and a held ESC is flushed at once because no byte can follow it.
        if (term.IsTTY() || (n < 0 && err != EIO)) {
          unwind.armed = false;
          return Fail(n == 0 || err == EIO ? Error("tui: input closed") : sysError("read", err));
        }
        inputOpen = false;
        decoder.Flush(evs);
        takeEvents();
      }
    }
    if (decoder.Pending() && SteadyClock::now() >= escDeadline) {
      decoder.Flush(evs);
      takeEvents();
    }
  }
}

}  // namespace ostrel::tui
