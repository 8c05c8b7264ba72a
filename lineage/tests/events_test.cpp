/*
 * Checks the lineage event layer: the texts of every event type and violation kind, the ids, time
 * and empty headers that new_execution_event gives, the builders, and the exact JSON that
 * serialize_event_payload writes for each payload kind. A table of serialize cases, at least one
 * per payload alternative, is compared byte for byte and also parsed back with Boost.JSON, so a
 * passing case is also valid JSON. Further tests cover text escaping, enumeration texts,
 * date-times at the edges of four-digit years, and failure on values with no JSON form, which must
 * leave the output buffer as it was. The serializer appends to its buffer, and the tests rely on
 * that.
 */
#include "lineage/events.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <cmath>
#include <limits>
#include <set>

namespace {

using namespace qv::lineage;
using Type = ExecutionEventType;

// Fixed UUID bytes for payload fields that hold raw UUIDs; the cases below expect each one to be
// written as the quoted text of the macro with the same letter.
const qv::UuidBytes kUuidA = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const qv::UuidBytes kUuidF = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Quoted, so a case can splice the macro between raw-string pieces as a whole JSON value.
#define UUID_A "\"00010203-0405-0607-0809-0a0b0c0d0e0f\""
#define UUID_F "\"ffffffff-ffff-ffff-ffff-ffffffffffff\""

// Appends the payload's JSON to an empty buffer. On failure the expectation reports the
// serializer's message, which gtest evaluates only when the check fails, and the buffer is
// returned as it stands.
std::string serialize(const ExecutionEventPayload& payload) {
  std::string out;
  auto written = serialize_event_payload(payload, out);
  EXPECT_TRUE(written) << written.error().message;
  return out;
}

// Builds the variant by alternative index rather than by value type: three event types share
// GovernanceEffectPayload, so constructing from that type alone would be ambiguous and would not
// compile.
template <Type T, class R>
ExecutionEventPayload at(R record) {
  return ExecutionEventPayload(std::in_place_index<payload_index(T)>, std::move(record));
}

// The texts are listed in code order, so texts[code] is the expected text for the type with that
// numeric code.
TEST(ExecutionEventType, TextsOfEveryCode) {
  const char* texts[] = {"execution_started",
                         "tool_call_observed",
                         "api_request_observed",
                         "policy_decision_made",
                         "agent_spawn_observed",
                         "execution_completed",
                         "execution_failed",
                         "plan_observed",
                         "tls_terminate_observed",
                         "tls_handling_unavailable",
                         "ca_chain_rotated",
                         "execution_quarantined",
                         "execution_resumed",
                         "llm_call_interrupted",
                         "connect_tunnel_killed",
                         "intent_inferred_observed",
                         "scope_violation_observed",
                         "ungoverned_request_observed",
                         "audit_record_observed",
                         "agent_trust_revoke_requested",
                         "governance_escalation_raised",
                         "governance_policy_observed",
                         "governance_scope_attenuated"};
  // Stops compiling if a type is added or removed without this list being updated.
  static_assert(std::size(texts) == kExecutionEventTypeCount);
  for (size_t code = 0; code < kExecutionEventTypeCount; ++code) {
    EXPECT_EQ(fmt_event_type(static_cast<Type>(code)), texts[code]) << code;
  }
  EXPECT_EQ(fmt_event_type(Type::ExecutionStarted), "execution_started");
  EXPECT_EQ(fmt_event_type(Type::GovernanceScopeAttenuated), "governance_scope_attenuated");
  // Code 23 is the first past the table, because the count is 23; both it and a far larger code
  // give the empty text instead of failing.
  EXPECT_EQ(fmt_event_type(static_cast<Type>(23)), "");
  EXPECT_EQ(fmt_event_type(static_cast<Type>(255)), "");
}

TEST(ScopeViolationKind, SnakeCaseTexts) {
  struct {
    ScopeViolationKind kind;
    const char* text;
  } cases[] = {
      {ScopeViolationKind::AllowedTools, "allowed_tools"},
      {ScopeViolationKind::AllowedResources, "allowed_resources"},
      {ScopeViolationKind::AllowedIntents, "allowed_intents"},
      {ScopeViolationKind::MaxDepth, "max_depth"},
      {ScopeViolationKind::TimeBudget, "time_budget"},
      {ScopeViolationKind::CrossTenant, "cross_tenant"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_scope_violation_kind(c.kind), c.text);
  // Six is one past CrossTenant, the last kind, so it falls to the empty-text return.
  EXPECT_EQ(fmt_scope_violation_kind(static_cast<ScopeViolationKind>(6)), "");
}

// "evt_" followed by a version 4 UUID in lower-case hyphenated text.
bool is_event_id(const std::string& id) {
  // Four characters of prefix plus 36 for a hyphenated UUID make 40. The prefix is checked before
  // substr, so u below always has 36 characters.
  if (id.size() != 40 || id.compare(0, 4, "evt_") != 0) return false;
  const std::string u = id.substr(4);
  for (size_t i = 0; i < u.size(); ++i) {
    // Hyphens sit at 8, 13, 18 and 23 of the UUID text; every other character must be a lower-case
    // hex digit, so upper case fails.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = u[i];
    if (hyphen != (c == '-')) return false;
    if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Position 14 is the version digit, which must be 4, and position 19 is the variant digit, which
  // must be one of 8, 9, a or b.
  return u[14] == '4' && std::string_view("89ab").find(u[19]) != std::string_view::npos;
}

TEST(NewExecutionEvent, FreshIdsTimeAndNoOptionalHeader) {
  // Reading the clock on both sides of the two calls shows that occurred_at is taken at creation.
  const auto before = qv::UtcTime::now();
  ExecutionEvent a = new_execution_event(Type::ExecutionStarted, "exec-1", "agent-1");
  ExecutionEvent b = new_execution_event(Type::ExecutionStarted, "exec-1", "agent-1");
  const auto after = qv::UtcTime::now();

  for (const auto* ev : {&a, &b}) {
    EXPECT_EQ(ev->event_id.size(), 40u);
    EXPECT_TRUE(is_event_id(ev->event_id)) << ev->event_id;
    EXPECT_EQ(ev->execution_id, "exec-1");
    EXPECT_EQ(ev->agent_id, "agent-1");
    EXPECT_LE(before, ev->occurred_at);
    EXPECT_LE(ev->occurred_at, after);
    EXPECT_FALSE(ev->parent_execution_id || ev->root_execution_id || ev->session_id ||
                 ev->tenant_id || ev->attributes);
  }
  // Two events made back to back with equal arguments still get distinct ids.
  EXPECT_NE(a.event_id, b.event_id);

  std::set<std::string> ids;
  // A thousand ids must all be well formed and distinct: the set keeps a repeated id only once, so
  // any repeat leaves its size below 1000.
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_event_id();
    ASSERT_TRUE(is_event_id(id)) << id;
    ids.insert(std::move(id));
  }
  EXPECT_EQ(ids.size(), 1000u);
}

// For every code, the variant holds the alternative whose index equals that code; payload_index
// and std::get by number below rely on this.
TEST(NewExecutionEvent, PayloadAlwaysMatchesTheType) {
  for (size_t code = 0; code < kExecutionEventTypeCount; ++code) {
    ExecutionEvent ev = new_execution_event(static_cast<Type>(code), "e", "a");
    EXPECT_EQ(static_cast<size_t>(ev.event_type), code);
    EXPECT_EQ(ev.payload.index(), code);
  }
}

TEST(Builders, PolicyDecisionCopiesTextsAndLeavesTheRestEmpty) {
  // Passed as both principal and agent id, then changed after the call: the event still shows the
  // first text, so the builder keeps copies, not views.
  std::string principal = "Agent::\"a-1\"";
  ExecutionEvent ev =
      build_policy_decision_event("exec-9", principal, principal, "read", "mcp://s/read", "Deny");
  principal.assign("changed");
  EXPECT_EQ(ev.event_type, Type::PolicyDecisionMade);
  ASSERT_EQ(ev.payload.index(), payload_index(Type::PolicyDecisionMade));
  EXPECT_EQ(ev.execution_id, "exec-9");
  EXPECT_EQ(ev.agent_id, "Agent::\"a-1\"");
  // Exactly the four required keys.
  EXPECT_EQ(serialize(ev.payload),
            R"({"principal":"Agent::\"a-1\"","action":"read","resource":"mcp://s/read",)"
            R"("decision":"Deny"})");
}

TEST(Builders, EffectEventsTakeThePayloadOver) {
  ExecutionEvent revoke = build_trust_revoke_event(
      "exec", "agent", GovernanceEffectPayload{"tenant", "agent-id", "pol", "why"});
  EXPECT_EQ(revoke.event_type, Type::AgentTrustRevokeRequested);
  ASSERT_EQ(revoke.payload.index(), payload_index(Type::AgentTrustRevokeRequested));
  // Index 19 is the position of agent_trust_revoke_requested in the code list, so the payload sits
  // under its own type's alternative.
  EXPECT_EQ(std::get<19>(revoke.payload).policy_id, "pol");
  EXPECT_EQ(revoke.event_id.substr(0, 4), "evt_");

  // The scope-attenuated payload has its own type and writes all six fields, with the narrowed
  // tools in their given order.
  ExecutionEvent att = build_scope_attenuated_event(
      "exec", "agent",
      GovernanceScopeAttenuatedPayload{"t", "a", "p", "rh-1", {"read", "list"}, "narrowed"});
  EXPECT_EQ(att.event_type, Type::GovernanceScopeAttenuated);
  ASSERT_EQ(att.payload.index(), payload_index(Type::GovernanceScopeAttenuated));
  EXPECT_EQ(serialize(att.payload),
            R"({"tenant_id":"t","agent_id":"a","policy_id":"p","run_handle_id":"rh-1",)"
            R"("narrowed_tools":["read","list"],"reason":"narrowed"})");
}

// One table row: the payload, the exact text serialize must produce for it, and a name that
// SCOPED_TRACE shows on failure.
struct SerializeCase {
  const char* name;
  ExecutionEventPayload payload;
  std::string json;
};

std::vector<SerializeCase> serialize_cases() {
  // NaN and infinity have no JSON number form; the quarantine cases expect them to be written as
  // null.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Same second, three fractions: 120'000'000 ns is written with three digits (.120), 123'456'000
  // with six (.123456), and zero with no fraction at all.
  const qv::UtcTime t_millis{1700000000, 120'000'000};
  const qv::UtcTime t_micros{1700000000, 123'456'000};
  const qv::UtcTime t_whole{1700000000, 0};

  std::vector<SerializeCase> cases;
  auto add = [&](const char* name, ExecutionEventPayload p, std::string json) {
    cases.push_back({name, std::move(p), std::move(json)});
  };

  // Full cases set every field; minimal cases leave optional fields empty, which shows which keys
  // are left out and which are always written.
  add("execution_started full",
      ExecutionStartedPayload{
          .principal = {"Agent", "a1", "corp-idp", "worker", "w", "W"},
          .intent_category = "research",
          .intent_objective = "find",
          .intent_provenance = IntentProvenance::PluginDerived,
          .goal_id = "g1",
          .delegation_chain_id = "c1",
          .depth = 2,
      },
      R"({"principal":{"principal_type":"Agent","id":"a1","idp":"corp-idp","role":"worker",)"
      R"("slug":"w","name":"W"},"intent_category":"research","intent_objective":"find",)"
      R"("intent_provenance":"plugin_derived","goal_id":"g1","delegation_chain_id":"c1","depth":2})");
  // Unset principal parts and intent fields are left out, but depth is written even at its default
  // of 0.
  add("execution_started minimal", ExecutionStartedPayload{.principal = {"User", "u"}},
      R"({"principal":{"principal_type":"User","id":"u"},"depth":0})");

  // The largest uint64 duration must come out as its full 20-digit integer, not rounded through a
  // double.
  add("tool_call_observed full",
      ToolCallObservedPayload{
          .tool = {"tool", "search", "srv", "http://x/mcp"},
          .action = {"call", "POST"},
          .decision = "Allow",
          .determining_policy = "p1",
          .input_summary = "q",
          .arg_key_summary = "k",
          .duration_ms = std::numeric_limits<uint64_t>::max(),
      },
      R"({"tool":{"resource_type":"tool","identifier":"search","server_id":"srv",)"
      R"("endpoint":"http://x/mcp"},"action":{"action":"call","http_method":"POST"},)"
      R"("decision":"Allow","determining_policy":"p1","input_summary":"q","arg_key_summary":"k",)"
      R"("duration_ms":18446744073709551615})");
  // With duration_ms and the other optional fields unset, only tool and action remain.
  add("tool_call_observed minimal",
      ToolCallObservedPayload{.tool = {"tool", "t"}, .action = {.action = "call"}},
      R"({"tool":{"resource_type":"tool","identifier":"t"},"action":{"action":"call"}})");

  add("api_request_observed full",
      ApiRequestObservedPayload{
          .resource = {"api", "/v1"},
          .method = "GET",
          .path = "/v1/x",
          .response_status = 65535,
          .credential = CredentialUse{"s", "ref", "vault", "r", "d"},
          .fields_scrubbed = 3,
          .pii_redacted = 4,
          .duration_ms = 5,
      },
      R"({"resource":{"resource_type":"api","identifier":"/v1"},"method":"GET","path":"/v1/x",)"
      R"("response_status":65535,"credential":{"sct_id":"s","secret_ref":"ref","backend":"vault",)"
      R"("rmx_decision_id":"r","apdp_decision_id":"d"},"fields_scrubbed":3,"pii_redacted":4,)"
      R"("duration_ms":5})");
  // The counters fields_scrubbed and pii_redacted are written at 0, while the unset status and
  // duration are left out; the credential keeps only the key that is set.
  add("api_request_observed minimal credential",
      ApiRequestObservedPayload{.resource = {"api", "/"},
                                .method = "GET",
                                .path = "/",
                                .credential = CredentialUse{.secret_ref = "ref"}},
      R"({"resource":{"resource_type":"api","identifier":"/"},"method":"GET","path":"/",)"
      R"("credential":{"secret_ref":"ref"},"fields_scrubbed":0,"pii_redacted":0})");

  // Both policy lists, the intent flag and the timing come after the four required keys, in field
  // order.
  add("policy_decision_made full",
      PolicyDecisionMadePayload{
          .principal = "Agent::\"a\"",
          .action = "read",
          .resource = "mcp://s/read",
          .decision = "Allow",
          .reason = "ok",
          .policies_evaluated = {"p1", "p2"},
          .policies_matched = {"p1"},
          .determining_policy = "p1",
          .trust_state = "trusted",
          .delegation_chain_id = "c",
          .intent_aligned = true,
          .evaluation_ms = 7,
      },
      R"({"principal":"Agent::\"a\"","action":"read","resource":"mcp://s/read",)"
      R"("decision":"Allow","reason":"ok","policies_evaluated":["p1","p2"],)"
      R"("policies_matched":["p1"],"determining_policy":"p1","trust_state":"trusted",)"
      R"("delegation_chain_id":"c","intent_aligned":true,"evaluation_ms":7})");
  add("policy_decision_made minimal",
      PolicyDecisionMadePayload{
          .principal = "p", .action = "a", .resource = "r", .decision = "Deny"},
      R"({"principal":"p","action":"a","resource":"r","decision":"Deny"})");
  // An empty list is left out while a set list is written, and a set false and a set zero are both
  // written, so presence decides, not value.
  add("policy_decision_made intent_aligned false, only evaluated list",
      PolicyDecisionMadePayload{.principal = "p",
                                .action = "a",
                                .resource = "r",
                                .decision = "Deny",
                                .policies_evaluated = {"p1"},
                                .intent_aligned = false,
                                .evaluation_ms = 0},
      R"({"principal":"p","action":"a","resource":"r","decision":"Deny",)"
      R"("policies_evaluated":["p1"],"intent_aligned":false,"evaluation_ms":0})");

