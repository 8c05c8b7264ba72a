#pragma once
// The judging of bodies being received while the request budget is spent: who gives way to
// whom (BodyJudge), and a body as it is judged (BodyWatch).
#include "pep/limits/body_shape.h"
#include "pep/limits/budget_counter.h"
#include "pep/limits/progress.h"
#include "pep/limits/server_clock.h"
#include "pep/limits/warning_gate.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace qv::pep {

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
// Costlier before slower: what a body will build counts as much as what it holds (BodyShape).
// Once the stalled have given way, a costly body (one that would build more than kCostlyWeight
// times its size) gives way to an asker that builds at most half as much per byte and is not
// stalled itself, whatever its age or pace, the most it would build first: a client's chains of
// nested arrays, sent as fast as the wire allows and sent again when refused, would otherwise
// keep out an upload of plain text at any pace, though they would build thirty times more.
//
// A body watched for less than kStallWindow is not judged for its pace: it has not had the time
// to show it. A body that holds nothing is not judged either: it has nothing to give. The rule is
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
inline constexpr ServerClock::duration kPaceFloor = std::chrono::milliseconds(100);
// A costly body gives way to an asker that builds at most this many times less per byte.
inline constexpr uint32_t kCostlierFactor = 2;

// The detail of the 408 that ends a stalled or slower HTTP/1.1 body (after "Failed to buffer
// the request body: "): to its client both mean that it did not keep up.
inline constexpr std::string_view kStalledBodyDetail = "stalled while request memory was short";

class BodyWatch;

namespace budget {

// The bodies being received that a budget watches, and the rule by which they give way. It
// reads the budget through its counter, and tells it of the bytes it has asked back.
class BodyJudge {
 public:
  explicit BodyJudge(Counter& counter) : counter_(counter) {}
  BodyJudge(const BodyJudge&) = delete;
  BodyJudge& operator=(const BodyJudge&) = delete;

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

  // Bodies being received that are watched now, and the bytes received in all by the bodies
  // watched, before and after the watch began (for tests and figures). Only bodies that waited
  // for more bytes holding some are watched: one that arrives whole in one read is in neither.
  size_t watched() const;
  uint64_t body_bytes_received() const { return received_.load(std::memory_order_relaxed); }

 private:
  friend class qv::pep::BodyWatch;
  // One body being received, as make_room sees it. `held`, `stall_since`, `shown` and `recent`
  // are written by the body's own thread (from `progress`, which only it touches), and read
  // once each by make_room into the copy it judges; `ended` and `promised` are written under
  // the mutex; `watched_at` is set before the body is watched, and `began` only by its own
  // thread, which alone reads it.
  struct Watched {
    std::atomic<size_t> held{0};
    // What it builds per byte (BodyShape::weight); `costly` whether it counts in costly_ now,
    // which only its own thread reads and writes.
    std::atomic<uint32_t> weight{1};
    bool costly = false;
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
    std::atomic<bool> ended_costly{false};  // it gave way for what it would build
    size_t promised = 0;  // counted as returning (Counter) while it is being ended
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
  void received(size_t n) { received_.fetch_add(n, std::memory_order_relaxed); }

  Counter& counter_;
  mutable std::mutex watch_mutex_;
  std::unordered_set<Watched*> watched_;
  // The last refusal that left the budget spent, so that a flood of refusals does not scan
  // every body each time: until a moment (whole milliseconds of ServerClock, in the high bits),
  // no asker of a pace up to a bound (whole KiB per window, in the low kRefusedPaceBits) can find
  // a body to give way; 0: none. One word, so that the two are never read from two refusals.
  static constexpr int kRefusedPaceBits = 24;
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> received_{0};
  // Bodies watched that are costly: while there are some, the last refusal says nothing of an
  // asker that builds less, which they give way to at any age.
  std::atomic<size_t> costly_{0};
  void set_weight(Watched* w, uint32_t weight);
  // The warning of bodies ended: at most one per kWarningInterval of ServerClock, telling what
  // was ended since the last one; a judging ends a body or two and comes once per read that
  // waits, so under pressure one line each would flood the log.
  void warn_ended(size_t bodies, size_t slow, size_t costly, size_t freed);
  static constexpr std::chrono::milliseconds kWarningInterval = std::chrono::seconds(10);
  WarningGate warning_;
  std::atomic<uint64_t> unwarned_bodies_{0};
  std::atomic<uint64_t> unwarned_slow_{0};
  std::atomic<uint64_t> unwarned_costly_{0};
  std::atomic<uint64_t> unwarned_bytes_{0};
};

}  // namespace budget

class RequestBudget;
class BudgetLease;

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
  // What it builds per byte of what has come (BodyShape::weight).
  void shaped(uint32_t weight);
  // The budget has asked for this body to end; `ended_costly`, for what it would build rather
  // than for its pace (its client is refused as for a full budget, not told it was slow).
  bool ended() const { return w_ && w_->ended.load(std::memory_order_relaxed); }
  bool ended_costly() const { return w_ && w_->ended_costly.load(std::memory_order_relaxed); }
  bool active() const { return w_ != nullptr; }
  // Gives up the watch; a body that goes with its bytes lets go of them here, with `lease`, in
  // one step, so that the budget never counts them gone while still promised back.
  void reset();
  void release(BudgetLease& lease);

 private:
  friend class budget::BodyJudge;
  std::shared_ptr<RequestBudget> budget_;
  std::unique_ptr<budget::BodyJudge::Watched> w_;
};

}  // namespace qv::pep
