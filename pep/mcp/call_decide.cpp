#include "pep/mcp/call_decide.h"

#include "base/emptied_on_move.h"
#include "base/handoff_pool.h"
#include "base/text.h"
#include "pep/limits/server_clock.h"
#include "pep/mcp/authz_request.h"
#include "pep/mcp/call_answer.h"
#include "pep/mcp/checks.h"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <exception>
#include <mutex>

namespace qv::pep {

Expected<std::string, CheckRefusal> check_governed_call(const HeaderMap& headers,
                                                        const McpBody& body) {
  // The engine would decide on one reading of the identity and the upstream receive another.
  if (auto ambiguous = ambiguous_identity_header(headers)) {
    return unexpected(CheckRefusal{
        "ambiguous header: " + *ambiguous,
        mcp_call::make_error(kInvalidParams, "ambiguous governed header rejected: " + *ambiguous,
                             400)});
  }
  if (body.ambiguity) {
    const std::string& dup = *body.ambiguity;
    return unexpected(CheckRefusal{
        "ambiguous body: " + dup,
        mcp_call::make_error(kInvalidParams, "ambiguous governed body rejected: " + dup, 400)});
  }
  const JsonRpcRequest& request = body.request;
  const std::optional<std::string_view> name = name_for_method(request.method, request);
  if (auto valid = validate_mcp_headers(headers, request.method, name); !valid) {
    return unexpected(
        CheckRefusal{"header validation: " + valid.error().message, std::move(valid).error()});
  }
  if (!name || name->empty()) {
    return unexpected(
        CheckRefusal{"missing params.name",
                     mcp_call::make_error(kInvalidParams, "tools/call missing params.name", 400)});
  }
  // An upstream that reads the name as a C string, or splits it at a line break, would run
  // another tool than the one decided.
  if (has_control_character(*name)) {
    return unexpected(CheckRefusal{
        "control character in params.name",
        mcp_call::make_error(kInvalidParams, "tools/call params.name contains a control character",
                             400)});
  }
  return std::string(*name);
}

namespace mcp_call {

namespace {

// What a governed call gets when the engine cannot take it in time, or at all: the fail-closed
// refusal, audited as an engine that did not answer.
AuthorizationResult engine_unavailable() {
  return unexpected(EngineRuntimeError{EngineRuntimeError::Kind::Unavailable,
                                       std::string(kEngineTimeoutMessage)});
}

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

}  // namespace

void decide_call(std::shared_ptr<const AppState> state, const Place& place, HeaderMap headers,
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

}  // namespace mcp_call

}  // namespace qv::pep
