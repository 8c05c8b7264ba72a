#include "pep/mcp/mcp_route.h"

#include "base/emptied_on_move.h"
#include "base/handoff_pool.h"
#include "base/pooled_arena.h"
#include "base/text.h"

#include "pep/mcp/authz_request.h"
#include "pep/mcp/checks.h"
#include "pep/limits/server_clock.h"
#include "pep/http/log_target.h"
#include "base/log.h"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace qv::pep {

namespace {

JsonRpcError make_error(int32_t code, std::string message, uint16_t status) {
  JsonRpcError e;
  e.code = code;
  e.message = std::move(message);
  e.status = status;
  return e;
}

// Too many upstream requests in flight: the request is refused rather than queued.
JsonRpcError upstream_busy() {
  return make_error(kInternalError, std::string(kUpstreamBusyMessage), 503);
}

// The request budget is spent: an ungoverned request is refused rather than held.
JsonRpcError request_memory_busy() {
  return make_error(kInternalError, "request memory limit reached", 503);
}

// What a governed call gets when the engine cannot take it in time, or at all: the fail-closed
// refusal, audited as an engine that did not answer.
AuthorizationResult engine_unavailable() {
  return unexpected(EngineRuntimeError{EngineRuntimeError::Kind::Unavailable,
                                       std::string(kEngineTimeoutMessage)});
}

// What a governed call comes to: the decision its audit record states (none when the engine gave
// none), the record's reason, and the refusal of a call that is not relayed.
struct Outcome {
  std::optional<Decision> decision;
  std::string reason;
  std::optional<JsonRpcError> refusal;
};

Outcome outcome_of(const AuthorizationResult& result) {
  if (!result) {
    return {std::nullopt, "runtime authorization failed: " + result.error().display(),
            make_error(kPolicyDenied, std::string(kFailClosedMessage), 200)};
  }
  const auto& d = *result;
  if (permits(d.decision)) return {d.decision, d.reason, std::nullopt};
  std::string text = !text::is_blank(d.reason) ? d.reason : std::string(kDefaultDenyMessage);
  return {d.decision, text, make_error(kPolicyDenied, text, 200)};
}

// The connection a call came on, as the engine's turns and the waiting room name it: an h2
// connection's calls share its count of upstream requests; an HTTP/1.1 connection has one call
// at a time, which is then the connection's only one.
uint64_t connection_key(const Exchange& exchange) {
  const std::shared_ptr<UpstreamShare> share = exchange.upstream_share();
  return share ? share->serial : exchange.serial();
}

// What a call's wait for request memory is bounded by: the engine's own bound on a decision, from
// the call's arrival.
constexpr auto kWholeCallWait = std::chrono::seconds(10);

// The error a call refused for request memory is audited with, as an engine that could not take it.
constexpr std::string_view kRequestMemoryMessage =
    "request memory limit reached \xe2\x80\x94 failing closed";

// Calls refused for request memory once their bodies had come whole: one warning per interval,
// with how many since the last, so that a flood of them does not flood the log.
class MemoryRefusals {
 public:
  void count(bool governed) {
    (governed ? governed_ : other_).fetch_add(1, std::memory_order_relaxed);
    const int64_t now_ms = ServerClock::now().time_since_epoch() / std::chrono::milliseconds(1);
    int64_t last = last_ms_.load(std::memory_order_relaxed);
    if (last != kNever && now_ms - last < kInterval.count()) return;
    if (!last_ms_.compare_exchange_strong(last, now_ms)) return;
    QV_LOG(log::Level::Warn, kServerTarget,
           {"message", log::DebugText{"whole requests refused for request memory"}},
           {"event_category", "network"},
           {"governed_calls", governed_.exchange(0, std::memory_order_relaxed)},
           {"other_requests", other_.exchange(0, std::memory_order_relaxed)});
  }

