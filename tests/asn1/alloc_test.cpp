// Heap use of the codec, counted by replacing the global operator new in
// this test program: encoding is one allocation of exactly the final size,
// small computed contents live inside their elements, and reading never
// allocates on success nor trusts a length field with a buffer.
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/decoder.hpp"
#include "asn1/element.hpp"
#include "asn1/primitives.hpp"
#include "support/hex.hpp"

namespace {

struct AllocStats {
  bool on = false;
  size_t count = 0;
  size_t bytes = 0;
  size_t largest = 0;
};
AllocStats gStats;

void* countedAlloc(size_t n) {
  if (gStats.on) {
    ++gStats.count;
    gStats.bytes += n;
    if (n > gStats.largest) gStats.largest = n;
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

// Counts the allocations made while it lives.
class Counting {
 public:
  Counting() { gStats = AllocStats{true}; }
  ~Counting() { gStats.on = false; }
  size_t count() const { return gStats.count; }
  size_t largest() const { return gStats.largest; }
  size_t bytes() const { return gStats.bytes; }
};

}  // namespace

// g++ flags the free in these replacements once gtest's `new TestClass` is
// inlined next to them (at -O1, as in the ThreadSanitizer build), although
// every replaced operator new allocates with malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) { return countedAlloc(n); }
void* operator new[](size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace ostrel::asn1 {
namespace {

using testing::FromHex;

TEST(AllocTest, SmallContentsLiveInsideTheElement) {
  auto bits = NewBitString(13);
  std::vector<uint8_t> payload(1000, 1);
  Counting c;
  auto a = IntElem(TagInteger, -123456789);
  auto b = UintElem(Tag::Context(6), ~uint64_t{0});
  auto d = BoolElem(Tag::Context(3), true);
  auto e = Float64Elem(Tag::Context(7), 3.25);
  auto f = Float32Elem(Tag::Context(7), 3.25f);
  auto g = OIDElem({1, 0, 9506, 2, 3});
  auto h = BitStringElem(Tag::Context(4), bits);
  auto i = Prim(TagOctetString, payload);
  auto j = RawContent(Tag::Context(0, true), payload);
  auto k = ConsEmpty(TagSequence);
  EXPECT_EQ(c.count(), 0u);
}

TEST(AllocTest, ChildrenOfConsAreOneAllocation) {
  Counting c;
  Element list = ConsEmpty(Tag::Context(1));
  list.Reserve(500);
  for (int i = 0; i < 500; ++i) list.Add(IntElem(Tag::Context(5), i));
  EXPECT_EQ(c.count(), 1u);
  auto three = Cons(TagSequence, IntElem(TagInteger, 1), BoolElem(TagBoolean, true), Prim(TagNull, ""));
  EXPECT_EQ(c.count(), 2u);
  Element inPlace = ConsEmpty(Tag::Context(1));
  inPlace.Reserve(100);
  for (int i = 0; i < 100; ++i) inPlace.AddWith([i] { return Float32Elem(Tag::Context(7), static_cast<float>(i)); });
  EXPECT_EQ(c.count(), 3u);
}

TEST(AllocTest, EncodeIsOneAllocationOfTheExactSize) {
  std::vector<uint8_t> payload(300, 7);
  auto bits = NewBitString(13);
  Element inner = ConsEmpty(Tag::Context(1));
  for (int i = 0; i < 200; ++i) {
    inner.Add(Cons(Tag::Context(2), Float32Elem(Tag::Context(7), static_cast<float>(i)),
                   BitStringElem(Tag::Context(4), bits), Prim(Tag::Context(17), std::span(payload).first(8))));
  }
  Element pdu = Cons(Tag::Context(1), UintElem(TagInteger, 77),
                     Cons(Tag::Context(4), std::move(inner), Prim(TagOctetString, payload)));
  std::vector<uint8_t> out;
  {
    Counting c;
    out = pdu.Encode();
    EXPECT_EQ(c.count(), 1u);
    EXPECT_EQ(c.bytes(), pdu.Size());
  }
  EXPECT_EQ(out.size(), pdu.Size());
  EXPECT_EQ(out.capacity(), out.size());
}

TEST(AllocTest, ReadingAllocatesNothing) {
  auto in = FromHex(
      "A1 80 02 01 07 A4 14 A1 12 83 01 FF 85 02 01 02 A2 80 87 05 08 3F C0 00 00 00 00 05 00 00 00 30 00");
  Counting c;
  Decoder d(in);
  auto pdu = d.Expect(Tag::Context(1, true));
  ASSERT_TRUE(pdu);
  Decoder p(*pdu);
  ASSERT_TRUE(p.PeekIs(TagInteger));
  auto id = p.Expect(TagInteger);
  ASSERT_TRUE(id);
  ASSERT_EQ(DecodeInt(*id).value_or(0), 7);
  auto absent = p.Optional(Tag::Context(0, true));
  ASSERT_TRUE(absent);
  auto rsp = p.Expect(Tag::Context(4, true));
  ASSERT_TRUE(rsp);
  Decoder r(*rsp);
  auto list = r.Expect(Tag::Context(1, true));
  ASSERT_TRUE(list);
  Decoder l(*list);
  while (l.More()) ASSERT_TRUE(l.Skip());
  auto tail = p.ReadTLV();
  ASSERT_TRUE(tail);
  ASSERT_TRUE(d.Skip());
  EXPECT_FALSE(d.More());
  EXPECT_EQ(c.count(), 0u);
}

TEST(AllocTest, FourGigabyteLengthIsNotTrusted) {
  // An element announcing 2^32-1 content octets with three present.
  auto in = FromHex("A1 84 FF FF FF FF 04 01 00");
  Counting c;
  Decoder d(in);
  auto r = d.ReadTLV();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTruncated));
  // Only the error itself was allocated.
  EXPECT_LT(c.largest(), 1024u);
  EXPECT_LT(c.bytes(), 4096u);
}

}  // namespace
}  // namespace ostrel::asn1
