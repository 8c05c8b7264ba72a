// The decision pipeline end to end: whole responses, details, log lines and lineage events.
#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>

#include <memory>

#include "cedar/json/entity_json.h"
#include "engine/authz/context_keys.h"
#include "engine/authz/identity.h"
#include "engine/authz/tests/fixture.h"
#include "engine/storage/memory.h"

namespace qv::engine::authz {
namespace {

using namespace testing;
using lineage::ExecutionEventType;
using lineage::PolicyDecisionMadePayload;

// Permits every request, so a Deny in tests using it comes from a gate, a forbid or a fail-closed
// rule.
constexpr std::string_view kAllowAll = "permit(principal, action, resource);";

// std::get throws bad_variant_access when the event carries another payload, which fails the test.
const PolicyDecisionMadePayload& decision_payload(const lineage::ExecutionEvent& e) {
  return std::get<PolicyDecisionMadePayload>(e.payload);
}

// Builds the expected enriched context as text, in the exact key order the service writes: the
// caller's keys (each ending in a comma), execution_id, a top-level authority_class only when
// agent is set, the mode, the agent block, the empty intent block and the marker. The defaults,
// Constrained and brownfield, are what an agent without a stored record gets.
std::string context_json(const std::string& extra_keys, bool agent = true,
                         std::string_view authority = "Constrained",
                         std::string_view mode = "brownfield") {
  std::string out = extra_keys + R"("execution_id":"exec-1",)";
  if (agent) out += R"("authority_class":")" + std::string(authority) + R"(",)";
  out += R"("intent_enforcement_mode":")" + std::string(mode) + R"(",)";
  out += R"("agent":{"anomaly_score":0,"quarantined":false,"last_anomaly_at":"1970-01-01T00:00:00+00:00","anomaly_override":false,"authority_class":")" +
         std::string(authority) + R"(","intent_enforcement_mode":")" + std::string(mode) +
         R"("},"execution":{"intent_objective":"","intent_provenance":"absent","intent_declared":false},"context_enriched_by":"qv-apdp")";
  return "{" + out + "}";
}

// call()'s context written as keys with a trailing comma, for use as context_json's extra_keys.
const std::string kMcp =
    R"("mcp":{"server":"files","tool":"read_file","arg_keys":["path"]},"tenant_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",)";

TEST_F(ServiceFixture, ConstructionLogsOnceAndStartsEmpty) {
  // A second service built with create, which gets the default "log" publisher instead of the
  // fixture's capture. SetUp already drained the fixture's own construction line, so the one line
  // found belongs to this service.
  auto built = AuthorizationService::create(storage::create_in_memory_repositories());
  ASSERT_TRUE(built.has_value());
  const auto& service = *built.value();
  logs();
  ASSERT_EQ(lines({"qv_apdp::authz"}),
            std::vector<std::string>{"INFO QV-APDP Authorization service initialized"});
  EXPECT_EQ(find_log("QV-APDP Authorization service initialized")->field("publisher"), "log");
  EXPECT_EQ(service.lineage_publisher->name(), "log");
  EXPECT_EQ(service.agent_cache->size(), 0u);
  EXPECT_EQ(service.approval_store->read([](const auto& m) { return m.size(); }), 0u);
  EXPECT_EQ(service.max_delegation_depth, 5u);
  EXPECT_FALSE(service.anomaly_cache);
  EXPECT_FALSE(service.run_handle_registry);
  EXPECT_EQ(service.intent_policy.max_risk_without_approval, RiskLevel::High);
}

// Empty texts are request errors, not denials. The principal is checked first, then the action,
// then the resource: the first row, where both principal and action are empty, reports the
// principal.
TEST_F(ServiceFixture, EmptyTextsAreErrorsWithoutEvents) {
  struct Case {
    std::string principal, action, resource, message;
  };
  const Case cases[] = {
      {"", "", "r", "Invalid request: Principal cannot be empty"},
      {"p", "", "r", "Invalid request: Action cannot be empty"},
      {"p", "a", "", "Invalid request: Resource cannot be empty"},
  };
  for (const auto& c : cases) {
    AuthorizationRequest r = call();
    r.principal = c.principal;
    r.action = c.action;
    r.resource = c.resource;
    // Drained before each case, so the start-line count covers only this call.
    capture_->take();
    auto result = service_->evaluate_request(r);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
    logs();
    // Only the start line.
    const auto authz = lines({"qv_apdp::authz"});
    ASSERT_EQ(authz.size(), 1u) << c.message;
    // rfind from position 0 is a prefix test. Only the start of the line is fixed, because the
    // context text follows it.
    EXPECT_EQ(authz[0].rfind("INFO Evaluating authorization request: principal=" + c.principal +
                                 ", action=",
                             0),
              0u);
    // An invalid request publishes no lineage event.
    EXPECT_TRUE(publisher_->take().empty());
  }
}

