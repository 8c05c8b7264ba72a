#pragma once
// A call's last step on the /mcp route: its answer, on its loop. A refusal is answered at once;
// a call the upstream is to answer is relayed; a governed call's decision is audited, then
// relayed or refused.
#include "pep/mcp/call_place.h"

#include <chrono>
#include <memory>
#include <string>

namespace qv::pep::mcp_call {

// The exchange is moved along, never copied, so that the last reference to it (and perhaps to
// its connection) is released on the loop.
inline void answer(const Place& place, std::shared_ptr<Exchange> exchange, Reply reply) {
  if (place.on_loop) {
    exchange->respond(std::move(reply));
    return;
  }
  Exchange& ex = *exchange;
  ex.post([exchange = std::move(exchange), reply = std::move(reply)]() mutable {
    exchange->respond(std::move(reply));
  });
}

// Relays a call the upstream answers unless no upstream request can be started now. Off the
// loop `read` (the parsed tree) is released there, before the relay starts on the loop, and
// `headers` move to the relay.
void relay_call(std::shared_ptr<const AppState> state, const Place& place, HeaderMap& headers,
                std::shared_ptr<const std::string> body, std::shared_ptr<Exchange> exchange,
                McpBody& read);

struct SharePlace;  // call_read.h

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

// Answers a governed call with the engine's decision (or its failure), on the call's loop: the
// audit record, then the relay of a permitted call or the refusal of any other.
void finish_governed(const std::shared_ptr<GovernedCall>& call, const AuthorizationResult& result);

}  // namespace qv::pep::mcp_call
