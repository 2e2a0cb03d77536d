/*
 * Checks the conversion between functional constraint codes and their texts in both directions.
 * String has an answer for codes outside the table as well. ParseFC is lenient about case and
 * surrounding white space, but otherwise wants a whole known text.
 */
#include "model/fc.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel::model {
namespace {

TEST(FC, Texts) {
  // The index is the code: 0 prints as an empty text and 20 as the star.
  const char* want[] = {"",   "ST", "MX", "CO", "SP", "SG", "SE", "SV", "CF", "DC", "EX",
                        "OR", "BL", "RP", "BR", "LG", "GO", "GS", "MS", "US", "*"};
  for (int i = 0; i <= 20; ++i) EXPECT_EQ(String(static_cast<FC>(i)), want[i]) << i;
  EXPECT_EQ(String(static_cast<FC>(21)), "FC(21)");
  EXPECT_EQ(String(static_cast<FC>(255)), "FC(255)");
  EXPECT_EQ(fmt::format("[{}] {} {}", FC::None, FC::CO, static_cast<FC>(99)), "[] CO FC(99)");
}

TEST(FC, Parse) {
  struct Case {
    std::string in;
    FC want;
  } cases[] = {
      {"ST", FC::ST},        {"mx", FC::MX},   {" sg ", FC::SG},   {"\tCo\r\n", FC::CO},
      {"*", FC::Any},        {" * ", FC::Any}, {"us", FC::US},     {"Or", FC::OR},
  };
  for (const auto& c : cases) {
    auto r = ParseFC(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Every text reads back as its code.
  for (int i = 1; i <= 20; ++i) {
    // The loop starts at 1 because code 0 prints as an empty text, which ParseFC refuses.
    auto fc = static_cast<FC>(i);
    auto r = ParseFC(String(fc));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(*r, fc);
  }
}

TEST(FC, ParseFailsQuotingTheInputAsGiven) {
  struct Case {
    // The message keeps the blanks and case of the input and escapes a quote inside it. The FC(21)
    // row needs the raw string delimiter x, since its text contains the sequence that ends a plain
    // raw string.
    std::string in, want;
  } cases[] = {
      {"", R"(model: unknown functional constraint "")"},
      {"   ", R"(model: unknown functional constraint "   ")"},
      {"XX", R"(model: unknown functional constraint "XX")"},
      {" xx ", R"(model: unknown functional constraint " xx ")"},
      {"S T", R"(model: unknown functional constraint "S T")"},
      {"STX", R"(model: unknown functional constraint "STX")"},
      {"S", R"(model: unknown functional constraint "S")"},
      {"FC(21)", R"x(model: unknown functional constraint "FC(21)")x"},
      {"**", R"(model: unknown functional constraint "**")"},
      {"s\"t", R"(model: unknown functional constraint "s\"t")"},
  };
  for (const auto& c : cases) {
    auto r = ParseFC(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace ostrel::model
