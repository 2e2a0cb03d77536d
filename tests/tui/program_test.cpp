// The program loop driven through pipes and pseudo-terminals.
#include "tui/program.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.hpp"
#include "tui/terminal.hpp"

namespace ostrel::tui {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // generous bound for anything that should happen at once

// Collects everything written to a descriptor on a thread of its own.
class Collector {
 public:
  explicit Collector(int fd) : fd_(fd), th_([this] { loop(); }) {}
  ~Collector() { th_.join(); }  // ends when the write side is closed

  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return text_.size();
  }
  // Waits until the writing side is closed and everything was read.
  bool WaitEnd() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return done_; });
  }
  // Waits until the text from `from` on contains needle.
  bool WaitFor(std::string_view needle, size_t from = 0) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait,
                        [&] { return text_.size() >= from && text_.find(needle, from) != std::string::npos; });
  }

 private:
  void loop() {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lk(mu_);
      if (n <= 0) {
        done_ = true;
        cv_.notify_all();
        break;
      }
      text_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool done_ = false;
  std::thread th_;
};

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fd[0] >= 0) ::close(fd[0]);
    fd[0] = -1;
  }
  void CloseWrite() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
  int r() const { return fd[0]; }
  int w() const { return fd[1]; }
  int fd[2] = {-1, -1};
};

void writeAll(int fd, std::string_view s) { ASSERT_TRUE(WriteAll(fd, s)); }

// Messages of the test model.
struct IncMsg {};
struct NoopMsg {};
struct BlockMsg {
  std::latch* entered;
  std::latch* release;
};
struct CustomMsg {
  std::string payload;
  int n;
};
struct ThreadMsg {
  std::thread::id id;
};

// Records what it sees; "q" quits. View: "count=<n>;last=<last event>".
class TestModel : public Model {
 public:
  Cmd init;
  std::vector<std::string> events;  // UI thread only; read after Run
  std::vector<std::thread::id> updateThreads;
  int views = 0;
  int count = 0;
  std::string last;

  Cmd Init() override { return init; }

  Cmd Update(const Msg& m) override {
    updateThreads.push_back(std::this_thread::get_id());
    if (const auto* k = MsgAs<KeyMsg>(m)) {
      events.push_back("key:" + k->String());
      last = k->String();
      if (k->String() == "q") return Quit();
      return {};
    }
    if (const auto* mm = MsgAs<MouseMsg>(m)) {
      events.push_back(fmt::format("mouse:{},{} {}", mm->x, mm->y, mm->String()));
      return {};
    }
    if (const auto* ws = MsgAs<WindowSizeMsg>(m)) {
      events.push_back(fmt::format("size:{}x{}", ws->width, ws->height));
      return {};
    }
    if (MsgAs<IncMsg>(m) != nullptr) {
      ++count;
      return {};
    }
    if (MsgAs<NoopMsg>(m) != nullptr) {
      events.push_back("noop");
      return {};
    }
    if (const auto* b = MsgAs<BlockMsg>(m)) {
      b->entered->count_down();
      b->release->wait();
      return {};
    }
    if (const auto* c = MsgAs<CustomMsg>(m)) {
      events.push_back(fmt::format("custom:{}:{}", c->payload, c->n));
      last = c->payload;
      return {};
    }
    if (const auto* t = MsgAs<ThreadMsg>(m)) {
      commandThreads.push_back(t->id);
      events.push_back("thread");
      return {};
    }
    if (const auto* s = MsgAs<std::string>(m)) {
      events.push_back("text:" + *s);
      last = *s;
      return {};
    }
    events.push_back("other");
    return {};
  }

  std::string View() override {
    ++views;
    return fmt::format("count={};last={};", count, last);
  }

  std::vector<std::thread::id> commandThreads;
};