TEST_F(ServiceFixture, AllowedCallWholeResponse) {
  add("allow-all", std::string(kAllowAll));
  const AuthorizationResponse r = decide(call());
  EXPECT_EQ(r.decision, "Allow");
  EXPECT_EQ(r.reason, "Policy evaluation completed");
  EXPECT_EQ(r.request_id, "req-1");
  EXPECT_EQ(r.execution_id, std::optional<std::string>("exec-1"));
  EXPECT_FALSE(r.intent_validation);
  // Details keys come in a fixed order: the request texts, the enriched context, the time, the
  // evaluated ids, one result per policy, then intent as null when none was declared.
  EXPECT_EQ(stable_details(r.details),
            R"({"principal":"Agent::\"5f0c6e1a-3b2d-4c8e-9a7f-1d2e3f4a5b6c\"","action":"read_file","resource":"mcp://files/read_file","context":)" +
                context_json(kMcp) +
                R"(,"evaluation_time_ms":0,"policies_evaluated":["allow-all"],"policy_results":[{"policy_id":"allow-all","policy_name":"allow-all name","applicable":true,"decision":"Allow","reason":"Policy evaluated","evaluation_time_ms":0}],"intent":null})");

  logs();
  const auto authz = lines({"qv_apdp::authz"});
  ASSERT_EQ(authz.size(), 2u);
  EXPECT_EQ(authz[0],
            "INFO Evaluating authorization request: principal=" + kPrincipal +
                ", action=read_file, resource=mcp://files/read_file, "
                R"(context={"mcp":{"server":"files","tool":"read_file","arg_keys":["path"]},"tenant_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}, has_intent=false)");
  // The measured time is read back from the response, so the log line and the event compare
  // exactly whatever the clock gave.
  const uint64_t ms = r.details.at("evaluation_time_ms").to_number<uint64_t>();
  EXPECT_EQ(authz[1], "INFO Authorization decision: Allow (" + std::to_string(ms) +
                          "ms) - Policy evaluation completed");

  const auto events = publisher_->take();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.event_type, ExecutionEventType::PolicyDecisionMade);
  EXPECT_EQ(e.execution_id, "exec-1");
  // The event's agent id is read from the principal, its tenant from the context's tenant_id, and
  // the event id is generated with an "evt_" prefix.
  EXPECT_EQ(e.agent_id, kAgent);
  EXPECT_EQ(e.event_id.rfind("evt_", 0), 0u);
  EXPECT_EQ(e.tenant_id, std::optional<std::string>(kTenant));
  EXPECT_FALSE(e.parent_execution_id);
  EXPECT_EQ(json::to_string(*e.attributes), R"({"source":"qv-apdp.authz"})");
  const auto& p = decision_payload(e);
  EXPECT_EQ(p.decision, "Allow");
  EXPECT_EQ(p.reason, std::optional<std::string>("Policy evaluation completed"));
  EXPECT_EQ(p.policies_evaluated, std::vector<std::string>{"allow-all"});
  EXPECT_EQ(p.policies_matched, std::vector<std::string>{"allow-all"});
  EXPECT_EQ(p.determining_policy, std::optional<std::string>("allow-all"));
  EXPECT_FALSE(p.intent_aligned);
  EXPECT_FALSE(p.trust_state);
  EXPECT_EQ(p.evaluation_ms, std::optional<uint64_t>(ms));
}

// A request its caller gives up lends its context to the details rather than a copy of it: the
// details are those of the same request decided from a copy, made in the context's own storage,
// and the request is left without it. A large context is then never held twice by the engine.
TEST_F(ServiceFixture, AGivenUpRequestsContextMovesIntoTheDetails) {
  add("allow-all", std::string(kAllowAll));
  for (const bool built_at_once : {false, true}) {
    SCOPED_TRACE(built_at_once ? "details built at once" : "details built when read");
    // The same check runs with details built lazily and eagerly, since both paths must move the
    // context rather than copy it.
    service_->defer_details = !built_at_once;
    // The reference response, decided from a request the service only reads.
    const AuthorizationResponse copied = decide(call());
    AuthorizationRequest given = call();
    const boost::json::storage_ptr own =
        boost::json::make_shared_resource<boost::json::monotonic_resource>();
    // Assigning to a boost::json value keeps the target's storage. The context is therefore
    // destroyed and rebuilt in place so that it really lives in the new resource.
    boost::json::value in_own(given.context, own);
    std::destroy_at(&given.context);
    std::construct_at(&given.context, std::move(in_own));
    auto r = service_->evaluate_request(std::move(given));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(stable_details(r->details), stable_details(copied.details));
    EXPECT_FALSE(given.context.is_object()) << "the request still holds its context";
    // Details that share the request's resource can only have been moved out of it. A copy would
    // use its own storage.
    EXPECT_EQ(r->details.get().storage().get(), own.get()) << "the details are a copy";
  }
}

// Decisions in a row on one thread: each one's policy results are its own, whatever was decided
// before it (the same evaluation again, another outcome, another set of policies).
TEST_F(ServiceFixture, PolicyResultsAreEachDecisionsOwn) {
  add("no-delete", R"(forbid(principal, action, resource) when { context.mcp.tool == "delete" };)");
  add("allow-all", std::string(kAllowAll));
  // Renders the evaluated ids and all policy results as one text, so a whole decision compares in
  // one check.
  auto results = [](const AuthorizationResponse& r) {
    return json::to_string(r.details.at("policies_evaluated")) + " " +
           json::to_string(r.details.at("policy_results"));
  };
  // Ids are listed as allow-all then no-delete, though no-delete was added first. Each entry's
  // "decision" is the overall outcome, not that policy's own effect: on the delete call even
  // allow-all reads Deny, marked not applicable.
  const std::string read =
      R"(["allow-all","no-delete"] [{"policy_id":"allow-all","policy_name":"allow-all name","applicable":true,"decision":"Allow","reason":"Policy evaluated","evaluation_time_ms":0},{"policy_id":"no-delete","policy_name":"no-delete name","applicable":false,"decision":"Allow","reason":"Policy evaluated","evaluation_time_ms":0}])";
  const std::string del =
      R"(["allow-all","no-delete"] [{"policy_id":"allow-all","policy_name":"allow-all name","applicable":false,"decision":"Deny","reason":"Policy evaluated","evaluation_time_ms":0},{"policy_id":"no-delete","policy_name":"no-delete name","applicable":true,"decision":"Deny","reason":"Policy evaluated","evaluation_time_ms":0}])";
  // Alternating outcomes three times shows that no entry carries over from the previous decision.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(results(decide(call())), read);
    EXPECT_EQ(results(decide(call("delete"))), del);
  }
  // More policies, one at a time: every decision lists exactly the policies registered so far.
  std::string ids = R"("allow-all","no-delete")";
  for (int i = 0; i < 6; ++i) {
    const std::string id = "observe-" + std::to_string(i);
    // The condition never holds, so these observe-effect forbids never apply and the call stays
    // allowed. Their entries gain an enforcement_effect field.
    add(id, R"(@enforcement_effect("observe") forbid(principal, action, resource) when { context.mcp.tool == "never" };)");
    ids += ",\"" + id + "\"";
    const AuthorizationResponse r = decide(call());
    EXPECT_EQ(json::to_string(r.details.at("policies_evaluated")), "[" + ids + "]");
    const auto& entries = r.details.at("policy_results").as_array();
    // The two first policies plus i+1 observe ones: three entries when i is 0, eight when i is 5.
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(i) + 3);
    EXPECT_EQ(json::to_string(entries.back()),
              R"({"policy_id":")" + id + R"(","policy_name":")" + id +
                  R"( name","applicable":false,"decision":"Allow","reason":"Policy evaluated","evaluation_time_ms":0,"enforcement_effect":"observe"})");
  }
}

