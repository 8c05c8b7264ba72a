/*
 * Implements the datetime and duration extension: parses text into millisecond counts (datetimes
 * as milliseconds from 1970-01-01T00:00:00Z, durations as signed milliseconds), performs
 * overflow-checked offset and difference arithmetic, splits a datetime into its day and its time
 * within the day, and formats both back to text. Calendar dates go through the civil-day
 * conversions, and negative instants rely on floor division so that times before the epoch still
 * land on the right day.
 */
#include "cedar/ext/datetime.h"

#include <cstdio>
#include <iterator>
#include <limits>
#include <optional>

namespace cedar::ext {
namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMsPerMinute = 60 * kMsPerSecond;
constexpr int64_t kMsPerHour = 60 * kMsPerMinute;
constexpr int64_t kMsPerDay = 24 * kMsPerHour;

qv::Unexpected<Error> format_error(std::string text) {
  return qv::unexpected(Error{ErrorKind::kInvalidFormat, std::move(text)});
}
qv::Unexpected<Error> overflow_error(std::string text) {
  return qv::unexpected(Error{ErrorKind::kOverflow, std::move(text)});
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Exactly `count` ASCII digits at `pos`, as a number.
std::optional<int> fixed_digits(std::string_view s, size_t pos, size_t count) {
  // Fails when the string is too short, so callers can read the separator characters between the
  // fields once every field has parsed.
  if (pos + count > s.size()) return std::nullopt;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

bool is_leap(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int days_in_month(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must already be in the range 1..12.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (valid for any year).
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// Inverse of days_from_civil. Example: z = 0 gives doe = 135080, yoe = 369, doy = 306 and mp = 10,
// so the result is month 1, day 1 and year 369 + 1600 + 1 = 1970.
Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

// Floor division and its non-negative remainder, for instants before the epoch.
int64_t floor_div(int64_t a, int64_t b) {
  // Example: floor_div(-1, 1000) is -1 and floor_mod(-1, 1000) is 999, so one millisecond before
  // the epoch falls on the previous day at 23:59:59.999.
  return a / b - (a % b < 0 ? 1 : 0);
}
int64_t floor_mod(int64_t a, int64_t b) {
  return a % b < 0 ? a % b + b : a % b;
}

}  // namespace

qv::Expected<Datetime, Error> parse_datetime(std::string_view s) {
  const auto bad = [](const char* why) { return format_error(why); };

  const auto year = fixed_digits(s, 0, 4);
  const auto month = fixed_digits(s, 5, 2);
  const auto day = fixed_digits(s, 8, 2);
  // Once the day field has parsed, the string is known to be at least 10 characters long, so
  // reading s[4] and s[7] is in bounds.
  if (!year || !month || !day || s[4] != '-' || s[7] != '-') {
    return bad("a datetime starts with a date YYYY-MM-DD");
  }
  if (*month < 1 || *month > 12) return bad("month must be 01..12");
  if (*day < 1 || *day > days_in_month(*year, *month)) return bad("no such day in that month");
  int64_t ms = days_from_civil(*year, *month, *day) * kMsPerDay;
  if (s.size() == 10) return Datetime{ms};

  if (s[10] != 'T') return bad("expected 'T' after the date");
  const auto hour = fixed_digits(s, 11, 2);
  const auto minute = fixed_digits(s, 14, 2);
  const auto second = fixed_digits(s, 17, 2);
  // Once the seconds field has parsed, the length is at least 19, so reading s[13] and s[16] is in
  // bounds.
  if (!hour || !minute || !second || s[13] != ':' || s[16] != ':') {
    return bad("a time must be hh:mm:ss");
  }
  if (*hour > 23) return bad("hour must be 00..23");
  if (*minute > 59) return bad("minute must be 00..59");
  if (*second > 59) return bad("second must be 00..59");
  ms += *hour * kMsPerHour + *minute * kMsPerMinute + *second * kMsPerSecond;

  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    const auto millis = fixed_digits(s, pos + 1, 3);
    if (!millis) return bad("milliseconds must be exactly three digits");
    ms += *millis;
    pos += 4;
  }
  if (pos >= s.size()) return bad("a time needs 'Z' or an offset (+hhmm / -hhmm)");
  if (s[pos] == 'Z') {
    if (pos + 1 != s.size()) return bad("unexpected text after 'Z'");
    return Datetime{ms};
  }
  if (s[pos] != '+' && s[pos] != '-') return bad("a time needs 'Z' or an offset (+hhmm / -hhmm)");
  const bool ahead = s[pos] == '+';
  const auto off_hour = fixed_digits(s, pos + 1, 2);
  const auto off_minute = fixed_digits(s, pos + 3, 2);
  if (!off_hour || !off_minute || pos + 5 != s.size()) {
    return bad("an offset must be +hhmm or -hhmm at the end");
  }
  if (*off_hour > 23 || *off_minute > 59) return bad("offset must be within 00:00..23:59");
  const int64_t off = *off_hour * kMsPerHour + *off_minute * kMsPerMinute;
  // Local time = UTC + offset.
  return Datetime{ahead ? ms - off : ms + off};
}

qv::Expected<Duration, Error> parse_duration(std::string_view s) {
  static constexpr struct {
    std::string_view name;
    uint64_t ms;
  } kUnits[] = {
      {"d", kMsPerDay}, {"h", kMsPerHour}, {"m", kMsPerMinute}, {"s", kMsPerSecond}, {"ms", 1}};

  size_t pos = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) pos = 1;
  // Rejects both the empty string and a lone "-".
  if (pos == s.size()) return format_error("a duration needs at least one amount and unit");

  // Accumulated as an unsigned magnitude so that -2^63 is reachable; any step past 2^64
  // is remembered as overflow while the rest of the text is still checked for shape.
  uint64_t total = 0;
  bool overflow = false;
  size_t next_unit = 0;  // index into kUnits of the smallest unit still allowed
  while (pos < s.size()) {
    const size_t begin = pos;
    uint64_t amount = 0;
    bool amount_overflow = false;
    while (pos < s.size() && is_digit(s[pos])) {
      amount_overflow |= __builtin_mul_overflow(amount, 10u, &amount);
      amount_overflow |=
          __builtin_add_overflow(amount, static_cast<uint64_t>(s[pos] - '0'), &amount);
      ++pos;
    }
    if (pos == begin) return format_error("each duration unit needs an amount before it");
    if (pos == s.size()) return format_error("a duration amount needs a unit (d, h, m, s, ms)");

    size_t unit = std::size(kUnits);
    // "ms" is tested first so that it is not taken as minutes; the single-letter loop matches only
    // the first four units.
    if (s.substr(pos, 2) == "ms") {
      unit = 4;
    } else {
      for (size_t u = 0; u < 4; ++u) {
        if (s[pos] == kUnits[u].name[0]) unit = u;
      }
    }
    if (unit == std::size(kUnits)) return format_error("unknown duration unit");
    // Example: "1h30m" passes with 5400000 ms, while "1m1h" fails here because h comes before the
    // minimum unit m that is still allowed.
    if (unit < next_unit) return format_error("duration units must be distinct, largest first");
    pos += kUnits[unit].name.size();
    next_unit = unit + 1;

    uint64_t part = 0;
    overflow |= amount_overflow;
    overflow |= __builtin_mul_overflow(amount, kUnits[unit].ms, &part);
    overflow |= __builtin_add_overflow(total, part, &total);
  }

  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  // A negative duration may reach one past the largest int64, which is exactly 2^63.
  if (overflow || total > kMaxPositive + (negative ? 1 : 0)) {
    return overflow_error("duration is outside the representable range");
  }
  if (!negative) return Duration{static_cast<int64_t>(total)};
  // Written so that -2^63 is produced without ever negating it.
  return Duration{total == 0 ? 0 : -static_cast<int64_t>(total - 1) - 1};
}

qv::Expected<Datetime, Error> offset(Datetime at, Duration by) {
  int64_t out = 0;
  if (__builtin_add_overflow(at.ms, by.ms, &out)) {
    return overflow_error("datetime offset leaves the representable range");
  }
  return Datetime{out};
}

qv::Expected<Duration, Error> duration_since(Datetime a, Datetime b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a.ms, b.ms, &out)) {
    return overflow_error("difference of datetimes leaves the representable range");
  }
  return Duration{out};
}

