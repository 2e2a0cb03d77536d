// Pieces shared by the services: ObjectName, the error and reject
// contents of confirmed requests, and paging.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/ber.hpp"
#include "asn1/decoder.hpp"
#include "mms/errors.hpp"
#include "mms/services.hpp"
#include "mms/wire.hpp"
#include "support/hex.hpp"

namespace ostrel::mms {
namespace {

using testing::FromHex;
using testing::ToHex;

// Encodes the element and prints it in the same form as norm, so the two can be compared as
// strings.
std::string hexOf(const asn1::Element& e) { return ToHex(e.Encode()); }
std::string norm(const char* hex) { return ToHex(FromHex(hex)); }

// The domain and the flag choose the form: a domain gives A1 with two strings, an empty domain
// gives 80 with the item alone, and the flag gives 82. In a variable entry the name is wrapped
// twice more, so the 9 octets of LD and X become 11 with A0 and 13 with the SEQUENCE header.
TEST(ObjectNameTest, Encodes) {
  EXPECT_EQ(hexOf(ObjectNameElement({"LD", "X"})), norm("A1 07 1A 02 4C 44 1A 01 58"));
  EXPECT_EQ(hexOf(ObjectNameElement({"", "X"})), norm("80 01 58"));
  EXPECT_EQ(hexOf(ObjectNameElement({"", "@X", true})), norm("82 02 40 58"));
  EXPECT_EQ(hexOf(wire::variableEntry(ObjectName{"LD", "X"})), norm("30 0B A0 09 A1 07 1A 02 4C 44 1A 01 58"));
  EXPECT_EQ(hexOf(wire::variableEntry(ObjectName{"", "RPT"})), norm("30 07 A0 05 80 03 52 50 54"));
  // A variable without name goes as the invalidated specification.
  EXPECT_EQ(hexOf(wire::variableEntry(std::nullopt)), norm("30 02 84 00"));
}

// The reverse of Encodes. An empty item, 80 00, is accepted here, and octets after the element are
// left for the caller.
TEST(ObjectNameTest, Parses) {
  struct Case {
    const char* hex;
    VarRef want;
  } cases[] = {
      {"80 01 58", {"", "X"}},
      {"80 00", {"", ""}},
      {"A1 07 1A 02 4C 44 1A 01 58", {"LD", "X"}},
      // Only the element itself is read.
      {"A1 07 1A 02 4C 44 1A 01 58 FF FF", {"LD", "X"}},
  };
  for (const auto& c : cases) {
    // Declared before the decoder so that the octets outlive both it and the decoded name.
    auto in = FromHex(c.hex);
    asn1::Decoder d(in);
    auto r = DecodeObjectName(d);
    ASSERT_TRUE(r) << c.hex << ": " << r.error().Text();
    EXPECT_EQ(VarRef::Of(*r), c.want) << c.hex;
    EXPECT_FALSE(r->aaSpecific) << c.hex;
  }
  // aa-specific [2]: the item alone, marked.
  auto in = FromHex("82 02 40 58");
  // Stands outside the table because the loop there demands that aaSpecific is false. Comparing
  // the whole ObjectName checks the flag along with the item.
  asn1::Decoder d(in);
  auto aa = DecodeObjectName(d);
  ASSERT_TRUE(aa) << aa.error().Text();
  EXPECT_EQ(*aa, (ObjectName{"", "@X", true}));
}

// The tag must match in number and in form: 81 fails because the domain-specific form has to be
// constructed, and A0 because the vmd-specific one has to be primitive. A domain without an item
// ends in ErrTruncated.
TEST(ObjectNameTest, Errors) {
  struct Case {
    const char* hex;
    std::string message;  // empty: only the fixed error is checked
    // Null where the error is recognised by its text alone, as the refusal of an ObjectName tag
    // does not end in one of the fixed asn1 errors.
    const Error* fixed;
  } cases[] = {
      {"83 01 58", "mms: unexpected ObjectName tag [CONTEXT 3 primitive]", nullptr},
      {"A0 03 80 01 58", "mms: unexpected ObjectName tag [CONTEXT 0 constructed]", nullptr},
      {"81 01 58", "mms: unexpected ObjectName tag [CONTEXT 1 primitive]", nullptr},
      {"A1 06 1A 02 4C 44 80 00",
       "expected [UNIVERSAL 26 primitive], got [CONTEXT 0 primitive]: asn1: unexpected element", &asn1::ErrUnexpected},
      {"A1 04 1A 02 4C 44", "", &asn1::ErrTruncated},
      {"A1 07 1A 02", "", &asn1::ErrTruncated},
      {"", "", &asn1::ErrTruncated},
  };
  for (const auto& c : cases) {
    auto in = FromHex(c.hex);
    asn1::Decoder d(in);
    auto r = DecodeObjectName(d);
    ASSERT_FALSE(r) << c.hex;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().Text(), c.message) << c.hex;
    }
    if (c.fixed) {
      EXPECT_TRUE(Is(r.error(), *c.fixed)) << c.hex << ": " << r.error().Text();
    }
  }
}