TEST_F(ServiceFixture, PlainDenyAndNoPolicies) {
  // With no policies registered, the default is Deny with the normal reason and an empty evaluated
  // list.
  const AuthorizationResponse none = decide(call());
  EXPECT_EQ(none.decision, "Deny");
  EXPECT_EQ(none.reason, "Policy evaluation completed");
  EXPECT_EQ(none.details.at("policies_evaluated").as_array().size(), 0u);
  EXPECT_FALSE(none.details.contains("enforcement"));

  add("no-delete", R"(forbid(principal, action, resource) when { context.mcp.tool == "delete" };)");
  add("allow-all", std::string(kAllowAll));
  const AuthorizationResponse r = decide(call("delete"));
  EXPECT_EQ(r.decision, "Deny");
  EXPECT_EQ(r.reason, "Policy evaluation completed");
  EXPECT_FALSE(r.details.contains("enforcement"));
}

TEST_F(ServiceFixture, ForbidThatCannotBeEvaluatedDeniesAnAllow) {
  add("allow-all", std::string(kAllowAll));
  // The context has no "emergency" attribute, so this forbid cannot be evaluated. The service then
  // denies instead of ignoring the guard, even though allow-all permits the call.
  add("guard", R"(forbid(principal, action, resource) when { context.emergency == true };)");
  const AuthorizationResponse r = decide(call());
  EXPECT_EQ(r.decision, "Deny");
  EXPECT_EQ(r.reason, "Policy evaluation completed");
  logs();
  EXPECT_NE(find_log("fail-closed: a forbid guardrail could not be evaluated (missing context "
                     "attribute); denying instead of allowing the request"),
            nullptr);
}

TEST_F(ServiceFixture, CedarErrorsEndTheCall) {
  add("allow-all", std::string(kAllowAll));
  AuthorizationRequest r = call();
  // Robot is a principal type that cannot be built into entities, so evaluation stops with an
  // error.
  r.principal = "Robot::\"r1\"";
  // decide is bypassed here to see the raw error, so the publisher is drained by hand.
  publisher_->take();
  auto result = service_->evaluate_request(r);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ApdpErrorKind::CedarEntityCreation);
  EXPECT_EQ(result.error().message().rfind(
                "Cedar entity creation error: Failed to create entities collection: ", 0),
            0u);
  // A failed entity build publishes no decision event.
  EXPECT_TRUE(publisher_->take().empty());
}

TEST_F(ServiceFixture, ContextEnrichmentRemovesReservedKeysBySwapping) {
  AuthorizationRequest r = call();
  r.principal = "User::\"alice\"";
  r.context = boost::json::parse(
      R"({"execution":1,"a":1,"authority_class":"Admin","b":2,"agent":{"x":1},"tenant_id":"t"})");
  r.parent_execution_id = "p1";
  r.session_id = "s1";
  // Besides the reordering, enrichment appends its own keys. A parent gives execution_depth 1, and
  // session_id is written only when set. A User principal gets no top-level authority_class, but
  // its agent block still reads Constrained. The caller's tenant_id is kept.
  const auto ctx = enrich_context(*service_, r, "exec-1");
  // In list order: "authority_class" gives its place to the last entry ("tenant_id"), "agent"
  // is then last itself, and "execution" gives its place to "b".
  EXPECT_EQ(
      json::to_string(ctx),
      R"({"b":2,"a":1,"tenant_id":"t","execution_id":"exec-1","parent_execution_id":"p1","execution_depth":1,"session_id":"s1","intent_enforcement_mode":"brownfield","agent":{"anomaly_score":0,"quarantined":false,"last_anomaly_at":"1970-01-01T00:00:00+00:00","anomaly_override":false,"authority_class":"Constrained","intent_enforcement_mode":"brownfield"},"execution":{"intent_objective":"","intent_provenance":"absent","intent_declared":false},"context_enriched_by":"qv-apdp"})");

  r.context = boost::json::parse(R"({"execution":0,"a":1,"b":2})");
  // An empty parent id is still written, with depth 0. An unset session writes no session_id key
  // at all.
  r.parent_execution_id = "";
  r.session_id.reset();
  const auto swapped = enrich_context(*service_, r, "e");
  const auto& o = swapped.get_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "execution_id", "parent_execution_id",
                                            "execution_depth", "intent_enforcement_mode", "agent",
                                            "execution", "context_enriched_by"}));
  EXPECT_EQ(o.at("execution_depth"), 0);

  // A context that is not an object comes back unchanged.
  r.context = boost::json::parse("[1,2]");
  EXPECT_EQ(json::to_string(enrich_context(*service_, r, "e")), "[1,2]");

  r.intent = IntentDeclaration{};
  r.intent->objective = "Summarise";
  r.context = boost::json::object{};
  // A declared intent fills the execution block with its objective and marks the provenance as
  // declared.
  EXPECT_EQ(json::to_string(enrich_context(*service_, r, "e").at("execution")),
            R"({"intent_objective":"Summarise","intent_provenance":"declared","intent_declared":true})");
}

