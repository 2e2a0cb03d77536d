/*
 * Checks the text helpers with tables of inputs and exact results: quoting and escaping for
 * output, hex, number formatting and parsing, and small string functions. The parsers return a
 * Result, so a good input is read through the dereference and a bad one is tested as false, in
 * places with its exact error text.
 */
#include "base/text.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xc3\xa9 \xe2\x9a\xa1", "\"caf\xc3\xa9 \xe2\x9a\xa1\""},  // printable non-ASCII unchanged
      {"\xff", "\"\\xff\""},                                          // invalid UTF-8 octet
      {"\xc2\x85", "\"\\u0085\""},                                    // C1 control
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},                        // private use plane
      {"\xe2\x80\x8b", "\"\\u200b\""},                                // zero-width space (format)
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Escape writes what Quote escapes in the same way, without quotes and
// leaving quote marks and backslashes as they are.
TEST(Text, EscapeAndIsPrintable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"IED1LD0/GGIO1.Ind1", "IED1LD0/GGIO1.Ind1"},
      {"a\"b\\c", "a\"b\\c"},
      {"x\x1b[2J", "x\\x1b[2J"},
      {"\x1b]52;c;e30=\a", "\\x1b]52;c;e30=\\a"},
      {"\xc2\x9b" "31m", "\\u009b31m"},
      {"a\xe2\x80\xae" "b\xe2\x81\xa6" "c", "a\\u202eb\\u2066c"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"caf\xc3\xa9 \xe2\x9a\xa1", "caf\xc3\xa9 \xe2\x9a\xa1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Escape(c.in), c.want) << c.in;
    // A text counts as printable exactly when Escape has nothing to change in it.
    EXPECT_EQ(IsPrintable(c.in), c.in == c.want) << c.in;
    // Escaping must leave nothing that would need escaping again; the backslashes it adds count as
    // printable.
    EXPECT_TRUE(IsPrintable(Escape(c.in))) << c.in;
  }
}

TEST(Text, NeedsQuoting) {
  EXPECT_TRUE(NeedsQuoting(""));
  EXPECT_TRUE(NeedsQuoting("a b"));
  EXPECT_TRUE(NeedsQuoting("a=b"));
  EXPECT_TRUE(NeedsQuoting("a\"b"));
  EXPECT_TRUE(NeedsQuoting("a\nb"));
  EXPECT_FALSE(NeedsQuoting("127.0.0.1:102"));
  EXPECT_FALSE(NeedsQuoting("caf\xc3\xa9"));
}

TEST(Text, HexBothWays) {
  EXPECT_EQ(Hex(std::string_view("\x01\xab", 2)), "01ab");
  EXPECT_EQ(Hex(std::string_view()), "");
  EXPECT_EQ(*DecodeHex("01AbfF"), std::string("\x01\xab\xff", 3));
  // An odd number of digits leaves half an octet, so it is refused, just as a character that is no
  // hex digit is.
  EXPECT_FALSE(DecodeHex("0"));
  EXPECT_FALSE(DecodeHex("0g"));
  EXPECT_EQ(*DecodeHex(""), "");
}

// The result is the shortest text that reads back as the same double. That is why 0.1f, once
// widened, needs 17 digits while 0.1 needs one. Plain notation holds for 1e20 and 0.0001; 1e21 and
// 1.5e-5 switch to an exponent of at least two digits.
TEST(Text, FormatFloatShortestRoundTrip) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {-2.75, "-2.75"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e-5, "1.5e-05"},
      {0.0001, "0.0001"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {1e300, "1e+300"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want);
}

TEST(Text, ParseIntegers) {
  EXPECT_EQ(*ParseInt("5"), 5);
  EXPECT_EQ(*ParseInt("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(ParseInt("9223372036854775808"));
  // The second argument is the width in bits: 8 signed bits hold -128 to 127, so "-128" passes and
  // "128" is out of range.
  EXPECT_EQ(*ParseInt("+7", 8), 7);
  EXPECT_EQ(*ParseInt("-128", 8), -128);
  EXPECT_FALSE(ParseInt("128", 8));
  EXPECT_FALSE(ParseInt("1.0"));
  EXPECT_FALSE(ParseInt(""));
  EXPECT_FALSE(ParseInt("-"));
  EXPECT_EQ(ParseInt("x").error().Text(), "parsing \"x\": invalid syntax");
  EXPECT_EQ(ParseUint("300", 8).error().Text(), "parsing \"300\": value out of range");
  EXPECT_EQ(*ParseUint("4294967295", 32), 4294967295u);
  EXPECT_FALSE(ParseUint("4294967296", 32));
  EXPECT_FALSE(ParseUint("-1"));
  // Unsigned parsing takes no sign at all, not even the plus that ParseInt accepts.
  EXPECT_FALSE(ParseUint("+1"));
  EXPECT_EQ(*ParseUint("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(ParseUint("18446744073709551616"));
  EXPECT_EQ(*ParseHexUint("3FFF", 16), 0x3FFFu);
  // Hex 1000 is 4096 and needs 13 bits; the largest 12-bit value is FFF.
  EXPECT_FALSE(ParseHexUint("1000", 12));
  EXPECT_FALSE(ParseHexUint("0x3FFF", 16));
}

TEST(Text, ParseFloatAndBool) {
  EXPECT_EQ(*ParseFloat("1.5"), 1.5);
  EXPECT_EQ(*ParseFloat("+2e3"), 2000);
  EXPECT_EQ(*ParseFloat("-.5"), -0.5);
  // With 32 bits the text is rounded to a float first and then widened, so the result differs from
  // the double 0.1. For the same reason 1e40 is refused below: it is beyond the largest float,
  // about 3.4e38.
  EXPECT_EQ(*ParseFloat("0.1", 32), static_cast<double>(0.1f));
  EXPECT_FALSE(ParseFloat("1e40", 32));
  EXPECT_FALSE(ParseFloat("abc"));
  EXPECT_FALSE(ParseFloat("1.5x"));
  EXPECT_FALSE(ParseFloat(""));
  EXPECT_TRUE(std::isinf(*ParseFloat("inf")));
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  EXPECT_FALSE(ParseBool("yes"));
  EXPECT_FALSE(ParseBool(""));
}

TEST(Text, Helpers) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(ToUpper("sg"), "SG");
  EXPECT_EQ(ToLower("MiX"), "mix");
  auto parts = Split("a$b$$c", '$');
  // Two separators in a row enclose an empty field: "a", "b", "" and "c". An empty input likewise
  // gives one empty field, not an empty list.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2], "");
  EXPECT_EQ(Split("", '$').size(), 1u);
  std::vector<std::string> v{"x", "y", "z"};
  EXPECT_EQ(Join(v, "."), "x.y.z");
}

}  // namespace
}  // namespace ostrel
