#pragma once
// How far a transfer has moved lately: the bytes a request body received, or the bytes a
// client took of its reply, over a sliding window on ServerClock. The rules that decide who
// gives way under memory pressure judge holders by this, never by whether any byte moved: one
// byte now and then keeps a transfer "alive" while it holds its memory for nothing.
#include "pep/limits/server_clock.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace qv::pep {

class Progress {
 public:
  // The granularity of the record: amounts are judged in whole steps (rounded up), and a
  // transfer may be judged up to one step more kindly than an exact count would.
  static constexpr size_t kStep = 4 * 1024;
  // How many steps back the record reaches: the largest amount a window can be asked about.
  static constexpr size_t kSteps = 16;
  static constexpr size_t kMaxJudged = kStep * kSteps;

  explicit Progress(ServerClock::time_point start = ServerClock::now()) { restart(start); }

  // Forgets the record: judged from `start`, as if nothing had moved before.
  void restart(ServerClock::time_point start) {
    start_ = start;
    total_ = 0;
  }

  // `n` more bytes moved at `now`.
  void add(size_t n, ServerClock::time_point now) {
    const uint64_t before = total_ / kStep;
    total_ += n;
    const uint64_t after = total_ / kStep;
    // Each step crossed is stamped; only the last kSteps are ever asked about.
    for (uint64_t m = std::max(before + 1, after >= kSteps ? after - kSteps + 1 : 1); m <= after;
         ++m) {
      crossed_[m % kSteps] = now;
    }
  }

  // Since when fewer than `bytes` (at most kMaxJudged) have moved: the moment the transfer
  // was last `bytes` short of what it has moved now (its start if it never moved that much).
  // Fewer than `bytes` moved in the last `window` exactly when `since(bytes) <= now - window`.
  ServerClock::time_point since(size_t bytes) const {
    const uint64_t steps = (std::min(bytes, kMaxJudged) + kStep - 1) / kStep;
    const uint64_t crossed = total_ / kStep;
    if (steps == 0) return ServerClock::time_point::max();
    if (steps > crossed) return start_;
    return crossed_[(crossed - steps + 1) % kSteps];
  }

 private:
  ServerClock::time_point start_;
  uint64_t total_ = 0;
  std::array<ServerClock::time_point, kSteps> crossed_{};  // crossing m at [m % kSteps]
};

}  // namespace qv::pep