// The Cedar context handed to Cedar is, for every request shape, the reading of the enriched
// JSON context: the same record, or the same error text.
TEST_F(ServiceFixture, CedarContextIsTheReadingOfTheEnrichedContext) {
  // Rebuilt with an anomaly cache, so stored anomaly state reaches the agent block.
  auto anomalies = std::make_shared<anomaly::AnomalyCache>();
  make(OptionalComponents{anomalies, nullptr, ApprovalStore::kDefaultCapacity});
  const std::string other_agent = "6a1d7f2b-4c3e-4d9f-8b80-2e3f4a5b6c7d";
  const std::string third_agent = "7b2e8a3c-5d4f-4eaf-9c91-3f4a5b6c7d8e";
  const std::string quarantined_agent = "8c3f9b4d-6e5a-4fb0-ad02-4a5b6c7d8e9f";
  auto agent_record = [&](const std::string& id, std::optional<std::string> authority,
                          std::optional<bool> greenfield) {
    storage::AgentRecord record;
    record.id = id;
    record.trust_state = TrustState::Trusted;
    record.authority_class = std::move(authority);
    record.greenfield = greenfield;
    ASSERT_TRUE(service_->repositories.agents->create(record));
  };
  agent_record(std::string(kAgent), "Elevated", true);
  agent_record(other_agent, "Constrained", true);
  agent_record(third_agent, std::nullopt, std::nullopt);
  // Quotes, a backslash and a long text check that the authority class is escaped and kept whole
  // in both context forms.
  agent_record(quarantined_agent, "a \"quoted\" \\ authority class, longer than fifteen", false);
  auto state = std::make_shared<anomaly::AnomalyState>();
  // Shown in the agent block as anomaly_score 42. The state matches only the quarantined agent
  // under kTenant.
  state->score = 0.42;
  state->quarantined = true;
  state->tenant_id = *parse_uuid(kTenant);
  state->agent_id = *parse_uuid(quarantined_agent);
  anomalies->store(state);

  struct Case {
    const char* name;
    std::string principal;
    const char* context;
    std::optional<std::string> parent;
    std::optional<std::string> session;
    std::optional<std::string> objective;  // a declared intent's
    std::string execution_id = "exec-1";
  };
  const std::string agent = kPrincipal;
  const std::string tenant = std::string(R"("tenant_id":")") + std::string(kTenant) + "\"";
  const std::string mcp = R"({"mcp":{"server":"files","tool":"read_file","arg_keys":["path"],"arguments":{"path":"/srv/a b\"c\\d\u00e9\n.txt"}},)" + tenant + "}";
  const std::string reserved =
      R"({"execution":1,"a":1,"authority_class":"Admin","b":[1,"x",{"y":null}],"agent":{"x":1},"context_enriched_by":"me","execution_id":"forged",)" +
      tenant + "}";
  // A 5000-character string and the minimum int64 exercise long values and the number range in
  // both readings.
  const std::string large = R"({"blob":")" + std::string(5000, 'x') + R"(","n":-9223372036854775808,"t":true,"e":{},"s":[]})";
  const Case cases[] = {
      {"agent with authority and greenfield", agent, mcp.c_str(), std::nullopt, std::nullopt,
       std::nullopt},
      {"agent Constrained greenfield", "Agent::\"" + other_agent + "\"", mcp.c_str(), "p1", "s1",
       std::nullopt},
      {"agent record without authority", "Agent::\"" + third_agent + "\"", "{}", "", std::nullopt,
       std::nullopt},
      {"agent without record", "Agent::\"unknown-agent\"", mcp.c_str(), std::nullopt, "s",
       std::nullopt},
      {"agent with anomaly state and odd authority", "Agent::\"" + quarantined_agent + "\"",
       mcp.c_str(), std::nullopt, std::nullopt, std::nullopt},
      {"user principal with reserved keys", "User::\"alice\"", reserved.c_str(), "p1", "s1",
       std::nullopt},
      {"declared intent, odd objective", agent, mcp.c_str(), std::nullopt, std::nullopt,
       "Summarise the \"report\" \\ with é and a long tail of text"},
      {"declared intent, empty objective", "Tool", "{}", std::nullopt, std::nullopt, ""},
      {"large values, long execution id", agent, large.c_str(), std::nullopt, std::nullopt,
       std::nullopt, "exec_" + std::string(36, 'f')},
      {"empty execution id", agent, "{}", std::nullopt, "", std::nullopt, ""},
      {"bad caller value", agent, R"({"a":1,"bad":1.5,"tenant_id":"t"})", std::nullopt,
       std::nullopt, std::nullopt},
      {"null caller value", agent, R"({"bad":null})", std::nullopt, std::nullopt, std::nullopt},
      {"escape in a caller value", agent, R"({"e":{"__entity":{"type":"User","id":"u"}}})",
       std::nullopt, std::nullopt, std::nullopt},
      {"not an object", agent, "[1,2]", std::nullopt, std::nullopt, std::nullopt},
      {"a string", agent, R"("text")", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthorizationRequest r = call();
    r.principal = c.principal;
    r.context = boost::json::parse(c.context);
    r.parent_execution_id = c.parent;
    r.session_id = c.session;
    if (c.objective) {
      r.intent = IntentDeclaration{};
      r.intent->objective = *c.objective;
    }
    // The Cedar record built directly must equal the record parsed from the enriched JSON. When
    // one fails, both must fail with the same error text.
    const auto direct = cedar_context(*service_, r, c.execution_id);
    const auto read = cedar::context_from_json(enrich_context(*service_, r, c.execution_id));
    ASSERT_EQ(direct.has_value(), read.has_value());
    if (!read) {
      EXPECT_EQ(direct.error(), read.error());
      continue;
    }
    // Records are compared both as values and as rendered text, so a difference in either shows
    // up.
    EXPECT_EQ(cedar::Value(*direct), cedar::Value(*read));
    EXPECT_EQ(cedar::Value(*direct).to_string(), cedar::Value(*read).to_string());
    // The details hold the enriched context, assembled as late as they are built.
    r.execution_id = c.execution_id;
    // Details built lazily must show the same context as details built at once.
    for (bool defer : {true, false}) {
      service_->defer_details = defer;
      auto decided = service_->evaluate_request(r);
      ASSERT_TRUE(decided.has_value()) << decided.error().message();
      EXPECT_EQ(json::to_string(decided->details.at("context")),
                json::to_string(enrich_context(*service_, r, c.execution_id)));
      // The agent read from its anomaly state, with the record's authority and the mode.
      if (r.principal == "Agent::\"" + quarantined_agent + "\"") {
        EXPECT_EQ(
            json::to_string(decided->details.at("context").at("agent")),
            R"({"anomaly_score":42,"quarantined":true,"last_anomaly_at":"1970-01-01T00:00:00+00:00","anomaly_override":false,"authority_class":"a \"quoted\" \\ authority class, longer than fifteen","intent_enforcement_mode":"brownfield"})");
      }
    }
  }
}