  // The delegation scope is written again from the parsed value: its key order b then a is kept,
  // and the newline parsed from \n is escaped again. The granted scope is written field by field,
  // with its deadline at millisecond precision.
  add("agent_spawn_observed full",
      AgentSpawnObservedPayload{
          .spawned_agent = {"Agent", "child"},
          .spawner = {"Agent", "parent"},
          .child_execution_id = "exec-2",
          .delegation_scope = boost::json::parse(R"({"b":1,"a":[true,null,"x\ny"]})"),
          .granted_scope = GrantedScope{{"t1"}, {{"r1"}}, {"i1"}, 3, 60, t_millis, "rh-1", 1},
          .reason = "spawn",
      },
      R"({"spawned_agent":{"principal_type":"Agent","id":"child"},)"
      R"("spawner":{"principal_type":"Agent","id":"parent"},"child_execution_id":"exec-2",)"
      R"("delegation_scope":{"b":1,"a":[true,null,"x\ny"]},"granted_scope":{"allowed_tools":["t1"],)"
      R"("allowed_resources":[{"matcher":"r1"}],"allowed_intents":["i1"],"max_depth":3,)"
      R"("time_budget_seconds":60,"deadline":"2023-11-14T22:13:20.120Z",)"
      R"("parent_run_handle_id":"rh-1","depth":1},"reason":"spawn"})");
  // Without a delegation scope or a granted scope, those optional keys disappear entirely.
  add("agent_spawn_observed minimal",
      AgentSpawnObservedPayload{
          .spawned_agent = {"Agent", "c"}, .spawner = {"User", "p"}, .child_execution_id = "e"},
      R"({"spawned_agent":{"principal_type":"Agent","id":"c"},)"
      R"("spawner":{"principal_type":"User","id":"p"},"child_execution_id":"e"})");
  // A delegation scope that holds a JSON null is written as null, unlike an absent one; a granted
  // scope with no deadline or parent run handle drops those keys but keeps its empty lists and its
  // depth.
  add("agent_spawn_observed present null scope, scope without deadline and parent",
      AgentSpawnObservedPayload{.spawned_agent = {"Agent", "c"},
                                .spawner = {"User", "p"},
                                .child_execution_id = "e",
                                .delegation_scope = boost::json::value(),
                                .granted_scope = GrantedScope{.max_depth = 2, .depth = 9}},
      R"({"spawned_agent":{"principal_type":"Agent","id":"c"},)"
      R"("spawner":{"principal_type":"User","id":"p"},"child_execution_id":"e",)"
      R"("delegation_scope":null,"granted_scope":{"allowed_tools":[],"allowed_resources":[],)"
      R"("allowed_intents":[],"max_depth":2,"time_budget_seconds":0,"depth":9}})");

