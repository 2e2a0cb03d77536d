// Variable services of the MMS client: byte-exact requests, responses as a
// server writes them, malformed responses, and GetNameList paging over the
// wire forms.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/ber.hpp"
#include "mms/services_var.hpp"
#include "support/hex.hpp"
#include "typed.hpp"
#include "value/value.hpp"

namespace ostrel::mms {
namespace {

using testing::FromHex;
using testing::ToHex;
using typed::encoded;
using typed::response;

// The values of a Read response.
Result<std::vector<Value>> readValues(std::span<const uint8_t> element) {
  // Unpacks the response and then its values, so a test sees one result whether the frame or a
  // single value is at fault.
  auto r = response<ReadResponse>(element);
  if (!r) return Fail(r.error());
  return r->listOfAccessResult.Values();
}

// The members of a GetNamedVariableListAttributes response, copied.
Result<std::vector<VarRef>> members(std::span<const uint8_t> element) {
  auto r = response<GetNamedVariableListAttributesResponse>(element);
  if (!r) return Fail(r.error());
  std::vector<VarRef> out;
  // The callers pass a temporary input and compare the list after it is gone, which is why the
  // names are turned into VarRef before returning.
  for (ObjectName n : r->listOfVariable) out.push_back(VarRef::Of(n));
  return out;
}

// Brings the handwritten hex into the spacing ToHex uses, so the tables can group octets freely.
std::string norm(const std::string& hex) { return ToHex(FromHex(hex)); }

struct RequestCase {
  const char* name;
  // A function rather than ready octets, so a case can keep its items and values in local
  // variables while the request is built and encoded.
  std::function<std::vector<uint8_t>()> encode;
  const char* hex;
};

// In GetNameList the scope follows the domain: an empty one gives 80 00, a name gives 81 with its
// characters, and a continuation is added as 82. Read wraps its variable list in an extra A1,
// while Write puts the list directly under A5 and follows it with a second A0 for the data.
TEST(VariableServiceRequestTest, Encodes) {
  const RequestCase cases[] = {
      {"identify", [] { return encoded(IdentifyRequest{}); }, "82 00"},
      {"domains, vmd scope",
       [] { return encoded(GetNameListRequest{kObjectClassDomain, "", std::nullopt}); },
       "A1 09 A0 03 80 01 09 A1 02 80 00"},
      {"variables of LD0",
       [] { return encoded(GetNameListRequest{kObjectClassNamedVariable, "LD0", std::nullopt}); },
       "A1 0C A0 03 80 01 00 A1 05 81 03 4C 44 30"},
      {"variable lists of LD0 after a$b",
       [] { return encoded(GetNameListRequest{kObjectClassNamedVariableList, "LD0", "a$b"}); },
       "A1 11 A0 03 80 01 02 A1 05 81 03 4C 44 30 82 03 61 24 62"},
      {"read two items",
       [] {
         std::vector<std::string> items = {"X", "YZ"};
         // The star needs a successful result, which holds here because the item list is not
         // empty. RefusesBadArguments covers the failures.
         return encoded(*ReadItems("LD", items));
       },
       "A4 1F A1 1D A0 1B"
       " 30 0B A0 09 A1 07 1A 02 4C 44 1A 01 58"
       " 30 0C A0 0A A1 08 1A 02 4C 44 1A 02 59 5A"},
      {"read vmd-specific item",
       [] {
         std::vector<std::string> items = {"X"};
         // With an empty domain each item becomes the vmd-specific name 80, here A0 03 80 01 58.
         return encoded(*ReadItems("", items));
       },
       "A4 0B A1 09 A0 07 30 05 A0 03 80 01 58"},
      {"write one boolean",
       [] {
         std::vector<std::string> items = {"X"};
         std::vector<Value> values = {Value::NewBool(true)};
         // Values are matched to variables by position alone, the first Data element to the first
         // name. For one boolean the 20 octets are 15 for the name list and 5 for the data.
         return encoded(*WriteItems("LD", items, values));
       },
       "A5 14 A0 0D 30 0B A0 09 A1 07 1A 02 4C 44 1A 01 58 A0 03 83 01 FF"},
      {"write two",
       [] {
         std::vector<std::string> items = {"X", "Y"};
         std::vector<Value> values = {Value::NewUint8(2), Value::NewVisibleString("ab")};
         return encoded(*WriteItems("LD", items, values));
       },
       "A5 25 A0 1A 30 0B A0 09 A1 07 1A 02 4C 44 1A 01 58 30 0B A0 09 A1 07 1A 02 4C 44 1A 01 59"
       " A0 07 86 01 02 8A 02 61 62"},
      {"variable attributes", [] { return encoded(GetVariableAccessAttributesRequest{{"LD", "X"}}); },
       "A6 0B A0 09 A1 07 1A 02 4C 44 1A 01 58"},
      {"variable attributes, vmd", [] { return encoded(GetVariableAccessAttributesRequest{{"", "X"}}); },
       "A6 05 A0 03 80 01 58"},
      {"read list", [] { return encoded(ReadList("LD", "L$D")); },
       "A4 0F A1 0D A1 0B A1 09 1A 02 4C 44 1A 03 4C 24 44"},
      {"list attributes", [] { return encoded(GetNamedVariableListAttributesRequest{{"LD", "L$D"}}); },
       "AC 0B A1 09 1A 02 4C 44 1A 03 4C 24 44"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(c.encode()), norm(c.hex)) << c.name;
}

// A length of 128 or more takes the form 81 and one octet, and each enclosing header then grows to
// three octets. The 200 characters are C8; with their header and the 4 octets of the domain they
// make 207, CF. Each further level adds 3: D2, D5, D8, DB and DE. The first 25 octets are the
// headers and the domain, up to where the item's characters begin.
TEST(VariableServiceRequestTest, LongNamesUseLongLengths) {
  std::string item(200, 'i');
  std::vector<std::string> items = {item};
  auto wire = encoded(*ReadItems("LD", items));
  EXPECT_EQ(ToHex(std::span(wire).first(25)),
            norm("A4 81 DE A1 81 DB A0 81 D8 30 81 D5 A0 81 D2 A1 81 CF 1A 02 4C 44 1A 81 C8"));
  EXPECT_EQ(wire.size(), 3u + 0xDE);
}

// These mistakes are found while the request is being built, so nothing is encoded for them.
TEST(VariableServiceRequestTest, RefusesBadArguments) {
  std::vector<std::string> none;
  auto r = ReadItems("LD", none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mms: Read requires at least one item");

  std::vector<std::string> two = {"X", "Y"};
  std::vector<Value> one = {Value::NewBool(true)};
  auto w = WriteItems("LD", two, one);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "mms: Write items/values length mismatch");

  // Dropping a value would pair the next value with the wrong variable.
  std::vector<Value> withAbsent = {Value(), Value::NewBool(true)};
  // The absent Value() and NewNone() are both refused. The number in the message counts from 0 and
  // names the first value at fault.
  auto a = WriteItems("LD", two, withAbsent);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "mms: Write value 0 has no Data encoding");
  std::vector<Value> withNone = {Value::NewBool(true), Value::NewNone()};
  auto n = WriteItems("LD", two, withNone);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "mms: Write value 1 has no Data encoding");
}

// The three fields are told apart by their tags and each may be missing, which reads as an empty
// string. Even an empty A2 00 is a valid answer.
TEST(IdentifyResponseTest, Parses) {
  struct Case {
    const char* hex;
    const char* vendor;
    const char* model;
    const char* revision;
  } cases[] = {
      {"A2 0E 80 03 41 43 4D 81 02 4D 31 82 03 31 2E 30", "ACM", "M1", "1.0"},
      {"A2 05 80 03 41 43 4D", "ACM", "", ""},
      {"A2 04 81 02 4D 31", "", "M1", ""},
      {"A2 00", "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = response<IdentifyResponse>(FromHex(c.hex));
    ASSERT_TRUE(r) << c.hex << ": " << r.error().Text();
    EXPECT_EQ(r->vendor, c.vendor) << c.hex;
    EXPECT_EQ(r->model, c.model) << c.hex;
    EXPECT_EQ(r->revision, c.revision) << c.hex;
  }
}

// Here a missing moreFollows means that more names follow, the opposite of FileRead and
// FileDirectory. The names keep the order of the server, LN0 before AAA, which paging relies on
// because it continues after the last name received.
TEST(GetNameListResponseTest, Parses) {
  struct Case {
    const char* name;
    const char* hex;
    std::vector<std::string> names;
    bool more;
  } cases[] = {
      {"last page", "A1 0B A0 06 1A 01 61 1A 01 62 81 01 00", {"a", "b"}, false},
      {"more follow", "A1 0B A0 06 1A 01 61 1A 01 62 81 01 FF", {"a", "b"}, true},
      {"moreFollows missing", "A1 08 A0 06 1A 01 61 1A 01 62", {"a", "b"}, true},
      {"empty", "A1 05 A0 00 81 01 00", {}, false},
      {"server order kept", "A1 0C A0 0A 1A 03 4C 4E 30 1A 03 41 41 41", {"LN0", "AAA"}, true},
  };
  for (const auto& c : cases) {
    auto in = FromHex(c.hex);
    auto r = response<GetNameListResponse>(in);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    // The names are copied into strings for the comparison while the input is still alive.
    EXPECT_EQ(std::vector<std::string>(r->names.begin(), r->names.end()), c.names) << c.name;
    EXPECT_EQ(r->moreFollows, c.more) << c.name;
  }
}

// GoogleTest prints a value through a PrintTo overload if it finds one for the type. The attribute
// keeps the compiler quiet when no check makes use of it.
[[maybe_unused]] void PrintTo(const Value& v, std::ostream* os) { *os << v.String(); }

// A failed item does not fail the read: its error takes the place of the value, so results stay in
// step with the requested items. A variable specification sent back in front of the results is
// skipped.
TEST(ReadResponseTest, Parses) {
  struct Case {
    const char* name;
    const char* hex;
    std::vector<std::string> values;
  } cases[] = {
      {"second item missing", "A4 08 A1 06 83 01 FF 80 01 0A", {"true", "error:object-non-existent"}},
      {"specification skipped", "A4 0D A0 03 30 01 05 A1 06 83 01 FF 80 01 0A", {"true", "error:object-non-existent"}},
      {"structure", "A4 09 A1 07 A2 05 85 01 05 8A 00", {"{5, \"\"}"}},
      {"no results", "A4 02 A1 00", {}},
  };
  for (const auto& c : cases) {
    auto r = readValues(FromHex(c.hex));
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    std::vector<std::string> got;
    for (const Value& v : *r) got.push_back(v.String());
    EXPECT_EQ(got, c.values) << c.name;
  }
  auto r = readValues(FromHex("A4 05 A1 03 80 01 0A"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  // Checks the error code itself and not just its text: 0A is 10, ObjectNonExistent.
  EXPECT_EQ((*r)[0].AccessError(), DataAccessError::ObjectNonExistent);
}

// An empty optional stands for success (81 00), anything else is the failure code. The results
// stand directly under A5 without a list around them and keep the order of the written items,
// which the mixed case shows. A code is cut to eight bits, so 01 09 counts as 9.
TEST(WriteResponseTest, Parses) {
  struct Case {
    const char* name;
    const char* hex;
    std::vector<WriteResult> results;
  } cases[] = {
      {"success", "A5 02 81 00", {std::nullopt}},
      {"access denied", "A5 03 80 01 03", {DataAccessError::ObjectAccessDenied}},
      {"mixed", "A5 07 81 00 80 01 0A 81 00",
       {std::nullopt, DataAccessError::ObjectNonExistent, std::nullopt}},
      {"code truncated to 8 bits", "A5 04 80 02 01 09", {DataAccessError::ObjectAccessUnsupported}},
      {"none", "A5 00", {}},
  };
  for (const auto& c : cases) {
    auto r = response<WriteResponse>(FromHex(c.hex));
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->results, c.results) << c.name;
  }
}

// Of the response just the type is kept, and the flag and the address before it may be missing.
// The size of a bit-string stays signed: F3 is -13 and is not turned into 13.
TEST(VariableAccessAttributesResponseTest, Parses) {
  struct Case {
    const char* name;
    const char* hex;
    TypeSpec want;
  } cases[] = {
      {"boolean", "A6 07 80 01 00 A2 02 83 00", TypeSpec::Of(Type::Boolean)},
      {"no deletable", "A6 04 A2 02 83 00", TypeSpec::Of(Type::Boolean)},
      {"address skipped", "A6 0B 80 01 00 A1 02 80 00 A2 02 83 00", TypeSpec::Of(Type::Boolean)},
      {"structure", "A6 16 80 01 00 A2 11 A2 0F A1 0D 30 0B 80 05 73 74 56 61 6C A1 02 83 00",
       TypeSpec::StructOf({Component("stVal", TypeSpec::Of(Type::Boolean))})},
      {"bit-string of 13", "A6 08 80 01 00 A2 03 84 01 F3", TypeSpec::Of(Type::BitString, -13)},
  };
  for (const auto& c : cases) {
    auto r = response<GetVariableAccessAttributesResponse>(FromHex(c.hex));
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_TRUE(r->typeSpecification == c.want) << c.name;
  }
}

// Domain-specific and vmd-specific members are both read in their order, the latter with an empty
// domain. An alternate access after a name is passed over and the member kept. An empty list is
// valid, unlike a missing one, which RefusesMalformedResponses checks.
TEST(NamedVariableListAttributesResponseTest, Parses) {
  struct Case {
    const char* name;
    const char* hex;
    std::vector<VarRef> want;
  } cases[] = {
      {"domain-specific members",
       "AC 20 80 01 00 A1 1B 30 0B A0 09 A1 07 1A 02 4C 44 1A 01 58 30 0C A0 0A A1 08 1A 02 4C 44 1A 02 59 5A",
       {{"LD", "X"}, {"LD", "YZ"}}},
      {"vmd-specific members", "AC 11 A1 0F 30 05 A0 03 80 01 58 30 06 A0 04 80 02 59 5A", {{"", "X"}, {"", "YZ"}}},
      {"alternate access ignored", "AC 0D A1 0B 30 09 A0 03 80 01 58 A5 02 80 00", {{"", "X"}}},
      {"empty", "AC 05 80 01 00 A1 00", {}},
  };
  for (const auto& c : cases) {
    auto r = members(FromHex(c.hex));
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// Every parser, given a response it must refuse.
struct MalformedCase {
  const char* name;
  std::function<Status(std::span<const uint8_t>)> parse;
  const char* hex;
  // Null where no fixed error is expected. The message has to be given then, or the case would
  // check no more than that parsing fails.
  const Error* fixed;
  std::string message;  // empty: not compared
};

// Wraps a parser of whatever result type so that just success or error remains, which lets parsers
// of different responses share one table. It takes plain functions such as readValues as well as
// instances of response.
template <class F>
std::function<Status(std::span<const uint8_t>)> asStatus(F f) {
  // Captures f by value, because the returned function is used long after the parameter is gone.
  return [f](std::span<const uint8_t> b) -> Status {
    auto r = f(b);
    if (!r) return Fail(r.error());
    return {};
  };
}

// A required element that is missing at the end gives ErrTruncated, and a different tag in its
// place ErrUnexpected. One undecodable value fails a whole Read, while an information report keeps
// the values before it. For Write, 05 00 and a constructed A1 00 are refused rather than counted
// as success, even when a good result came first.
TEST(VariableServiceResponseTest, RefusesMalformedResponses) {
  auto identify = asStatus(response<IdentifyResponse>);
  auto names = asStatus(response<GetNameListResponse>);
  auto read = asStatus(readValues);
  auto write = asStatus(response<WriteResponse>);
  auto attrs = asStatus(response<GetVariableAccessAttributesResponse>);
  auto list = asStatus(members);
  const MalformedCase cases[] = {
      {"identify: other service", identify, "A1 00", &asn1::ErrUnexpected,
       "expected [CONTEXT 2 constructed], got [CONTEXT 1 constructed]: asn1: unexpected element"},
      {"identify: cut short", identify, "A2 05 80 03 41", &asn1::ErrTruncated, ""},
      {"identify: empty", identify, "", &asn1::ErrTruncated, ""},
      {"names: no listOfIdentifier", names, "A1 03 81 01 00", &asn1::ErrUnexpected, ""},
      {"names: not a VisibleString", names, "A1 05 A0 03 80 01 61", &asn1::ErrUnexpected,
       "expected [UNIVERSAL 26 primitive], got [CONTEXT 0 primitive]: asn1: unexpected element"},
      {"names: bad moreFollows", names, "A1 04 A0 00 81 00", &asn1::ErrMalformedValue, ""},
      {"read: write response", read, "A5 02 81 00", &asn1::ErrUnexpected, ""},
      {"read: no results", read, "A4 00", &asn1::ErrTruncated, ""},
      {"read: results mistagged", read, "A4 02 A2 00", &asn1::ErrUnexpected, ""},
      {"read: undecodable result", read, "A4 07 A1 05 83 01 FF 8D 00", &asn1::ErrUnexpected,
       "mms: unsupported data tag [13]: asn1: unexpected element"},
      {"write: read response", write, "A4 02 A1 00", &asn1::ErrUnexpected, ""},
      {"write: cut short", write, "A5 03 80 02 03", &asn1::ErrTruncated, ""},
      {"write: empty failure code", write, "A5 02 80 00", &asn1::ErrMalformedValue, ""},
      // Neither success nor failure says nothing about the write.
      {"write: a NULL result", write, "A5 02 05 00", nullptr,
       "mms: write result [UNIVERSAL 5 primitive] is neither success nor failure"},
      {"write: a constructed success", write, "A5 04 81 00 A1 00", nullptr,
       "mms: write result [CONTEXT 1 constructed] is neither success nor failure"},
      {"attributes: no type", attrs, "A6 03 80 01 00", &asn1::ErrTruncated, ""},
      {"attributes: mistagged type", attrs, "A6 05 80 01 00 A3 00", &asn1::ErrUnexpected, ""},
      {"attributes: type reference", attrs, "A6 04 A2 02 80 00", &asn1::ErrUnexpected,
       "mms: unsupported type specification tag [0]: asn1: unexpected element"},
      {"list: member not a SEQUENCE", list, "AC 04 A1 02 80 00", &asn1::ErrUnexpected, ""},
      {"list: member without name", list, "AC 06 A1 04 30 02 80 00", &asn1::ErrUnexpected, ""},
      {"list: bad ObjectName", list, "AC 09 A1 07 30 05 A0 03 83 01 58", nullptr,
       "mms: unexpected ObjectName tag [CONTEXT 3 primitive]"},
      {"list: no listOfVariable", list, "AC 03 80 01 00", &asn1::ErrTruncated, ""},
  };
  for (const auto& c : cases) {
    auto st = c.parse(FromHex(c.hex));
    ASSERT_FALSE(st) << c.name;
    // Either check may be absent from a case: without a fixed error the message decides, and with
    // an empty message just the kind of error.
    if (c.fixed) {
      EXPECT_TRUE(Is(st.error(), *c.fixed)) << c.name << ": " << st.error().Text();
    }
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().Text(), c.message) << c.name;
    }
  }
}

// A peer that answers encoded requests with canned responses, as Conn's
// call would, and records the requests.
struct FakePeer {
  // Response n belongs to request n, and the test compares the recorded requests afterwards.
  std::vector<std::string> responses;
  std::vector<std::string> requests;

  Result<std::vector<uint8_t>> call(const asn1::Element& request) {
    // Recorded before the check for a response, so a request too many still shows up in the list.
    requests.push_back(ToHex(request.Encode()));
    if (requests.size() > responses.size()) return Fail(Error("test: no response left"));
    return FromHex(responses[requests.size() - 1]);
  }

  Result<std::vector<std::string>> nameList(int objectClass, std::string_view domain) {
    // Each round encodes a request with the continuation it is given, decodes the canned answer
    // and returns its names with the flag. An error in any of these steps is handed to
    // CollectNameList, which ends the listing.
    return CollectNameList([&](std::optional<std::string_view> after) -> Result<Page<std::string>> {
      auto resp = call(Encode(GetNameListRequest{objectClass, domain, after}));
      if (!resp) return Fail(resp.error());
      auto page = response<GetNameListResponse>(*resp);
      if (!page) return Fail(page.error());
      // The names are copied into strings here, since resp, which holds the octets they were
      // decoded from, ends with this call.
      return Page<std::string>{{page->names.begin(), page->names.end()}, page->moreFollows};
    });
  }
};

// The second request equals the first with 82 01 62 added, which raises its length from 0C to 0F.
// The empty second page ends the listing.
TEST(GetNameListPagingTest, ContinuesAfterTheLastName) {
  FakePeer peer;
  peer.responses = {"A1 0B A0 06 1A 01 61 1A 01 62 81 01 FF", "A1 05 A0 00 81 01 00"};
  auto r = peer.nameList(kObjectClassNamedVariable, "LD0");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(peer.requests.size(), 2u);
  EXPECT_EQ(peer.requests[0], norm("A1 0C A0 03 80 01 00 A1 05 81 03 4C 44 30"));
  EXPECT_EQ(peer.requests[1], norm("A1 0F A0 03 80 01 00 A1 05 81 03 4C 44 30 82 01 62"));
}

// None of the three pages carries moreFollows, which counts as true, so the client asks on until a
// page comes back empty. The third request continues after b, the last name received, and not
// after a.
TEST(GetNameListPagingTest, MissingMoreFollowsKeepsAskingUntilEmpty) {
  FakePeer peer;
  peer.responses = {"A1 05 A0 03 1A 01 61", "A1 05 A0 03 1A 01 62", "A1 02 A0 00"};
  auto r = peer.nameList(kObjectClassDomain, "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(peer.requests.size(), 3u);
  EXPECT_EQ(peer.requests[2], norm("A1 0C A0 03 80 01 09 A1 02 80 00 82 01 62"));
}

TEST(GetNameListPagingTest, AFailingPageReturnsNoNames) {
  FakePeer peer;
  // The second page ends right after the tag 1A, with no length to read. The names a and b of the
  // first page are dropped, so a caller gets either the full list or an error.
  peer.responses = {"A1 08 A0 06 1A 01 61 1A 01 62", "A1 03 A0 01 1A"};
  auto r = peer.nameList(kObjectClassDomain, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), asn1::ErrTruncated)) << r.error().Text();
}

}  // namespace
}  // namespace ostrel::mms
