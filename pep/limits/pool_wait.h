#pragma once
// The room where large bodies wait for a pool thread to parse them.
#include "pep/limits/place.h"

#include <atomic>
#include <cstddef>
#include <mutex>

namespace qv::pep {

// Besides their count (kDefaultPoolWaitLimit), no more than a quarter of the budget in their
// bodies: a flood of calls at the body limit would otherwise hold the whole budget waiting, and
// keep every body still arriving out.
inline constexpr size_t kPoolWaitDivisor = 4;
// Costly bodies (BodyShape) take at most three quarters of the room, in count and in bytes: the
// rest is kept for bodies that build little for their size, as the whole requests' share keeps
// room for light calls. A client's chains of nested arrays would otherwise fill it, sent again
// as soon as they are refused, and keep out a plain upload however long it tried.
inline constexpr size_t kCostlyPoolNumerator = 3;
inline constexpr size_t kCostlyPoolDenominator = 4;

namespace budget {

class PoolWait {
 public:
  // At most `count` calls, with bodies of at most `bytes` / kPoolWaitDivisor.
  PoolWait(size_t bytes, size_t count) : bodies_limit_(bytes / kPoolWaitDivisor), limit_(count) {}
  PoolWait(const PoolWait&) = delete;
  PoolWait& operator=(const PoolWait&) = delete;

  // A place among the calls waiting for a pool thread, holding a body of some bytes; given back
  // when it goes, or is reset.
  struct Held {
    size_t bytes = 0;
    bool costly = false;
  };
  using Ticket = Place<PoolWait, Held>;
  // A place for a call whose body of `body` bytes, `costly` in shape, waits for a pool thread;
  // empty when as many wait as the limit, or their bodies would pass kPoolWaitDivisor of the
  // budget, or a costly one would pass the costly bodies' part (kCostlyPoolNumerator). An empty
  // room takes any one.
  Ticket enter(size_t body, bool costly);
  size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  friend Ticket;
  void leave(const Held& held);
  const size_t bodies_limit_;
  const size_t limit_;
  std::atomic<size_t> waiting_{0};  // written under mutex_
  size_t bodies_ = 0;               // under mutex_
  size_t costly_ = 0, costly_bodies_ = 0;  // of them, the costly ones; under mutex_
  std::mutex mutex_;
};

}  // namespace budget
}  // namespace qv::pep
