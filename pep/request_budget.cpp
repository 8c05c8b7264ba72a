/*
 * Keeps a process-wide count of request bytes. A JSON memory resource charges a parsed tree's
 * allocations to its budget in 64 KiB granules. A lease moves one request's share up or down.
 * held_body ties a body's lease to the body, so its bytes stay counted until the last shared owner
 * drops it.
 */
#include "pep/request_budget.h"

#include "pep/memory_trim.h"

#include <boost/json/memory_resource.hpp>

#include <new>

namespace qv::pep {

namespace {

// Counts what a JSON tree allocates, in whole granules, so that the budget's shared counter is
// touched once per granule rather than once per node.
class CountedResource final : public boost::json::memory_resource {
 public:
  explicit CountedResource(std::shared_ptr<RequestBudget> budget) : budget_(std::move(budget)) {}

 private:
  static constexpr size_t kGranule = 64 * 1024;

  void* do_allocate(std::size_t n, std::size_t align) override {
    void* p = align > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? ::operator new(n, std::align_val_t(align))
                                                       : ::operator new(n);
    const size_t before = live_.fetch_add(n, std::memory_order_relaxed);
    // Only crossed granule boundaries are charged. With 60 KiB live and n = 8 KiB, 68 Ki / 64 Ki -
    // 60 Ki / 64 Ki = 1, so 64 KiB is taken. Deallocation mirrors this, so a tree that is freed
    // entirely gives back exactly what it took.
    const size_t granules = (before + n) / kGranule - before / kGranule;
    if (granules > 0) budget_->take(granules * kGranule);
    return p;
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    // Unsized: clang offers the sized forms only when asked to.
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(p, std::align_val_t(align));
    } else {
      ::operator delete(p);
    }
    const size_t before = live_.fetch_sub(n, std::memory_order_relaxed);
    const size_t granules = before / kGranule - (before - n) / kGranule;
    if (granules > 0) budget_->give(granules * kGranule);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  std::shared_ptr<RequestBudget> budget_;
  std::atomic<size_t> live_{0};
};

struct HeldBody {
  std::string body;
  BudgetLease lease;
};

}  // namespace

std::shared_ptr<RequestBudget> RequestBudget::process() {
  static const std::shared_ptr<RequestBudget> budget = std::make_shared<RequestBudget>();
  return budget;
}

void RequestBudget::give(size_t n) {
  held_.fetch_sub(n, std::memory_order_relaxed);
  request_bytes_released(n);
}

bool RequestBudget::enter_pool_wait() {
  size_t n = pool_waiting_.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads n when it fails, so the limit is checked again before each
  // retry, and this path never lifts the count past pool_limit_.
  do {
    if (n >= pool_limit_) return false;
  } while (!pool_waiting_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

boost::json::storage_ptr RequestBudget::counted_storage() {
  return boost::json::make_shared_resource<CountedResource>(shared_from_this());
}

void BudgetLease::hold(size_t bytes) {
  if (!budget_ || bytes == bytes_) return;
  if (bytes > bytes_) {
    budget_->take(bytes - bytes_);
  } else {
    budget_->give(bytes_ - bytes);
  }
  bytes_ = bytes;
}

std::shared_ptr<const std::string> held_body(std::string body, BudgetLease lease) {
  auto held = std::make_shared<HeldBody>(HeldBody{std::move(body), std::move(lease)});
  const std::string* raw = &held->body;
  // Aliasing constructor: the result points at the string but owns the whole HeldBody, so the
  // lease gives its bytes back only when the last copy goes.
  return std::shared_ptr<const std::string>(std::move(held), raw);
}

}  // namespace qv::pep
