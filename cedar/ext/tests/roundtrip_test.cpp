// Printing then parsing must give back the same value for arbitrary values, not only the
// hand-picked ones in the per-type tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "cedar/ext/datetime.h"
#include "cedar/ext/decimal.h"
#include "cedar/ext/ipaddr.h"

namespace {

constexpr int kSamples = 20000;

TEST(RoundTrip, Decimal) {
  std::mt19937_64 rng(1);
  for (int i = 0; i < kSamples; ++i) {
    // Alternate full-range values with small ones so short fractions are exercised too.
    const int64_t raw = static_cast<int64_t>(rng());
    const cedar::ext::Decimal d{i % 2 == 0 ? raw : raw % 100000};
    const std::string text = cedar::ext::to_string(d);
    const auto back = cedar::ext::parse_decimal(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(*back, d) << text;
  }
}

TEST(RoundTrip, Duration) {
  std::mt19937_64 rng(2);
  for (int i = 0; i < kSamples; ++i) {
    const int64_t raw = static_cast<int64_t>(rng());
    const cedar::ext::Duration d{i % 2 == 0 ? raw : raw % 1'000'000'000};
    const std::string text = cedar::ext::to_string(d);
    const auto back = cedar::ext::parse_duration(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(*back, d) << text;
  }
}

TEST(RoundTrip, DatetimeWithinWritableYears) {
  constexpr int64_t kFirst = -62167219200000;  // 0000-01-01T00:00:00Z
  constexpr int64_t kLast = 253402300799999;   // 9999-12-31T23:59:59.999Z
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<int64_t> pick(kFirst, kLast);
  for (int i = 0; i < kSamples; ++i) {
    const cedar::ext::Datetime at{pick(rng)};
    const std::string text = cedar::ext::to_string(at);
    const auto back = cedar::ext::parse_datetime(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(*back, at) << text;
  }
}

TEST(RoundTrip, IpAddr) {
  std::mt19937_64 rng(4);
  for (int i = 0; i < kSamples; ++i) {
    cedar::ext::IpAddr ip;
    ip.family = i % 2 == 0 ? cedar::ext::IpFamily::kV4 : cedar::ext::IpFamily::kV6;
    const size_t size = ip.family == cedar::ext::IpFamily::kV4 ? 4 : 16;
    for (size_t b = 0; b < size; ++b) {
      // Mostly zero bytes, so that runs of zero groups (and "::") are common.
      ip.bytes[b] = rng() % 3 == 0 ? static_cast<uint8_t>(rng()) : 0;
    }
    ip.prefix_len = static_cast<uint8_t>(rng() % (size * 8 + 1));
    const std::string text = cedar::ext::to_string(ip);
    const auto back = cedar::ext::parse_ip(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(*back, ip) << text;
  }
}

}  // namespace