 private:
  static constexpr int64_t kNever = INT64_MIN;
  static constexpr std::chrono::milliseconds kInterval = std::chrono::seconds(10);
  std::atomic<int64_t> last_ms_{kNever};
  std::atomic<uint64_t> governed_{0};
  std::atomic<uint64_t> other_{0};
};
MemoryRefusals memory_refusals;

// The room a large body's tree takes in the request budget's whole requests' share: while it is
// built (the build, asked as the tree grows whether it may go on: TreeGrowthInShare), then once
// its call is admitted (the share). Given back when the call's decision is delivered, so that the
// connection's next call never waits for its last one's memory to be freed, or else when the
// tree's last value goes, wherever that is. Whatever the body's method: which it is, is only
// known once the tree is read.
struct SharePlace {
  std::mutex mutex;  // the decision's thread and the tree's last holder may give it back at once
  RequestBudget::WholeBuild build;
  RequestBudget::WholeShare share;
  // What the tree would hold at the last ask: where a cut tree stood, and whether it was in the
  // large place then (where only the whole budget cuts it). Only its builder touches them.
  size_t asked = 0;
  bool asked_in_large = false;
  void release() {
    RequestBudget::WholeBuild gone_build;
    RequestBudget::WholeShare gone_share;
    std::lock_guard lock(mutex);
    gone_build = std::move(build);
    gone_share = std::move(share);
  }
};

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

// Bodies up to this size are read and checked on their connection's loop, which costs at most
// some tens of microseconds. Larger ones are read, checked and described for the engine on a
// thread of the server's pool, so that the loop's other connections never wait behind them.
constexpr size_t kLoopBodyLimit = kSmallRequestBody;
// The first block of a call's arena: most governed calls fit in it.
constexpr size_t kCallArenaBlock = 2048 - alignof(std::max_align_t);
// Bodies up to this size are parsed in their arena without counting what it takes past its
// first block: most fit in it, and the largest tree of one (a chain of arrays as deep as the
// reader allows) takes some tens of KiB.
constexpr size_t kUncountedArenaBody = 1024;

// One governed call between the engine's answer and the reply.
struct GovernedCall {
  std::shared_ptr<const AppState> state;
  boost::asio::io_context* loop;
  HeaderMap headers;
  std::shared_ptr<const std::string> body;
  std::shared_ptr<Exchange> exchange;
  JsonRpcRequest request;
  IdentityHeaders identity;
  std::string tool;
  std::chrono::steady_clock::time_point started;
  // Read and described for the engine on the loop (a small body), not on a pool thread.
  bool read_on_loop = true;
  // A large call's room in the request budget, given back once its decision is delivered.
  std::shared_ptr<SharePlace> room;
};

class GovernedDeadlines;

// Who answers a governed call: the engine's reply, the deadline or the client's going away,
// whichever comes first. The engine holds this, not the call, so that a job that outlives its
// bound keeps no connection open; and it asks this whether the call is still waited for before
// it starts the job.
class PendingCall {
 public:
  explicit PendingCall(std::shared_ptr<GovernedCall> call) : call_(std::move(call)) {}
  // The call for the first taker; nothing for the later one.
  std::shared_ptr<GovernedCall> take() {
    std::lock_guard lock(mutex_);
    taken_.store(true, std::memory_order_release);
    return std::move(call_);
  }
  bool answered() const { return taken_.load(std::memory_order_acquire); }

 private:
  friend class GovernedDeadlines;
  std::mutex mutex_;
  std::shared_ptr<GovernedCall> call_;
  std::atomic<bool> taken_{false};
  // Its place among the calls waiting on the loop, touched on the loop only: the list holds
  // the call while it waits.
  PendingCall* prev_ = nullptr;
  PendingCall* next_ = nullptr;
  ServerClock::time_point due_;
  std::shared_ptr<PendingCall> listed_;
};

void finish_governed(const std::shared_ptr<GovernedCall>& call, const AuthorizationResult& result) {
  // A client that left while the engine decided gets neither an audit record nor a relay.
  if (call->exchange->gone()) return;
  Outcome o = outcome_of(result);
  const AppState& st = *call->state;
  UpstreamSlot slot;
  if (!o.refusal) {
    // A permitted call that cannot be relayed now is recorded as what it became.
    slot = st.client->try_acquire(st.upstream_server, *call->exchange);
    if (!slot) o = {std::nullopt, std::string(kUpstreamBusyMessage), upstream_busy()};
  }
  record_audit(*st.audit, st.upstream_server, call->request, call->identity, call->tool, o.decision,
               o.reason, call->started);
  if (!o.refusal) {
    relay_upstream(*st.client, *call->loop, st.upstream_url, st.upstream_server, call->headers,
                   std::move(call->body), std::move(call->exchange), std::move(slot));
  } else {
    call->exchange->respond(error_reply(call->request.id, *o.refusal));
  }
}

// The engine's bound for the governed calls of one loop. A call comes due at its hand-over plus
// the engine's bound, one bound for all, so a loop's calls come due in the order they were
// handed over: they wait in that order behind one timer, set for the first, rather than each
// with a timer of its own to set and cancel. The timer is cancelled when no call waits, so that
// an idle loop holds no work.
class GovernedDeadlines final : public boost::asio::execution_context::service {
 public:
  using key_type = GovernedDeadlines;
  static inline boost::asio::execution_context::id id;

  explicit GovernedDeadlines(boost::asio::io_context& loop) : service(loop), timer_(loop) {}

