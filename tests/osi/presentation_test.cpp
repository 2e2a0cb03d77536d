// Presentation (ISO 8823) connect and data PDUs: byte-exact building and the
// lenient readers.
#include "osi/presentation.hpp"

#include <gtest/gtest.h>

#include "asn1/element.hpp"
#include "support/hex.hpp"

namespace ostrel::osi::presentation {
namespace {

using ostrel::testing::FromHex;
using ostrel::testing::ToHex;

// The two context definitions of every CP: ACSE (2.2.1.0.1) and MMS
// (1.0.9506.2.1), each with BER (2.1.1).
const char* const contextList =
    "A4 23 30 0F 02 01 01 06 04 52 01 00 01 30 04 06 02 51 01"
    " 30 10 02 01 03 06 05 28 CA 22 02 01 30 04 06 02 51 01";
// Two acceptances with BER.
const char* const resultList = "A5 12 30 07 80 01 00 81 02 51 01 30 07 80 01 00 81 02 51 01";

// Compares each built CP octet for octet, then reads it back with ParseCPUserData, which ties the
// builder and the reader to one layout. An empty selector is left out together with its tag. With
// both selectors the A2 length is 6 + 6 + 37 + 11 = 60 (3C): tags 81 and 82, the context list,
// then the user data. With none it is 37 + 11 = 48 (30).
TEST(Presentation, BuildCP) {
  struct Case {
    std::string name, calling, called, aarq, cp;
  };
  const Case cases[] = {
      {"both selectors", "00 00 00 01", "00 00 00 01", "60 00",
       std::string("31 43 A0 03 80 01 01 A2 3C 81 04 00 00 00 01 82 04 00 00 00 01 ") + contextList +
           " 61 09 30 07 02 01 01 A0 02 60 00"},
      {"no selectors", "", "", "60 00",
       std::string("31 37 A0 03 80 01 01 A2 30 ") + contextList + " 61 09 30 07 02 01 01 A0 02 60 00"},
      {"called selector only", "", "00 02", "60 01 AA",
       std::string("31 3C A0 03 80 01 01 A2 35 82 02 00 02 ") + contextList +
           " 61 0A 30 08 02 01 01 A0 03 60 01 AA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cp = BuildCP(FromHex(c.calling), FromHex(c.called), FromHex(c.aarq));
    // The expected literal goes through FromHex and ToHex as well, so the spacing where its pieces
    // are joined cannot cause a mismatch.
    EXPECT_EQ(ToHex(cp), ToHex(FromHex(c.cp)));
    auto data = ParseCPUserData(cp);
    // A failed ASSERT leaves the whole test, not just this case, which keeps the next line from
    // dereferencing a result that holds an error.
    ASSERT_TRUE(data) << data.error().Text();
    EXPECT_EQ(ToHex(*data), ToHex(FromHex(c.aarq)));
  }
}

TEST(Presentation, BuildCPA) {
  // The expected octets show DefaultSelector as 00 00 00 01 under tag 83. Passing an empty
  // selector below drops those 6 octets, so the lengths fall from 2C to 26 and from 25 to 1F.
  auto cpa = BuildCPA(DefaultSelector, FromHex("61 00"));
  EXPECT_EQ(ToHex(cpa), ToHex(FromHex(std::string("31 2C A0 03 80 01 01 A2 25 83 04 00 00 00 01 ") + resultList +
                                      " 61 09 30 07 02 01 01 A0 02 61 00")));
  auto noSel = BuildCPA({}, FromHex("61 00"));
  EXPECT_EQ(ToHex(noSel), ToHex(FromHex(std::string("31 26 A0 03 80 01 01 A2 1F ") + resultList +
                                        " 61 09 30 07 02 01 01 A0 02 61 00")));
  // A CPA nests its user data just as a CP does (31, A2, 61, 30, A0), so the CP reader serves for
  // both.
  auto data = ParseCPUserData(cpa);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(ToHex(*data), "61 00");
}

// A long AARE pushes the lengths into the long form.
TEST(Presentation, LongUserData) {
  // The filler is not valid BER, so the test also requires that the payload is carried through
  // without being decoded.
  std::vector<uint8_t> aare(300, 0xAB);
  auto cpa = BuildCPA(DefaultSelector, aare);
  auto data = ParseCPUserData(cpa);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(std::vector<uint8_t>(data->begin(), data->end()), aare);
  // 82 announces two length octets. The 300 octets grow to 304 with the A0 header, 311 with the
  // identifier and the 30 header, 315 with the 61 header, 345 with the results, selector and A2
  // header, and 350 (01 5E) with the mode selector.
  EXPECT_EQ(ToHex(std::span(cpa).first(3)), "31 82 01");
}

// Pins how lenient the reader is: unknown contexts and unrelated elements are passed over, and the
// search goes on into a later A2 if the first holds no user data. Once a value is found, later
// ones are ignored. An empty `err` marks a case that must parse, so empty `data` there means a
// present but zero-length value.
TEST(Presentation, ParseCPUserData) {
  struct Case {
    std::string name, cp, data, err;
  };
  const Case cases[] = {
      {"contexts other than ours are accepted unchecked",
       "31 1F A2 1D A4 0C 30 0A 02 01 07 06 02 51 01 06 01 00 61 0D 30 0B 02 01 01 A0 06 60 04 A1 02 06 00",
       "60 04 A1 02 06 00", ""},
      {"octet-aligned PDV", "31 0B A2 09 61 07 30 05 02 01 01 81 00", "", ""},
      {"transfer syntax before the data", "31 0F A2 0D 61 0B 30 09 02 01 01 06 02 51 01 A0 00", "", ""},
      {"first user data wins", "31 14 A2 12 61 08 30 06 02 01 01 A0 01 AA 61 06 30 04 A0 02 BB BB", "AA", ""},
      {"user data in a later normal-mode element",
       "31 0F A2 02 83 00 A2 09 61 07 30 05 A0 03 60 01 00", "60 01 00", ""},
      {"mode selector and provider reason are skipped",
       "31 12 A0 03 80 01 01 A2 0B 8A 01 00 61 06 30 04 A0 02 61 00", "61 00", ""},
      {"not a SET", "30 00", "",
       "presentation: CP not a SET: expected [UNIVERSAL 17 constructed], got [UNIVERSAL 16 constructed]: asn1: "
       "unexpected element"},
      {"empty input", "", "", "presentation: CP not a SET: reading tag at offset 0: asn1: truncated element"},
      {"no normal-mode parameters", "31 05 A0 03 80 01 01", "", "presentation: no user data in CP"},
      {"CPA without user data", std::string("31 1B A0 03 80 01 01 A2 14 ") + resultList, "",
       "presentation: no user data in CP"},
      {"PDV list without data", "31 09 A2 07 61 05 30 03 02 01 01", "", "presentation: no data values in PDV-list"},
      {"PDV list not a SEQUENCE", "31 08 A2 06 61 04 31 02 80 00", "",
       "expected [UNIVERSAL 16 constructed], got [UNIVERSAL 17 constructed]: asn1: unexpected element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = FromHex(c.cp);
    auto r = ParseCPUserData(in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(ToHex(*r), c.data);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // Unreadable elements end the parse with the decoder's error.
  for (const char* bad : {"31 03 A2 05 61", "31 04 A2 02 61 05", "31 02 A0 05"}) {
    SCOPED_TRACE(bad);
    auto in = FromHex(bad);
    auto r = ParseCPUserData(in);
    ASSERT_FALSE(r);
    // Matched by kind and not by text, because the cut lies at a different depth in each input: in
    // A2 itself, in the 61 inside it, and in an A0 element that is skipped when it is well formed.
    EXPECT_TRUE(Is(r.error(), asn1::ErrTruncated)) << r.error().Text();
  }
}

TEST(Presentation, WrapData) {
  EXPECT_EQ(ToHex(WrapData(FromHex("8B 00"))), "61 09 30 07 02 01 03 A0 02 8B 00");
  EXPECT_EQ(ToHex(WrapData({})), "61 07 30 05 02 01 03 A0 00");
  // The element form writes the same octets.
  asn1::Element pdu = asn1::Cons(asn1::Tag::Context(0), asn1::IntElem(asn1::TagInteger, 7));
  // Wrapping an element and then encoding it must equal wrapping its encoding; otherwise the two
  // ways of sending a PDU would differ on the wire.
  EXPECT_EQ(ToHex(WrapElement(pdu).Encode()), ToHex(WrapData(pdu.Encode())));
  std::vector<uint8_t> big(200, 0x11);
  auto w = WrapData(big);
  // From 128 octets up, a length needs the 81 prefix, which feeds into the outer lengths: 200 (C8)
  // + 3 + 3 = 206 (CE), and 206 + 3 = 209 (D1).
  EXPECT_EQ(ToHex(std::span(w).first(12)), "61 81 D1 30 81 CE 02 01 03 A0 81 C8");
  auto u = UnwrapData(w);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->context, ContextMMS);
  EXPECT_EQ(std::vector<uint8_t>(u->data.begin(), u->data.end()), big);
}

// The context identifier is reported and not judged: 5 comes back as 5, and a missing one as 0.
// Only the first PDV list counts, even when its data is empty and a second list holds AA. The
// outer tag, by contrast, must be constructed APPLICATION 1.
TEST(Presentation, UnwrapData) {
  struct Case {
    std::string name, in;
    int64_t context;
    std::string data, err;
  };
  const Case cases[] = {
      {"context 3", "61 09 30 07 02 01 03 A0 02 8B 00", 3, "8B 00", ""},
      {"transfer syntax before the data", "61 0D 30 0B 02 01 03 06 02 51 01 A0 02 A3 00", 3, "A3 00", ""},
      {"context is not checked", "61 08 30 06 02 01 05 A0 01 FF", 5, "FF", ""},
      {"no context identifier", "61 05 30 03 A0 01 FF", 0, "FF", ""},
      {"octet-aligned", "61 08 30 06 02 01 03 81 01 EE", 3, "EE", ""},
      {"octets after the element ignored", "61 07 30 05 02 01 03 A0 00 FF FF", 3, "", ""},
      {"only the first PDV list", "61 0C 30 05 02 01 03 A0 00 30 03 A0 01 AA", 3, "", ""},
      {"APPLICATION 0", "60 07 30 05 02 01 03 A0 00", 0, "",
       "presentation: expected fully-encoded-data, got [APPLICATION 0 constructed]"},
      {"primitive APPLICATION 1", "41 00", 0, "",
       "presentation: expected fully-encoded-data, got [APPLICATION 1 primitive]"},
      {"no data", "61 05 30 03 02 01 03", 0, "", "presentation: no data values in PDV-list"},
      {"empty", "", 0, "", "reading tag at offset 0: asn1: truncated element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = FromHex(c.in);  // the result looks into it
    auto r = UnwrapData(in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->context, c.context);
      // Compared as text, so `data` in the table has to be written exactly as ToHex prints it, in
      // upper case with single spaces.
      EXPECT_EQ(ToHex(r->data), c.data);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace ostrel::osi::presentation