// A program on pipes: input written by the test, output collected.
class PipeProgram {
 public:
  // Runs on the test's pipes at 40×10 without colour; the rest from opts.
  explicit PipeProgram(TestModel& m, ProgramOptions opts = {}) : out_(outPipe_.r()) {
    opts.input = inPipe_.r();
    opts.output = outPipe_.w();
    opts.width = 40;
    opts.height = 10;
    opts.profile = ColorProfile{ColorMode::NoColor, true};
    program_ = std::make_unique<Program>(m, std::move(opts));
  }
  ~PipeProgram() {
    Join();
    outPipe_.CloseWrite();  // lets the collector end
  }

  void Start() {
    runner_ = std::thread([this] {
      runnerId = std::this_thread::get_id();
      status = program_->Run();
    });
  }
  // Waits for Run to return and for all its output.
  void Join() {
    if (!runner_.joinable()) return;
    runner_.join();
    outPipe_.CloseWrite();
    EXPECT_TRUE(out_.WaitEnd());
  }
  void Type(std::string_view s) { writeAll(inPipe_.w(), s); }
  void CloseInput() { inPipe_.CloseWrite(); }
  Program& program() { return *program_; }
  Collector& out() { return out_; }

  Status status;
  std::thread::id runnerId;

 private:
  Pipe inPipe_, outPipe_;
  std::unique_ptr<Program> program_;
  Collector out_;
  std::thread runner_;
};

TEST(Program, WritesModesAtStartAndRestoresThemAtQuit) {
  TestModel m;
  PipeProgram p(m, {.altScreen = true, .mouseCellMotion = true});
  p.Start();
  ASSERT_TRUE(p.out().WaitFor("count=0;last=;"));
  p.Type("q");
  p.Join();
  ASSERT_TRUE(p.status) << p.status.error().Text();

  TerminalModes modes{.altScreen = true, .mouseCellMotion = true};
  std::string out = p.out().Text();
  EXPECT_EQ(out.substr(0, EnterSequence(modes).size()), EnterSequence(modes));
  EXPECT_TRUE(out.ends_with(RestoreSequence(modes))) << out;
  EXPECT_EQ(RestoreSequence(modes), "\x1b[0m\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b[?25h\x1b[?1049l");
  EXPECT_EQ(EnterSequence(modes), "\x1b[?1049h\x1b[H\x1b[2J\x1b[?25l\x1b[?1000h\x1b[?1002h\x1b[?1006h");
  ASSERT_FALSE(m.events.empty());
  EXPECT_EQ(m.events.front(), "size:40x10");
  EXPECT_EQ(m.events.back(), "key:q");
}