  // The call waits until `due`, unless it is removed first.
  void add(std::shared_ptr<PendingCall> call, ServerClock::time_point due) {
    PendingCall& c = *call;
    c.due_ = due;
    c.listed_ = std::move(call);
    // After the last call due no later than it: at the end, unless the bound changed.
    PendingCall* after = tail_;
    while (after != nullptr && after->due_ > due) after = after->prev_;
    c.prev_ = after;
    c.next_ = after != nullptr ? after->next_ : head_;
    (c.next_ != nullptr ? c.next_->prev_ : tail_) = &c;
    (after != nullptr ? after->next_ : head_) = &c;
    if (!armed_ || due < armed_for_) arm(due);
  }

  // The call is answered otherwise; nothing when it is no longer waiting.
  void remove(PendingCall& c) {
    if (!c.listed_) return;
    std::shared_ptr<PendingCall> held = unlink(c);
    if (head_ == nullptr && armed_) {
      armed_ = false;
      ++generation_;
      timer_.cancel();
    }
  }

 private:
  std::shared_ptr<PendingCall> unlink(PendingCall& c) {
    (c.prev_ != nullptr ? c.prev_->next_ : head_) = c.next_;
    (c.next_ != nullptr ? c.next_->prev_ : tail_) = c.prev_;
    c.prev_ = c.next_ = nullptr;
    return std::move(c.listed_);
  }

  void arm(ServerClock::time_point due) {
    armed_ = true;
    armed_for_ = due;
    const uint64_t generation = ++generation_;
    timer_.expires_at(due);
    timer_.async_wait([this, generation](const boost::system::error_code& ec) {
      if (ec || generation != generation_) return;  // cancelled, or set again since
      armed_ = false;
      expire();
    });
  }

  // Answers every call that has come due with the engine's timeout, then waits for the next.
  void expire() {
    const auto now = ServerClock::now();
    while (head_ != nullptr && head_->due_ <= now) {
      std::shared_ptr<PendingCall> call = unlink(*head_);
      if (std::shared_ptr<GovernedCall> taken = call->take()) {
        finish_governed(taken, engine_unavailable());
      }
    }
    if (head_ != nullptr && !armed_) arm(head_->due_);
  }

  void shutdown() override {
    ++generation_;
    armed_ = false;
    timer_.cancel();
    while (head_ != nullptr) unlink(*head_);
  }

