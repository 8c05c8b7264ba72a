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

#if !defined(__SSE2__)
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

#endif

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

// The escape of `c` escaped once more, as a JSON text carried inside a JSON string shows it:
// \" becomes \\\", \n becomes \\n, \u0001 becomes \\u0001.
[[gnu::always_inline]] inline char* put_escaped_twice(char* w, unsigned char c) {
  const char e = kEscape[c];
  if (e == 0) {
    *w = static_cast<char>(c);
    return w + 1;
  }
  w[0] = '\\';
  w[1] = '\\';
  if (e == '"' || e == '\\') {
    w[2] = '\\';
    w[3] = e;
    return w + 4;
  }
  if (e != 'u') {
    w[2] = e;
    return w + 3;
  }
  const char tail[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
  std::memcpy(w + 2, tail, sizeof tail);
  return w + 7;
}

template <bool kTwice>
[[gnu::always_inline]] inline char* put_one(char* w, unsigned char c) {
  return kTwice ? put_escaped_twice(w, c) : put_escaped(w, c);
}

// Bytes that escape_text may store past the end of the text it writes.
constexpr std::size_t kSlack = 16;
// The most output one input byte can give: \u00xx, or \\u00xx escaped twice.
template <bool kTwice>
constexpr std::size_t kWorstGrowth = kTwice ? 7 : 6;
// Long texts are escaped in pieces of this many bytes, so that the room made for the worst
// case stays small.
constexpr std::size_t kChunk = 512;

template <bool kTwice = false>
constexpr std::size_t worst_room(std::size_t n) {
  return kWorstGrowth<kTwice> * n + kSlack;
}

#if defined(__SSE2__)
// Sixteen bytes with exact masks of those that need an escape ('"', '\\' or a control
// character) and of the control characters among them, whose escape can be longer.
struct Block {
  __m128i bytes;
  unsigned escapes;
  unsigned controls;
};

Block scan_block(__m128i v) {
  // Unsigned v <= 0x1f exactly when max(v, 0x1f) == 0x1f.
  const __m128i limit = _mm_set1_epi8(0x1f);
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, limit), limit);
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i any = _mm_or_si128(control, _mm_or_si128(quote, backslash));
  return {v, static_cast<unsigned>(_mm_movemask_epi8(any)),
          static_cast<unsigned>(_mm_movemask_epi8(control))};
}

// Writes bytes [from, stop) of `block` (32 bytes, the upper 16 readable filler) escaped, where
// `escapes` and `controls` flag the bytes of that range that need one. Each run of plain bytes
// is copied sixteen at once; the escape that follows overwrites what ran over.
template <bool kTwice>
[[gnu::always_inline]] inline char* put_block(char* w, const char* block, unsigned from,
                                              unsigned stop, unsigned escapes, unsigned controls) {
  if (controls == 0) {
    // Only quotes and backslashes: backslashes go before each (one, or three when escaped
    // twice), and the next run copies the byte itself.
    for (unsigned m = escapes; m != 0; m &= m - 1) {
      const auto i = static_cast<unsigned>(std::countr_zero(m));
      std::memcpy(w, block + from, 16);
      w += i - from;
      if constexpr (kTwice) {
        std::memcpy(w, "\\\\\\", 3);
        w += 3;
      } else {
        *w++ = '\\';
      }
      from = i;
    }
  } else {
    for (unsigned m = escapes; m != 0; m &= m - 1) {
      const auto i = static_cast<unsigned>(std::countr_zero(m));
      std::memcpy(w, block + from, 16);
      w += i - from;
      w = put_one<kTwice>(w, static_cast<unsigned char>(block[i]));
      from = i + 1;
    }
  }
  std::memcpy(w, block + from, 16);
  return w + (stop - from);
}
#endif

