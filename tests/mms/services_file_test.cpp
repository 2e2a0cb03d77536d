// File services of the MMS client: byte-exact requests, responses as the
// server writes them, GeneralizedTime texts and directory paging.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/ber.hpp"
#include "base/time.hpp"
#include "mms/services_file.hpp"
#include "support/hex.hpp"
#include "typed.hpp"

namespace ostrel::mms {
namespace {

using testing::FromHex;
using testing::ToHex;
using typed::encoded;
using typed::response;

// Goes through bytes and back, so an expected string may be spaced or broken up as suits the table
// and still compare equal to what ToHex prints.
std::string norm(const std::string& hex) { return ToHex(FromHex(hex)); }
// The hex of a text's characters, to splice into hex strings.
std::string chars(std::string_view s) { return ToHex(s); }

// The length octets in front of these texts are written by hand in the hex strings: 81 0F goes
// with the 15 characters of kTime, 81 13 with the 19 of the other two. A text of another length
// needs that octet and the lengths of the enclosing elements changed too.
const std::string kTime = chars("20240102030405Z");             // 15 characters
const std::string kTimeMillis = chars("20240102030405.123Z");   // 19 characters
const std::string kTimeServer = chars("20240102030405.000Z");   // 19 characters

// Builds the expected times from calendar fields, with no UTC offset given to FromCivil. Nanos
// counts nanoseconds, so 123'000'000 is the .123 of a text.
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

// The tables hold whole encodings, so a length or an optional field out of place shows at once. In
// the open case 0C is 12 octets: A0 07 with the name takes 9 and the position 81 01 00 takes 3.
// Integers use the shortest signed form, so 128 needs a leading 00 (80 alone would be -128) and
// 70000 is 01 11 70. An empty directory path leaves its field out altogether, which makes BF 4D
// 00.
TEST(FileServiceRequestTest, Encodes) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> encode;
    const char* hex;
  } cases[] = {
      {"open", [] { return encoded(FileOpenRequest{"a.txt"}); }, "BF 48 0C A0 07 19 05 61 2E 74 78 74 81 01 00"},
      {"read 1", [] { return encoded(FileReadRequest{1}); }, "9F 49 01 01"},
      {"read 128", [] { return encoded(FileReadRequest{128}); }, "9F 49 02 00 80"},
      {"read -1", [] { return encoded(FileReadRequest{-1}); }, "9F 49 01 FF"},
      {"close 1", [] { return encoded(FileCloseRequest{1}); }, "9F 4A 01 01"},
      {"close 70000", [] { return encoded(FileCloseRequest{70000}); }, "9F 4A 03 01 11 70"},
      {"directory, all", [] { return encoded(FileDirectoryRequest{"", std::nullopt}); }, "BF 4D 00"},
      {"directory of sub", [] { return encoded(FileDirectoryRequest{"sub", std::nullopt}); },
       "BF 4D 07 A0 05 19 03 73 75 62"},
      {"directory of sub after b", [] { return encoded(FileDirectoryRequest{"sub", "b"}); },
       "BF 4D 0C A0 05 19 03 73 75 62 A1 03 19 01 62"},
      {"directory, all after b", [] { return encoded(FileDirectoryRequest{"", "b"}); }, "BF 4D 05 A1 03 19 01 62"},
  };
  // EXPECT rather than ASSERT, so one wrong encoding does not hide the cases after it.
  for (const auto& c : cases) EXPECT_EQ(ToHex(c.encode()), norm(c.hex)) << c.name;
}

// The frsmID is required, but the attributes are read as far as possible: absent, cut short or
// holding an empty size, they give size 0 and the response still parses. In the largest case the
// leading 00 keeps FF FF FF FF positive, and the result just fits the 32-bit field.
TEST(FileOpenResponseTest, Parses) {
  struct Case {
    const char* name;
    std::string hex;
    int32_t frsm;
    uint32_t size;
  } cases[] = {
      {"as the server answers", "BF 48 1E 80 01 01 A1 19 80 02 4E 20 81 13 " + kTimeServer, 1, 20000},
      {"no attributes", "BF 48 03 80 01 01", 1, 0},
      {"negative id", "BF 48 03 80 01 FF", -1, 0},
      {"attributes without size", "BF 48 07 80 01 02 A1 02 81 00", 2, 0},
      {"unreadable size", "BF 48 07 80 01 02 A1 02 80 00", 2, 0},
      {"unreadable attributes", "BF 48 05 80 01 02 A1 05", 2, 0},
      {"size of 4 GiB - 1", "BF 48 0C 80 01 03 A1 07 80 05 00 FF FF FF FF", 3, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    auto r = response<FileOpenResponse>(FromHex(c.hex));
    // ASSERT leaves the whole test function, as r must hold a value before the lines below
    // dereference it. Cases after a failing one are therefore not run.
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->frsmID, c.frsm) << c.name;
    EXPECT_EQ(r->sizeOfFile, c.size) << c.name;
  }
}

