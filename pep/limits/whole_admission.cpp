// The admission of whole requests to the whole requests' share and the large place, and the
// room where they wait for it (see kWholeShareDivisor).
#include "pep/limits/whole_admission.h"

#include "pep/limits/body_judge.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qv::pep::budget {

WholeTicket WholeAdmission::Lane::pop() {
  const uint64_t key = turns.front();
  turns.pop_front();
  auto it = calls.find(key);
  WholeTicket w = std::move(it->second.front());
  it->second.pop_front();
  // Its connection's next call waits for the other connections' turns.
  if (it->second.empty()) {
    calls.erase(it);
  } else {
    turns.push_back(key);
  }
  return w;
}

void WholeAdmission::Lane::push(WholeTicket w) {
  auto [it, fresh] = calls.try_emplace(w->key);
  if (fresh) turns.push_back(w->key);
  it->second.push_back(std::move(w));
}

void WholeAdmission::Lane::remove(const WholeTicket& w) {
  auto it = calls.find(w->key);
  if (it == calls.end()) return;
  auto& queue = it->second;
  queue.erase(std::remove(queue.begin(), queue.end(), w), queue.end());
  if (queue.empty()) {
    calls.erase(it);
    turns.erase(std::remove(turns.begin(), turns.end(), w->key), turns.end());
  }
}

void WholeAdmission::unlist(const WholeTicket& w) {
  (w->light ? light_ : heavy_).remove(w);
  forget(w);
}

void WholeAdmission::forget(const WholeTicket& w) {
  w->waiting = false;
  --waiting_;
  waiting_bodies_ -= w->body;
  if (auto it = waiting_per_key_.find(w->key); it != waiting_per_key_.end() && --it->second == 0) {
    waiting_per_key_.erase(it);
  }
}

bool WholeAdmission::may_build(WholeBuild& build, size_t projected) {
  // In the large place a tree grows as it will, but never past the whole budget: no wait
  // could make room for it.
  if (build.data_.large) return projected <= counter_.limit();
  std::lock_guard lock(mutex_);
  WholeBuildHeld& held = build.data_;
  const size_t others = share_used() - held.projected;
  const bool light = this->light(projected, held.body, held.costly);
  // A fresh tree does not take room that calls of its weight wait for.
  if (!held.dispatched && !(light ? light_ : heavy_).empty()) return false;
  if (others + projected <= (light ? share() : heavy_share())) {
    building_ = building_ - held.projected + projected;
    held.projected = projected;
    publish_whole();
    return true;
  }
  if (!light && large_ == Large::Free && (held.dispatched || heavy_.empty())) {
    // It grows in the large place from now on, and its room in the share goes back.
    large_ = Large::Building;
    held.large = true;
    building_ -= held.projected;
    held.projected = 0;
    publish_whole();
    return projected <= counter_.limit();
  }
  return false;
}

WholeShare WholeAdmission::admit(WholeBuild& build, size_t bytes, BodyJudge& judge) {
  if (!build) return WholeShare();
  // What it holds now that it is whole may pass what it was last asked at: as if it grew to it.
  if (!may_build(build, bytes)) {
    build.reset();
    return WholeShare();
  }
  // It asks for room as a whole body, judged before it is counted as admitted, which would
  // otherwise hide its own excess from the judging.
  if (!judge.make_room_for_whole_body()) {
    build.reset();
    return WholeShare();
  }
  const WholeBuildHeld& held = build.data_;
  std::unique_lock lock(mutex_);
  const bool large = held.large;
  if (large) {
    large_ = Large::Held;
    large_bytes_ = bytes;
  } else {
    building_ -= held.projected;
    admitted_ += bytes;
  }
  if (held.turn) heavy_turn_ = false;
  publish_whole();
  build.handed_on();
  lock.unlock();
  // The heavy turn it had goes to the next heavy call, which may fit beside it.
  if (held.turn) serve_waiting();
  return WholeShare(this, {bytes, large});
}

void WholeAdmission::leave(const WholeBuildHeld& build) {
  {
    std::lock_guard lock(mutex_);
    if (build.large) {
      large_ = Large::Free;
      large_bytes_ = 0;
    } else {
      building_ -= build.projected;
    }
    if (build.turn) heavy_turn_ = false;
    publish_whole();
  }
  serve_waiting();
}