#if defined(__SSE2__)
// escape_text for fewer than sixteen bytes: gathered into one block with a few fixed-size
// copies that overlap. Apart from the long path, it needs few registers: its callers stay cheap.
template <bool kTwice>
[[gnu::always_inline]] inline char* escape_short(char* w, const char* p, std::size_t n) {
  // The upper half is filler that the run copies read.
  alignas(16) char block[32];
  _mm_store_si128(reinterpret_cast<__m128i*>(block + 16), _mm_setzero_si128());
  _mm_store_si128(reinterpret_cast<__m128i*>(block), _mm_setzero_si128());
  if (n >= 8) {
    std::memcpy(block, p, 8);
    std::memcpy(block + n - 8, p + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(block, p, 4);
    std::memcpy(block + n - 4, p + n - 4, 4);
  } else if (n != 0) {
    block[0] = p[0];
    block[n / 2] = p[n / 2];
    block[n - 1] = p[n - 1];
  } else {
    return w;
  }
  const Block b = scan_block(_mm_load_si128(reinterpret_cast<const __m128i*>(block)));
  const unsigned in_text = (1u << n) - 1;
  return put_block<kTwice>(w, block, 0, static_cast<unsigned>(n), b.escapes & in_text,
                           b.controls & in_text);
}

// escape_text for sixteen bytes or more.
template <bool kTwice>
[[gnu::noinline]] char* escape_long(char* w, const char* p, const char* const end) {
  alignas(16) char block[32];
  _mm_store_si128(reinterpret_cast<__m128i*>(block + 16), _mm_setzero_si128());
  for (; end - p >= 16; p += 16) {
    const Block b = scan_block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (b.escapes == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), b.bytes);
      w += 16;
      continue;
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(block), b.bytes);
    w = put_block<kTwice>(w, block, 0, 16, b.escapes, b.controls);
  }
  if (p == end) return w;
  // The last sixteen bytes of the text, of which the first `done` are written already.
  const auto done = static_cast<unsigned>(16 - (end - p));
  const Block b = scan_block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16)));
  const unsigned fresh = ~((1u << done) - 1);
  _mm_store_si128(reinterpret_cast<__m128i*>(block), b.bytes);
  return put_block<kTwice>(w, block, done, 16, b.escapes & fresh, b.controls & fresh);
}
#endif

// Writes [p, end) escaped (without quotes) at `w`, which has room for worst_room(end - p)
// bytes; returns the position after the text.
template <bool kTwice = false>
[[gnu::always_inline]] inline char* escape_text(char* w, const char* p, const char* const end) {
#if defined(__SSE2__)
  const std::size_t n = static_cast<std::size_t>(end - p);
  if (n < 16) return escape_short<kTwice>(w, p, n);
  return escape_long<kTwice>(w, p, end);
#else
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
    w = put_one<kTwice>(w, static_cast<unsigned char>(*p));
    ++p;
  }
  for (; p != end; ++p) w = put_one<kTwice>(w, static_cast<unsigned char>(*p));
  return w;
#endif
}

// The text of `d` at `w` (room for kDoubleRoom bytes); returns the position after it.
constexpr std::size_t kDoubleRoom = 48;
char* put_double(char* w, double d);

void put_string_escaped(Appender& a, std::string_view s);

// The JSON text of `v`, or with kEscaped that text as it shows inside a JSON string (strings and
// names are escaped once more; numbers and literals need no escape).
template <bool kEscaped>
void write_value_as(Appender& a, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      a.append("null");
      return;
    case boost::json::kind::bool_:
      if (v.get_bool()) {
        a.append("true");
      } else {
        a.append("false");
      }
      return;
    case boost::json::kind::int64: {
      char* w = a.room(24);
      a.commit(std::to_chars(w, w + 24, v.get_int64()).ptr);
      return;
    }
    case boost::json::kind::uint64: {
      char* w = a.room(24);
      a.commit(std::to_chars(w, w + 24, v.get_uint64()).ptr);
      return;
    }
    case boost::json::kind::double_:
      a.double_value(v.get_double());
      return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      if constexpr (kEscaped) {
        put_string_escaped(a, std::string_view(s.data(), s.size()));
      } else {
        a.string(std::string_view(s.data(), s.size()));
      }
      return;
    }
    case boost::json::kind::array: {
      a.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) a.push_back(',');
        first = false;
        write_value_as<kEscaped>(a, e);
      }
      a.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      a.push_back('{');
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) a.push_back(',');
        first = false;
        const std::string_view key(m.key().data(), m.key().size());
        if constexpr (kEscaped) {
          put_string_escaped(a, key);
        } else {
          a.string(key);
        }
        a.push_back(':');
        write_value_as<kEscaped>(a, m.value());
      }
      a.push_back('}');
      return;
    }
  }
}

void write_value(Appender& a, const boost::json::value& v) { write_value_as<false>(a, v); }

// escape_text as calls of their own: a leaf call each, whatever loop calls them.
[[gnu::noinline]] char* escape_once(char* w, const char* p, const char* end) {
  return escape_text<false>(w, p, end);
}
[[gnu::noinline]] char* escape_twice(char* w, const char* p, const char* end) {
  return escape_text<true>(w, p, end);
}

// Writes `s` escaped (once or twice) after the cursor, long texts piece by piece.
template <bool kTwice>
void put_content(Appender& a, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  do {
    const std::size_t n = std::min<std::size_t>(kChunk, static_cast<std::size_t>(end - p));
    char* w = a.room(worst_room<kTwice>(n));
    a.commit(kTwice ? escape_twice(w, p, p + n) : escape_once(w, p, p + n));
    p += n;
  } while (p != end);
}

// A string literal of a JSON text, as it shows inside a JSON string.
void put_string_escaped(Appender& a, std::string_view s) {
  if (s.size() > kChunk) {
    a.append("\\\"");
    put_content<true>(a, s);
    a.append("\\\"");
    return;
  }
  char* w = a.room(worst_room<true>(s.size()) + 4);
  w[0] = '\\';
  w[1] = '"';
  w = escape_twice(w + 2, s.data(), s.data() + s.size());
  w[0] = '\\';
  w[1] = '"';
  a.commit(w + 2);
}

