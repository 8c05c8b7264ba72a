#pragma once
// Moves that leave nothing behind in their source. A moved-from JSON container keeps its memory
// resource: a moved-from copy that outlives the move can be the last holder of an arena and free
// it on whichever thread lets go of it last. Where the thread that frees an arena matters (a
// call's arena goes back to the loop that built it, a decision's to the engine's thread), the
// source of a move is rebuilt empty at once, so that only the value moved to holds the storage.
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace qv {

// Moves `from` out and leaves it empty: an optional disengaged by reset(), which destroys the
// moved-from value there and then; any other type, a JSON container for one, destroyed and
// rebuilt default-constructed, so that it holds nothing of the moved value's resource. The
// rebuild is only for a complete object or a member, never a base subobject (an optional base
// is reset instead).
template <class T>
T move_out(T& from) noexcept(std::is_nothrow_move_constructible_v<T>) {
  T out(std::move(from));
  if constexpr (requires { from.reset(); from.has_value(); }) {
    from.reset();
  } else {
    // A throw between the two would leave `from` destroyed, to be destroyed again by its owner.
    static_assert(std::is_nothrow_default_constructible_v<T>,
                  "move_out rebuilds its source: the default constructor must not throw");
    std::destroy_at(&from);
    std::construct_at(&from);
  }
  return out;
}

// An optional whose moves leave their source disengaged, the moved-from value destroyed there
// and then.
template <class T>
class EmptiedOnMove : public std::optional<T> {
 public:
  using std::optional<T>::optional;
  using std::optional<T>::operator=;

  EmptiedOnMove() = default;
  EmptiedOnMove(const EmptiedOnMove&) = default;
  EmptiedOnMove& operator=(const EmptiedOnMove&) = default;
  EmptiedOnMove(EmptiedOnMove&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
      : std::optional<T>(move_out(other.base())) {}
  EmptiedOnMove& operator=(EmptiedOnMove&& other) noexcept(
      std::is_nothrow_move_constructible_v<T>&& std::is_nothrow_move_assignable_v<T>) {
    if (this != &other) base() = move_out(other.base());
    return *this;
  }
  ~EmptiedOnMove() = default;

 private:
  std::optional<T>& base() { return *this; }
};

}  // namespace qv
