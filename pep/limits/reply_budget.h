#pragma once
// One bound, for the whole process, on the reply bytes it holds for clients that have not taken
// them yet: on either protocol, from either upstream client. Past it, a reply stops reading its
// upstream, so that the upstream holds its own bytes; and while replies wait for it, those whose
// client has taken nothing for a while are ended, which gives their bytes back.
#include "pep/limits/server_clock.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qv::pep {

// 256 MiB, apart from the request budget: a reply is already promised to a client, so bytes its
// client leaves unread must never refuse new requests (governed calls would fail closed), and
// requests that flood in must never stop answers being relayed. Together the two keep what
// clients can make the process hold near half a gigabyte. It is about 4,000 replies held at
// their read-ahead, far more than the upstream slots one process has.
inline constexpr size_t kDefaultReplyBudget = size_t{256} << 20;
// What one reply reads ahead of its client before it stops reading its upstream: nginx reads
// 8 x 8 KiB ahead per request by default. A reader that keeps up never waits for it on loopback.
inline constexpr size_t kReplyReadAhead = 64 * 1024;
// A reply whose client has taken nothing of it for this long, while others wait for the budget,
// is ended first. A client that reads at all reads within a second; five leave room for a
// loaded machine and a client busy elsewhere, and keep a waiting reply's stall short.
inline constexpr ServerClock::duration kStalledReader = std::chrono::seconds(5);

// A connection that holds reply bytes. Both calls run on the holder's loop.
class ReplyHolder {
 public:
  virtual ~ReplyHolder() = default;
  // Ends the replies whose client has taken nothing for kStalledReader, and, while the budget
  // is still pressed, comes back when the next of them has stalled that long.
  virtual void shed_stalled() = 0;
  // The budget has room again: replies it stopped read on.
  virtual void budget_room() = 0;
};

class ReplyBudget {
 public:
  explicit ReplyBudget(size_t limit = kDefaultReplyBudget) : limit_(limit) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // The one bound of the process.
  static ReplyBudget& process();

  size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  // Tests only: a small bound is reached with little traffic.
  void set_limit(size_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  // No reply may read more of its upstream.
  bool full() const { return held() >= limit(); }
  // Some reply is stopped by the bound.
  bool pressed() const { return waiting_.load(std::memory_order_relaxed) > 0; }

  // Counted whatever the total: bytes already read are held; `full` stops the next read.
  void take(size_t n) { held_.fetch_add(n, std::memory_order_relaxed); }
  // Wakes the stopped replies once the held bytes have fallen an eighth below the bound.
  void give(size_t n);

  // `holder` has a reply stopped by the bound: it hears of room once, and the holders of
  // stalled replies are asked to let go of them (at most every 100 ms).
  void wait(ReplyHolder* holder, std::weak_ptr<void> life, boost::asio::io_context& loop);
  // A holder is asked to shed while it is enlisted; it leaves before it goes.
  void enlist(ReplyHolder* holder, std::weak_ptr<void> life, boost::asio::io_context& loop);
  void leave(ReplyHolder* holder);

 private:
  struct Entry {
    std::weak_ptr<void> life;
    boost::asio::io_context* loop;
  };
  void wake();
  void press();

  std::atomic<size_t> limit_;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> waiting_{0};
  std::mutex mutex_;
  std::unordered_map<ReplyHolder*, Entry> holders_;  // under mutex_
  std::unordered_map<ReplyHolder*, Entry> waiters_;  // under mutex_
  ServerClock::time_point last_press_{};             // under mutex_
};

// Reply bytes one holder has taken from the process's budget, given back when it goes.
class ReplyLease {
 public:
  ReplyLease() = default;
  ReplyLease(const ReplyLease&) = delete;
  ReplyLease& operator=(const ReplyLease&) = delete;
  ~ReplyLease() { give(bytes_); }
  void take(size_t n) {
    bytes_ += n;
    ReplyBudget::process().take(n);
  }
  void give(size_t n) {
    if (n == 0) return;
    bytes_ -= n;
    ReplyBudget::process().give(n);
  }
  void reset() { give(bytes_); }
  size_t bytes() const { return bytes_; }

 private:
  size_t bytes_ = 0;
};

}  // namespace qv::pep