void WholeAdmission::leave(const WholeShareHeld& share) {
  {
    std::lock_guard lock(mutex_);
    if (share.large) {
      large_ = Large::Free;
      large_bytes_ = 0;
    } else {
      admitted_ -= share.bytes;
    }
    publish_whole();
  }
  serve_waiting();
}

void WholeAdmission::serve_waiting() {
  std::vector<std::pair<WholeTicket, WholeBuild>> starting;
  {
    std::lock_guard lock(mutex_);
    auto dispatch = [&](bool large, bool turn) {
      WholeTicket w = (turn ? heavy_ : light_).pop();
      forget(w);
      WholeBuild build(this, w->body, w->costly);
      build.data_.dispatched = true;
      build.data_.turn = turn;
      if (large) {
        large_ = Large::Building;
        build.data_.large = true;
      } else {
        // Its room is taken now, so that no fresh tree takes it first.
        build.data_.projected = w->needs;
        building_ += w->needs;
      }
      starting.emplace_back(std::move(w), std::move(build));
    };
    while (!light_.empty() && share_used() + light_.next()->needs <= share()) {
      dispatch(false, false);
    }
    if (!heavy_turn_ && !heavy_.empty()) {
      if (share_used() + heavy_.next()->needs <= heavy_share()) {
        heavy_turn_ = true;
        dispatch(false, true);
      } else if (large_ == Large::Free) {
        heavy_turn_ = true;
        dispatch(true, true);
      }
    }
    publish_whole();
  }
  for (auto& [w, build] : starting) {
    auto start = std::move(w->start);
    w->evicted = nullptr;
    start(std::move(build));
  }
}

WholeTicket WholeAdmission::wait(uint64_t key, size_t needs, size_t body, bool costly,
                                 std::function<void(WholeBuild)> start,
                                 std::function<void()> evicted) {
  auto w = std::make_shared<WholeWaiter>();
  w->key = key;
  w->needs = needs;
  w->body = body;
  w->costly = costly;
  w->light = light(needs, body, costly);
  w->start = std::move(start);
  w->evicted = std::move(evicted);
  std::vector<WholeTicket> gone;
  {
    std::lock_guard lock(mutex_);
    const size_t body_limit = counter_.limit() / kWholeWaitDivisor;
    // An empty room takes any one body, however large.
    auto full = [&] {
      return waiting_ + 1 > room_ || (waiting_ > 0 && waiting_bodies_ + body > body_limit);
    };
    const size_t mine = waiting_per_key_.count(key) ? waiting_per_key_.at(key) : 0;
    while (full()) {
      // The connection with the most calls waiting gives way to one with fewer, its newest
      // call first: many streams wait behind themselves, not in front of other connections.
      auto most =
          std::max_element(waiting_per_key_.begin(), waiting_per_key_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; });
      WholeTicket victim;
      if (most != waiting_per_key_.end() && most->second > mine + 1) {
        for (Lane* lane : {&heavy_, &light_}) {
          if (auto it = lane->calls.find(most->first);
              it != lane->calls.end() && !it->second.empty()) {
            victim = it->second.back();
            break;
          }
        }
      } else if (w->light) {
        for (const auto& [k, calls] : heavy_.calls) {
          for (const WholeTicket& c : calls) {
            if (!victim || c->needs > victim->needs) victim = c;
          }
        }
      }
      if (!victim) return nullptr;
      unlist(victim);
      gone.push_back(std::move(victim));
    }
    ++waiting_;
    waiting_bodies_ += body;
    ++waiting_per_key_[key];
    (w->light ? light_ : heavy_).push(w);
  }
  for (const WholeTicket& g : gone) {
    auto evict = std::move(g->evicted);
    g->start = nullptr;
    if (evict) evict();
  }
  serve_waiting();
  return w;
}

bool WholeAdmission::cancel_wait(const WholeTicket& ticket) {
  if (!ticket) return false;
  std::function<void(WholeBuild)> start;
  std::function<void()> evicted;
  {
    std::lock_guard lock(mutex_);
    if (!ticket->waiting) return false;
    unlist(ticket);
    // Released outside the lock: they may hold the call's body.
    start = std::move(ticket->start);
    evicted = std::move(ticket->evicted);
  }
  return true;
}

size_t WholeAdmission::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace qv::pep::budget
