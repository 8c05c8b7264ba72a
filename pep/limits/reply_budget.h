#pragma once
// One bound, for the whole process, on the reply bytes it holds for clients that have not taken
// them yet: on either protocol, from either upstream client. Past it, a reply stops reading its
// upstream, so that the upstream holds its own bytes; and while replies wait for it, those whose
// client has taken too little lately are ended, which gives their bytes back.
#include "pep/limits/loop_handle.h"
#include "pep/limits/progress.h"
#include "pep/limits/server_clock.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv::pep {

// 256 MiB, apart from the request budget: a reply is already promised to a client, so bytes its
// client leaves unread must never refuse new requests (governed calls would fail closed), and
// requests that flood in must never stop answers being relayed. Together the two keep what
// clients can make the process hold near half a gigabyte. It is about 4,000 replies held at
// their read-ahead, far more than the upstream slots one process has.
inline constexpr size_t kDefaultReplyBudget = size_t{256} << 20;
// What one reply reads ahead of its client before it stops reading its upstream, whenever the
// process's reply bytes are not well under the bound: nginx reads 8 x 8 KiB ahead per request
// by default. A reader that keeps up never waits for it on loopback.
inline constexpr size_t kReplyReadAhead = 64 * 1024;
// While the process holds less than half its bound, a reply reads this far ahead of its client:
// most tool results fit whole, so the upstream finishes at its own pace and upstream_timeout_ms
// measures the upstream, not a client that pauses. Half the bound is 32 replies at it; past
// half, the next read of each reply is judged by kReplyReadAhead again, so the process overshoots
// half by at most one chunk per reply.
inline constexpr size_t kRelaxedReadAhead = size_t{4} << 20;
// What one connection may hold of that relaxed read-ahead (its replies' bytes held in all): four
// replies read whole at it, so that one HTTP/2 connection of 128 streams cannot take the whole
// relaxed half. Each reply keeps its kReplyReadAhead whatever its connection holds.
inline constexpr size_t kConnectionRelaxedReadAhead = size_t{16} << 20;
// Under the bound's pressure a reply whose client took fewer than kStallBytes of it in the last
// kStallWindow (progress.h) is ended first, however many single bytes it took: a client that
// reads at all takes a read-ahead in well under a second, and five leave room for a loaded
// machine and a client busy elsewhere, while a trickle of one byte now and then holds the memory
// for nothing.

// Appends `chunk` to the reply bytes a stream holds, `out` from `pos` on (what is before `pos` has
// been sent). The buffer grows by a quarter at a time, and not past `ahead` (the read-ahead and
// the chunk that passes it) unless the bytes themselves need more: an unread reply would
// otherwise hold up to twice what it counts. std::string's own growth doubles even on reserve,
// so a larger buffer is made afresh, and the sent bytes are left behind in the move.
void append_held(std::string& out, size_t& pos, std::string_view chunk, size_t ahead);

// The memory state of the process's reply bytes, as a reply reading its upstream sees it.
enum class ReplyRoom {
  Read,    // it may read on
  Client,  // it is as far ahead of its client as it may be: its client's reads let it go on
  Budget,  // the process's bound is reached: it waits for room
};

// A connection that holds reply bytes. Both calls run on the holder's loop.
class ReplyHolder {
 public:
  virtual ~ReplyHolder() = default;
  // Ends the replies that stalled (see kStallWindow), and, while the budget is still pressed,
  // comes back when the next of them would have stalled.
  virtual void shed_stalled() = 0;
  // The budget has room again: replies it stopped read on.
  virtual void budget_room() = 0;
};

class ReplyBudget : public std::enable_shared_from_this<ReplyBudget> {
 public:
  explicit ReplyBudget(size_t limit = kDefaultReplyBudget) : limit_(limit) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // The one bound of the process, which servers share unless given one of their own.
  static const std::shared_ptr<ReplyBudget>& process();

  size_t limit() const { return limit_; }
  size_t held() const { return held_.load(std::memory_order_seq_cst); }
  // No reply may read more of its upstream.
  bool full() const { return held() >= limit_; }
  // Memory is plentiful: replies may read kRelaxedReadAhead ahead.
  bool relaxed() const { return held() < limit_ / 2; }
  // Some reply is stopped by the bound.
  bool pressed() const { return waiting_.load(std::memory_order_seq_cst) > 0; }
  // Whether a reply `pending` bytes ahead of its client, whose connection holds
  // `connection_held` reply bytes, may read more of its upstream.
  ReplyRoom room(size_t pending, size_t connection_held) const;

  // Counted whatever the total: bytes already read are held; `full` stops the next read.
  void take(size_t n) { held_.fetch_add(n, std::memory_order_seq_cst); }
  // Wakes the stopped replies once the held bytes have fallen an eighth below the bound.
  void give(size_t n);

  // `holder` has a reply stopped by the bound: it hears of room once, and the holders of
  // stalled replies are asked to let go of them (at most every 100 ms). Both are posted to the
  // holder's loop through `loop`, never to a loop its server has closed.
  void wait(ReplyHolder* holder, std::weak_ptr<void> life, std::shared_ptr<LoopHandle> loop);
  // A holder is asked to shed while it is enlisted; it leaves before it goes.
  void enlist(ReplyHolder* holder, std::weak_ptr<void> life, std::shared_ptr<LoopHandle> loop);
  void leave(ReplyHolder* holder);

 private:
  struct Entry {
    std::weak_ptr<void> life;
    std::shared_ptr<LoopHandle> loop;
  };
  void wake();
  void press();

  const size_t limit_;
  // held_ and waiting_ are the two sides of the wait/give handshake, and are read and written
  // in one total order (seq_cst): give writes held_ then reads waiting_, wait writes waiting_
  // then reads held_, so whichever of the two comes second in that order sees the other's
  // write. A give that reads no waiter therefore leaves the room it made for the waiter's own
  // look, which wakes it; a waiter that sees no room is seen by every later give. A take only
  // adds: it can make a waiter wait, never hide a give from it (each change of held_ is a
  // read-modify-write, so it builds on every give before it), and the bytes it took come back
  // by a give. It is seq_cst all the same, so that every access to the two is in the one order
  // (on x86 the same locked add as a relaxed one).
  std::atomic<size_t> held_{0};
  std::atomic<size_t> waiting_{0};
  std::mutex mutex_;
  std::unordered_map<ReplyHolder*, Entry> holders_;  // under mutex_
  std::unordered_map<ReplyHolder*, Entry> waiters_;  // under mutex_
  ServerClock::time_point last_press_{};             // under mutex_
};

// Reply bytes one holder has taken from a budget, given back when it goes.
class ReplyLease {
 public:
  explicit ReplyLease(std::shared_ptr<ReplyBudget> budget) : budget_(std::move(budget)) {}
  ReplyLease(const ReplyLease&) = delete;
  ReplyLease& operator=(const ReplyLease&) = delete;
  ~ReplyLease() { give(bytes_); }
  void take(size_t n) {
    bytes_ += n;
    budget_->take(n);
  }
  void give(size_t n) {
    if (n == 0) return;
    bytes_ -= n;
    budget_->give(n);
  }
  void reset() { give(bytes_); }
  size_t bytes() const { return bytes_; }
  ReplyBudget& budget() const { return *budget_; }

 private:
  std::shared_ptr<ReplyBudget> budget_;
  size_t bytes_ = 0;
};

}  // namespace qv::pep
