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

namespace budget {

class PoolWait {
 public:
  // At most `count` calls, with bodies of at most `bytes` / kPoolWaitDivisor.
  PoolWait(size_t bytes, size_t count) : bodies_limit_(bytes / kPoolWaitDivisor), limit_(count) {}
  PoolWait(const PoolWait&) = delete;
  PoolWait& operator=(const PoolWait&) = delete;

  // A place among the calls waiting for a pool thread, holding a body of some bytes; given back
  // when it goes, or is reset.
  using Ticket = Place<PoolWait, size_t>;
  // A place for a call whose body of `body` bytes waits for a pool thread; empty when as many
  // wait as the limit, or their bodies would pass kPoolWaitDivisor of the budget (an empty room
  // takes any one).
  Ticket enter(size_t body);
  size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  friend Ticket;
  void leave(size_t bytes);
  const size_t bodies_limit_;
  const size_t limit_;
  std::atomic<size_t> waiting_{0};  // written under mutex_
  size_t bodies_ = 0;               // under mutex_
  std::mutex mutex_;
};

}  // namespace budget
}  // namespace qv::pep
