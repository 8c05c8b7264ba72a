/*
 * Decodes the body of a string token in one pass, copying plain bytes and translating each
 * backslash escape into the bytes it stands for. Without `pattern` the bytes are appended to
 * `out`; with it, each byte is pushed onto `pat->elems`, where a star byte becomes the wildcard.
 * Each failure reports an absolute offset, formed by adding `base` to the position in `body`.
 */
#include "cedar/unescape.h"

#include "base/text.h"
#include "cedar/parse_errors.h"

namespace cedar::detail {

qv::Expected<void, Failure> unescape(std::string_view body, std::size_t base, bool pattern,
                                     std::string* out, Pattern* pat) {
  std::string tmp;
  // In a pattern a star is the wildcard however it is written (`*`, `\x2a`, `\u{2a}`): only
  // `\*` makes a literal star, and that one does not come through here.
  auto emit_bytes = [&](std::string_view bytes) {
    if (pattern) {
      for (unsigned char b : bytes)
        pat->elems.push_back(b == '*' ? Pattern::kStar : static_cast<int16_t>(b));
    } else {
      out->append(bytes);
    }
  };
  std::size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    // A raw carriage return is rejected and only the `\r` escape produces one; the error points at
    // the byte itself.
    if (c == '\r')
      return failure_at(base + i, "a carriage return in a string literal must be written \\r");
    if (c != '\\') {
      emit_bytes(std::string_view(&body[i], 1));
      ++i;
      continue;
    }
    // Every escape error points at the backslash, even when the bad digit or brace is further on.
    std::size_t at = base + i;
    // A backslash as the last byte has nothing to escape.
    if (i + 1 >= body.size()) return failure_at(at, "incomplete escape sequence");
    char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'n':
        emit_bytes("\n");
        break;
      case 'r':
        emit_bytes("\r");
        break;
      case 't':
        emit_bytes("\t");
        break;
      case '\\':
        emit_bytes("\\");
        break;
      case '0':
        emit_bytes(std::string_view("\0", 1));
        break;
      case '\'':
        emit_bytes("'");
        break;
      case '"':
        emit_bytes("\"");
        break;
      case '*':
        if (!pattern) return failure_at(at, "'\\*' is only allowed in `like` patterns");
        // Pushed directly rather than through emit_bytes, which would turn this byte into
        // Pattern::kStar.
        pat->elems.push_back(static_cast<int16_t>('*'));
        break;
      case 'x': {
        if (i + 2 > body.size()) return failure_at(at, "'\\x' needs two hex digits");
        int hi = qv::text::hex_value(body[i]);
        int lo = qv::text::hex_value(body[i + 1]);
        if (hi < 0 || lo < 0) return failure_at(at, "'\\x' needs two hex digits");
        int v = hi * 16 + lo;
        // For example `\x41` gives 65 ('A'), while `\x80` fails here.
        if (v > 0x7F) return failure_at(at, "'\\x' escapes are limited to ASCII (at most \\x7F)");
        i += 2;
        char ch = static_cast<char>(v);
        emit_bytes(std::string_view(&ch, 1));
        break;
      }
      case 'u': {
        // As in Rust: one to six hex digits, with underscores allowed after the first digit.
        if (i >= body.size() || body[i] != '{')
          return failure_at(at, "'\\u' must be followed by '{'");
        ++i;
        uint32_t cp = 0;
        int digits = 0;
        while (i < body.size() && body[i] != '}') {
          if (body[i] == '_' && digits > 0) {
            ++i;
            continue;
          }
          int h = qv::text::hex_value(body[i]);
          if (h < 0 || digits == 6) return failure_at(at, "'\\u{...}' takes one to six hex digits");
          cp = cp * 16 + static_cast<uint32_t>(h);
          ++digits;
          ++i;
        }
        if (i >= body.size() || digits == 0)
          return failure_at(at, "'\\u{...}' takes one to six hex digits");
        ++i;  // '}'
        // Surrogates and values past 0x10FFFF have no UTF-8 form.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          return failure_at(at, "'\\u{...}' is not a Unicode scalar value");
        }
        tmp.clear();
        qv::text::append_utf8(tmp, cp);
        emit_bytes(tmp);
        break;
      }
      default:
        return failure_at(at, "unknown escape sequence");
    }
  }
  return {};
}

}  // namespace cedar::detail
