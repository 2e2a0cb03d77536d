// Primitive content decoders and the BitString type.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/primitives.hpp"
#include "support/hex.hpp"

namespace ostrel::asn1 {
namespace {

using testing::FromHex;
using testing::ToHex;

// An input that a decoder must refuse, with the complete error text.
struct Bad {
  const char* in;
  const char* message;
};

// A template, because each decoder returns its own result type; only the error is looked at. A
// failed assertion here leaves this helper alone, and the calling test goes on.
template <class F>
void expectMalformed(F decode, std::initializer_list<Bad> cases) {
  for (const auto& c : cases) {
    auto r = decode(FromHex(c.in));
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.message) << c.in;
    EXPECT_TRUE(Is(r.error(), ErrMalformedValue)) << c.in;
  }
}

// The top bit of the first octet is the sign and fills the missing upper octets: FF 7F reads as
// -129, whereas 00 80 stays at 128.
TEST(DecodeIntTest, SignExtends) {
  const std::pair<const char*, int64_t> cases[] = {
      {"00", 0},          {"FF", -1},         {"7F", 127},
      {"00 80", 128},     {"80", -128},       {"FF 7F", -129},
      {"00 00 05", 5},  // not shortest, still read
      {"80 00 00 00 00 00 00 00", std::numeric_limits<int64_t>::min()},
      {"7F FF FF FF FF FF FF FF", std::numeric_limits<int64_t>::max()},
  };
  for (auto [in, want] : cases) {
    auto r = DecodeInt(FromHex(in));
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, want) << in;
  }
}

// The octet count decides, not the value: nine octets are refused even though they only spell 1.
TEST(DecodeIntTest, SizeErrors) {
  auto f = [](std::vector<uint8_t> b) { return DecodeInt(b); };
  expectMalformed(f, {{"", "integer of 0 octets: asn1: malformed value"},
                      {"00 00 00 00 00 00 00 00 01", "integer of 9 octets: asn1: malformed value"}});
}

// Nine octets are accepted when the first is 00, the form a value from 2^63 on is written in. With
// 01 in front the value would need 65 bits, and ten octets are refused even if all are zero.
TEST(DecodeUintTest, ReadsBigEndian) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"00", 0},
      {"7F", 127},
      {"00 80", 128},
      {"FF", 255},  // a set top bit is still read as unsigned
      {"FF FF FF FF FF FF FF FF", std::numeric_limits<uint64_t>::max()},
      {"00 FF FF FF FF FF FF FF FF", std::numeric_limits<uint64_t>::max()},
      {"00 80 00 00 00 00 00 00 00", uint64_t{1} << 63},
  };
  for (auto [in, want] : cases) {
    auto r = DecodeUint(FromHex(in));
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, want) << in;
  }
  auto f = [](std::vector<uint8_t> b) { return DecodeUint(b); };
  expectMalformed(f, {{"", "empty unsigned: asn1: malformed value"},
                      {"01 00 00 00 00 00 00 00 00", "unsigned of 9 octets: asn1: malformed value"},
                      {"00 00 00 00 00 00 00 00 00 00", "unsigned of 10 octets: asn1: malformed value"}});
}

// Any nonzero octet here reads as true. Each fallback is the opposite of the expected value, so a
// decoding error cannot pass as a right answer.
TEST(DecodeBoolTest, ExactlyOneOctet) {
  EXPECT_EQ(DecodeBool(FromHex("FF")).value_or(false), true);
  EXPECT_EQ(DecodeBool(FromHex("01")).value_or(false), true);
  EXPECT_EQ(DecodeBool(FromHex("00")).value_or(true), false);
  auto f = [](std::vector<uint8_t> b) { return DecodeBool(b); };
  expectMalformed(f, {{"", "boolean of 0 octets: asn1: malformed value"},
                      {"FF FF", "boolean of 2 octets: asn1: malformed value"}});
}

