/*
 * Tests the IP address and CIDR range type through `parse_ip`, which fills a family, a 16-byte
 * array (IPv4 uses only the first four bytes) and a prefix length. Equality, the predicates and
 * `is_in_range` are checked on parsed values, and `to_string` is checked for canonical text that
 * parses back to an equal value. Parse failures carry `ErrorKind::kInvalidFormat`.
 */
#include "cedar/ext/ipaddr.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

using cedar::ext::IpAddr;
using cedar::ext::IpFamily;
using cedar::ext::parse_ip;

using Bytes = std::array<uint8_t, 16>;

// On a failed parse this records a non-fatal failure and returns a default `IpAddr`, so the table
// loop goes on to later cases.
IpAddr ip(const char* text) {
  const auto r = parse_ip(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r.has_value() ? *r : IpAddr{};
}

TEST(IpAddr, ParsesAcceptedTexts) {
  struct Case {
    const char* text;
    IpFamily family;
    Bytes bytes;
    int prefix;
  } cases[] = {
      {"127.0.0.1", IpFamily::kV4, {127, 0, 0, 1}, 32},
      {"0.0.0.0", IpFamily::kV4, {}, 32},
      {"255.255.255.255", IpFamily::kV4, {255, 255, 255, 255}, 32},
      {"192.168.0.1/24", IpFamily::kV4, {192, 168, 0, 1}, 24},
      {"10.0.0.0/0", IpFamily::kV4, {10}, 0},
      {"1.2.3.4/32", IpFamily::kV4, {1, 2, 3, 4}, 32},
      {"100.20.3.0", IpFamily::kV4, {100, 20, 3, 0}, 32},
      {"::1", IpFamily::kV6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
      {"::", IpFamily::kV6, {}, 128},
      {"::/0", IpFamily::kV6, {}, 0},
      {"ffee::/64", IpFamily::kV6, {0xff, 0xee}, 64},
      {"FF00::2", IpFamily::kV6, {0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 128},
      {"1:2:3:4:5:6:7:8", IpFamily::kV6, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}, 128},
      {"0001:0002:0003:0004:0005:0006:0007:abCD",
       IpFamily::kV6,
       {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0xab, 0xcd},
       128},
      {"1:2:3:4:5:6:7::", IpFamily::kV6, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}, 128},
      {"::2:3:4:5:6:7:8", IpFamily::kV6, {0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}, 128},
      {"1::8/127", IpFamily::kV6, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8}, 127},
      {"1:2::/128", IpFamily::kV6, {0, 1, 0, 2}, 128},
  };
  for (const auto& c : cases) {
    const auto r = parse_ip(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->family, c.family) << c.text;
    EXPECT_EQ(r->bytes, c.bytes) << c.text;
    EXPECT_EQ(r->prefix_len, c.prefix) << c.text;
  }
}

// The parser refuses leading zeros in octets and prefixes, signs, spaces, and prefixes over 32 or
// 128. It also refuses more than four hex digits in a group, embedded dotted IPv4, zone suffixes
// and brackets. "::" is refused where it would stand for no group, as in "1:2:3:4:5:6:7:8::", and
// a second "::" is refused too.
TEST(IpAddr, RefusesMalformedTexts) {
  const char* cases[] = {
      "",
      "380.0.0.1",
      "256.0.0.0",
      "ab.ab.ab.ab",
      "127.0.0.1/8/24",
      "fee::/64::1",
      "fzz::1",
      "127.0.0.01",
      "127.00.0.1",
      "01.2.3.4",
      "1.2.3",
      "1.2.3.4.5",
      "1.2.3.4.",
      "1..3.4",
      "1.2.3.0004",
      "0x1.2.3.4",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3.4/33",
      "1.2.3.4/024",
      "1.2.3.4/00",
      "1.2.3.4/",
      "1.2.3.4/+8",
      "1.2.3.4/-1",
      "1.2.3.4/ 8",
      "/24",
      "::1/129",
      "::1/0128",
      "::/000",
      "::ffff:127.0.0.1",
      "::ffff:1.2.3.4/96",
      "1:2:3:4:5:6:1.2.3.4",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7::8",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1::2::3",
      ":::",
      "1:::2",
      ":1::",
      "1::2:",
      ":1:2:3:4:5:6:7:8",
      "12345::",
      "::00001",
      "fe80::1%eth0",
      "[::1]",
      "::g",
  };
  for (const char* text : cases) {
    const auto r = parse_ip(text);
    EXPECT_FALSE(r.has_value()) << text << " was accepted";
    // `error()` is read only when the text was refused.
    if (!r.has_value()) {
      EXPECT_EQ(r.error().kind, cedar::ext::ErrorKind::kInvalidFormat) << text;
    }
  }
}

