// The tests' hand on the server clock (pep/limits/server_clock.h): only tests include this
// header, so no production code can move the clock its deadlines read.
#pragma once

#include "pep/limits/server_clock.h"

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

}  // namespace qv::pep::testing
