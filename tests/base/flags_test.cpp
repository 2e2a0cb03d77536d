/*
 * Feeds argument lists to a FlagSet and checks what reaches the bound variables, what is left in
 * Args, and the outcome and message of the parse. Flags are registered first, with pointers to the
 * variables, and Parse then writes through those pointers. Interspersed parsing has to be switched
 * on before Parse; otherwise the first positional ends the flags.
 */
#include "base/flags.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Binds a flag set to its own members. The values they start with double as the defaults shown by
// Usage and as the expected result when a flag is not given.
struct Fixture {
  std::string scl = "testdata/x.cid", addr = ":102";
  bool verbose = false;
  int64_t n = 0;
  std::vector<std::string> over;
  FlagSet fs{"ostreld"};
  Fixture() {
    fs.String("scl", &scl, "SCL file (ICD/CID/SCD)");
    fs.String("addr", &addr, "listen address");
    fs.Bool("v", &verbose, "verbose logging");
    fs.Int("n", &n, "count");
    fs.Strings("o", &over, "override (repeatable)");
  }
  FlagSet::ParseResult parse(std::vector<const char*> args) {
    // Parse takes argv as main gets it, so a program name goes in front; it does not show up in
    // Args.
    args.insert(args.begin(), "prog");
    return fs.Parse(static_cast<int>(args.size()), args.data());
  }
};

TEST(Flags, SeparateAndJoinedValuesBoolsAndPositionals) {
  Fixture f;
  // Covers "-name value", "--name=value" and "-name=value". The last "-x" is not a registered
  // flag, yet gives no error, because "host:102" has already ended the flags.
  auto r = f.parse({"-scl", "a.scd", "-o", "A=x:1", "--addr=127.0.0.1:10102", "-v", "-o=B=y:2", "-n=7", "host:102",
                    "-x"});
  ASSERT_EQ(r.outcome, FlagSet::Outcome::Ok) << r.message;
  EXPECT_EQ(f.scl, "a.scd");
  EXPECT_EQ(f.addr, "127.0.0.1:10102");
  EXPECT_TRUE(f.verbose);
  EXPECT_EQ(f.n, 7);
  EXPECT_EQ(f.over, (std::vector<std::string>{"A=x:1", "B=y:2"}));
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
    // A new fixture per case keeps values set by one parse out of the next.
    Fixture f;
    auto r = f.parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.message, c.message);
  }
  Fixture f;
  // After "--" the "-scl" is a plain argument; read as a flag it would fail for want of a value.
  auto r = f.parse({"-v=false", "--", "-scl"});
  EXPECT_EQ(r.outcome, FlagSet::Outcome::Ok);
  EXPECT_FALSE(f.verbose);
  EXPECT_EQ(f.scl, "testdata/x.cid");
  EXPECT_EQ(f.fs.Args(), (std::vector<std::string>{"-scl"}));
}

TEST(Flags, InterspersedFlagsDashFormsAndDurations) {
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> positional;
    std::string addr;
    int64_t n;
    Duration d;
  };
  const Case cases[] = {
      // Flags after and between positionals, in both spellings.
      {{"read", "127.0.0.1:102", "--addr", "x", "-n=3", "ref"}, {"read", "127.0.0.1:102", "ref"}, "x", 3, {}},
      // Negative numbers and a lone "-" are positional; "--" ends the flags.
      {{"write", "ref", "-5", "-", "--", "-n"}, {"write", "ref", "-5", "-", "-n"}, ":102", 0, {}},
      {{"-.5", "--d=250ms"}, {"-.5"}, ":102", 0, std::chrono::milliseconds(250)},
      {{"--d", "1.5s", "-d", "2m"}, {}, ":102", 0, std::chrono::minutes(2)},
  };
  for (const auto& c : cases) {
    Fixture f;
    Duration d{};
    f.fs.Duration("d", &d, "a duration");
    f.fs.SetInterspersed(true);
    auto r = f.parse(c.args);
    ASSERT_EQ(r.outcome, FlagSet::Outcome::Ok) << c.args[0] << ": " << r.message;
    EXPECT_EQ(f.fs.Args(), c.positional) << c.args[0];
    EXPECT_EQ(f.addr, c.addr);
    EXPECT_EQ(f.n, c.n);
    // The last case gives the duration twice, 1.5s and then 2m, and expects 2m: a later value
    // replaces the earlier one.
    EXPECT_EQ(d, c.d);
  }
  Fixture f;
  Duration d{};
  f.fs.Duration("d", &d, "a duration");
  f.fs.SetInterspersed(true);
  EXPECT_EQ(f.parse({"x", "--help"}).outcome, FlagSet::Outcome::Help);
  // The 5 is taken as the value of -d and refused because it has no unit.
  auto bad = f.parse({"x", "-d", "5"});
  EXPECT_EQ(bad.outcome, FlagSet::Outcome::Error);
  EXPECT_EQ(bad.message, "invalid value \"5\" for flag -d: bad duration \"5\" (a number and a unit: 500ms, 10s, 2m, 1h)");
  // Without interspersing, the first positional ends the flags.
  Fixture plain;
  ASSERT_EQ(plain.parse({"host", "-v"}).outcome, FlagSet::Outcome::Ok);
  EXPECT_FALSE(plain.verbose);
  EXPECT_EQ(plain.fs.Args(), (std::vector<std::string>{"host", "-v"}));
}

TEST(Flags, UsageListsFlagsSortedWithDefaults) {
  Fixture f;
  // Flags come out by name, not in the order of registration. Zero and empty defaults are left
  // out, so -n and -o show none, and the one-letter bool keeps its help on the same line.
  EXPECT_EQ(f.fs.Usage(),
            "Usage of ostreld:\n"
            "  -addr string\n    \tlisten address (default \":102\")\n"
            "  -n int\n    \tcount\n"
            "  -o string\n    \toverride (repeatable)\n"
            "  -scl string\n    \tSCL file (ICD/CID/SCD) (default \"testdata/x.cid\")\n"
            "  -v\tverbose logging\n");
}

}  // namespace
}  // namespace ostrel