TEST(Program, WithoutOptionalModesOnlyTheCursorIsHiddenAndShown) {
  TestModel m;
  PipeProgram p(m);
  p.Start();
  ASSERT_TRUE(p.out().WaitFor("count=0"));
  p.program().Quit();
  p.Join();
  ASSERT_TRUE(p.status);
  std::string out = p.out().Text();
  EXPECT_TRUE(out.starts_with("\x1b[?25l"));
  EXPECT_TRUE(out.ends_with("\x1b[0m\x1b[?25h"));
  EXPECT_EQ(out.find("\x1b[?1049"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[?100"), std::string::npos);
}

TEST(Program, DecodesInputIntoKeyAndMouseMessages) {
  TestModel m;
  PipeProgram p(m);
  p.Start();
  ASSERT_TRUE(p.out().WaitFor("count=0"));
  p.Type("a\x1b[<0;300;5M\x1b[A");
  p.Type("\x1b[<0;300;5m\x03\xe6\x97");  // the last character split across writes
  p.Type("\xa5");
  ASSERT_TRUE(p.out().WaitFor("last=日;"));
  p.Type("q");
  p.Join();
  ASSERT_TRUE(p.status);
  EXPECT_EQ(m.events, (std::vector<std::string>{"size:40x10", "key:a", "mouse:299,4 left press", "key:up",
                                                "mouse:299,4 left release", "key:ctrl+c", "key:日", "key:q"}));
}

TEST(Program, LoneEscapeBecomesEscAfterTheTimeout) {
  TestModel m;
  PipeProgram p(m, {.escTimeout = 30ms});
  p.Start();
  ASSERT_TRUE(p.out().WaitFor("count=0"));
  p.Type("\x1b");
  ASSERT_TRUE(p.out().WaitFor("last=esc;"));
  p.Type("\x1b");
  p.Type("[B");  // arrives within the timeout: one key
  ASSERT_TRUE(p.out().WaitFor("last=down;"));
  p.Type("q");
  p.Join();
  EXPECT_EQ(m.events, (std::vector<std::string>{"size:40x10", "key:esc", "key:down", "key:q"}));
}

TEST(Program, ABurstOfMessagesCostsOneFrame) {
  TestModel m;
  PipeProgram p(m);
  p.Start();
  ASSERT_TRUE(p.out().WaitFor("count=0;"));
  std::latch entered(1), release(1);
  p.program().Send(BlockMsg{&entered, &release});
  entered.wait();  // the UI thread is busy: what follows queues up
  for (int i = 0; i < 100; ++i) p.program().Send(IncMsg{});
  release.count_down();
  ASSERT_TRUE(p.out().WaitFor("count=100;"));
  p.program().Quit();
  p.Join();
  ASSERT_TRUE(p.status);
  EXPECT_EQ(m.views, 2);  // the first frame, then one for the burst
  std::string out = p.out().Text();
  for (int i = 1; i < 100; ++i) EXPECT_EQ(out.find(fmt::format("count={};", i)), std::string::npos) << i;
}

TEST(Program, UnchangedViewWritesNothing) {
  TestModel m;
  PipeProgram p(m);
  p.Start();
  ASSERT_TRUE(p.out().WaitFor("count=0;last=;"));
  size_t mark = p.out().Size();
  for (int i = 0; i < 5; ++i) p.program().Send(NoopMsg{});
  p.program().Send(std::string("x"));
  ASSERT_TRUE(p.out().WaitFor("last=x;", mark));
  p.program().Quit();
  p.Join();
  // Between the first frame and the change there is exactly one frame: the
  // changed line (the no-op messages drew nothing).
  std::string after = p.out().Text().substr(mark);
  EXPECT_TRUE(after.starts_with("\x1b[?2026h\x1b[1;1Hcount=0;last=x;\x1b[K\x1b[?2026l")) << after;
  EXPECT_EQ(std::count(m.events.begin(), m.events.end(), "noop"), 5);
}

TEST(Program, AppMessagesAndWindowSizeFromOutside) {
  TestModel m;
  PipeProgram p(m);
  p.program().Send(CustomMsg{"early", 1});  // before Run: kept
  p.Start();
  ASSERT_TRUE(p.out().WaitFor("last=early;"));
  size_t mark = p.out().Size();
  p.program().Send(WindowSizeMsg{60, 20});
  p.program().Send(CustomMsg{"late", 2});
  ASSERT_TRUE(p.out().WaitFor("last=late;", mark));
  p.program().Quit();
  p.Join();
  ASSERT_TRUE(p.status);
  // A new size repaints the whole screen.
  EXPECT_NE(p.out().Text().find("\x1b[2J", mark), std::string::npos);
  EXPECT_EQ(m.events, (std::vector<std::string>{"size:40x10", "custom:early:1", "size:60x20", "custom:late:2"}));
  // Messages after the end are dropped without harm.
  p.program().Send(CustomMsg{"after", 3});
  p.program().Quit();
}

TEST(Program, CommandsRunOffTheUIThreadAndReportBack) {
  TestModel m;
  testing::FakeClock clock;
  std::atomic<int> ran{0};
  m.init = Batch({
      Cmd([] { return ThreadMsg{std::this_thread::get_id()}; }),
      Cmd([&ran](std::stop_token) { ++ran; }),  // no message
      Batch({Cmd([] { return std::string("nested"); }), Cmd()}),
      Tick(
          std::chrono::seconds(1), [] { return std::string("tick"); }, clock),
      Cmd(),
  });
  PipeProgram p(m);
  p.Start();
  ASSERT_TRUE(p.out().WaitFor("last=nested;"));
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(p.out().WaitFor("last=tick;"));
  p.program().Quit();
  p.Join();
  ASSERT_TRUE(p.status);
  EXPECT_EQ(ran.load(), 1);
  ASSERT_EQ(m.commandThreads.size(), 1u);
  EXPECT_NE(m.commandThreads[0], p.runnerId);
  for (auto id : m.updateThreads) EXPECT_EQ(id, p.runnerId);
  EXPECT_EQ(std::count(m.events.begin(), m.events.end(), "text:nested"), 1);
  EXPECT_EQ(std::count(m.events.begin(), m.events.end(), "text:tick"), 1);
}

TEST(Program, CommandCanEndTheProgramAndCommandsCanBatchFurther) {
  // The quitting command waits until the other one's message has arrived.
  struct Model : TestModel {
    std::latch arrived{1};
    Cmd Update(const Msg& m) override {
      if (const auto* s = MsgAs<std::string>(m); s && *s == "from batch") arrived.count_down();
      return TestModel::Update(m);
    }
  } m;
  m.init = Cmd([&m] {
    return BatchMsg{{Cmd([] { return std::string("from batch"); }), Cmd([&m] {
                       m.arrived.wait();
                       return QuitMsg{};
                     })}};
  });
  PipeProgram p(m);
  p.Start();
  p.Join();
  ASSERT_TRUE(p.status);
  EXPECT_EQ(std::count(m.events.begin(), m.events.end(), "text:from batch"), 1);
}

TEST(Program, QuitIsPromptWhileCommandsBlockAndTheTerminalComesBackFirst) {
  TestModel m;
  std::atomic<bool> stopped{false};
  std::atomic<bool> restoredBeforeReturn{false};
  Collector* out = nullptr;
  std::condition_variable_any cv;
  std::mutex mu;
  m.init = Batch({
      // Blocks until asked to stop.
      Cmd([&](std::stop_token st) {
        std::unique_lock lk(mu);
        cv.wait(lk, st, [] { return false; });
        stopped = true;
      }),
      // Slow to stop: waits for the terminal to be restored first.
      Cmd([&](std::stop_token st) {
        std::unique_lock lk(mu);
        cv.wait(lk, st, [] { return false; });
        lk.unlock();
        // Run cannot return before this command does, so the restore can be
        // seen here only if it was written before the commands are joined.
        restoredBeforeReturn = out->WaitFor(RestoreSequence(TerminalModes{}));
      }),
      // Blocks on a context that the stop request cancels.
      ContextCmd(std::chrono::hours(1),
                 [](const Context& ctx) {
                   ctx.Wait();
                   return std::string(ctx.Err() ? ctx.Err()->Text() : "no error");
                 }),
  });
  PipeProgram p(m);
  out = &p.out();
  p.Start();
  ASSERT_TRUE(p.out().WaitFor("count=0"));
  auto t0 = std::chrono::steady_clock::now();
  p.Type("q");
  p.Join();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(p.status);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(restoredBeforeReturn);
  EXPECT_LT(took, 5s);
}

TEST(Program, EndOfInputOnAPipeOnlyStopsReading) {
  TestModel m;
  PipeProgram p(m);
  p.Start();
  p.Type("\x1b");  // held, then resolved when the input ends
  p.CloseInput();
  ASSERT_TRUE(p.out().WaitFor("last=esc;"));
  p.program().Send(std::string("still running"));
  ASSERT_TRUE(p.out().WaitFor("last=still running;"));
  p.program().Quit();
  p.Join();
  ASSERT_TRUE(p.status);
}

TEST(Program, Errors) {
  TestModel m;
  {
    PipeProgram p(m);
    p.program().Quit();
    p.Start();
    p.Join();
    ASSERT_TRUE(p.status);
    Status again = p.program().Run();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "tui: program already ran");
  }
  {
    // A broken output descriptor fails the start cleanly.
    Pipe in;
    Program bad(m, {.input = in.r(), .output = in.r(), .width = 10, .height = 5});  // the read end
    Status st = bad.Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "tui: write: Bad file descriptor");
  }
}

// Waits for a child, killing it when it hangs.
int waitChild(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "child process hung";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  return status;
}

// Prepares a forked child: no core files, the termination signals at their
// defaults (a shell may have started the tests with some ignored).
void childSetup() {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
}

// Runs fn in a child process and returns its wait status.
template <class F>
int inChild(F fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    childSetup();
    fn();
    ::_exit(0);
  }
  return waitChild(pid);
}

