// evaluate_request for governed calls shaped as the enforcement point builds them, with ten
// registered policies and every log line formatted as ECS JSON into /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/log.h"
#include "base/log_filter.h"
#include "base/log_fmt.h"
#include "engine/authz/service.h"
#include "engine/storage/factory.h"
#include "observability/ecs.h"

// Every allocation through operator new, from any thread, so that the benchmark can print the
// allocations one decision makes: the engine's workers pay for each in allocator contention.
// A sanitizer's runtime has operator new variants of its own, so no count is kept under one.
#if defined(__SANITIZE_ADDRESS__)
#define QV_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef QV_COUNT_ALLOCATIONS
#define QV_COUNT_ALLOCATIONS 1
#endif

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

#if QV_COUNT_ALLOCATIONS
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// g++ takes the free() inside a replaced operator delete for a mismatch with new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace {

using namespace qv;
using namespace qv::engine;

void install_log_sink() {
  static const bool installed = [] {
    log::hold_pipe_signal_on_this_thread();  // as the engine's workers do
    auto filter = log::LevelFilter::parse("info").value();
    return log::set_global_default(std::make_unique<log::FmtSubscriber>(
        std::move(filter),
        std::make_unique<observability::EcsEventFormatter>(
            observability::EcsJsonFormatter{"quorvane-mcp", "0.1.0", "prod", "host-1", "10.0.0.7"}),
        open("/dev/null", O_WRONLY | O_CLOEXEC)));
  }();
  (void)installed;
}

std::shared_ptr<authz::AuthorizationService> service_with_policies() {
  install_log_sink();
  auto built = authz::AuthorizationService::create(storage::create_in_memory_repositories());
  auto service = built.value();
  const char* codes[] = {
      R"(permit(principal, action, resource);)",
      R"(forbid(principal, action, resource) when { context.mcp.tool == "drop_database" };)",
      R"(forbid(principal, action, resource) when { context.mcp.tool == "rm_rf" };)",
      R"(@enforcement_effect("observe") forbid(principal, action, resource) when { context.mcp.tool == "delete_file" };)",
      R"(@enforcement_effect("escalate") forbid(principal, action, resource) when { context.mcp.tool == "wire_money" };)",
      R"(@enforcement_effect("terminate") forbid(principal, action, resource) when { context.mcp.tool == "exfiltrate" };)",
      R"(permit(principal, action, resource) when { context.mcp.server == "files" };)",
      R"(forbid(principal, action, resource) when { context.mcp.server == "blocked" };)",
      R"(@enforcement_effect("require_approval") forbid(principal, action, resource) when { context.mcp.tool == "deploy" };)",
      R"(forbid(principal, action, resource) when { context.mcp.tool == "shutdown" };)",
  };
  int n = 0;
  for (const char* code : codes) {
    Policy p;
    p.id = "policy-" + std::to_string(n++);
    p.name = p.id;
    p.code = code;
    p.active = true;
    (void)service->add_policy(std::move(p));
  }
  return service;
}

AuthorizationRequest governed_call(std::string tool) {
  AuthorizationRequest r;
  r.principal = "Agent::\"5f0c6e1a-3b2d-4c8e-9a7f-1d2e3f4a5b6c\"";
  r.action = tool;
  r.resource = "mcp://files/" + tool;
  boost::json::object mcp;
  mcp["server"] = "files";
  mcp["tool"] = tool;
  mcp["arg_keys"] = boost::json::array{"path"};
  mcp["arguments"] = boost::json::object{{"path", "/srv/report.txt"}};
  boost::json::object ctx;
  ctx["mcp"] = std::move(mcp);
  ctx["tenant_id"] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  r.context = std::move(ctx);
  r.request_id = "17";
  r.execution_id = "exec-bench";
  r.session_id = "session-1";
  return r;
}

// `read_details`: each decision's details are read, as a caller that shows them does; the
// enforcement point never reads them, so they are otherwise never built.
void run(benchmark::State& state, const std::string& tool, std::string_view expected,
         bool read_details = false) {
  auto service = service_with_policies();
  const AuthorizationRequest request = governed_call(tool);
  auto first = service->evaluate_request(request);
  const auto* response = first ? &*first : nullptr;
  if (response == nullptr || response->decision != expected) {
    state.SkipWithError("unexpected decision");
    return;
  }
  const uint64_t allocations_before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto result = service->evaluate_request(request);
    if (read_details && result) benchmark::DoNotOptimize(result->details.get().size());
    benchmark::DoNotOptimize(result);
  }
  const uint64_t allocations = g_allocations.load(std::memory_order_relaxed) - allocations_before;
  if (QV_COUNT_ALLOCATIONS) {
    state.counters["allocs_per_call"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
  }
}

void BM_AllowedGovernedCall(benchmark::State& state) { run(state, "read_file", "Allow"); }
BENCHMARK(BM_AllowedGovernedCall)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_DeniedCallObserveDowngrade(benchmark::State& state) {
  run(state, "delete_file", "Allow");
}
BENCHMARK(BM_DeniedCallObserveDowngrade)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_AllowedGovernedCallDetailsRead(benchmark::State& state) {
  run(state, "read_file", "Allow", true);
}
BENCHMARK(BM_AllowedGovernedCallDetailsRead)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_DeniedCallObserveDowngradeDetailsRead(benchmark::State& state) {
  run(state, "delete_file", "Allow", true);
}
BENCHMARK(BM_DeniedCallObserveDowngradeDetailsRead)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
