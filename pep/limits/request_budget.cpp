#include "pep/limits/request_budget.h"

#include <boost/json/memory_resource.hpp>

#include <algorithm>
#include <new>

namespace qv::pep {

namespace {

// Counts what a JSON tree allocates, in whole granules, so that the budget's shared counter is
// touched once per granule rather than once per node.
class CountedResource final : public boost::json::memory_resource {
 public:
  CountedResource(std::shared_ptr<RequestBudget> budget, std::shared_ptr<std::atomic<size_t>> live)
      : budget_(std::move(budget)), live_(std::move(live)) {}

  static constexpr size_t kGranule = RequestBudget::kGranule;

  // What the allocator takes for a block of `n` bytes: its size word, rounded up to its 16-byte
  // steps, and at least its smallest chunk. A tree of small nodes (an array of one element is
  // a table of 32 bytes, in a chunk of 48) takes half as much again as the sizes it asks for.
  static size_t heap_chunk(size_t n) { return std::max<size_t>(32, (n + 8 + 15) & ~size_t{15}); }

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    void* p = align > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? ::operator new(n, std::align_val_t(align))
                                                       : ::operator new(n);
    const size_t taken = heap_chunk(n);
    const size_t before = live_->fetch_add(taken, std::memory_order_relaxed);
    const size_t granules = (before + taken) / kGranule - before / kGranule;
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
    const size_t given = heap_chunk(n);
    const size_t before = live_->fetch_sub(given, std::memory_order_relaxed);
    const size_t granules = before / kGranule - (before - given) / kGranule;
    if (granules > 0) budget_->give(granules * kGranule);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  std::shared_ptr<RequestBudget> budget_;
  // Shared with whoever reads what the tree holds (CountedBytes).
  std::shared_ptr<std::atomic<size_t>> live_;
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

void append_arrived(std::string& body, std::string_view data, size_t expected) {
  const size_t needed = body.size() + data.size();
  if (needed > body.capacity()) {
    // A new buffer of exactly the size chosen: the string's own growth would double past
    // `expected`.
    std::string grown;
    grown.reserve(std::max(needed, std::min(body.capacity() * 2, expected)));
    grown.append(body);
    body.swap(grown);
  }
  body.append(data.data(), data.size());
}

boost::json::storage_ptr RequestBudget::counted_storage(CountedBytes* bytes) {
  auto live = std::make_shared<std::atomic<size_t>>(0);
  if (bytes != nullptr) *bytes = CountedBytes(live);
  return boost::json::make_shared_resource<CountedResource>(shared_from_this(), std::move(live));
}

size_t engine_working_copy(size_t tree_bytes) {
  return tree_bytes / kEngineCopyDivisor * kEngineCopyMultiple +
         tree_bytes % kEngineCopyDivisor * kEngineCopyMultiple / kEngineCopyDivisor +
         kEngineCallBytes;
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
  return std::shared_ptr<const std::string>(std::move(held), raw);
}

}  // namespace qv::pep
