#include "pep/limits/request_budget.h"

#include "base/log.h"
#include "pep/http/log_target.h"
#include "pep/limits/memory_trim.h"

#include <boost/json/memory_resource.hpp>

#include <algorithm>
#include <new>
#include <vector>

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

RequestBudget::PoolPlace RequestBudget::enter_pool_wait() {
  size_t n = pool_waiting_.load(std::memory_order_relaxed);
  do {
    if (n >= pool_limit_) return PoolPlace();
  } while (!pool_waiting_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return PoolPlace(this);
}

size_t RequestBudget::watched() const {
  std::lock_guard lock(watch_mutex_);
  return watched_.size();
}

void RequestBudget::watch(Watched* w) {
  std::lock_guard lock(watch_mutex_);
  watched_.insert(w);
}

void RequestBudget::unwatch(Watched* w, size_t let_go) {
  std::lock_guard lock(watch_mutex_);
  held_.fetch_sub(let_go, std::memory_order_relaxed);
  watched_.erase(w);
  if (w->ended.load(std::memory_order_relaxed)) {
    // After the bytes it lets go of: see over().
    reclaiming_.fetch_sub(w->promised, std::memory_order_release);
  }
}

bool RequestBudget::make_room(const BodyWatch* asking) {
  if (!over()) return true;
  using rep = ServerClock::rep;
  const ServerClock::time_point now = ServerClock::now();
  if (now.time_since_epoch().count() < none_judged_before_.load(std::memory_order_relaxed)) {
    return false;
  }
  const Watched* self = asking != nullptr ? asking->w_.get() : nullptr;
  size_t count = 0, slow_count = 0, freed = 0;
  bool within = false;
  {
    // Ended bodies let go of their bytes and their promise under this lock (BodyWatch::release),
    // so that what is judged here is never a body half let go.
    std::lock_guard lock(watch_mutex_);
    const rep judged_before = (now - kStallWindow).time_since_epoch().count();
    // The earliest moment any body not ended could be judged: its `since` moments only move on,
    // and a body watched later starts from now.
    rep earliest = now.time_since_epoch().count();
    // Each body as it stood when it was looked at: its own thread goes on writing it while it
    // is judged, and an order taken from values that change under std::sort is no order.
    struct Judged {
      Watched* w;
      size_t held;
      rep stall_since;
    };
    std::vector<Judged> stalled, slow;
    for (Watched* w : watched_) {
      if (w->ended.load(std::memory_order_relaxed)) continue;
      const Judged j{w, w->held.load(std::memory_order_relaxed),
                     w->stall_since.load(std::memory_order_relaxed)};
      const rep slow_since = w->slow_since.load(std::memory_order_relaxed);
      earliest = std::min(earliest, slow_since);
      if (w == self) continue;
      if (j.held == 0) continue;  // would give nothing back
      if (j.stall_since <= judged_before) {
        stalled.push_back(j);
      } else if (slow_since <= judged_before) {
        slow.push_back(j);
      }
    }
    std::sort(stalled.begin(), stalled.end(),
              [](const Judged& a, const Judged& b) { return a.stall_since < b.stall_since; });
    std::sort(slow.begin(), slow.end(),
              [](const Judged& a, const Judged& b) { return a.held > b.held; });
    auto end = [&](const Judged& j) {
      // What it held when judged: the bytes it counts on giving back.
      j.w->promised = j.held;
      j.w->ended.store(true, std::memory_order_relaxed);
      reclaiming_.fetch_add(j.held, std::memory_order_relaxed);
      freed += j.held;
      ++count;
      j.w->end();
    };
    for (const Judged& j : stalled) {
      if (!over()) break;
      end(j);
    }
    for (const Judged& j : slow) {
      if (!over()) break;
      end(j);
      ++slow_count;
    }
    within = !over();
    if (!within) {
      none_judged_before_.store(earliest + kStallWindow.count(), std::memory_order_relaxed);
    }
  }
  if (count > 0) {
    QV_LOG(log::Level::Warn, kServerTarget,
           {"message", log::DebugText{"stalled or slow request bodies ended to free request memory"}},
           {"event_category", "network"}, {"bodies", static_cast<uint64_t>(count)},
           {"slow", static_cast<uint64_t>(slow_count)},
           {"bytes_freed", static_cast<uint64_t>(freed)});
  }
  return within;
}

void RequestBudget::Watched::publish() {
  stall_since.store(progress.since(kStallBytes).time_since_epoch().count(),
                    std::memory_order_relaxed);
  slow_since.store(progress.since(kHealthyBytes).time_since_epoch().count(),
                   std::memory_order_relaxed);
}

BodyWatch::BodyWatch(std::shared_ptr<RequestBudget> budget, std::function<void()> end,
                     size_t arrived, size_t held)
    : budget_(std::move(budget)), w_(std::make_unique<RequestBudget::Watched>()) {
  w_->end = std::move(end);
  w_->held.store(held, std::memory_order_relaxed);
  if (arrived > 0) budget_->received_.fetch_add(arrived, std::memory_order_relaxed);
  // Judged from now: what arrived before it had to wait shows nothing of its client's pace.
  w_->progress.restart(ServerClock::now());
  w_->publish();
  budget_->watch(w_.get());
}

void BodyWatch::arrived(size_t n, size_t held) {
  if (!w_) return;
  w_->held.store(held, std::memory_order_relaxed);
  if (n == 0) return;
  budget_->received_.fetch_add(n, std::memory_order_relaxed);
  w_->progress.add(n, ServerClock::now());
  w_->publish();
}

void BodyWatch::reset() {
  if (!w_) return;
  budget_->unwatch(w_.get());
  w_.reset();
  budget_.reset();
}

void BodyWatch::release(BudgetLease& lease) {
  if (!w_ || lease.budget_ != budget_) {
    lease.reset();
    reset();
    return;
  }
  const size_t n = std::exchange(lease.bytes_, 0);
  budget_->unwatch(w_.get(), n);
  if (n > 0) request_bytes_released(n);
  w_.reset();
  budget_.reset();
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
  return std::shared_ptr<const std::string>(std::move(held), raw);
}

}  // namespace qv::pep
