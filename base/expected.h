#pragma once
// A value or an error: the one result type of the tree for operations that can fail in normal
// use (parsing, loading, checking). Its interface follows C++23's std::expected, so that moving
// to the standard type once the toolchain has it is a rename.
//
// Header only, with no dependency beyond the standard library: it belongs with qv_text, so the
// Cedar engine can use it too.
#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

// The error alternative, wrapped so that a return statement says which side it fills.
template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E e) : error_(std::move(e)) {}

  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

// `return qv::unexpected(why);` Arrays decay, so a string literal becomes a const char* that
// converts to the Expected's error type (std::string, say).
template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

template <typename T, typename E>
class [[nodiscard]] Expected {
  static_assert(!std::is_reference_v<T> && !std::is_reference_v<E>);

 public:
  using value_type = T;
  using error_type = E;

  // Implicit from anything T is implicitly built from, as std::expected is.
  template <typename U = T>
    requires std::constructible_from<T, U> && (!std::is_same_v<std::remove_cvref_t<U>, Expected>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>)
  explicit(!std::is_convertible_v<U, T>) Expected(U&& v)  // NOLINT(google-explicit-constructor)
      : state_(std::in_place_index<0>, std::forward<U>(v)) {}

  template <typename G>
    requires std::constructible_from<E, const G&>
  Expected(const Unexpected<G>& e)  // NOLINT(google-explicit-constructor)
      : state_(std::in_place_index<1>, e.error()) {}
  template <typename G>
    requires std::constructible_from<E, G>
  Expected(Unexpected<G>&& e)  // NOLINT(google-explicit-constructor)
      : state_(std::in_place_index<1>, std::move(e).error()) {}

  template <typename... Args>
  explicit Expected(std::in_place_t, Args&&... args)
      : state_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Preconditions: has_value() for the value accessors, !has_value() for error().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::move(std::get<0>(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::move(std::get<1>(state_)); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> state_;
};

// Success carries nothing: for checks and for steps that only fill in something they were given.
template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <typename G>
    requires std::constructible_from<E, const G&>
  Expected(const Unexpected<G>& e)  // NOLINT(google-explicit-constructor)
      : error_(std::in_place, e.error()) {}
  template <typename G>
    requires std::constructible_from<E, G>
  Expected(Unexpected<G>&& e)  // NOLINT(google-explicit-constructor)
      : error_(std::in_place, std::move(e).error()) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  // Precondition: !has_value().
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;  // empty while it succeeded
};

}  // namespace qv
