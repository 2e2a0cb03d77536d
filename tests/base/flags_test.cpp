#include "base/flags.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

struct Fixture {
  std::string scl = "testdata/x.cid", addr = ":102";
  bool verbose = false;
  int64_t n = 0;
  FlagSet fs{"ostreld"};
  Fixture() {
    fs.String("scl", &scl, "SCL file (ICD/CID/SCD)");
    fs.String("addr", &addr, "listen address");
    fs.Bool("v", &verbose, "verbose logging");
    fs.Int("n", &n, "count");
  }
  FlagSet::ParseResult parse(std::vector<const char*> args) {
    args.insert(args.begin(), "prog");
    return fs.Parse(static_cast<int>(args.size()), args.data());
  }
};

TEST(Flags, SeparateAndJoinedValuesBoolsAndPositionals) {
  Fixture f;
  auto r = f.parse({"-scl", "a.scd", "--addr=127.0.0.1:10102", "-v", "-n=7", "host:102", "-x"});
  ASSERT_EQ(r.outcome, FlagSet::Outcome::Ok) << r.message;
  EXPECT_EQ(f.scl, "a.scd");
  EXPECT_EQ(f.addr, "127.0.0.1:10102");
  EXPECT_TRUE(f.verbose);
  EXPECT_EQ(f.n, 7);
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"host:102", "-x"}));
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<const char*> args;
    FlagSet::Outcome outcome;
    std::string message;
  } cases[] = {
      {{"-nope"}, FlagSet::Outcome::Error, "flag provided but not defined: -nope"},
      {{"-scl"}, FlagSet::Outcome::Error, "flag needs an argument: -scl"},
      {{"-v=maybe"}, FlagSet::Outcome::Error, "invalid value \"maybe\" for flag -v: parsing \"maybe\": invalid syntax"},
      {{"-h"}, FlagSet::Outcome::Help, ""},
      {{"-help"}, FlagSet::Outcome::Help, ""},
      {{"---x"}, FlagSet::Outcome::Error, "bad flag syntax: ---x"},
  };
  for (auto& c : cases) {
    Fixture f;
    auto r = f.parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.message, c.message);
  }
  Fixture f;
  auto r = f.parse({"-v=false", "--", "-scl"});
  EXPECT_EQ(r.outcome, FlagSet::Outcome::Ok);
  EXPECT_FALSE(f.verbose);
  EXPECT_EQ(f.scl, "testdata/x.cid");
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"-scl"}));
}

TEST(Flags, UsageListsFlagsSortedWithDefaults) {
  Fixture f;
  EXPECT_EQ(f.fs.Usage(),
            "Usage of ostreld:\n"
            "  -addr string\n    \tlisten address (default \":102\")\n"
            "  -n int\n    \tcount\n"
            "  -scl string\n    \tSCL file (ICD/CID/SCD) (default \"testdata/x.cid\")\n"
            "  -v\tverbose logging\n");
}

}  // namespace
}  // namespace ostrel
