#include "base/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace ostrel::heap {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// glibc's own slack at the top of the heap, and the largest size from which
// it would still give a block a mapping of its own after it has seen such
// blocks freed (its dynamic threshold stops there; any mallopt turns that
// adjustment off).
constexpr int kTopPad = 128 * 1024;
constexpr int kMmapThreshold = 32 << 20;

}  // namespace

void Reserve(size_t bytes) {
  bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  if (bytes == 0 || bytes > static_cast<size_t>(INT32_MAX)) return;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TOP_PAD, static_cast<int>(bytes));
  // One block larger than the free space at the top makes the heap grow
  // now, by bytes on top of it. keepcost is that space, in the main arena.
  char* const before = static_cast<char*>(sbrk(0));
  void* probe = std::malloc(mallinfo2().keepcost + 64);
  char* const end = static_cast<char*>(sbrk(0));
  // Where the break did not move (a sanitizer's allocator, a heap that is
  // not the break's), there is nothing of ours to advise.
  if (probe != nullptr && end > before && static_cast<char*>(probe) < end) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(probe) + page - 1) & ~(page - 1);
    const uintptr_t hi = reinterpret_cast<uintptr_t>(end);
    // Without transparent huge pages this fails; the heap is still reserved.
    if (lo < hi) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
  }
  std::free(probe);
}

void Settle() { mallopt(M_TOP_PAD, kTopPad); }

}  // namespace ostrel::heap