  // The positional initialisers follow field order: duration, actions taken, actions denied,
  // tools, outcome.
  add("execution_completed full", ExecutionCompletedPayload{10, 2, 1, {"a", "b"}, "success"},
      R"({"duration_ms":10,"actions_taken":2,"actions_denied":1,"tools_used":["a","b"],)"
      R"("outcome":"success"})");
  // A default-built payload writes its three counters at 0 and leaves out the empty tools list and
  // the unset outcome.
  add("execution_completed minimal", ExecutionCompletedPayload{},
      R"({"duration_ms":0,"actions_taken":0,"actions_denied":0})");

  add("execution_failed full", ExecutionFailedPayload{9, "boom", "Timeout", true, "p"},
      R"({"duration_ms":9,"error":"boom","error_type":"Timeout","policy_denied":true,)"
      R"("determining_policy":"p"})");
  // duration_ms is optional here and left out, but the policy_denied flag is always written.
  add("execution_failed minimal", ExecutionFailedPayload{.error = "e"},
      R"({"error":"e","policy_denied":false})");

  add("plan_observed full", PlanObservedPayload{{"a", "b"}, PlanKind::Incremental, "r"},
      R"({"intended_tools":["a","b"],"plan_kind":"incremental","rationale":"r"})");
  // Unlike most lists, intended_tools is written even when empty, and the default plan kind is
  // upfront.
  add("plan_observed no intended tools", PlanObservedPayload{},
      R"({"intended_tools":[],"plan_kind":"upfront"})");