  ServerTimer timer_;
  PendingCall* head_ = nullptr;
  PendingCall* tail_ = nullptr;
  bool armed_ = false;
  ServerClock::time_point armed_for_;
  uint64_t generation_ = 0;
};

// The error of an authorization whose start threw, named like a failed task of its own. Its text
// names the task, so each such failure is numbered, here and nowhere else.
EngineRuntimeError start_failure(const std::exception* e) {
  static std::atomic<uint64_t> failures{1};
  const uint64_t task = failures.fetch_add(1, std::memory_order_relaxed);
  std::string text = "authorize task failed: task " + std::to_string(task) + " panicked";
  if (e != nullptr) text += " with message " + text::quoted(e->what());
  return EngineRuntimeError{EngineRuntimeError::Kind::Internal, std::move(text)};
}

// Hands a checked governed call to the engine; runs on the call's loop. Posted there rather than
// run where the request was read, so that the rest of what the connection has received is read
// first: a stream the client resets right after its request never reaches the engine.
// `engine_copy`: what the engine's working copy of the call's context is counted at in the
// request budget (none for a call whose tree is not counted), held until the engine has let go
// of the job.
void hand_over(std::shared_ptr<GovernedCall> call, PepAuthorizationRequest authz,
               std::shared_ptr<BudgetLease> engine_copy) {
  if (call->exchange->gone()) return;
  // Made here and released wherever its last holder lets go, often an engine worker: from the
  // hand-off pool, so that its memory comes back to this loop.
  auto pending = std::allocate_shared<PendingCall>(handoff::Allocator<PendingCall>{}, call);
  GovernedDeadlines* deadlines = &boost::asio::use_service<GovernedDeadlines>(*call->loop);
  // A client that goes away answers the call: the engine does not start it, and what it holds
  // is released now.
  call->exchange->on_gone([pending, deadlines] {
    if (pending->take()) deadlines->remove(*pending);
  });

  // The engine's reply comes on an engine thread; the call goes on on its connection's loop.
  // The reply handler lives as long as the engine's job (run or dropped), and so does the
  // lease it holds: the context's copies are gone with the job, not with the call's answer,
  // which a deadline can give while the engine still works on it.
  AuthorizationCallback on_reply = [pending, deadlines, engine_copy = std::move(engine_copy)](
                                       AuthorizationResult result) {
    std::shared_ptr<GovernedCall> taken = pending->take();
    if (!taken) return;  // the deadline or the client came first: a late reply is discarded
    // Decided: what it holds is freed below or after its reply, but its room goes back now,
    // so that the next call of its connection, or of the waiting room, is built meanwhile.
    if (taken->room) taken->room->release();
    // The decision's details are never used here. They are released on this thread, which
    // built them: freeing them on the loop would contend for this thread's allocator arena. And
    // released once the reply is on its way, not before. Their moves and the handed-back
    // request's leave nothing behind, so no moved-from copy on this thread or in the reply's
    // way can end up the last holder of either arena.
    std::optional<DeferredObject> details;
    // The request handed back goes to the loop that built it, except a large one, built on a
    // pool thread, whose release would hold up the loop's other connections: it goes here too.
    std::optional<PepAuthorizationRequest> spent;
    if (result) {
      details.emplace(std::move(result->details));
      if (!taken->read_on_loop) spent = move_out(result->handed_back);
    }
    // Straight to the connection's loop (the exchange's own), without a type-erased copy of
    // the handler. The handler's memory, made here and released there, comes from the hand-off
    // pool and so returns to this thread.
    boost::asio::io_context& loop = *taken->loop;
    boost::asio::post(loop, boost::asio::bind_allocator(
                                handoff::Allocator<void>{},
                                [pending, deadlines, call = std::move(taken),
                                 result = std::move(result)]() {
                                  deadlines->remove(*pending);
                                  finish_governed(call, result);
                                }));
  };
  const AppState& st = *call->state;
  std::chrono::steady_clock::time_point deadline;
  try {
    deadline = st.runtime->authorize_async(std::move(authz), std::move(on_reply),
                                           [pending] { return pending->answered(); });
  } catch (const std::exception& e) {
    if (auto taken = pending->take()) finish_governed(taken, unexpected(start_failure(&e)));
    return;
  } catch (...) {
    if (auto taken = pending->take()) finish_governed(taken, unexpected(start_failure(nullptr)));
    return;
  }
  if (pending->answered()) return;  // answered already, on this thread (a full queue)
  // The engine counts its bound on the steady clock; the wait for it runs on the server's.
  deadlines->add(std::move(pending), ServerClock::from_steady(deadline));
}

// Where one request is read and checked: on its loop, or on a pool thread, from which every
// reply, relay and hand-over goes back to the loop.
struct Place {
  boost::asio::io_context& loop;
  bool on_loop;
  RequestBudget& budget;
  BlockingPool& pool;
};

// The exchange is moved along, never copied, so that the last reference to it (and perhaps to
// its connection) is released on the loop.
void answer(const Place& place, std::shared_ptr<Exchange> exchange, Reply reply) {
  if (place.on_loop) {
    exchange->respond(std::move(reply));
    return;
  }
  Exchange& ex = *exchange;
  ex.post([exchange = std::move(exchange), reply = std::move(reply)]() mutable {
    exchange->respond(std::move(reply));
  });
}

// The reply to a request whose body has come whole but that request memory has no room for:
// its id and, for a governed call, its tool are read without building its tree, so that its
// reply carries the id and its audit record names the call, as for an engine that could not
// take it. A body that does not say its method is refused as one the budget refused unread.
Reply memory_refusal(const AppState& state, const HeaderMap& headers, std::string_view body,
                     std::chrono::steady_clock::time_point arrived) {
  RequestHead head = scan_request_head(body);
  const bool governed = head.method && *head.method == "tools/call";
  memory_refusals.count(governed);
  if (!head.method) return request_budget_refusal(headers);
  if (!governed) return error_reply(head.id, request_memory_busy());
  JsonRpcRequest request;
  request.id = std::move(head.id);
  request.method = std::move(*head.method);
  if (head.protocol_version) {
    boost::json::object meta;
    meta["io.modelcontextprotocol/protocolVersion"] = *head.protocol_version;
    boost::json::object params;
    params["_meta"] = std::move(meta);
    request.params = std::move(params);
  }
  const EngineRuntimeError error{EngineRuntimeError::Kind::Unavailable,
                                 std::string(kRequestMemoryMessage)};
  record_audit(*state.audit, state.upstream_server, request, read_identity_headers(headers),
               head.tool, std::nullopt, "runtime authorization failed: " + error.display(),
               arrived);
  return error_reply(request.id, make_error(kPolicyDenied, std::string(kFailClosedMessage), 200));
}

void handle_tools_call(std::shared_ptr<const AppState> state, const Place& place, HeaderMap headers,
                       std::shared_ptr<const std::string> body, std::shared_ptr<Exchange> exchange,
                       McpBody read, std::optional<std::chrono::steady_clock::time_point> arrived,
                       BudgetLease engine_copy, std::shared_ptr<SharePlace> room, size_t weight) {
  const auto started = arrived.value_or(std::chrono::steady_clock::now());
  IdentityHeaders identity = read_identity_headers(headers);

  auto checked = check_governed_call(headers, read);
  JsonRpcRequest& request = read.request;
  if (!checked) {
    const CheckRefusal* refusal = &checked.error();
    record_audit(*state->audit, state->upstream_server, request, identity, std::nullopt,
                 Decision::Deny, refusal->audit_reason, started);
    answer(place, std::move(exchange), error_reply(request.id, refusal->error));
    return;
  }

  auto call = std::make_shared<GovernedCall>();
  call->tool = std::move(checked).value();
  // The arguments move to the engine's request; the call keeps what its audit reads, and the
  // relayed body is the bytes received.
  PepAuthorizationRequest authz = build_authorization_request_taking_arguments(
      request, call->tool, state->upstream_server, identity);
  authz.turn = CallTurn{connection_key(*exchange), weight};
  call->state = std::move(state);
  call->loop = &place.loop;
  call->headers = std::move(headers);
  call->body = std::move(body);
  call->exchange = std::move(exchange);
  call->request = std::move(request);
  call->identity = std::move(identity);
  call->started = started;
  call->read_on_loop = place.on_loop;
  call->room = std::move(room);
  // Most calls count nothing: they hand over no lease.
  std::shared_ptr<BudgetLease> lease;
  if (engine_copy.bytes() > 0) lease = std::make_shared<BudgetLease>(std::move(engine_copy));
  boost::asio::post(place.loop, [call = std::move(call), authz = std::move(authz),
                                 lease = std::move(lease)]() mutable {
    hand_over(std::move(call), std::move(authz), std::move(lease));
  });
}

// A large body waiting for a pool thread. The thread takes it, unless its client has gone
// first, which drops it on the loop.
struct PoolWait {
  std::mutex mutex;
  std::shared_ptr<const AppState> state;
  HeaderMap headers;
  std::shared_ptr<const std::string> body;
  std::shared_ptr<Exchange> exchange;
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
      gone_body = std::move(body);
      gone_headers = std::move(headers);
    }
  }
};

