#include "model/quality.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace ostrel::model {
namespace {

using ostrel::testing::FromHex;
using ostrel::testing::ToHex;

struct BitsCase {
  unsigned bits;
  const char* hex;
};

void expectBitString(const mms::Value& v, uint32_t bitLen, const char* hex, unsigned bits) {
  EXPECT_EQ(v.Type(), mms::Type::BitString) << bits;
  EXPECT_EQ(v.BitLen(), bitLen) << bits;
  EXPECT_EQ(ToHex(v.Bytes()), hex) << bits;
}

TEST(TrgOps, MMSForm) {
  BitsCase cases[] = {
      {0, "00"}, {1, "80"}, {2, "40"}, {32, "04"}, {34, "44"}, {62, "7C"}, {63, "FC"},
      {0xFF, "FC"},  // bits 6 and 7 are beyond the 6-bit string
  };
  for (const auto& c : cases) expectBitString(TrgOps(c.bits).Value(), 6, c.hex, c.bits);
}

TEST(TrgOps, Text) {
  struct Case {
    unsigned bits;
    std::string want;
  } cases[] = {
      {0, "none"},
      {1, "none"},  // the reserved bit has no name
      {0xC0, "none"},
      {TrgOps::kDchg, "dchg"},
      {34, "dchg|gi"},
      {62, "dchg|qchg|dupd|period|gi"},
      {0xFF, "dchg|qchg|dupd|period|gi"},
      {TrgOps::kPeriod | TrgOps::kQchg, "qchg|period"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrgOps(c.bits).String(), c.want) << c.bits;
}

TEST(OptFlds, MMSForm) {
  BitsCase cases[] = {
      {0, "00 00"},
      {2, "40 00"},
      {1022, "7F C0"},
      {OptFlds::kSegmentation, "00 40"},
      {OptFlds::kConfRev | OptFlds::kSeqNum, "40 80"},
      {0xFFFF, "FF C0"},
  };
  for (const auto& c : cases) expectBitString(OptFlds(c.bits).Value(), 10, c.hex, c.bits);
}

TEST(ReasonCode, MMSFormAndText) {
  struct Case {
    unsigned bits;
    const char* hex;
    std::string text;
  } cases[] = {
      {0, "00", "none"},
      {1, "80", "none"},
      {2, "40", "dchg"},
      {64, "02", "app-trigger"},
      {ReasonCode::kIntegrity | ReasonCode::kGI, "0C", "integrity|gi"},
      {126, "7E", "dchg|qchg|dupd|integrity|gi|app-trigger"},
      {0xFF, "FE", "dchg|qchg|dupd|integrity|gi|app-trigger"},  // bit 7 beyond the 7-bit string
  };
  for (const auto& c : cases) {
    expectBitString(ReasonCode(c.bits).Value(), 7, c.hex, c.bits);
    EXPECT_EQ(ReasonCode(c.bits).String(), c.text) << c.bits;
  }
}

TEST(Quality, MMSForm) {
  BitsCase cases[] = {
      {0, "00 00"},
      {1u << 15, "00 00"},     // bits 13 to 15 are dropped
      {0xE000, "00 00"},
      {1, "80 00"},            // validity bit 0
      {1u << 12, "00 08"},     // operator blocked, the last bit
      {0x1FFF, "FF F8"},
      {0xFFFF, "FF F8"},
  };
  for (const auto& c : cases) expectBitString(Quality(c.bits).Value(), 13, c.hex, c.bits);
  EXPECT_EQ(Quality(1u << 15 | 3).Value(), Quality(3).Value());
}

// Every value that fits the string survives the way out and back; bits of
// the integer beyond the string do not.
TEST(BitSets, DecodeInvertsEncode) {
  for (unsigned b = 0; b < 256; ++b) {
    EXPECT_EQ(TrgOps::FromValue(TrgOps(b).Value()), TrgOps(b & 0x3F)) << b;
    EXPECT_EQ(ReasonCode::FromValue(ReasonCode(b).Value()), ReasonCode(b & 0x7F)) << b;
  }
  for (unsigned b = 0; b < 65536; b += 7) {
    EXPECT_EQ(OptFlds::FromValue(OptFlds(b).Value()), OptFlds(b & 0x3FF)) << b;
    EXPECT_EQ(Quality::FromValue(Quality(b).Value()), Quality(b & 0x1FFF)) << b;
  }
}

TEST(BitSets, DecodeReceivedStrings) {
  auto bs = [](const char* hex, uint32_t n) { return mms::Value::NewBitStringBits(FromHex(hex), n); };
  // String bit n is set bit n.
  EXPECT_EQ(TrgOps::FromValue(bs("7C", 6)).bits, 62);
  EXPECT_EQ(ReasonCode::FromValue(bs("02", 7)).bits, 64);
  EXPECT_EQ(OptFlds::FromValue(bs("7F C0", 10)).bits, 1022);
  EXPECT_EQ(Quality::FromValue(bs("00 08", 13)).bits, 1u << 12);
  // A peer may send longer strings: bits beyond the set's width are ignored,
  // those within it are kept even where the standard string is shorter.
  EXPECT_EQ(TrgOps::FromValue(bs("FF FF", 16)).bits, 0xFF);
  EXPECT_EQ(Quality::FromValue(bs("FF FF FF", 24)).bits, 0xFFFF);
  EXPECT_EQ(OptFlds::FromValue(bs("00 00 FF", 24)).bits, 0);
  // Shorter strings give only the bits they have.
  EXPECT_EQ(OptFlds::FromValue(bs("FF", 8)).bits, 0xFF);
  EXPECT_EQ(Quality::FromValue(bs("FF", 2)).bits, 3);
  // Not a bit string, or absent: the empty set.
  EXPECT_EQ(TrgOps::FromValue(mms::Value::NewUint8(0xFF)).bits, 0);
  EXPECT_EQ(Quality::FromValue(mms::Value()).bits, 0);
  EXPECT_EQ(ReasonCode::FromValue(mms::Value::NewOctetString(FromHex("FF"))).bits, 0);
}

TEST(BitSets, Flags) {
  TrgOps t = TrgOps(TrgOps::kDchg) | TrgOps(TrgOps::kGI);
  EXPECT_EQ(t.bits, 34);
  EXPECT_TRUE(t.Has(TrgOps::kDchg));
  EXPECT_TRUE(t.Has(TrgOps::kDchg | TrgOps::kGI));
  EXPECT_FALSE(t.Has(TrgOps::kDchg | TrgOps::kQchg));
  EXPECT_FALSE(t.Has(0));
  EXPECT_EQ((t & TrgOps(TrgOps::kGI)).bits, TrgOps::kGI);
  EXPECT_TRUE(OptFlds(OptFlds::kEntryID | OptFlds::kBufOvfl).Has(OptFlds::kEntryID));
  EXPECT_FALSE(ReasonCode(ReasonCode::kGI).Has(ReasonCode::kIntegrity));
}

}  // namespace
}  // namespace ostrel::model
