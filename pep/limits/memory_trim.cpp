#include "pep/limits/memory_trim.h"

#include "pep/limits/counters.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qv::pep {

namespace {

using Clock = std::chrono::steady_clock;

// A trim walks every arena and holds each one's lock while it does: it waits until large
// releases have stopped for this long, and never runs more often than once per this period,
// so that a steady stream of large calls pays for it at most once a second.
constexpr auto kQuiet = std::chrono::milliseconds(500);
constexpr auto kMinPeriod = std::chrono::seconds(1);
// Under a steady stream of large calls that never goes quiet, a trim still comes this long after
// the first release it waits for.
constexpr auto kMaxWait = std::chrono::seconds(5);
// Some of a burst's memory is freed later than its bodies: threads that served it and leave
// when idle, caches that age. One more trim follows this long after the burst's last one.
constexpr auto kFollowUp = std::chrono::seconds(15);

// The trimmer lives as long as the process: a body may be released by any thread at any time,
// even while the process exits, so it is never destroyed and its thread never joined.
class Trimmer {
 public:
  void released() {
    std::lock_guard lock(mutex_);
    last_release_ = Clock::now();
    if (!pending_) first_pending_ = last_release_;
    pending_ = true;
    if (!started_) {
      started_ = true;
      try {
        std::thread([this] { run(); }).detach();
      } catch (...) {
        started_ = false;  // no thread: no trim, as without this class
      }
    }
    cv_.notify_one();
  }

  uint64_t trims() const { return trims_.load(std::memory_order_relaxed); }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    Clock::time_point last_trim{};
    for (;;) {
      cv_.wait(lock, [&] { return pending_; });
      // Wait for the burst to go quiet (or to have lasted a while), and for the period to pass.
      for (;;) {
        const auto at = std::max(std::min(last_release_ + kQuiet, first_pending_ + kMaxWait),
                                 last_trim + kMinPeriod);
        if (Clock::now() >= at) break;
        cv_.wait_until(lock, at);
      }
      pending_ = false;
      trim(lock);
      last_trim = Clock::now();
      if (!cv_.wait_until(lock, last_trim + kFollowUp, [&] { return pending_; })) {
        trim(lock);
        last_trim = Clock::now();
      }
    }
  }

  void trim(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
    trims_.fetch_add(1, std::memory_order_relaxed);
    lock.lock();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false;
  bool pending_ = false;
  Clock::time_point last_release_{};
  Clock::time_point first_pending_{};
  std::atomic<uint64_t> trims_{0};
};

Trimmer& trimmer() {
  static Trimmer* t = new Trimmer;
  return *t;
}

}  // namespace

void request_bytes_released(size_t n) {
  std::atomic<size_t>& released = released_request_bytes();
  size_t now = released.fetch_add(n, std::memory_order_relaxed) + n;
  // Whoever brings the total to the threshold asks, once; a racing release counts towards the
  // next request.
  if (now >= kTrimBodyThreshold && released.compare_exchange_strong(now, 0)) {
    trimmer().released();
  }
}

uint64_t memory_trims() {
  return trimmer().trims();
}

// malloc_trim gives back the free blocks inside every arena but shrinks only the main arena's
// top: another thread's arena returns its top only when a free finds it past the trim threshold,
// which glibc raises to twice the largest mmapped block freed (up to 64 MiB). After large calls'
// 16 MB tables each of the server's arenas kept up to 32 MB that no trim reached (50 clients of
// such calls left 250 to 300 MB). So both thresholds are fixed: the trim threshold at glibc's
// first value, so that a top goes back once freed, and the mmap threshold at glibc's highest,
// where its own rise would take it, so that large tables still come from the arenas rather than
// being mapped and faulted in afresh for every call (which doubled a large call's CPU). This
// holds for the whole process, the host interpreter too; an operator's own setting is kept.
void fix_allocator_thresholds() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const bool tuned =
        std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr ||
        std::getenv("MALLOC_TRIM_THRESHOLD_") != nullptr ||
        (tunables != nullptr && (std::strstr(tunables, "mmap_threshold") != nullptr ||
                                 std::strstr(tunables, "trim_threshold") != nullptr));
    if (tuned) return;
    constexpr int kMmapThreshold = 32 * 1024 * 1024;
    constexpr int kTrimThreshold = 128 * 1024;
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  });
#endif
}

}  // namespace qv::pep
