// Decoding side: ReadTLV on definite and indefinite lengths, the fixed
// errors with their contexts and offsets, and the reading operations.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/ber.hpp"
#include "asn1/decoder.hpp"
#include "support/hex.hpp"

namespace ostrel::asn1 {
namespace {

using testing::FromHex;
using testing::ToHex;

// One ReadTLV call on the hex input: the tag it must return, the content as hex without header or
// end marker, and the offset it must leave.
struct ReadCase {
  const char* in;
  Tag tag;
  const char* content;
  // Counts header and content and, for an indefinite length, the closing 00 00 too. 30 80 00 00
  // has empty content yet consumes 4, while 04 00 FF consumes 2 and leaves FF unread.
  size_t consumed;
};

// In BF 81 00 01 07 the tag groups 81 00 give 1 × 128 + 0 = 128, then length 1 and content 07. In
// the nested indefinite case the first 00 00 closes the inner element and the second the outer
// one, so 8 octets are consumed and 01 stays.
TEST(ReadTLVTest, Reads) {
  const ReadCase cases[] = {
      {"02 01 05", TagInteger, "05", 3},
      {"04 00 FF", TagOctetString, "", 2},
      {"04 81 01 AA", TagOctetString, "AA", 4},  // long form need not be shortest
      {"04 84 00 00 00 02 AA BB CC", TagOctetString, "AA BB", 8},
      {"9F 1F 00", Tag::Context(31), "", 3},
      {"BF 81 00 01 07", Tag::Context(128, true), "07", 5},
      {"30 80 02 01 05 00 00", TagSequence, "02 01 05", 7},
      {"30 80 00 00", TagSequence, "", 4},
      {"30 80 30 80 00 00 00 00 01", TagSequence, "30 80 00 00", 8},
      // Definite contents inside an indefinite one are skipped whole.
      {"A1 80 02 01 05 30 03 02 01 00 00 00", Tag::Context(1, true), "02 01 05 30 03 02 01 00", 12},
  };
  for (const auto& c : cases) {
    // The octets need a named vector that outlives the decoder and the result, since the content
    // points into it.
    auto in = FromHex(c.in);
    Decoder d(in);
    auto r = d.ReadTLV();
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->tag, c.tag) << c.in;
    // The table's hex goes through FromHex and ToHex so that both sides have the same spelling.
    EXPECT_EQ(ToHex(r->content), ToHex(FromHex(c.content))) << c.in;
    EXPECT_EQ(d.Offset(), c.consumed) << c.in;
    EXPECT_EQ(d.Rest().size(), in.size() - c.consumed) << c.in;
    // Contents are windows into the input, never copies.
    if (!r->content.empty()) {
      EXPECT_GE(r->content.data(), in.data());
      EXPECT_LE(r->content.data() + r->content.size(), in.data() + in.size());
    }
  }
}

// A failing input with its full error text and the fixed error underneath. Text and identity are
// checked apart: Is must find the fixed error beneath the added context.
struct ErrorCase {
  const char* in;
  const char* message;
  const Error* fixed;
};

// Offsets tell how far reading got. 1F 90 80 80 80 00 holds the groups 16, 0, 0, 0, 0, which make
// 16 × 2^28 = 2^32, one more than 32 bits hold, and is refused after the fifth group at offset 6.
// Four length octets of FF are still a readable length, so that case fails on the missing content
// instead of as an overflow.
TEST(ReadTLVTest, Errors) {
  const ErrorCase cases[] = {
      {"", "reading tag at offset 0: asn1: truncated element", &ErrTruncated},
      {"1F", "reading tag at offset 1: asn1: truncated element", &ErrTruncated},
      {"1F 81", "reading tag at offset 2: asn1: truncated element", &ErrTruncated},
      {"1F 81 81 81 81 81 01 00", "tag number too large at offset 6: asn1: malformed tag", &ErrMalformedTag},
      // Five groups holding more than 32 bits.
      {"1F 90 80 80 80 00 00", "tag number too large at offset 6: asn1: malformed tag", &ErrMalformedTag},
      {"02", "reading length at offset 1: asn1: truncated element", &ErrTruncated},
      {"04 80", "indefinite length on primitive at offset 2: asn1: malformed length", &ErrMalformedLength},
      {"04 85 01 02 03 04 05", "reading length at offset 2: asn1: length overflows", &ErrLengthOverflow},
      {"04 FF", "reading length at offset 2: asn1: length overflows", &ErrLengthOverflow},
      {"04 82 01", "reading length at offset 2: asn1: truncated element", &ErrTruncated},
      {"04 05 01 02", "reading content at offset 2: asn1: truncated element", &ErrTruncated},
      {"04 84 FF FF FF FF 00", "reading content at offset 6: asn1: truncated element", &ErrTruncated},
      {"30 80 02 01 05", "reading tag at offset 5: asn1: truncated element", &ErrTruncated},
      {"30 80 02 01 05 00", "reading length at offset 6: asn1: truncated element", &ErrTruncated},
      {"30 80 04 80 00 00", "indefinite length on primitive at offset 4: asn1: malformed length",
       &ErrMalformedLength},
      {"30 80 02 05 01 00 00", "reading content at offset 4: asn1: truncated element", &ErrTruncated},
  };
  for (const auto& c : cases) {
    auto in = FromHex(c.in);
    Decoder d(in);
    auto r = d.ReadTLV();
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.message) << c.in;
    EXPECT_TRUE(Is(r.error(), *c.fixed)) << c.in;
  }
}

