#include "base/json_write.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace qv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0 = no escape; otherwise the short escape letter, or 'u' for \u00xx.
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

void write_integer(std::string& out, auto v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes needs an escape: a control character, '"' or '\\'. Bytes
// of 0x80 and above (UTF-8) never do.
bool word_needs_escape(uint64_t w) {
  const uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const uint64_t q = w ^ (kOnes * '"');
  const uint64_t b = w ^ (kOnes * '\\');
  const uint64_t quote = (q - kOnes) & ~q;
  const uint64_t backslash = (b - kOnes) & ~b;
  return ((below_space | quote | backslash) & kHighs) != 0;
}

// How many bytes the escapes add to `s`: one for a short escape, five for \\u00xx. Plain
// words of eight bytes are skipped whole.
std::size_t escape_extra(const char* p, const char* end) {
  std::size_t extra = 0;
  auto count = [&extra](char c) {
    const char e = kEscape[static_cast<unsigned char>(c)];
    extra += e == 0 ? 0 : (e == 'u' ? 5 : 1);
  };
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if (!word_needs_escape(w)) continue;
    for (int i = 0; i < 8; ++i) count(p[i]);
  }
  for (; p != end; ++p) count(*p);
  return extra;
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  // The text goes into its final place after one resize instead of an append per escape.
  const std::size_t extra = escape_extra(begin, end);
  const std::size_t at = out.size();
  out.resize(at + s.size() + extra + 2);
  char* w = out.data() + at;
  *w++ = '"';
  if (extra == 0) {
    std::memcpy(w, begin, s.size());
    w += s.size();
  } else {
    for (const char* p = begin; p != end; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      const char e = kEscape[c];
      if (e == 0) {
        *w++ = static_cast<char>(c);
      } else if (e == 'u') {
        const char text[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        std::memcpy(w, text, sizeof text);
        w += sizeof text;
      } else {
        w[0] = '\\';
        w[1] = e;
        w += 2;
      }
    }
  }
  *w = '"';
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // Shortest round-trip digits, laid out as decimal for moderate exponents and as
  // d.ddde<exp> otherwise (no '+' sign), always showing a fraction or an exponent.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  bool neg = mant.front() == '-';
  if (neg) mant.remove_prefix(1);
  char digits[24];
  int len = 0;
  for (char c : mant)
    if (c != '.') digits[len++] = c;
  if (neg) out.push_back('-');
  int kk = exp10 + 1;  // position of the decimal point relative to the digits
  if (len <= kk && kk <= 16) {
    out.append(digits, static_cast<size_t>(len));
    out.append(static_cast<size_t>(kk - len), '0');
    out.append(".0");
  } else if (0 < kk && kk <= 16) {
    out.append(digits, static_cast<size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<size_t>(len - kk));
  } else if (-5 < kk && kk <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, static_cast<size_t>(len));
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<size_t>(len - 1));
    }
    out.push_back('e');
    write_integer(out, kk - 1);
  }
}

void write(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("null");
      return;
    case boost::json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      return;
    case boost::json::kind::int64:
      write_integer(out, v.get_int64());
      return;
    case boost::json::kind::uint64:
      write_integer(out, v.get_uint64());
      return;
    case boost::json::kind::double_:
      write_double(out, v.get_double());
      return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      write_string(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, e);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, std::string_view(m.key().data(), m.key().size()));
        out.push_back(':');
        write(out, m.value());
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_string(const boost::json::value& v) {
  std::string out;
  write(out, v);
  return out;
}

}  // namespace qv::json
