#pragma once
// UTC instants with nanosecond precision and their RFC 3339 texts.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.h"

namespace qv {

// An instant on the UTC time line: whole seconds since the Unix epoch plus nanoseconds
// (0..999'999'999). Seconds are 64-bit so every year 0000..9999 is representable.
struct UtcTime {
  int64_t seconds = 0;
  uint32_t nanos = 0;

  static UtcTime now();
  static UtcTime from_unix_millis(int64_t ms);
  int64_t unix_millis() const;  // saturates at the int64 range

  auto operator<=>(const UtcTime&) const = default;
};

// Saturating arithmetic on instants (never wraps).
UtcTime add_seconds(UtcTime t, int64_t secs);

// "YYYY-MM-DDTHH:MM:SS.mmmZ": milliseconds truncated, always three digits.
void format_millis_z(std::string& out, UtcTime t);
// The same text written at `w`, which has room for kMillisZRoom bytes; returns the position
// after it.
inline constexpr std::size_t kMillisZRoom = 48;
char* put_millis_z(char* w, UtcTime t);

enum class UtcSuffix { Z, PlusZero };
// "YYYY-MM-DDTHH:MM:SS" then a fraction only when non-zero (3, 6 or 9 digits, the fewest that
// keep the value), then "Z" or "+00:00".
void format_rfc3339(std::string& out, UtcTime t, UtcSuffix suffix);
std::string rfc3339(UtcTime t, UtcSuffix suffix);

// Lenient RFC 3339 reading: "T", "t" or " " between date and time, an offset of "Z", "z",
// "+hh:mm", "-hh:mm" or "UTC"; nothing may follow. The offset is applied. On failure the text
// is the date parser's message ("input contains invalid characters", "premature end of input",
// "input is out of range", "trailing input", ...).
struct TimeParseError {
  std::string message;
};
Expected<UtcTime, TimeParseError> parse_rfc3339(std::string_view text);

// Civil calendar conversion (proleptic Gregorian).
struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
CivilDate civil_from_days(int64_t days);

}  // namespace qv
