#pragma once
// How the lexer and the parser fail: a message at a byte offset, thrown deep in the recursive
// descent and turned into a ParseError (line and column) once, at the entry points.
#include <cstddef>
#include <string>
#include <string_view>

#include "cedar/parser.h"

namespace cedar::detail {

struct Failure {
  std::string message;
  std::size_t offset;
};

[[noreturn]] void fail_at(std::size_t offset, std::string message);

// Line and column (in characters) of a byte offset.
SourceLoc locate(std::string_view src, std::size_t offset);

ParseError to_error(std::string_view src, const Failure& f);

}  // namespace cedar::detail
