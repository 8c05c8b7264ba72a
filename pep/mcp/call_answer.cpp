#include "pep/mcp/call_answer.h"

#include "base/text.h"

#include <optional>

namespace qv::pep {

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
    return error_reply(std::nullopt, mcp_call::fail_closed());
  }
  return error_reply(std::nullopt, mcp_call::request_memory_busy());
}

namespace mcp_call {

namespace {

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
            fail_closed()};
  }
  const auto& d = *result;
  if (permits(d.decision)) return {d.decision, d.reason, std::nullopt};
  std::string text = !text::is_blank(d.reason) ? d.reason : std::string(kDefaultDenyMessage);
  return {d.decision, text, make_error(kPolicyDenied, text, 200)};
}

}  // namespace

void relay_call(std::shared_ptr<const AppState> state, const Place& place, HeaderMap& headers,
                std::shared_ptr<const std::string> body, std::shared_ptr<Exchange> exchange,
                McpBody& read) {
  UpstreamSlot slot = state->client->try_acquire(state->upstream_server, *exchange);
  if (!slot) {
    answer(place, std::move(exchange), error_reply(read.request.id, upstream_busy()));
    return;
  }
  if (place.on_loop) {
    relay_upstream(*state->client, place.loop, state->upstream_url, state->upstream_server, headers,
                   std::move(body), std::move(exchange), std::move(slot));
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
}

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

}  // namespace mcp_call

}  // namespace qv::pep