// A large request waiting for room in request memory (RequestBudget::wait_whole), holding its
// body and building nothing. One of its start, its eviction, its deadline and its client's going
// takes it, as the budget's lock decides, and only that one moves its request out; the mutex
// keeps the loop's look at its exchange (to learn of the client's going) apart from that move.
struct WaitingCall {
  std::mutex mutex;
  std::shared_ptr<const AppState> state;
  HeaderMap headers;
  std::shared_ptr<const std::string> body;
  std::shared_ptr<Exchange> exchange;
  std::chrono::steady_clock::time_point arrived;
  boost::asio::io_context* loop = nullptr;
  RequestBudget* budget = nullptr;
  BlockingPool* pool = nullptr;
  RequestBudget::WholeTicket ticket;
  std::unique_ptr<ServerTimer> timer;  // the deadline, on the loop only

  // The request, for the one that takes the call: empty for any other.
  struct Request {
    std::shared_ptr<const AppState> state;
    HeaderMap headers;
    std::shared_ptr<const std::string> body;
    std::shared_ptr<Exchange> exchange;
  };
  Request take() {
    std::lock_guard lock(mutex);
    return {std::move(state), std::move(headers), std::move(body), std::move(exchange)};
  }
};

void read_mcp(std::shared_ptr<const AppState> state, const Place& place, HeaderMap headers,
              std::shared_ptr<const std::string> body, std::shared_ptr<Exchange> exchange,
              std::optional<std::chrono::steady_clock::time_point> arrived,
              RequestBudget::WholeBuild build);

// The waiting call has its room (the build that holds it): it is read on a pool thread.
void start_waiting(const std::shared_ptr<WaitingCall>& wc, RequestBudget::WholeBuild build) {
  boost::asio::post(*wc->loop, [wc] {
    if (wc->timer) wc->timer->cancel();
  });
  auto held = std::make_shared<RequestBudget::WholeBuild>(std::move(build));
  wc->pool->submit([wc, held] {
    WaitingCall::Request r = wc->take();
    if (!r.exchange) return;
    if (r.exchange->gone()) {
      held->reset();
      // Released on the loop, like every other end of the exchange.
      Exchange& ex = *r.exchange;
      ex.post([exchange = std::move(r.exchange)] {});
      return;
    }
    read_mcp(std::move(r.state), Place{*wc->loop, false, *wc->budget, *wc->pool},
             std::move(r.headers), std::move(r.body), std::move(r.exchange), wc->arrived,
             std::move(*held));
  });
}