// 03 leaves 16 - 3 = 13 bits. 24 sets bits 2 and 5, and 08 sets bit 12.
TEST(DecodeBitStringTest, UnusedBitsAndView) {
  auto in = FromHex("03 24 08");
  auto r = DecodeBitString(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Length(), 13u);
  EXPECT_EQ(r->Bits().data(), in.data() + 1);  // shared with the input, not copied
  std::string bits;
  // Runs past the length on purpose of the check, into the three padding bits.
  for (size_t i = 0; i < 16; ++i) bits += r->Bit(i) ? '1' : '0';
  EXPECT_EQ(bits, "0010010000001000");  // bit 12 is the last one; 13..15 read as clear
  EXPECT_FALSE(r->Bit(13));

  // This input is a temporary and gone after the call, so only sizes are asked for. The next input
  // has a name because Bit reads its octets.
  auto empty = DecodeBitString(FromHex("00"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Length(), 0u);
  EXPECT_TRUE(empty->Bits().empty());

  auto oneIn = FromHex("07 80");
  auto one = DecodeBitString(oneIn);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Length(), 1u);
  EXPECT_TRUE(one->Bit(0));

  // The vector ends with the call, so a view returned from here must not be read; only failing
  // inputs go through it. Padding of 3 with no octets to take it from fails, as does any count
  // above 7.
  auto f = [](std::vector<uint8_t> b) { return DecodeBitString(b); };
  expectMalformed(f, {{"", "empty bit string: asn1: malformed value"},
                      {"03", "bit string padding 3: asn1: malformed value"},
                      {"08 00", "bit string padding 8: asn1: malformed value"}});
}

// The size of the content picks the format, 5 octets for a single and 9 for a double. A single is
// widened, so 0.1f is expected as the nearest single and not as the double 0.1.
TEST(DecodeFloatTest, SingleAndDouble) {
  const std::pair<const char*, double> cases[] = {
      {"08 3F 80 00 00", 1.0},
      {"0B 3F F0 00 00 00 00 00 00", 1.0},
      {"07 3F 80 00 00", 1.0},  // the exponent width is not examined
      {"08 3D CC CC CD", static_cast<double>(0.1f)},
      {"08 C1 20 00 00", -10.0},
      {"08 7F 80 00 00", std::numeric_limits<double>::infinity()},
  };
  for (auto [in, want] : cases) {
    auto r = DecodeFloat(FromHex(in));
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, want) << in;
  }
  // NaN never equals itself, so it cannot be a row in the table above.
  auto nan = DecodeFloat(FromHex("08 7F C0 00 00"));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));

  auto f = [](std::vector<uint8_t> b) { return DecodeFloat(b); };
  expectMalformed(f, {{"", "floating point of 0 octets: asn1: malformed value"},
                      {"08 3F 80 00", "floating point of 4 octets: asn1: malformed value"},
                      {"0B 3F F0 00 00 00 00 00 00 00", "floating point of 10 octets: asn1: malformed value"}});
}

// Sizes round up to whole octets: 85 bits take 11.
TEST(BitStringTest, NewSetAndRead) {
  EXPECT_EQ(NewBitString(0).Bits().size(), 0u);
  EXPECT_EQ(NewBitString(6).Bits().size(), 1u);
  EXPECT_EQ(NewBitString(8).Bits().size(), 1u);
  EXPECT_EQ(NewBitString(85).Bits().size(), 11u);

  auto b = NewBitString(11);
  b.SetBit(0);
  b.SetBit(10);
  // Bit 11 would fit in the second octet, which reaches to bit 15, but the length of 11 ends at
  // bit 10. The octets 80 20 hold bits 0 and 10 only.
  b.SetBit(11);  // beyond the length: nothing
  EXPECT_EQ(ToHex(b.Bits()), "80 20");
  EXPECT_TRUE(b.Bit(0));
  EXPECT_FALSE(b.Bit(1));
  EXPECT_TRUE(b.Bit(10));
  EXPECT_FALSE(b.Bit(11));
}

TEST(BitStringTest, SetBitOnAViewLeavesTheViewedOctetsAlone) {
  auto in = FromHex("04 00");
  auto r = DecodeBitString(in);
  ASSERT_TRUE(r);
  // The copy still views the input. Setting a bit must first give it octets of its own, or both
  // the input and r would change.
  BitString b = *r;
  b.SetBit(1);
  EXPECT_EQ(ToHex(b.Bits()), "40");
  EXPECT_EQ(ToHex(in), "04 00");
  EXPECT_FALSE(r->Bit(1));
}

}  // namespace
}  // namespace ostrel::asn1
