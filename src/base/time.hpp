// Wall-clock instants and their text forms.
//
// Time is a UTC instant with nanosecond precision over years 1 to 9999 and
// beyond, so that the zero instant (0001-01-01T00:00:00Z) that several
// decoders fall back to is representable. It carries no zone; formatting
// takes an explicit UTC offset where a local rendering is wanted.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostrel {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  // The zero instant, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  static constexpr int64_t kUnixToZero = 62135596800;  // seconds from year 1 to 1970

  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time Now();
  static Time FromSys(std::chrono::system_clock::time_point tp);

  // Seconds and nanoseconds since 1970-01-01T00:00:00Z (nanoseconds in 0..999999999).
  int64_t UnixSec() const { return sec_ - kUnixToZero; }
  int32_t Nanos() const { return nsec_; }
  int64_t UnixMilli() const;
  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  std::chrono::system_clock::time_point ToSys() const;

  Time Add(Duration d) const;
  Duration Sub(Time o) const;

  auto operator<=>(const Time&) const = default;

 private:
  int64_t sec_ = 0;   // seconds since the zero instant
  int32_t nsec_ = 0;
};

// Broken-down calendar fields of an instant seen at a UTC offset.
struct Civil {
  int64_t year = 1;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  int weekday = 0;  // 0 Sunday
};

Civil ToCivil(Time t, int offsetSeconds = 0);
// The instant of the given fields read at the given UTC offset. Fields out of
// range are normalised (month 13 is January of the next year).
Time FromCivil(const Civil& c, int offsetSeconds = 0);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

// The local zone's UTC offset, in seconds, at instant t.
int LocalOffset(Time t);

// RFC 3339 text. fracDigits < 0: fraction with trailing zeros dropped (no
// point when zero); otherwise exactly that many digits. Offset 0 prints "Z".
std::string FormatRFC3339(Time t, int offsetSeconds = 0, int fracDigits = -1);

// RFC 3339 date and time with seconds and zone (Z or +hh:mm / -hh:mm);
// a fraction of the second is accepted.
Result<Time> ParseRFC3339(std::string_view s);

// Duration text: hours, minutes and seconds with unit letters, leading zero
// units left out, a decimal fraction of seconds only when there is one
// (1h0m0s, 1m30s, 1.5s, 0s; below one second: ms, µs or ns units).
std::string FormatDuration(Duration d);

// A positive duration written as a decimal number with one unit: "h", "m",
// "s", "ms", "us" or "µs" ("1.5s", "250ms", "2m"). Errors:
// "bad duration "<name>" (a number and a unit: 500ms, 10s, 2m, 1h)".
Result<Duration> ParseDuration(std::string_view s);

}  // namespace ostrel
