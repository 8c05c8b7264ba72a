/*
 * Converts a byte offset into a line and a character column, and turns a lexer or parser Failure
 * into a ParseError, which prints as line:column: message.
 */
#include "cedar/parse_errors.h"

#include <algorithm>

namespace cedar {

namespace detail {

SourceLoc locate(std::string_view src, std::size_t offset) {
  SourceLoc loc;
  loc.offset = std::min(offset, src.size());
  for (std::size_t i = 0; i < loc.offset; ++i) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    if (c == '\n') {
      ++loc.line;
      loc.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++loc.column;
    }
  }
  return loc;
}

ParseError to_error(std::string_view src, const Failure& f) {
  return ParseError{f.message, locate(src, f.offset)};
}

}  // namespace detail

std::string ParseError::to_string() const {
  return std::to_string(loc.line) + ":" + std::to_string(loc.column) + ": " + message;
}

}  // namespace cedar
