// What the policy engine does per request, step by step: the principal (Agent) and resource
// (Tool) entities built from the request context, the entity set checked against the built-in
// schema, the context read from JSON, and the authorization. Prints each step's median and
// the total, then times the official engine's statefulIsAuthorized (pre-parsed policies and
// schema) on the same inputs through node and prints the ratio.
//   cedar_request_bench [ITERATIONS]
// The official engine is timed when QV_SOURCE_DIR points at the repository and
// `npm ci --prefix tools/cedar_oracle` has been run.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/json_write.h"
#include "cedar/cedar.h"
#include "cedar/json/entity_json.h"
#include "cedar/json/schema.h"
#include "cedar/json/tests/builtin_schema.h"

namespace {

namespace bj = boost::json;

// The request context read by every step: the agent's attributes, the tool's attributes and the
// MCP call details that the first policy tests through context.mcp.server.
constexpr const char* kContext = R"({
  "agent_name": "a1", "provider": "acme", "model": "m-2", "trust_level": 3, "tenant_id": "t1",
  "authority_class": "Delegated", "capabilities": ["read", "write"], "allowed_tools": ["read_file"],
  "tool_name": "read_file", "tool_category": "fs", "risk_level": 2, "requires_approval": false,
  "mcp": {"server": "fs", "method": "tools/call", "args": {"path": "/tmp/report.txt"}}
})";

constexpr const char* kPolicies = R"(
permit (principal is Agent, action == Action::"read_file", resource is Tool)
when { principal.trust_level >= 2 && context.mcp.server == "fs" };
permit (principal is Agent, action == Action::"write_file", resource is Tool)
when { principal.trust_level >= 4 };
forbid (principal, action, resource is Tool) when { resource.risk_level > 8 };
forbid (principal is Agent, action, resource) when { principal.authority_class == "Quarantined" };
permit (principal == Agent::"a2", action, resource);
permit (principal is Agent, action == Action::"list_dir", resource is Tool)
when { context.mcp.args has path };
permit (principal, action == Action::"search", resource);
forbid (principal, action == Action::"delete_file", resource);
permit (principal is Agent, action, resource is Tool) when { resource.requires_approval == false && resource.risk_level < 2 };
permit (principal, action, resource == Tool::"mcp://fs/stat");
)";

// The attribute rows of the request-context mapping for an Agent principal and a Tool resource.
cedar::Entity agent_from_context(const std::string& id, const bj::object& ctx) {
  // The helpers return null when the key is absent or holds another JSON kind, so a value of the
  // wrong kind falls back to the same default as a missing one.
  std::vector<cedar::Record::Field> f;
  auto str = [&](const char* key) -> const bj::string* {
    const bj::value* v = ctx.if_contains(key);
    return v != nullptr && v->is_string() ? &v->get_string() : nullptr;
  };
  // if_int64 yields null for numbers stored as doubles or unsigned values, so only signed integers
  // count as a trust_level or max_tokens.
  auto lng = [&](const char* key) -> const int64_t* {
    const bj::value* v = ctx.if_contains(key);
    return v != nullptr ? v->if_int64() : nullptr;
  };
  // Always yields a set, empty when the key is absent or not an array; non-string elements are
  // dropped.
  auto strings = [&](const char* key) {
    std::vector<cedar::Value> out;
    if (const bj::value* v = ctx.if_contains(key); v != nullptr && v->is_array())
      for (const bj::value& e : v->get_array())
        if (e.is_string()) out.emplace_back(std::string(e.get_string()));
    return cedar::Value(cedar::Set(std::move(out)));
  };
  auto opt = [&](const char* attr, const char* key) {
    if (const bj::string* s = str(key)) f.emplace_back(attr, cedar::Value(std::string(*s)));
  };
  // name, trust_level, authority_class, capabilities and allowed_tools are always present,
  // defaulting to the id, 1, "Constrained" and empty sets; the other attributes appear only when
  // their key holds a string or integer. With kContext, a1 gets trust_level 3, authority_class
  // Delegated and no owner or max_tokens.
  const bj::string* name = str("agent_name");
  f.emplace_back("name", cedar::Value(name != nullptr ? std::string(*name) : id));
  opt("provider", "provider");
  opt("model", "model");
  const int64_t* trust = lng("trust_level");
  f.emplace_back("trust_level", cedar::Value(trust != nullptr ? *trust : int64_t{1}));
  opt("owner", "owner");
  opt("tenant_id", "tenant_id");
  const bj::string* ac = str("authority_class");
  f.emplace_back("authority_class", cedar::Value(ac != nullptr ? std::string(*ac) : "Constrained"));
  if (const int64_t* mt = lng("max_tokens")) f.emplace_back("max_tokens", cedar::Value(*mt));
  f.emplace_back("capabilities", strings("capabilities"));
  f.emplace_back("allowed_tools", strings("allowed_tools"));
  return cedar::Entity(cedar::EntityUID("Agent", id), cedar::Record(std::move(f)));
}

