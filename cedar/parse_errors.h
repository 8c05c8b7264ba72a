#pragma once
// How the lexer and the parser fail: a message at a byte offset, turned into a ParseError (line
// and column) once, at the entry points. The lexer, the literal decoder and each step of the
// recursive descent return it.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "cedar/parser.h"

namespace cedar::detail {

struct Failure {
  std::string message;
  std::size_t offset;
};

// `return failure_at(...)` from a function whose result is a qv::Expected<T, Failure>.
inline qv::Unexpected<Failure> failure_at(std::size_t offset, std::string message) {
  return qv::unexpected(Failure{std::move(message), offset});
}

// Line and column (in characters) of a byte offset.
SourceLoc locate(std::string_view src, std::size_t offset);

ParseError to_error(std::string_view src, const Failure& f);

}  // namespace cedar::detail
