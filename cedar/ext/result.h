#pragma once
// Outcome of an extension operation: a value, or an error saying why there is none.
#include <string>
#include <utility>
#include <variant>

namespace cedar::ext {

// Why an extension operation produced no value. The evaluator turns any of these into a
// Cedar evaluation error; the kind lets it tell malformed input apart from range problems.
enum class ErrorKind {
  kInvalidFormat,  // the string is not one the constructor accepts
  kOverflow,       // the mathematically correct result does not fit in the value's range
};

struct Error {
  ErrorKind kind;
  std::string message;  // short English explanation, meant for users
};

// A value of type T or an Error. Small on purpose: the evaluator unwraps it immediately.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Precondition: ok().
  const T& value() const { return std::get<0>(state_); }
  const T& operator*() const { return value(); }
  const T* operator->() const { return &value(); }

  // Precondition: !ok().
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace cedar::ext