// [0] constructed wrapped n times around "84 01 01" (class 4, code 1).
std::vector<uint8_t> wrapped(int n) {
  std::vector<uint8_t> b = {0x84, 0x01, 0x01};
  // Each round puts a header in front, with the size so far as its length: A0 03 84 01 01 after
  // the first. The single length octet holds as long as the content stays below 128 octets, and
  // nine rounds reach just 21 in total.
  for (int i = 0; i < n; ++i) b.insert(b.begin(), {0xA0, static_cast<uint8_t>(b.size())});
  return b;
}

// The first primitive context element met in a depth-first search decides: its tag number is the
// class and the low eight bits of its value are the code. So 87 02 01 05 gives 7 and 5, and 8B 01
// FF gives 11 and 255. Universal elements are passed over, and a branch without a match leads on
// to the next one. Nothing found or unreadable input gives 0 and 0, without an error.
TEST(ServiceErrorContentTest, DrillsForTheErrorClass) {
  struct Case {
    const char* name;
    const char* hex;
    uint8_t cls, code;
  } cases[] = {
      {"access 3", "A2 05 A0 03 87 01 03", 7, 3},
      {"modifierPosition first", "81 01 02 A2 05 A0 03 87 01 03", 1, 2},
      {"universal skipped", "02 01 05 A2 05 A0 03 83 01 01", 3, 1},
      {"subtree without primitive", "A0 02 30 00 A2 03 84 01 02", 4, 2},
      {"code truncated", "A2 06 A0 04 87 02 01 05", 7, 5},
      {"negative code", "A2 05 A0 03 8B 01 FF", 11, 255},
      {"undecodable code", "A2 04 A0 02 87 00", 7, 0},
      {"nothing", "", 0, 0},
      {"only universal", "30 03 02 01 05", 0, 0},
      {"unreadable", "A2 05 A0 03 87", 0, 0},
  };
  for (const auto& c : cases) {
    auto in = FromHex(c.hex);
    ServiceError got = DecodeServiceError(in);
    // The third field is false for a service error. RejectTest expects true there, which tells the
    // two kinds apart when class and code are the same.
    EXPECT_EQ(got, (ServiceError{c.cls, c.code, false, ""})) << c.name;
  }
}

TEST(ServiceErrorContentTest, SearchesNineLevels) {
  // The primitive sits at level n below the top; levels 0..8 are searched.
  EXPECT_EQ(DecodeServiceError(wrapped(8)), (ServiceError{4, 1, false, ""}));
  // One level deeper and the same primitive is no longer found, so the result is the default. The
  // limit bounds how far nested input can lead the search.
  EXPECT_EQ(DecodeServiceError(wrapped(9)), ServiceError{});
}

// The invoke ID is optional and 0 when missing. The tag number of the next element is the category
// and its value the code, so 81 01 09 is category 1, code 9. A missing or unreadable reason still
// gives a reject with its invoke ID, so the request it belongs to can be found.
TEST(RejectTest, Parses) {
  struct Case {
    const char* name;
    const char* hex;
    uint32_t id;
    uint8_t cls, code;
    std::string detail;
  } cases[] = {
      {"unrecognized service", "80 01 05 81 01 01", 5, 1, 1, "unrecognized-service"},
      {"response category", "80 01 05 82 01 03", 5, 2, 3, "reject category 2 code 3"},
      {"request code 7 unnamed", "80 01 05 81 01 07", 5, 1, 7, "reject category 1 code 7"},
      {"request code 10 unnamed", "80 01 05 81 01 0A", 5, 1, 10, "reject category 1 code 10"},
      {"large invoke id", "80 02 00 80 81 01 09", 128, 1, 9, "value-out-of-range"},
      {"no invoke id", "81 01 08", 0, 1, 8, "max-recursion-exceeded"},
      {"pdu-error", "80 01 01 85 01 02", 1, 5, 2, "reject category 5 code 2"},
      {"no reason", "80 01 05", 5, 0, 0, ""},
      {"unreadable reason", "80 01 05 81", 5, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto in = FromHex(c.hex);
    auto r = DecodeReject(in);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->invokeID, c.id) << c.name;
    EXPECT_EQ(r->error, (ServiceError{c.cls, c.code, true, c.detail})) << c.name;
  }
}