  add("tls_terminate_observed full",
      TlsTerminateObservedPayload{"api.example", 443, "b", "terminated", "v", "fp", true, 12, 100,
                                  200, 300, "none"},
      R"({"sni":"api.example","port":443,"backend_label":"b","outcome":"terminated",)"
      R"("vault_request_id":"v","chain_fingerprint":"fp","cache_hit":true,)"
      R"("vault_sign_latency_ms":12,"client_to_upstream_bytes":100,)"
      R"("upstream_to_client_bytes":200,"duration_ms":300,"passthrough_reason":"none"})");
  // Port, cache hit and the byte and duration counters are always written; the vault and
  // fingerprint fields, the latency and the passthrough reason are left out when unset.
  add("tls_terminate_observed minimal",
      TlsTerminateObservedPayload{.sni = "s", .backend_label = "b", .outcome = "o"},
      R"({"sni":"s","port":0,"backend_label":"b","outcome":"o","cache_hit":false,)"
      R"("client_to_upstream_bytes":0,"upstream_to_client_bytes":0,"duration_ms":0})");

  add("tls_handling_unavailable full",
      TlsHandlingUnavailablePayload{"s", 8443, "b", "unavailable", "r", "v"},
      R"({"sni":"s","port":8443,"backend_label":"b","outcome":"unavailable","reason":"r",)"
      R"("vault_request_id":"v"})");
  // Every field but outcome is optional for this kind.
  add("tls_handling_unavailable minimal", TlsHandlingUnavailablePayload{.outcome = "o"},
      R"({"outcome":"o"})");

