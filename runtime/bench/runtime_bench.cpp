// The cost of the bounded engine call: the hand-off to an engine worker and back, alone and
// around a real decision, from one caller and from many at once.
#include <benchmark/benchmark.h>

#include "base/log.h"
#include "runtime/quorvane_runtime.h"

namespace qv::runtime {
namespace {

// The trivial body measures the bridge alone: spawn, one-slot reply, wake the caller.
void BM_RunEngineJobRoundTrip(benchmark::State& state) {
  static std::unique_ptr<EngineRuntime> rt =
      std::move(std::get<std::unique_ptr<EngineRuntime>>(EngineRuntime::build()));
  int n = 0;
  for (auto _ : state) {
    auto r = run_engine_job(*rt, [&n] { return ++n; });
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunEngineJobRoundTrip)->ThreadRange(1, 64)->UseRealTime();

QuorvaneRuntime& engine_with_policies() {
  static std::unique_ptr<QuorvaneRuntime> rt = [] {
    auto created = QuorvaneRuntime::create();
    auto h = std::move(std::get<std::unique_ptr<QuorvaneRuntime>>(created));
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
    if (!std::holds_alternative<pep::PepDecision>(d) || std::get<pep::PepDecision>(d).denied) {
      state.SkipWithError("not allowed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthorizeAllowed)->ThreadRange(1, 64)->UseRealTime();

}  // namespace
}  // namespace qv::runtime

BENCHMARK_MAIN();
