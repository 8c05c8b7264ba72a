#pragma once
// Why an extension operation produced no value: the error side of its qv::Expected results.
#include <string>

#include "base/expected.h"

namespace cedar::ext {

// The evaluator turns any of these into a Cedar evaluation error; the kind lets it tell
// malformed input apart from range problems.
enum class ErrorKind {
  kInvalidFormat,  // the string is not one the constructor accepts
  kOverflow,       // the mathematically correct result does not fit in the value's range
};

struct Error {
  ErrorKind kind;
  std::string message;  // short English explanation, meant for users
};

}  // namespace cedar::ext
