// Encoding side: identifiers, lengths, primitive contents and element trees,
// byte-exact against X.690 and the MMS FloatingPoint form.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "asn1/ber.hpp"
#include "asn1/decoder.hpp"
#include "asn1/element.hpp"
#include "asn1/oid.hpp"
#include "asn1/primitives.hpp"
#include "support/hex.hpp"

namespace ostrel::asn1 {
namespace {

using testing::FromHex;
using testing::ToHex;

// Encodes a whole element to hex. Results are mostly compared with literals directly, so these
// need upper case and single spaces as ToHex writes them.
std::string Enc(const Element& e) { return ToHex(e.Encode()); }

TEST(TagTest, StringNamesClassNumberAndForm) {
  EXPECT_EQ(Tag::Context(1, true).String(), "[CONTEXT 1 constructed]");
  EXPECT_EQ(TagInteger.String(), "[UNIVERSAL 2 primitive]");
  EXPECT_EQ(Tag::Application(0, true).String(), "[APPLICATION 0 constructed]");
  EXPECT_EQ(Tag::Private(4000000000u).String(), "[PRIVATE 4000000000 primitive]");
  EXPECT_EQ(fmt::format("got {}", Tag::Context(3)), "got [CONTEXT 3 primitive]");
}

// Each unequal pair differs in one field alone: form, then class, then number.
TEST(TagTest, EqualityNeedsAllThreeFields) {
  EXPECT_EQ(Tag::Context(1, true), (Tag{Class::Context, true, 1}));
  EXPECT_NE(Tag::Context(1, true), Tag::Context(1, false));
  EXPECT_NE(Tag::Context(1), Tag::Application(1));
  EXPECT_NE(Tag::Context(1), Tag::Context(2));
}

struct TagCase {
  Tag tag;
  const char* hex;
};

// The fixture holds no state; it only carries the table row to the test body.
class AppendTagTest : public ::testing::TestWithParam<TagCase> {};

TEST_P(AppendTagTest, EncodesSizesAndReadsBack) {
  const auto& c = GetParam();
  // The leading EE shows that AppendTag adds behind what is already there. It is cut off again
  // before comparing.
  std::vector<uint8_t> out = {0xEE};
  AppendTag(out, c.tag);
  auto want = FromHex(c.hex);
  EXPECT_EQ(ToHex(std::span(out).subspan(1)), ToHex(want));
  // TagSize needs only the number, as class and form share the first octet with it and never
  // change the octet count.
  EXPECT_EQ(TagSize(c.tag.number), want.size());

  // What is written reads back as the same tag.
  auto tlv = FromHex(std::string(c.hex) + " 00");
  auto got = Decoder(tlv).Peek();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, c.tag);
}

// Numbers up to 30 fit the first octet; from 31 on that octet ends in 1F and the number follows in
// groups of seven bits, with the top bit set on all but the last. 0x4000 is 2^14, so its groups
// are 1, 0, 0, written 81 80 00. The rows sit on both sides of each change in group count. For
// 0xFFFFFFFF the first of five groups holds only the top 4 bits, hence 8F.
INSTANTIATE_TEST_SUITE_P(Table, AppendTagTest,
                         ::testing::Values(TagCase{Tag::Context(1, true), "A1"},
                                           TagCase{Tag::Application(0, true), "60"},
                                           TagCase{Tag::Context(31), "9F 1F"},
                                           TagCase{Tag::Context(128), "9F 81 00"},
                                           TagCase{Tag::Universal(30), "1E"},
                                           TagCase{Tag::Private(5, true), "E5"},
                                           TagCase{Tag::Context(127), "9F 7F"},
                                           TagCase{Tag::Context(0x3FFF), "9F FF 7F"},
                                           TagCase{Tag::Context(0x4000), "9F 81 80 00"},
                                           TagCase{Tag::Context(0x1FFFFF), "9F FF FF 7F"},
                                           TagCase{Tag::Context(0x200000), "9F 81 80 80 00"},
                                           TagCase{Tag::Context(0xFFFFFFF), "9F FF FF FF 7F"},
                                           // Five groups: the identifier takes six octets.
                                           TagCase{Tag::Context(0x10000000), "9F 81 80 80 80 00"},
                                           TagCase{Tag::Application(0xFFFFFFFF, true), "7F 8F FF FF FF 7F"}));

struct LengthCase {
  size_t n;
  const char* hex;
};

// Up to 127 the length is its own octet. Above that, the first octet is 80 plus the number of
// length octets that follow: 256 needs two, so 82 01 00. LengthSize must give the same count that
// AppendLength writes.
TEST(AppendLengthTest, ShortestDefiniteForm) {
  const LengthCase cases[] = {
      {0, "00"},          {127, "7F"},          {128, "81 80"},          {255, "81 FF"},
      {256, "82 01 00"},  {0xFFFF, "82 FF FF"}, {0x10000, "83 01 00 00"}, {0xFFFFFF, "83 FF FF FF"},
      {0x1000000, "84 01 00 00 00"}, {0xFFFFFFFF, "84 FF FF FF FF"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    AppendLength(out, c.n);
    EXPECT_EQ(ToHex(out), ToHex(FromHex(c.hex))) << c.n;
    EXPECT_EQ(LengthSize(c.n), out.size()) << c.n;
  }
}

TEST(ElementTest, ContentLengthHeaderAtTheFormBoundaries) {
  const std::pair<size_t, const char*> cases[] = {{127, "04 7F"}, {128, "04 81 80"}, {256, "04 82 01 00"}};
  for (auto [n, header] : cases) {
    // The element refers to this vector and does not copy it, so the vector must live until Encode
    // has run.
    std::vector<uint8_t> content(n, 0x5A);
    auto e = Prim(TagOctetString, content);
    auto out = e.Encode();
    auto h = FromHex(header);
    // This check also guards the next one, as taking the first octets of a shorter output would be
    // out of range.
    ASSERT_EQ(out.size(), h.size() + n);
    EXPECT_EQ(ToHex(std::span(out).first(h.size())), ToHex(h)) << n;
    EXPECT_EQ(e.ContentSize(), n);
    EXPECT_EQ(e.Size(), out.size());
  }
}

// A value takes an extra octet when its top bit would give the wrong sign: 80 alone reads as -128,
// so 128 becomes 00 80, and 7F alone reads as 127, so -129 becomes FF 7F.
TEST(IntegerTest, ShortestTwosComplement) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "00"},
      {-1, "FF"},
      {127, "7F"},
      {128, "00 80"},
      {-128, "80"},
      {-129, "FF 7F"},
      {32767, "7F FF"},
      {32768, "00 80 00"},
      {-32769, "FF 7F FF"},
      {std::numeric_limits<int64_t>::max(), "7F FF FF FF FF FF FF FF"},
      {std::numeric_limits<int64_t>::min(), "80 00 00 00 00 00 00 00"},
  };
  for (auto [v, hex] : cases) {
    auto want = FromHex(hex);
    std::vector<uint8_t> out;
    AppendInt(out, v);
    EXPECT_EQ(ToHex(out), ToHex(want)) << v;
    EXPECT_EQ(IntSize(v), want.size()) << v;
    // No value here takes more than 8 octets, so the length is one octet and can be formatted from
    // the size.
    EXPECT_EQ(Enc(IntElem(TagInteger, v)), fmt::format("02 {:02X} {}", want.size(), ToHex(want))) << v;
    auto back = DecodeInt(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
  }
}

