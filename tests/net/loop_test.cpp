// Event loops: tasks posted from many threads all run, in order per
// poster; timers run in time order and not once cancelled; watched
// descriptors wake their watchers, and a watcher removed by another one of
// the same batch is not called; the worker pool runs what it was given.
#include "net/loop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::net {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<EventLoop> newLoop() {
  auto l = EventLoop::New("test-loop");
  EXPECT_TRUE(l) << l.error().Text();
  return l ? std::move(*l) : nullptr;
}

// Runs f on the loop and waits for it.
template <class F>
void onLoop(EventLoop& loop, F&& f) {
  std::promise<void> done;
  loop.Post([&] {
    f();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

// Every poster waits for each of its tasks before it posts the next, so a
// wake-up lost between a post and the loop taking the tasks leaves a poster
// waiting for ever (here: failing after 10 s).
TEST(EventLoop, TasksFromManyThreadsAllRunInOrderOnTheLoop) {
  auto loop = newLoop();
  ASSERT_TRUE(loop);
  constexpr int kThreads = 4, kTasks = 5000;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<bool> offLoop{false};
  std::vector<std::future<bool>> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < kTasks; ++i) {
        std::promise<void> ran;
        loop->Post([&, t, i] {
          if (!loop->InLoop()) offLoop = true;
          seen[t].push_back(i);
          ran.set_value();
        });
        if (ran.get_future().wait_for(10s) != std::future_status::ready) return false;
      }
      return true;
    }));
  }
  for (auto& p : posters) EXPECT_TRUE(p.get()) << "a posted task never ran";
  EXPECT_FALSE(offLoop.load());
  EXPECT_FALSE(loop->InLoop());
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), size_t{kTasks});
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(s[i], i);
  }
}

TEST(EventLoop, TimersRunInTimeOrderAndNotOnceCancelled) {
  auto loop = newLoop();
  ASSERT_TRUE(loop);
  std::vector<std::string> order;
  std::promise<void> last;
  onLoop(*loop, [&] {
    const auto now = std::chrono::steady_clock::now();
    loop->After(now + 60ms, [&] { order.push_back("60"); });
    loop->After(now + 20ms, [&, now] {
      order.push_back("20");
      // Made by a timer, due before one made earlier (at a fixed time, so
      // that a late run of this one changes nothing: overdue timers run in
      // time order too).
      loop->After(now + 30ms, [&] { order.push_back("nested"); });
    });
    auto cancelled = loop->After(now + 40ms, [&] { order.push_back("cancelled"); });
    loop->Cancel(cancelled);
    EXPECT_FALSE(cancelled);
    loop->Cancel(cancelled);  // a second cancel does nothing
    loop->After(now - 1s, [&] { order.push_back("past"); });
    loop->After(now + 100ms, [&] { last.set_value(); });
  });
  ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  onLoop(*loop, [&] { EXPECT_EQ(order, (std::vector<std::string>{"past", "20", "nested", "60"})); });
}

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd) ::close(f);
  }
};

struct CountingWatcher : Watcher {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> events{0};
  std::function<void()> also;
  void OnEvents(uint32_t ev) override {
    events |= ev;
    ++calls;
    if (also) also();
  }
};

TEST(EventLoop, AWatchedDescriptorWakesItsWatcher) {
  auto loop = newLoop();
  ASSERT_TRUE(loop);
  SocketPair sp;
  CountingWatcher w;
  onLoop(*loop, [&] { ASSERT_TRUE(loop->Watch(sp.fd[0], &w)); });
  // Writable at once; readable once the other end writes.
  ASSERT_TRUE([&] {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (w.events.load() & EPOLLOUT) return true;
      std::this_thread::yield();
    }
    return false;
  }());
  ASSERT_EQ(::write(sp.fd[1], "x", 1), 1);
  ASSERT_TRUE([&] {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (w.events.load() & EPOLLIN) return true;
      std::this_thread::yield();
    }
    return false;
  }());
  onLoop(*loop, [&] { loop->Unwatch(sp.fd[0]); });
  const int before = w.calls.load();
  ASSERT_EQ(::write(sp.fd[1], "y", 1), 1);
  onLoop(*loop, [] {});  // a full turn of the loop after the write
  onLoop(*loop, [] {});
  EXPECT_EQ(w.calls.load(), before);
}

// Two descriptors ready in one batch: whichever watcher runs first removes
// and destroys the other, which must not be called (under ASan a call would
// be a use after free).
TEST(EventLoop, AWatcherRemovedInTheSameBatchIsNotCalled) {
  auto loop = newLoop();
  ASSERT_TRUE(loop);
  SocketPair a, b;
  auto wa = std::make_unique<CountingWatcher>();
  auto wb = std::make_unique<CountingWatcher>();
  std::atomic<int> removals{0};
  onLoop(*loop, [&] {
    wa->also = [&] {
      if (wb) {
        loop->Unwatch(b.fd[0]);
        wb.reset();
        ++removals;
      }
    };
    wb->also = [&] {
      if (wa) {
        loop->Unwatch(a.fd[0]);
        wa.reset();
        ++removals;
      }
    };
    // Registered and made ready while the loop is busy here: both events
    // arrive in its next epoll_wait.
    ASSERT_TRUE(loop->Watch(a.fd[0], wa.get()));
    ASSERT_TRUE(loop->Watch(b.fd[0], wb.get()));
  });
  onLoop(*loop, [] {});
  EXPECT_EQ(removals.load(), 1);
  onLoop(*loop, [&] {
    EXPECT_TRUE((wa == nullptr) != (wb == nullptr));
    if (wa) loop->Unwatch(a.fd[0]);
    if (wb) loop->Unwatch(b.fd[0]);
  });
}

TEST(WorkerPool, RunsEverythingSubmittedAlsoWhenDestroyed) {
  std::atomic<int> ran{0};
  std::latch started(2);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  {
    WorkerPool pool(2, "test-work");
    EXPECT_EQ(pool.Size(), 2u);
    // Both workers busy; the rest waits in the queue until they are free.
    for (int i = 0; i < 2; ++i) {
      pool.Submit([&] {
        started.count_down();
        go.wait();
        ++ran;
      });
    }
    started.wait();
    for (int i = 0; i < 100; ++i) pool.Submit([&] { ++ran; });
    release.set_value();
  }  // the destructor runs the queued tasks before it joins
  EXPECT_EQ(ran.load(), 102);
}

TEST(LoopGroup, HandsOutItsLoopsInTurn) {
  auto g = LoopGroup::New(3, "test-group");
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ((*g)->Size(), 3u);
  EventLoop* first = &(*g)->Next();
  EventLoop* second = &(*g)->Next();
  EventLoop* third = &(*g)->Next();
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  EXPECT_NE(first, third);
  EXPECT_EQ(&(*g)->Next(), first);
}

}  // namespace
}  // namespace ostrel::net
