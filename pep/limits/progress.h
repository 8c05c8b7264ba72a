#pragma once
// How far a transfer has moved lately: the bytes a request body received, or the bytes a
// client took of its reply, over a sliding window on ServerClock. The rules that decide who
// gives way under memory pressure judge holders by this, never by whether any byte moved: one
// byte now and then keeps a transfer "alive" while it holds its memory for nothing.
#include "pep/limits/server_clock.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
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

// A transfer that moved fewer than kStallBytes in the last kStallWindow has stalled, a request
// body as a reply its client reads: under memory pressure the stalled give way first. 16 KiB in
// 5 s is 3.2 KB/s, which any live client passes many times over, while one byte now and then
// fails it. One rule for both budgets, so that a client cannot pass one and fail the other.
inline constexpr size_t kStallBytes = 16 * 1024;
inline constexpr ServerClock::duration kStallWindow = std::chrono::seconds(5);
static_assert(kStallBytes <= Progress::kMaxJudged, "the record reaches the stalled amount");

// The bytes a transfer moved in the last window, as any thread may read them while the one
// thread that moves it goes on adding: kept in slots of a tenth of the window, each one atomic
// word that also names its slot, so that a reader never counts a slot the writer has since
// reused for a later time. What it counts covers at least the window and at most one slot more
// (a transfer is judged up to a tenth of the window more kindly than an exact count would), and
// while the clock stays within one slot it only grows.
class RecentBytes {
 public:
  static constexpr int kSlots = 10;

  explicit RecentBytes(ServerClock::duration window) : slot_(window / kSlots) {}

  // The writer's: `n` more bytes moved at `now`.
  void add(size_t n, ServerClock::time_point now) {
    const uint32_t at = slot_of(now);
    std::atomic<uint64_t>& slot = slots_[at % kRing];
    const uint64_t word = slot.load(std::memory_order_relaxed);
    const uint64_t before = (word >> 32) == at ? word & kCountMask : 0;
    slot.store(uint64_t{at} << 32 | std::min<uint64_t>(before + n, kCountMask),
               std::memory_order_relaxed);
  }

  // Any thread's: the bytes moved in the window before `now`, and any the writer has added at a
  // later moment than `now` since.
  uint64_t within(ServerClock::time_point now) const {
    const uint32_t at = slot_of(now);
    uint64_t sum = 0;
    for (const std::atomic<uint64_t>& slot : slots_) {
      const uint64_t word = slot.load(std::memory_order_relaxed);
      const auto age = static_cast<int32_t>(at - static_cast<uint32_t>(word >> 32));
      if (age >= -kSlots && age <= kSlots) sum += word & kCountMask;
    }
    return sum;
  }

  // The end of the slot `now` is in, for a record of `window`: until then no byte counted
  // leaves what `within` counts.
  static ServerClock::time_point slot_end(ServerClock::time_point now,
                                          ServerClock::duration window) {
    const ServerClock::duration slot = window / kSlots;
    return ServerClock::time_point((now.time_since_epoch() / slot + 1) * slot);
  }

 private:
  static constexpr int kRing = kSlots + 1;  // the window's slots and the one under way
  static constexpr uint64_t kCountMask = 0xffff'ffff;

  uint32_t slot_of(ServerClock::time_point t) const {
    return static_cast<uint32_t>(t.time_since_epoch() / slot_);
  }

  ServerClock::duration slot_;
  std::array<std::atomic<uint64_t>, kRing> slots_{};  // (slot << 32 | bytes), at [slot % kRing]
};

}  // namespace qv::pep
