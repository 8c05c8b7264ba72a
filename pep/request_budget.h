#pragma once
// One bound, for the whole process, on the request bytes it holds before the engine or the
// upstream has them: bodies being read (h2: streams whose body has not ended), large bodies
// waiting for a pool thread, and the parsed trees of large bodies. Without it, clients that
// send bodies and then stall, or leave, could make the process hold any amount.
#include <boost/json/storage_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace qv::pep {

// 256 MiB: the process is a sidecar that shares its host, so its request memory stays modest.
// That is about 128 bodies at the 2 MiB limit being read at once, or some 50 large calls in
// flight with their parsed trees, which cost two to three times their body. Small calls are
// not held back by it: an HTTP/1.1 body of up to 64 KiB, bounded by its connection as the head
// is, is counted but never refused, and so is an h2 body of up to 64 KiB that arrives whole in
// its last frame; either leaves the budget once it has arrived.
inline constexpr size_t kDefaultRequestBudget = size_t{256} << 20;
// Large bodies waiting for a pool thread: the pool has half the cores, and parsing a body near
// the limit takes some tens of milliseconds, so beyond this many the wait alone passes a second.
inline constexpr size_t kDefaultPoolWaitLimit = 128;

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
  // The process holds more than the budget: whatever would add to it is refused.
  bool over() const { return held() > limit_; }
  // Counted whatever the total: a request's bytes are taken first and judged after, at points
  // where a refusal can be given.
  void take(size_t n) { held_.fetch_add(n, std::memory_order_relaxed); }
  // Large releases ask for the allocator's free pages to be returned.
  void give(size_t n);

  // A place among the calls waiting for a pool thread; false when they are at the limit.
  bool enter_pool_wait();
  void leave_pool_wait() { pool_waiting_.fetch_sub(1, std::memory_order_relaxed); }
  size_t pool_waiting() const { return pool_waiting_.load(std::memory_order_relaxed); }

  // A JSON storage whose allocations count in this budget until they are freed, on whatever
  // thread: a parsed tree costs what it really takes, however its shape.
  boost::json::storage_ptr counted_storage();

 private:
  const size_t limit_;
  const size_t pool_limit_;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> pool_waiting_{0};
};

// Bodies up to this size are small (see above).
inline constexpr size_t kSmallRequestBody = 64 * 1024;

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
  std::shared_ptr<RequestBudget> budget_;
  size_t bytes_ = 0;
};

// A whole request body and its lease: the bytes stay counted until the last holder of the body
// lets go of it, wherever that is.
std::shared_ptr<const std::string> held_body(std::string body, BudgetLease lease);

}  // namespace qv::pep