qv::Expected<Datetime, Error> to_date(Datetime at) {
  int64_t out = 0;
  // Rounds down to the start of the day, including for instants before the epoch; the
  // multiplication can overflow only when the floored day starts below the int64 minimum.
  if (__builtin_mul_overflow(floor_div(at.ms, kMsPerDay), kMsPerDay, &out)) {
    return overflow_error("start of that day is outside the representable range");
  }
  return Datetime{out};
}

Duration to_time(Datetime at) {
  return Duration{floor_mod(at.ms, kMsPerDay)};
}

std::string to_string(Datetime at) {
  const Civil c = civil_from_days(floor_div(at.ms, kMsPerDay));
  const int64_t in_day = floor_mod(at.ms, kMsPerDay);
  char buf[64];
  // Years outside 0..9999 are written with an explicit sign and at least four digits, for example
  // -0001 or +10000.
  const char* year_format = c.year >= 0 && c.year <= 9999 ? "%04lld" : "%+05lld";
  int n = std::snprintf(buf, sizeof buf, year_format, static_cast<long long>(c.year));
  std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "-%02d-%02dT%02d:%02d:%02d.%03dZ",
                c.month, c.day, static_cast<int>(in_day / kMsPerHour),
                static_cast<int>(in_day / kMsPerMinute % 60),
                static_cast<int>(in_day / kMsPerSecond % 60), static_cast<int>(in_day % 1000));
  return buf;
}

std::string to_string(Duration d) {
  if (d.ms == 0) return "0ms";
  const bool negative = d.ms < 0;
  // The two's-complement negation is done in unsigned arithmetic, so -2^63 yields its magnitude
  // 2^63 without overflowing.
  uint64_t rest = negative ? ~static_cast<uint64_t>(d.ms) + 1 : static_cast<uint64_t>(d.ms);
  std::string out = negative ? "-" : "";
  static constexpr struct {
    const char* name;
    uint64_t ms;
  } kUnits[] = {
      {"d", kMsPerDay}, {"h", kMsPerHour}, {"m", kMsPerMinute}, {"s", kMsPerSecond}, {"ms", 1}};
  // Units run from largest to smallest and zero amounts are skipped. Example: 90061001 ms becomes
  // "1d1h1m1s1ms".
  for (const auto& unit : kUnits) {
    const uint64_t amount = rest / unit.ms;
    rest %= unit.ms;
    if (amount != 0) {
      out += std::to_string(amount);
      out += unit.name;
    }
  }
  return out;
}

}  // namespace cedar::ext