  add("ca_chain_rotated full", CaChainRotatedPayload{"b", "old", "new", 42},
      R"({"backend_label":"b","old_chain_fingerprint":"old","new_chain_fingerprint":"new",)"
      R"("leaf_cache_entries_purged":42})");
  // The old fingerprint is optional and left out; the purge count is written at 0.
  add("ca_chain_rotated minimal",
      CaChainRotatedPayload{.backend_label = "b", .new_chain_fingerprint = "n"},
      R"({"backend_label":"b","new_chain_fingerprint":"n","leaf_cache_entries_purged":0})");

  // Doubles keep a fractional digit, so 2.0 stays 2.0 rather than 2, and -0.125 is written
  // exactly.
  add("execution_quarantined full",
      ExecutionQuarantinedPayload{"p", 0.5, 2.0, kUuidA, {{"f", 1.5, 0.25, 0.75, -0.125}}, "r"},
      R"({"policy_id":"p","anomaly_score":0.5,"threshold":2.0,"model_version":)" UUID_A
      R"(,"contributing_features":[{"name":"f","value":1.5,"baseline_median":0.25,)"
      R"("baseline_p95":0.75,"contribution":-0.125}],"reason":"r"})");
  // NaN and both infinities become null, in the top-level scores and inside each feature; the
  // finite values beside them are unaffected.
  add("execution_quarantined NaN and infinities write null",
      ExecutionQuarantinedPayload{"p", nan, -inf, kUuidF, {{"f", nan, inf, 1.0, 0.0}}, "r"},
      R"({"policy_id":"p","anomaly_score":null,"threshold":null,"model_version":)" UUID_F
      R"(,"contributing_features":[{"name":"f","value":null,"baseline_median":null,)"
      R"("baseline_p95":1.0,"contribution":0.0}],"reason":"r"})");
  // An empty feature list is left out, while the default threshold of 0.0 and the default model id
  // are still written.
  add("execution_quarantined empty features left out",
      ExecutionQuarantinedPayload{.policy_id = "p", .anomaly_score = nan, .reason = "r"},
      R"({"policy_id":"p","anomaly_score":null,"threshold":0.0,"model_version":)"
      R"("00000000-0000-0000-0000-000000000000","reason":"r"})");

