// The tests' hand on the server clock (pep/limits/server_clock.h): only tests include this
// header, so no production code can move the clock its deadlines read.
#pragma once

#include "pep/limits/server_clock.h"

#include <boost/asio/io_context.hpp>

#include <chrono>

namespace qv::pep::testing {

struct TestClock {
  // A test that moves the clock calls movable() before it arms the timers it moves past: from
  // then on timers wait in short slices, so each sees a move within one slice.
  static void movable() noexcept { ServerClock::movable(); }
  // Moves the clock of every server in the process forward.
  static void advance(ServerClock::duration by) noexcept { ServerClock::advance(by); }

  // While it lives, the clock stands still but for advance: a phase that must stay within a
  // limit of the servers' does so however long the machine takes to run it.
  class Frozen {
   public:
    Frozen() { ServerClock::freeze(); }
    ~Frozen() { ServerClock::thaw(); }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;
  };
};

// Runs `loop` until every timer due on the server clock has fired, and then what their handlers
// posted: a probe due now fires in the same look at the timers as every timer due before it.
// Under a Frozen clock a timer not yet due stays armed however long the machine takes, so what
// has not fired is known not to be due. False if the probe did not fire (within 30 s), or if
// the handlers never ran out (a timer armed again and again for now).
inline bool run_due(boost::asio::io_context& loop) {
  ServerTimer probe(loop);
  probe.expires_at(ServerClock::now());
  bool fired = false;
  probe.async_wait([&](const boost::system::error_code&) { fired = true; });
  loop.restart();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fired && std::chrono::steady_clock::now() < until) {
    loop.run_one_for(std::chrono::milliseconds(100));
  }
  const bool probed = fired;
  probe.cancel();  // its handler runs below if it had not
  constexpr int kMaxHandlers = 100000;
  int ran = 0;
  while (ran < kMaxHandlers && loop.poll_one() > 0) ++ran;
  loop.restart();
  return probed && ran < kMaxHandlers;
}

}  // namespace qv::pep::testing