TEST(Program, StandardOutputMustBeATerminal) {
  Pipe result, fakeStdout;
  int status = inChild([&] {
    ::dup2(fakeStdout.w(), STDOUT_FILENO);
    TestModel m;
    Program p(m);
    Status st = p.Run();
    std::string text = st ? "ok" : st.error().Text();
    (void)!::write(result.w(), text.data(), text.size());
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  result.CloseWrite();
  char buf[256];
  ssize_t n = ::read(result.r(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "tui: standard output is not a terminal");
}

// A pseudo-terminal: the program runs on the slave side, the test plays the
// terminal on the master side.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave_, 0);
    SetSize(100, 30);
    reader_ = std::make_unique<Collector>(master_);
  }
  ~Pty() {
    ::close(slave_);  // the master then reads EIO, ending the collector
    reader_.reset();
    ::close(master_);
  }
  void SetSize(int w, int h) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(w);
    ws.ws_row = static_cast<unsigned short>(h);
    EXPECT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  }
  termios Modes() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return t;
  }
  void Type(std::string_view s) { writeAll(master_, s); }
  int slave() const { return slave_; }
  Collector& out() { return *reader_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::unique_ptr<Collector> reader_;
};

bool cooked(const termios& t) { return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG); }

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Shows the background the program settled on.
class ProfileModel : public TestModel {
 public:
  std::string View() override { return fmt::format("dark={};{}", DefaultProfile().darkBackground, TestModel::View()); }
};