// The waiting call is failed closed: its wait passed its bound, or it lost its place.
void refuse_waiting(const std::shared_ptr<WaitingCall>& wc) {
  WaitingCall::Request r = wc->take();
  if (!r.exchange) return;
  std::optional<Reply> reply;
  if (!r.exchange->gone()) reply = memory_refusal(*r.state, r.headers, *r.body, wc->arrived);
  Exchange& ex = *r.exchange;
  ex.post([exchange = std::move(r.exchange), reply = std::move(reply)]() mutable {
    if (reply) exchange->respond(std::move(*reply));
  });
}

// A large request whose tree found no room, built as far as `needs` bytes would not fit: with
// what was built of it freed, it waits for room (see kWholeShareDivisor), and is failed closed
// when it cannot be decided in time, the waiting room is full, or (`never`) it takes more than
// the whole budget, for which no wait makes room.
void wait_for_room(std::shared_ptr<const AppState> state, const Place& place, HeaderMap headers,
                   std::shared_ptr<const std::string> body, std::shared_ptr<Exchange> exchange,
                   std::chrono::steady_clock::time_point arrived, size_t needs, bool never) {
  const ServerClock::time_point due = ServerClock::from_steady(arrived) + kWholeCallWait;
  if (never || ServerClock::now() >= due) {
    Reply reply = memory_refusal(*state, headers, *body, arrived);
    answer(place, std::move(exchange), std::move(reply));
    return;
  }
  auto wc = std::make_shared<WaitingCall>();
  const uint64_t key = connection_key(*exchange);
  const size_t body_bytes = body->size();
  wc->state = std::move(state);
  wc->headers = std::move(headers);
  wc->body = std::move(body);
  wc->exchange = std::move(exchange);
  wc->arrived = arrived;
  wc->loop = &place.loop;
  wc->budget = &place.budget;
  wc->pool = &place.pool;
  RequestBudget::WholeTicket ticket = place.budget.wait_whole(
      key, needs, body_bytes,
      [wc](RequestBudget::WholeBuild build) { start_waiting(wc, std::move(build)); },
      [wc] { refuse_waiting(wc); });
  if (!ticket) {
    refuse_waiting(wc);
    return;
  }
  {
    std::lock_guard lock(wc->mutex);
    wc->ticket = std::move(ticket);
  }
  // Its deadline and its client's going are the loop's to watch.
  boost::asio::post(place.loop, [wc, due] {
    std::unique_lock lock(wc->mutex);
    if (!wc->exchange) return;  // started already
    wc->timer = std::make_unique<ServerTimer>(*wc->loop);
    wc->timer->expires_at(due);
    wc->timer->async_wait([wc](const boost::system::error_code& ec) {
      if (!ec && wc->budget->cancel_wait(wc->ticket)) refuse_waiting(wc);
    });
    wc->exchange->on_gone([wc] {
      if (!wc->budget->cancel_wait(wc->ticket)) return;
      WaitingCall::Request gone = wc->take();  // released here, on the loop
      if (wc->timer) wc->timer->cancel();
    });
  });
}

