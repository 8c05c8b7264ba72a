#pragma once
// Policy text to tokens. Tokens keep byte offsets into the text rather than copies of it.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace cedar::detail {

enum class Tok : uint8_t {
  kEof,
  kIdent,
  kInt,
  kStr,
  kSlot,  // ?principal or ?resource
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kLBrace,
  kRBrace,
  kComma,
  kSemi,
  kColon,
  kColonColon,
  kDot,
  kAt,
  kEqEq,
  kNotEq,
  kLt,
  kLe,
  kGt,
  kGe,
  kAndAnd,
  kOrOr,
  kBang,
  kMinus,
  kPlus,
  kStar,
};

struct Token {
  Tok kind;
  uint32_t start;
  uint32_t end;
};

inline bool is_ident_start(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool is_ident_char(char c) {
  return is_ident_start(c) || (c >= '0' && c <= '9');
}

struct Failure;

// The whole text's tokens, ending with one kEof; the failure at the first character or literal
// that cannot start a token.
qv::Expected<std::vector<Token>, Failure> lex(std::string_view src);

}  // namespace cedar::detail
