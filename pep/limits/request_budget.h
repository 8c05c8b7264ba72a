#pragma once
// One bound, for the whole process, on the request bytes it holds before the engine or the
// upstream has them: bodies being read (h2: streams whose body has not ended), large bodies
// waiting for a pool thread, the parsed trees of bodies, and for a governed call the engine's
// working copy of its context until the engine lets go of it. Without it, clients that send
// bodies and then stall, or leave, or send bodies whose trees and copies take many times their
// size, could make the process hold any amount.
#include "pep/limits/progress.h"
#include "pep/limits/server_clock.h"

#include <boost/json/storage_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qv::pep {

// 256 MiB: the process is a sidecar that shares its host, so its request memory stays modest.
// That is about 128 bodies at the 2 MiB limit being read at once. A large governed call counts
// its body, its tree as the allocator takes it and the engine's copy (engine_working_copy): for
// 2 MB of arguments about 3.5 times the body (a few long strings), 11 (many short members), 17
// (chains of objects 100 deep) and 61 (chains of arrays 100 deep, the densest: a tree node for
// every two bytes), as runtime/bench/large_call_memory prints them; so the budget holds some 12
// calls of 2 MB of short members waiting or being decided, 8 of chains of objects, or 2 of the
// densest. A body counts what has arrived of it (its buffer grows as its bytes come), never
// what its head declares.
//
// Which bodies may take the budget past its limit: only one that never waits holding bytes is
// never refused, one that arrives whole in one read (with its head, or in the first read that
// brings any of it). Such a body is bounded by the read (16 KiB), and it goes to the handler at
// once, so it is held for no client's pace. A connection's first read is as large as any other,
// so this does not depend on which read of its connection a body comes in, on either protocol.
// Nor does it depend on pipelining: while an HTTP/1.1 request is answered nothing more is read
// from its socket, and what came past its end in the read that ended it (at most that read) is
// kept by its connection outside the budget, for its next request. Counted, such bytes on enough
// connections would spend the budget with nothing that can give way (they wait on no client
// pace, only on the reply), and keep every waiting body out; held outside it they cost one read
// a connection, a bound the connections themselves (a descriptor each, and for a held call an
// upstream one too) keep.
// Every body that has to wait for more bytes holding some, however small, is refused when it
// grows while the budget is spent and no body can give way to it (HTTP/1.1: the
// budget's refusal and the connection closes; h2: REFUSED_STREAM). A body is judged as soon as
// it is known to wait (the end of the read that left it short), so what the process holds
// beyond the budget is at most one read per I/O thread, and one per HTTP/1.1 connection whose
// request is being answered, whatever the number of streams: a small body exempt in however
// many reads would let 15,000 connections each hold 64 KiB (1 GB), or 300 h2 connections of 128
// streams 2.4 GB, for as long as they like.
// The tree of a call read on its connection's loop counts too (past its arena's first block,
// for a body over 1 KiB), but like its body it is never refused: it came in one read. Besides
// those reads, beyond the budget are only the trees of governed calls of at most 1 KiB (each
// some tens of KiB at the most, a thousand at most waiting for the engine), and what the
// engine's decision takes of a call whose tree fits its arena's first block.
inline constexpr size_t kDefaultRequestBudget = size_t{256} << 20;
// Large bodies waiting for a pool thread: the pool has half the cores, and parsing a body near
// the limit takes some tens of milliseconds, so beyond this many the wait alone passes a second.
inline constexpr size_t kDefaultPoolWaitLimit = 128;
// And no more than a quarter of the budget in their bodies: a flood of calls at the body limit
// would otherwise hold the whole budget waiting, and keep every body still arriving out.
inline constexpr size_t kPoolWaitDivisor = 4;