  add("execution_resumed full", ExecutionResumedPayload{kUuidA, kUuidF, "ok", "p"},
      R"({"quarantined_event_id":)" UUID_A R"(,"lifted_by":)" UUID_F
      R"(,"lift_reason":"ok","override_policy_id":"p"})");
  // An empty lift reason is still written as the empty text; only the unset override policy is
  // left out.
  add("execution_resumed minimal", ExecutionResumedPayload{kUuidF, kUuidA, "", std::nullopt},
      R"({"quarantined_event_id":)" UUID_F R"(,"lifted_by":)" UUID_A R"(,"lift_reason":""})");

  // Written in positional field order, with the disposition enumeration as its snake_case text.
  add("llm_call_interrupted",
      LlmCallInterruptedPayload{"POST", "h", "/v1", 1, 2, 3, "r",
                                InterruptDisposition::ProxyHardKill},
      R"({"method":"POST","host":"h","path":"/v1","bytes_sent":1,"bytes_received":2,)"
      R"("duration_ms":3,"reason":"r","disposition":"proxy_hard_kill"})");

  add("connect_tunnel_killed", ConnectTunnelKilledPayload{"s1", "r", TunnelKiller::Operator, true},
      R"({"session_id":"s1","reason":"r","killed_by":"operator","was_active":true})");

  add("intent_inferred_observed",
      IntentInferredObservedPayload{"obj", IntentProvenance::ProxyInferred, LlmProvider::Anthropic,
                                    "$.messages", 1024, true},
      R"({"intent_objective":"obj","intent_provenance":"proxy_inferred","provider":"anthropic",)"
      R"("extraction_path":"$.messages","body_bytes_inspected":1024,"pii_scrubbed":true})");

  // Depth is 0 in both scopes, yet the attempted scope is written without a depth key while the
  // parent's effective scope keeps it; a whole-second deadline gets no fraction, and the
  // violations keep their given order.
  add("scope_violation_observed full",
      ScopeViolationObservedPayload{
          .parent_agent_id = kUuidA,
          .child_agent_id = kUuidF,
          .attempted_scope = {{"x"}, {{"r"}}, {"i"}, 2, 30},
          .parent_effective_scope = {{"t"}, {}, {}, 1, 10, t_whole, std::nullopt, 0},
          .violations = {ScopeViolationKind::AllowedTools, ScopeViolationKind::TimeBudget},
          .reason = "out",
      },
      R"({"parent_agent_id":)" UUID_A R"(,"child_agent_id":)" UUID_F
      R"(,"attempted_scope":{"allowed_tools":["x"],"allowed_resources":[{"matcher":"r"}],)"
      R"("allowed_intents":["i"],"max_depth":2,"time_budget_seconds":30},)"
      R"("parent_effective_scope":{"allowed_tools":["t"],"allowed_resources":[],)"
      R"("allowed_intents":[],"max_depth":1,"time_budget_seconds":10,)"
      R"("deadline":"2023-11-14T22:13:20Z","depth":0},"violations":["allowed_tools",)"
      R"("time_budget"],"reason":"out"})");
  // The child id is optional and left out; both scopes keep their empty lists and zero limits, and
  // the violations list and reason are written empty.
  add("scope_violation_observed without child, all lists empty",
      ScopeViolationObservedPayload{.parent_agent_id = kUuidA},
      R"({"parent_agent_id":)" UUID_A
      R"(,"attempted_scope":{"allowed_tools":[],"allowed_resources":[],"allowed_intents":[],)"
      R"("max_depth":0,"time_budget_seconds":0},"parent_effective_scope":{"allowed_tools":[],)"
      R"("allowed_resources":[],"allowed_intents":[],"max_depth":0,"time_budget_seconds":0,)"
      R"("depth":0},"violations":[],"reason":""})");

  // The scrubbed headers are copied as a JSON object with their given key order.
  add("ungoverned_request_observed full",
      UngovernedRequestObservedPayload{"proxy", "10.0.0.1", "GET /",
                                       boost::json::parse(R"({"z":"[redacted]","a":2})"), "r", "d"},
      R"({"source":"proxy","source_ip":"10.0.0.1","requested_action":"GET /",)"
      R"("scrubbed_headers":{"z":"[redacted]","a":2},"reason":"r","details":"d"})");
  // A default JSON value is null, so unset headers are written as null instead of being left out.
  add("ungoverned_request_observed minimal",
      UngovernedRequestObservedPayload{.source = "s", .reason = "r"},
      R"({"source":"s","scrubbed_headers":null,"reason":"r"})");