void read_mcp(std::shared_ptr<const AppState> state, const Place& place, HeaderMap headers,
              std::shared_ptr<const std::string> body, std::shared_ptr<Exchange> exchange,
              std::optional<std::chrono::steady_clock::time_point> arrived,
              RequestBudget::WholeBuild build) {
  // A body read on the loop is parsed, checked and described for the engine in an arena of the
  // call's own, whose memory goes back at once when the call's last value is gone rather than
  // node by node; a large one, read on a pool thread, keeps the system allocator, so that its
  // memory is not held in arena blocks. Either counts in the request budget for as long as it
  // lives, beyond the arena's first block: a body of 64 KiB can make a tree of over a megabyte
  // (a node for every two bytes), and a thousand such calls can wait for the engine. Off the
  // loop the tree's storage also holds the call's room in the whole requests' share, given
  // back with the tree's last value, or its decision.
  RequestBudget::CountedBytes tree_bytes;
  std::shared_ptr<SharePlace> share_place;
  std::optional<TreeGrowthInShare> growth;
  boost::json::storage_ptr storage;
  if (!place.on_loop) {
    share_place = std::make_shared<SharePlace>();
    share_place->build = std::move(build);
    boost::json::storage_ptr counted = place.budget.counted_storage(&tree_bytes);
    storage = boost::json::make_shared_resource<TreeInShare>(std::move(counted), share_place);
    const std::string* method = headers.first("mcp-method");
    growth.emplace(place.budget, tree_bytes, *share_place, body->size(),
                   method != nullptr && *method == "tools/call");
  } else if (body->size() > kUncountedArenaBody) {
    storage = handoff::make_pooled_arena(kCallArenaBlock, place.budget.counted_storage(&tree_bytes));
  } else {
    storage = handoff::make_pooled_arena(kCallArenaBlock);
  }
  std::optional<Expected<McpBody, json::ReadError>> reading;
  reading.emplace(read_mcp_body(*body, std::move(storage), growth ? &*growth : nullptr));
  if (!*reading && reading->error().kind == json::ReadError::Kind::Cut) {
    // What was built of it has gone with its storage, and its room with it. It needs more than
    // it asked for when it was cut: half as much again, so that a call is built a few times at
    // most before it waits for the large place.
    const size_t asked = share_place->asked;
    wait_for_room(std::move(state), place, std::move(headers), std::move(body),
                  std::move(exchange), *arrived, asked + asked / 2, share_place->asked_in_large);
    return;
  }
  auto& parsed = *reading;
  if (!parsed) {
    answer(place, std::move(exchange),
           error_reply(
               std::nullopt,
               make_error(kInvalidParams, "invalid JSON-RPC body: " + parsed.error().text(), 400)));
    return;
  }
  // The positional array form is never relayed: an upstream may read it as a batch whose
  // elements were never checked.
  const size_t first = body->find_first_not_of(" \t\n\r");
  if (first != std::string::npos && (*body)[first] == '[') {
    answer(place, std::move(exchange),
           error_reply(std::nullopt, make_error(kInvalidParams,
                                                "invalid JSON-RPC body: expected a JSON object",
                                                400)));
    return;
  }
  McpBody& read = *parsed;
  // For a governed call whose tree counts, so does the copy the engine makes of its context
  // while it decides (engine_working_copy), from the moment the tree is known: all the call will
  // hold until its decision is counted before it is admitted. On the loop it came in one read,
  // and like its body it counts but is never refused.
  BudgetLease engine_copy;
  if (read.request.method == "tools/call" && (!place.on_loop || tree_bytes() > 0)) {
    engine_copy = BudgetLease(place.budget.shared_from_this());
    engine_copy.hold(engine_working_copy(tree_bytes()));
  }
  // What the call builds, which weighs it for the engine: its tree, or its body when that is
  // larger (a tree of a few long strings).
  const size_t weight = std::max(body->size(), tree_bytes());
  // Off the loop the body is whole, so the bodies still arriving that have been judged give way
  // to it (see kStallBytes). A governed call then waits for the engine, holding its body, its
  // tree and the engine's copy: it is admitted with the room its tree was built in, which it
  // keeps until its decision is delivered or its tree's last value goes. When the bodies
  // arriving cannot give way to it after all, it frees its tree and waits for room.
  bool over_budget = false;
  if (!place.on_loop && read.request.method == "tools/call") {
    const size_t bytes = body->size() + tree_bytes() + engine_copy.bytes();
    RequestBudget::WholeShare share = place.budget.admit_whole(share_place->build, bytes);
    if (!share) {
      reading.reset();
      engine_copy.reset();
      wait_for_room(std::move(state), place, std::move(headers), std::move(body),
                    std::move(exchange), *arrived, bytes, bytes > place.budget.limit());
      return;
    }
    std::lock_guard lock(share_place->mutex);
    share_place->share = std::move(share);
  } else if (!place.on_loop) {
    over_budget = !place.budget.make_room_for_whole_body();
  }
  if (read.request.method != "tools/call") {
    if (over_budget) {
      const std::optional<RequestId> id = std::move(read.request.id);
      read = McpBody{};
      answer(place, std::move(exchange), error_reply(id, request_memory_busy()));
      return;
    }
    UpstreamSlot slot = state->client->try_acquire(state->upstream_server, *exchange);
    if (!slot) {
      answer(place, std::move(exchange), error_reply(read.request.id, upstream_busy()));
      return;
    }
    if (place.on_loop) {
      relay_upstream(*state->client, place.loop, state->upstream_url, state->upstream_server,
                     headers, std::move(body), std::move(exchange), std::move(slot));
      return;
    }
    // The parsed tree is released here, off the loop, before the relay starts there.
    read = McpBody{};
    Exchange& ex = *exchange;
    // Posted work must be copyable; the slot itself is not.
    auto held = std::make_shared<UpstreamSlot>(std::move(slot));
    ex.post([state = std::move(state), loop = &place.loop, headers = std::move(headers),
             body = std::move(body), exchange = std::move(exchange), held]() mutable {
      if (exchange->gone()) return;
      relay_upstream(*state->client, *loop, state->upstream_url, state->upstream_server, headers,
                     std::move(body), std::move(exchange), std::move(*held));
    });
    return;
  }
  handle_tools_call(std::move(state), place, std::move(headers), std::move(body),
                    std::move(exchange), std::move(read), arrived, std::move(engine_copy),
                    std::move(share_place), weight);
}

}  // namespace