cedar::Entity tool_from_context(const std::string& id, const bj::object& ctx) {
  std::vector<cedar::Record::Field> f;
  // At most six fields are added below, so reserving eight avoids any regrowth.
  f.reserve(8);
  auto str = [&](const char* key) -> const bj::string* {
    const bj::value* v = ctx.if_contains(key);
    return v != nullptr && v->is_string() ? &v->get_string() : nullptr;
  };
  // name falls back to the id, risk_level to 1 unless the key holds a signed integer, and
  // requires_approval is true only for a JSON true; description, category and tenant_id appear
  // only as strings. With kContext the tool gets name read_file, category fs, risk_level 2,
  // requires_approval false and tenant_id t1.
  const bj::string* name = str("tool_name");
  f.emplace_back("name", cedar::Value(name != nullptr ? std::string(*name) : id));
  if (const bj::string* s = str("tool_description"))
    f.emplace_back("description", cedar::Value(std::string(*s)));
  if (const bj::string* s = str("tool_category"))
    f.emplace_back("category", cedar::Value(std::string(*s)));
  const bj::value* rl = ctx.if_contains("risk_level");
  f.emplace_back("risk_level",
                 cedar::Value(rl != nullptr && rl->is_int64() ? rl->get_int64() : int64_t{1}));
  const bj::value* ra = ctx.if_contains("requires_approval");
  f.emplace_back("requires_approval",
                 cedar::Value(ra != nullptr && ra->is_bool() && ra->get_bool()));
  if (const bj::string* s = str("tenant_id"))
    f.emplace_back("tenant_id", cedar::Value(std::string(*s)));
  return cedar::Entity(cedar::EntityUID("Tool", id), cedar::Record(std::move(f)));
}

// Median of per-call times, measured in batches so that the clock's cost does not count.
template <typename F>
double median_ns(int iterations, F&& f) {
  // Each batch's elapsed time divided by 50 is one per-call sample, and iterations beyond a
  // multiple of 50 are not run; with 200000 iterations that is 4000 samples, and the median is the
  // sorted sample at index 2000.
  constexpr int kBatch = 50;
  std::vector<double> per_call;
  for (int i = 0; i < iterations / kBatch; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    for (int j = 0; j < kBatch; ++j) f();
    auto t1 = std::chrono::steady_clock::now();
    per_call.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kBatch);
  }
  std::sort(per_call.begin(), per_call.end());
  return per_call[per_call.size() / 2];
}

