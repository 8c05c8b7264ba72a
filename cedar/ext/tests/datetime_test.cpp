/*
 * Table-driven gtest cases for the datetime and duration parsers, comparisons, arithmetic, day
 * splitting, unit conversions and printing. Expected millisecond values are spelled out in the
 * parser tables. Later tables build their instants and spans from texts through dt and dur, so
 * they also rely on the parsers. Boundary rows sit at INT64_MIN and INT64_MAX and at years 0000
 * and 9999. At those bounds offset, duration_since and to_date must report kOverflow, and
 * to_string must print text that parse_datetime refuses.
 */
#include "cedar/ext/datetime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace {

using cedar::ext::Datetime;
using cedar::ext::Duration;
using cedar::ext::ErrorKind;
using cedar::ext::parse_datetime;
using cedar::ext::parse_duration;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Records a failure when the text does not parse but still returns the epoch, so one bad row does
// not stop the rest of the table.
Datetime dt(const char* text) {
  const auto r = parse_datetime(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r.has_value() ? *r : Datetime{};
}

Duration dur(const char* text) {
  const auto r = parse_duration(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r.has_value() ? *r : Duration{};
}

// A positive offset is subtracted to reach UTC: "11:35:00+0100" is 1728992100000 - 3600000 =
// 1728988500000, and "-0130" adds 90 minutes. The "+2359" row on 0000-01-01 lands 86340000 ms
// before 0000-01-01T00:00Z, so parsing can yield instants outside in_parseable_years.
TEST(Datetime, ParsesAcceptedTexts) {
  struct Case {
    const char* text;
    int64_t ms;
  } cases[] = {
      {"1970-01-01", 0},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2024-10-15", 1728950400000},
      {"2024-10-15T11:35:00Z", 1728992100000},
      {"2024-10-15T11:35:00.000Z", 1728992100000},
      {"2024-10-15T11:35:00.123Z", 1728992100123},
      {"2024-10-15T11:35:00+0100", 1728988500000},
      {"2024-10-15T11:35:00.000+0100", 1728988500000},
      {"2024-10-15T11:35:00-0000", 1728992100000},
      {"2024-10-15T11:35:00+0000", 1728992100000},
      {"2024-10-15T11:35:00.007-0130", 1728992100000 + 90 * 60000 + 7},
      {"2000-02-29", 951782400000},
      {"0000-02-29", -62162121600000},
      {"0000-01-01T00:00:00+2359", -62167305540000},
      {"9999-12-31T23:59:59-2359", 253402387139000},
      {"9999-12-31T23:59:59.999-2359", 253402387139999},
  };
  for (const auto& c : cases) {
    const auto r = parse_datetime(c.text);
    // The streamed message is evaluated only when the assertion fails, that is when r holds an
    // error, so error() is never read from a value.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->ms, c.ms) << c.text;
  }
}

TEST(Datetime, RefusesMalformedTexts) {
  // Rows cover field widths, field ranges, days that do not exist such as 2023-02-29 and
  // 1900-02-29, letter case, separators, offset shapes, trailing text and surrounding whitespace;
  // each must give kInvalidFormat.
  const char* cases[] = {
      "",
      "00011-12-13",
      "2022-10-10 ",
      " 2022-10-10",
      "2024-10-15Z",
      "2024-10-15T11:38:02ZZ",
      "2024-01-01T01:02",
      "2024-01-01T00:00:00",
      "2024-01-01T00:00:00.000",
      "2016-12-31T23:59:60.000Z",
      "2024-13-01",
      "2024-00-10",
      "2024-01-00",
      "2024-01-32",
      "2023-02-29",
      "1900-02-29",
      "2024-04-31",
      "2024-1-01",
      "24-01-01",
      "-2024-01-01",
      "+2024-01-01",
      "2024/01/01",
      "2024-01-01T",
      "2024-01-01 00:00:00Z",
      "2024-01-01t00:00:00Z",
      "2024-01-01T00:00:00z",
      "2024-01-01T0:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T00:60:00Z",
      "2024-01-01T00:00:00.Z",
      "2024-01-01T00:00:00.1Z",
      "2024-01-01T00:00:00.1234Z",
      "2024-01-01T00:00:00+01",
      "2024-01-01T00:00:00+01:00",
      "2024-01-01T00:00:00+2400",
      "2024-01-01T00:00:00-0060",
      "2024-01-01T00:00:00+01000",
      "2024-01-01T00:00:00Z+0100",
      "2024-01-01T00:00:00.000+0100Z",
      "2024-01-01T00:00:00UTC",
      "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x94-01-01",  // full-width digits
  };
  for (const char* text : cases) {
    const auto r = parse_datetime(text);
    EXPECT_FALSE(r.has_value()) << text << " was accepted";
    // The kind is checked only on refusal, so an accepted text is reported once, by the line
    // above, and error() is not read.
    if (!r.has_value()) {
      EXPECT_EQ(r.error().kind, ErrorKind::kInvalidFormat) << text;
    }
  }
}

// Boundary rows: kMax ms is 106751991167 days with 25975807 ms left over, that is 7h12m55s807ms,
// while kMin ends in 808 ms. Leading zeros and quantities above the next unit ("90m", "4m70s") are
// summed as written.
TEST(Duration, ParsesAcceptedTexts) {
  struct Case {
    const char* text;
    int64_t ms;
  } cases[] = {
      {"2h30m", 9000000},
      {"-1d12h", -129600000},
      {"1h30m45s", 5445000},
      {"12s340ms", 12340},
      {"1d2h3m4s5ms", 93784005},
      {"1d5ms", 86400005},
      {"1m1ms", 60001},
      {"1ms", 1},
      {"0ms", 0},
      {"-0d", 0},
      {"90m", 5400000},
      {"4m70s", 310000},
      {"007h", 25200000},
      {"9223372036854775807ms", kMax},
      {"-9223372036854775808ms", kMin},
      {"106751991167d7h12m55s807ms", kMax},
      {"-106751991167d7h12m55s808ms", kMin},
      {"0000000000000000000000000001s", 1000},
  };
  for (const auto& c : cases) {
    const auto r = parse_duration(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->ms, c.ms) << c.text;
  }
}

// Overflow can come from the total as well as from one quantity: in "1d9223372036854775807ms" each
// part fits but the sum does not, and "106751991167d7h12m55s808ms" exceeds kMax by one.
TEST(Duration, RefusesMalformedAndOutOfRangeTexts) {
  struct Case {
    const char* text;
    ErrorKind kind;
  } cases[] = {
      {"", ErrorKind::kInvalidFormat},
      {"-", ErrorKind::kInvalidFormat},
      {"1d-1s", ErrorKind::kInvalidFormat},
      {"1d2h3m4s5ms ", ErrorKind::kInvalidFormat},
      {" 1d", ErrorKind::kInvalidFormat},
      {"1d2h3m4s5ms6", ErrorKind::kInvalidFormat},
      {"d", ErrorKind::kInvalidFormat},
      {"-ms", ErrorKind::kInvalidFormat},
      {"1s1d", ErrorKind::kInvalidFormat},
      {"1ms1s", ErrorKind::kInvalidFormat},
      {"1s1s", ErrorKind::kInvalidFormat},
      {"1m1m", ErrorKind::kInvalidFormat},
      {"1msms", ErrorKind::kInvalidFormat},
      {"1dh", ErrorKind::kInvalidFormat},
      {"+1h", ErrorKind::kInvalidFormat},
      {"--1h", ErrorKind::kInvalidFormat},
      {"1h-", ErrorKind::kInvalidFormat},
      {"1 h", ErrorKind::kInvalidFormat},
      {"1H", ErrorKind::kInvalidFormat},
      {"1y", ErrorKind::kInvalidFormat},
      {"1.5h", ErrorKind::kInvalidFormat},
      {"1d9223372036854775807ms", ErrorKind::kOverflow},
      {"9223372036854775808ms", ErrorKind::kOverflow},
      {"-9223372036854775809ms", ErrorKind::kOverflow},
      {"106751991168d", ErrorKind::kOverflow},
      {"106751991167d7h12m55s808ms", ErrorKind::kOverflow},
      {"-106751991167d7h12m55s809ms", ErrorKind::kOverflow},
      {"18446744073709551616ms", ErrorKind::kOverflow},
      {"99999999999999999999999999d", ErrorKind::kOverflow},
  };
  for (const auto& c : cases) {
    const auto r = parse_duration(c.text);
    // r->ms is streamed only when the assertion fails, that is when r holds a value.
    ASSERT_FALSE(r.has_value()) << c.text << " parsed as " << r->ms;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
}

// The third row shows that comparison is by UTC instant: 11:35 at +0100 equals 10:35Z.
TEST(Datetime, ComparesByInstant) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a - b
  } cases[] = {
      {"1970-01-01", "1970-01-02", -1},
      {"2024-10-15T11:38:33Z", "2024-10-15T11:38:33Z", 0},
      {"2024-10-15T11:35:00+0100", "2024-10-15T10:35:00Z", 0},
      {"2024-10-15T11:35:00.001Z", "2024-10-15T11:35:00Z", 1},
      {"1969-12-31T23:59:59.999Z", "1970-01-01", -1},
  };
  for (const auto& c : cases) {
    const Datetime a = dt(c.a), b = dt(c.b);
    EXPECT_EQ(a < b, c.order < 0) << c.a << " < " << c.b;
    EXPECT_EQ(a == b, c.order == 0) << c.a << " == " << c.b;
    EXPECT_EQ(a > b, c.order > 0) << c.a << " > " << c.b;
  }
}

// Different spellings of one length compare equal: 3d and 72h are both 259200000 ms.
TEST(Duration, ComparesByLength) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a - b
  } cases[] = {
      {"3h30m", "15000s", -1},
      {"3d", "72h", 0},
      {"1m", "60000ms", 0},
      {"-1ms", "0ms", -1},
      {"-9223372036854775808ms", "9223372036854775807ms", -1},
      {"1s", "999ms", 1},
  };
  for (const auto& c : cases) {
    const Duration a = dur(c.a), b = dur(c.b);
    EXPECT_EQ(a < b, c.order < 0) << c.a << " < " << c.b;
    EXPECT_EQ(a == b, c.order == 0) << c.a << " == " << c.b;
    EXPECT_EQ(a > b, c.order > 0) << c.a << " > " << c.b;
  }
}