// FileRead takes a missing moreFollows as false, where GetNameList takes it as true. An empty
// chunk is a valid answer and gives no data rather than an error.
TEST(FileReadResponseTest, Parses) {
  struct Case {
    const char* name;
    const char* hex;
    const char* data;
    bool more;
  } cases[] = {
      {"last chunk", "BF 49 08 80 03 01 02 03 81 01 00", "01 02 03", false},
      {"more follows", "BF 49 08 80 03 01 02 03 81 01 FF", "01 02 03", true},
      // A missing moreFollows ends the file: a peer cannot keep a reader
      // asking by leaving it out.
      {"moreFollows missing", "BF 49 05 80 03 01 02 03", "01 02 03", false},
      {"empty chunk", "BF 49 05 80 00 81 01 00", "", false},
  };
  for (const auto& c : cases) {
    // Held in a variable so the input outlives r, and the check on fileData holds whether it
    // refers to these octets or owns a copy.
    auto in = FromHex(c.hex);
    auto r = response<FileReadResponse>(in);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(ToHex(r->fileData), norm(c.data)) << c.name;
    EXPECT_EQ(r->moreFollows, c.more) << c.name;
  }
}

TEST(FileDirectoryResponseTest, ParsesTheServersNesting) {
  // The entries sit in a SEQUENCE inside the [0] list, so the lengths nest: 4C (76) is the list
  // with its header, 73 octets, plus 3 for moreFollows, and 45 (69) is the two entries of 37 and
  // 32 octets. The second size is 00 80, which is 128 and not -128.
  const std::string hex = "BF 4D 4C A0 47 30 45"
                          " 30 23 A0 07 19 05 61 2E 74 78 74 A1 18 80 01 05 81 13 " +
                          kTimeMillis +
                          " 30 1E A0 05 19 03 73 75 62 A1 15 80 02 00 80 81 0F " + kTime + " 81 01 FF";
  // The octets are a temporary that is gone after this statement, so the entries have to own their
  // names for the comparison below to work.
  auto r = response<FileDirectoryResponse>(FromHex(hex));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->moreFollows);
  EXPECT_EQ(r->listOfDirectoryEntry, (std::vector<FileEntry>{{"a.txt", 5, at(2024, 1, 2, 3, 4, 5, 123'000'000)},
                                              {"sub", 128, at(2024, 1, 2, 3, 4, 5)}}));
}

// Details of an entry that cannot be read fall back to their empty values and the entry itself is
// kept. In the third case the name has tag 1A instead of 19, the size has no octets and the time
// has dashes, so one entry with an empty name, size 0 and the zero time comes out. An entry with
// no fileName element at all is refused instead, see RefusesMalformedResponses.
TEST(FileDirectoryResponseTest, Parses) {
  struct Case {
    const char* name;
    std::string hex;
    std::vector<FileEntry> entries;
    bool more;
  } cases[] = {
      {"moreFollows missing", "BF 4D 0B A0 09 30 07 30 05 A0 03 19 01 7A", {{"z", 0, Time()}}, false},
      {"empty directory", "BF 4D 07 A0 02 30 00 81 01 00", {}, false},
      {"dashed time, unreadable size, name not a GraphicString",
       "BF 4D 25 A0 23 30 21 30 1F A0 03 1A 01 78 A1 18 80 00 81 14 " + chars("2024-01-02T03:04:05Z"),
       {{"", 0, Time()}},
       false},
      {"time without size", "BF 4D 1D A0 1B 30 19 30 17 A0 03 19 01 79 A1 10 81 0E " + chars("19700101000000"),
       {{"y", 0, Time::Unix(0)}},
       false},
  };
  for (const auto& c : cases) {
    auto r = response<FileDirectoryResponse>(FromHex(c.hex));
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->listOfDirectoryEntry, c.entries) << c.name;
    EXPECT_EQ(r->moreFollows, c.more) << c.name;
  }
}

