#include "engine/text_util.h"

#include <cstdint>

#include "base/json_decode.h"

namespace qv::engine {

namespace {

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character starting at `i`; returns its length (1 for a stray byte, which is then
// not white space).
std::size_t decode_at(std::string_view s, std::size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    const int c1 = cont(1);
    if (c1 >= 0) {
      cp = ((b0 & 0x1Fu) << 6) | static_cast<uint32_t>(c1);
      return 2;
    }
  } else if ((b0 & 0xF0) == 0xE0) {
    const int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1;
    if (c2 >= 0) {
      cp = ((b0 & 0x0Fu) << 12) | (static_cast<uint32_t>(c1) << 6) | static_cast<uint32_t>(c2);
      return 3;
    }
  } else if ((b0 & 0xF8) == 0xF0) {
    const int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1, c3 = c2 >= 0 ? cont(3) : -1;
    if (c3 >= 0) {
      cp = ((b0 & 0x07u) << 18) | (static_cast<uint32_t>(c1) << 12) |
           (static_cast<uint32_t>(c2) << 6) | static_cast<uint32_t>(c3);
      return 4;
    }
  }
  cp = 0xFFFD;
  return 1;
}

// Start of the character that ends just before `end`.
std::size_t char_start_before(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  const std::size_t lowest = end >= 4 ? end - 4 : 0;
  while (i > lowest && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp = 0;
    const std::size_t n = decode_at(s, begin, cp);
    if (!is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t start = char_start_before(s, end);
    uint32_t cp = 0;
    const std::size_t n = decode_at(s, start, cp);
    if (start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t cut = max_bytes;
  // A continuation byte at the cut means the character started earlier: back off to its start.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

void append_debug_string(std::string& out, std::string_view s) {
  out += json::quoted(s);
}

std::string debug_string(std::string_view s) {
  std::string out;
  append_debug_string(out, s);
  return out;
}

std::string debug_string_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    append_debug_string(out, list[i]);
  }
  out.push_back(']');
  return out;
}

std::string format_utc_spaced(UtcTime t) {
  std::string out = rfc3339(t, UtcSuffix::Z);
  const std::size_t tpos = out.find('T');
  if (tpos != std::string::npos) out[tpos] = ' ';
  if (!out.empty() && out.back() == 'Z') {
    out.pop_back();
    out += " UTC";
  }
  return out;
}

}  // namespace qv::engine
