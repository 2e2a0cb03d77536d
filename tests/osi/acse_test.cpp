// ACSE (ISO 8650) AARQ and AARE: byte-exact building and the lenient readers.
#include "osi/acse.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace ostrel::osi::acse {
namespace {

using ostrel::testing::FromHex;
using ostrel::testing::ToHex;

// The outer length 14 (hex) is 20 octets: 9 for the A1 element and 11 for BE. Inside BE, the
// EXTERNAL (28) holds the INTEGER 3 and then A0 around the caller's octets, here A8 00.
const char* const aarqPlain = "60 14 A1 07 06 05 28 CA 22 02 03 BE 09 28 07 02 01 03 A0 02 A8 00";
// A password puts 8A, 8B and AC between A1 and BE: 4 + 5 + 10 = 19 octets more, so the outer
// length grows from 20 to 39 (27 hex).
const char* const aarqSecret =
    "60 27 A1 07 06 05 28 CA 22 02 03 8A 02 07 80 8B 03 52 03 01 AC 08 80 06 73 65 63 72 65 74"
    " BE 09 28 07 02 01 03 A0 02 A8 00";
const char* const aareAccept =
    "61 20 A1 07 06 05 28 CA 22 02 03 A2 03 02 01 00 A3 05 A1 03 02 01 00 BE 09 28 07 02 01 03 A0 02 A9 00";
// A refusal carries result 1 and diagnostic 13 (0D) but no BE element: 9 + 5 + 7 = 21 octets,
// against 32 for the accepting answer.
const char* const aareRefuse = "61 15 A1 07 06 05 28 CA 22 02 03 A2 03 02 01 01 A3 05 A1 03 02 01 0D";

TEST(ACSE, Build) {
  EXPECT_EQ(ToHex(AARQ(FromHex("A8 00"), "")), aarqPlain);
  EXPECT_EQ(ToHex(AARQ(FromHex("A8 00"), "secret")), aarqSecret);
  EXPECT_EQ(ToHex(AARE(FromHex("A9 00"))), aareAccept);
  EXPECT_EQ(ToHex(RejectAARE()), aareRefuse);
}

TEST(ACSE, ParseAARE) {
  struct Case {
    std::string name, aare;
    bool accepted;
    int64_t diagnostic;
    std::string userData, err;
  };
  // Without a readable result the answer counts as refused, even when user data came along. A
  // diagnostic that cannot be decoded is passed over: in A1 00 A2 03 02 01 03 the empty A1 is
  // skipped and 3 is taken. In the A4 row the error is about the EXTERNAL, which shows that
  // parsing went past A4 to BE.
  const Case cases[] = {
      {"accepting", aareAccept, true, 0, "A9 00", ""},
      {"refusing", aareRefuse, false, 13, "", ""},
      {"result INTEGER 1", "61 05 A2 03 02 01 01", false, 0, "", ""},
      {"bare result octet 1", "61 03 A2 01 01", false, 0, "", ""},
      {"result 0", "61 05 A2 03 02 01 00", true, 0, "", ""},
      {"undecodable result refuses", "61 02 A2 00", false, 0, "", ""},
      {"provider diagnostic, no result", "61 07 A3 05 A2 03 02 01 02", false, 2, "", ""},
      {"bare diagnostic", "61 05 A3 03 A1 01 05", false, 5, "", ""},
      {"first decodable diagnostic", "61 09 A3 07 A1 00 A2 03 02 01 03", false, 3, "", ""},
      {"unreadable diagnostic skipped", "61 04 A3 02 A1 05", false, 0, "", ""},
      {"octet-aligned user data, no result: refused", "61 08 BE 06 28 04 81 02 AB CD", false, 0, "AB CD", ""},
      {"only the first user information", "61 0E BE 05 28 03 A0 01 AA BE 05 28 03 A0 01 BB", false, 0, "AA", ""},
      {"unknown elements skipped", "61 08 A4 00 BE 04 28 02 05 00", true, 0, "", "acse: EXTERNAL has no encoding"},
      {"user-info not EXTERNAL", "61 04 BE 02 30 00", true, 0, "",
       "acse: user-info not EXTERNAL: expected [UNIVERSAL 8 constructed], got [UNIVERSAL 16 constructed]: asn1: "
       "unexpected element"},
      {"EXTERNAL without encoding", "61 07 BE 05 28 03 02 01 03", true, 0, "", "acse: EXTERNAL has no encoding"},
      {"not an AARE", "60 00", true, 0, "",
       "acse: not an AARE: expected [APPLICATION 1 constructed], got [APPLICATION 0 constructed]: asn1: unexpected "
       "element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = FromHex(c.aare);  // the result looks into it
    auto r = ParseAARE(in);
    // Rows that expect an error stop here, so their accepted and diagnostic values are never
    // compared.
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->accepted, c.accepted);
    EXPECT_EQ(r->diagnostic, c.diagnostic);
    EXPECT_EQ(ToHex(r->userData), c.userData);
  }
  // A2 claims five octets and none follow. At this level an overrun is an error, unlike the one
  // inside A3 in the table, which only loses the diagnostic.
  auto cutIn = FromHex("61 02 A2 05");
  auto cut = ParseAARE(cutIn);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), asn1::ErrTruncated)) << cut.error().Text();
}

TEST(ACSE, ParseAARQ) {
  struct Case {
    std::string name, aarq, userInfo, password, err;
  };
  // Password and user information are both optional: a missing one comes back empty, not as an
  // error. Only tag 80 inside AC yields a password, so the row with 81 gives an empty one.
  const Case cases[] = {
      {"no password", aarqPlain, "A8 00", "", ""},
      {"password", aarqSecret, "A8 00", "73 65 63 72 65 74", ""},
      {"binary password octets kept", "60 06 AC 04 80 02 00 FF", "", "00 FF", ""},
      {"no user information", "60 09 A1 07 06 05 28 CA 22 02 03", "", "", ""},
      {"authentication value other than charstring", "60 04 AC 02 81 00", "", "", ""},
      {"user-info not EXTERNAL", "60 04 BE 02 30 00", "", "",
       "acse: user-info not EXTERNAL: expected [UNIVERSAL 8 constructed], got [UNIVERSAL 16 constructed]: asn1: "
       "unexpected element"},
      {"not an AARQ", "61 00", "", "",
       "acse: not an AARQ: expected [APPLICATION 0 constructed], got [APPLICATION 1 constructed]: asn1: unexpected "
       "element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = FromHex(c.aarq);
    auto r = ParseAARQ(in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(ToHex(r->userInfo), c.userInfo);
    EXPECT_EQ(ToHex(r->password), c.password);
  }
}

}  // namespace
}  // namespace ostrel::osi::acse
