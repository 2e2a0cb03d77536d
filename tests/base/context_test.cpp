/*
 * Checks how a context ends, by cancel or by deadline, and who learns of it. An end passes from
 * parent to child but never upwards, and a child's deadline is no later than its parent's. Err
 * tells which cause came first, while Wait, WaitUntil and the stop token let others notice the
 * end.
 */
#include "base/context.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/blocked.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  // WaitUntil returns false when the time runs out before the context ends.
  EXPECT_FALSE(bg.WaitUntil(std::chrono::steady_clock::now() + 1ms));
}

TEST(Context, CancelEndsChildrenButNotParent) {
  Context parent = Context::WithCancel(Context());
  Context child = Context::WithCancel(parent);
  Context grandchild = Context::WithTimeout(child, 1h);
  // Ends the grandchild too, long before its own hour is up.
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));
  EXPECT_EQ(child.Err()->Text(), "context canceled");
  // A child made from an ended parent is ended at once.
  Context late = Context::WithCancel(child);
  EXPECT_TRUE(late.Done());
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndWakesWaiters) {
  // The 30 ms count from the context's making, which may itself take a while.
  auto start = std::chrono::steady_clock::now();
  Context ctx = Context::WithTimeout(Context(), 30ms);
  std::atomic<bool> woke{false};
  // The callback writes to woke, which is declared earlier and so outlives it.
  std::stop_callback cb(ctx.Token(), [&] { woke = true; });
  ctx.Wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
  EXPECT_TRUE(woke.load());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  Context parent = Context::WithTimeout(Context(), 20ms);
  Context child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // The hour asked for is cut to the parent's 20 ms.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitUntil(std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
}

TEST(Context, CancelFromAnotherThreadWakesWait) {
  Context ctx = Context::WithCancel(Context());
  // Cancelled once the test's thread waits.
  std::thread t([ctx, waiter = testing::ThisThread()] {
    EXPECT_TRUE(testing::WaitBlocked(waiter));
    ctx.Cancel();
  });
  EXPECT_TRUE(ctx.WaitUntil(std::chrono::steady_clock::now() + 5s));
  t.join();
  // A second cancel keeps the first error.
  ctx.Cancel();
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
}

}  // namespace
}  // namespace ostrel
