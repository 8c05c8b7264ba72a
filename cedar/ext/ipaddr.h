#pragma once
// Cedar `ipaddr`: one IPv4 or IPv6 address, or a CIDR range written as address/prefix.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "cedar/ext/error.h"

namespace cedar::ext {

enum class IpFamily : uint8_t { kV4, kV6 };

// The address exactly as written (host bits are NOT cleared by the prefix) plus the prefix
// length. IPv4 uses bytes[0..3] and leaves the rest zero. Without a "/n" suffix the prefix
// is the full width (32 or 128), so ip("10.0.0.1") == ip("10.0.0.1/32").
//
// Equality is structural: same family, same 16 bytes, same prefix. Hence
// ip("192.168.0.1/24") != ip("192.168.0.8/24") and ip("127.0.0.1") != ip("::ffff:7f00:1").
// The ordering is structural too; it has no Cedar meaning and exists for sorted containers.
struct IpAddr {
  IpFamily family = IpFamily::kV4;
  std::array<uint8_t, 16> bytes{};
  uint8_t prefix_len = 32;

  friend auto operator<=>(const IpAddr&, const IpAddr&) = default;
};

// Parses the argument of `ip("...")`:
//  - IPv4: exactly four dot-separated decimal octets 0..255, each 1..3 ASCII digits with
//    no leading zero ("010" is refused, "0" is fine).
//  - IPv6: eight ':'-separated groups of 1..4 hex digits (either case), or fewer with one
//    "::" standing for at least one zero group. Embedded IPv4 ("::ffff:1.2.3.4") and zone
//    suffixes ("%eth0") are refused.
//  - Optional "/n" with n in 0..32 (IPv4) or 0..128 (IPv6), ASCII digits only, no leading
//    zero ("/08" is refused, "/0" is fine).
// No whitespace anywhere. Errors: kInvalidFormat for anything else (never kOverflow).
qv::Expected<IpAddr, Error> parse_ip(std::string_view text);

inline bool is_ipv4(const IpAddr& ip) {
  return ip.family == IpFamily::kV4;
}
inline bool is_ipv6(const IpAddr& ip) {
  return ip.family == IpFamily::kV6;
}

// True when the whole range of `ip` lies inside 127.0.0.0/8 (IPv4) or is ::1 (IPv6).
bool is_loopback(const IpAddr& ip);

// True when the whole range of `ip` lies inside 224.0.0.0/4 (IPv4) or ff00::/8 (IPv6).
bool is_multicast(const IpAddr& ip);

// True when every address of `ip` (its prefix range) is inside the range of `range`.
// Addresses of different families are never in each other's range.
bool is_in_range(const IpAddr& ip, const IpAddr& range);

// Canonical text accepted by parse_ip and mapping back to an equal value: dotted quad, or
// RFC 5952 style IPv6 (lower case, longest run of two or more zero groups as "::", the
// leftmost on ties), with "/n" only when n is not the full width.
std::string to_string(const IpAddr& ip);

}  // namespace cedar::ext
