#pragma once
// What every step of a call on the /mcp route shares: where the call is taken (its loop or a
// pool thread), the connection it came on, and the errors its steps refuse it with. The steps,
// in their order: call_read.h, call_admit.h, call_decide.h, call_answer.h; mcp_route.cpp takes
// a call through them.
#include "pep/mcp/checks.h"
#include "pep/mcp/mcp_route.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qv::pep::mcp_call {

inline JsonRpcError make_error(int32_t code, std::string message, uint16_t status) {
  JsonRpcError e;
  e.code = code;
  e.message = std::move(message);
  e.status = status;
  return e;
}

// Too many upstream requests in flight: the request is refused rather than queued.
inline JsonRpcError upstream_busy() {
  return make_error(kInternalError, std::string(kUpstreamBusyMessage), 503);
}

// The request budget is spent: an ungoverned request is refused rather than held.
inline JsonRpcError request_memory_busy() {
  return make_error(kInternalError, "request memory limit reached", 503);
}

// The refusal of a governed call the engine could not decide: 200, fail-closed.
inline JsonRpcError fail_closed() {
  return make_error(kPolicyDenied, std::string(kFailClosedMessage), 200);
}

// The connection a call came on, as the engine's turns and the waiting room name it: an h2
// connection's calls share its count of upstream requests; an HTTP/1.1 connection has one call
// at a time, which is then the connection's only one.
inline uint64_t connection_key(const Exchange& exchange) {
  const std::shared_ptr<UpstreamShare> share = exchange.upstream_share();
  return share ? share->serial : exchange.serial();
}

// Where one request is read and checked: on its loop, or on a pool thread, from which every
// reply, relay and hand-over goes back to the loop.
struct Place {
  boost::asio::io_context& loop;
  bool on_loop;
  RequestBudget& budget;
  BlockingPool& pool;
};

// A request held while it waits, for a pool thread or for room in request memory.
struct HeldRequest {
  std::shared_ptr<const AppState> state;
  HeaderMap headers;
  std::shared_ptr<const std::string> body;
  std::shared_ptr<Exchange> exchange;
};

// The route's step that reads a call, where a call goes on once a pool thread or room in
// request memory has come for it: the steps that wait hand it back to the route through this.
using ReadStep = void (*)(std::shared_ptr<const AppState> state, const Place& place,
                          HeaderMap headers, std::shared_ptr<const std::string> body,
                          std::shared_ptr<Exchange> exchange,
                          std::optional<std::chrono::steady_clock::time_point> arrived,
                          RequestBudget::WholeBuild build);

}  // namespace qv::pep::mcp_call
