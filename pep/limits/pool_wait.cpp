#include "pep/limits/pool_wait.h"

namespace qv::pep::budget {

PoolWait::Ticket PoolWait::enter(size_t body) {
  std::lock_guard lock(mutex_);
  const size_t n = waiting_.load(std::memory_order_relaxed);
  // An empty room takes any one body, however large.
  if (n >= limit_ || (n > 0 && bodies_ + body > bodies_limit_)) return Ticket();
  waiting_.store(n + 1, std::memory_order_relaxed);
  bodies_ += body;
  return Ticket(this, body);
}

void PoolWait::leave(size_t bytes) {
  std::lock_guard lock(mutex_);
  waiting_.store(waiting_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  bodies_ -= bytes;
}

}  // namespace qv::pep::budget
