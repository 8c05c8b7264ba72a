// Per-request authorization time for policy sets shaped like the ones the gateway produces:
// agents as principals, tools as resources, a nested `mcp` record in the context.
#include <benchmark/benchmark.h>

#include <string>

#include "base/expected.h"
#include "cedar/cedar.h"

namespace {

const char* kCondition =
    " when { context.mcp.server == \"server\" && context.mcp.args.count < 10 &&"
    " context.mcp.tool like \"tool*\" }";

// n policies that all name the request's agent and tool, half with a condition, so every
// one of them is evaluated.
qv::Expected<cedar::PolicySet, cedar::ParseError> same_scope(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text +=
        "permit(principal == Agent::\"agent-0\", action == Action::\"some_tool\", "
        "resource == Tool::\"mcp://server/tool\")";
    if (i % 2 == 0) text += kCondition;
    text += ";\n";
  }
  return cedar::parse_policy_set(text);
}

// n policies whose scopes name distinct agents (even) or tools (odd), half of them with a
// condition. The request matches a handful of them.
qv::Expected<cedar::PolicySet, cedar::ParseError> distinct_scopes(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      text += "permit(principal == Agent::\"agent-" + std::to_string(i) +
              "\", action == Action::\"some_tool\", resource)";
    } else {
      text +=
          "permit(principal, action == Action::\"some_tool\", resource == Tool::\"mcp://"
          "server/tool" +
          std::to_string(i) + "\")";
    }
    if (i % 4 < 2) text += kCondition;
    text += ";\n";
  }
  return cedar::parse_policy_set(text);
}

cedar::Request make_request(const std::string& tool) {
  cedar::Record mcp{{"server", cedar::Value("server")},
                    {"tool", cedar::Value("tool1")},
                    {"args", cedar::Value(cedar::Record{{"count", cedar::Value(3)},
                                                        {"path", cedar::Value("/tmp/x")}})}};
  return cedar::Request{cedar::EntityUID("Agent", "agent-0"),
                        cedar::EntityUID("Action", "some_tool"), cedar::EntityUID("Tool", tool),
                        cedar::Record{{"mcp", cedar::Value(mcp)}}};
}

void run(benchmark::State& state, const qv::Expected<cedar::PolicySet, cedar::ParseError>& parsed,
         const cedar::Request& req) {
  if (!parsed) {
    state.SkipWithError(parsed.error().to_string().c_str());
    return;
  }
  const cedar::PolicySet& policies = *parsed;
  const auto created = cedar::Entities::create(
      {cedar::Entity(req.principal, cedar::Record{{"team", cedar::Value("ops")}},
                     {cedar::EntityUID("Team", "ops")})});
  if (!created) {
    state.SkipWithError(created.error().c_str());
    return;
  }
  const cedar::Entities& entities = *created;
  for (auto _ : state) {
    cedar::Response r = cedar::is_authorized(req, policies, entities);
    benchmark::DoNotOptimize(r);
    if (r.decision != cedar::Decision::kAllow) state.SkipWithError("unexpected decision");
  }
}

void BM_AuthorizeSameScope(benchmark::State& state) {
  run(state, same_scope(static_cast<int>(state.range(0))), make_request("mcp://server/tool"));
}

void BM_AuthorizeDistinctScopes(benchmark::State& state) {
  run(state, distinct_scopes(static_cast<int>(state.range(0))), make_request("mcp://server/tool1"));
}

// Parsing a policy set of n policies with conditions and annotations, their texts partly
// non-ASCII and separated by Unicode white space: the lexer's UTF-8 path.
void BM_ParsePolicySet(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) {
    text += "@id(\"política-" + std::to_string(i) +
            "\")\u3000@advice(\"Zugriff für 東京 verweigert\")\n";
    text += "forbid(principal == Agent::\"agent-" + std::to_string(i) +
            "\",\u00a0action == Action::\"some_tool\", resource)" + kCondition + ";\n";
  }
  for (auto _ : state) {
    auto set = cedar::parse_policy_set(text);
    if (!set) state.SkipWithError(set.error().to_string().c_str());
    benchmark::DoNotOptimize(set);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ParsePolicySet)->Arg(100);
BENCHMARK(BM_AuthorizeSameScope)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_AuthorizeDistinctScopes)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
