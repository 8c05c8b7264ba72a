// PolicyEngine::evaluate on the system's request shape: an Agent principal, an MCP tool as
// the action, "mcp://{server}/{tool}" as the resource and the context the enforcement point
// sends after the engine's enrichment. Two engines: 10 registered policies, and 1,000 of which
// 10 apply (per-tool permits gated by context keys the request does not carry). No log
// dispatcher is installed, so filtered events cost nothing. A third run changes the agent on
// every request, so that no request finds its entities built before.
//   policy_evaluate_bench [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "engine/policy/policy_engine.h"

namespace {

using qv::engine::Policy;
using qv::engine::policy::PolicyEngine;
using qv::engine::policy::PolicyEvaluationResult;

const std::vector<std::string> kPolicies = {
    R"(permit(principal is Agent, action == Action::"read_file", resource)
       when { principal.trust_level >= 2 && context.mcp.server == "fs" };)",
    R"(permit(principal is Agent, action == Action::"write_file", resource)
       when { principal.trust_level >= 4 };)",
    R"(forbid(principal, action, resource) when { context.agent.quarantined == true };)",
    R"(forbid(principal is Agent, action, resource)
       when { principal.authority_class == "Quarantined" };)",
    R"(permit(principal == Agent::"a2", action, resource);)",
    R"(permit(principal is Agent, action == Action::"list_dir", resource)
       when { context.mcp.arguments has path };)",
    R"(permit(principal, action == Action::"search", resource);)",
    R"(@enforcement_effect("observe")
       forbid(principal, action == Action::"delete_file", resource);)",
    R"(@enforcement_effect("escalate")
       forbid(principal, action == Action::"shell_exec", resource);)",
    R"(permit(principal is Agent, action, resource)
       when { context.execution.intent_declared == false && context.agent.anomaly_score < 50 };)",
};

constexpr const char* kContext = R"({
  "mcp": {"server": "fs", "tool": "read_file", "arg_keys": ["path"],
          "arguments": {"path": "/tmp/report.txt"}, "protocol_version": "2026-07-28"},
  "task_id": "task-1",
  "execution_id": "exec_0b6f3f0e-5d1c-4d43-9a57-0c1b2f6f8e21",
  "session_id": "sess-1",
  "authority_class": "Constrained",
  "intent_enforcement_mode": "brownfield",
  "agent": {"anomaly_score": 0, "quarantined": false,
            "last_anomaly_at": "1970-01-01T00:00:00+00:00", "anomaly_override": false,
            "authority_class": "Constrained", "intent_enforcement_mode": "brownfield"},
  "execution": {"intent_objective": "", "intent_provenance": "absent", "intent_declared": false},
  "context_enriched_by": "qv-apdp"
})";

PolicyEngine make_engine(std::size_t extra) {
  auto created = PolicyEngine::create();
  if (!created.has_value()) std::abort();
  PolicyEngine engine = std::move(created).value();
  auto add = [&](std::string id, std::string code) {
    Policy p;
    p.id = std::move(id);
    p.name = p.id;
    p.code = std::move(code);
    p.active = true;
    if (!(engine.add_policy(std::move(p))).has_value()) {
      std::abort();
    }
  };
  // Ids and texts are built by appending: g++ 12 at -O3 flags "literal" + std::string&& with a
  // false -Wrestrict.
  for (std::size_t i = 0; i < kPolicies.size(); ++i) {
    std::string id = "p";
    id += std::to_string(i);
    add(std::move(id), kPolicies[i]);
  }
  for (std::size_t i = 0; i < extra; ++i) {
    const std::string n = std::to_string(i);
    std::string id = "tool_";
    id += n;
    std::string code = "permit(principal is Agent, action == Action::\"tool_";
    code += n;
    code += "\", resource) when { context.tool_";
    code += n;
    code += "_enabled == true };";
    add(std::move(id), std::move(code));
  }
  return engine;
}

void run(benchmark::State& state, const PolicyEngine& engine, std::size_t expected_applicable) {
  const boost::json::value context = boost::json::parse(kContext);
  for (auto _ : state) {
    auto r = engine.evaluate("Agent::\"a1\"", "read_file", "mcp://fs/read_file", context);
    benchmark::DoNotOptimize(r);
  }
  auto r = engine.evaluate("Agent::\"a1\"", "read_file", "mcp://fs/read_file", context);
  const auto* result = r ? &*r : nullptr;
  if (result == nullptr || result->decision != "Allow" ||
      result->applicable_policies.size() != expected_applicable) {
    state.SkipWithError("unexpected evaluation result");
  }
}

void BM_Evaluate10Policies(benchmark::State& state) {
  static const PolicyEngine engine = make_engine(0);
  run(state, engine, 10);
}

void BM_Evaluate1000Policies10Apply(benchmark::State& state) {
  static const PolicyEngine engine = make_engine(990);
  run(state, engine, 10);
}

// Every request from another agent: the entities are never those of an earlier request.
void BM_Evaluate10PoliciesEveryAgentNew(benchmark::State& state) {
  static const PolicyEngine engine = make_engine(0);
  const boost::json::value context = boost::json::parse(kContext);
  std::vector<std::string> agents;
  for (int i = 0; i < 4096; ++i) agents.push_back("Agent::\"a" + std::to_string(i) + "\"");
  std::size_t next = 0;
  for (auto _ : state) {
    auto r = engine.evaluate(agents[next], "read_file", "mcp://fs/read_file", context);
    benchmark::DoNotOptimize(r);
    next = (next + 1) % agents.size();
  }
}

BENCHMARK(BM_Evaluate10Policies)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_Evaluate10PoliciesEveryAgentNew)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_Evaluate1000Policies10Apply)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
