#include "pep/call_arena.h"

#include "base/handoff_pool.h"

#include <boost/json/monotonic_resource.hpp>

#include <optional>

namespace qv::pep {

namespace {

// Most governed calls fit in this; a larger one adds blocks of its own.
constexpr std::size_t kFirstBlock = handoff::kMaxPooledSize;

class CallArena final : public boost::json::memory_resource {
 public:
  CallArena() : block_(handoff::allocate(kFirstBlock)) {
    arena_.emplace(static_cast<unsigned char*>(block_), kFirstBlock);
  }
  ~CallArena() override {
    arena_.reset();  // before the block it starts in
    handoff::deallocate(block_, kFirstBlock);
  }
  CallArena(const CallArena&) = delete;
  CallArena& operator=(const CallArena&) = delete;

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    return arena_->allocate(n, align);
  }
  // Nothing is given back before the whole arena goes; a value released on another thread
  // (the engine's reply) touches nothing here.
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  void* block_;
  std::optional<boost::json::monotonic_resource> arena_;
};

}  // namespace

boost::json::storage_ptr make_call_arena() {
  return boost::json::make_shared_resource<CallArena>();
}

}  // namespace qv::pep