// Integer contents are signed, so an unsigned value with its top bit set gets a 00 in front. From
// 2^63 on that makes nine octets, one more than the type itself has.
TEST(UnsignedTest, ShortestFormWithClearTopBit) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "00 80"},
      {255, "00 FF"},
      {256, "01 00"},
      {(uint64_t{1} << 63) - 1, "7F FF FF FF FF FF FF FF"},
      {uint64_t{1} << 63, "00 80 00 00 00 00 00 00 00"},
      {std::numeric_limits<uint64_t>::max(), "00 FF FF FF FF FF FF FF FF"},
  };
  for (auto [v, hex] : cases) {
    auto want = FromHex(hex);
    std::vector<uint8_t> out;
    AppendUint(out, v);
    EXPECT_EQ(ToHex(out), ToHex(want)) << v;
    EXPECT_EQ(UintSize(v), want.size()) << v;
    EXPECT_EQ(Enc(UintElem(Tag::Context(1), v)), fmt::format("81 {:02X} {}", want.size(), ToHex(want))) << v;
    auto back = DecodeUint(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
  }
}

TEST(BooleanTest, OneOctet) {
  EXPECT_EQ(Enc(BoolElem(TagBoolean, true)), "01 01 FF");
  EXPECT_EQ(Enc(BoolElem(Tag::Context(3), false)), "83 01 00");
}

