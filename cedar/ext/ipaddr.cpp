/*
 * Parses, classifies and prints Cedar `ipaddr` values. parse_ip splits off an optional "/n", tries
 * the address as IPv4 and then as IPv6, and bounds the prefix by the family width. Each of these
 * helpers returns 16 bytes or nothing. is_loopback and is_multicast build fixed ranges with
 * make_range and defer to is_in_range, which compares the leading prefix bits. to_string rebuilds
 * the text from the bytes and appends the prefix only when it is shorter than the full width.
 */
#include "cedar/ext/ipaddr.h"

#include "base/text.h"

#include <optional>

namespace cedar::ext {
namespace {

qv::Unexpected<Error> format_error(std::string text) {
  return qv::unexpected(Error{ErrorKind::kInvalidFormat, std::move(text)});
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::optional<std::array<uint8_t, 16>> parse_v4(std::string_view s) {
  std::array<uint8_t, 16> bytes{};
  size_t pos = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    const size_t begin = pos;
    unsigned value = 0;
    // At most three digits are read per octet; a fourth digit stays unread, so for octets 0 to 2
    // the following '.' check refuses the text.
    while (pos < s.size() && is_digit(s[pos]) && pos - begin < 3) {
      value = value * 10 + static_cast<unsigned>(s[pos] - '0');
      ++pos;
    }
    const size_t len = pos - begin;
    if (len == 0 || value > 255) return std::nullopt;
    if (len > 1 && s[begin] == '0') return std::nullopt;  // "01" would read as octal elsewhere
    bytes[octet] = static_cast<uint8_t>(value);
  }
  if (pos != s.size()) return std::nullopt;  // also catches a fourth digit in an octet
  return bytes;
}

// Reads up to `limit` ':'-separated hex groups starting at `pos`; a group is only taken
// when it is complete, so a following "::" is left in place for the caller.
size_t read_groups(std::string_view s, size_t& pos, uint16_t* groups, size_t limit) {
  size_t count = 0;
  while (count < limit) {
    size_t p = pos;
    if (count > 0) {
      if (p >= s.size() || s[p] != ':') break;
      ++p;
    }
    const size_t begin = p;
    unsigned value = 0;
    // Up to five hex digits are read so that a fifth one is seen; such a group is not taken, and
    // the caller's "::" or end-of-string check then refuses the text.
    while (p < s.size() && qv::text::hex_value(s[p]) >= 0 && p - begin < 5) {
      value = value * 16 + static_cast<unsigned>(qv::text::hex_value(s[p]));
      ++p;
    }
    if (p == begin || p - begin > 4) break;
    groups[count++] = static_cast<uint16_t>(value);
    pos = p;
  }
  return count;
}

std::optional<std::array<uint8_t, 16>> parse_v6(std::string_view s) {
  uint16_t groups[8] = {};
  size_t pos = 0;
  const size_t head = read_groups(s, pos, groups, 8);
  if (head < 8) {
    // With fewer than eight groups a "::" must follow right here, so "1:2" is refused. A leading
    // "::" gives head 0, because the first read finds ':' rather than a hex digit.
    if (s.substr(pos, 2) != "::") return std::nullopt;
    pos += 2;
    // "::" covers at least one zero group, so at most 7 - head groups may follow it.
    uint16_t tail[7] = {};
    const size_t tail_count = read_groups(s, pos, tail, 7 - head);
    // Tail groups go to the end of the array, and the zeros from the initializer fill the gap:
    // "1::2" gives groups 1,0,0,0,0,0,0,2.
    for (size_t i = 0; i < tail_count; ++i) groups[8 - tail_count + i] = tail[i];
  }
  // Refuses anything left over, such as a second "::", a zone suffix or an extra group.
  if (pos != s.size()) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xff);
  }
  return bytes;
}

std::optional<uint8_t> parse_prefix(std::string_view s, unsigned max) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  // Same leading-zero rule as for octets: "08" is refused and "0" is accepted.
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return static_cast<uint8_t>(value);
}

unsigned width(IpFamily family) {
  return family == IpFamily::kV4 ? 32 : 128;
}

