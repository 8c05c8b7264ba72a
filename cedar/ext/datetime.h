#pragma once
// Cedar `datetime` (an instant) and `duration` (a signed span), both in milliseconds.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "cedar/ext/error.h"

namespace cedar::ext {

// Milliseconds since 1970-01-01T00:00:00Z; negative before the epoch. Any int64 is a valid
// value, although parse_datetime only yields roughly years 0000..9999.
// Equality and ordering are those of the millisecond counts (the `<`, `<=`, `>`, `>=`
// operators on datetimes).
struct Datetime {
  int64_t ms = 0;
  friend auto operator<=>(const Datetime&, const Datetime&) = default;
};

// A signed number of milliseconds; any int64 is valid. Equality and ordering are those of
// the millisecond counts (the `<`, `<=`, `>`, `>=` operators on durations).
struct Duration {
  int64_t ms = 0;
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// Parses the argument of `datetime("...")`. Exactly these shapes, ASCII digits only:
//   YYYY-MM-DD
//   YYYY-MM-DDThh:mm:ssZ
//   YYYY-MM-DDThh:mm:ss.SSSZ
//   YYYY-MM-DDThh:mm:ss(+|-)hhmm
//   YYYY-MM-DDThh:mm:ss.SSS(+|-)hhmm
// YYYY is exactly four digits (0000..9999, proleptic Gregorian), MM 01..12, DD must exist
// in that month (2023-02-29 is refused), hh 00..23, mm 00..59, ss 00..59 (no leap second),
// SSS exactly three digits. Offset hours 00..23 and minutes 00..59; the offset gives local
// time ahead of UTC, so "T10:00:00+0100" is 09:00 UTC. 'T' and 'Z' are upper case only.
// A date alone means midnight UTC. Errors: kInvalidFormat for anything else (the whole
// accepted range fits in int64, so never kOverflow).
qv::Expected<Datetime, Error> parse_datetime(std::string_view text);

// Parses the argument of `duration("...")`: an optional '-', then one or more
// <digits><unit> pairs with units d, h, m, s, ms (24h days, no calendar), each unit at most
// once and in that order; zero-valued units may be omitted, quantities may exceed the next
// unit ("90m") and may carry leading zeros. The '-' negates the whole sum.
// Errors: kInvalidFormat for an empty string, a lone "-", a unit without a number, a number
// without a unit, unknown/repeated/misordered units, or any other character (spaces, '+');
// kOverflow when the total leaves the int64 millisecond range (the minimum,
// "-9223372036854775808ms", is accepted).
qv::Expected<Duration, Error> parse_duration(std::string_view text);

// `datetime.offset(duration)`: the instant `by` later. kOverflow when outside int64.
qv::Expected<Datetime, Error> offset(Datetime at, Duration by);

// `a.durationSince(b)`: a - b. kOverflow when outside int64.
qv::Expected<Duration, Error> duration_since(Datetime a, Datetime b);

// `datetime.toDate()`: midnight UTC of the day containing the instant (rounds toward minus
// infinity, so before the epoch it goes back to the previous midnight). kOverflow only for
// instants in the first, partial day above INT64_MIN whose midnight is not representable.
qv::Expected<Datetime, Error> to_date(Datetime at);

// `datetime.toTime()`: milliseconds since to_date(at), always in [0, 86399999]. Never fails.
Duration to_time(Datetime at);

// `duration.toX()`: the duration in whole units, truncated toward zero
// (duration("-90m").toHours() is -1). Never fail.
inline int64_t to_milliseconds(Duration d) {
  return d.ms;
}
inline int64_t to_seconds(Duration d) {
  return d.ms / 1000;
}
inline int64_t to_minutes(Duration d) {
  return d.ms / 60'000;
}
inline int64_t to_hours(Duration d) {
  return d.ms / 3'600'000;
}
inline int64_t to_days(Duration d) {
  return d.ms / 86'400'000;
}

// The instants of years 0000..9999, those that parse_datetime can give.
inline bool in_parseable_years(Datetime at) {
  constexpr int64_t kFirst = -62167219200000;  // 0000-01-01T00:00:00.000Z
  constexpr int64_t kLast = 253402300799999;   // 9999-12-31T23:59:59.999Z
  return at.ms >= kFirst && at.ms <= kLast;
}

// "YYYY-MM-DDThh:mm:ss.SSSZ" in UTC. For years 0000..9999 parse_datetime maps it back to
// the same value; other years (reachable only via offset) are written with a sign and at
// least four digits ("-0001-12-31T00:00:00.000Z", "+292278994-...") for display only.
std::string to_string(Datetime at);

// Largest units first, zero units left out, "0ms" for zero, e.g. "-1d2h30m" or "1s5ms";
// parse_duration maps it back to the same value.
std::string to_string(Duration d);

}  // namespace cedar::ext
