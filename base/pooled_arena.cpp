/*
 * Wraps a boost::json monotonic_resource that starts in one block taken from the hand-off pool,
 * capped at kMaxPooledSize, and takes further blocks from upstream. Deallocation does nothing, so
 * memory is released only when the last storage_ptr lets go of the arena.
 */
#include "base/pooled_arena.h"

#include "base/handoff_pool.h"

#include <boost/json/monotonic_resource.hpp>

#include <optional>
#include <utility>

namespace qv::handoff {

namespace {

class PooledArena final : public boost::json::memory_resource {
 public:
  // size_ is initialised before block_ because the fields are declared in that order, and block_
  // needs the capped size.
  PooledArena(std::size_t first_block, boost::json::storage_ptr upstream)
      : size_(first_block < kMaxPooledSize ? first_block : kMaxPooledSize),
        block_(handoff::allocate(size_)) {
    arena_.emplace(static_cast<unsigned char*>(block_), size_, std::move(upstream));
  }
  ~PooledArena() override {
    arena_.reset();  // before the block it starts in
    // The same capped size that was allocated is returned, since the pool is handed the size.
    handoff::deallocate(block_, size_);
  }
  PooledArena(const PooledArena&) = delete;
  PooledArena& operator=(const PooledArena&) = delete;

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    return arena_->allocate(n, align);
  }
  // A value released on another thread touches nothing here.
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  // Two arenas are equal only when they are the same object.
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  std::size_t size_;
  void* block_;
  std::optional<boost::json::monotonic_resource> arena_;
};

}  // namespace

boost::json::storage_ptr make_pooled_arena(std::size_t first_block,
                                           boost::json::storage_ptr upstream) {
  return boost::json::make_shared_resource<PooledArena>(first_block, std::move(upstream));
}

}  // namespace qv::handoff