// A missing invoke ID is accepted above, but one that is present without octets is an error, and
// so is content whose very first tag cannot be read.
TEST(RejectTest, MalformedInvokeIDFails) {
  auto empty = FromHex("80 00 81 01 01");
  auto r = DecodeReject(empty);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), asn1::ErrMalformedValue)) << r.error().Text();

  auto badTag = FromHex("1F");
  EXPECT_FALSE(DecodeReject(badTag));
}

TEST(RejectTest, ReasonNames) {
  // The position in the array is the code. Code 7 has no name of its own and neither has code 10,
  // the first past the named ones, so both show the fallback text.
  const char* names[] = {"other",
                         "unrecognized-service",
                         "unrecognized-modifier",
                         "invalid-invokeID",
                         "invalid-argument",
                         "invalid-modifier",
                         "max-serv-outstanding-exceeded",
                         "reject category 1 code 7",
                         "max-recursion-exceeded",
                         "value-out-of-range",
                         "reject category 1 code 10"};
  // The bound has to match the eleven names in the array.
  for (int code = 0; code <= 10; ++code) EXPECT_EQ(RejectReasonName(1, code), names[code]) << code;
  EXPECT_EQ(RejectReasonName(1, -1), "reject category 1 code -1");
  // The code is not cut to eight bits before the lookup, otherwise 257 would come out as code 1,
  // unrecognized-service.
  EXPECT_EQ(RejectReasonName(1, 257), "reject category 1 code 257");
  EXPECT_EQ(RejectReasonName(0, 1), "reject category 0 code 1");
  EXPECT_EQ(RejectReasonName(2, 3), "reject category 2 code 3");
  EXPECT_EQ(RejectReasonName(3, 0), "reject category 3 code 0");
}

// A fetch function that serves canned pages and records what it was asked.
struct FakePager {
  // Served in order, each one once, as fetch moves a page out when it hands it over.
  std::vector<std::optional<Result<Page<std::string>>>> pages;
  std::vector<std::optional<std::string>> asked;

  PageFetch<std::string> fetch() {
    // The function keeps a pointer to this FakePager, which therefore has to outlive it.
    return [this](std::optional<std::string_view> after) -> Result<Page<std::string>> {
      // The name arrives as a view, so it is copied for the checks made after the paging has
      // ended.
      asked.emplace_back(after ? std::optional<std::string>(std::string(*after)) : std::nullopt);
      // A loop that does not stop ends in this error instead of an index past the last page.
      if (asked.size() > pages.size()) return Fail(Error("test: asked for too many pages"));
      return std::move(*pages[asked.size() - 1]);
    };
  }
};

Result<std::vector<std::string>> collect(FakePager& p) {
  // Takes the item by reference, since the returned view points into it. With a parameter by value
  // the view would refer to a string already destroyed.
  return CollectPages(p.fetch(), [](const std::string& s) -> std::string_view { return s; });
}

Page<std::string> page(std::vector<std::string> items, bool more) { return {std::move(items), more}; }

// The first request carries no continuation, the second the last item of the first page. Items
// come out in the order in which they were served.
TEST(PagingTest, StopsWhenNoMoreFollow) {
  FakePager p;
  p.pages.emplace_back(page({"a", "b"}, true));
  p.pages.emplace_back(page({"c"}, false));
  auto r = collect(p);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(p.asked.size(), 2u);
  EXPECT_EQ(p.asked[0], std::nullopt);
  EXPECT_EQ(p.asked[1], "b");
}

// An empty page offers no name to continue after, so it ends the listing whatever its flag says.
// The pages before it are kept.
TEST(PagingTest, StopsAtAnEmptyPageEvenIfMoreFollow) {
  FakePager p;
  p.pages.emplace_back(page({"a"}, true));
  p.pages.emplace_back(page({"b"}, true));
  p.pages.emplace_back(page({}, true));
  auto r = collect(p);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.asked, (std::vector<std::optional<std::string>>{std::nullopt, "a", "b"}));
}

TEST(PagingTest, AFailingPageFailsTheWholeCall) {
  FakePager p;
  p.pages.emplace_back(page({"a"}, true));
  // The error comes through unchanged, and the item a of the first page is not returned with it.
  p.pages.emplace_back(Result<Page<std::string>>(Fail(Error("boom"))));
  auto r = collect(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "boom");
}

// The second page again ends in b, the very name it was asked to continue after. Going on would
// send the same request forever, so the call fails after two requests and the third page stays
// unused.
TEST(PagingTest, APeerThatIgnoresContinueAfterFailsInsteadOfLooping) {
  FakePager p;
  p.pages.emplace_back(page({"a", "b"}, true));
  p.pages.emplace_back(page({"a", "b"}, true));
  p.pages.emplace_back(page({"a", "b"}, true));
  auto r = collect(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mms: paging did not advance past \"b\"");
  EXPECT_EQ(p.asked.size(), 2u);
}

}  // namespace
}  // namespace ostrel::mms
