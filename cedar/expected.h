/*
 * Holds either a success value of type T (variant index 0) or an error of type E (index 1). The
 * implicit constructors let a function simply `return value;` or `return unexpected(err);`, and
 * callers test it with `if (r)` before dereferencing.
 */
#pragma once
// A value or an error, for operations that can fail in normal use (parsing, loading).
#include <utility>
#include <variant>

namespace cedar {

template <typename E>
struct Unexpected {
  E error;
};

template <typename E>
Unexpected<E> unexpected(E e) {
  return Unexpected<E>{std::move(e)};
}

template <typename T, typename E>
class Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}                // NOLINT
  Expected(Unexpected<E> err) : state_(std::in_place_index<1>, std::move(err.error)) {}  // NOLINT

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Calling this on an error throws std::bad_variant_access from std::get.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only valid when has_value() is false; otherwise std::get throws.
  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

}  // namespace cedar
