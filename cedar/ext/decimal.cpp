/*
 * Converts between the text of Cedar `decimal` literals and the scaled int64 held in Decimal.
 * parse_decimal reads the sign, whole digits, '.', and fractional digits in one pass. It reports
 * every shape error before any range error, then pads the fraction to four digits and combines the
 * parts in unsigned arithmetic. to_string takes the magnitude in unsigned arithmetic too and trims
 * trailing fractional zeros, so its output parses back to the same value.
 */
#include "cedar/ext/decimal.h"

#include <limits>

namespace cedar::ext {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

qv::Unexpected<Error> format_error(std::string text) {
  return qv::unexpected(Error{ErrorKind::kInvalidFormat, std::move(text)});
}

}  // namespace

qv::Expected<Decimal, Error> parse_decimal(std::string_view text) {
  size_t pos = 0;
  // An empty string or a lone "-" leaves no digit at whole_begin, so the check after the
  // whole-part loop refuses it.
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) pos = 1;

  // Whole part. Its magnitude is capped as soon as it is certainly out of range so that
  // arbitrarily long inputs cannot overflow the accumulator.
  constexpr uint64_t kWholeCap = 1'000'000'000'000'000;  // > 922337203685477
  const size_t whole_begin = pos;
  uint64_t whole = 0;
  bool whole_too_big = false;
  while (pos < text.size() && is_digit(text[pos])) {
    if (!whole_too_big) {
      whole = whole * 10 + static_cast<uint64_t>(text[pos] - '0');
      if (whole >= kWholeCap) whole_too_big = true;
    }
    ++pos;
  }
  if (pos == whole_begin) return format_error("a decimal needs at least one digit before '.'");
  if (pos == text.size() || text[pos] != '.') return format_error("a decimal needs a '.'");
  ++pos;

  const size_t frac_begin = pos;
  uint64_t frac = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    // Digits past the fourth are consumed but not accumulated, so the trailing-character check
    // below runs before the too-many-digits check; "1.12345x" reports the unexpected character.
    if (pos - frac_begin < Decimal::kMaxFractionDigits) {
      frac = frac * 10 + static_cast<uint64_t>(text[pos] - '0');
    }
    ++pos;
  }
  const size_t frac_digits = pos - frac_begin;
  if (frac_digits == 0) return format_error("a decimal needs at least one digit after '.'");
  if (pos != text.size()) return format_error("unexpected character in decimal");
  if (frac_digits > Decimal::kMaxFractionDigits) {
    return format_error("a decimal has at most four digits after '.'");
  }
  // Pads the fraction to four digits: ".5" reads as frac 5 and becomes 5000, so "-12.5" gives
  // magnitude 125000 and scaled -125000.
  for (size_t i = frac_digits; i < Decimal::kMaxFractionDigits; ++i) frac *= 10;

  const auto overflow =
      qv::unexpected(Error{ErrorKind::kOverflow, "decimal is outside the representable range"});
  // Tested only after every format check, so "99999999999999999999.12345" is kInvalidFormat rather
  // than kOverflow.
  if (whole_too_big) return overflow;
  // whole < 10^15, so the magnitude stays below 10^19 + 10^4 < 2^64.
  const uint64_t magnitude = whole * static_cast<uint64_t>(Decimal::kScale) + frac;
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (magnitude > kMaxPositive + 1) return overflow;
    // Written so that -2^63 is produced without ever negating it.
    return Decimal{magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1};
  }
  if (magnitude > kMaxPositive) return overflow;
  return Decimal{static_cast<int64_t>(magnitude)};
}

std::string to_string(Decimal d) {
  const bool negative = d.scaled < 0;
  // Magnitude in unsigned arithmetic: |INT64_MIN| is not an int64.
  const uint64_t magnitude =
      negative ? ~static_cast<uint64_t>(d.scaled) + 1 : static_cast<uint64_t>(d.scaled);
  const uint64_t whole = magnitude / Decimal::kScale;
  uint64_t frac = magnitude % Decimal::kScale;

  std::string out = negative ? "-" : "";
  out += std::to_string(whole);
  out += '.';
  std::string digits = std::to_string(frac);
  // Left-pads to four digits: frac 5000 gives "5000", trimmed below to "5"; frac 1 gives "0001";
  // frac 0 gives "0000", trimmed to "0" because one digit is always kept.
  digits.insert(0, Decimal::kMaxFractionDigits - digits.size(), '0');
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  out += digits;
  return out;
}

}  // namespace cedar::ext