// Overflow is judged on the exact int64 sum: kMax + kMin is -1 and fits, while kMax + 1 and kMin -
// 1 are refused.
TEST(Datetime, Offset) {
  struct Case {
    int64_t at;
    int64_t by;
    std::optional<int64_t> result;  // nullopt: overflow
  } cases[] = {
      {dt("2024-10-15").ms, dur("1h").ms, dt("2024-10-15T01:00:00Z").ms},
      {dt("2024-10-15T00:18:00Z").ms, dur("42m").ms, dt("2024-10-15T01:00:00Z").ms},
      {dt("2024-10-16T01:00:00Z").ms, dur("-1d").ms, dt("2024-10-15T01:00:00Z").ms},
      {0, kMax, kMax},
      {kMax, kMin, -1},
      {kMax, 1, std::nullopt},
      {kMin, -1, std::nullopt},
      {kMin, 0, kMin},
  };
  for (const auto& c : cases) {
    const auto r = cedar::ext::offset(Datetime{c.at}, Duration{c.by});
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << c.at << " + " << c.by;
      EXPECT_EQ(r->ms, *c.result) << c.at << " + " << c.by;
    } else {
      ASSERT_FALSE(r.has_value()) << c.at << " + " << c.by;
      EXPECT_EQ(r.error().kind, ErrorKind::kOverflow);
    }
  }
}