TEST(IpAddr, EqualityComparesAddressAsWrittenAndPrefix) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"192.168.0.1", "8.8.8.8", false},
      {"192.168.0.1/24", "8.8.8.8/8", false},
      {"192.168.0.1/24", "192.168.0.8/24", false},
      {"127.0.0.1", "::1", false},
      {"127.0.0.1", "192.168.0.1/24", false},
      {"127.0.0.1", "127.0.0.1/32", true},
      {"10.0.0.1/8", "10.0.0.0/8", false},
      {"10.0.0.0/8", "10.0.0.0/16", false},
      {"::1", "0:0:0:0:0:0:0:1", true},
      {"::A", "::a", true},
      {"::1", "::1/128", true},
      {"0.0.0.0", "::", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ip(c.a) == ip(c.b), c.equal) << c.a << " == " << c.b;
  }
}

TEST(IpAddr, Predicates) {
  struct Case {
    const char* text;
    bool v4, loopback, multicast;
  } cases[] = {
      {"127.0.0.1", true, true, false},
      {"127.0.0.2", true, true, false},
      {"127.255.255.255", true, true, false},
      {"127.0.0.1/24", true, true, false},
      {"127.0.0.0/8", true, true, false},
      {"127.0.0.0/7", true, false, false},
      {"126.255.255.255", true, false, false},
      {"0.0.0.0/0", true, false, false},
      {"224.0.0.1", true, false, true},
      {"239.255.255.255", true, false, true},
      {"224.0.0.0/4", true, false, true},
      {"224.0.0.0/3", true, false, false},
      {"223.255.255.255", true, false, false},
      {"240.0.0.0", true, false, false},
      {"::1", false, true, false},
      {"::1/128", false, true, false},
      {"::1/127", false, false, false},
      {"::2", false, false, false},
      {"::", false, false, false},
      {"::ffff:7f00:1", false, false, false},
      {"ff00::2", false, false, true},
      {"ffee::/64", false, false, true},
      {"ff00::/8", false, false, true},
      {"fe00::/7", false, false, false},
      {"feff::", false, false, false},
  };
  for (const auto& c : cases) {
    const IpAddr a = ip(c.text);
    EXPECT_EQ(cedar::ext::is_ipv4(a), c.v4) << c.text;
    // Every address is exactly one of IPv4 or IPv6.
    EXPECT_EQ(cedar::ext::is_ipv6(a), !c.v4) << c.text;
    EXPECT_EQ(cedar::ext::is_loopback(a), c.loopback) << c.text;
    EXPECT_EQ(cedar::ext::is_multicast(a), c.multicast) << c.text;
  }
}

TEST(IpAddr, IsInRangeMeansWholeRangeContained) {
  struct Case {
    const char* ip;
    const char* range;
    bool in;
  } cases[] = {
      {"192.168.0.1", "192.168.0.1/24", true},
      {"192.168.0.1", "192.168.0.1/28", true},
      {"192.168.0.75", "192.168.0.1/24", true},
      {"192.168.0.75", "192.168.0.1/28", false},
      {"1:2:3:4::", "1:2:3:4::/48", true},
      {"192.168.0.1", "1:2:3:4::", false},
      {"192.168.0.1/24", "192.168.0.200/24", true},
      {"10.0.0.0/8", "10.0.0.0/16", false},
      {"10.0.0.0/16", "10.0.0.0/8", true},
      {"1.2.3.4", "1.2.3.5", false},
      {"1.2.3.4", "1.2.3.4", true},
      {"255.255.255.255", "0.0.0.0/0", true},
      {"0.0.0.0/0", "0.0.0.0/0", true},
      {"0.0.0.0/0", "0.0.0.0/1", false},
      {"128.0.0.0", "0.0.0.0/1", false},
      {"127.255.255.255", "0.0.0.0/1", true},
      {"::", "::/0", true},
      {"1.2.3.4", "::/0", false},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:9/127", true},
      {"1:2:3:4:5:6:7:a", "1:2:3:4:5:6:7:9/127", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cedar::ext::is_in_range(ip(c.ip), ip(c.range)), c.in) << c.ip << " in " << c.range;
  }
}

// The full-width prefix is dropped, hex is lowercased and leading zeros in groups are removed.
// "::" replaces the longest run of two or more zero groups; a single zero group stays "0". Of
// equal runs the first wins: "1:0:0:2:0:0:3:4" prints "1::2:0:0:3:4". The longer run wins over an
// earlier one, as in "0:0:1::".
TEST(IpAddr, PrintsCanonicalTextThatParsesBack) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"10.0.0.1/32", "10.0.0.1"},
      {"10.0.0.1/8", "10.0.0.1/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"FFEE:0::/64", "ffee::/64"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"0:0:1::", "0:0:1::"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"0ab0:000c::", "ab0:c::"},
  };
  for (const auto& c : cases) {
    const IpAddr a = ip(c.in);
    const std::string text = cedar::ext::to_string(a);
    EXPECT_EQ(text, c.out) << c.in;
    // The printed text must parse back to an address equal to the one printed.
    EXPECT_EQ(ip(text.c_str()), a) << text;
  }
}

}  // namespace