// Writes all the openers, then as many end markers, four octets per level: two levels give 30 80
// 30 80 00 00 00 00.
std::vector<uint8_t> nestedIndefinite(int levels) {
  std::vector<uint8_t> b;
  for (int i = 0; i < levels; ++i) b.insert(b.end(), {0x30, 0x80});
  for (int i = 0; i < levels; ++i) b.insert(b.end(), {0x00, 0x00});
  return b;
}

// An indefinite length has no stated end, so the walk must go down through each nested indefinite
// element to find the matching 00 00. The limit bounds that descent.
TEST(ReadTLVTest, IndefiniteNestingLimit) {
  // The outermost element is at depth 0; depth 64 is the deepest walked.
  auto ok = nestedIndefinite(65);
  Decoder d(ok);
  auto r = d.ReadTLV();
  ASSERT_TRUE(r) << r.error().Text();
  // The 4 octets left out are the outermost 30 80 and its 00 00.
  EXPECT_EQ(r->content.size(), ok.size() - 4);
  EXPECT_FALSE(d.More());

  // The 66th opener sits at depth 65. The 65 openers before it take two octets each, hence offset
  // 130 in the error.
  auto deep = nestedIndefinite(66);
  auto bad = Decoder(deep).ReadTLV();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "reading element at offset 130: asn1: nesting too deep");
  EXPECT_TRUE(Is(bad.error(), ErrNestingTooDeep));
}

// A definite length says where the content ends, so the depth limit of 64 does not come into play
// even at 200 levels.
TEST(ReadTLVTest, DefiniteNestingIsNotExamined) {
  // 200 levels of definite length: only the outermost is read.
  std::vector<uint8_t> b = {0x04, 0x00};
  for (int i = 0; i < 200; ++i) {
    // Each round puts a new header before the whole of the previous value: 04 00 becomes 30 02 04
    // 00, then 30 04 30 02 04 00. Lengths pass 127 on the way, so AppendLength moves to the long
    // form.
    std::vector<uint8_t> outer = {0x30};
    AppendLength(outer, b.size());
    outer.insert(outer.end(), b.begin(), b.end());
    b = std::move(outer);
  }
  auto r = Decoder(b).ReadTLV();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->tag, TagSequence);
}

TEST(DecoderTest, PeekConsumesNothing) {
  auto in = FromHex("A1 03 02 01 05");
  Decoder d(in);
  auto t = d.Peek();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, Tag::Context(1, true));
  EXPECT_EQ(d.Offset(), 0u);
  EXPECT_TRUE(d.PeekIs(Tag::Context(1, true)));
  // The same class and number with the other form is a different tag.
  EXPECT_FALSE(d.PeekIs(Tag::Context(1, false)));
  EXPECT_EQ(d.Offset(), 0u);

  // 1F announces a tag number in the following octets, and none follow. Peek reports the error,
  // PeekIs only answers false, and neither moves the offset.
  auto lone = FromHex("1F");
  Decoder e(lone);
  auto bad = e.Peek();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "reading tag at offset 1: asn1: truncated element");
  EXPECT_FALSE(e.PeekIs(Tag::Context(31)));
  EXPECT_EQ(e.Offset(), 0u);
  EXPECT_FALSE(Decoder().PeekIs(TagInteger));
}

