#include "base/json_write.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The high bit of each of the eight bytes that may need an escape: a control character, '"'
// or '\\'. Bytes of 0x80 and above (UTF-8) never do. A flag can be false only above a byte
// that truly needs one (a borrow runs upwards), so the lowest flag is always exact and no byte
// that needs an escape goes unflagged.
uint64_t escape_flags(uint64_t w) {
  const uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const uint64_t q = w ^ (kOnes * '"');
  const uint64_t b = w ^ (kOnes * '\\');
  const uint64_t quote = (q - kOnes) & ~q;
  const uint64_t backslash = (b - kOnes) & ~b;
  return (below_space | quote | backslash) & kHighs;
}

// The bytes an escape adds for `c`: one for a short escape, five for a \\u00xx form.
std::size_t escape_growth(unsigned char c) {
  const char e = kEscape[c];
  return e == 0 ? 0 : (e == 'u' ? 5 : 1);
}

// How many bytes the escapes add to the text. Words of eight bytes are tested at once and
// only their flagged bytes are looked at.
std::size_t escape_extra(const char* p, const char* end) {
  std::size_t extra = 0;
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    for (uint64_t flags = escape_flags(w); flags != 0; flags &= flags - 1) {
      extra += escape_growth(static_cast<unsigned char>(p[std::countr_zero(flags) / 8]));
    }
  }
  for (; p != end; ++p) extra += escape_growth(static_cast<unsigned char>(*p));
  return extra;
}

// Writes the escape of `c` at `w`; returns the position after it.
[[gnu::always_inline]] inline char* put_escaped(char* w, unsigned char c) {
  const char e = kEscape[c];
  if (e == 0) {
    *w = static_cast<char>(c);
    return w + 1;
  }
  w[0] = '\\';
  if (e != 'u') {
    w[1] = e;
    return w + 2;
  }
  const char tail[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
  std::memcpy(w + 1, tail, sizeof tail);
  return w + 6;
}

#if defined(__SSE2__)
constexpr std::size_t kSlack = 16;

// Sixteen bytes with exact masks of those that need an escape ('"', '\\' or a control
// character) and of the control characters among them, whose escape can be longer.
struct Block {
  __m128i bytes;
  unsigned escapes;
  unsigned controls;
};

Block load_block(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Unsigned v <= 0x1f exactly when max(v, 0x1f) == 0x1f.
  const __m128i limit = _mm_set1_epi8(0x1f);
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, limit), limit);
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i any = _mm_or_si128(control, _mm_or_si128(quote, backslash));
  return {v, static_cast<unsigned>(_mm_movemask_epi8(any)),
          static_cast<unsigned>(_mm_movemask_epi8(control))};
}
#else
constexpr std::size_t kSlack = 0;
#endif

// The set bits of a 16-bit mask (std::popcount is a library call without a popcnt target).
std::size_t count_bits16(unsigned m) {
  m = m - ((m >> 1) & 0x5555u);
  m = (m & 0x3333u) + ((m >> 2) & 0x3333u);
  m = (m + (m >> 4)) & 0x0f0fu;
  return (m + (m >> 8)) & 0x1fu;
}

// escape_extra, sixteen bytes at a time where it can.
std::size_t blocks_escape_extra(const char* p, const char* end) {
  std::size_t extra = 0;
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const Block b = load_block(p);
    extra += count_bits16(b.escapes);
    for (unsigned c = b.controls; c != 0; c &= c - 1) {
      extra += escape_growth(static_cast<unsigned char>(p[std::countr_zero(c)])) - 1;
    }
  }
#endif
  return extra + escape_extra(p, end);
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  // The text goes into its final place after one resize instead of an append per escape.
  const std::size_t extra = blocks_escape_extra(p, end);
  const std::size_t at = out.size();
  if (extra == 0) {
    out.resize(at + s.size() + 2);
    char* w = out.data() + at;
    *w++ = '"';
    std::memcpy(w, p, s.size());
    w[s.size()] = '"';
    return;
  }
  // Copies below may write up to kSlack bytes past the text's end; the excess is cut at the end.
  out.resize(at + s.size() + extra + 2 + kSlack);
  char* w = out.data() + at;
  *w++ = '"';
#if defined(__SSE2__)
  // A block without escapes is stored whole. In a block with escapes, each run of plain bytes
  // is copied sixteen bytes at once from a zero-padded copy of the block (the escape that
  // follows overwrites what ran over), so dense escapes cost no reload of the input.
  alignas(16) char block[32];
  _mm_store_si128(reinterpret_cast<__m128i*>(block + 16), _mm_setzero_si128());
  while (end - p >= 16) {
    const Block b = load_block(p);
    if (b.escapes == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), b.bytes);
      p += 16;
      w += 16;
      continue;
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(block), b.bytes);
    unsigned from = 0;
    for (unsigned m = b.escapes; m != 0; m &= m - 1) {
      const auto i = static_cast<unsigned>(std::countr_zero(m));
      std::memcpy(w, block + from, 16);
      w += i - from;
      w = put_escaped(w, static_cast<unsigned char>(block[i]));
      from = i + 1;
    }
    std::memcpy(w, block + from, 16);
    w += 16 - from;
    p += 16;
  }
#endif
  // Eight bytes are copied at once up to the word's first byte that needs an escape. The copy
  // may run past that byte; the escape overwrites what it wrote.
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const uint64_t flags = escape_flags(word);
    std::memcpy(w, p, sizeof word);
    if (flags == 0) {
      p += 8;
      w += 8;
      continue;
    }
    const int plain = std::countr_zero(flags) / 8;
    p += plain;
    w += plain;
    w = put_escaped(w, static_cast<unsigned char>(*p));
    ++p;
  }
  for (; p != end; ++p) w = put_escaped(w, static_cast<unsigned char>(*p));
  *w++ = '"';
  out.resize(static_cast<std::size_t>(w - out.data()));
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
