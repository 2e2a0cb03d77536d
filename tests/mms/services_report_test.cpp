// Decoding of unconfirmed information reports on the client side.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/element.hpp"
#include "mms/report.hpp"
#include "support/hex.hpp"
#include "support/received_report.hpp"

namespace ostrel::mms {
namespace {

using testing::FromHex;

// Compares values by their printed form, in which an access error appears as error: and its name
// in the place of the value.
std::vector<std::string> texts(const std::vector<Value>& values) {
  std::vector<std::string> out;
  for (const Value& v : values) out.push_back(v.String());
  return out;
}

using Summary = ostrel::testing::ReceivedReport;

// An empty optional means that DecodeUnconfirmed did not accept the content as a report. Otherwise
// the summary is taken while the input is still there, and callers go on using it after their
// input is gone.
std::optional<Summary> summary(std::span<const uint8_t> unconfirmedContent) {
  InformationReport r;
  if (!DecodeUnconfirmed(unconfirmedContent, r)) return std::nullopt;
  return Summary::Of(r);
}

// The content of informationReport [0] given as the unconfirmed-PDU's content.
std::vector<uint8_t> report(const std::string& contentHex) {
  // Adds the [0] header and its length, so the tables hold just what stands inside the report.
  return asn1::RawContent(asn1::Tag::Context(0, true), FromHex(contentHex)).Encode();
}

// The flag vmd is true when the list name, or each of the variables, is vmd-specific. One
// domain-specific name, as in X with LD/Y, or a variable given by address makes it false. A
// variable without a name keeps its place as an empty string, so names and values still line up.
// Values are read up to the first that does not decode: of 83 01 FF, 8D 00, 83 01 00 just the
// first remains.
TEST(InformationReportTest, Decodes) {
  struct Case {
    const char* name;
    const char* hex;
    std::string listName;
    std::vector<std::string> varNames;
    bool vmd;
    std::vector<std::string> values;
  } cases[] = {
      {"report by list name", "A1 05 80 03 52 50 54 A0 0A 8A 02 72 31 83 01 FF 80 01 0A", "RPT", {}, true,
       {"\"r1\"", "true", "error:object-non-existent"}},
      {"no access results", "A1 05 80 03 52 50 54", "RPT", {}, true, {}},
      {"values before a bad result kept", "A1 05 80 03 52 50 54 A0 08 83 01 FF 8D 00 83 01 00", "RPT", {}, true,
       {"true"}},
      {"domain-specific list name", "A1 09 A1 07 1A 02 4C 44 1A 01 58 A0 03 85 01 07", "LD/X", {}, false, {"7"}},
      {"list of variables",
       "A0 14 30 05 A0 03 80 01 58 30 0B A0 09 A1 07 1A 02 4C 44 1A 01 59 A0 06 83 01 FF 83 01 00", "",
       {"X", "LD/Y"}, false, {"true", "false"}},
      {"vmd-specific variables", "A0 0E 30 05 A0 03 80 01 58 30 05 A0 03 80 01 59 A0 03 83 01 FF", "", {"X", "Y"},
       true, {"true"}},
      {"variable given by address", "A0 0E 30 05 A1 03 80 01 01 30 05 A0 03 80 01 59", "", {"", "Y"}, false, {}},
      {"undecodable list name", "A1 05 83 03 52 50 54 A0 03 83 01 FF", "", {}, false, {"true"}},
      {"other specification skipped", "85 00 A0 03 83 01 FF", "", {}, false, {"true"}},
  };
  for (const auto& c : cases) {
    auto r = summary(report(c.hex));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->listName, c.listName) << c.name;
    EXPECT_EQ(r->varNames, c.varNames) << c.name;
    EXPECT_EQ(r->vmd, c.vmd) << c.name;
    EXPECT_EQ(texts(r->values), c.values) << c.name;
  }
}

TEST(InformationReportTest, DropsAReportWithoutReadableSpecification) {
  // An unknown or undecodable specification still lets the values through in the table above, but
  // one that is missing or cut short drops the report.
  for (const char* hex : {"", "A1 05 80", "1F"}) {
    EXPECT_FALSE(summary(report(hex))) << hex;
  }
}

TEST(InformationReportTest, UnconfirmedPDUContent) {
  // Here the [0] header is written out instead of added by report(): 13 is 19 octets, 7 for the
  // list name and 12 for the results.
  auto r = summary(FromHex("A0 13 A1 05 80 03 52 50 54 A0 0A 8A 02 72 31 83 01 FF 80 01 0A"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->listName, "RPT");
  EXPECT_EQ(texts(r->values), (std::vector<std::string>{"\"r1\"", "true", "error:object-non-existent"}));

  // Other unconfirmed services, a primitive [0] and unreadable content are
  // ignored.
  for (const char* hex : {"A1 00", "80 00", "A0 05 A1", "", "A0 00"}) {
    EXPECT_FALSE(summary(FromHex(hex))) << hex;
  }
}

TEST(InformationReportTest, ValuesOwnTheirOctets) {
  auto in = report("A1 05 80 03 52 50 54 A0 04 89 02 AB CD");
  auto r = summary(in);
  ASSERT_TRUE(r);
  // The buffer stays allocated but is overwritten, so a name or value that still referred to it
  // would show up as changed text below.
  std::fill(in.begin(), in.end(), 0);
  EXPECT_EQ(r->listName, "RPT");
  EXPECT_EQ(texts(r->values), (std::vector<std::string>{"abcd"}));
}

}  // namespace
}  // namespace ostrel::mms