// 13 bits need two octets, which leaves 16 - 13 = 3 unused, the leading 03. Bits count from the
// top of the first octet: bit 2 gives 20, and bit 12 is the fifth bit of the second octet, 08.
TEST(BitStringTest, UnusedCountThenOctets) {
  auto b = NewBitString(13);
  ASSERT_EQ(b.Bits().size(), 2u);
  b.SetBit(2);
  b.SetBit(12);
  std::vector<uint8_t> out;
  AppendBitString(out, b);
  EXPECT_EQ(ToHex(out), "03 20 08");
  EXPECT_EQ(Enc(BitStringElem(TagBitString, b)), "03 03 03 20 08");
  // No bits still leaves one content octet, the unused count of 0.
  EXPECT_EQ(Enc(BitStringElem(TagBitString, NewBitString(0))), "03 01 00");
  EXPECT_EQ(Enc(BitStringElem(TagBitString, NewBitString(8))), "03 02 00 00");
}

// The first octet is the width of the exponent, 8 bits in a single and 11 (0B) in a double; the
// IEEE bits follow, highest octet first.
TEST(FloatTest, ExponentWidthThenIEEEBits) {
  std::vector<uint8_t> out;
  AppendFloat32(out, 1.5f);
  EXPECT_EQ(ToHex(out), "08 3F C0 00 00");
  // Without clearing, the double would be added behind the single.
  out.clear();
  AppendFloat64(out, 1.5);
  EXPECT_EQ(ToHex(out), "0B 3F F8 00 00 00 00 00 00");
  EXPECT_EQ(Enc(Float32Elem(Tag::Context(7), -2.0f)), "87 05 08 C0 00 00 00");
  EXPECT_EQ(Enc(Float64Elem(Tag::Context(7), 0.1)), "87 09 0B 3F B9 99 99 99 99 99 9A");
}

TEST(OIDTest, Subidentifiers) {
  const std::pair<std::vector<uint32_t>, const char*> cases[] = {
      {{1, 0, 9506, 2, 3}, "28 CA 22 02 03"},
      {{2, 2, 1, 0, 1}, "52 01 00 01"},
      {{2, 1, 1}, "51 01"},
      {{2, 999, 3}, "88 37 03"},  // X.690's example: the first subidentifier takes two groups
      {{1, 3, 4294967295u}, "2B 8F FF FF FF 7F"},
      {{1}, ""},
      {{}, ""},
  };
  for (const auto& [arcs, hex] : cases) {
    std::vector<uint8_t> out;
    AppendOID(out, arcs);
    EXPECT_EQ(ToHex(out), ToHex(FromHex(hex))) << hex;
    EXPECT_EQ(OIDSize(arcs), out.size());
  }
  EXPECT_EQ(Enc(OIDElem({1, 0, 9506, 2, 3})), "06 05 28 CA 22 02 03");
}

