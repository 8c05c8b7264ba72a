#pragma once
// One warning line per interval for a flood of like events: the event that finds the interval
// passed writes the line, with what has added up since the last; the others only add to it. A
// line per event would let a flood of refusals flood the log as well.
#include "pep/limits/server_clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qv::pep {

class WarningGate {
 public:
  // True for exactly one caller once `interval` has passed since the last true, and for the first
  // caller ever; by ServerClock.
  bool due(std::chrono::milliseconds interval) {
    const int64_t now = ServerClock::now().time_since_epoch() / std::chrono::milliseconds(1);
    int64_t last = last_ms_.load(std::memory_order_relaxed);
    if (last != kNever && now - last < interval.count()) return false;
    return last_ms_.compare_exchange_strong(last, now);
  }

 private:
  static constexpr int64_t kNever = INT64_MIN;
  std::atomic<int64_t> last_ms_{kNever};
};

}  // namespace qv::pep
