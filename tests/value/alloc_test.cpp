// Heap use of the Data decoder, counted by replacing the global operator
// new in this test program: a list that announces many members reserves
// room for them only as they decode, so a hostile message of small
// elements costs no more than the members that really decode.
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/decoder.hpp"
#include "asn1/element.hpp"
#include "value/value_codec.hpp"

namespace {

struct AllocStats {
  bool on = false;
  size_t bytes = 0;
};
AllocStats gStats;

void* countedAlloc(size_t n) {
  if (gStats.on) gStats.bytes += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

// See tests/asn1/alloc_test.cpp.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) { return countedAlloc(n); }
void* operator new[](size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace ostrel::mms {
namespace {

// n elements of two octets: [0] primitive, which no Data alternative has
// (member of a structure), or a universal INTEGER (an access result).
std::vector<uint8_t> emptyElements(size_t n, uint8_t id) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), {id, 0x00});
  return out;
}

TEST(DecodeAllocation, ListsThatDoNotDecodeReserveNothingForTheirAnnouncedMembers) {
  constexpr size_t kElements = 20000;
  const std::vector<uint8_t> members = emptyElements(kElements, 0x80);
  const std::vector<uint8_t> structure = asn1::RawContent(asn1::Tag::Context(2, true), members).Encode();
  const std::vector<uint8_t> results = emptyElements(kElements, 0x02);
  {
    gStats = AllocStats{true};
    asn1::Decoder d(structure);
    EXPECT_FALSE(DecodeData(d));
    gStats.on = false;
    EXPECT_LT(gStats.bytes, structure.size()) << "structure";
  }
  {
    gStats = AllocStats{true};
    asn1::Decoder d(results);
    std::vector<Value> out;
    EXPECT_FALSE(DecodeAccessResults(d, out));
    gStats.on = false;
    EXPECT_LT(gStats.bytes, results.size()) << "access results";
  }
}

}  // namespace
}  // namespace ostrel::mms