TEST_F(ServiceFixture, AgentRecordShapesAuthorityAndMode) {
  storage::AgentRecord record;
  record.id = std::string(kAgent);
  record.trust_state = TrustState::Trusted;
  record.authority_class = "Elevated";
  record.greenfield = true;
  ASSERT_TRUE(service_->repositories.agents->create(record));
  add("allow-all", std::string(kAllowAll));
  const AuthorizationResponse r = decide(call());
  EXPECT_EQ(r.decision, "Allow");
  // A stored authority and greenfield true replace the Constrained and brownfield defaults, both
  // at top level and in the agent block.
  EXPECT_EQ(json::to_string(r.details.at("context")),
            context_json(kMcp, true, "Elevated", "greenfield"));
  // Reading the record during the decision leaves the agent in the agent cache.
  EXPECT_TRUE(service_->agent_cache->peek(kAgent));
}

TEST_F(ServiceFixture, AgentTrustGate) {
  struct Case {
    TrustState state;
    std::string_view text;
  };
  const Case cases[] = {{TrustState::Unverified, "unverified"},
                        {TrustState::Quarantined, "quarantined"},
                        {TrustState::Revoked, "revoked"}};
  add("allow-all", std::string(kAllowAll));
  for (const auto& c : cases) {
    storage::AgentRecord record;
    record.id = std::string(kAgent);
    record.trust_state = c.state;
    // The old record is removed before each create. Removing an absent agent still succeeds, which
    // the first case relies on.
    ASSERT_TRUE(service_->repositories.agents->remove(kAgent).has_value());
    ASSERT_TRUE(service_->repositories.agents->create(record));
    AuthorizationRequest req = call();
    req.execution_id.reset();
    // Without an execution id, the gate's event shows the generated form.
    const AuthorizationResponse r = decide(req);
    const std::string reason = "Agent '" + std::string(kAgent) + "' has trust state '" +
                               std::string(c.text) + "' — only trusted agents may be authorized";
    EXPECT_EQ(r.decision, "Deny");
    EXPECT_EQ(r.reason, reason);
    EXPECT_FALSE(r.execution_id);
    EXPECT_EQ(stable_details(r.details),
              R"({"principal":")" + json::to_string(boost::json::value(kPrincipal)).substr(1) +
                  R"(,"action":"read_file","resource":"mcp://files/read_file","agent_trust_state":")" +
                  std::string(c.text) +
                  R"(","evaluation_time_ms":0,"denial_reason":"agent_not_trusted"})");
    logs();
    const CapturedEvent* warn = find_log("Authorization denied: agent trust state is not trusted");
    ASSERT_NE(warn, nullptr);
    EXPECT_EQ(warn->field("agent_id"), kAgent);
    EXPECT_EQ(warn->field("trust_state"), c.text);
    EXPECT_EQ(warn->field("action"), "read_file");
    EXPECT_EQ(lines({"qv_apdp::authz"}).back(),
              "WARN Authorization denied: agent trust state is not trusted");
    const auto events = publisher_->take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].execution_id.rfind("exec_", 0), 0u);
    // "exec_" plus 36 characters makes 41, the generated execution id's length.
    EXPECT_EQ(events[0].execution_id.size(), 41u);
    EXPECT_EQ(decision_payload(events[0]).decision, "Deny");
    EXPECT_EQ(decision_payload(events[0]).reason, std::optional<std::string>(reason));
    // The gate denies before any policy is evaluated.
    EXPECT_TRUE(decision_payload(events[0]).policies_evaluated.empty());
  }
  // Trusted passes; an agent without a record passes unchecked.
  ASSERT_TRUE(service_->repositories.agents->remove(kAgent).has_value());
  storage::AgentRecord trusted;
  trusted.id = std::string(kAgent);
  trusted.trust_state = TrustState::Trusted;
  ASSERT_TRUE(service_->repositories.agents->create(trusted));
  EXPECT_EQ(decide(call()).decision, "Allow");
  ASSERT_TRUE(service_->repositories.agents->remove(kAgent).has_value());
  AuthorizationRequest other = call();
  other.principal = "Agent::\"not-stored\"";
  // The gate applies only to agents with a stored record.
  EXPECT_EQ(decide(other).decision, "Allow");
}