// Running out of octets where an element is required gives ErrTruncated, and another tag in that
// place gives ErrUnexpected. The optional moreFollows may be missing, but if present it must hold
// a value: 81 00 gives ErrMalformedValue. The SEQUENCE 30 00 directly in the list is an empty
// directory, while 30 02 30 00 is a list with one entry that lacks its name, and that one fails.
TEST(FileServiceResponseTest, RefusesMalformedResponses) {
  struct Case {
    const char* name;
    std::function<Status(std::span<const uint8_t>)> parse;
    const char* hex;
    // Points at the fixed error that must be found with Is, which also matches when the reported
    // error adds context in front of it.
    const Error* fixed;
  };
  // The three lambdas reduce different response types to a Status, so they fit into one table.
  // Both arms of the conditional are spelled as Status because the operator needs a common type.
  auto open = [](std::span<const uint8_t> b) -> Status {
    auto r = response<FileOpenResponse>(b);
    return r ? Status() : Status(Fail(r.error()));
  };
  auto read = [](std::span<const uint8_t> b) -> Status {
    auto r = response<FileReadResponse>(b);
    return r ? Status() : Status(Fail(r.error()));
  };
  auto dir = [](std::span<const uint8_t> b) -> Status {
    auto r = response<FileDirectoryResponse>(b);
    return r ? Status() : Status(Fail(r.error()));
  };
  const Case cases[] = {
      {"open: other service", open, "BF 49 00", &asn1::ErrUnexpected},
      {"open: no frsmID", open, "BF 48 00", &asn1::ErrTruncated},
      {"open: frsmID mistagged", open, "BF 48 03 81 01 01", &asn1::ErrUnexpected},
      {"open: frsmID empty", open, "BF 48 02 80 00", &asn1::ErrMalformedValue},
      {"read: no fileData", read, "BF 49 03 81 01 00", &asn1::ErrUnexpected},
      {"read: primitive", read, "9F 49 00", &asn1::ErrUnexpected},
      {"read: bad moreFollows", read, "BF 49 04 80 00 81 00", &asn1::ErrMalformedValue},
      {"dir: no list", dir, "BF 4D 03 81 01 00", &asn1::ErrUnexpected},
      {"dir: entries not wrapped in a SEQUENCE", dir, "BF 4D 09 A0 07 A0 05 19 03 61 62 63", &asn1::ErrUnexpected},
      {"dir: entry not a SEQUENCE", dir, "BF 4D 06 A0 04 30 02 80 00", &asn1::ErrUnexpected},
      {"dir: entry without fileName", dir, "BF 4D 0B A0 09 30 07 30 05 A1 03 80 01 05", &asn1::ErrUnexpected},
      {"dir: empty entry", dir, "BF 4D 06 A0 04 30 02 30 00", &asn1::ErrTruncated},
      {"dir: cut short", dir, "BF 4D 05 A0 03 30 01", &asn1::ErrTruncated},
  };
  for (const auto& c : cases) {
    auto st = c.parse(FromHex(c.hex));
    // A failure must be certain before st.error() is read.
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(Is(st.error(), *c.fixed)) << c.name << ": " << st.error().Text();
  }
}

TEST(GeneralizedTimeTest, FormatsUTCWithMilliseconds) {
  // The zero time has no text of its own and is written as the Unix epoch.
  EXPECT_EQ(FormatGeneralizedTime(Time()), "19700101000000.000Z");
  EXPECT_EQ(FormatGeneralizedTime(Time::Unix(0)), "19700101000000.000Z");
  // 12:30:05.250 on 2 March 2024 at UTC+1.
  Civil c;
  // The fraction is cut to milliseconds, not rounded: 250'999'999 ns is written as .250. The
  // offset of 3600 seconds is taken off, so 12:30:05 becomes 11:30:05.
  c.year = 2024, c.month = 3, c.day = 2, c.hour = 12, c.minute = 30, c.second = 5, c.nanos = 250'999'999;
  EXPECT_EQ(FormatGeneralizedTime(FromCivil(c, 3600)), "20240302113005.250Z");
  // The last second whose year still fits the four digits of the format.
  EXPECT_EQ(FormatGeneralizedTime(Time::Unix(253402300799)), "99991231235959.000Z");
}

