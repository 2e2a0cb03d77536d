// The run-time lock-order check of ranked locks: levels must rise, a lock
// ranked to be held alone is held alone, and releasing in any order keeps
// the bookkeeping right. Only the debug and sanitizer builds check.
#include "base/sync.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

constexpr LockRank kOuter{10, "outer"};
constexpr LockRank kInner{20, "inner"};
constexpr LockRank kInnerToo{20, "inner too"};
constexpr LockRank kAlone{LockRank::kAlone, "alone"};

TEST(LockOrder, RisingLevelsAndUnrankedLocksPass) {
  Mutex outer(kOuter), inner(kInner), unranked;
  SharedMutex shared(kOuter);
  {
    ReaderLock r(shared);
    MutexLock b(inner);
    MutexLock c(unranked);
  }
  {
    MutexLock a(outer);
    // Released out of order, then taken again: the bookkeeping follows.
    MutexLock b(inner);
    a.Unlock();
    b.Unlock();
    a.Lock();
    b.Lock();
  }
  // A lock released by its guard may be taken again in a new order.
  {
    MutexLock b(inner);
  }
  MutexLock a(outer);
}

struct violation {
  const char* name;
  void (*take)();
  const char* message;
};

TEST(LockOrderDeathTest, TakingAgainstTheOrderAborts) {
  if (!lockorder::kChecked) GTEST_SKIP() << "lock order is checked only in debug and sanitizer builds";
  const violation cases[] = {
      {"falling level",
       [] {
         Mutex outer(kOuter), inner(kInner);
         MutexLock b(inner);
         MutexLock a(outer);
       },
       "taking outer \\(level 10\\) while holding inner \\(level 20\\)"},
      {"two of one level",
       [] {
         Mutex inner(kInner), innerToo(kInnerToo);
         MutexLock a(inner);
         MutexLock b(innerToo);
       },
       "taking inner too \\(level 20\\) while holding inner"},
      {"a lone lock under another",
       [] {
         Mutex outer(kOuter), alone(kAlone);
         MutexLock a(outer);
         MutexLock b(alone);
       },
       "taking alone .* while holding outer"},
      {"another lock under a lone one",
       [] {
         SharedMutex outer(kOuter);
         Mutex alone(kAlone);
         MutexLock a(alone);
         WriterLock b(outer);
       },
       "taking outer .* while holding alone"},
      {"a relock after Unlock, against the order",
       [] {
         Mutex outer(kOuter), inner(kInner);
         MutexLock a(outer);
         a.Unlock();
         MutexLock b(inner);
         a.Lock();
       },
       "taking outer .* while holding inner"},
  };
  for (const violation& v : cases) {
    SCOPED_TRACE(v.name);
    EXPECT_DEATH(v.take(), v.message);
  }
}

}  // namespace
}  // namespace ostrel