// The official engine's median time per call, or why it could not be timed.
qv::Expected<double, std::string> official_median_ns(const bj::value& entities_json,
                                                     int iterations) {
  // Each way of failing returns a message that main prints in place of the official figure.
  const char* src = std::getenv("QV_SOURCE_DIR");
  if (src == nullptr) return qv::unexpected("QV_SOURCE_DIR is not set");
  std::filesystem::path dir = std::filesystem::path(src) / "tools" / "cedar_oracle";
  if (!std::filesystem::exists(dir / "node_modules" / "@cedar-policy" / "cedar-wasm"))
    return qv::unexpected("run `npm ci --prefix tools/cedar_oracle` first");
  // No schema for the official call: with one it would also demand that the action (a tool
  // name) be declared. It then skips the entity check, so the ratio is in its favour.
  bj::object in{{"policies", kPolicies},
                {"entities", entities_json},
                {"principal", bj::object{{"type", "Agent"}, {"id", "a1"}}},
                {"action", bj::object{{"type", "Action"}, {"id", "read_file"}}},
                {"resource", bj::object{{"type", "Tool"}, {"id", "mcp://fs/read_file"}}},
                {"context", bj::parse(kContext)},
                {"iterations", iterations}};
  // The input goes through a fixed file in the temp directory and reaches node on its standard
  // input.
  auto tmp = std::filesystem::temp_directory_path() / "cedar_request_bench.json";
  std::ofstream(tmp) << qv::json::to_string(in);
  std::string cmd =
      "node --no-turbo-inlining '" + (dir / "bench.js").string() + "' < '" + tmp.string() + "'";
  // Collects node's whole standard output; a failed start or a non-zero exit status counts as
  // failure.
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p == nullptr || pclose(p) != 0) return qv::unexpected("node failed");
  std::filesystem::remove(tmp);
  boost::system::error_code ec;
  // The output must be a JSON object with a median_ns member, which is read as a double whatever
  // JSON number kind it holds.
  bj::value v = bj::parse(out, ec);
  if (ec || !v.is_object() || !v.as_object().contains("median_ns"))
    return qv::unexpected("unexpected node output: " + out);
  const double median = v.at("median_ns").to_number<double>();
  if (median <= 0) return qv::unexpected("node reported no time");
  return median;
}

}  // namespace

