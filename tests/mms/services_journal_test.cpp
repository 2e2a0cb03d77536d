// ReadJournal of the MMS client: the request with its TimeOfDay range and
// the decoding of journal entries.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/ber.hpp"
#include "base/time.hpp"
#include "mms/services_journal.hpp"
#include "support/hex.hpp"

namespace ostrel::mms {
namespace {

using testing::FromHex;
using testing::ToHex;

std::string norm(const std::string& hex) { return ToHex(FromHex(hex)); }

// The entries of a ReadJournal response.
Result<std::vector<JournalEntry>> entries(std::span<const uint8_t> element) {
  // Decodes into a local response and passes on just the entries. The flag moreFollows is lost
  // here, so ReadsMoreFollows calls DecodeResponse itself.
  ReadJournalResponse r;
  if (auto st = DecodeResponse(element, r); !st) return Fail(st.error());
  // The move has to be written out, since returning a member of a local object would otherwise
  // copy it.
  return std::move(r.listOfJournalEntry);
}

Time at(int y, int mo, int d, int h, int mi, int s, int32_t nanos = 0) {
  Civil c;
  c.year = y;
  c.month = mo;
  c.day = d;
  c.hour = h;
  c.minute = mi;
  c.second = s;
  c.nanos = nanos;
  return FromCivil(c);
}

TEST(ReadJournalRequestTest, Encodes) {
  // 2024-01-02 03:04:05 UTC: 11045000 ms after midnight, day 14611 after
  // 1984-01-01; 04:00:00.250 is 14400250 ms.
  auto wire = Encode(ReadJournalByTime("LD", "J", at(2024, 1, 2, 3, 4, 5), at(2024, 1, 2, 4, 0, 0, 250'000'000))).Encode();
  EXPECT_EQ(ToHex(wire), norm("BF 41 1F A0 09 A1 07 1A 02 4C 44 1A 01 4A"
                              " A1 08 80 06 00 A8 88 88 39 13"
                              " A2 08 80 06 00 DB BA FA 39 13"));
}

TEST(ReadJournalRequestTest, TheDomainIsAlwaysDomainSpecific) {
  // An empty domain still gives the A1 form with an empty first string, 1A 00, and not the
  // vmd-specific 80 form that ObjectNameElement chooses for an empty domain. Midnight of
  // 1984-01-01 is the zero point of the time, so all six octets are zero.
  auto wire = Encode(ReadJournalByTime("", "J", at(1984, 1, 1, 0, 0, 0), at(1984, 1, 1, 0, 0, 0))).Encode();
  EXPECT_EQ(ToHex(wire), norm("BF 41 1D A0 07 A1 05 1A 00 1A 01 4A"
                              " A1 08 80 06 00 00 00 00 00 00"
                              " A2 08 80 06 00 00 00 00 00 00"));
}

// One entry: id 1, an originating application (skipped), time
// 2024-01-02 03:04:05, listOfVariables stVal = true and q = bit-string 01.
const char* kEntry =
    "30 35 80 08 00 00 00 00 00 00 00 01 A1 02 30 00"
    " A2 25 80 06 00 A8 88 88 39 13"
    " A2 1B A1 19"
    " 30 0C 80 05 73 74 56 61 6C A1 03 83 01 FF"
    " 30 09 80 01 71 A1 04 84 02 06 40";

TEST(ReadJournalResponseTest, ReadsListOfVariables) {
  // The prefix is tied to the size of kEntry: the entry takes 55 octets, hence A0 37, and 57 with
  // that header, hence 39.
  auto r = entries(FromHex(std::string("BF 41 39 A0 37 ") + kEntry));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  const JournalEntry& e = (*r)[0];
  // The entry ID is kept as its octets, with the leading zeros, and not turned into a number.
  EXPECT_EQ(ToHex(e.entryID), "00 00 00 00 00 00 00 01");
  EXPECT_EQ(e.occurrenceTime, at(2024, 1, 2, 3, 4, 5));
  ASSERT_EQ(e.variables.size(), 2u);
  EXPECT_EQ(e.variables[0].tag, "stVal");
  EXPECT_EQ(e.variables[0].value.String(), "true");
  EXPECT_EQ(e.variables[1].tag, "q");
  EXPECT_EQ(e.variables[1].value.Type(), Type::BitString);
  // The octets 06 40 say that six bits of the last octet are unused, which leaves the top two bits
  // of 40, a 0 and a 1.
  EXPECT_EQ(e.variables[1].value.String(), "01");
}

TEST(ReadJournalResponseTest, ReadsMoreFollows) {
  // Two entries and moreFollows true; without moreFollows it is false.
  ReadJournalResponse r;
  // Two entries of 55 octets make 6E (110), and the list header with the three octets of
  // moreFollows brings the whole to 73 (115).
  auto wire = FromHex(std::string("BF 41 73 A0 6E ") + kEntry + " " + kEntry + " 81 01 FF");
  ASSERT_TRUE(DecodeResponse(wire, r));
  EXPECT_EQ(r.listOfJournalEntry.size(), 2u);
  EXPECT_TRUE(r.moreFollows);
  wire = FromHex(std::string("BF 41 39 A0 37 ") + kEntry);
  // The same r is decoded into again while it still holds true from the first response, so the
  // decoder must set moreFollows even when the element is missing.
  ASSERT_TRUE(DecodeResponse(wire, r));
  EXPECT_FALSE(r.moreFollows);
}

TEST(ReadJournalResponseTest, ReadsOtherVariableForms) {
  // Variables standing directly in data: a VisibleString tag with an
  // integer, a GraphicString tag whose value does not decode, and one with
  // neither tag nor value (left out). A 4-octet occurrence time.
  auto r = entries(
      FromHex("BF 41 2C A0 2A 30 28 80 01 02 A2 23 80 04 00 00 00 64"
              " A2 1B 30 0A 1A 03 6D 61 67 A1 03 85 01 2A"
              " 30 09 19 03 62 61 64 A1 02 8D 00"
              " 30 02 87 00"));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  const JournalEntry& e = (*r)[0];
  EXPECT_EQ(ToHex(e.entryID), "02");
  // Four octets carry milliseconds without a day count. The day is then 1984-01-01, and 00 00 00
  // 64 is 100 ms after midnight.
  EXPECT_EQ(e.occurrenceTime, at(1984, 1, 1, 0, 0, 0, 100'000'000));
  ASSERT_EQ(e.variables.size(), 2u);
  EXPECT_EQ(e.variables[0].tag, "mag");
  EXPECT_EQ(e.variables[0].value.String(), "42");
  EXPECT_EQ(e.variables[1].tag, "bad");
  // The value 8D 00 does not decode, yet the variable stays in the list because it has a tag. A
  // reader has to ask Present() before using a value.
  EXPECT_FALSE(e.variables[1].value.Present());
}

// A variable is kept if it has a non-empty tag or a value that decodes, and left out if it has
// neither. Times of 3 or 5 octets give the zero time without an error. An unreadable element
// inside the entry content ends the reading there but keeps what came before, such as the time in
// front of 85 09.
TEST(ReadJournalResponseTest, ToleratesOddEntryContent) {
  struct Case {
    const char* name;
    const char* hex;
    Time time;
    std::vector<std::string> tags;
  } cases[] = {
      {"value only, kept with an empty tag", "BF 41 11 A0 0F 30 0D A2 0B A2 09 A1 07 30 05 A1 03 83 01 00", Time(),
       {""}},
      {"undecodable value only, left out", "BF 41 0F A0 0D 30 0B A2 09 A2 07 A1 05 30 03 A1 01 83", Time(), {}},
      {"empty tag without value left out, tag without value kept",
       "BF 41 11 A0 0F 30 0D A2 0B A2 09 30 02 19 00 30 03 80 01 78", Time(), {"x"}},
      {"5-octet time", "BF 41 0D A0 0B 30 09 A2 07 80 05 00 00 00 00 00", Time(), {}},
      {"3-octet time", "BF 41 0B A0 09 30 07 A2 05 80 03 00 00 00", Time(), {}},
      {"stops at an unreadable element", "BF 41 0E A0 0C 30 0A A2 08 80 04 00 00 00 00 85 09",
       at(1984, 1, 1, 0, 0, 0), {}},
      {"no content", "BF 41 07 A0 05 30 03 80 01 01", Time(), {}},
  };
  for (const auto& c : cases) {
    auto r = entries(FromHex(c.hex));
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    // These oddities must not lose the entry either: there is one entry in each response, even
    // when nothing but its ID could be read.
    ASSERT_EQ(r->size(), 1u) << c.name;
    EXPECT_EQ((*r)[0].occurrenceTime, c.time) << c.name;
    std::vector<std::string> tags;
    for (const auto& v : (*r)[0].variables) tags.push_back(v.tag);
    EXPECT_EQ(tags, c.tags) << c.name;
  }
}

// Outside the entry content the decoder is strict. The cut-off ID 80 05 01 stands directly in the
// entry and fails the whole response, whereas a cut-off element among the variables is tolerated.
TEST(ReadJournalResponseTest, RefusesMalformedResponses) {
  struct Case {
    const char* name;
    const char* hex;
    const Error* fixed;
  } cases[] = {
      {"other service", "BF 4D 00", &asn1::ErrUnexpected},
      {"no list", "BF 41 03 81 01 FF", &asn1::ErrUnexpected},
      {"entry not a SEQUENCE", "BF 41 04 A0 02 80 00", &asn1::ErrUnexpected},
      {"unreadable entry element", "BF 41 07 A0 05 30 03 80 05 01", &asn1::ErrTruncated},
      {"empty", "", &asn1::ErrTruncated},
  };
  for (const auto& c : cases) {
    auto r = entries(FromHex(c.hex));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.fixed)) << c.name << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace ostrel::mms
