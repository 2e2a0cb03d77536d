/*
 * Converts between instants, calendar fields and text. The code here builds a Time through
 * Time::Unix, which keeps the nanosecond part within one second, and the other functions rely on
 * that. Calendar work goes through a day count: ToCivil and FromCivil handle the time of day
 * around CivilFromDays and DaysFromCivil, and the RFC 3339 functions add the text on top. Offsets
 * are seconds east of UTC, added on the way to local fields and subtracted on the way back.
 */
#include "base/time.hpp"

#include <ctime>

#include <fmt/format.h>

#include "base/text.hpp"

namespace ostrel {

namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;

// Division rounding toward minus infinity, where C++ rounds toward zero: floorDiv(-1, 86400) is
// -1, not 0. This keeps remainders non-negative for times before 1970.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// Accepts any nsec, negative or beyond a second, and carries whole seconds into sec. Unix(0, -1)
// becomes second -1 with 999999999 nanoseconds, so nsec_ stays in 0..999999999.
Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  sec += floorDiv(nsec, kNanosPerSec);
  nsec -= floorDiv(nsec, kNanosPerSec) * kNanosPerSec;
  t.sec_ = sec + kUnixToZero;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

// As nsec_ is never negative, this rounds down before 1970 too: half a second before the epoch is
// -1 s plus 500 ms, or -500.
int64_t Time::UnixMilli() const { return UnixSec() * 1000 + nsec_ / 1'000'000; }

std::chrono::system_clock::time_point Time::ToSys() const {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(UnixSec()) + nanoseconds(nsec_)));
}

Time Time::Add(Duration d) const { return Unix(UnixSec(), int64_t(nsec_) + d.count()); }

// Both sides count seconds from the same zero, so it cancels out. The difference must fit 64 bits
// of nanoseconds, about 292 years either way.
Duration Time::Sub(Time o) const {
  return Duration((sec_ - o.sec_) * kNanosPerSec + (nsec_ - o.nsec_));
}

// Howard Hinnant's civil-date algorithms (public domain).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before. For 1970-01-01 that gives year 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and the result is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For m > 2 the -3 is converted to unsigned and the sum wraps back to the right month index,
  // March being 0. (153 * index + 2) / 5 is the number of days before that month: 31 for April, 61
  // for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far before dividing by 365, so the last day of a leap year
  // does not spill into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}

Civil ToCivil(Time t, int offsetSeconds) {
  int64_t s = t.UnixSec() + offsetSeconds;
  // The floor leaves rem in 0..86399. One second before the epoch is day -1 with rem 86399, which
  // is 1969-12-31 23:59:59.
  int64_t days = floorDiv(s, 86400);
  int64_t rem = s - days * 86400;
  Civil c;
  unsigned m = 0, d = 0;
  CivilFromDays(days, c.year, m, d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = t.Nanos();
  // Adding 4 makes Sunday 0. The remainder is negative for days before -4, hence the correction on
  // the next line.
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  return c;
}

// Fields outside their usual range carry over: month 13 is January of the next year, and day 0 is
// the last day of the month before, because days are added to the first of the month.
Time FromCivil(const Civil& c, int offsetSeconds) {
  int64_t y = c.year;
  int64_t mo = c.month - 1;
  y += floorDiv(mo, 12);
  mo -= floorDiv(mo, 12) * 12;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo + 1), 1) + (c.day - 1);
  int64_t secs = days * 86400 + int64_t(c.hour) * 3600 + int64_t(c.minute) * 60 + c.second - offsetSeconds;
  return Time::Unix(secs, c.nanos);
}