int main(int argc, char** argv) {
  // The iteration count comes from the first argument, else 200000.
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 200000;
  const cedar::Schema schema = *cedar::Schema::from_json_text(cedar::testing::kBuiltinSchemaJson);
  auto policies = cedar::parse_policy_set(kPolicies);
  if (!policies) {
    std::cerr << "policies: " << policies.error().to_string() << "\n";
    return 1;
  }
  const bj::value context_json = bj::parse(kContext);
  const bj::object& ctx = context_json.as_object();
  const std::string principal_id = "a1", resource_id = "mcp://fs/read_file";

  // Inputs of each step, prepared once so that every step is timed alone.
  std::vector<cedar::Entity> built{agent_from_context(principal_id, ctx),
                                   tool_from_context(resource_id, ctx)};
  // The checked set is built once for the authorization step, and building it also confirms that
  // both entities pass the built-in schema before anything is timed.
  auto entities = cedar::make_entities(built, &schema);
  if (!entities) {
    std::cerr << "entity check: " << entities.error() << "\n";
    return 1;
  }
  cedar::Request request{
      cedar::EntityUID("Agent", principal_id), cedar::EntityUID("Action", "read_file"),
      cedar::EntityUID("Tool", resource_id), *cedar::context_from_json(context_json)};
  // One authorization up front confirms that the timed runs take the allow path; any other
  // decision means the policies, context or entities no longer fit together, and the program
  // stops.
  cedar::Response response = cedar::is_authorized(request, *policies, *entities);
  if (response.decision != cedar::Decision::kAllow) {
    std::cerr << "the bench request should be allowed\n";
    return 1;
  }

  // Each step's inputs were prepared above, so each median covers that step alone; DoNotOptimize
  // keeps the results from being discarded.
  const double build_ns = median_ns(iterations, [&] {
    cedar::Entity a = agent_from_context(principal_id, ctx);
    cedar::Entity t = tool_from_context(resource_id, ctx);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(t);
  });
  const double check_ns = median_ns(iterations, [&] {
    for (const cedar::Entity& e : built) {
      auto ok = cedar::check_entity(e, schema);
      benchmark::DoNotOptimize(ok);
    }
  });
  // Building the set includes the schema check, as the printed label says.
  const double set_ns = median_ns(iterations, [&] {
    auto set = cedar::make_entities(built, &schema);
    benchmark::DoNotOptimize(set);
  });
  const double context_ns = median_ns(iterations, [&] {
    auto c = cedar::context_from_json(context_json);
    benchmark::DoNotOptimize(c);
  });
  const double authz_ns = median_ns(iterations, [&] {
    cedar::Response r = cedar::is_authorized(request, *policies, *entities);
    benchmark::DoNotOptimize(r);
  });
  // Rebuilds every input inside each call, so this is the per-request cost that the ratio compares
  // with the official engine.
  const double total_ns = median_ns(iterations, [&] {
    std::vector<cedar::Entity> es{agent_from_context(principal_id, ctx),
                                  tool_from_context(resource_id, ctx)};
    auto set = cedar::make_entities(std::move(es), &schema);
    cedar::Request req{
        cedar::EntityUID("Agent", principal_id), cedar::EntityUID("Action", "read_file"),
        cedar::EntityUID("Tool", resource_id), *cedar::context_from_json(context_json)};
    cedar::Response r = cedar::is_authorized(req, *policies, *set);
    benchmark::DoNotOptimize(r);
  });

  std::printf("%-44s %12s\n", "step (10 policies, built-in schema)", "median ns");
  std::printf("%-44s %12.0f\n", "entities from context (Agent + Tool)", build_ns);
  std::printf("%-44s %12.0f\n", "entity check against the schema (both)", check_ns);
  std::printf("%-44s %12.0f\n", "entity set against the schema (check + set)", set_ns);
  std::printf("%-44s %12.0f\n", "context from JSON", context_ns);
  std::printf("%-44s %12.0f\n", "authorization", authz_ns);
  std::printf("%-44s %12.0f\n", "total per request (all steps together)", total_ns);

  // Turns the built entities into the JSON entity form the official engine reads, keeping string,
  // long, bool and set attributes; sets here hold only strings, since the context mapping builds
  // no other kind.
  bj::array entities_json;
  for (const cedar::Entity& e : built) {
    bj::object attrs;
    for (const auto& [name, v] : e.attrs()) {
      if (v.is(cedar::ValueKind::kString)) attrs[name.view()] = v.as_string();
      if (v.is(cedar::ValueKind::kLong)) attrs[name.view()] = v.as_long();
      if (v.is(cedar::ValueKind::kBool)) attrs[name.view()] = v.as_bool();
      if (v.is(cedar::ValueKind::kSet)) {
        bj::array a;
        for (const cedar::Value& s : v.as_set()) a.push_back(bj::string(s.as_string()));
        attrs[name.view()] = std::move(a);
      }
    }
    entities_json.push_back(
        bj::object{{"uid", bj::object{{"type", e.uid().type()}, {"id", e.uid().id()}}},
                   {"attrs", std::move(attrs)},
                   {"parents", bj::array{}}});
  }
  // Caps the official engine's run at 20000 iterations.
  const auto official = official_median_ns(entities_json, std::min(iterations, 20000));
  // An untimed official engine is not an error: the reason is printed and the program still exits
  // 0.
  if (!official) {
    std::printf("official engine not timed: %s\n", official.error().c_str());
    return 0;
  }
  const double official_ns = *official;
  std::printf("%-44s %12.0f\n", "official statefulIsAuthorized (same inputs)", official_ns);
  // A ratio above 1 means the official call takes longer than our whole per-request path.
  std::printf("%-44s %12.1f\n", "ratio official / ours", official_ns / total_ns);
  return 0;
}
