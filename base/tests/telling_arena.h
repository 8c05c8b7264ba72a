#pragma once
// A monotonic JSON arena that tells when it is released: tests use it to see which holder of a
// value, and which thread, lets go of the arena last.
#include <boost/json/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <cstddef>
#include <functional>
#include <utility>

namespace qv::testing {

class TellingArena final : public boost::json::memory_resource {
 public:
  // `on_release` runs in the destructor, on the thread that releases the arena.
  explicit TellingArena(std::function<void()> on_release) : on_release_(std::move(on_release)) {}
  TellingArena(const TellingArena&) = delete;
  TellingArena& operator=(const TellingArena&) = delete;
  ~TellingArena() override { on_release_(); }

 private:
  void* do_allocate(std::size_t n, std::size_t align) override { return arena_.allocate(n, align); }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    arena_.deallocate(p, n, align);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  boost::json::monotonic_resource arena_;
  std::function<void()> on_release_;
};

}  // namespace qv::testing