void write_escaped_value(Appender& a, const boost::json::value& v) {
  write_value_as<true>(a, v);
}

}  // namespace

void Appender::escaped(std::string_view s) {
  put_content<false>(*this, s);
}

void Appender::escaped_json(const boost::json::value& v) {
  write_escaped_value(*this, v);
}

void Appender::long_escaped_string(std::string_view s) {
  put_string_escaped(*this, s);
}

void Appender::grow(std::size_t n) {
  const auto at = static_cast<std::size_t>(w_ - out_.data());
  // Keep: the storage doubles. Cut: a step in proportion to what this appender wrote, or up to
  // a few pages of the capacity the string has already, whichever is more: filling room is
  // cheaper than growing again.
  std::size_t step = std::max<std::size_t>(1024, out_.size());
  if (cut_) {
    const std::size_t spare = out_.capacity() > at + n ? out_.capacity() - at - n : 0;
    step =
        std::max(std::max<std::size_t>(256, (at - begin_) / 2), std::min<std::size_t>(spare, 4096));
  }
  out_.resize(at + n + step);
  w_ = out_.data() + at;
  end_ = out_.data() + out_.size();
}

char* Appender::put_string(char* w, const char* p, std::size_t n) {
  static_assert(6 * kStringPiece + 18 >= worst_room(kStringPiece) + 2);
  *w++ = '"';
  w = escape_text(w, p, p + n);
  *w++ = '"';
  return w;
}

char* Appender::put_escaped_string(char* w, const char* p, std::size_t n) {
  static_assert(7 * kStringPiece + 24 >= worst_room<true>(kStringPiece) + 4);
  std::memcpy(w, "\\\"", 2);
  w = escape_text<true>(w + 2, p, p + n);
  std::memcpy(w, "\\\"", 2);
  return w + 2;
}

void Appender::long_string(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  push_back('"');
  while (p != end) {
    const std::size_t n = std::min<std::size_t>(kChunk, static_cast<std::size_t>(end - p));
    w_ = escape_text(room(worst_room(n)), p, p + n);
    p += n;
  }
  push_back('"');
}

void Appender::value(const boost::json::value& v) {
  write_value(*this, v);
}

void Appender::double_value(double d) {
  w_ = put_double(room(kDoubleRoom), d);
}

void write_string(std::string& out, std::string_view s) {
  // Escaped on the stack and appended in one piece: no pass to count the escapes first, and no
  // room filled in the string only to be cut off again.
  char buf[worst_room(kChunk) + 2];
  const char* p = s.data();
  const char* const end = p + s.size();
  if (s.size() <= kChunk) {
    char* w = buf;
    *w++ = '"';
    w = escape_text(w, p, end);
    *w++ = '"';
    out.append(buf, static_cast<std::size_t>(w - buf));
    return;
  }
  out.push_back('"');
  while (p != end) {
    const std::size_t n = std::min<std::size_t>(kChunk, static_cast<std::size_t>(end - p));
    out.append(buf, static_cast<std::size_t>(escape_text(buf, p, p + n) - buf));
    p += n;
  }
  out.push_back('"');
}

namespace {

char* put_double(char* w, double d) {
  if (!std::isfinite(d)) {
    std::memcpy(w, "null", 4);
    return w + 4;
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
  if (neg) *w++ = '-';
  auto put = [&w](const char* p, int n) {
    std::memcpy(w, p, static_cast<size_t>(n));
    w += n;
  };
  auto zeros = [&w](int n) {
    std::memset(w, '0', static_cast<size_t>(n));
    w += n;
  };
  int kk = exp10 + 1;  // position of the decimal point relative to the digits
  if (len <= kk && kk <= 16) {
    put(digits, len);
    zeros(kk - len);
    put(".0", 2);
  } else if (0 < kk && kk <= 16) {
    put(digits, kk);
    *w++ = '.';
    put(digits + kk, len - kk);
  } else if (-5 < kk && kk <= 0) {
    put("0.", 2);
    zeros(-kk);
    put(digits, len);
  } else {
    *w++ = digits[0];
    if (len > 1) {
      *w++ = '.';
      put(digits + 1, len - 1);
    }
    *w++ = 'e';
    w = std::to_chars(w, w + 8, kk - 1).ptr;
  }
  return w;
}

}  // namespace

void write_double(std::string& out, double d) {
  char buf[kDoubleRoom];
  out.append(buf, static_cast<std::size_t>(put_double(buf, d) - buf));
}

void write(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      write_string(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array:
    case boost::json::kind::object: {
      Appender a(out);
      write_value(a, v);
      return;
    }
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
  }
}

std::string to_string(const boost::json::value& v) {
  std::string out;
  write(out, v);
  return out;
}

}  // namespace qv::json