// The trust gate checks the agent Cedar decides for, however the principal spells it.
TEST_F(ServiceFixture, TrustGateReadsThePrincipalAsCedarDoes) {
  add("bad-may", R"(permit(principal == Agent::"bad", action, resource);)");
  auto store = [&](TrustState state) {
    storage::AgentRecord record;
    record.id = "bad";
    record.trust_state = state;
    ASSERT_TRUE(service_->repositories.agents->remove("bad").has_value());
    ASSERT_TRUE(service_->repositories.agents->create(record));
  };
  // The last spelling has no type: Cedar takes the type of the policy that applies, Agent.
  const std::string spellings[] = {R"(Agent::"bad")", R"(Agent::""bad"")", "bad"};
  // Revoked, every spelling is denied and names the agent as bad. This shows the gate resolved
  // each spelling to the same id.
  store(TrustState::Revoked);
  for (const auto& principal : spellings) {
    SCOPED_TRACE(principal);
    AuthorizationRequest req = call();
    req.principal = principal;
    const AuthorizationResponse r = decide(req);
    EXPECT_EQ(r.decision, "Deny");
    EXPECT_EQ(r.reason, "Agent 'bad' has trust state 'revoked' — only trusted agents may be authorized");
    EXPECT_EQ(r.details.at("denial_reason"), "agent_not_trusted");
    logs();
    const CapturedEvent* warn = find_log("Authorization denied: agent trust state is not trusted");
    ASSERT_NE(warn, nullptr);
    EXPECT_EQ(warn->field("agent_id"), "bad");
    const auto events = publisher_->take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(decision_payload(events[0]).reason, std::optional<std::string>(r.reason));
  }
  // Trusted, every spelling reaches the permit.
  store(TrustState::Trusted);
  for (const auto& principal : spellings) {
    AuthorizationRequest req = call();
    req.principal = principal;
    EXPECT_EQ(decide(req).decision, "Allow") << principal;
  }
}

// A chain whose only variable part is its expiry, so the gate's verdict turns on that time alone.
std::string chain_json(std::string_view expires_at) {
  return R"({"root_user":{"id":"u1","idp":"okta","groups":[],"roles":[],"token_expires_at":"2099-01-01T00:00:00Z","claims":{}},"delegations":[],"created_at":"2020-01-01T00:00:00Z","expires_at":")" +
         std::string(expires_at) + R"(","chain_id":"chain-7"})";
}

TEST_F(ServiceFixture, DelegationGate) {
  add("allow-all", std::string(kAllowAll));
  AuthorizationRequest req = call();

  // A valid chain passes and its id reaches the decision event.
  req.context.as_object()["delegation_chain"] = boost::json::parse(chain_json("2099-01-01T00:00:00Z"));
  AuthorizationResponse r = decide(req);
  EXPECT_EQ(r.decision, "Allow");
  auto events = publisher_->take();
  ASSERT_EQ(events.size(), 1u);
  // The chain id from the context is recorded on the decision event.
  EXPECT_EQ(decision_payload(events[0]).delegation_chain_id, std::optional<std::string>("chain-7"));

  // An expired chain is refused before the intent gate and Cedar.
  req.context.as_object()["delegation_chain"] = boost::json::parse(chain_json("2021-01-01T00:00:00Z"));
  r = decide(req);
  EXPECT_EQ(r.decision, "Deny");
  EXPECT_EQ(r.reason, "Delegation chain invalid: Delegation chain has expired");
  EXPECT_EQ(r.execution_id, std::optional<std::string>("exec-1"));
  // The details end with the validation result and the time, with no policy fields.
  EXPECT_EQ(stable_details(r.details).substr(stable_details(r.details).find("\"delegation_validation\"")),
            R"("delegation_validation":{"valid":false,"chain_depth":0,"errors":["Delegation chain has expired"],"warnings":[]},"evaluation_time_ms":0})");
  logs();
  EXPECT_NE(find_log(R"(Delegation chain validation failed: ["Delegation chain has expired"])"), nullptr);
  // Neither Cedar nor the decision line ran.
  EXPECT_EQ(lines({"qv_apdp::policy"}), std::vector<std::string>{});
  for (const auto& l : lines({"qv_apdp::authz"})) EXPECT_EQ(l.find("Authorization decision"), std::string::npos);
  events = publisher_->take();
  ASSERT_EQ(events.size(), 1u);
  // The denial event keeps the request's execution id.
  EXPECT_EQ(events[0].execution_id, "exec-1");
  EXPECT_EQ(decision_payload(events[0]).reason, std::optional<std::string>(r.reason));

  // A chain that cannot be read is an error.
  req.context.as_object()["delegation_chain"] = "not a chain";
  auto result = service_->evaluate_request(req);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message().rfind("Invalid request: Invalid delegation chain format: ", 0),
            0u);
}

TEST_F(ServiceFixture, IntentVerdicts) {
  add("allow-all", std::string(kAllowAll));
  AuthorizationRequest req = call();

  // Low risk with the action expected: allowed, with the intent summarised in the details.
  req.intent = intent("Read the report", IntentCategory::Kind::DataAnalysis, RiskLevel::Low);
  AuthorizationResponse r = decide(req);
  EXPECT_EQ(r.decision, "Allow");
  EXPECT_EQ(r.reason, "Policy evaluation completed");
  ASSERT_TRUE(r.intent_validation);
  EXPECT_TRUE(r.intent_validation->is_valid);
  EXPECT_EQ(json::to_string(r.details.at("intent")),
            R"({"objective":"Read the report","category":"data_analysis","risk_level":"Low","has_justification":true,"human_approved":false})");
  logs();
  EXPECT_NE(find_log("Validating intent: objective='Read the report', category='data_analysis'"),
            nullptr);
  auto events = publisher_->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(decision_payload(events[0]).intent_aligned, std::optional<bool>(true));

  // An action the intent did not name: allowed with a warning.
  req.intent->expected_actions = {"write_file"};
  r = decide(req);
  EXPECT_EQ(r.decision, "Allow");
  EXPECT_EQ(r.reason, "Policy evaluation completed (intent alignment warning)");
  logs();
  EXPECT_NE(find_log("Action allowed by policy but may not align with declared intent"), nullptr);

  // A blank objective fails validation whatever Cedar said.
  req.intent = intent("", IntentCategory::custom("triage"), RiskLevel::Low);
  r = decide(req);
  EXPECT_EQ(r.decision, "Deny");
  EXPECT_EQ(r.reason, "Intent validation failed: Intent objective cannot be empty");
  EXPECT_FALSE(r.details.contains("enforcement"));
  EXPECT_EQ(r.details.at("intent").at("category").as_string(), "custom:triage");
}