  // The audit time keeps six fraction digits (.123456), and the payload may be any JSON value,
  // here an array.
  add("audit_record_observed full",
      AuditRecordObservedPayload{"login", "t", "user", kUuidA, "alice", "public", "users", kUuidF,
                                 "standard", t_micros, boost::json::parse(R"([1,"x",{}])")},
      R"({"event_type":"login","tenant_id":"t","actor_kind":"user","actor_id":)" UUID_A
      R"(,"actor_label":"alice","source_schema":"public","source_table":"users",)"
      R"("source_row_id":)" UUID_F
      R"(,"retention_class":"standard","occurred_at":"2023-11-14T22:13:20.123456Z",)"
      R"("payload":[1,"x",{}]})");
  // The actor id, source table and source row id are optional and left out; the default time of
  // zero seconds is still written, with no fraction.
  add("audit_record_observed minimal",
      AuditRecordObservedPayload{.event_type = "e",
                                 .tenant_id = "t",
                                 .actor_kind = "k",
                                 .actor_label = "l",
                                 .source_schema = "s",
                                 .retention_class = "r",
                                 .payload = boost::json::object()},
      R"({"event_type":"e","tenant_id":"t","actor_kind":"k","actor_label":"l",)"
      R"("source_schema":"s","retention_class":"r","occurred_at":"1970-01-01T00:00:00Z",)"
      R"("payload":{}})");

  // The three governance effect types share one payload type and so one expected text; the quote
  // in the reason is escaped.
  const char* effect_json = R"({"tenant_id":"t","agent_id":"a","policy_id":"p","reason":"r\"q"})";
  add("agent_trust_revoke_requested",
      at<Type::AgentTrustRevokeRequested>(GovernanceEffectPayload{"t", "a", "p", "r\"q"}),
      effect_json);
  add("governance_escalation_raised",
      at<Type::GovernanceEscalationRaised>(GovernanceEffectPayload{"t", "a", "p", "r\"q"}),
      effect_json);
  add("governance_policy_observed",
      at<Type::GovernancePolicyObserved>(GovernanceEffectPayload{"t", "a", "p", "r\"q"}),
      effect_json);

  // An empty narrowed-tools list is still written, as [].
  add("governance_scope_attenuated no narrowed tools",
      GovernanceScopeAttenuatedPayload{"t", "a", "p", "rh", {}, "r"},
      R"({"tenant_id":"t","agent_id":"a","policy_id":"p","run_handle_id":"rh",)"
      R"("narrowed_tools":[],"reason":"r"})");
  return cases;
}

// kinds collects the alternative index of each case, so the last check fails when some payload
// kind has no case in the table.
TEST(SerializeEventPayload, ExactJsonOfEveryKind) {
  std::set<size_t> kinds;
  for (const auto& c : serialize_cases()) {
    SCOPED_TRACE(c.name);
    kinds.insert(c.payload.index());
    std::string out = serialize(c.payload);
    EXPECT_EQ(out, c.json);
    boost::system::error_code ec;
    // Parsing the output back catches invalid JSON even where an expected text was itself written
    // wrongly.
    boost::json::parse(out, ec);
    EXPECT_FALSE(ec) << out;
  }
  EXPECT_EQ(kinds.size(), kExecutionEventTypeCount) << "a payload kind has no case";
}

TEST(SerializeEventPayload, TextsAreEscaped) {
  ExecutionEventPayload p = PolicyDecisionMadePayload{
      .principal = "a\"b\\c", .action = "\n\t\x01", .resource = "ü€", .decision = ""};
  EXPECT_EQ(serialize(p),
            "{\"principal\":\"a\\\"b\\\\c\",\"action\":\"\\n\\t\\u0001\","
            "\"resource\":\"ü€\",\"decision\":\"\"}");
}

// Each fragment is searched for rather than matched whole, so only the enumeration's text is
// checked and the other fields may keep any default.
TEST(SerializeEventPayload, EnumerationTexts) {
  struct Case {
    ExecutionEventPayload payload;
    const char* fragment;
  } cases[] = {
      {IntentInferredObservedPayload{.intent_provenance = IntentProvenance::Declared},
       R"("intent_provenance":"declared")"},
      {IntentInferredObservedPayload{.intent_provenance = IntentProvenance::Absent},
       R"("intent_provenance":"absent")"},
      {ExecutionStartedPayload{.intent_provenance = IntentProvenance::ProxyInferred},
       R"("intent_provenance":"proxy_inferred")"},
      {IntentInferredObservedPayload{.provider = LlmProvider::OpenAi}, R"("provider":"openai")"},
      {IntentInferredObservedPayload{.provider = LlmProvider::Bedrock}, R"("provider":"bedrock")"},
      {IntentInferredObservedPayload{.provider = LlmProvider::Gemini}, R"("provider":"gemini")"},
      {IntentInferredObservedPayload{.provider = LlmProvider::Unknown}, R"("provider":"unknown")"},
      {PlanObservedPayload{.plan_kind = PlanKind::Inferred}, R"("plan_kind":"inferred")"},
      {LlmCallInterruptedPayload{.disposition = InterruptDisposition::Graceful},
       R"("disposition":"graceful")"},
      {ConnectTunnelKilledPayload{.killed_by = TunnelKiller::KillSignal},
       R"("killed_by":"kill_signal")"},
      {ScopeViolationObservedPayload{
           .violations = {ScopeViolationKind::AllowedResources, ScopeViolationKind::AllowedIntents,
                          ScopeViolationKind::MaxDepth, ScopeViolationKind::CrossTenant}},
       R"("violations":["allowed_resources","allowed_intents","max_depth","cross_tenant"])"},
  };
  for (const auto& c : cases) {
    std::string out = serialize(c.payload);
    EXPECT_NE(out.find(c.fragment), std::string::npos) << out;
  }
}