// duration_since(a, b) is a - b: -1 - kMin is exactly kMax, whereas 0 - kMin is kMax + 1 and kMin
// - 1 falls below kMin, both kOverflow. The -0500 row is 2024-10-16T05:00Z, which is 1d5h after
// the 15th.
TEST(Datetime, DurationSince) {
  struct Case {
    int64_t a;
    int64_t b;
    std::optional<int64_t> result;  // nullopt: overflow
  } cases[] = {
      {dt("2024-10-15T01:00:00Z").ms, dt("2024-10-15").ms, dur("1h").ms},
      {dt("2024-10-14T23:18:00Z").ms, dt("2024-10-15").ms, dur("-42m").ms},
      {dt("2024-10-16T00:00:00-0500").ms, dt("2024-10-15").ms, dur("1d5h").ms},
      {-1, kMin, kMax},
      {kMin, 0, kMin},
      {kMin, 1, std::nullopt},
      {0, kMin, std::nullopt},
      {kMax, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = cedar::ext::duration_since(Datetime{c.a}, Datetime{c.b});
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << c.a << " - " << c.b;
      EXPECT_EQ(r->ms, *c.result) << c.a << " - " << c.b;
    } else {
      ASSERT_FALSE(r.has_value()) << c.a << " - " << c.b;
      EXPECT_EQ(r.error().kind, ErrorKind::kOverflow);
    }
  }
}