// The offset depends on t because daylight saving time changes it over the year. If the conversion
// fails, the result is 0, that is UTC.
int LocalOffset(Time t) {
  std::time_t tt = static_cast<std::time_t>(t.UnixSec());
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatRFC3339(Time t, int offsetSeconds, int fracDigits) {
  Civil c = ToCivil(t, offsetSeconds);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  std::string frac = fmt::format("{:09}", c.nanos);
  // Negative fracDigits means as many digits as needed, none for a whole second; 0 leaves the
  // fraction out. A positive count cuts off without rounding, so a time never shows a later second
  // than its own.
  if (fracDigits < 0) {
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
  } else if (fracDigits > 0) {
    out += "." + frac.substr(0, static_cast<size_t>(std::min(fracDigits, 9)));
  }
  if (offsetSeconds == 0) {
    out += "Z";
  } else {
    int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    out += fmt::format("{}{:02}:{:02}", offsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

namespace {

// Reads exactly n digits and accepts no sign. out is written only on success, and the length check
// makes it usable on short text.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("cannot parse {} as an RFC 3339 time", Quote(s))); };
  Civil c;
  int year = 0;
  // The size check must come before the indexed reads that follow it; 20 is the 19 characters up
  // to the seconds plus at least a one-letter zone.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, c.month) || s[7] != '-' ||
      !digits(s, 8, 2, c.day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, c.hour) ||
      s[13] != ':' || !digits(s, 14, 2, c.minute) || s[16] != ':' || !digits(s, 17, 2, c.second)) {
    return bad();
  }
  c.year = year;
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.hour > 23 || c.minute > 59 || c.second > 59) return bad();
  unsigned mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  unsigned maxd = mdays[c.month - 1] + ((c.month == 2 && leap) ? 1 : 0);
  if (static_cast<unsigned>(c.day) > maxd) return bad();
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t ns = 0;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped. The loop further down pads shorter fractions:
      // ".25" gives 25 and then 250000000.
      if (n < 9) { ns = ns * 10 + (s[pos] - '0'); ++n; }
      ++pos;
    }
    if (pos == start) return bad();
    while (n < 9) { ns *= 10; ++n; }
    c.nanos = static_cast<int32_t>(ns);
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  return FromCivil(c, offset);
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating as unsigned also works for the smallest int64_t, whose magnitude does not fit a
  // signed value.
  uint64_t u = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  auto fracText = [](uint64_t whole, uint64_t frac, int digits) {
    // The zero padding keeps the place value: 1050 ns is 1 and "050", which trims to "1.05µs".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? fmt::format("{}", whole) : fmt::format("{}.{}", whole, f);
  };
  if (u < 1000) return sign + fmt::format("{}ns", u);
  if (u < 1'000'000) return sign + fracText(u / 1000, u % 1000, 3) + "µs";
  if (u < 1'000'000'000) return sign + fracText(u / 1'000'000, u % 1'000'000, 6) + "ms";
  uint64_t secs = u / 1'000'000'000, frac = u % 1'000'000'000;
  uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  std::string out = sign;
  if (h > 0) out += fmt::format("{}h", h);
  // Minutes are shown whenever hours are, even as zero, so one hour reads "1h0m0s".
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += fracText(s, frac, 9) + "s";
  return out;
}

Result<Duration> ParseDuration(std::string_view s) {
  struct Unit {
    std::string_view suffix;
    double nanos;
  };
  // Longer suffixes first: "ms" before "s" and "m".
  static constexpr Unit units[] = {{"ms", 1e6}, {"us", 1e3}, {"µs", 1e3}, {"h", 3600e9}, {"m", 60e9}, {"s", 1e9}};
  // One number and one unit only: "1m30s" matches "s", leaves "1m30" as the number and fails.
  for (const Unit& u : units) {
    if (s.size() <= u.suffix.size() || !s.ends_with(u.suffix)) continue;
    auto n = ParseFloat(s.substr(0, s.size() - u.suffix.size()));
    // At most about 292 years fit in the nanoseconds of a Duration.
    if (!n || !(*n > 0) || *n * u.nanos > 9e18) break;
    return Duration(static_cast<int64_t>(*n * u.nanos));
  }
  return Fail(Errorf("bad duration {} (a number and a unit: 500ms, 10s, 2m, 1h)", Quote(s)));
}

}  // namespace ostrel
