/*
 * Converts between UTC instants (Unix seconds plus nanoseconds), civil dates and text.
 * format_seconds builds the date and time of day, the RFC 3339 writers add a fraction and a
 * suffix, and put_millis_z keeps that text per thread for repeated calls within one second.
 * Arithmetic that could overflow saturates.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <limits>

namespace qv {

UtcTime UtcTime::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UtcTime{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

UtcTime UtcTime::from_unix_millis(int64_t ms) {
  // Division truncates toward zero, so a negative remainder is moved into the previous second: -1
  // ms gives seconds -1 and 999'000'000 nanos.
  int64_t s = ms / 1000;
  int64_t rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    s -= 1;
  }
  return UtcTime{s, static_cast<uint32_t>(rem * 1'000'000)};
}

int64_t UtcTime::unix_millis() const {
  int64_t ms;
  // On overflow the result saturates at the extreme that matches the sign of seconds.
  if (__builtin_mul_overflow(seconds, int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, static_cast<int64_t>(nanos / 1'000'000), &ms)) {
    return seconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ms;
}

UtcTime add_seconds(UtcTime t, int64_t secs) {
  int64_t s;
  if (__builtin_add_overflow(t.seconds, secs, &s)) {
    // Saturation also pins nanos, giving the earliest or the latest instant that can be
    // represented.
    return secs < 0 ? UtcTime{std::numeric_limits<int64_t>::min(), 0}
                    : UtcTime{std::numeric_limits<int64_t>::max(), 999'999'999};
  }
  return UtcTime{s, t.nanos};
}

// Howard Hinnant's days-from-civil algorithm.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years count from March, so the leap day comes last and January and February belong to the year
  // before. `era` is a floor division by 400, and yoe runs 0..399.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

CivilDate civil_from_days(int64_t z) {
  // After the shift, day 0 is 0000-03-01, the start of an era. The month is counted from March and
  // turned back at the end, with one added to the year for January and February.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{y + (m <= 2), m, d};
}

namespace {

char* put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

void format_seconds(std::string& out, int64_t seconds) {
  // Floor division: -1 gives days -1 and second 86399, which is 1969-12-31T23:59:59.
  int64_t days = seconds / 86400;
  int64_t sod = seconds % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  CivilDate c = civil_from_days(days);
  // "YYYY-MM-DDTHH:MM:SS" is put together on the stack and appended once.
  char text[20];
  char* p = text;
  if (c.year >= 0 && c.year <= 9999) {
    const auto year = static_cast<unsigned>(c.year);
    // Two pairs keep the leading zeros: year 999 gives "09" then "99".
    p = put2(p, year / 100);
    p = put2(p, year % 100);
  } else {
    // Years outside four digits carry an explicit sign.
    fmt::format_to(std::back_inserter(out), "{:+05}", c.year);
  }
  *p++ = '-';
  p = put2(p, c.month);
  *p++ = '-';
  p = put2(p, c.day);
  *p++ = 'T';
  const auto s = static_cast<unsigned>(sod);
  p = put2(p, s / 3600);
  *p++ = ':';
  p = put2(p, s / 60 % 60);
  *p++ = ':';
  p = put2(p, s % 60);
  // fmt has already written a signed year into out, and the rest of the text follows it here.
  out.append(text, static_cast<std::size_t>(p - text));
}

}  // namespace

char* put_millis_z(char* w, UtcTime t) {
  // Lines written within one second share its text: each thread keeps the last one it made.
  struct Second {
    int64_t seconds = 0;
    uint8_t size = 0;  // 0: nothing kept yet
    char text[32];
  };
  thread_local Second last;
  // Size 0 marks an empty cache, because seconds 0 is itself a valid key.
  if (last.size == 0 || last.seconds != t.seconds) {
    std::string text;
    format_seconds(text, t.seconds);
    // At most 28 characters: a year of twelve digits and its sign, then "-MM-DDTHH:MM:SS".
    if (text.size() > sizeof last.text) text.resize(sizeof last.text);
    std::memcpy(last.text, text.data(), text.size());
    last.size = static_cast<uint8_t>(text.size());
    last.seconds = t.seconds;
  }
  // Copied whole (a fixed size copies in a few moves), then the cursor goes back to its end.
  std::memcpy(w, last.text, sizeof last.text);
  w += last.size;
  // For example, 123'456'000 nanos gives 123 ms, written as '1' then "23".
  const unsigned ms = t.nanos / 1'000'000;
  w[0] = '.';
  w[1] = static_cast<char>('0' + ms / 100);
  put2(w + 2, ms % 100);
  w[4] = 'Z';
  return w + 5;
}

void format_millis_z(std::string& out, UtcTime t) {
  char text[kMillisZRoom];
  out.append(text, static_cast<std::size_t>(put_millis_z(text, t) - text));
}

void format_rfc3339(std::string& out, UtcTime t, UtcSuffix suffix) {
  format_seconds(out, t.seconds);
  if (t.nanos != 0) {
    // Uses the shortest of 3, 6 or 9 digits that holds the nanos exactly: 120'000'000 gives
    // ".120", and 123'456'000 gives ".123456".
    if (t.nanos % 1'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", t.nanos / 1'000'000);
    } else if (t.nanos % 1'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:06}", t.nanos / 1'000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:09}", t.nanos);
    }
  }
  out.append(suffix == UtcSuffix::Z ? "Z" : "+00:00");
}

std::string rfc3339(UtcTime t, UtcSuffix suffix) {
  std::string out;
  format_rfc3339(out, t, suffix);
  return out;
}

}  // namespace qv
