/*
 * Tests for parse_rfc3339. Accepted spellings must reach the same UTC instant, and refused texts
 * must fail with the message of the first problem found. A helper folds both outcomes into one
 * string, so each case compares a single expected text.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Renders a success in the canonical Z form and a failure as "error: " plus its message, so one
// comparison checks either outcome.
std::string parsed(std::string_view text) {
  auto r = qv::parse_rfc3339(text);
  if (!r) return "error: " + r.error().message;
  return qv::rfc3339(*r, qv::UtcSuffix::Z);
}

// Lower-case T and Z, a space instead of T, offsets with or without a colon, and UTC spelled out
// all normalize to the same form. The offset is subtracted, so 10:00 at +02:00 gives 08:00Z, and
// 00:30 at +01:00 moves back into the previous day and year.
TEST(TimeParse, AcceptedFormsGiveTheUtcInstant) {
  struct Case {
    const char* text;
    const char* utc;
  } cases[] = {
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:00Z"},
      {"2026-01-01t10:00:00z", "2026-01-01T10:00:00Z"},
      {"2026-01-01 10:00:00+02:00", "2026-01-01T08:00:00Z"},
      {"2026-01-01T10:00:00-05:30", "2026-01-01T15:30:00Z"},
      {"2026-01-01T10:00:00+0200", "2026-01-01T08:00:00Z"},
      {"2026-01-01T10:00:00UTC", "2026-01-01T10:00:00Z"},
      {"2026-01-01T10:00:00 utc", "2026-01-01T10:00:00Z"},
      {"2026-01-01T10:00:00 +01:00", "2026-01-01T09:00:00Z"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00Z"},
      {"2026-01-01T10:00:00.5Z", "2026-01-01T10:00:00.500Z"},
      {"2026-01-01T10:00:00.123456Z", "2026-01-01T10:00:00.123456Z"},
      {"2026-01-01T10:00:00.123456789Z", "2026-01-01T10:00:00.123456789Z"},
      // Digits past the nanosecond are cut off, not rounded.
      {"2026-01-01T10:00:00.1234567899999Z", "2026-01-01T10:00:00.123456789Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
      // A leap second counts as the first second of the next minute.
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.utc) << c.text;
}

// Input that ends early, a wrong character or digit count, a field out of range, an impossible
// date and anything after the offset each get their own message.
TEST(TimeParse, RefusedFormsNameTheProblem) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "premature end of input"},
      {"2026-01", "premature end of input"},
      {"2026-01-01", "premature end of input"},
      {"2026-01-01T10:00", "premature end of input"},
      {"2026-01-01T10:00:00", "premature end of input"},
      {"2026-01-01T10:00:00.", "premature end of input"},
      {"2026-01-01T10:00:00+02", "premature end of input"},
      {"2026-01-01T10:00:00+02:0", "premature end of input"},
      {"2026/01/01T10:00:00Z", "input contains invalid characters"},
      {"x026-01-01T10:00:00Z", "input contains invalid characters"},
      {"2026-01-01X10:00:00Z", "input contains invalid characters"},
      {"2026-01-01T10:00:00.Z", "input contains invalid characters"},
      {"2026-01-01T10:00:00Q", "input contains invalid characters"},
      {"2026-01-01T10:00:00+2:00", "input contains invalid characters"},
      {"2026-1-01T10:00:00Z", "input contains invalid characters"},
      {"2026-13-01T10:00:00Z", "input is out of range"},
      {"2026-00-01T10:00:00Z", "input is out of range"},
      {"2026-01-32T10:00:00Z", "input is out of range"},
      {"2026-01-00T10:00:00Z", "input is out of range"},
      {"2026-01-01T24:00:00Z", "input is out of range"},
      {"2026-01-01T10:60:00Z", "input is out of range"},
      {"2026-01-01T10:00:61Z", "input is out of range"},
      {"2026-01-01T10:00:00+24:00", "input is out of range"},
      {"2026-01-01T10:00:00+01:60", "input is out of range"},
      {"2026-02-30T10:00:00Z", "no possible date and time matching input"},
      {"2025-02-29T10:00:00Z", "no possible date and time matching input"},
      {"2100-02-29T10:00:00Z", "no possible date and time matching input"},
      {"2026-04-31T10:00:00Z", "no possible date and time matching input"},
      {"2026-01-01T10:00:00Zx", "trailing input"},
      {"2026-01-01T10:00:00+01:00 ", "trailing input"},
      {"2026-01-01T10:00:00UTC+1", "trailing input"},
      // A field out of range is reported where it is read, before anything after it.
      {"2026-13-01T10:00:00Zx", "input is out of range"},
      {"2026-02-30T10:00:00Zx", "trailing input"},
  };
  // The cases also fix the order of the checks. A day such as February 30 passes the range check
  // and is refused only after the whole text is read, so for it trailing input is reported first.
  for (const auto& c : cases)
    EXPECT_EQ(parsed(c.text), std::string("error: ") + c.message) << c.text;
}

}  // namespace