TEST(DecoderTest, ExpectChecksTheWholeTag) {
  auto in = FromHex("A1 03 02 01 05 02 01 07");
  Decoder d(in);
  auto c = d.Expect(Tag::Context(1, true));
  ASSERT_TRUE(c);
  EXPECT_EQ(ToHex(*c), "02 01 05");

  // The next element is the INTEGER at offset 5. Expect reads it whole before comparing tags,
  // which is why a mismatch cannot be retried with another tag; Optional or PeekIs serve for that.
  auto wrong = d.Expect(Tag::Context(2, true));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "expected [CONTEXT 2 constructed], got [UNIVERSAL 2 primitive]: asn1: unexpected element");
  EXPECT_TRUE(Is(wrong.error(), ErrUnexpected));
  // The mismatching element is consumed all the same.
  EXPECT_FALSE(d.More());

  // Offset 8 in the error is the end of the input: 5 octets of the first element and 3 of the
  // mismatched one.
  auto end = d.Expect(TagInteger);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "reading tag at offset 8: asn1: truncated element");
}

// Optional answers on two levels: the outer result tells whether reading failed, the inner
// optional whether the element was there. Callers must check both before using the content.
TEST(DecoderTest, Optional) {
  auto in = FromHex("80 01 09 A1 00");
  Decoder d(in);
  // Present: content, consumed.
  auto packed = d.Optional(Tag::Context(0));
  ASSERT_TRUE(packed);
  ASSERT_TRUE(packed->has_value());
  EXPECT_EQ(ToHex(**packed), "09");
  // A different tag: not present, nothing consumed.
  auto other = d.Optional(Tag::Context(0));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
  EXPECT_EQ(d.Offset(), 3u);
  // Present with empty content is still present.
  auto empty = d.Optional(Tag::Context(1, true));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  // At the end of the data: not present, no error.
  auto atEnd = d.Optional(Tag::Context(0));
  ASSERT_TRUE(atEnd);
  EXPECT_FALSE(atEnd->has_value());

  // A tag that cannot be read is an error, not an absent element.
  auto lone = FromHex("1F");
  Decoder e(lone);
  auto bad = e.Optional(Tag::Context(0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "reading tag at offset 1: asn1: truncated element");

  // Once the tag matches, the element counts as present, so its cut content is an error as well.
  auto cut = FromHex("80 05 01");
  Decoder f(cut);
  auto truncated = f.Optional(Tag::Context(0));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().Text(), "reading content at offset 2: asn1: truncated element");
}

TEST(DecoderTest, SkipAndMore) {
  auto in = FromHex("30 80 02 01 01 00 00 05 00");
  Decoder d(in);
  EXPECT_TRUE(d.More());
  ASSERT_TRUE(d.Skip());
  // Skipping takes the end marker along: 2 octets of header, 3 of content and 2 of marker.
  EXPECT_EQ(d.Offset(), 7u);
  EXPECT_EQ(ToHex(d.Rest()), "05 00");
  ASSERT_TRUE(d.Skip());
  EXPECT_FALSE(d.More());
  auto past = d.Skip();
  ASSERT_FALSE(past);
  EXPECT_TRUE(Is(past.error(), ErrTruncated));
}

// The usual reading pattern: a new decoder per constructed level.
TEST(DecoderTest, ReadsNestedMembersInOrder) {
  // [1]{ INTEGER 7, [4]{ [0] optional absent, [1]{ 83 01 FF, 85 01 02 } } }
  auto in = FromHex("A1 0E 02 01 07 A4 09 A1 07 83 01 FF 85 02 01 02");
  Decoder top(in);
  auto pdu = top.Expect(Tag::Context(1, true));
  ASSERT_TRUE(pdu);
  // The new decoder sees only the content of the level above, so its reads cannot run on into that
  // level's later members.
  Decoder p(*pdu);
  auto id = p.Expect(TagInteger);
  ASSERT_TRUE(id);
  EXPECT_EQ(ToHex(*id), "07");
  auto rsp = p.Expect(Tag::Context(4, true));
  ASSERT_TRUE(rsp);
  Decoder r(*rsp);
  // The next tag is A1, not A0, so nothing is consumed and the Expect below reads that same
  // element.
  auto opt = r.Optional(Tag::Context(0, true));
  ASSERT_TRUE(opt);
  EXPECT_FALSE(opt->has_value());
  auto list = r.Expect(Tag::Context(1, true));
  ASSERT_TRUE(list);
  Decoder l(*list);
  std::vector<Tag> tags;
  while (l.More()) {
    auto e = l.ReadTLV();
    ASSERT_TRUE(e);
    tags.push_back(e->tag);
  }
  EXPECT_EQ(tags, (std::vector<Tag>{Tag::Context(3), Tag::Context(5)}));
  // The inner levels must be used up as well; a leftover octet here would mean a member was
  // missed.
  EXPECT_FALSE(r.More());
  EXPECT_FALSE(p.More());
}

}  // namespace
}  // namespace ostrel::asn1