Expected<std::string, CheckRefusal> check_governed_call(const HeaderMap& headers,
                                                        const McpBody& body) {
  // The engine would decide on one reading of the identity and the upstream receive another.
  if (auto ambiguous = ambiguous_identity_header(headers)) {
    return unexpected(CheckRefusal{
        "ambiguous header: " + *ambiguous,
        make_error(kInvalidParams, "ambiguous governed header rejected: " + *ambiguous, 400)});
  }
  if (body.ambiguity) {
    const std::string& dup = *body.ambiguity;
    return unexpected(
        CheckRefusal{"ambiguous body: " + dup,
                     make_error(kInvalidParams, "ambiguous governed body rejected: " + dup, 400)});
  }
  const JsonRpcRequest& request = body.request;
  const std::optional<std::string_view> name = name_for_method(request.method, request);
  if (auto valid = validate_mcp_headers(headers, request.method, name); !valid) {
    return unexpected(
        CheckRefusal{"header validation: " + valid.error().message, std::move(valid).error()});
  }
  if (!name || name->empty()) {
    return unexpected(CheckRefusal{
        "missing params.name", make_error(kInvalidParams, "tools/call missing params.name", 400)});
  }
  // An upstream that reads the name as a C string, or splits it at a line break, would run
  // another tool than the one decided.
  if (has_control_character(*name)) {
    return unexpected(CheckRefusal{
        "control character in params.name",
        make_error(kInvalidParams, "tools/call params.name contains a control character", 400)});
  }
  return std::string(*name);
}

Reply error_reply(const std::optional<RequestId>& id, const JsonRpcError& error) {
  ErrorReply e = error_response(id, error);
  Reply r;
  r.status = e.status;
  r.headers.add("content-type", e.content_type);
  r.body = std::move(e.body);
  return r;
}

Reply request_budget_refusal(const HeaderMap& headers) {
  const std::string* method = headers.first("mcp-method");
  if (method != nullptr && *method == "tools/call") {
    return error_reply(std::nullopt,
                       make_error(kPolicyDenied, std::string(kFailClosedMessage), 200));
  }
  return error_reply(std::nullopt, request_memory_busy());
}

void handle_mcp(std::shared_ptr<const AppState> state, const RequestContext& ctx, HeaderMap headers,
                std::shared_ptr<const std::string> body, std::shared_ptr<Exchange> exchange) {
  if (body->size() <= kLoopBodyLimit) {
    read_mcp(std::move(state), Place{ctx.loop, true, ctx.budget, ctx.blocking}, std::move(headers),
             std::move(body), std::move(exchange), std::nullopt, {});
    return;
  }
  if (exchange->gone()) return;
  // A governed call's time starts now, while it waits for a pool thread.
  const auto arrived = std::chrono::steady_clock::now();
  // Each call waiting for a pool thread holds its body and its connection: their number and
  // their bodies are bounded, beyond them a call is refused at once.
  RequestBudget::PoolPlace pool_place = ctx.budget.enter_pool_wait(body->size());
  if (!pool_place) {
    exchange->respond(memory_refusal(*state, headers, *body, arrived));
    return;
  }
  auto waiting = std::make_shared<PoolWait>();
  waiting->state = std::move(state);
  waiting->headers = std::move(headers);
  waiting->body = std::move(body);
  waiting->place = std::move(pool_place);
  // A client that leaves while its call waits takes the call's body with it at once, not when
  // a thread comes free.
  exchange->on_gone([waiting] { waiting->drop(); });
  waiting->exchange = std::move(exchange);
  RequestBudget* budget = &ctx.budget;
  BlockingPool* pool = &ctx.blocking;
  ctx.blocking.submit([waiting = std::move(waiting), budget, pool, loop = &ctx.loop, arrived] {
    std::unique_lock lock(waiting->mutex);
    waiting->place.reset();
    std::shared_ptr<Exchange> exchange = std::move(waiting->exchange);
    if (waiting->dropped) {
      lock.unlock();
      // Released on the loop, like every other end of the exchange.
      Exchange& ex = *exchange;
      ex.post([exchange = std::move(exchange)] {});
      return;
    }
    auto state = std::move(waiting->state);
    HeaderMap headers = std::move(waiting->headers);
    auto body = std::move(waiting->body);
    waiting->taken = true;
    lock.unlock();
    read_mcp(std::move(state), Place{*loop, false, *budget, *pool}, std::move(headers),
             std::move(body), std::move(exchange), arrived, budget->begin_whole_build());
  });
}

}  // namespace qv::pep
