#include "pep/mcp/call_read.h"

#include "base/handoff_pool.h"
#include "base/pooled_arena.h"

namespace qv::pep::mcp_call {

namespace {

// How far a tree being built grows between two asks of the budget: the budget's own granule.
constexpr size_t kTreeCheckStep = RequestBudget::kGranule;

// The storage of a large body's tree: counted in the request budget as the budget's own, and
// holding the call's room, which goes back with the tree's last value if not before.
class TreeInShare final : public boost::json::memory_resource {
 public:
  TreeInShare(boost::json::storage_ptr counted, std::shared_ptr<SharePlace> place)
      : counted_(std::move(counted)), place_(std::move(place)) {}
  ~TreeInShare() override { place_->release(); }

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    return counted_->allocate(n, align);
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    counted_->deallocate(p, n, align);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  boost::json::storage_ptr counted_;  // holds its budget, which outlives the place
  std::shared_ptr<SharePlace> place_;
};

// Asked by the reader of a large body as its tree grows, on the thread that builds it: once the
// tree has grown by a step since the last ask, the budget is asked whether a request of its size
// could still be admitted (may_build_whole), and its building is cut short when it could not: a
// tree of 2 MB of nested arrays takes some 50 MB, and trees being built side by side on the
// pool's threads would take the budget from every body still arriving, only to be refused.
class TreeGrowthInShare final : public json::TreeGrowth {
 public:
  // `governed`: its head names a governed call, whose tree the engine will copy. A call whose
  // head names another method but whose body is a governed one is admitted with the copy
  // counted all the same, once its tree is whole.
  TreeGrowthInShare(RequestBudget& budget, RequestBudget::CountedBytes tree_bytes,
                    SharePlace& place, size_t body_bytes, bool governed)
      : budget_(budget),
        tree_bytes_(std::move(tree_bytes)),
        place_(place),
        body_bytes_(body_bytes),
        governed_(governed) {}

  bool may_grow(size_t coming) noexcept override {
    const size_t now = tree_bytes_();
    const size_t tree = now + coming;
    if (tree < next_check_) return true;
    next_check_ = tree + kTreeCheckStep;
    // The engine copies the tree as it stands, not a table the coming allocation replaces.
    place_.asked = body_bytes_ + tree + (governed_ ? engine_working_copy(now) : 0);
    if (budget_.may_build_whole(place_.build, place_.asked)) return true;
    place_.asked_in_large = place_.build.in_large_place();
    return false;
  }

 private:
  RequestBudget& budget_;  // outlives the reading: the tree's storage holds it
  RequestBudget::CountedBytes tree_bytes_;
  SharePlace& place_;
  const size_t body_bytes_;
  const bool governed_;
  size_t next_check_ = 0;  // the tree's bytes at which the budget is asked next
};

// The first block of a call's arena: most governed calls fit in it.
constexpr size_t kCallArenaBlock = 2048 - alignof(std::max_align_t);
// Bodies up to this size are parsed in their arena without counting what it takes past its
// first block: most fit in it, and the largest tree of one (a chain of arrays as deep as the
// reader allows) takes some tens of KiB.
constexpr size_t kUncountedArenaBody = 1024;

// A large body waiting for a pool thread. The thread takes it, unless its client has gone
// first, which drops it on the loop.
struct PoolWait {
  std::mutex mutex;
  HeldRequest request;
  RequestBudget::PoolPlace place;  // given back when a thread takes the call, or never will
  bool dropped = false;
  bool taken = false;

  void drop() {
    // Released once the lock is let go.
    std::shared_ptr<const std::string> gone_body;
    HeaderMap gone_headers;
    {
      std::lock_guard lock(mutex);
      if (taken) return;
      dropped = true;
      gone_body = std::move(request.body);
      gone_headers = std::move(request.headers);
    }
  }
};

}  // namespace

void read_body(Reading& into, const Place& place, const HeaderMap& headers, const std::string& body,
               RequestBudget::WholeBuild build) {
  std::optional<TreeGrowthInShare> growth;
  boost::json::storage_ptr storage;
  if (!place.on_loop) {
    into.room = std::make_shared<SharePlace>();
    into.room->build = std::move(build);
    into.room->costly = into.room->build.costly();
    boost::json::storage_ptr counted = place.budget.counted_storage(&into.tree_bytes);
    storage = boost::json::make_shared_resource<TreeInShare>(std::move(counted), into.room);
    const std::string* method = headers.first("mcp-method");
    growth.emplace(place.budget, into.tree_bytes, *into.room, body.size(),
                   method != nullptr && *method == "tools/call");
  } else if (body.size() > kUncountedArenaBody) {
    storage =
        handoff::make_pooled_arena(kCallArenaBlock, place.budget.counted_storage(&into.tree_bytes));
  } else {
    storage = handoff::make_pooled_arena(kCallArenaBlock);
  }
  into.parsed.emplace(read_mcp_body(body, std::move(storage), growth ? &*growth : nullptr));
}

std::optional<JsonRpcError> Reading::invalid(std::string_view body) const {
  if (!*parsed) {
    return make_error(kInvalidParams, "invalid JSON-RPC body: " + parsed->error().text(), 400);
  }
  // The positional array form is never relayed: an upstream may read it as a batch whose
  // elements were never checked.
  const size_t first = body.find_first_not_of(" \t\n\r");
  if (first != std::string::npos && body[first] == '[') {
    return make_error(kInvalidParams, "invalid JSON-RPC body: expected a JSON object", 400);
  }
  return std::nullopt;
}

void read_on_pool(const RequestContext& ctx, RequestBudget::PoolPlace pool_place, bool costly,
                  std::shared_ptr<const AppState> state, HeaderMap headers,
                  std::shared_ptr<const std::string> body, std::shared_ptr<Exchange> exchange,
                  std::chrono::steady_clock::time_point arrived, ReadStep read) {
  auto waiting = std::make_shared<PoolWait>();
  waiting->request.state = std::move(state);
  waiting->request.headers = std::move(headers);
  waiting->request.body = std::move(body);
  waiting->place = std::move(pool_place);
  // A client that leaves while its call waits takes the call's body with it at once, not when
  // a thread comes free.
  exchange->on_gone([waiting] { waiting->drop(); });
  waiting->request.exchange = std::move(exchange);
  RequestBudget* budget = &ctx.budget;
  BlockingPool* pool = &ctx.blocking;
  ctx.blocking.submit(
      [waiting = std::move(waiting), budget, pool, loop = &ctx.loop, arrived, read, costly] {
        std::unique_lock lock(waiting->mutex);
        waiting->place.reset();
        std::shared_ptr<Exchange> exchange = std::move(waiting->request.exchange);
        if (waiting->dropped) {
          lock.unlock();
          // Released on the loop, like every other end of the exchange.
          Exchange& ex = *exchange;
          ex.post([exchange = std::move(exchange)] {});
          return;
        }
        auto state = std::move(waiting->request.state);
        HeaderMap headers = std::move(waiting->request.headers);
        auto body = std::move(waiting->request.body);
        waiting->taken = true;
        lock.unlock();
        RequestBudget::WholeBuild build = budget->begin_whole_build(body->size(), costly);
        read(std::move(state), Place{*loop, false, *budget, *pool}, std::move(headers),
             std::move(body), std::move(exchange), arrived, std::move(build));
      });
}

}  // namespace qv::pep::mcp_call