// Who gives way under pressure (make_room): the body that asks for room (the asker) takes it
// from bodies that move more slowly than it, so that a body keeps its bytes only by moving as
// fast as the bodies it would keep out. Paces are bytes per kStallWindow (by ServerClock),
// judged by what arrived (RecentBytes, Progress), never by whether any byte came:
//
// Stalled first: a body that received fewer than kStallBytes in the last kStallWindow gives way
// to any asker, the most stalled (the longest since it last had that much) first. 16 KiB in 5 s
// is 3.2 KB/s: a client uploading at any rate a person would call slow (a phone link gives tens
// of KB/s) passes it many times over, and a body at 300 KB/s passes it every 55 ms; a trickle
// that keeps a connection open one byte at a time, or a body whose client stopped, fails it
// within 5 s. The window is long enough that a short pause of a live client (a retransmission,
// a scheduling hiccup) does not count, and short enough that memory under pressure comes back
// within seconds.
//
// Then the slower: while the budget is still spent, a body that received fewer bytes in the
// last kStallWindow than the asker's pace gives way, the one with the fewest for each byte it
// holds first: it holds the most for the least progress. A body at least as fast as the asker
// keeps its bytes, whatever it holds, and no fixed line decides: any line can be sat just
// above (a body parked at 2 MiB that sends 70 KiB every 5 s), and such a body gives way to
// every faster call.
//
// The asker's pace: once its body has been arriving for kStallWindow, what it received in the
// last kStallWindow, as it is judged itself (two bodies of the same pace keep theirs from each
// other). Before that, what it has shown: its body's bytes over the time since its first one,
// scaled to the window, the time counted as at least kPaceFloor: a first read of 16 KiB shows
// 800 KiB per 5 s (160 KiB/s), an upload at 300 KB/s shows about 1.5 MB per 5 s from its second
// read on. From the body's first byte, not the head's: a client that pauses between the two
// (one that waits for 100 Continue, or for the reply to the request before) is not moving
// its body then, and a 10 MB/s body sent 3 s after its head would otherwise show 27 KB per 5 s.
// A body whose pace is unknown (no watch, or no byte of it yet) is owed nothing but the stalled;
// a client that waits to be asked for its body (make_room_to_ask) is asked for it when bodies
// slower than a first read could make room, and its body judged from its first byte on.
// A body that has come whole (the parsed tree of a large call: make_room_for_whole_body)
// counts as faster than any body still arriving: it waits on no client any more, only on the
// engine, and lets go of everything when its call ends; holding it back for a body that is
// still arriving would let the slowest client decide. Each such ask costs its sender a whole
// body, and frees no more than its tree needs.
//
// A body watched for less than kStallWindow is never judged: it has not had the time to show
// its pace. A body that holds nothing is not judged either: it has nothing to give. The rule is
// only asked when the budget is spent: until then a slow body keeps its bytes, and only the
// per-read body limit ends it.
//
// What it costs to keep others out. A body is refused only when the budget is spent by bodies
// that do not give way to it: watched for less than 5 s, or at least as fast as it. A body
// holds at most 2 MiB (the body limit), so one that moves at r has received all it holds
// within the last 5 s + 2 MiB / r: holding a share H of the budget against askers of pace r
// means sending at least H / (5 s + 2 MiB / r), without pause, and a body that moves fast is
// soon whole and handed on. An upload of 1.5 MB at 300 KB/s shows its least pace at its first
// read, 160 KiB/s: to refuse it, the whole 256 MiB must be held by bodies moving at 160 KiB/s
// or younger than 5 s, 256 MiB every 17.8 s (5 s + 12.8 s), about 15 MB/s on at least 128
// connections. To hold the whole budget against a whole body, where only youth keeps bytes,
// is to send it afresh every 5 s: 51 MiB/s (54 MB/s), some 26 new bodies of 2 MiB a second.
// With lines fixed at 16 and 64 KiB per 5 s instead, 128 bodies at 70 KiB per 5 s
// (1.75 MiB/s) would hold it against everyone.
//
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
// thirty-second of the share (kLightWholeDivisor): heavy requests take at most three quarters of
// the share (kHeavyShareNumerator), so that room for light calls (a 200 KB call of a string, which
// costs the engine next to nothing) is never all the costly calls'. Besides the share, one request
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
// most takes that connection's newest place, and otherwise is refused at once.
inline constexpr ServerClock::duration kPaceFloor = std::chrono::milliseconds(100);
inline constexpr size_t kWholeShareDivisor = 4;
inline constexpr size_t kLightWholeDivisor = 32;
inline constexpr size_t kHeavyShareNumerator = 3;
inline constexpr size_t kHeavyShareDenominator = 4;
inline constexpr size_t kWholeWaitDivisor = 4;

// The detail of the 408 that ends a stalled or slower HTTP/1.1 body (after "Failed to buffer
// the request body: "): to its client both mean that it did not keep up.
inline constexpr std::string_view kStalledBodyDetail = "stalled while request memory was short";