// The parser reports failure through the zero time and has no separate error, so year 1 at
// midnight reads the same as a refused text. A missing Z is accepted and taken as UTC, but an
// explicit offset such as +0100 is refused. A fraction may follow a point or a comma, needs at
// least one digit and is cut after nine: .1234567891 gives 123'456'789 ns.
TEST(GeneralizedTimeTest, Parses) {
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"20240102030405Z", at(2024, 1, 2, 3, 4, 5)},
      {"20240102030405.123Z", at(2024, 1, 2, 3, 4, 5, 123'000'000)},
      {"20240102030405", at(2024, 1, 2, 3, 4, 5)},
      {"20240102030405.5", at(2024, 1, 2, 3, 4, 5, 500'000'000)},
      {"20240102030405,25Z", at(2024, 1, 2, 3, 4, 5, 250'000'000)},
      {"20240102030405.1234567891Z", at(2024, 1, 2, 3, 4, 5, 123'456'789)},
      {"19700101000000.000Z", Time::Unix(0)},
      {"20240229235959Z", at(2024, 2, 29, 23, 59, 59)},
      {"00010101000000Z", Time()},
      // Anything else is the zero time.
      {"2024-01-02T03:04:05Z", Time()},
      {"2024-01-02", Time()},
      {"", Time()},
      {"2024010203040", Time()},
      {"202401020304056Z", Time()},
      {"20240102030405.Z", Time()},
      {"20240102030405.", Time()},
      {"20240102030405ZZ", Time()},
      {"20240102030405+0100", Time()},
      {"20240102030405z", Time()},
      {"20241302030405Z", Time()},
      {"20240002030405Z", Time()},
      {"20230229000000Z", Time()},
      {"20240100000000Z", Time()},
      {"20240102240000Z", Time()},
      {"20240102036000Z", Time()},
      {"20240102030460Z", Time()},
      {"00000101000000Z", Time()},
  };
  for (const auto& c : cases) {
    Time got = ParseGeneralizedTime(c.text);
    // The times are compared through their RFC 3339 texts, so a mismatch is printed as two
    // readable dates.
    EXPECT_EQ(FormatRFC3339(got), FormatRFC3339(c.want)) << c.text;
  }
}

// A peer that answers encoded requests with canned responses.
struct FakePeer {
  // Response n answers request n. The length of requests, which also serves as the index, grows
  // before the lookup.
  std::vector<std::string> responses;
  std::vector<std::string> requests;

  // Runs the paging of CollectDirectory over the real encoder and decoder: the callback encodes a
  // request for the given continuation, decodes the matching canned response and hands back its
  // entries with the moreFollows flag.
  Result<std::vector<FileEntry>> directory(std::string_view path) {
    return CollectDirectory([&](std::optional<std::string_view> after) -> Result<Page<FileEntry>> {
      requests.push_back(ToHex(encoded(FileDirectoryRequest{path, after})));
      // Keeps a paging loop that asks too often from indexing past the canned responses. It ends
      // as a failed result, with the extra request already recorded.
      if (requests.size() > responses.size()) return Fail(Error("test: no response left"));
      auto r = response<FileDirectoryResponse>(FromHex(responses[requests.size() - 1]));
      if (!r) return Fail(r.error());
      return Page<FileEntry>{std::move(r->listOfDirectoryEntry), r->moreFollows};
    });
  }
};

// The first page holds a and b with moreFollows set, so a second request follows. Its page is
// empty and ends the listing although moreFollows is still set.
TEST(FileDirectoryPagingTest, ContinuesAfterTheLastEntry) {
  FakePeer peer;
  peer.responses = {"BF 4D 15 A0 10 30 0E 30 05 A0 03 19 01 61 30 05 A0 03 19 01 62 81 01 FF",
                    "BF 4D 07 A0 02 30 00 81 01 FF"};
  auto r = peer.directory("sub");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name, "a");
  EXPECT_EQ((*r)[1].name, "b");
  ASSERT_EQ(peer.requests.size(), 2u);
  EXPECT_EQ(peer.requests[0], norm("BF 4D 07 A0 05 19 03 73 75 62"));
  // The continuation is the last name of the page before, b, added as A1 03 19 01 62. The path is
  // sent again with it.
  EXPECT_EQ(peer.requests[1], norm("BF 4D 0C A0 05 19 03 73 75 62 A1 03 19 01 62"));
}

TEST(FileDirectoryPagingTest, MissingMoreFollowsEndsAfterOnePage) {
  FakePeer peer;
  // The second response is there to be left unused: if paging went on, requests would hold two
  // elements and the last check would fail.
  peer.responses = {"BF 4D 0B A0 09 30 07 30 05 A0 03 19 01 7A", "BF 4D 07 A0 02 30 00 81 01 00"};
  auto r = peer.directory("");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(peer.requests, (std::vector<std::string>{norm("BF 4D 00")}));
}

TEST(FileDirectoryPagingTest, AFailingPageReturnsNoEntries) {
  FakePeer peer;
  // The first page is good and asks for more, the second carries the tag of a FileRead response.
  // The entry z already collected is dropped, so a caller cannot take a partial listing for a full
  // one.
  peer.responses = {"BF 4D 0E A0 09 30 07 30 05 A0 03 19 01 7A 81 01 FF", "BF 49 00"};
  auto r = peer.directory("");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), asn1::ErrUnexpected)) << r.error().Text();
}

}  // namespace
}  // namespace ostrel::mms