// Days are split by floor division by 86400000, so -1 belongs to the day starting at -86400000.
// For kMin the floor day is -106751991168, whose midnight -9223372036915200000 is below kMin.
// to_date therefore fails there, while to_time still gives kMin minus that midnight, 60424192.
TEST(Datetime, ToDateAndToTimeSplitAtUtcMidnight) {
  constexpr int64_t kDay = 86400000;
  // Earliest representable midnight; everything before it on the same day has no date.
  constexpr int64_t kFirstMidnight = -106751991167 * kDay;
  struct Case {
    int64_t at;
    std::optional<int64_t> date;  // nullopt: overflow
    int64_t time;
  } cases[] = {
      {dt("2025-02-20T10:35:00Z").ms, dt("2025-02-20").ms, dur("10h35m").ms},
      {dt("2025-02-20T10:35:00-0500").ms, dt("2025-02-20").ms, dur("15h35m").ms},
      {dt("2025-02-20T22:00:00-0500").ms, dt("2025-02-21").ms, dur("3h").ms},
      {0, 0, 0},
      {-1, -kDay, kDay - 1},
      {-kDay, -kDay, 0},
      {-kDay - 1, -2 * kDay, kDay - 1},
      {dt("0000-01-01T00:00:00+2359").ms, dt("0000-01-01").ms - kDay, 60000},
      {kMax, 106751991167 * kDay, 25975807},
      {kFirstMidnight, kFirstMidnight, 0},
      {kFirstMidnight - 1, std::nullopt, kDay - 1},
      {kMin, std::nullopt, 60424192},
  };
  // to_time is checked on every row, including those where to_date overflows, because it never
  // fails.
  for (const auto& c : cases) {
    const auto date = cedar::ext::to_date(Datetime{c.at});
    if (c.date) {
      ASSERT_TRUE(date.has_value()) << c.at;
      EXPECT_EQ(date->ms, *c.date) << c.at;
    } else {
      ASSERT_FALSE(date.has_value()) << c.at;
      EXPECT_EQ(date.error().kind, ErrorKind::kOverflow);
    }
    EXPECT_EQ(cedar::ext::to_time(Datetime{c.at}).ms, c.time) << c.at;
  }
}

