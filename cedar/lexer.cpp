/*
 * Turns policy text into a list of tokens in two passes. The first pass checks that the whole text
 * is valid UTF-8. The second scan skips whitespace and // comments and emits tokens that carry
 * only start and end byte offsets, then finishes with a zero-width kEof at the end of the text. A
 * character that cannot start a token ends the scan with a failure at its offset. String escapes
 * and the values of numbers are not checked here.
 */
#include "cedar/lexer.h"

#include <limits>

#include "base/text.h"
#include "cedar/parse_errors.h"

namespace cedar::detail {

qv::Expected<std::vector<Token>, Failure> lex(std::string_view src) {
  // Offsets are stored as uint32_t, so the text size is capped. Under this cap every offset,
  // including n given to kEof, fits in that type.
  if (src.size() > std::numeric_limits<uint32_t>::max() / 2)
    return failure_at(0, "policy text too large");
  // Validating UTF-8 first means the decode of a non-ASCII byte in the main loop runs on text
  // already checked, so its length is not tested there.
  for (std::size_t i = 0; i < src.size();) {
    uint32_t cp = 0;
    std::size_t len = qv::text::decode_utf8(src, i, cp);
    if (len == 0) return failure_at(i, "text is not valid UTF-8");
    i += len;
  }
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = src.size();
  auto push = [&](Tok k, std::size_t s, std::size_t e) {
    out.push_back(Token{k, static_cast<uint32_t>(s), static_cast<uint32_t>(e)});
  };
  while (i < n) {
    char c = src[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    // A comment ends before \n or \r. The break itself is skipped as whitespace on the next round.
    if (c == '/' && i + 1 < n && src[i + 1] == '/') {
      while (i < n && src[i] != '\n' && src[i] != '\r') ++i;
      continue;
    }
    // Identifiers are ASCII only, so a non-ASCII character is accepted only as White_Space, for
    // example U+00A0, which takes two bytes. Anything else fails.
    if (static_cast<unsigned char>(c) >= 0x80) {
      uint32_t cp = 0;
      std::size_t len = qv::text::decode_utf8(src, i, cp);
      // Policy text may use any White_Space character between tokens.
      if (!qv::text::is_white_space(cp)) return failure_at(i, "unexpected character");
      i += len;
      continue;
    }
    std::size_t s = i;
    if (is_ident_start(c)) {
      while (i < n && is_ident_char(src[i])) ++i;
      push(Tok::kIdent, s, i);
      continue;
    }
    // Only digits are taken: a sign becomes a separate kMinus, and the size of the value is not
    // checked here.
    if (c >= '0' && c <= '9') {
      while (i < n && src[i] >= '0' && src[i] <= '9') ++i;
      push(Tok::kInt, s, i);
      continue;
    }
    if (c == '"') {
      ++i;
      // A backslash steps over the byte after it, so \" does not end the literal. The token spans
      // both quotes. If the text ends inside the quotes, i reaches n and the literal is reported
      // as unterminated at its opening quote.
      while (i < n && src[i] != '"') {
        if (src[i] == '\\' && i + 1 < n) ++i;
        ++i;
      }
      if (i >= n) return failure_at(s, "string literal is not terminated");
      ++i;
      push(Tok::kStr, s, i);
      continue;
    }
    // Looks one byte ahead without reading past the end of the text.
    auto two = [&](char next) { return i + 1 < n && src[i + 1] == next; };
    switch (c) {
      case '?': {
        ++i;
        std::size_t ws = i;
        while (i < n && is_ident_char(src[i])) ++i;
        std::string_view name = src.substr(ws, i - ws);
        if (name != "principal" && name != "resource") {
          return failure_at(s, "unknown template slot; only ?principal and ?resource exist");
        }
        push(Tok::kSlot, s, i);
        continue;
      }
      case '(':
        push(Tok::kLParen, s, ++i);
        continue;
      case ')':
        push(Tok::kRParen, s, ++i);
        continue;
      case '[':
        push(Tok::kLBracket, s, ++i);
        continue;
      case ']':
        push(Tok::kRBracket, s, ++i);
        continue;
      case '{':
        push(Tok::kLBrace, s, ++i);
        continue;
      case '}':
        push(Tok::kRBrace, s, ++i);
        continue;
      case ',':
        push(Tok::kComma, s, ++i);
        continue;
      case ';':
        push(Tok::kSemi, s, ++i);
        continue;
      case '.':
        push(Tok::kDot, s, ++i);
        continue;
      case '@':
        push(Tok::kAt, s, ++i);
        continue;
      case '+':
        push(Tok::kPlus, s, ++i);
        continue;
      case '-':
        push(Tok::kMinus, s, ++i);
        continue;
      case '*':
        push(Tok::kStar, s, ++i);
        continue;
      case ':':
        // :: is one token; a lone : is kColon.
        if (two(':')) {
          i += 2;
          push(Tok::kColonColon, s, i);
        } else {
          push(Tok::kColon, s, ++i);
        }
        continue;
      case '=':
        if (two('=')) {
          i += 2;
          push(Tok::kEqEq, s, i);
          continue;
        }
        return failure_at(s, "'=' is not an operator; use '==' to compare");
      case '!':
        if (two('=')) {
          i += 2;
          push(Tok::kNotEq, s, i);
        } else {
          push(Tok::kBang, s, ++i);
        }
        continue;
      case '<':
        if (two('=')) {
          i += 2;
          push(Tok::kLe, s, i);
        } else {
          push(Tok::kLt, s, ++i);
        }
        continue;
      case '>':
        if (two('=')) {
          i += 2;
          push(Tok::kGe, s, i);
        } else {
          push(Tok::kGt, s, ++i);
        }
        continue;
      case '&':
        if (two('&')) {
          i += 2;
          push(Tok::kAndAnd, s, i);
          continue;
        }
        return failure_at(s, "'&' is not an operator; use '&&'");
      case '|':
        if (two('|')) {
          i += 2;
          push(Tok::kOrOr, s, i);
          continue;
        }
        return failure_at(s, "'|' is not an operator; use '||'");
      default:
        return failure_at(s, "unexpected character");
    }
  }
  // kEof is zero-width at n and always closes the list.
  push(Tok::kEof, n, n);
  return out;
}

}  // namespace cedar::detail
