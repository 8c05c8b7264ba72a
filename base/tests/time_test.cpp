/*
 * Tests for formatting UTC instants as RFC 3339 and as millisecond text, for the civil-date
 * conversions and saturation, and for the shape of version 4 UUID text.
 */
#include "base/time.h"
#include "base/uuid.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

namespace {

// Each instant is checked in three forms: with Z, with +00:00, and with exactly three millisecond
// digits. The first two forms show a fraction only when it is nonzero, in 3, 6 or 9 digits.
TEST(Time, FormatsFractionOnlyWhenNonZero) {
  struct Case {
    qv::UtcTime t;
    const char* z;
    const char* plus;
    const char* millis;
  } cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00.000Z"},
      {{1700000000, 120'000'000}, "2023-11-14T22:13:20.120Z", "2023-11-14T22:13:20.120+00:00",
       "2023-11-14T22:13:20.120Z"},
      {{1700000000, 123'456'000}, "2023-11-14T22:13:20.123456Z",
       "2023-11-14T22:13:20.123456+00:00", "2023-11-14T22:13:20.123Z"},
      {{1700000000, 999'999'999}, "2023-11-14T22:13:20.999999999Z",
       "2023-11-14T22:13:20.999999999+00:00", "2023-11-14T22:13:20.999Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59+00:00", "1969-12-31T23:59:59.000Z"},
      // Four digits with leading zeros, and the signed form outside 0000..9999.
      {{-30610224001, 7'000'000}, "0999-12-31T23:59:59.007Z", "0999-12-31T23:59:59.007+00:00",
       "0999-12-31T23:59:59.007Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00",
       "0000-01-01T00:00:00.000Z"},
      {{-62167219201, 0}, "-0001-12-31T23:59:59Z", "-0001-12-31T23:59:59+00:00",
       "-0001-12-31T23:59:59.000Z"},
      {{253402300800, 50'000'000}, "+10000-01-01T00:00:00.050Z",
       "+10000-01-01T00:00:00.050+00:00", "+10000-01-01T00:00:00.050Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00+00:00",
       "2000-02-29T00:00:00.000Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59+00:00",
       "9999-12-31T23:59:59.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::rfc3339(c.t, qv::UtcSuffix::Z), c.z);
    EXPECT_EQ(qv::rfc3339(c.t, qv::UtcSuffix::PlusZero), c.plus);
    std::string m;
    qv::format_millis_z(m, c.t);
    EXPECT_EQ(m, c.millis);
  }
}

// The text of a second is kept between calls: instants taken in turn, within one second and
// across seconds, each get their own text.
TEST(Time, MillisTextsOfInstantsInTurn) {
  // The seconds jump back and forth and reach both 64-bit extremes, so the per-thread text kept
  // for a second must be replaced on each change. The second round repeats the list while the
  // cache holds a different second.
  const qv::UtcTime instants[] = {
      {1700000000, 1'000'000}, {1700000000, 999'999'999}, {1700000001, 0},
      {1700000000, 5'000'000}, {-1, 999'999'999},         {INT64_MAX, 999'999'999},
      {INT64_MIN, 0},          {1700000000, 0},           {0, 0},
  };
  for (int round = 0; round < 2; ++round) {
    for (const qv::UtcTime t : instants) {
      // The expected text is the whole-second form with its Z dropped, then the milliseconds cut
      // to three digits, then Z.
      std::string want = qv::rfc3339({t.seconds, 0}, qv::UtcSuffix::Z);
      want.pop_back();
      want += fmt::format(".{:03}Z", t.nanos / 1'000'000);
      // Starting from "x" checks that the text is appended to the string and does not replace it.
      std::string m = "x";
      qv::format_millis_z(m, t);
      EXPECT_EQ(m, "x" + want) << t.seconds;
      char buf[qv::kMillisZRoom];
      EXPECT_EQ(std::string_view(buf, qv::put_millis_z(buf, t)), want) << t.seconds;
    }
  }
}

TEST(Time, CivilRoundTripAndSaturation) {
  // Day -719468 comes out as 0000-03-01, where the conversion's era begins. The other values cover
  // negative, zero and later days.
  for (int64_t d : {-719468LL, -1LL, 0LL, 11016LL, 2932896LL}) {
    auto c = qv::civil_from_days(d);
    EXPECT_EQ(qv::days_from_civil(c.year, c.month, c.day), d);
  }
  // Additions and conversions that overflow saturate at the largest value instead of wrapping.
  auto far = qv::add_seconds({INT64_MAX - 1, 0}, 10);
  EXPECT_EQ(far.seconds, INT64_MAX);
  EXPECT_EQ(qv::UtcTime({INT64_MAX, 0}).unix_millis(), INT64_MAX);
  // A negative count goes to the earlier second: -1 ms is one second before the epoch plus 999 ms.
  EXPECT_EQ(qv::UtcTime::from_unix_millis(-1).seconds, -1);
  EXPECT_EQ(qv::UtcTime::from_unix_millis(-1).nanos, 999'000'000u);
}

TEST(Uuid, Version4LowerCaseAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = qv::uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    // The version digit must be 4, the variant character one of 8, 9, a or b, and all 100 ids must
    // differ.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    for (char c : u) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    EXPECT_TRUE(seen.insert(u).second);
  }
}

}  // namespace
