// The bType of an attribute: the text it was given, kept after the string
// it came from is gone, equal for equal texts from any source, and printed
// as the text.
#include "model/btype.hpp"

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel::model {
namespace {

TEST(BTypeName, KeepsItsTextAfterTheSourceIsGone) {
  for (const char* text : {"INT32", "Struct", "PhyComAddr", "Dbpos"}) {
    BTypeName b;
    {
      std::string source(text);
      b = source;
      source.assign(source.size(), 'x');
    }
    EXPECT_EQ(b, text);
    EXPECT_EQ(fmt::format("[{}]", b), fmt::format("[{}]", text));
    EXPECT_EQ(b, BTypeName(std::string_view(text)));
  }
  EXPECT_TRUE(BTypeName().empty());
  EXPECT_EQ(BTypeName(""), "");
  EXPECT_FALSE(BTypeName("INT32") == "INT32U");
}

TEST(BTypeName, ASchemaNameIsTheTablesAndOthersAreKeptOnce) {
  EXPECT_EQ(BTypeName("Quality").View().data(), FindBasicType("Quality")->name.data());
  // Made on several threads at once, a new text is kept once.
  std::vector<const char*> seen(4);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] { seen[i] = BTypeName(std::string("Vendor") + "Struct").View().data(); });
    }
  }
  for (const char* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace ostrel::model
