// The one polling wait of the enforcement point's tests, for a state that nothing announces.
#pragma once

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

}  // namespace qv::pep::testing
