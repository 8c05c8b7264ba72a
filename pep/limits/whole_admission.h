#pragma once
// The admission of whole requests (governed calls whose body has come whole) to the whole
// requests' share and the large place, and the room where they wait for it in turn.
#include "pep/limits/budget_counter.h"
#include "pep/limits/place.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace qv::pep {

// The whole requests' share. A governed call whose body has come whole holds its body and its
// parsed tree until the engine has decided, which for a costly call (2 MB of nested arrays)
// takes hundreds of milliseconds; ten clients sending such calls one after another would keep
// the budget spent by trees alone, and by the rule above every body still arriving would be
// refused. So whole requests, admitted or with their trees still being built, hold at most a
// quarter of the budget (kWholeShareDivisor) against the bodies still arriving: bodies are
// judged (over) as if they held no more, and the rest is theirs. A quarter holds about as many
// costly calls as the engine decides at once; a larger share only keeps trees waiting (the
// figures are in bench/README.md, with the command that measures them).
//
// Within the share, a tree is built only as far as it could be admitted (may_build_whole):
// every tree being built counts in the share with what it would hold once admitted (its body,
// its tree so far and the engine's copy of it), so that trees being built side by side do not
// spend the budget only to be cut. A request is heavy once it would hold more than a
// thirty-second of the share (kLightWholeDivisor), unless its body is not costly (BodyShape) and
// it holds at most kLightBodyMultiple times its body (a call of a few long strings, which costs
// the engine next to nothing for its size) and no more than the share heavy requests leave
// (16 MiB of the default budget's): heavy requests take at most three quarters of the
// share (kHeavyShareNumerator), so that room for light calls is never all the costly calls'. Besides the share, one request
// at a time may be built and held in the large place, however large, so that a call larger than
// the share is still decided: what trees hold stays within the share and the large place.
//
// A whole request whose tree finds no room is not refused: its building stops, what was built
// of it is freed, and it waits for room (wait_whole) with its body, building nothing meanwhile,
// until room it needs comes back or its deadline passes. The waiting calls are served per
// connection in turn, light ones first, one heavy one at a time; a call built fresh does not
// take the room or the large place before calls of its weight that wait for it. The waiting room
// is bounded by its count and by the bodies it holds (kWholeWaitDivisor of the budget): when it
// is full, a call from a connection that has fewer calls waiting than the connection with the
// most takes that connection's newest place; else a light call takes the place of the heavy
// call that needs the most, which would keep it out however long it waited; and otherwise it is
// refused at once.
inline constexpr size_t kWholeShareDivisor = 4;
inline constexpr size_t kLightWholeDivisor = 32;
inline constexpr size_t kHeavyShareNumerator = 3;
inline constexpr size_t kHeavyShareDenominator = 4;
inline constexpr size_t kWholeWaitDivisor = 4;
inline constexpr size_t kLightBodyMultiple = 5;

namespace budget {

class BodyJudge;
class WholeAdmission;

// What a tree being built holds: its room in the share, or the large place.
struct WholeBuildHeld {
  size_t body = 0;          // its request's body
  bool costly = false;      // its body's shape is costly (BodyShape)
  size_t projected = 0;     // counted in building_
  bool large = false;       // it holds the large place
  bool dispatched = false;  // it waited its turn (WholeAdmission::wait)
  bool turn = false;        // the heavy waiting calls' one turn
};

// A tree being built off the loop for a whole request: the room it takes in the share while
// it grows (may_build), or the large place, given back when it goes (or is reset) unless its
// request is admitted with it.
class WholeBuild : public Place<WholeAdmission, WholeBuildHeld> {
 public:
  WholeBuild() = default;
  // What it may hold so far in the share (none in the large place).
  size_t projected() const { return data_.projected; }
  bool costly() const { return data_.costly; }
  bool in_large_place() const { return data_.large; }

 private:
  friend class WholeAdmission;
  WholeBuild(WholeAdmission* whole, size_t body, bool costly) : Place(whole, {}) {
    data_.body = body;
    data_.costly = costly;
  }
};

// What an admitted request holds: `bytes` of the share, or the large place.
struct WholeShareHeld {
  size_t bytes = 0;
  bool large = false;
};
// A whole request's place among the admitted ones, given back when it goes (or is reset);
// empty when the request was refused.
using WholeShare = Place<WholeAdmission, WholeShareHeld>;

// A whole request waiting for room (WholeAdmission::wait).
struct WholeWaiter {
  uint64_t key = 0;
  size_t needs = 0;
  size_t body = 0;
  bool costly = false;
  bool light = false;
  bool waiting = true;  // under the admission's mutex
  // Called once, outside the admission's lock and on whatever thread gave the room back: with
  // the build that holds its room, or (evicted) when it lost its place to another connection.
  std::function<void(WholeBuild)> start;
  std::function<void()> evicted;
};
using WholeTicket = std::shared_ptr<WholeWaiter>;

// The share and the large place of one budget, and its waiting room. What they hold beyond the
// share is published to the budget's counter (Counter::hold_outside), and a request is admitted
// only once the bodies that give way to a whole body have (BodyJudge).
class WholeAdmission {
 public:
  // At most `room` requests wait.
  WholeAdmission(Counter& counter, size_t room) : counter_(counter), room_(room) {}
  WholeAdmission(const WholeAdmission&) = delete;
  WholeAdmission& operator=(const WholeAdmission&) = delete;

