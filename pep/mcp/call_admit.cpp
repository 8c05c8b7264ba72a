#include "pep/mcp/call_admit.h"

#include "base/log.h"
#include "pep/http/log_target.h"
#include "pep/limits/server_clock.h"
#include "pep/limits/warning_gate.h"
#include "pep/mcp/call_answer.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <mutex>
#include <optional>

namespace qv::pep::mcp_call {

namespace {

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
    if (!warning_.due(kInterval)) return;
    QV_LOG(log::Level::Warn, kServerTarget,
           {"message", log::DebugText{"whole requests refused for request memory"}},
           {"event_category", "network"},
           {"governed_calls", governed_.exchange(0, std::memory_order_relaxed)},
           {"other_requests", other_.exchange(0, std::memory_order_relaxed)});
  }

 private:
  static constexpr std::chrono::milliseconds kInterval = std::chrono::seconds(10);
  WarningGate warning_;
  std::atomic<uint64_t> governed_{0};
  std::atomic<uint64_t> other_{0};
};
MemoryRefusals memory_refusals;

// A large request waiting for room in request memory (RequestBudget::wait_whole), holding its
// body and building nothing. One of its start, its eviction, its deadline and its client's going
// takes it, as the budget's lock decides, and only that one moves its request out; the mutex
// keeps the loop's look at its exchange (to learn of the client's going) apart from that move.
struct WaitingCall {
  std::mutex mutex;
  HeldRequest request;
  std::chrono::steady_clock::time_point arrived;
  boost::asio::io_context* loop = nullptr;
  RequestBudget* budget = nullptr;
  BlockingPool* pool = nullptr;
  ReadStep read = nullptr;
  RequestBudget::WholeTicket ticket;
  std::unique_ptr<ServerTimer> timer;  // the deadline, on the loop only

  // The request, for the one that takes the call: empty for any other.
  HeldRequest take() {
    std::lock_guard lock(mutex);
    return std::move(request);
  }
};

// The waiting call has its room (the build that holds it): it is read on a pool thread.
void start_waiting(const std::shared_ptr<WaitingCall>& wc, RequestBudget::WholeBuild build) {
  boost::asio::post(*wc->loop, [wc] {
    if (wc->timer) wc->timer->cancel();
  });
  auto held = std::make_shared<RequestBudget::WholeBuild>(std::move(build));
  wc->pool->submit([wc, held] {
    HeldRequest r = wc->take();
    if (!r.exchange) return;
    if (r.exchange->gone()) {
      held->reset();
      // Released on the loop, like every other end of the exchange.
      Exchange& ex = *r.exchange;
      ex.post([exchange = std::move(r.exchange)] {});
      return;
    }
    wc->read(std::move(r.state), Place{*wc->loop, false, *wc->budget, *wc->pool},
             std::move(r.headers), std::move(r.body), std::move(r.exchange), wc->arrived,
             std::move(*held));
  });
}

// The waiting call is failed closed: its wait passed its bound, or it lost its place.
void refuse_waiting(const std::shared_ptr<WaitingCall>& wc) {
  HeldRequest r = wc->take();
  if (!r.exchange) return;
  std::optional<Reply> reply;
  if (!r.exchange->gone()) reply = memory_refusal(*r.state, r.headers, *r.body, wc->arrived);
  Exchange& ex = *r.exchange;
  ex.post([exchange = std::move(r.exchange), reply = std::move(reply)]() mutable {
    if (reply) exchange->respond(std::move(*reply));
  });
}

}  // namespace

Admitted admit(Admission& into, const Place& place, Reading& reading, size_t body_bytes,
               bool governed) {
  if (governed && (!place.on_loop || reading.tree_bytes() > 0)) {
    into.engine_copy = BudgetLease(place.budget.shared_from_this());
    into.engine_copy.hold(engine_working_copy(reading.tree_bytes()));
  }
  if (place.on_loop) return Admitted::Yes;
  if (!governed) {
    return place.budget.make_room_for_whole_body() ? Admitted::Yes : Admitted::OverBudget;
  }
  const size_t bytes = body_bytes + reading.tree_bytes() + into.engine_copy.bytes();
  RequestBudget::WholeShare share = place.budget.admit_whole(reading.room->build, bytes);
  if (!share) {
    reading.parsed.reset();
    into.engine_copy.reset();
    into.needs = bytes;
    into.never = bytes > place.budget.limit();
    return Admitted::WaitForRoom;
  }
  std::lock_guard lock(reading.room->mutex);
  reading.room->share = std::move(share);
  return Admitted::Yes;
}

void wait_for_room(std::shared_ptr<const AppState> state, const Place& place, HeaderMap headers,
                   std::shared_ptr<const std::string> body, std::shared_ptr<Exchange> exchange,
                   std::chrono::steady_clock::time_point arrived, size_t needs, bool never,
                   bool costly, ReadStep read) {
  const ServerClock::time_point due = ServerClock::from_steady(arrived) + kWholeCallWait;
  if (never || ServerClock::now() >= due) {
    Reply reply = memory_refusal(*state, headers, *body, arrived);
    answer(place, std::move(exchange), std::move(reply));
    return;
  }
  auto wc = std::make_shared<WaitingCall>();
  const uint64_t key = connection_key(*exchange);
  const size_t body_bytes = body->size();
  wc->request.state = std::move(state);
  wc->request.headers = std::move(headers);
  wc->request.body = std::move(body);
  wc->request.exchange = std::move(exchange);
  wc->arrived = arrived;
  wc->loop = &place.loop;
  wc->budget = &place.budget;
  wc->pool = &place.pool;
  wc->read = read;
  RequestBudget::WholeTicket ticket = place.budget.wait_whole(
      key, needs, body_bytes, costly,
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
    if (!wc->request.exchange) return;  // started already
    wc->timer = std::make_unique<ServerTimer>(*wc->loop);
    wc->timer->expires_at(due);
    wc->timer->async_wait([wc](const boost::system::error_code& ec) {
      if (!ec && wc->budget->cancel_wait(wc->ticket)) refuse_waiting(wc);
    });
    wc->request.exchange->on_gone([wc] {
      if (!wc->budget->cancel_wait(wc->ticket)) return;
      HeldRequest gone = wc->take();  // released here, on the loop
      if (wc->timer) wc->timer->cancel();
    });
  });
}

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
  return error_reply(request.id, fail_closed());
}

}  // namespace qv::pep::mcp_call
