// The one polling wait of the enforcement point's tests, for a state that nothing announces,
// and its form that moves the server clock while it waits.
#pragma once

#include "pep/tests/support/test_clock.h"

#include <chrono>
#include <thread>

namespace qv::pep::testing {

// Whether `pred()` comes to hold within `limit`, asking every `every`. The limit only ends a
// wait for what never comes: a test never waits on it for something to happen.
template <class P>
bool eventually(P&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// Moves the server clock forward past `limit` again and again until `done()` holds (or for at
// most 10 s): a deadline armed at any moment meanwhile comes due, however late the server arms
// it. A timer armed before TestClock::movable() sleeps its whole wait regardless, so a suite
// that moves the clock calls movable() before it starts its servers.
template <class P>
bool advance_until(P done, std::chrono::milliseconds limit) {
  TestClock::movable();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    TestClock::advance(limit + std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qv::pep::testing
