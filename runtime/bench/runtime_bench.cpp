// The cost of the bounded engine call: the hand-off to an engine worker and back, alone and
// around a real decision, from one caller and from many at once; and what the enforcement point
// does for a governed call before the hand-off.
#include <benchmark/benchmark.h>

#include "base/log.h"
#include "pep/mcp/authz_request.h"
#include "pep/mcp/mcp_route.h"
#include "runtime/mapping.h"
#include "runtime/quorvane_runtime.h"

namespace qv::runtime {
namespace {

// The trivial body measures the bridge alone: spawn, one-slot reply, wake the caller.
void BM_RunEngineJobRoundTrip(benchmark::State& state) {
  static std::unique_ptr<EngineRuntime> rt = EngineRuntime::build().value();
  int n = 0;
  for (auto _ : state) {
    auto r = run_engine_job(*rt, [&n] { return ++n; });
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunEngineJobRoundTrip)->ThreadRange(1, 64)->UseRealTime();

// The same, each job in a lane of its own, as each call of an HTTP/1.1 connection is (one call
// at a time per connection): the queue opens and closes a lane per job under its lock.
void BM_RunEngineJobRoundTripOwnLanes(benchmark::State& state) {
  static std::unique_ptr<EngineRuntime> rt = EngineRuntime::build().value();
  auto body = [] { return 1; };
  using Job = EngineJob<int, decltype(body)>;
  uint64_t lane = (static_cast<uint64_t>(state.thread_index()) + 1) << 32;
  for (auto _ : state) {
    auto [sender, receiver] = reply_channel<int>();
    const auto deadline = std::chrono::steady_clock::now() + kEngineCallTimeout;
    rt->spawn(std::make_unique<Job>(body, std::move(sender), deadline), JobTurn{++lane});
    auto outcome = receiver.wait_until(deadline);
    if (!std::holds_alternative<int>(outcome)) {
      state.SkipWithError("no reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunEngineJobRoundTripOwnLanes)->ThreadRange(1, 64)->UseRealTime();

QuorvaneRuntime& engine_with_policies() {
  static std::unique_ptr<QuorvaneRuntime> rt = [] {
    auto created = QuorvaneRuntime::create();
    auto h = std::move(created.value());
    (void)h->register_policy(
        R"({"id":"permit","name":"permit","code":"permit(principal, action, resource);"})");
    (void)h->register_policy(
        R"({"id":"forbid","name":"forbid","code":"forbid(principal, action == Action::\"delete_file\", resource);"})");
    return h;
  }();
  return *rt;
}

// One governed call's engine part as the enforcement point makes it: mapping, the job with
// evaluate_request, and the decision.
void BM_AuthorizeAllowed(benchmark::State& state) {
  auto& rt = engine_with_policies();
  pep::PepAuthorizationRequest request;
  request.principal = "Agent::\"unattributed\"";
  request.action = "echo";
  request.resource = "mcp://bench/echo";
  request.request_id.emplace("1");
  request.context = {{"mcp", {{"method", "tools/call"}}}};
  for (auto _ : state) {
    auto d = rt.authorize(request);
    if (!d.has_value() || !permits(d.value().decision)) {
      state.SkipWithError("not allowed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthorizeAllowed)->ThreadRange(1, 64)->UseRealTime();

// A governed call from its body to the engine's request: the reading, the checks, the tool name,
// the enforcement point's request and its mapping.
void BM_GovernedCallToEngineRequest(benchmark::State& state) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo",)"
      R"("arguments":{"text":"hello world","count":3,"tags":["a","b"]},)"
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})";
  pep::HeaderMap headers;
  headers.add("content-type", "application/json");
  headers.add("mcp-protocol-version", "2026-07-28");
  headers.add("mcp-method", "tools/call");
  headers.add("mcp-name", "echo");
  headers.add("quorvane-agent-id", "agent-1");
  for (auto _ : state) {
    auto parsed = pep::read_mcp_body(body);
    auto& read = *parsed;
    pep::IdentityHeaders identity = pep::read_identity_headers(headers);
    auto checked = pep::check_governed_call(headers, read);
    const auto* tool = checked ? &*checked : nullptr;
    if (tool == nullptr) {
      state.SkipWithError("refused");
      break;
    }
    auto request = map_authorization_request(
        pep::build_authorization_request(read.request, *tool, "bench", identity));
    benchmark::DoNotOptimize(request);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GovernedCallToEngineRequest);

}  // namespace
}  // namespace qv::runtime

BENCHMARK_MAIN();
