/*
 * Tests the text form of the fixed-point decimal: `parse_decimal` turns text into a `Decimal`
 * whose `scaled` field holds the value times 10000, so it has exactly four fraction digits.
 * Parsing either yields that value or an error with a kind and a non-empty message. The comparison
 * functions and `==` work on parsed values. `to_string` must print text that parses back to the
 * same `scaled` value.
 */
#include "cedar/ext/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using cedar::ext::Decimal;
using cedar::ext::ErrorKind;
using cedar::ext::parse_decimal;

// The largest `scaled` value; "922337203685477.5807" is the text that reaches it.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Each digit moves into `scaled` at its place: "123.456" gives 123 * 10000 + 4560 = 1234560.
// Leading zeros in the whole part are allowed, and "-0.0" gives 0.
TEST(Decimal, ParsesAcceptedTexts) {
  struct Case {
    const char* text;
    int64_t scaled;
  } cases[] = {
      {"1.0", 10000},
      {"-1.0", -10000},
      {"123.456", 1234560},
      {"0.1234", 1234},
      {"-0.0123", -123},
      {"55.1", 551000},
      {"00.000", 0},
      {"-0.0", 0},
      {"-0.5", -5000},
      {"007.5", 75000},
      {"0000000000000000000000001.0001", 10001},
      {"922337203685477.5807", kMax},
      {"-922337203685477.5808", kMin},
      {"922337203685477.0", 9223372036854770000},
  };
  for (const auto& c : cases) {
    const auto d = parse_decimal(c.text);
    // `error()` is read only when parsing failed, and the first failure stops the loop.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message;
    EXPECT_EQ(d->scaled, c.scaled) << c.text;
  }
}

// A text needs one to four fraction digits after a single dot, at least one ASCII digit before it,
// an optional leading minus, and nothing else. A fifth fraction digit is a format error even when
// it is zero, not a rounding. A well-formed value outside the range of `scaled` is reported as
// `kOverflow` instead.
TEST(Decimal, RefusesMalformedAndOutOfRangeTexts) {
  struct Case {
    const char* text;
    ErrorKind kind;
  } cases[] = {
      {"1234", ErrorKind::kInvalidFormat},
      {"1.0.", ErrorKind::kInvalidFormat},
      {"1.", ErrorKind::kInvalidFormat},
      {".1", ErrorKind::kInvalidFormat},
      {"1.a", ErrorKind::kInvalidFormat},
      {"-.", ErrorKind::kInvalidFormat},
      {"", ErrorKind::kInvalidFormat},
      {"-", ErrorKind::kInvalidFormat},
      {"--1.0", ErrorKind::kInvalidFormat},
      {"+1.0", ErrorKind::kInvalidFormat},
      {" 1.0", ErrorKind::kInvalidFormat},
      {"1.0 ", ErrorKind::kInvalidFormat},
      {"1,0", ErrorKind::kInvalidFormat},
      {"1e3", ErrorKind::kInvalidFormat},
      {"1.0e3", ErrorKind::kInvalidFormat},
      {"\xd9\xa1.\xd9\xa0", ErrorKind::kInvalidFormat},  // Arabic-Indic digits
      {"0.12345", ErrorKind::kInvalidFormat},
      {"0.00000", ErrorKind::kInvalidFormat},
      {"1000000000000000.0", ErrorKind::kOverflow},
      {"922337203685477.5808", ErrorKind::kOverflow},
      {"-922337203685477.5809", ErrorKind::kOverflow},
      {"922337203685478.0", ErrorKind::kOverflow},
      {"99999999999999999999999999.0", ErrorKind::kOverflow},
  };
  for (const auto& c : cases) {
    const auto d = parse_decimal(c.text);
    // `d->scaled` is evaluated only when the assertion fails, that is, when a refused text was
    // accepted.
    ASSERT_FALSE(d.has_value()) << c.text << " parsed as " << d->scaled;
    EXPECT_EQ(d.error().kind, c.kind) << c.text;
    EXPECT_FALSE(d.error().message.empty()) << c.text;
  }
}

// Order follows `scaled`, so trailing fraction zeros make no difference ("1.23" equals "1.2300"),
// and "-0.0" equals "0.0" because both are 0.
TEST(Decimal, ComparesNumerically) {
  struct Case {
    const char* a;
    const char* b;
    bool lt, le, gt, ge;
  } cases[] = {
      {"1.23", "1.24", true, true, false, false},
      {"1.23", "1.23", false, true, false, true},
      {"1.23", "1.2300", false, true, false, true},
      {"123.45", "1.23", false, false, true, true},
      {"-1.23", "1.23", true, true, false, false},
      {"-1.23", "-1.24", false, false, true, true},
      {"-0.0", "0.0", false, true, false, true},
      {"-922337203685477.5808", "922337203685477.5807", true, true, false, false},
      {"0.0001", "0.0", false, false, true, true},
  };
  for (const auto& c : cases) {
    const Decimal a = *parse_decimal(c.a);
    const Decimal b = *parse_decimal(c.b);
    EXPECT_EQ(cedar::ext::less_than(a, b), c.lt) << c.a << " < " << c.b;
    EXPECT_EQ(cedar::ext::less_than_or_equal(a, b), c.le) << c.a << " <= " << c.b;
    EXPECT_EQ(cedar::ext::greater_than(a, b), c.gt) << c.a << " > " << c.b;
    EXPECT_EQ(cedar::ext::greater_than_or_equal(a, b), c.ge) << c.a << " >= " << c.b;
    // `==` must hold exactly when both `<=` and `>=` do.
    EXPECT_EQ(a == b, c.le && c.ge) << c.a << " == " << c.b;
  }
}

// The whole part loses its leading zeros, and trailing fraction zeros are dropped down to one
// digit: "12.5000" prints "12.5". A zero value prints without a sign.
TEST(Decimal, PrintsShortestTextThatParsesBack) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1.0", "1.0"},
      {"12.5000", "12.5"},
      {"007.1230", "7.123"},
      {"-0.0001", "-0.0001"},
      {"-0.0", "0.0"},
      {"-3.05", "-3.05"},
      {"922337203685477.5807", "922337203685477.5807"},
      {"-922337203685477.5808", "-922337203685477.5808"},
  };
  for (const auto& c : cases) {
    const Decimal d = *parse_decimal(c.in);
    const std::string text = cedar::ext::to_string(d);
    EXPECT_EQ(text, c.out) << c.in;
    const auto again = parse_decimal(text);
    ASSERT_TRUE(again.has_value()) << text;
    EXPECT_EQ(*again, d) << text;
  }
}

}  // namespace
