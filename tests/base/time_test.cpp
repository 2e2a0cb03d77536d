/*
 * Checks conversions between points in time, civil dates, RFC 3339 text and durations. Time counts
 * from year one, so a default-made value is distinct from the Unix epoch. Formatting and civil
 * conversion take an offset in seconds east of UTC, while the Time itself stays the same instant.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(Time, ZeroIsYearOne) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(FormatRFC3339(z), "0001-01-01T00:00:00Z");
  EXPECT_EQ(z.UnixSec(), -62135596800);
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

TEST(Time, FormatRFC3339) {
  Time t = Time::Unix(1709280930, 250'000'000);  // 2024-03-01T08:15:30.25Z
  EXPECT_EQ(FormatRFC3339(t), "2024-03-01T08:15:30.25Z");
  // The third argument fixes the number of fraction digits: 3 pads .25 to .250 and 0 drops it.
  // Without it, trailing zeros are cut. The offset -5400 is one and a half hours back, from
  // 08:15:30 to 06:45:30.
  EXPECT_EQ(FormatRFC3339(t, 3600, 3), "2024-03-01T09:15:30.250+01:00");
  EXPECT_EQ(FormatRFC3339(t, -5400, 0), "2024-03-01T06:45:30-01:30");
  EXPECT_EQ(FormatRFC3339(Time::Unix(0, 500'000'000)), "1970-01-01T00:00:00.5Z");
  EXPECT_EQ(FormatRFC3339(Time::Unix(-1)), "1969-12-31T23:59:59Z");
}

TEST(Time, ParseRFC3339) {
  auto t = ParseRFC3339("2024-03-01T09:15:30.25+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, Time::Unix(1709280930, 250'000'000));
  EXPECT_EQ(*ParseRFC3339("1970-01-01T00:00:00Z"), Time::Unix(0));
  // The parser wants a zone, a "T", digits after a dot, a colon in the offset and a date that
  // exists, so February 30 and month 13 fail.
  for (auto bad : {"2024-03-01", "2024-03-01T09:15:30", "2024-02-30T00:00:00Z", "2024-03-01 09:15:30Z",
                   "2024-03-01T09:15:30.Z", "2024-03-01T09:15:30+0100", "2024-13-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(Time, CivilRoundTripAndArithmetic) {
  Civil c{2024, 2, 29, 23, 30, 0, 0};
  Time t = FromCivil(c);
  Civil back = ToCivil(t);
  EXPECT_EQ(back.year, 2024);
  EXPECT_EQ(back.month, 2);
  EXPECT_EQ(back.day, 29);
  EXPECT_EQ(back.hour, 23);
  EXPECT_EQ(ToCivil(t, 7200).day, 1);  // two hours ahead it is already March
  EXPECT_EQ(t.Add(90min).Sub(t), 90min);
  // Nanoseconds are kept from 0 to 999999999, so one below the epoch borrows a second: -1 s plus
  // 999999999 ns.
  EXPECT_EQ(Time::Unix(0, -1).UnixSec(), -1);
  EXPECT_EQ(Time::Unix(0, -1).Nanos(), 999999999);
  // Fourteen years of 365 days make 5110, plus the leap days of 1972, 1976 and 1980.
  EXPECT_EQ(DaysFromCivil(1984, 1, 1), 5113);
}

TEST(Time, FormatDuration) {
  EXPECT_EQ(FormatDuration(1h), "1h0m0s");
  EXPECT_EQ(FormatDuration(90s), "1m30s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(4h), "4h0m0s");
  EXPECT_EQ(FormatDuration(56250ms), "56.25s");
  EXPECT_EQ(FormatDuration(2ms), "2ms");
}

TEST(Time, ParseDuration) {
  using namespace std::chrono;
  const std::pair<const char*, Duration> good[] = {
      {"500ms", milliseconds(500)}, {"10s", seconds(10)}, {"1.5s", milliseconds(1500)}, {"2m", minutes(2)},
      {"1h", hours(1)},             {"250us", microseconds(250)}, {"3µs", microseconds(3)},
  };
  for (const auto& [text, want] : good) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d) << text << ": " << d.error().Text();
    EXPECT_EQ(*d, want) << text;
  }
  // Zero and negative durations are refused too, as are a number too large for the type and
  // "nans", which could be read as the number nan with the unit s.
  for (const char* bad : {"", "10", "s", "-1s", "0s", "1d", "1e300h", "nans"}) {
    auto d = ParseDuration(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().Text(), fmt::format("bad duration \"{}\" (a number and a unit: 500ms, 10s, 2m, 1h)", bad));
  }
}

}  // namespace
}  // namespace ostrel
