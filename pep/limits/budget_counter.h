#pragma once
// The counter of the request bytes the process holds, and the limit they are judged by. The
// parts of the request budget (RequestBudget) share it: leases, trees and bodies take and give,
// the judging of bodies (BodyJudge) says what is on its way back, and the admission of whole
// requests (WholeAdmission) what they hold outside the limit.
#include <atomic>
#include <cstddef>

namespace qv::pep {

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
namespace budget {

class Counter {
 public:
  explicit Counter(size_t limit) : limit_(limit) {}
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  size_t limit() const { return limit_; }
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  // Counted whatever the total: a request's bytes are taken first and judged after, at points
  // where a refusal can be given.
  void take(size_t n) {
    const size_t now = held_.fetch_add(n, std::memory_order_relaxed) + n;
    size_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  // Large releases ask for the allocator's free pages to be returned.
  void give(size_t n);
  // As give, without the ask: the caller makes it once it has let go of its lock.
  void let_go(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  // The most held since the last reset_peak (for tests and figures).
  size_t peak() const { return peak_.load(std::memory_order_relaxed); }
  void reset_peak() { peak_.store(held(), std::memory_order_relaxed); }

  // More is held than the limit: whatever would add to it is refused. Bytes of stalled bodies
  // that are being ended no longer count (returning): they are on their way back. An ended body
  // lets go of its bytes before its promise (let_go, then promise_kept), and the promise is read
  // here first: once its promise is seen gone its bytes are seen gone too, so they are never
  // counted as held and not coming back, which would refuse a request for bytes already given
  // back. (Read the other way round, the budget may look within for a moment, and admit one read
  // more.) Whole requests' bytes beyond their share do not count here (outside; see
  // kWholeShareDivisor), and they too are read before the bytes: a tree freed before its call's
  // place goes (a call refused by its checks, or relayed unread) lets go of its bytes first and
  // publishes the smaller excess after them, so that once the excess is seen gone the bytes are
  // too; read the other way round, the old bytes with the new excess would refuse a body for
  // bytes already given back. A decided call gives its place back before its tree's bytes: seen
  // between the two, the tree counts as held outside the share, which it then is.
  bool over() const {
    const size_t returning = returning_.load(std::memory_order_acquire);
    const size_t outside = outside_.load(std::memory_order_acquire);
    return held() > limit_ + returning + outside;
  }

  // Bytes of bodies being ended that they still hold (BodyJudge): counted in held() until the
  // body lets go of them, after which its promise is kept (promise_kept, after let_go).
  void promise_back(size_t n) { returning_.fetch_add(n, std::memory_order_relaxed); }
  void promise_kept(size_t n) { returning_.fetch_sub(n, std::memory_order_release); }
  size_t returning() const { return returning_.load(std::memory_order_acquire); }

  // What whole requests hold beyond their share (WholeAdmission), published after the bytes it
  // let go of.
  void hold_outside(size_t n) { outside_.store(n, std::memory_order_release); }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> peak_{0};
  std::atomic<size_t> returning_{0};
  std::atomic<size_t> outside_{0};
};

}  // namespace budget
}  // namespace qv::pep