TEST(Terminal, RawModeOnARealTerminalAndRestoredAtTheEnd) {
  EnvVar fgbg("COLORFGBG", nullptr);
  Pty pty;
  ASSERT_TRUE(cooked(pty.Modes()));
  ProfileModel m;
  termios during{};
  Status st;
  Program prog(m, {.input = pty.slave(), .output = pty.slave(), .altScreen = true, .mouseCellMotion = true});
  std::thread runner([&] { st = prog.Run(); });

  // The program asks for the background colour; answer "white".
  ASSERT_TRUE(pty.out().WaitFor("\x1b]11;?\x07\x1b[c"));
  pty.Type("\x1b]11;rgb:ffff/ffff/ffff\x07\x1b[?62;22c");
  ASSERT_TRUE(pty.out().WaitFor("dark=false;"));
  during = pty.Modes();

  // A size change reaches the program through SIGWINCH.
  size_t mark = pty.out().Size();
  pty.SetSize(120, 40);
  ::kill(::getpid(), SIGWINCH);
  ASSERT_TRUE(pty.out().WaitFor("\x1b[2J", mark));

  pty.Type("\x1b[<0;110;35Mq");
  runner.join();
  ASSERT_TRUE(st) << st.error().Text();

  EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(during.c_iflag & ICRNL);
  EXPECT_TRUE(cooked(pty.Modes()));
  TerminalModes modes{.altScreen = true, .mouseCellMotion = true};
  ASSERT_TRUE(pty.out().WaitFor(RestoreSequence(modes)));
  EXPECT_EQ(m.events, (std::vector<std::string>{"size:100x30", "size:120x40", "mouse:109,34 left press", "key:q"}));
}