TEST(OIDTest, LongIdentifierIsHeldByTheElement) {
  // Too long for the element's inline room: 1 + 4 × 5 octets.
  std::vector<uint32_t> arcs = {1, 2, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  // No room is reserved on purpose of the test: growing moves the elements, and their identifiers
  // must survive each move.
  std::vector<Element> many;
  for (int i = 0; i < 20; ++i) many.push_back(OIDElem(arcs));  // moved around while the vector grows
  Element seq = ConsEmpty(TagSequence);
  for (auto& e : many) seq.Add(std::move(e));
  // The moved-from elements are destroyed before encoding, so seq must not depend on anything they
  // held.
  many.clear();
  auto out = seq.Encode();
  std::string one = "06 15 2A " + std::string("8F FF FF FF 7F 8F FF FF FF 7F 8F FF FF FF 7F 8F FF FF FF 7F");
  // Each identifier is 21 octets (15 hex) plus a 2-octet header, 23 in all. Twenty of them make
  // 460 = 01 CC, which needs the 4-octet header 30 82 01 CC.
  ASSERT_EQ(out.size(), 4 + 20 * 23u);
  EXPECT_EQ(ToHex(std::span(out).first(4)), "30 82 01 CC");
  EXPECT_EQ(ToHex(std::span(out).subspan(4, 23)), one);
  EXPECT_EQ(ToHex(std::span(out).subspan(4 + 19 * 23, 23)), one);
}

// The tags are given as primitive, yet come out as A1 and A4, since an element with children must
// be constructed. The absent optional leaves no child and no octets, so two of the three arguments
// remain.
TEST(ElementTest, ConsForcesConstructedAndSkipsAbsentChildren) {
  auto e = Cons(Tag::Context(1), IntElem(TagInteger, 5), std::optional<Element>(),
                Cons(Tag::Context(4), Cons(Tag::Context(1, true))));
  EXPECT_EQ(e.tag, Tag::Context(1, true));
  EXPECT_EQ(e.Children().size(), 2u);
  EXPECT_EQ(Enc(e), "A1 07 02 01 05 A4 02 A1 00");
  // 3 octets for the INTEGER and 4 for A4 02 A1 00; Size adds the 2-octet header.
  EXPECT_EQ(e.ContentSize(), 7u);
  EXPECT_EQ(e.Size(), 9u);

  Element list = ConsEmpty(TagSequence);
  // Add hands back the list, so calls can be chained, and an absent optional does not break the
  // chain.
  list.Add(std::optional<Element>()).Add(BoolElem(TagBoolean, true)).Add(std::optional<Element>(Prim(TagNull, "")));
  EXPECT_EQ(Enc(list), "30 05 01 01 FF 05 00");
}

// RawContent puts a header around ready content octets, while Verbatim takes an element that
// already has its header and adds none. In the last check the two take 5 octets each, hence length
// 0A.
TEST(ElementTest, RawContentAndVerbatim) {
  auto value = FromHex("85 01 01");
  EXPECT_EQ(Enc(RawContent(Tag::Context(0, true), value)), "A0 03 85 01 01");
  auto whole = FromHex("30 03 02 01 07");
  auto v = Verbatim(whole);
  EXPECT_TRUE(v.IsVerbatim());
  EXPECT_EQ(v.Size(), 5u);
  EXPECT_EQ(Enc(Cons(Tag::Context(2), std::move(v), RawContent(Tag::Context(0, true), value))),
            "A2 0A 30 03 02 01 07 A0 03 85 01 01");
}

TEST(ElementTest, GeneratedContentIsWrittenAtEncodingTime) {
  // A source that knows its size and writes its octets itself.
  struct Counter {
    uint8_t first;
    size_t n;
  };
  // The source arrives as an untyped pointer, so the cast must name the type of the object given
  // to Generated. The span to fill has the size announced there.
  auto write = [](const void* src, std::span<uint8_t> dst) {
    auto* c = static_cast<const Counter*>(src);
    for (size_t i = 0; i < dst.size(); ++i) dst[i] = static_cast<uint8_t>(c->first + i);
  };
  // The element keeps only the address of this object, which must therefore stay alive and in
  // place until the element is encoded, even after the element itself is moved.
  Counter c{0x10, 3};
  // The size is passed ahead of the writing because the headers of this element and its parents
  // come before the content and depend on it.
  auto g = Generated(Tag::Context(2, true), c.n, &c, write);
  EXPECT_TRUE(g.IsGenerated());
  EXPECT_EQ(g.ContentSize(), 3u);
  EXPECT_EQ(g.Size(), 5u);
  Counter big{0, 200};
  EXPECT_EQ(Enc(Cons(Tag::Context(1), std::move(g), IntElem(TagInteger, 1))), "A1 08 A2 03 10 11 12 02 01 01");
  // 200 octets need the long form 81 C8, so the header is 3 octets and the total 203. The content
  // runs from 0 to 199.
  auto out = Generated(Tag::Context(9), big.n, &big, write).Encode();
  ASSERT_EQ(out.size(), 203u);
  EXPECT_EQ(ToHex(std::span(out).first(4)), "89 81 C8 00");
  EXPECT_EQ(out.back(), 199);
}

TEST(ElementTest, AddWithBuildsTheChildInPlace) {
  Element list = ConsEmpty(Tag::Context(1));
  list.Reserve(3);
  // The callables give 0, 200 and 400. 200 is 00 C8, with 00 keeping it positive, and 400 is 01
  // 90.
  for (int i = 0; i < 3; ++i) list.AddWith([i] { return IntElem(Tag::Context(5), i * 200); });
  // Reserve(3) makes room but sets no limit, so a fourth child is accepted. The contents add up to
  // 3 + 4 + 4 + 5 = 16 octets, hence A1 10.
  list.AddWith([] { return Cons(TagSequence, BoolElem(TagBoolean, false)); });  // beyond the reserve
  EXPECT_EQ(list.Children().size(), 4u);
  EXPECT_EQ(Enc(list), "A1 10 85 01 00 85 02 00 C8 85 02 01 90 30 03 01 01 00");
  EXPECT_EQ(list.Size(), 18u);
}

TEST(ElementTest, AppendAddsToExistingOctets) {
  std::vector<uint8_t> out = {0x03, 0x00};
  Cons(TagSequence, IntElem(TagInteger, -1)).Append(out);
  EXPECT_EQ(ToHex(out), "03 00 30 03 02 01 FF");
}

// Changing the text after Prim shows in the output, so callers must keep the octets alive and
// unchanged until encoding is done.
TEST(ElementTest, ContentIsReferencedUntilEncoded) {
  std::string text = "a longer text than fits inline anywhere";
  auto e = Prim(TagOctetString, text);
  text[0] = 'A';
  auto out = e.Encode();
  // The text is shorter than 128 octets, so the header takes two and index 2 is the first letter.
  EXPECT_EQ(out[2], 'A');
}

// A large, deep tree: sizes and long-form lengths at every level, read back
// with the decoder level by level.
TEST(ElementTest, DeepWideTreeRoundTrip) {
  std::vector<uint8_t> payload(300, 0x11);
  Element inner = ConsEmpty(Tag::Context(1));
  for (int i = 0; i < 300; ++i) inner.Add(IntElem(TagInteger, i * 1000));
  Element e = Cons(Tag::Application(1), std::move(inner), Prim(TagOctetString, payload));
  // Each round wraps the tree so far, so depth 0 ends up innermost and 39 outermost. From depth 31
  // on the tags take two octets.
  for (int depth = 0; depth < 40; ++depth) e = Cons(Tag::Context(static_cast<uint32_t>(depth)), std::move(e));
  auto out = e.Encode();
  ASSERT_EQ(out.size(), e.Size());

  std::span<const uint8_t> content = out;
  // Levels come off from the outside in, hence the count down. Each round narrows content to the
  // inside of one wrapper, still pointing into out.
  for (int depth = 39; depth >= 0; --depth) {
    Decoder d(content);
    auto c = d.Expect(Tag::Context(static_cast<uint32_t>(depth), true));
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_FALSE(d.More());
    content = *c;
  }
  Decoder d(content);
  auto app = d.Expect(Tag::Application(1, true));
  ASSERT_TRUE(app);
  Decoder ad(*app);
  auto ints = ad.Expect(Tag::Context(1, true));
  ASSERT_TRUE(ints);
  Decoder id(*ints);
  // The values run to 299000, so they take one to three octets, and the decoder must find each
  // boundary from the lengths alone.
  for (int i = 0; i < 300; ++i) {
    auto c = id.Expect(TagInteger);
    ASSERT_TRUE(c);
    auto v = DecodeInt(*c);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, i * 1000);
  }
  EXPECT_FALSE(id.More());
  // ad stands behind the integer list now, so the next element is the payload.
  auto oct = ad.Expect(TagOctetString);
  ASSERT_TRUE(oct);
  EXPECT_EQ(std::vector<uint8_t>(oct->begin(), oct->end()), payload);
}

}  // namespace
}  // namespace ostrel::asn1
