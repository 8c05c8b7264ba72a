#pragma once
// One bound, for the whole process, on the request bytes it holds before the engine or the
// upstream has them: bodies being read (h2: streams whose body has not ended), large bodies
// waiting for a pool thread, the parsed trees of bodies, and for a governed call the engine's
// working copy of its context until the engine lets go of it. Without it, clients that send
// bodies and then stall, or leave, or send bodies whose trees and copies take many times their
// size, could make the process hold any amount.
//
// RequestBudget puts together its parts, each with its rule and the argument for it:
//   budget_counter.h   what is held, against the limit (kDefaultRequestBudget);
//   body_judge.h       which bodies give way when it is spent (kStallBytes, BodyWatch);
//   whole_admission.h  whole requests' share, the large place, and their waiting in turn
//                      (kWholeShareDivisor);
//   pool_wait.h        the room where large bodies wait for a pool thread.
// The parts share only the counter (budget::Counter): its bytes, its limit, and what of them is
// on its way back or held outside the limit.
#include "pep/limits/body_judge.h"
#include "pep/limits/budget_counter.h"
#include "pep/limits/pool_wait.h"
#include "pep/limits/whole_admission.h"

#include <boost/json/storage_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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
inline constexpr size_t kDefaultRequestBudget = size_t{256} << 20;
// Large bodies waiting for a pool thread: the pool has half the cores, and parsing a body near
// the limit takes some tens of milliseconds, so beyond this many the wait alone passes a second.
inline constexpr size_t kDefaultPoolWaitLimit = 128;

class RequestBudget : public std::enable_shared_from_this<RequestBudget> {
 public:
  explicit RequestBudget(size_t bytes = kDefaultRequestBudget,
                         size_t pool_waiting = kDefaultPoolWaitLimit)
      : counter_(bytes),
        judge_(counter_),
        pool_(bytes, pool_waiting),
        whole_(counter_, pool_waiting) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // The one every server of the process shares unless it is given another (tests are).
  static std::shared_ptr<RequestBudget> process();

  // ---- what is held (budget::Counter) ----
  size_t limit() const { return counter_.limit(); }
  size_t held() const { return counter_.held(); }
  bool over() const { return counter_.over(); }
  void take(size_t n) { counter_.take(n); }
  void give(size_t n) { counter_.give(n); }
  size_t peak() const { return counter_.peak(); }
  void reset_peak() { counter_.reset_peak(); }

  // ---- which bodies give way (budget::BodyJudge) ----
  bool make_room(const BodyWatch* asking = nullptr) { return judge_.make_room(asking); }
  bool make_room_for_whole_body() { return judge_.make_room_for_whole_body(); }
  bool make_room_to_ask(const BodyWatch* asking, size_t first_read) {
    return judge_.make_room_to_ask(asking, first_read);
  }
  size_t watched() const { return judge_.watched(); }
  uint64_t body_bytes_received() const { return judge_.body_bytes_received(); }
  budget::BodyJudge& judge() { return judge_; }

  // ---- the pool's waiting room (budget::PoolWait) ----
  using PoolPlace = budget::PoolWait::Ticket;
  PoolPlace enter_pool_wait(size_t body, bool costly) { return pool_.enter(body, costly); }
  size_t pool_waiting() const { return pool_.waiting(); }

  // ---- whole requests (budget::WholeAdmission) ----
  using WholeBuild = budget::WholeBuild;
  using WholeShare = budget::WholeShare;
  using WholeWaiter = budget::WholeWaiter;
  using WholeTicket = budget::WholeTicket;
  WholeBuild begin_whole_build(size_t body, bool costly) {
    return whole_.begin_build(body, costly);
  }
  bool may_build_whole(WholeBuild& build, size_t projected) {
    return whole_.may_build(build, projected);
  }
  WholeShare admit_whole(WholeBuild& build, size_t bytes) {
    return whole_.admit(build, bytes, judge_);
  }
  WholeTicket wait_whole(uint64_t key, size_t needs, size_t body, bool costly,
                         std::function<void(WholeBuild)> start, std::function<void()> evicted) {
    return whole_.wait(key, needs, body, costly, std::move(start), std::move(evicted));
  }
  bool cancel_wait(const WholeTicket& ticket) { return whole_.cancel_wait(ticket); }
  size_t whole_waiting() const { return whole_.waiting(); }
  size_t whole_held() const { return whole_.held(); }
  size_t whole_share() const { return whole_.share(); }
  size_t heavy_share() const { return whole_.heavy_share(); }
  size_t light_whole() const { return whole_.light_whole(); }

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
  budget::Counter counter_;
  budget::BodyJudge judge_;
  budget::PoolWait pool_;
  budget::WholeAdmission whole_;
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
