#pragma once
#include <algorithm>
#include <cstddef>
#include <vector>

namespace cedar {

// Storage for the elements of sets and records under construction on this thread, so that
// each costs only the allocation of its own block. A builder marks the top, pushes its
// elements, moves them out and gives the room back when its mark goes; a nested builder works
// above its parent's elements, so nesting needs no more than the stack discipline. Positions,
// not pointers, survive a nested push (the storage may move). The capacity stays between
// uses, unless one large value grew it past kKeepBytes.
template <class T>
class ScratchMark {
 public:
  static constexpr std::size_t kKeepBytes = 64 * 1024;

  ScratchMark() : items_(storage()), start_(items_.size()) {}
  ScratchMark(const ScratchMark&) = delete;
  ScratchMark& operator=(const ScratchMark&) = delete;
  ~ScratchMark() {
    items_.resize(start_);
    if (start_ == 0 && items_.capacity() * sizeof(T) > kKeepBytes) std::vector<T>().swap(items_);
  }

  std::vector<T>& items() { return items_; }
  // Room for `n` more items at once, where the builder knows how many it will push: a large
  // set or record then takes its room once rather than doubling to it, which would hold up to
  // three times its elements at the last step (the old room and the new) and keep twice.
  void reserve(std::size_t n) {
    const std::size_t needed = items_.size() + n;
    if (needed > items_.capacity()) items_.reserve(std::max(needed, 2 * items_.capacity()));
  }
  // The elements pushed since the mark.
  T* data() { return items_.data() + start_; }
  std::size_t size() const { return items_.size() - start_; }

 private:
  static std::vector<T>& storage() {
    thread_local std::vector<T> items;
    return items;
  }
  std::vector<T>& items_;
  std::size_t start_;
};

}  // namespace cedar