// Truncation is toward zero, not floor: -172799999 ms is just under -2 days and to_days gives -1,
// and "-90m" gives -1 hour.
TEST(Duration, ConvertsToWholeUnitsTruncatingTowardZero) {
  struct Case {
    const char* text;
    int64_t ms, s, m, h, d;
  } cases[] = {
      {"1d", 86400000, 86400, 1440, 24, 1},
      {"4s100ms", 4100, 4, 0, 0, 0},
      {"100ms", 100, 0, 0, 0, 0},
      {"4m30s", 270000, 270, 4, 0, 0},
      {"4m70s", 310000, 310, 5, 0, 0},
      {"4h70m", 18600000, 18600, 310, 5, 0},
      {"4d30h", 453600000, 453600, 7560, 126, 5},
      {"-90m", -5400000, -5400, -90, -1, 0},
      {"-1ms", -1, 0, 0, 0, 0},
      {"-1d23h59m59s999ms", -172799999, -172799, -2879, -47, -1},
      {"9223372036854775807ms", kMax, 9223372036854775, 153722867280912, 2562047788015,
       106751991167},
      {"-9223372036854775808ms", kMin, -9223372036854775, -153722867280912, -2562047788015,
       -106751991167},
  };
  for (const auto& c : cases) {
    const Duration d = dur(c.text);
    EXPECT_EQ(cedar::ext::to_milliseconds(d), c.ms) << c.text;
    EXPECT_EQ(cedar::ext::to_seconds(d), c.s) << c.text;
    EXPECT_EQ(cedar::ext::to_minutes(d), c.m) << c.text;
    EXPECT_EQ(cedar::ext::to_hours(d), c.h) << c.text;
    EXPECT_EQ(cedar::ext::to_days(d), c.d) << c.text;
  }
}

// parses_back is false for instants outside years 0000..9999: to_string writes them with a sign,
// which parse_datetime refuses, so the value comparison runs only for the true rows.
TEST(Datetime, PrintsUtcText) {
  struct Case {
    int64_t ms;
    const char* text;
    bool parses_back;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z", true},
      {-1, "1969-12-31T23:59:59.999Z", true},
      {1728988500123, "2024-10-15T10:35:00.123Z", true},
      {-62167219200000, "0000-01-01T00:00:00.000Z", true},
      {253402300799999, "9999-12-31T23:59:59.999Z", true},
      {-62167305540000, "-0001-12-31T00:01:00.000Z", false},
      {253402387139000, "+10000-01-01T23:58:59.000Z", false},
      {kMax, "+292278994-08-17T07:12:55.807Z", false},
      {kMin, "-292275055-05-16T16:47:04.192Z", false},
  };
  for (const auto& c : cases) {
    const std::string text = cedar::ext::to_string(Datetime{c.ms});
    EXPECT_EQ(text, c.text) << c.ms;
    const auto back = parse_datetime(text);
    EXPECT_EQ(back.has_value(), c.parses_back) << text;
    if (back.has_value()) {
      EXPECT_EQ(back->ms, c.ms) << text;
    }
  }
}

// Every printed text is parsed back through dur, so the round trip from to_string(Duration) to
// parse_duration is checked on each row, including both int64 limits.
TEST(Duration, PrintsLargestUnitsFirst) {
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {
      {0, "0ms"},
      {93784005, "1d2h3m4s5ms"},
      {-5400000, "-1h30m"},
      {60000, "1m"},
      {86400001, "1d1ms"},
      {kMax, "106751991167d7h12m55s807ms"},
      {kMin, "-106751991167d7h12m55s808ms"},
  };
  for (const auto& c : cases) {
    const std::string text = cedar::ext::to_string(Duration{c.ms});
    EXPECT_EQ(text, c.text) << c.ms;
    EXPECT_EQ(dur(text.c_str()).ms, c.ms) << text;
  }
}

}  // namespace
