/*
 * Admits calls to the waiting room under one lock, tallying their count and body bytes overall and
 * for costly calls. Each Ticket's leave undoes exactly what its enter added.
 */
#include "pep/limits/pool_wait.h"

namespace qv::pep::budget {

PoolWait::Ticket PoolWait::enter(size_t body, bool costly) {
  std::lock_guard lock(mutex_);
  const size_t n = waiting_.load(std::memory_order_relaxed);
  // An empty room takes any one body, however large.
  if (n >= limit_ || (n > 0 && bodies_ + body > bodies_limit_)) return Ticket();
  // Costly calls meet three quarters of both limits, divided first: with a limit of 10, 10 / 4 * 3
  // gives 6, not 7.
  if (costly && n > 0 &&
      (costly_ + 1 > limit_ / kCostlyPoolDenominator * kCostlyPoolNumerator ||
       costly_bodies_ + body > bodies_limit_ / kCostlyPoolDenominator * kCostlyPoolNumerator)) {
    return Ticket();
  }
  waiting_.store(n + 1, std::memory_order_relaxed);
  bodies_ += body;
  if (costly) {
    ++costly_;
    costly_bodies_ += body;
  }
  return Ticket(this, Held{body, costly});
}

void PoolWait::leave(const Held& held) {
  std::lock_guard lock(mutex_);
  // waiting_ is written only under mutex_, so this separate load and store cannot lose a
  // concurrent update.
  waiting_.store(waiting_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  bodies_ -= held.bytes;
  if (held.costly) {
    --costly_;
    costly_bodies_ -= held.bytes;
  }
}

}  // namespace qv::pep::budget