TEST_F(ServiceFixture, ApprovalTokenLifecycle) {
  add("allow-all", std::string(kAllowAll));
  AuthorizationRequest req = call();
  req.execution_id.reset();
  // At Medium risk in the financial category this intent is refused until approved. Every refusal
  // files a fresh approval request.
  req.intent = intent("Pay invoice 42", IntentCategory::Kind::FinancialOperation, RiskLevel::Medium);

  // No token: an approval request is filed and the call refused.
  AuthorizationResponse r = decide(req);
  EXPECT_EQ(r.decision, "Deny");
  EXPECT_EQ(r.reason, "Intent requires human approval before proceeding");
  ASSERT_TRUE(r.intent_validation);
  EXPECT_TRUE(r.intent_validation->requires_approval);
  EXPECT_FALSE(r.execution_id);
  const std::string first = r.details.at("approval_request_id").as_string().c_str();
  EXPECT_EQ(stable_details(r.details).substr(stable_details(r.details).find("\"intent\"")),
            R"("intent":{"objective":"Pay invoice 42","category":"financial_operation","risk_level":"Medium"},"evaluation_time_ms":0,"escalation_required":true,"approval_request_id":")" +
                first + R"("})");
  logs();
  // Four lines in this order. The start line, which embeds the context, is compared with itself.
  EXPECT_EQ(lines({"qv_apdp::authz"}),
            (std::vector<std::string>{
                lines({"qv_apdp::authz"})[0],
                "INFO Validating intent: objective='Pay invoice 42', category='financial_operation'",
                "WARN Intent requires human approval and was not satisfied by a valid approval token",
                "INFO Created approval request — operator must approve in /approvals"}));
  EXPECT_EQ(find_log("Created approval request — operator must approve in /approvals")
                ->field("approval_request_id"),
            first);
  const ApprovalRequest filed =
      service_->approval_store->read([&](const auto& m) { return m.at(first); });
  // The approval is bound to principal, action, resource, objective and tenant. Changing any of
  // them gives a different fingerprint.
  EXPECT_EQ(filed.fingerprint, request_fingerprint(kPrincipal, "read_file",
                                                   "mcp://files/read_file", "Pay invoice 42",
                                                   kTenant));
  EXPECT_FALSE(filed.execution_id);
  EXPECT_EQ(json::to_string(filed.intent).rfind(
                R"({"objective":"Pay invoice 42","category":"financial_operation","risk_level":"medium","justification":"needed",)",
                0),
            0u);
  auto events = publisher_->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].execution_id.rfind("exec_", 0), 0u);

  // Retried with the token before approval: rejected, another request filed.
  req.intent->approval_token = first;
  r = decide(req);
  EXPECT_EQ(r.decision, "Deny");
  EXPECT_NE(r.details.at("approval_request_id").as_string(), first);
  logs();
  const CapturedEvent* rejected = find_log(
      "Approval token rejected — not Approved, already consumed, or bound to a different request "
      "identity");
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->field("principal"), kPrincipal);

  // Approved for another tenant: the fingerprint differs and the entry stays unconsumed.
  service_->approval_store->write([&](ApprovalStore::Map& m) {
    m.at(first).status = ApprovalStatus::Approved;
    // The embedded quote checks how decided_by is escaped in the redemption log.
    m.at(first).decided_by = "ops\"lead";
  });
  AuthorizationRequest other = req;
  // The same token under another tenant: the fingerprint differs, so the call is denied and the
  // token is not consumed.
  other.context.as_object()["tenant_id"] = "default";
  EXPECT_EQ(decide(other).decision, "Deny");
  EXPECT_FALSE(service_->approval_store->read([&](const auto& m) { return m.at(first).consumed; }));

  // The approved token redeems once.
  r = decide(req);
  EXPECT_EQ(r.decision, "Allow");
  ASSERT_TRUE(r.intent_validation);
  EXPECT_FALSE(r.intent_validation->requires_approval);
  EXPECT_TRUE(r.intent_validation->is_valid);
  logs();
  const std::string redeemed_message =
      "Intent approval token redeemed (identity-bound, single-use) via /approvals/" + first +
      "/approve";
  const CapturedEvent* redeemed = find_log(redeemed_message);
  ASSERT_NE(redeemed, nullptr);
  // decided_by is logged in an optional's debug form, with its quote escaped.
  EXPECT_EQ(redeemed->field("decided_by"), R"(Some("ops\"lead"))");
  // Redeemed once, the token no longer satisfies the intent, so the call is refused again.
  EXPECT_EQ(decide(req).reason, "Intent requires human approval before proceeding");
}

