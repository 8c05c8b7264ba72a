#pragma once
// Text helpers every layer shares: strict UTF-8 decoding and encoding, the Unicode White_Space
// property, blank checks and trimming, a text quoted with escapes, 128-bit integers as decimal
// text, OS error texts, hex digits.
//
// Library `qv_text`: depends on nothing but the standard library, so the Cedar engine can use
// it without pulling in the rest of base/.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::text {

// ---- UTF-8

// Decodes the well-formed UTF-8 sequence at `p` (p < end): returns its length and sets `cp`, or
// returns 0 (leaving `cp` unspecified) when the bytes there are not well-formed UTF-8:
// a continuation byte as lead, an overlong form, a surrogate, a value above U+10FFFF or a
// sequence cut short by `end`. Inline: the JSON reader and the Cedar lexer call it per byte.
inline std::size_t decode_utf8(const unsigned char* p, const unsigned char* end,
                               uint32_t& cp) noexcept {
  const uint32_t c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  const auto avail = static_cast<std::size_t>(end - p);
  auto cont = [p](std::size_t k) { return (p[k] & 0xC0u) == 0x80u; };
  if (c < 0xC2) return 0;  // a continuation byte, or the lead of an overlong 2-byte form
  if (c < 0xE0) {
    if (avail < 2 || !cont(1)) return 0;
    cp = ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    return 2;
  }
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const uint32_t c1 = p[1];
    // E0 needs A0..BF (shorter forms are overlong), ED needs 80..9F (higher ones are surrogates).
    const uint32_t lo = c == 0xE0 ? 0xA0 : 0x80;
    const uint32_t hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2)) return 0;
    cp = ((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    return 3;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const uint32_t c1 = p[1];
    // F0 needs 90..BF (shorter forms are overlong), F4 needs 80..8F (higher is past U+10FFFF).
    const uint32_t lo = c == 0xF0 ? 0x90 : 0x80;
    const uint32_t hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2) || !cont(3)) return 0;
    cp = ((c & 0x07u) << 18) | ((c1 & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    return 4;
  }
  return 0;
}

// The same for the character starting at s[i] (i < s.size()).
inline std::size_t decode_utf8(std::string_view s, std::size_t i, uint32_t& cp) noexcept {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  return decode_utf8(b + i, b + s.size(), cp);
}

// Length of the well-formed UTF-8 sequence at `p` (p < end), or 0.
inline std::size_t utf8_length(const unsigned char* p, const unsigned char* end) noexcept {
  uint32_t cp;
  return decode_utf8(p, end, cp);
}

// Whether all of `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s) noexcept;

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, uint32_t cp);

// ---- White_Space

// Whether `cp` has the Unicode White_Space property (25 code points, all in the BMP).
constexpr bool is_white_space(uint32_t cp) noexcept {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x85) return false;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Whether `s` is empty or holds only White_Space characters. Bytes that are not well-formed
// UTF-8 count as text.
bool is_blank(std::string_view s) noexcept;

// `s` without its leading and trailing White_Space characters. Bytes that are not well-formed
// UTF-8 are text, never trimmed.
std::string_view trim_white_space(std::string_view s) noexcept;

// ---- Quoting

// A text between double quotes, as messages and log lines name a text: \" \\ \0 \t \n \r,
// \u{hex} for other characters that are not printable (control characters, format characters,
// private use, noncharacters), and \x{hex} for each byte that is not UTF-8.
std::string quoted(std::string_view s);

// ---- 128-bit integers

// Decimal digits, with a leading '-' for a negative value.
void append_decimal(std::string& out, unsigned __int128 v);
void append_decimal(std::string& out, __int128 v);
std::string decimal_text(unsigned __int128 v);
std::string decimal_text(__int128 v);

// ---- OS errors

// The system's text for an errno value, then " (os error N)": "No such file or directory (os
// error 2)". Safe to call from any thread.
std::string os_error_text(int err);

// The value of one hexadecimal digit in either case, or -1.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace qv::text