// Whether the first `bits` bits of a and b agree.
bool same_leading_bits(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b,
                       unsigned bits) {
  size_t i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  if (bits == 0) return true;
  // Keeps the top `bits` bits of the partial byte: with bits 4 the mask is 0xf0, so 239 (0xef)
  // agrees with 224 (0xe0).
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
  return (a[i] & mask) == (b[i] & mask);
}

IpAddr make_range(IpFamily family, std::array<uint8_t, 16> bytes, uint8_t prefix) {
  return IpAddr{family, bytes, prefix};
}

}  // namespace

qv::Expected<IpAddr, Error> parse_ip(std::string_view text) {
  // Mixing ':' and '.' would be IPv4 embedded in IPv6, which Cedar does not accept.
  const bool has_colon = text.find(':') != std::string_view::npos;
  const bool has_dot = text.find('.') != std::string_view::npos;
  if (has_colon && has_dot) return format_error("IPv4 embedded in IPv6 is not supported");

  std::string_view addr = text;
  std::optional<std::string_view> prefix_text;
  if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    prefix_text = text.substr(slash + 1);
  }

  IpAddr ip;
  if (auto v4 = parse_v4(addr)) {
    ip.family = IpFamily::kV4;
    ip.bytes = *v4;
  } else if (auto v6 = parse_v6(addr)) {
    ip.family = IpFamily::kV6;
    ip.bytes = *v6;
  } else {
    return format_error("not a valid IPv4 or IPv6 address");
  }

  // Without a suffix the prefix is the full width, 32 or 128, which to_string leaves out again.
  ip.prefix_len = static_cast<uint8_t>(width(ip.family));
  if (prefix_text) {
    const auto prefix = parse_prefix(*prefix_text, width(ip.family));
    if (!prefix) return format_error("invalid CIDR prefix length");
    ip.prefix_len = *prefix;
  }
  return ip;
}

bool is_in_range(const IpAddr& ip, const IpAddr& range) {
  return ip.family == range.family && range.prefix_len <= ip.prefix_len &&
         same_leading_bits(ip.bytes, range.bytes, range.prefix_len);
}

bool is_loopback(const IpAddr& ip) {
  if (ip.family == IpFamily::kV4) {
    return is_in_range(ip, make_range(IpFamily::kV4, {127}, 8));
  }
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  return is_in_range(ip, make_range(IpFamily::kV6, one, 128));
}

bool is_multicast(const IpAddr& ip) {
  if (ip.family == IpFamily::kV4) {
    return is_in_range(ip, make_range(IpFamily::kV4, {224}, 4));
  }
  return is_in_range(ip, make_range(IpFamily::kV6, {0xff}, 8));
}

std::string to_string(const IpAddr& ip) {
  std::string out;
  if (ip.family == IpFamily::kV4) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      out += std::to_string(ip.bytes[i]);
    }
  } else {
    uint16_t groups[8];
    for (size_t i = 0; i < 8; ++i) {
      groups[i] = static_cast<uint16_t>((ip.bytes[2 * i] << 8) | ip.bytes[2 * i + 1]);
    }
    // Longest run of zero groups (length >= 2) becomes "::".
    size_t best_begin = 8, best_len = 0;
    for (size_t i = 0; i < 8;) {
      if (groups[i] != 0) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < 8 && groups[j] == 0) ++j;
      // Strict '>' keeps the earlier run when lengths are equal, so the leftmost longest run wins.
      if (j - i > best_len) {
        best_begin = i;
        best_len = j - i;
      }
      i = j;
    }
    if (best_len < 2) best_begin = 8;
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < 8; ++i) {
      if (i == best_begin) {
        out += "::";
        // Together with the loop's own increment this skips the whole run: for
        // 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5, so output resumes at group 7,
        // giving "2001:db8::1".
        i += best_len - 1;
        continue;
      }
      // No ':' right after "::", which already ends in one.
      if (i > 0 && i != best_begin + best_len) out += ':';
      const uint16_t g = groups[i];
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned nibble = (g >> shift) & 0xf;
        // Leading zero nibbles are dropped but the last nibble is always written, so 0x0db8 prints
        // "db8" and 0 prints "0".
        if (nibble != 0 || started || shift == 0) {
          out += kHex[nibble];
          started = true;
        }
      }
    }
  }
  if (ip.prefix_len != width(ip.family)) {
    out += '/';
    out += std::to_string(ip.prefix_len);
  }
  return out;
}

}  // namespace cedar::ext
