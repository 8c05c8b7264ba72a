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
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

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
    auto [it, fresh] = lanes_.try_emplace(turn.lane);
    if (it->second.empty()) turn_.push_back(turn.lane);
    it->second.push_back(Entry{turn.heavy, std::move(job)});
    if (turn.heavy) ++heavy_;
    ++size_;
  }

  // The next job in turn; with `heavy_allowed` false, the next light one, every lane whose next
  // job is heavy keeping its place. Nothing when no job may be taken. `was_heavy`, when given,
  // tells the weight of the job taken.
  std::optional<T> pop(bool heavy_allowed = true, bool* was_heavy = nullptr) {
    if (!heavy_allowed && heavy_ == size_) return std::nullopt;  // only heavy ones wait
    for (auto at = turn_.begin(); at != turn_.end(); ++at) {
      auto lane = lanes_.find(*at);
      std::deque<Entry>& jobs = lane->second;
      if (jobs.front().heavy && !heavy_allowed) continue;
      Entry taken = std::move(jobs.front());
      jobs.pop_front();
      const uint64_t key = *at;
      turn_.erase(at);
      if (jobs.empty()) {
        lanes_.erase(lane);
      } else {
        turn_.push_back(key);
      }
      if (taken.heavy) --heavy_;
      if (was_heavy != nullptr) *was_heavy = taken.heavy;
      --size_;
      return std::move(taken.job);
    }
    return std::nullopt;
  }

  // Every job, in no particular order; the queue is left empty.
  template <class F>
  void drain(F&& each) {
    for (auto& [key, jobs] : lanes_) {
      for (Entry& e : jobs) each(std::move(e.job));
    }
    lanes_.clear();
    turn_.clear();
    size_ = heavy_ = 0;
  }

 private:
  struct Entry {
    bool heavy;
    T job;
  };
  std::unordered_map<uint64_t, std::deque<Entry>> lanes_;
  std::deque<uint64_t> turn_;  // the lanes with jobs, in the order they are served
  size_t size_ = 0;
  size_t heavy_ = 0;
};

}  // namespace qv::runtime
