// The heap reserve for a large build: the heap grows once, on huge pages
// where the system offers them, large buffers come from it, and Settle lets
// what the build freed at the top go back to the system. Each case runs in
// a child process, whose heap it may change at will.
#include "base/heap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/sanitizer.hpp"

namespace ostrel {
namespace {

// True when the system backs advised memory with transparent huge pages.
bool hugePagesOffered() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(in, modes);
  return !modes.empty() && modes.find("[never]") == std::string::npos;
}

// The VmFlags line of the mapping that holds p, from /proc/self/smaps. It
// allocates nothing: a block it left on the heap would keep the heap's top
// from being given back.
std::string_view vmFlags(const void* p) {
  static char text[8 << 20];
  const int fd = ::open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  size_t len = 0;
  for (ssize_t n = 1; n > 0 && len < sizeof text; len += static_cast<size_t>(n)) {
    n = ::read(fd, text + len, sizeof text - len);
    if (n < 0) n = 0;
  }
  ::close(fd);
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::string_view rest(text, len);
  bool inside = false;
  while (!rest.empty()) {
    const size_t eol = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(std::min(eol + 1, rest.size()));
    unsigned long lo = 0, hi = 0;
    // A mapping's first line is "lo-hi perms ...": its first word has no colon.
    if (line.substr(0, line.find(' ')).find(':') == std::string_view::npos &&
        std::sscanf(line.data(), "%lx-%lx", &lo, &hi) == 2) {
      inside = at >= lo && at < hi;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return {};
}

// Builds 48 MiB of small blocks and a 4 MiB buffer after a reserve of
// 64 MiB, then frees them after Settle. The exit status is 0 when the heap
// behaved; otherwise standard error says how it did not.
[[noreturn]] void buildInReserve() {
  auto fail = [](const std::string& why) {
    std::fputs((why + "\n").c_str(), stderr);
    std::_Exit(1);
  };
  constexpr size_t kReserve = size_t{64} << 20;
  constexpr size_t kBlock = 1024;
  constexpr size_t kBlocks = (size_t{48} << 20) / kBlock;
  const bool huge = hugePagesOffered();
  heap::Reserve(kReserve);
  const auto* const top = static_cast<char*>(sbrk(0));

  std::vector<char*> blocks;
  blocks.reserve(kBlocks + 1);
  for (size_t i = 0; i < kBlocks; ++i) blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
  auto* buffer = static_cast<char*>(std::malloc(size_t{4} << 20));
  blocks.push_back(buffer);
  for (char* b : blocks) b[0] = 1;

  if (static_cast<char*>(sbrk(0)) != top) fail("the heap grew again within the reserve");
  if (buffer >= top || buffer < top - kReserve - (size_t{1} << 20)) {
    fail("the 4 MiB buffer is not in the reserved heap");
  }
  if (huge && vmFlags(blocks[kBlocks / 2]).find(" hg") == std::string_view::npos) {
    fail("the reserve is not advised for huge pages: " + std::string(vmFlags(blocks[kBlocks / 2])));
  }

  heap::Settle();
  for (char* b : blocks) std::free(b);
  if (static_cast<char*>(sbrk(0)) > top - (size_t{32} << 20)) {
    fail("after Settle the free top of the heap was kept");
  }
  std::_Exit(0);
}

TEST(Heap, ReserveGrowsOnceOnHugePagesAndSettleLetsTheTopGo) {
  if (testing::kSanitized) GTEST_SKIP() << "the sanitizers bring their own allocator";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(buildInReserve(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostrel
