#pragma once
// The clock the server's timeouts, deadlines and stall rules read: the steady clock plus an
// offset that only tests move. A test of a timeout moves the clock past it instead of sleeping
// through it, so it holds on a loaded machine and takes no wall time.
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/wait_traits.hpp>

#include <atomic>
#include <chrono>

namespace qv::pep {

namespace testing {
struct TestClock;
}

struct ServerClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ServerClock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    if (const rep frozen = frozen_.load(std::memory_order_relaxed); frozen != 0) {
      return time_point(duration(frozen));
    }
    return running();
  }

  // The same instant as `t` on the steady clock, for a deadline a steady-clock reader gave.
  static time_point from_steady(std::chrono::steady_clock::time_point t) noexcept {
    if (t == std::chrono::steady_clock::time_point::max()) return time_point::max();
    return time_point(t.time_since_epoch() + duration(offset_.load(std::memory_order_relaxed)));
  }

  // Whether a test has made the clock movable (see pep/tests/support/test_clock.h).
  static bool moved() noexcept { return moved_.load(std::memory_order_relaxed); }

 private:
  // Only tests move the clock, through TestClock, a header no production code includes.
  friend struct testing::TestClock;
  static void movable() noexcept { moved_.store(true, std::memory_order_relaxed); }
  static void advance(duration by) noexcept {
    movable();
    if (frozen_.load(std::memory_order_relaxed) != 0) {
      frozen_.fetch_add(by.count(), std::memory_order_relaxed);
    } else {
      offset_.fetch_add(by.count(), std::memory_order_relaxed);
    }
  }
  // Stops the clock where it stands, so that a test's own slowness on a loaded machine cannot
  // carry the servers past a limit it means to stay within; only advance moves it then.
  static void freeze() noexcept {
    movable();
    frozen_.store(running().time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Runs on from where it stood, never back.
  static void thaw() noexcept {
    const rep frozen = frozen_.exchange(0, std::memory_order_relaxed);
    const rep behind = frozen - running().time_since_epoch().count();
    if (frozen != 0 && behind > 0) offset_.fetch_add(behind, std::memory_order_relaxed);
  }
  static time_point running() noexcept {
    return time_point(std::chrono::steady_clock::now().time_since_epoch() +
                      duration(offset_.load(std::memory_order_relaxed)));
  }

  static inline std::atomic<rep> offset_{0};
  static inline std::atomic<rep> frozen_{0};  // 0: the clock runs
  static inline std::atomic<bool> moved_{false};
};

// How long an asio timer on ServerClock lets its thread sleep: as the steady clock says, or at
// most one slice once a test has moved the clock.
struct ServerWaitTraits {
  static constexpr ServerClock::duration kSlice = std::chrono::milliseconds(5);
  static ServerClock::duration to_wait_duration(const ServerClock::duration& d) {
    return ServerClock::moved() && d > kSlice ? kSlice : d;
  }
  static ServerClock::duration to_wait_duration(const ServerClock::time_point& t) {
    return to_wait_duration(t - ServerClock::now());
  }
};

using ServerTimer = boost::asio::basic_waitable_timer<ServerClock, ServerWaitTraits>;

}  // namespace qv::pep