TEST(Terminal, OnlyOneProgramHoldsARealTerminal) {
  EnvVar fgbg("COLORFGBG", "15;0");
  Pty a, b;
  TestModel m1, m2;
  Program first(m1, {.input = a.slave(), .output = a.slave()});
  Status st1;
  std::thread runner([&] { st1 = first.Run(); });
  ASSERT_TRUE(a.out().WaitFor("count=0"));
  Program second(m2, {.input = b.slave(), .output = b.slave()});
  Status st2 = second.Run();
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Text(), "tui: terminal already in use");
  EXPECT_TRUE(cooked(b.Modes()));
  a.Type("q");
  runner.join();
  EXPECT_TRUE(st1);
  EXPECT_TRUE(cooked(a.Modes()));
}

// ThreadSanitizer delivers a signal only when the receiving thread reaches
// a call it intercepts, and its runtime can hang in a child forked from a
// process that runs threads (the pseudo-terminal's reader): a child killed
// under it may never die. The death-by-signal tests do not run there.
#if defined(__SANITIZE_THREAD__)
#define OSTREL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OSTREL_UNDER_TSAN 1
#endif
#endif
#ifdef OSTREL_UNDER_TSAN
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "forked child killed by a signal: not under ThreadSanitizer"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

// The child runs a program on the pseudo-terminal and is killed (or
// crashes); the terminal must come back all the same.
// wantSignal 0: the child must survive the kill and end normally on "q".
void expectRestoredAfterDeath(const std::function<void(Pty&, pid_t)>& kill, int wantSignal, int ignored = 0) {
  EnvVar fgbg("COLORFGBG", "15;0");
  Pty pty;
  pid_t pid = ::fork();
  if (pid == 0) {
    childSetup();
    if (ignored != 0) ::signal(ignored, SIG_IGN);
    struct Crashy : TestModel {
      Cmd Update(const Msg& m) override {
        if (const auto* k = MsgAs<KeyMsg>(m); k && k->String() == "!") std::abort();
        return TestModel::Update(m);
      }
    } m;
    Program p(m, {.input = pty.slave(), .output = pty.slave(), .altScreen = true, .mouseCellMotion = true});
    (void)p.Run();
    ::_exit(3);
  }
  ASSERT_TRUE(pty.out().WaitFor("count=0"));
  ASSERT_FALSE(cooked(pty.Modes()));
  kill(pty, pid);
  if (wantSignal == 0) {
    // The signal is delivered before the child reads a key sent after it:
    // once the key shows, a wrongly handled signal has struck.
    pty.Type("x");
    ASSERT_TRUE(pty.out().WaitFor("last=x;"));
    pty.Type("q");
  }
  int status = waitChild(pid);
  if (wantSignal == 0) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  } else {
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), wantSignal);
  }
  EXPECT_TRUE(cooked(pty.Modes()));
  TerminalModes modes{.altScreen = true, .mouseCellMotion = true};
  EXPECT_TRUE(pty.out().WaitFor(RestoreSequence(modes)));
}

TEST(Terminal, RestoredOnTerminationSignals) {
  SKIP_UNDER_TSAN();
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    expectRestoredAfterDeath([sig](Pty&, pid_t pid) { ::kill(pid, sig); }, sig);
  }
}

TEST(Terminal, IgnoredSignalsStayIgnored) {
  SKIP_UNDER_TSAN();
  expectRestoredAfterDeath([](Pty&, pid_t pid) { ::kill(pid, SIGHUP); }, 0, SIGHUP);
}

TEST(Terminal, RestoredOnACrash) {
  SKIP_UNDER_TSAN();
  expectRestoredAfterDeath([](Pty& pty, pid_t) { pty.Type("!"); }, SIGABRT);
}

}  // namespace
}  // namespace ostrel::tui