TEST_F(ServiceFixture, RequestAndExecutionIds) {
  add("allow-all", std::string(kAllowAll));
  AuthorizationRequest req = call();
  req.request_id.reset();
  req.execution_id.reset();
  const AuthorizationResponse a = decide(req);
  // Taken between the two decisions, so the events belong to a alone.
  const auto events = publisher_->take();
  const AuthorizationResponse b = decide(req);
  // A generated request id has 36 characters and differs on every call.
  EXPECT_EQ(a.request_id.size(), 36u);
  EXPECT_NE(a.request_id, b.request_id);
  ASSERT_TRUE(a.execution_id);
  EXPECT_EQ(a.execution_id->rfind("exec_", 0), 0u);
  // The generated execution id appears in the enriched context and in the event.
  EXPECT_EQ(a.details.at("context").at("execution_id").as_string(), *a.execution_id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].execution_id, *a.execution_id);
  EXPECT_NE(a.execution_id, b.execution_id);
}

class FailingPolicies final : public storage::PolicyRepository {
 public:
  // Reads find nothing, create always refuses with EntityAlreadyExists, and update and remove
  // report success.
  storage::RepoResult<std::optional<Policy>> get(std::string_view) const override {
    return std::optional<Policy>();
  }
  storage::RepoResult<std::vector<Policy>> list() const override { return std::vector<Policy>(); }
  storage::RepoResult<Policy> create(Policy p) override {
    return qv::unexpected(ApdpError::EntityAlreadyExists("Policy '" + p.id + "' already exists"));
  }
  storage::RepoResult<Policy> update(Policy p) override { return p; }
  storage::RepoResult<bool> remove(std::string_view) override { return false; }
};

TEST_F(ServiceFixture, PolicyRegistration) {
  // A syntax error: the engine's error, the repository untouched.
  auto bad = service_->add_policy(make_policy("bad", "permit(principal action"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ApdpErrorKind::PolicySyntax);
  logs();
  EXPECT_NE(find_log("Adding new policy: bad"), nullptr);
  EXPECT_FALSE(service_->repositories.policies->get("bad").value());

  // Registered in both places.
  add("p1", std::string(kAllowAll));
  EXPECT_TRUE(service_->repositories.policies->get("p1").value());
  EXPECT_EQ(decide(call()).decision, "Allow");

  // A repository that refuses: the engine's add is undone and the repository's error returned.
  storage::RepositorySet repos = storage::create_in_memory_repositories();
  repos.policies = std::make_shared<FailingPolicies>();
  auto built = AuthorizationService::with_lineage_publisher(std::move(repos), publisher_);
  ASSERT_TRUE(built.has_value());
  auto service = built.value();
  capture_->take();
  auto refused = service->add_policy(make_policy("p1", std::string(kAllowAll)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Entity already exists: Policy 'p1' already exists");
  logs();
  EXPECT_EQ(lines({"qv_apdp::authz", "qv_apdp::policy"}),
            (std::vector<std::string>{"INFO Adding new policy: p1",
                                      "INFO Added validated Cedar policy: p1",
                                      "INFO Removed policy: p1"}));
  auto after = service->evaluate_request(call());
  ASSERT_TRUE(after.has_value());
  // With the policy removed again, nothing permits the call.
  EXPECT_EQ(after.value().decision, "Deny");
}

// The span's fields as "name=value;" texts.
std::string span_text(const AuthorizationRequest& req, const DecisionSpanValues& values) {
  // Renders string, bool and unsigned values. A field holding any other alternative shows as just
  // "name=;".
  std::string text;
  with_decision_span_fields(req, values, [&](std::span<const log::Field> fields) {
    for (const auto& f : fields) {
      text += std::string(f.name) + "=";
      if (const auto* s = std::get_if<std::string_view>(&f.value)) text += *s;
      if (const auto* b = std::get_if<bool>(&f.value)) text += *b ? "true" : "false";
      if (const auto* n = std::get_if<uint64_t>(&f.value)) text += std::to_string(*n);
      text += ";";
    }
  });
  return text;
}

TEST(DecisionSpanTest, FieldsInOrder) {
  AuthorizationRequest req = call();
  req.intent = intent("o", IntentCategory::Kind::Research, RiskLevel::Low);
  req.intent->parent_intent_id = "pi";
  IntentValidationResult verdict;
  verdict.is_valid = false;
  verdict.requires_approval = true;
  verdict.action_aligned = false;
  // Fields are written in a fixed order. A verdict that requires approval gives
  // intent_validation_result=requires_approval and escalation_required=true, and the tenant comes
  // from the context.
  EXPECT_EQ(span_text(req, {"Deny", "why", "req-1", 3, 2, &verdict}),
            "otel.name=authz.decision;otel.kind=SERVER;authz.decision=Deny;authz.principal=" +
                kPrincipal +
                ";authz.action=read_file;authz.resource=mcp://files/read_file;"
                "authz.evaluation_time_ms=3;authz.policies_evaluated=2;authz.reason=why;"
                "authz.request_id=req-1;authz.tenant_id=" +
                std::string(kTenant) +
                ";authz.intent_category=research;authz.intent_objective=o;"
                "authz.intent_aligned=false;authz.intent_validation_result=requires_approval;"
                "authz.parent_intent_id=pi;authz.escalation_required=true;");
  req.intent.reset();
  req.context = boost::json::object{};
  // Without an intent, a verdict or a context tenant, the intent fields are empty, intent_aligned
  // is true and escalation_required is false.
  EXPECT_EQ(span_text(req, {"Allow", "r", "id", 0, 0, nullptr}),
            "otel.name=authz.decision;otel.kind=SERVER;authz.decision=Allow;authz.principal=" +
                kPrincipal +
                ";authz.action=read_file;authz.resource=mcp://files/read_file;"
                "authz.evaluation_time_ms=0;authz.policies_evaluated=0;authz.reason=r;"
                "authz.request_id=id;authz.tenant_id=;authz.intent_category=;"
                "authz.intent_objective=;authz.intent_aligned=true;"
                "authz.intent_validation_result=;authz.parent_intent_id=;"
                "authz.escalation_required=false;");
}

}  // namespace
}  // namespace qv::engine::authz
