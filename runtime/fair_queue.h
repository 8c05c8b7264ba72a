#pragma once
// The engine's waiting line: jobs wait in one lane per caller (a client connection) and the
// lanes are served in turn, one job each, so that a call waits behind at most one job of each
// other connection, not behind every costly job queued before it. A lane joins the end of the
// turn when its first job comes, and goes back to the end after each job taken from it while it
// has more. Heavy jobs (a large call, which may cost the engine a second) can be held back, so
// that part of the workers stays free for the light ones: a lane whose next job is heavy keeps
// its place in the turn until a worker may take it.
//
// Not thread-safe: the engine runtime holds its lock around every use. Nothing here reads a
// value another thread may be writing: a job's lane and weight are fixed when it is queued.
//
// Laid out for that lock. A connection with one call at a time, the usual client, opens a lane
// for each call and closes it when the call is taken, and the loop that queues the call and the
// worker that takes it run on different cores. A lane kept as a map node with a deque of its
// own cost three allocations a call, freed by the worker into the loop's arena, and some ten
// cache lines last written by the other core: a job's push and pop held the lock fifteen times
// as long as a plain deque of jobs (1.3 us against 80 ns), the loops waited 10 to 13 us a call
// for it where they had waited 1 to 2 us, and governed calls/s fell 12-20%. So the jobs wait in
// the slots of one array, linked lane by lane, a lane is two slot numbers in a flat table, and
// the turn a deque of lane keys: nothing is allocated but to grow, and a push or a pop touches
// a few lines (about 0.2 us for both).
#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace qv::runtime {

// Whose job it is and what it weighs, as the queue sees it. Lane 0 is a lane like any other
// (the callers that name none, such as policy registration, share it).
struct JobTurn {
  uint64_t lane = 0;
  bool heavy = false;
};

template <class T>
class FairQueue {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Heavy jobs waiting.
  size_t heavy() const { return heavy_; }
  // Lanes with jobs waiting.
  size_t lanes() const { return turn_.size(); }

  void push(JobTurn turn, T job) {
    // What may fail (growing the slots, the table or the turn) comes before the job is placed,
    // and leaves the queue as it was.
    if (free_ == kNoSlot) {
      slots_.emplace_back();
      free_ = static_cast<uint32_t>(slots_.size() - 1);
    }
    const uint32_t slot = free_;
    auto [lane, fresh] = lanes_.try_emplace(turn.lane, Lane{slot, slot});
    if (fresh) {
      try {
        turn_.push_back(turn.lane);
      } catch (...) {
        lanes_.erase(lane);
        throw;
      }
    } else {
      slots_[lane->second.last].next = slot;
      lane->second.last = slot;
    }
    Slot& s = slots_[slot];
    free_ = s.next;
    s.job.emplace(std::move(job));
    s.heavy = turn.heavy;
    s.next = kNoSlot;
    if (turn.heavy) ++heavy_;
    ++size_;
  }

  // The next job in turn; with `heavy_allowed` false, the next light one, every lane whose next
  // job is heavy keeping its place. Nothing when no job may be taken. `was_heavy`, when given,
  // tells the weight of the job taken.
  std::optional<T> pop(bool heavy_allowed = true, bool* was_heavy = nullptr) {
    if (!heavy_allowed && heavy_ == size_) return std::nullopt;  // only heavy ones wait
    for (auto at = turn_.begin(); at != turn_.end(); ++at) {
      const auto lane = lanes_.find(*at);
      const uint32_t first = lane->second.first;
      Slot& taken = slots_[first];
      if (taken.heavy && !heavy_allowed) continue;
      const uint64_t key = *at;
      turn_.erase(at);
      if (first == lane->second.last) {
        lanes_.erase(lane);
      } else {
        lane->second.first = taken.next;
        turn_.push_back(key);
      }
      if (taken.heavy) --heavy_;
      if (was_heavy != nullptr) *was_heavy = taken.heavy;
      --size_;
      std::optional<T> job = std::move(taken.job);
      taken.job.reset();
      taken.next = free_;
      free_ = first;
      return job;
    }
    return std::nullopt;
  }

  // Every job, in no particular order; the queue is left empty.
  template <class F>
  void drain(F&& each) {
    for (Slot& s : slots_) {
      if (s.job) each(std::move(*s.job));
    }
    slots_.clear();
    free_ = kNoSlot;
    lanes_.clear();
    turn_.clear();
    size_ = heavy_ = 0;
  }

 private:
  static constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();
  // A waiting job; `next`: the next job of its lane, or the next free slot.
  struct Slot {
    std::optional<T> job;
    bool heavy = false;
    uint32_t next = kNoSlot;
  };
  // A lane's first and last waiting jobs.
  struct Lane {
    uint32_t first;
    uint32_t last;
  };

  boost::unordered_flat_map<uint64_t, Lane> lanes_;  // the lanes with jobs waiting
  std::deque<uint64_t> turn_;                        // the same lanes, in the order they are served
  std::vector<Slot> slots_;
  uint32_t free_ = kNoSlot;  // the first free slot, linked through `next`
  size_t size_ = 0;
  size_t heavy_ = 0;
};

}  // namespace qv::runtime
