#pragma once
// Memory for the small objects that carry a call from one thread to another: made on one thread
// (a connection's loop, an engine worker) and released on the other. With the system allocator
// such an object, freed away from the thread that made it, lands in the wrong thread's cache:
// the maker keeps allocating fresh blocks while the releaser overflows into the maker's arena,
// whose lock the two then fight over on every call. Here each block goes back to the pool of the
// thread that made it, through a lock-free list that the maker drains when its own runs dry.
//
// Blocks come in sizes that double, up to kMaxPooledSize; larger requests go to the system
// allocator. Each thread keeps at most max_cached(size) free blocks of a size, about 128 KiB
// of each; beyond that they go back to the system. A thread's pool outlives the thread: blocks
// still in flight when it ends come back to it, and the next thread to start takes it over.
#include <cstddef>
#include <new>

namespace qv::handoff {

inline constexpr std::size_t kMaxPooledSize = 32 * 1024 - alignof(std::max_align_t);

void* allocate(std::size_t size);
// `size` is the size given to allocate.
void deallocate(void* p, std::size_t size) noexcept;

// The most free blocks for requests of `size` a thread keeps.
std::size_t max_cached(std::size_t size);
// Free blocks this thread's pool holds for requests of `size` (its own, not those still on
// their way back); for tests.
std::size_t cached(std::size_t size);

// A standard allocator over the pools, for allocate_shared and Asio's handler memory.
template <class T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}  // NOLINT: converting, as allocators must
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t), "blocks are max_align_t aligned");
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(handoff::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { handoff::deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace qv::handoff