// Wraps a deadline in the smallest spawn payload, so the written deadline is the only part that
// varies between calls.
ExecutionEventPayload scope_with_deadline(qv::UtcTime deadline) {
  return AgentSpawnObservedPayload{.spawned_agent = {"Agent", "c"},
                                   .spawner = {"Agent", "p"},
                                   .child_execution_id = "e",
                                   .granted_scope = GrantedScope{.deadline = deadline}};
}

// The first case is the first second of year 0000, and the second is the last nanosecond of year
// 9999, written with all nine fraction digits. The third, -1 s plus 500'000'000 ns, is half a
// second before the epoch and is written as second 59 with .500.
TEST(SerializeEventPayload, DateTimesAtTheEdgesOfFourDigitYears) {
  struct {
    qv::UtcTime t;
    const char* text;
  } cases[] = {
      {{-62167219200, 0}, "\"deadline\":\"0000-01-01T00:00:00Z\""},
      {{253402300799, 999'999'999}, "\"deadline\":\"9999-12-31T23:59:59.999999999Z\""},
      {{-1, 500'000'000}, "\"deadline\":\"1969-12-31T23:59:59.500Z\""},
  };
  for (const auto& c : cases) {
    std::string out = serialize(scope_with_deadline(c.t));
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
}

// Values without a JSON form fail the whole payload and leave the buffer as it was.
TEST(SerializeEventPayload, ValuesWithoutJsonFormFailAndLeaveTheBufferAlone) {
  // Each case steps outside a range: one second past the last four-digit year or before the first,
  // a seconds count far too large, a nanosecond count of a full second, or an enumeration value
  // its text table does not know.
  struct Case {
    const char* name;
    ExecutionEventPayload payload;
  } cases[] = {
      {"deadline in year 10000", scope_with_deadline({253402300800, 0})},
      {"deadline before year 0", scope_with_deadline({-62167219201, 0})},
      {"deadline at the end of the int64 range",
       scope_with_deadline({std::numeric_limits<int64_t>::max(), 0})},
      {"nanoseconds beyond one second", scope_with_deadline({0, 1'000'000'000})},
      {"audit record time out of range",
       AuditRecordObservedPayload{.occurred_at = {std::numeric_limits<int64_t>::min(), 0}}},
      {"violation kind outside its table",
       ScopeViolationObservedPayload{
           .violations = {ScopeViolationKind::MaxDepth, static_cast<ScopeViolationKind>(6)}}},
      {"plan kind outside its table", PlanObservedPayload{.plan_kind = static_cast<PlanKind>(3)}},
      {"optional provenance outside its table",
       ExecutionStartedPayload{.intent_provenance = static_cast<IntentProvenance>(200)}},
      {"provider outside its table",
       IntentInferredObservedPayload{.provider = static_cast<LlmProvider>(5)}},
      {"disposition outside its table",
       LlmCallInterruptedPayload{.disposition = static_cast<InterruptDisposition>(2)}},
      {"tunnel killer outside its table",
       ConnectTunnelKilledPayload{.killed_by = static_cast<TunnelKiller>(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-empty start shows that failure rolls back anything already appended. In the violation
    // case a valid kind is written before the bad one is met, so there is something to roll back.
    std::string out = "prefix";
    auto written = serialize_event_payload(c.payload, out);
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().message.empty());
    EXPECT_EQ(out, "prefix");
  }
}

// The serializer appends after what is already there and adds no separator, so two payloads can be
// joined into one JSON array by hand.
TEST(SerializeEventPayload, AppendsToWhatTheBufferHolds) {
  std::string out = "[";
  ASSERT_TRUE(serialize_event_payload(ExecutionCompletedPayload{}, out));
  out.push_back(',');
  ASSERT_TRUE(serialize_event_payload(ExecutionFailedPayload{.error = "e"}, out));
  EXPECT_EQ(out, R"([{"duration_ms":0,"actions_taken":0,"actions_denied":0},)"
                 R"({"error":"e","policy_denied":false})");
}

}  // namespace
