/*
 * Implements the text helpers declared in the header: whole-text UTF-8 validation and encoding,
 * quoting with escapes, White_Space trimming, 128-bit decimal digits and OS error texts. Quoting
 * and trimming rely on the header's inline decoder, and the bytes it refuses are either kept as
 * text or escaped one at a time.
 */
#include "base/text.h"

#include <string.h>

#include <charconv>

namespace qv::text {

namespace {

void append_hex_escape(std::string& out, char prefix, uint32_t cp) {
  out += '\\';
  out += prefix;
  out += '{';
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
  out.append(buf, r.ptr);
  out += '}';
}

// Characters shown escaped besides the control characters: format characters, separators
// other than the space, private use and noncharacters.
bool printable(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xAD || cp == 0x34F || cp == 0x61C || cp == 0x180E) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFB)) return false;
  // Masking catches the last two code points of every plane, e.g. 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xF0000) return false;                   // supplementary private use planes
  if (cp >= 0xE0000 && cp <= 0xE0FFF) return false;  // tags and variation selectors
  return true;
}

}  // namespace

bool valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Steps one sequence at a time. One refused sequence makes the whole text invalid, and empty
    // text is valid.
    const std::size_t n = utf8_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For U+00E9: 0xC0 | 3 gives 0xC3, and 0x80 | 0x29 gives 0xA9.
    const char b[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, sizeof b);
  } else if (cp < 0x10000) {
    const char b[] = {static_cast<char>(0xE0 | (cp >> 12)),
                      static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                      static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, sizeof b);
  } else {
    const char b[] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, sizeof b);
  }
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    std::size_t len = decode_utf8(s, i, cp);
    // A byte that starts no well-formed sequence is escaped alone, and decoding resumes at the
    // next byte, so a cut sequence gives one escape per byte.
    if (len == 0) {
      append_hex_escape(out, 'x', static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0:
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (printable(cp)) {
          // Printable characters are copied as their original bytes, which are well-formed because
          // they decoded.
          out.append(s.substr(i, len));
        } else {
          append_hex_escape(out, 'u', cp);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

// Length of the White_Space character at s[i], or 0 when none starts there.
std::size_t white_space_at(std::string_view s, std::size_t i) noexcept {
  uint32_t cp = 0;
  const std::size_t n = decode_utf8(s, i, cp);
  return n != 0 && is_white_space(cp) ? n : 0;
}

}  // namespace

bool is_blank(std::string_view s) noexcept {
  return trim_white_space(s).empty();
}

std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = white_space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // White_Space characters are at most 3 bytes long: try each start that could end at `end`.
    std::size_t n = 0;
    // Only a character whose decoded length is exactly len counts, so only a character that ends
    // at `end` is removed. Limiting len to end - begin keeps the tail from reaching back past the
    // trimmed head. For example, "x" followed by U+3000 fails at lengths 1 and 2, where
    // continuation bytes start, and matches at 3.
    for (std::size_t len = 1; len <= 3 && len <= end - begin && n == 0; ++len) {
      if (white_space_at(s, end - len) == len) n = len;
    }
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

void append_decimal(std::string& out, unsigned __int128 v) {
  char buf[40];  // 2^128 - 1 has 39 digits
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  out.append(p, buf + sizeof buf);
}

void append_decimal(std::string& out, __int128 v) {
  // Negated as unsigned: -v overflows for the smallest value.
  if (v < 0) out.push_back('-');
  // Unsigned negation wraps modulo 2^128 and gives the magnitude even for the smallest value,
  // which becomes 2^127.
  append_decimal(out,
                 v < 0 ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v));
}

std::string decimal_text(unsigned __int128 v) {
  std::string out;
  append_decimal(out, v);
  return out;
}

std::string decimal_text(__int128 v) {
  std::string out;
  append_decimal(out, v);
  return out;
}

std::string os_error_text(int err) {
  // strerror may share one buffer between threads; the GNU strerror_r does not.
  char buf[256];
  // The GNU form returns a pointer to the text, which may be buf or a string of its own, and that
  // text is copied into out at once.
  std::string out = ::strerror_r(err, buf, sizeof buf);
  out += " (os error ";
  out += std::to_string(err);
  out += ')';
  return out;
}

}  // namespace qv::text
