#pragma once
// Cedar `decimal`: a fixed-point number with exactly four fractional digits of precision.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "cedar/ext/error.h"

namespace cedar::ext {

// The value times 10^4, so the range is -922337203685477.5808 .. 922337203685477.5807.
// Equality and ordering are numeric: decimal("1.5") == decimal("1.5000") == decimal("01.50").
struct Decimal {
  static constexpr int64_t kScale = 10000;
  static constexpr int kMaxFractionDigits = 4;

  int64_t scaled = 0;

  friend auto operator<=>(const Decimal&, const Decimal&) = default;
};

// Parses the argument of `decimal("...")`. Accepted: an optional '-', one or more ASCII
// digits, '.', then one to four ASCII digits, and nothing else (no '+', no spaces, no
// exponent). Leading zeros in the whole part are allowed in any number.
// Errors: kInvalidFormat for any other shape (including a fifth fractional digit);
// kOverflow when the number is outside the range above.
qv::Expected<Decimal, Error> parse_decimal(std::string_view text);

// The four comparison methods of `decimal`; they never fail.
inline bool less_than(Decimal a, Decimal b) {
  return a.scaled < b.scaled;
}
inline bool less_than_or_equal(Decimal a, Decimal b) {
  return a.scaled <= b.scaled;
}
inline bool greater_than(Decimal a, Decimal b) {
  return a.scaled > b.scaled;
}
inline bool greater_than_or_equal(Decimal a, Decimal b) {
  return a.scaled >= b.scaled;
}

// Shortest text that parse_decimal maps back to the same value: trailing fractional zeros
// dropped but at least one fractional digit kept, "-" only for negative values
// (e.g. "12.5", "-0.0001", "0.0").
std::string to_string(Decimal d);

}  // namespace cedar::ext