  // A fresh build, for a request with a body of `body` bytes, `costly` in shape, that has not
  // waited.
  WholeBuild begin_build(size_t body, bool costly) { return WholeBuild(this, body, costly); }
  // Whether the tree of `build` may grow to `projected` bytes (its body, its tree so far and the
  // engine's copy of it): within the share, or in the large place, which it takes if it is free
  // and no call waits for it, and never past the whole budget. False: its building is cut
  // short, and the request may wait for room (see kWholeShareDivisor).
  bool may_build(WholeBuild& build, size_t projected);
  // Admits the whole request whose tree `build` built, at `bytes` (its body and its parsed tree,
  // counted in the budget as they are): it keeps the room or the large place its build took.
  // Bodies that give way to a whole body are asked to (`judge`), and it is refused when none
  // can; `build` goes either way.
  WholeShare admit(WholeBuild& build, size_t bytes, BodyJudge& judge);

  // Puts a request of connection `key`, with a body of `body` bytes held while it waits, in the
  // waiting room until the share has `needs` bytes for it, or the large place (heavy ones). Null
  // when the room is full (see kWholeShareDivisor).
  WholeTicket wait(uint64_t key, size_t needs, size_t body, bool costly,
                   std::function<void(WholeBuild)> start, std::function<void()> evicted);
  // Takes the request out of the waiting room: true when it was still waiting, and so will
  // never start.
  bool cancel_wait(const WholeTicket& ticket);
  size_t waiting() const;

  // What the whole requests hold, admitted or being built, and the most they hold against
  // arriving bodies; the part of it heavy ones may take, and the most a light one holds.
  size_t held() const { return whole_held_.load(std::memory_order_relaxed); }
  size_t share() const { return counter_.limit() / kWholeShareDivisor; }
  size_t heavy_share() const { return share() / kHeavyShareDenominator * kHeavyShareNumerator; }
  size_t light_whole() const { return share() / kLightWholeDivisor; }
  // Whether a request of a body of `body` bytes, `costly` in shape, is light at `bytes`: one
  // light for its body never needs more than the share heavy ones leave, so that it never waits
  // for the large place, which is the heavy calls'.
  bool light(size_t bytes, size_t body, bool costly) const {
    return bytes <= light_whole() ||
           (!costly && bytes / kLightBodyMultiple <= body && bytes <= share() - heavy_share());
  }

 private:
  template <class, class>
  friend class Place;
  // A build or an admitted request gives its place back.
  void leave(const WholeBuildHeld& build);
  void leave(const WholeShareHeld& share);
  // Starts the waiting calls the room now fits, in turn.
  void serve_waiting();
  // The waiting calls of one weight, served per connection in turn. Under mutex_.
  struct Lane {
    std::deque<uint64_t> turns;  // connections with calls waiting, the next first
    std::unordered_map<uint64_t, std::deque<WholeTicket>> calls;
    bool empty() const { return turns.empty(); }
    const WholeTicket& next() const { return calls.at(turns.front()).front(); }
    WholeTicket pop();
    void push(WholeTicket w);
    void remove(const WholeTicket& w);
  };
  // Out of the waiting room's counts, and (unlist) out of its lane.
  void forget(const WholeTicket& w);
  void unlist(const WholeTicket& w);

  Counter& counter_;
  const size_t room_;
  mutable std::mutex mutex_;
  // What the share holds (admitted_ and building_) and the large place once admitted
  // (large_bytes_) together; what of it passes the share the counter holds outside its limit.
  // A tree being built in the large place counts as any bytes do until then: its admission is
  // judged (BodyJudge::make_room_for_whole_body) before it is counted here, which would
  // otherwise hide its own excess from the judging.
  std::atomic<size_t> whole_held_{0};  // written under mutex_
  size_t admitted_ = 0;                // in the share; under mutex_
  size_t building_ = 0;                // in the share; under mutex_
  size_t large_bytes_ = 0;             // admitted in the large place; under mutex_
  size_t share_used() const { return admitted_ + building_; }
  // After the bytes let go of, as Counter::over() reads them.
  void publish_whole() {
    const size_t whole = admitted_ + building_ + large_bytes_;
    whole_held_.store(whole, std::memory_order_relaxed);
    counter_.hold_outside(whole > share() ? whole - share() : 0);
  }
  // The large place: free, taken by a tree being built, or held by an admitted request.
  enum class Large { Free, Building, Held };
  Large large_ = Large::Free;  // under mutex_
  bool heavy_turn_ = false;    // a heavy waiting call is being built; under mutex_
  Lane light_, heavy_;         // under mutex_
  size_t waiting_ = 0, waiting_bodies_ = 0;
  std::unordered_map<uint64_t, size_t> waiting_per_key_;  // under mutex_
};

}  // namespace budget
}  // namespace qv::pep
