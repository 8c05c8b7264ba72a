#pragma once
// The /mcp handler: JSON-RPC reading, the governed tools/call path and the relay of the rest.
#include "pep/mcp/audit.h"
#include "pep/limits/blocking_pool.h"
#include "pep/http/http_types.h"
#include "pep/mcp/jsonrpc.h"
#include "pep/limits/request_budget.h"
#include "pep/mcp/runtime_api.h"
#include "pep/upstream/upstream.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <variant>

namespace qv::pep {

inline constexpr std::string_view kFailClosedMessage =
    "authorization unavailable \xe2\x80\x94 action blocked (fail-closed)";
inline constexpr std::string_view kDefaultDenyMessage = "denied by Quorvane policy";

// What every request handler reads; immutable after start-up.
struct AppState {
  std::shared_ptr<AuthorizationRuntime> runtime;
  std::shared_ptr<UpstreamClient> client;
  std::string upstream_url;
  std::string upstream_server;
  std::shared_ptr<AuditSink> audit;
};

// Where a request runs: its connection's loop, the pool for blocking calls, and the budget its
// body and parsed tree count in.
struct RequestContext {
  boost::asio::io_context& loop;
  BlockingPool& blocking;
  RequestBudget& budget;
};

// Handles one POST /mcp; answers through `exchange` (or not at all if the client goes away
// while the engine decides).
void handle_mcp(std::shared_ptr<const AppState> state, const RequestContext& ctx, HeaderMap headers,
                std::shared_ptr<const std::string> body, std::shared_ptr<Exchange> exchange);

// A governed call refused by its body or header checks: the audit reason and the reply.
struct CheckRefusal {
  std::string audit_reason;
  JsonRpcError error;
};
// The checks of a tools/call before the engine is asked, in their fixed order: unambiguous
// identity headers, the strict duplicate-key reading (its result is part of `body`), the MCP
// headers, then a non-empty params.name free of control characters. Gives the tool name, a copy
// of params.name, when every check passes.
Expected<std::string, CheckRefusal> check_governed_call(const HeaderMap& headers,
                                                        const McpBody& body);

// The reply to a request refused by the request budget before its body has been read as
// JSON-RPC: the fail-closed refusal (200) when its `mcp-method` header names a governed call,
// else 503 "request memory limit reached", both without an id. Neither is audited: the
// call was not read.
Reply request_budget_refusal(const HeaderMap& headers);

// The JSON-RPC error reply for `error` (status 400 when its status is not a valid one).
Reply error_reply(const std::optional<RequestId>& id, const JsonRpcError& error);

}  // namespace qv::pep