class BodyWatch;
class BudgetLease;

class RequestBudget : public std::enable_shared_from_this<RequestBudget> {
 public:
  explicit RequestBudget(size_t bytes = kDefaultRequestBudget,
                         size_t pool_waiting = kDefaultPoolWaitLimit)
      : limit_(bytes), pool_limit_(pool_waiting) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // The one every server of the process shares unless it is given another (tests are).
  static std::shared_ptr<RequestBudget> process();

  size_t limit() const { return limit_; }
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  // The process holds more than the budget: whatever would add to it is refused. Bytes of
  // stalled bodies that are being ended no longer count: they are on their way back. An ended
  // body lets go of its bytes before its promise (unwatch), and the promise is read here first:
  // once its promise is seen gone its bytes are seen gone too, so they are never counted as
  // held and not coming back, which would refuse a request for bytes already given back. (Read
  // the other way round, the budget may look within for a moment, and admit one read more.)
  // Whole requests' bytes beyond their share do not count here (see kWholeShareDivisor), and
  // they too are read before the bytes: a tree freed before its call's place goes (a call
  // refused by its checks, or relayed unread) lets go of its bytes first and publishes the
  // smaller excess after them, so that once the excess is seen gone the bytes are too; read the
  // other way round, the old bytes with the new excess would refuse a body for bytes already
  // given back. A decided call gives its place back before its tree's bytes: seen between the
  // two, the tree counts as held outside the share, which it then is.
  bool over() const {
    const size_t reclaiming = reclaiming_.load(std::memory_order_acquire);
    const size_t excess = whole_excess();
    return held() > limit_ + reclaiming + excess;
  }
  // When the budget is spent, takes bytes back from the bodies that give way to the asker (see
  // kStallBytes): the stalled, the most stalled first, then those slower than it, the fewest
  // bytes for what they hold first, until it is within its limit again or none is left. Each
  // is asked to end (its connection answers 408 and closes, or resets its h2 stream), and one
  // warning tells how many and how many bytes. `asking`, the body of the request that needs the
  // room, is judged by the pace it has shown and is never one of them; without one (or before
  // it is watched) only the stalled give way. True when the budget is within its limit.
  bool make_room(const BodyWatch* asking = nullptr);
  // The same for a request whose body has come whole (a large call's parsed tree): faster than
  // any body still arriving.
  bool make_room_for_whole_body();
  // For a request whose client waits to be asked for its body (HTTP/1.1 `Expect: 100-continue`),
  // which has shown no pace yet: the stalled give way to it as to any asker; past them, true
  // when bodies slower than a first read of `first_read` bytes hold enough to bring the budget
  // within its limit, though none of them is ended for it now (a client that is asked and sends
  // nothing would end them for the price of a head). Its body then takes the room from them at
  // its first read that waits, by the pace it shows. False: its body would be refused at any
  // pace, and is not asked for.
  bool make_room_to_ask(const BodyWatch* asking, size_t first_read);
  // Counted whatever the total: a request's bytes are taken first and judged after, at points
  // where a refusal can be given.
  void take(size_t n) {
    const size_t now = held_.fetch_add(n, std::memory_order_relaxed) + n;
    size_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  // The most the budget has held since the last reset_peak (for tests and figures).
  size_t peak() const { return peak_.load(std::memory_order_relaxed); }
  void reset_peak() { peak_.store(held(), std::memory_order_relaxed); }
  // Large releases ask for the allocator's free pages to be returned.
  void give(size_t n);

  // A place among the calls waiting for a pool thread, holding a body of `bytes`; given back
  // when it goes, or is reset.
  class PoolPlace {
   public:
    PoolPlace() = default;
    PoolPlace(PoolPlace&& o) noexcept
        : budget_(std::exchange(o.budget_, nullptr)), bytes_(o.bytes_) {}
    PoolPlace& operator=(PoolPlace&& o) noexcept {
      if (this != &o) {
        reset();
        budget_ = std::exchange(o.budget_, nullptr);
        bytes_ = o.bytes_;
      }
      return *this;
    }
    PoolPlace(const PoolPlace&) = delete;
    PoolPlace& operator=(const PoolPlace&) = delete;
    ~PoolPlace() { reset(); }
    explicit operator bool() const { return budget_ != nullptr; }
    void reset() {
      if (budget_) std::exchange(budget_, nullptr)->leave_pool(bytes_);
    }

   private:
    friend class RequestBudget;
    PoolPlace(RequestBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
    RequestBudget* budget_ = nullptr;  // outlived by the budget: servers hold it
    size_t bytes_ = 0;
  };
  // A place for a call whose body of `body` bytes waits for a pool thread; empty when as many
  // wait as the pool's limit, or their bodies would pass kPoolWaitDivisor of the budget (an
  // empty room takes any one).
  PoolPlace enter_pool_wait(size_t body = 0);

  // A tree being built off the loop for a whole request: the room it takes in the share while
  // it grows (may_build_whole), or the large place, given back when it goes (or is reset) unless
  // its request is admitted with it.
  class WholeBuild {
   public:
    WholeBuild() = default;
    WholeBuild(WholeBuild&& o) noexcept
        : budget_(std::exchange(o.budget_, nullptr)),
          projected_(o.projected_),
          large_(o.large_),
          dispatched_(o.dispatched_),
          turn_(o.turn_) {}
    WholeBuild& operator=(WholeBuild&& o) noexcept {
      if (this != &o) {
        reset();
        budget_ = std::exchange(o.budget_, nullptr);
        projected_ = o.projected_;
        large_ = o.large_;
        dispatched_ = o.dispatched_;
        turn_ = o.turn_;
      }
      return *this;
    }
    WholeBuild(const WholeBuild&) = delete;
    WholeBuild& operator=(const WholeBuild&) = delete;
    ~WholeBuild() { reset(); }
    explicit operator bool() const { return budget_ != nullptr; }
    void reset() {
      if (budget_) std::exchange(budget_, nullptr)->leave_build(*this);
    }
    // What it may hold so far in the share (none in the large place).
    size_t projected() const { return projected_; }
    bool in_large_place() const { return large_; }

   private:
    friend class RequestBudget;
    explicit WholeBuild(RequestBudget* budget) : budget_(budget) {}
    RequestBudget* budget_ = nullptr;  // outlived by the budget: servers hold it
    size_t projected_ = 0;             // counted in building_
    bool large_ = false;               // it holds the large place
    bool dispatched_ = false;          // it waited its turn (wait_whole)
    bool turn_ = false;                // the heavy waiting calls' one turn
  };
  // A fresh build, for a request that has not waited.
  WholeBuild begin_whole_build() { return WholeBuild(this); }
  // Whether the tree of `build` may grow to `projected` bytes (its body, its tree so far and the
  // engine's copy of it): within the share, or in the large place, which it takes if it is free
  // and no call waits for it, and never past the whole budget. False: its building is cut
  // short, and the request may wait for room (see kWholeShareDivisor).
  bool may_build_whole(WholeBuild& build, size_t projected);

  // A whole request's place among the admitted ones: `bytes` of the share (its body and its
  // parsed tree, counted in the budget as they are), or the large place, given back when it
  // goes (or is reset); empty when the request was refused.
  class WholeShare {
   public:
    WholeShare() = default;
    WholeShare(WholeShare&& o) noexcept
        : budget_(std::exchange(o.budget_, nullptr)), bytes_(o.bytes_), large_(o.large_) {}
    WholeShare& operator=(WholeShare&& o) noexcept {
      if (this != &o) {
        reset();
        budget_ = std::exchange(o.budget_, nullptr);
        bytes_ = o.bytes_;
        large_ = o.large_;
      }
      return *this;
    }
    WholeShare(const WholeShare&) = delete;
    WholeShare& operator=(const WholeShare&) = delete;
    ~WholeShare() { reset(); }
    explicit operator bool() const { return budget_ != nullptr; }
    void reset() {
      if (budget_) std::exchange(budget_, nullptr)->leave_whole(bytes_, large_);
    }

   private:
    friend class RequestBudget;
    WholeShare(RequestBudget* budget, size_t bytes, bool large)
        : budget_(budget), bytes_(bytes), large_(large) {}
    RequestBudget* budget_ = nullptr;  // outlived by the budget: servers hold it
    size_t bytes_ = 0;
    bool large_ = false;  // it holds the large place
  };
  // Admits the whole request whose tree `build` built, at `bytes`: it keeps the room or the
  // large place its build took. Bodies that give way to a whole body are asked to
  // (make_room_for_whole_body), and it is refused when none can; `build` goes either way.
  WholeShare admit_whole(WholeBuild& build, size_t bytes);

  // A whole request waiting for room (wait_whole).
  struct WholeWaiter {
    uint64_t key = 0;
    size_t needs = 0;
    size_t body = 0;
    bool light = false;
    bool waiting = true;  // under whole_mutex_
    // Called once, outside the budget's lock and on whatever thread gave the room back: with
    // the build that holds its room, or (evicted) when it lost its place to another connection.
    std::function<void(WholeBuild)> start;
    std::function<void()> evicted;
  };
  using WholeTicket = std::shared_ptr<WholeWaiter>;
  // Puts a request of connection `key`, with a body of `body` bytes held while it waits, in the
  // waiting room until the share has `needs` bytes for it, or the large place (heavy ones). Null
  // when the room is full (see kWholeShareDivisor).
  WholeTicket wait_whole(uint64_t key, size_t needs, size_t body,
                         std::function<void(WholeBuild)> start, std::function<void()> evicted);
  // Takes the request out of the waiting room: true when it was still waiting, and so will
  // never start.
  bool cancel_wait(const WholeTicket& ticket);
  size_t whole_waiting() const;
  // What the whole requests hold, admitted or being built, and the most they hold against
  // arriving bodies; the part of it heavy ones may take, and the most a light one holds.
  size_t whole_held() const { return whole_held_.load(std::memory_order_relaxed); }
  size_t whole_share() const { return limit_ / kWholeShareDivisor; }
  size_t heavy_share() const { return whole_share() / kHeavyShareDenominator * kHeavyShareNumerator; }
  size_t light_whole() const { return whole_share() / kLightWholeDivisor; }
  size_t pool_waiting() const { return pool_waiting_.load(std::memory_order_relaxed); }
  // Bodies being received that the budget watches now, and the bytes received in all by the
  // bodies it has watched, before and after the watch began (for tests and figures). Only
  // bodies that waited for more bytes holding some are watched: one that arrives whole in one
  // read is in neither.
  size_t watched() const;
  uint64_t body_bytes_received() const { return received_.load(std::memory_order_relaxed); }

  // A JSON storage whose allocations count in this budget until they are freed, on whatever
  // thread: a parsed tree costs what it really takes, however its shape. It is counted in the
  // budget in whole granules of kGranule bytes.
  // `bytes`, when given, reads what the storage's values hold, as the allocator takes it.
  static constexpr size_t kGranule = 64 * 1024;
  class CountedBytes {
   public:
    CountedBytes() = default;
    size_t operator()() const { return live_ ? live_->load(std::memory_order_relaxed) : 0; }

   private:
    friend class RequestBudget;
    explicit CountedBytes(std::shared_ptr<const std::atomic<size_t>> live)
        : live_(std::move(live)) {}
    std::shared_ptr<const std::atomic<size_t>> live_;
  };
  boost::json::storage_ptr counted_storage(CountedBytes* bytes = nullptr);

 private:
  const size_t limit_;
  const size_t pool_limit_;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> peak_{0};
  std::atomic<size_t> pool_waiting_{0};  // written under pool_mutex_
  size_t pool_bodies_ = 0;                // under pool_mutex_
  std::mutex pool_mutex_;
  void leave_pool(size_t bytes);

  size_t whole_excess() const {
    const size_t whole = whole_held_.load(std::memory_order_acquire);
    return whole > whole_share() ? whole - whole_share() : 0;
  }
  void leave_whole(size_t bytes, bool large);
  void leave_build(WholeBuild& build);
  // Starts the waiting calls the room now fits, in turn.
  void serve_waiting();
  // The waiting calls of one weight, served per connection in turn. Under whole_mutex_.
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
  mutable std::mutex whole_mutex_;
  // What the share holds (admitted_ and building_) and the large place once admitted
  // (large_bytes_) together, as over() reads them. A tree being built in the large place counts
  // as any bytes do until then: its admission is judged (make_room_for_whole_body) before it is
  // counted here, which would otherwise hide its own excess from the judging.
  std::atomic<size_t> whole_held_{0};  // written under whole_mutex_
  size_t admitted_ = 0;                // in the share; under whole_mutex_
  size_t building_ = 0;                // in the share; under whole_mutex_
  size_t large_bytes_ = 0;             // admitted in the large place; under whole_mutex_
  size_t share_used() const { return admitted_ + building_; }
  void publish_whole() {
    whole_held_.store(admitted_ + building_ + large_bytes_, std::memory_order_release);
  }
  // The large place: free, taken by a tree being built, or held by an admitted request.
  enum class Large { Free, Building, Held };
  Large large_ = Large::Free;  // under whole_mutex_
  bool heavy_turn_ = false;    // a heavy waiting call is being built; under whole_mutex_
  Lane light_, heavy_;         // under whole_mutex_
  size_t waiting_ = 0, waiting_bodies_ = 0;
  std::unordered_map<uint64_t, size_t> waiting_per_key_;  // under whole_mutex_

  friend class BodyWatch;
  // One body being received, as make_room sees it. `held`, `stall_since`, `shown` and `recent`
  // are written by the body's own thread (from `progress`, which only it touches), and read
  // once each by make_room into the copy it judges; `ended` and `promised` are written under
  // the mutex; `watched_at` is set before the body is watched, and `began` only by its own
  // thread, which alone reads it.
  struct Watched {
    std::atomic<size_t> held{0};
    // Since when fewer than kStallBytes have arrived.
    std::atomic<ServerClock::rep> stall_since{0};
    // The body's bytes since its first, and those of the last kStallWindow.
    std::atomic<uint64_t> shown{0};
    RecentBytes recent{kStallWindow};
    // When its body's first byte came, once one has (body_began): only its pace as an asker,
    // asked on its own thread, reads it.
    ServerClock::time_point began;
    bool body_began = false;
    ServerClock::time_point watched_at;
    Progress progress;
    std::function<void()> end;
    std::atomic<bool> ended{false};
    size_t promised = 0;  // counted in reclaiming_ while it is being ended
    void publish();
    // As an asker (see kStallBytes): bytes per kStallWindow.
    uint64_t pace(ServerClock::time_point now) const;
  };
  // `end_slower`: false to end only the stalled, and answer whether the slower could make room.
  bool give_way(const Watched* asking, uint64_t pace, ServerClock::time_point now,
                bool end_slower = true);
  void watch(Watched* w);
  // `let_go`: bytes of the body's lease given back with it.
  void unwatch(Watched* w, size_t let_go = 0);
  mutable std::mutex watch_mutex_;
  std::unordered_set<Watched*> watched_;
  // Bytes of bodies being ended that they still hold.
  std::atomic<size_t> reclaiming_{0};
  // The last refusal that left the budget spent, so that a flood of refusals does not scan
  // every body each time: until a moment (whole milliseconds of ServerClock, in the high bits),
  // no asker of a pace up to a bound (whole KiB per window, in the low kRefusedPaceBits) can find
  // a body to give way; 0: none. One word, so that the two are never read from two refusals.
  static constexpr int kRefusedPaceBits = 24;
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> received_{0};
  // The warning of bodies ended: at most one per kWarningInterval of ServerClock, telling what
  // was ended since the last one; a judging ends a body or two and comes once per read that
  // waits, so under pressure one line each would flood the log.
  void warn_ended(size_t bodies, size_t slow, size_t freed, ServerClock::time_point now);
  static constexpr int64_t kNeverWarned = INT64_MIN;
  static constexpr std::chrono::milliseconds kWarningInterval = std::chrono::seconds(10);
  std::atomic<int64_t> last_warning_ms_{kNeverWarned};
  std::atomic<uint64_t> unwarned_bodies_{0};
  std::atomic<uint64_t> unwarned_slow_{0};
  std::atomic<uint64_t> unwarned_bytes_{0};
};

// A body being received, known to its budget so that it can be ended when it stalls, or is
// slower than a body that needs its room, while the budget is spent. Lives on its connection's
// thread; given up (reset) once the body has arrived or is dropped, after its lease has let go
// of the bytes. A connection makes one once a body waits for more bytes holding some (the end
// of the read that left it short), the moment from which the body is judged, and before it asks
// for room, so that it asks with the pace it has shown; one that arrives whole in one read
// never takes the budget's lock.
class BodyWatch {
 public:
  BodyWatch() = default;
  // `end` asks the body's connection to end it; it may be called on any thread and must only
  // post the work to the connection's loop. `arrived` and `held`: what the body had received
  // and held before it was watched (its head may hold bytes before any of its body came);
  // `began`, when the first of those `arrived` bytes came (now if unset). Its pace as an asker
  // is shown from its body's first byte (see kStallBytes): one watched before any came takes
  // it from the first byte that arrives.
  BodyWatch(std::shared_ptr<RequestBudget> budget, std::function<void()> end, size_t arrived = 0,
            size_t held = 0, std::optional<ServerClock::time_point> began = std::nullopt);
  BodyWatch(BodyWatch&& o) noexcept : budget_(std::move(o.budget_)), w_(std::move(o.w_)) {}
  BodyWatch& operator=(BodyWatch&& o) noexcept {
    if (this != &o) {
      reset();
      budget_ = std::move(o.budget_);
      w_ = std::move(o.w_);
    }
    return *this;
  }
  BodyWatch(const BodyWatch&) = delete;
  BodyWatch& operator=(const BodyWatch&) = delete;
  ~BodyWatch() { reset(); }

  // `n` more bytes have come; the body now holds `held` bytes of the budget.
  void arrived(size_t n, size_t held);
  // The budget has asked for this body to end.
  bool ended() const { return w_ && w_->ended.load(std::memory_order_relaxed); }
  bool active() const { return w_ != nullptr; }
  // Gives up the watch; a body that goes with its bytes lets go of them here, with `lease`, in
  // one step, so that the budget never counts them gone while still promised back.
  void reset();
  void release(BudgetLease& lease);

 private:
  friend class RequestBudget;
  std::shared_ptr<RequestBudget> budget_;
  std::unique_ptr<RequestBudget::Watched> w_;
};

// Appends to a body buffer that grows with what arrives: by doubling, but never beyond
// `expected` (its declared length, or the body limit) unless the bytes themselves need it, so
// that its capacity, which is what the budget counts, stays within twice what has arrived.
void append_arrived(std::string& body, std::string_view data, size_t expected);

// Bodies up to this size are small: once whole they leave the budget as the handler takes them
// (a large one stays counted, with its parsed tree, until its last holder lets go).
inline constexpr size_t kSmallRequestBody = 64 * 1024;

// What the engine holds for a governed call beyond its tree while it decides, for a tree that
// holds `tree_bytes` (CountedBytes): the call's context is its tree (the arguments move into
// it, and it moves into the engine's job and then into the decision's details), and the one
// more form the engine makes of it is Cedar's, for as long as the policies are evaluated, with
// what every decision takes besides (some 20 to 30 KiB). Cedar's form is made in place, node
// for node (a set or record in a block of its own, a long string once more), so it follows the
// tree's shape: runtime/bench/large_call_memory measures it, for bodies of 2 KB to 1.9 MB, at
// 0.01 times the tree (one chain of arrays 100 deep repeated: a repeat is let go at once) to
// 1.0 (the same chains in turns, long strings, integers), 0.6 (deep objects), 0.8 (many short
// members) and 1.2 (members with long names). Half as much again as the tree, and 32 KiB,
// bounds them all; the tool exits 1 when a shape goes past what is counted. It is counted from
// the moment the tree is known, whether the call is being decided or waits for a worker, so
// that a call is admitted only with room for its decision.
inline constexpr size_t kEngineCopyMultiple = 3;
inline constexpr size_t kEngineCopyDivisor = 2;
inline constexpr size_t kEngineCallBytes = 32 * 1024;
size_t engine_working_copy(size_t tree_bytes);

// Bytes held in a budget by one request, given back when the lease goes or is reset.
class BudgetLease {
 public:
  BudgetLease() = default;
  explicit BudgetLease(std::shared_ptr<RequestBudget> budget) : budget_(std::move(budget)) {}
  BudgetLease(BudgetLease&& o) noexcept
      : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
  BudgetLease& operator=(BudgetLease&& o) noexcept {
    if (this != &o) {
      reset();
      budget_ = std::move(o.budget_);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;
  ~BudgetLease() { reset(); }

  // The request now holds `bytes` (more or fewer than before).
  void hold(size_t bytes);
  size_t bytes() const { return bytes_; }
  bool over() const { return budget_ && budget_->over(); }
  void reset() { hold(0); }

 private:
  friend class BodyWatch;
  std::shared_ptr<RequestBudget> budget_;
  size_t bytes_ = 0;
};

// A whole request body and its lease: the bytes stay counted until the last holder of the body
// lets go of it, wherever that is.
std::shared_ptr<const std::string> held_body(std::string body, BudgetLease lease);

}  // namespace qv::pep
