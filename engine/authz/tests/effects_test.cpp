// Enforcement effects, halt decisions and the run-handle gate through evaluate_request.
#include <gtest/gtest.h>

#include <regex>

#include "engine/authz/effects.h"
#include "engine/authz/tests/fixture.h"

namespace qv::engine::authz {
namespace {

using namespace testing;
using lineage::ExecutionEventType;

// Runs requests through the authorization service's decision path and checks what each enforcement
// effect does to the outcome. Policies are added as Cedar text, most of them a forbid on one tool
// carrying an @enforcement_effect annotation. Each test decides a call, then compares the
// response's decision, reason and details, the captured log lines and the lineage events the
// fixture's publisher gathered. Tests take the publisher's events after each decision, so the next
// check sees only that decision's events. A derived fixture adds a run-handle registry and an
// anomaly cache. The last tests compare services built with other publishers, then check payload
// validation and effect-subject resolution on their own.
constexpr std::string_view kAllowAll = "permit(principal, action, resource);";

// A forbid on one tool with an optional effect annotation.
std::string forbid(std::string_view tool, std::string_view annotations = "") {
  // The annotations go before the forbid keyword, so with none the text simply starts with a
  // space. For example, forbid("rm", effect("observe")) gives @enforcement_effect("observe")
  // forbid(principal, action, resource) when { context.mcp.tool == "rm" };.
  return std::string(annotations) + " forbid(principal, action, resource) when { context.mcp.tool == \"" +
         std::string(tool) + "\" };";
}

// The name is not checked against any list, so a test can also declare an effect the service does
// not know, such as "shout".
std::string effect(std::string_view name) {
  return "@enforcement_effect(\"" + std::string(name) + "\")";
}

// Reduces events to their types, so a whole emitted sequence, order included, can be compared in
// one expectation.
std::vector<ExecutionEventType> types(const std::vector<lineage::ExecutionEvent>& events) {
  std::vector<ExecutionEventType> out;
  for (const auto& e : events) out.push_back(e.event_type);
  return out;
}

// String copies of the fixture's agent and tenant ids, compared against string fields of logs,
// events and payloads.
const std::string kAgentText(kAgent);
const std::string kTenantText(kTenant);

// Allow-all plus a single observe forbid: Cedar's deny is turned into Allow. The top-level
// enforcement record holds the effect, the class allow_downgrade, severity 0 and a "downgraded"
// reason. Its observations list holds the per-policy record, whose reason is worded "observed"
// instead.
TEST_F(ServiceFixture, ObserveAloneDowngradesToAllow) {
  add("allow-all", std::string(kAllowAll));
  add("watch", forbid("delete_file", effect("observe")));
  const AuthorizationResponse r = decide(call("delete_file"));
  EXPECT_EQ(r.decision, "Allow");
  EXPECT_EQ(r.reason, "Cedar Deny downgraded to Allow (monitor mode) by policy watch (enforcement_effect=observe)");
  EXPECT_EQ(json::to_string(r.details.at("enforcement")),
            R"j({"effect":"observe","class":"allow_downgrade","severity":0,"policy_id":"watch","reason":"Cedar Deny downgraded to Allow (monitor mode) by policy watch (enforcement_effect=observe)","observations":[{"effect":"observe","class":"allow_downgrade","policy_id":"watch","reason":"Agent action observed (monitor mode) by policy watch (enforcement_effect=observe)"}]})j");

  logs();
  // The alert line comes before the downgrade line, so the emit is logged before the decision is
  // settled.
  EXPECT_EQ(lines({"governance.enforcement.observe"}),
            (std::vector<std::string>{
                "INFO Observe effect fired: emitting governance_policy_observed (monitor-mode alert) — additive to the decision; qv-apdp performs NO durable write",
                "INFO Observe effect downgraded a Cedar Deny to Allow (monitor mode) — action proceeds; observation recorded"}));
  const auto& emitting = *find_log(
      "Observe effect fired: emitting governance_policy_observed (monitor-mode alert) — additive "
      "to the decision; qv-apdp performs NO durable write");
  std::vector<std::string> names;
  // The field order of the alert line is fixed. The message comes first and event_id comes last;
  // event_id ties the line to the published event, as checked further down.
  for (const auto& [n, v] : emitting.fields) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"message", "effect", "severity", "policy_id",
                                             "agent_id", "tenant_id", "event_id"}));
  EXPECT_EQ(emitting.field("severity"), "0");
  // Severity is logged as an unsigned integer field, not as text.
  EXPECT_EQ(emitting.kind("severity"), "u64");
  EXPECT_EQ(emitting.field("agent_id"), kAgentText);

  // The observation event comes before the decision event, in the order the service emits them.
  const auto events = publisher_->take();
  ASSERT_EQ(types(events), (std::vector<ExecutionEventType>{
                               ExecutionEventType::GovernancePolicyObserved,
                               ExecutionEventType::PolicyDecisionMade}));
  const auto& observed = events[0];
  EXPECT_EQ(observed.event_id, emitting.field("event_id"));
  EXPECT_EQ(observed.execution_id, "exec-1");
  EXPECT_EQ(observed.tenant_id, std::optional<std::string>(kTenantText));
  EXPECT_EQ(json::to_string(*observed.attributes), R"j({"source":"qv-apdp.authz.observe"})j");
  // Indexes the payload variant by the enum value, so this relies on the variant's alternatives
  // following the enum's order.
  const auto& payload = std::get<static_cast<std::size_t>(ExecutionEventType::GovernancePolicyObserved)>(observed.payload);
  EXPECT_EQ(payload.policy_id, "watch");
  EXPECT_EQ(payload.agent_id, kAgentText);
  // The determining policy is the observe forbid that caused the downgrade, not the permit that
  // allows the call.
  const auto& decision = std::get<lineage::PolicyDecisionMadePayload>(events[1].payload);
  EXPECT_EQ(decision.decision, "Allow");
  EXPECT_EQ(decision.determining_policy, std::optional<std::string>("watch"));
}

// Every alert of a decision, and of the decisions after it, carries its own policy and reason.
// (The log publisher's records are held to the built events' further down.)
TEST_F(ServiceFixture, SuccessiveAlertsCarryTheirOwnPayloads) {
  // rm is matched by one escalate forbid and two observe forbids, while ls is matched by another
  // observe forbid. Deciding rm, then ls, then rm again shows that no payload carries over from an
  // earlier decision. Within one decision, the escalation comes before the observations.
  add("allow-all", std::string(kAllowAll));
  add("alarm", forbid("rm", effect("escalate")));
  add("watch", forbid("rm", effect("observe")));
  add("watch-too", forbid("rm", effect("observe")));
  add("other-watch", forbid("ls", effect("observe")));
  using Sent = std::pair<ExecutionEventType, std::string>;
  const std::vector<std::pair<std::string, std::vector<Sent>>> calls = {
      {"rm",
       {{ExecutionEventType::GovernanceEscalationRaised, "alarm"},
        {ExecutionEventType::GovernancePolicyObserved, "watch"},
        {ExecutionEventType::GovernancePolicyObserved, "watch-too"}}},
      {"ls", {{ExecutionEventType::GovernancePolicyObserved, "other-watch"}}},
      {"rm",
       {{ExecutionEventType::GovernanceEscalationRaised, "alarm"},
        {ExecutionEventType::GovernancePolicyObserved, "watch"},
        {ExecutionEventType::GovernancePolicyObserved, "watch-too"}}},
  };
  for (const auto& [tool, sent] : calls) {
    SCOPED_TRACE(tool);
    decide(call(tool));
    const auto events = publisher_->take();
    // The extra event is the decision event, which follows the effect events.
    ASSERT_EQ(events.size(), sent.size() + 1);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const auto& [type, policy] = sent[i];
      ASSERT_EQ(events[i].event_type, type);
      // Both kinds of payload are read through the same fields, so one set of checks covers either
      // kind.
      const auto& p = type == ExecutionEventType::GovernancePolicyObserved
                          ? std::get<static_cast<std::size_t>(
                                ExecutionEventType::GovernancePolicyObserved)>(events[i].payload)
                          : std::get<static_cast<std::size_t>(
                                ExecutionEventType::GovernanceEscalationRaised)>(events[i].payload);
      EXPECT_EQ(p.policy_id, policy);
      EXPECT_EQ(p.agent_id, kAgentText);
      EXPECT_EQ(p.tenant_id, kTenantText);
      // The two reasons differ only in the verb phrase and the effect name. For example, "Agent
      // action observed (monitor mode) by policy watch (enforcement_effect=observe)".
      const std::string word = type == ExecutionEventType::GovernancePolicyObserved
                                   ? "observed (monitor mode)"
                                   : "escalated to SOC/HITL";
      EXPECT_EQ(p.reason, "Agent action " + word + " by policy " + policy + " (enforcement_effect=" +
                              (type == ExecutionEventType::GovernancePolicyObserved ? "observe"
                                                                                    : "escalate") +
                              ")");
    }
  }
}

// A monitor-mode policy never makes a decision more permissive than the same request without
// it: the deny stands whenever Cedar, over the whole set, would deny without the Observe
// policy. The observation is still alerted on and recorded.
TEST_F(ServiceFixture, ObserveNeverLiftsADenyThatStandsWithoutIt) {
  // The forbid's text holds a token that the text-level selection reads as a principal
  // reference no request matches, so only Cedar sees that it applies.
  const std::string hidden =
      R"(forbid(principal, action, resource) when { context.mcp.tool == "rm" && "principal::nope" != "" };)";
  // The call's context holds no emergency flag, so this forbid's condition is the case named below
  // as one that cannot be evaluated.
  const std::string guard =
      "forbid(principal, action, resource) when { context.emergency == true };";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> policies;
  };
  // Each case is denied without the observe forbid. The guard denies through its forbid, the empty
  // set has no permit at all, and the hidden forbid applies only in Cedar's view.
  const Case cases[] = {
      {"a forbid guard that cannot be evaluated", {{"allow-all", std::string(kAllowAll)}, {"guard", guard}}},
      {"no permit policy at all", {}},
      {"a satisfied forbid the selection missed", {{"allow-all", std::string(kAllowAll)}, {"hidden", hidden}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly made service. Without that, the allow-all permit of the
    // first case would still be there when the "no permit policy" case runs.
    make(OptionalComponents{});
    for (const auto& [id, code] : c.policies) add(id, code);
    // Without the monitor policy the call is denied.
    AuthorizationResponse r = decide(call("rm"));
    EXPECT_EQ(r.decision, "Deny");

    add("watch", forbid("rm", effect("observe")));
    r = decide(call("rm"));
    // The deny stands with the generic reason. The enforcement details hold only the observation,
    // with no top-level effect, and only the alert line is logged, never the downgrade line.
    EXPECT_EQ(r.decision, "Deny");
    EXPECT_EQ(r.reason, "Policy evaluation completed");
    EXPECT_EQ(json::to_string(r.details.at("enforcement")),
              R"j({"observations":[{"effect":"observe","class":"allow_downgrade","policy_id":"watch","reason":"Agent action observed (monitor mode) by policy watch (enforcement_effect=observe)"}]})j");
    logs();
    EXPECT_EQ(lines({"governance.enforcement.observe"}),
              (std::vector<std::string>{
                  "INFO Observe effect fired: emitting governance_policy_observed (monitor-mode alert) — additive to the decision; qv-apdp performs NO durable write"}));
    const auto events = publisher_->take();
    ASSERT_EQ(types(events), (std::vector<ExecutionEventType>{
                                 ExecutionEventType::GovernancePolicyObserved,
                                 ExecutionEventType::PolicyDecisionMade}));
    EXPECT_EQ(std::get<lineage::PolicyDecisionMadePayload>(events[1].payload).decision, "Deny");
  }
}

// Escalate never downgrades the deny. Its record sits under side_effects and is repeated under
// escalations, with no top-level effect, and its alert is logged at WARN, unlike observe's INFO.
TEST_F(ServiceFixture, EscalateKeepsTheDeny) {
  add("allow-all", std::string(kAllowAll));
  add("alarm", forbid("wire_money", effect("escalate")));
  const AuthorizationResponse r = decide(call("wire_money"));
  EXPECT_EQ(r.decision, "Deny");
  EXPECT_EQ(r.reason, "Policy evaluation completed");
  EXPECT_EQ(json::to_string(r.details.at("enforcement")),
            R"j({"side_effects":[{"effect":"escalate","class":"side_effect","policy_id":"alarm","reason":"Agent action escalated to SOC/HITL by policy alarm (enforcement_effect=escalate)"}],"escalations":[{"policy_id":"alarm","reason":"Agent action escalated to SOC/HITL by policy alarm (enforcement_effect=escalate)"}]})j");
  logs();
  EXPECT_EQ(lines({"governance.enforcement.escalate"}),
            (std::vector<std::string>{
                "WARN Escalate effect fired: emitting governance_escalation_raised (SOC/HITL alert) — additive to the decision; qv-apdp performs NO durable write"}));
  EXPECT_EQ(types(publisher_->take()),
            (std::vector<ExecutionEventType>{ExecutionEventType::GovernanceEscalationRaised,
                                             ExecutionEventType::PolicyDecisionMade}));
}

// require_approval alongside observe: the call is denied with the gate's reason, an approval
// request id and escalation_required. An approval request is filed under that id, with the same
// reason, a null intent and the call's execution id.
TEST_F(ServiceFixture, RequireApprovalGates) {
  add("allow-all", std::string(kAllowAll));
  add("gate", forbid("deploy", effect("require_approval")));
  add("watch", forbid("deploy", effect("observe")));
  const AuthorizationResponse r = decide(call("deploy"));
  const std::string reason =
      "Action gated for human approval by policy gate (enforcement_effect=require_approval)";
  EXPECT_EQ(r.decision, "Deny");
  EXPECT_EQ(r.reason, reason);
  ASSERT_TRUE(r.details.contains("approval_request_id"));
  const std::string id = r.details.at("approval_request_id").as_string().c_str();
  EXPECT_EQ(r.details.at("escalation_required"), true);
  const auto& enforcement = r.details.at("enforcement").as_object();
  // rfind at position 0 matches only at the very start, so this checks a prefix and leaves the
  // contents of the observations array unchecked.
  EXPECT_EQ(json::to_string(enforcement).rfind(
                R"j({"effect":"require_approval","class":"gate","severity":0,"policy_id":"gate","reason":")j" + reason +
                    R"j(","observations":[)j",
                0),
            0u);
  logs();
  const CapturedEvent* line = find_log(
      "RequireApproval effect gated the decision — created approval request (reusing existing "
      "NeedsApproval surface); operator must approve in /approvals");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->target, "governance.enforcement.require_approval");
  EXPECT_EQ(line->field("approval_request_id"), id);
  EXPECT_EQ(line->field("policy_id"), "gate");
  // Looks the filed request up by the id taken from the response, so the response and the store
  // must agree on it.
  const ApprovalRequest filed = service_->approval_store->read([&](const auto& m) { return m.at(id); });
  EXPECT_EQ(filed.reason, reason);
  EXPECT_TRUE(filed.intent.is_null());
  EXPECT_EQ(filed.execution_id, std::optional<std::string>("exec-1"));
}

// A forbid without an effect and one with an unknown effect both keep the deny. No top-level
// effect is recorded, yet the observe forbid on the same tool is still recorded and emitted.
TEST_F(ServiceFixture, HardCandidatesKeepTheDenyButEffectsStillRun) {
  add("allow-all", std::string(kAllowAll));
  add("plain", forbid("rm"));
  add("watch", forbid("rm", effect("observe")));
  add("unknown", forbid("rm", effect("shout")));
  const AuthorizationResponse r = decide(call("rm"));
  EXPECT_EQ(r.decision, "Deny");
  EXPECT_EQ(r.reason, "Policy evaluation completed");
  EXPECT_EQ(r.details.at("enforcement").at("observations").as_array().size(), 1u);
  EXPECT_FALSE(r.details.at("enforcement").as_object().contains("effect"));
  EXPECT_EQ(types(publisher_->take()),
            (std::vector<ExecutionEventType>{ExecutionEventType::GovernancePolicyObserved,
                                             ExecutionEventType::PolicyDecisionMade}));
}

// When the agent or tenant cannot be resolved, the observe downgrade still yields Allow. The
// observation event is withheld, a warning naming the principal is logged, and only the decision
// event is published.
TEST_F(ServiceFixture, UnresolvedSubjectsWithholdEmits) {
  add("allow-all", std::string(kAllowAll));
  add("watch", forbid("rm", effect("observe")));
  struct Case {
    const char* name;
    std::string principal;
    boost::json::value tenant;
  };
  // A User principal, an agent id that is not a uuid, a numeric tenant, and "Default" with a
  // capital letter each leave the subject unresolved.
  const Case cases[] = {
      {"user principal", "User::\"alice\"", boost::json::value(kTenant)},
      {"agent id no uuid", "Agent::\"a1\"", boost::json::value(kTenant)},
      {"numeric tenant", kPrincipal, 7},
      {"capital default", kPrincipal, "Default"},
  };
  for (const auto& c : cases) {
    AuthorizationRequest req = call("rm");
    req.principal = c.principal;
    req.context.as_object()["tenant_id"] = c.tenant;
    const AuthorizationResponse r = decide(req);
    EXPECT_EQ(r.decision, "Allow") << c.name;
    logs();
    const CapturedEvent* warn = find_log(
        "Observe effect fired but tenant/agent UNRESOLVED — WITHHOLDING governance_policy_observed "
        "emit (fail-closed: never observe into the wrong tenant). SDK still surfaces the "
        "observation via details.enforcement.");
    ASSERT_NE(warn, nullptr) << c.name;
    EXPECT_EQ(warn->field("root_principal"), c.principal);
    EXPECT_EQ(warn->field("severity"), "0");
    EXPECT_EQ(warn->kind("severity"), "u64");
    EXPECT_EQ(types(publisher_->take()),
              std::vector<ExecutionEventType>{ExecutionEventType::PolicyDecisionMade})
        << c.name;
  }
  // " default " resolves to the default tenant.
  AuthorizationRequest req = call("rm");
  // Surrounding spaces are tolerated, while the capitalised form above is not. The emitted payload
  // then names the default tenant's id.
  req.context.as_object()["tenant_id"] = " default ";
  decide(req);
  const auto events = publisher_->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<static_cast<std::size_t>(ExecutionEventType::GovernancePolicyObserved)>(
                events[0].payload)
                .tenant_id,
            "00000000-0000-0000-0000-000000000001");
}

// The emits concern the agent Cedar decides for, however the principal spells it.
TEST_F(ServiceFixture, EffectsConcernTheAgentCedarDecidesFor) {
  // The only permit names the Agent type, so an untyped principal is read as an agent too.
  add("agents", "permit(principal is Agent, action, resource);");
  add("watch", forbid("rm", effect("observe")));
  // Three spellings of the principal for the same agent. Each must give Allow and an observation
  // event whose header and payload both name the fixture's agent.
  const std::string spellings[] = {kPrincipal, "Agent::\"\"" + kAgentText + "\"\"", kAgentText};
  for (const auto& principal : spellings) {
    SCOPED_TRACE(principal);
    AuthorizationRequest req = call("rm");
    req.principal = principal;
    const AuthorizationResponse r = decide(req);
    EXPECT_EQ(r.decision, "Allow");
    const auto events = publisher_->take();
    ASSERT_EQ(types(events), (std::vector<ExecutionEventType>{
                                 ExecutionEventType::GovernancePolicyObserved,
                                 ExecutionEventType::PolicyDecisionMade}));
    EXPECT_EQ(events[0].agent_id, kAgentText);
    EXPECT_EQ(std::get<static_cast<std::size_t>(ExecutionEventType::GovernancePolicyObserved)>(
                  events[0].payload)
                  .agent_id,
              kAgentText);
  }
}

// Each halt effect gives its own decision name. In the expected JSON, severity runs 1 to 4 from
// terminate to revoke, and lift_required is true only for quarantine and revoke. Only revoke
// publishes an extra event before the decision event, and only Quarantine adds a quarantine
// detail.
TEST_F(ServiceFixture, HaltDecisions) {
  add("allow-all", std::string(kAllowAll));
  add("stop", forbid("t", effect("terminate")));
  add("isolate", forbid("q", effect("quarantine")));
  add("sever", forbid("s", effect("sever_subtree")));
  add("revoke", forbid("r", effect("revoke")));
  struct Case {
    std::string tool, decision, reason, enforcement;
    std::vector<ExecutionEventType> events;
  };
  const Case cases[] = {
      {"t", "Terminate", "Execution terminated by policy stop",
       R"j({"effect":"terminate","severity":1,"reason":"Execution terminated by policy stop","lift_required":false,"policy_id":"stop"})j",
       {ExecutionEventType::PolicyDecisionMade}},
      {"q", "Quarantine", "Agent quarantined by policy isolate (anomaly_score=0.000)",
       R"j({"effect":"quarantine","severity":2,"reason":"Agent quarantined by policy isolate (anomaly_score=0.000)","lift_required":true,"policy_id":"isolate"})j",
       {ExecutionEventType::PolicyDecisionMade}},
      {"s", "SeverSubtree", "Sub-agent spawn tree severed by policy sever",
       R"j({"effect":"sever_subtree","severity":3,"reason":"Sub-agent spawn tree severed by policy sever","lift_required":false,"policy_id":"sever"})j",
       {ExecutionEventType::PolicyDecisionMade}},
      {"r", "Revoke", "Agent trust revoked by policy revoke (enforcement_effect=revoke)",
       R"j({"effect":"revoke","severity":4,"reason":"Agent trust revoked by policy revoke (enforcement_effect=revoke)","lift_required":true,"policy_id":"revoke"})j",
       {ExecutionEventType::AgentTrustRevokeRequested, ExecutionEventType::PolicyDecisionMade}},
  };
  for (const auto& c : cases) {
    const AuthorizationResponse r = decide(call(c.tool));
    EXPECT_EQ(r.decision, c.decision);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(json::to_string(r.details.at("enforcement")), c.enforcement) << c.tool;
    EXPECT_EQ(r.details.contains("quarantine"), c.decision == "Quarantine");
    const auto events = publisher_->take();
    EXPECT_EQ(types(events), c.events) << c.tool;
    EXPECT_EQ(std::get<lineage::PolicyDecisionMadePayload>(events.back().payload).decision,
              c.decision);
  }
  // With no anomaly record, the quarantine detail has score 0.0, no features and a null model
  // version.
  const AuthorizationResponse q = decide(call("q"));
  EXPECT_EQ(json::to_string(q.details.at("quarantine")),
            R"j({"reason":"Quarantine forbid policy isolate fired","anomaly_score":0.0,"contributing_features":[],"model_version":null,"policy_id":"isolate"})j");
  decide(call("s"));
  logs();
  const CapturedEvent* sever = find_log(
      "SeverSubtree effect fired: SDK will collapse the spawn tree rooted at this agent "
      "(multi-agent containment)");
  ASSERT_NE(sever, nullptr);
  // The sever line names the agent at the root of the spawn tree being collapsed.
  EXPECT_EQ(sever->field("root_agent_id"), kAgentText);
  EXPECT_EQ(sever->field("severity"), "3");
  EXPECT_EQ(sever->kind("severity"), "u64");
  decide(call("r"));
  logs();
  const CapturedEvent* revoke = find_log(
      "Revoke effect fired: emitting agent.trust.revoke → qv-registry sets trust_state=Revoked "
      "(qv-apdp performs NO durable trust write)");
  ASSERT_NE(revoke, nullptr);
  EXPECT_EQ(revoke->field("severity"), "4");
  EXPECT_EQ(revoke->kind("severity"), "u64");
}

// Five forbids match x: two terminates, a revoke, an observe and an approval gate. The revoke
// (severity 4) wins, the observation is still recorded, and the gate files no approval request. On
// y, quarantine (severity 2) beats terminate (severity 1), and of the two quarantines the one
// reported is iso-b.
TEST_F(ServiceFixture, HaltPrecedence) {
  add("allow-all", std::string(kAllowAll));
  add("first-stop", forbid("x", effect("terminate")));
  add("revoke", forbid("x", effect("revoke")));
  add("late-stop", forbid("x", effect("terminate")));
  add("watch", forbid("x", effect("observe")));
  add("gate", forbid("x", effect("require_approval")));
  AuthorizationResponse r = decide(call("x"));
  EXPECT_EQ(r.decision, "Revoke");
  EXPECT_EQ(r.details.at("enforcement").at("policy_id").as_string(), "revoke");
  // The observation still happened; no approval request was filed.
  EXPECT_EQ(r.details.at("enforcement").at("observations").as_array().size(), 1u);
  EXPECT_FALSE(r.details.contains("approval_request_id"));

  add("iso-a", forbid("y", effect("quarantine")));
  add("iso-b", forbid("y", effect("quarantine")));
  add("stop-y", forbid("y", effect("terminate")));
  r = decide(call("y"));
  EXPECT_EQ(r.decision, "Quarantine");
  EXPECT_EQ(r.details.at("enforcement").at("policy_id").as_string(), "iso-b");
}

// An intent whose objective is empty turns a call that allow-all would permit into Deny. That deny
// carries no enforcement details at all.
TEST_F(ServiceFixture, IntentDenyHasNoCandidates) {
  add("allow-all", std::string(kAllowAll));
  add("watch", forbid("read_file", effect("observe")) );
  AuthorizationRequest req = call("write_file");
  req.intent = IntentDeclaration{};
  req.intent->objective = "";
  const AuthorizationResponse r = decide(req);
  EXPECT_EQ(r.decision, "Deny");
  EXPECT_FALSE(r.details.contains("enforcement"));
}

// Without a registry, neither attenuate forbid can narrow anything. One has no target annotation
// and the other has no store to find its handle in, so both records show narrowed false, zero
// descendants, and the deny stands. The two warnings are logged in the same order as the records.
TEST_F(ServiceFixture, AttenuateWithoutRegistryStaysDeny) {
  add("allow-all", std::string(kAllowAll));
  add("narrow", forbid("write_file", effect("attenuate") + " @attenuate_allow_tools(\"read_file\")"));
  add("untargeted", forbid("write_file", effect("attenuate")));
  AuthorizationRequest req = call("write_file");
  req.context.as_object()["run_handle_id"] = "7d1f8a4e-2c3b-4d5e-8f9a-0b1c2d3e4f5a";
  const AuthorizationResponse r = decide(req);
  EXPECT_EQ(r.decision, "Deny");
  // Records follow the evaluation order of the applicable policies (priority order).
  EXPECT_EQ(json::to_string(r.details.at("enforcement")),
            R"j({"attenuations":[{"effect":"attenuate","class":"allow_downgrade","policy_id":"untargeted","reason":"attenuate declared without a parseable narrowed-scope target","narrowed":false,"descendants_affected":0},{"effect":"attenuate","class":"allow_downgrade","policy_id":"narrow","reason":"attenuate with no run handle to narrow","narrowed":false,"descendants_affected":0}]})j");
  logs();
  EXPECT_EQ(lines({"governance.enforcement.attenuate"}),
            (std::vector<std::string>{
                "WARN Attenuate forbid has NO narrowed-scope target (missing/unparseable @attenuate_* annotation) — contributing NO downgrade (fail-closed: stays a real deny)",
                "WARN Attenuate forbid but NO run_handle to narrow (no run_handle_id / no store) — contributing NO downgrade (fail-closed: stays a real deny)"}));
}

// A service with a run-handle registry and an anomaly cache.
class GovernedFixture : public ServiceFixture {
 protected:
  // Builds the service with an anomaly cache, a registry and the default approval capacity.
  // Allow-all is then added, so only the annotated forbids deny.
  void SetUp() override {
    registry_ = std::make_shared<subagent::RunHandleRegistry>();
    anomalies_ = std::make_shared<anomaly::AnomalyCache>();
    make(OptionalComponents{anomalies_, registry_, ApprovalStore::kDefaultCapacity});
    add("allow-all", std::string(kAllowAll));
  }

  // Registers a root handle (its parent is itself) for the fixture tenant, with the given tools
  // and deadline, depth 3 and a 600-second budget.
  UuidBytes add_handle(std::vector<std::string> tools, UtcTime deadline, UuidBytes child) {
    subagent::RunHandle h;
    h.tenant_id = kTenantText;
    h.run_handle_id = uuid_v4_bytes();
    h.parent_handle_id = h.run_handle_id;
    h.child_agent_id = child;
    h.granted_scope.allowed_tools = std::move(tools);
    h.granted_scope.max_depth = 3;
    h.granted_scope.time_budget_seconds = 600;
    h.granted_scope.deadline = deadline;
    // The id is copied before the handle is moved into the registry.
    const UuidBytes id = h.run_handle_id;
    registry_->add_run_handle(std::move(h));
    return id;
  }
  // Puts the handle's uuid text in the context field the service reads for run handles.
  AuthorizationRequest with_handle(std::string tool, const UuidBytes& handle) {
    AuthorizationRequest r = call(std::move(tool));
    r.context.as_object()["run_handle_id"] = uuid_text(handle);
    return r;
  }

  std::shared_ptr<subagent::RunHandleRegistry> registry_;
  std::shared_ptr<anomaly::AnomalyCache> anomalies_;
  // Byte form of the fixture agent, so kAgent must parse as a uuid.
  const UuidBytes agent_ = *parse_uuid(kAgent);
  // One hour ahead, so handles made with it stay valid for the whole test.
  const UtcTime later_ = add_seconds(UtcTime::now(), 3600);
};

TEST_F(GovernedFixture, AttenuateNarrowsThenTheNarrowedHandleIsHeldToItsScope) {
  add("narrow", forbid("write_file", effect("attenuate") + " @attenuate_allow_tools(\"read_file\")"));
  // read_file is listed twice, so narrowing to read_file keeps both copies: the list becomes
  // {read_file, read_file}. Narrowing filters the list rather than replacing it with the target.
  const UuidBytes handle = add_handle({"write_file", "read_file", "read_file"}, later_, agent_);

  // A fresh handle presented by its own child passes the gate directly; the attenuate policy
  // narrows it and the deny becomes Allow.
  AuthorizationResponse r = decide(with_handle("write_file", handle));
  EXPECT_EQ(r.decision, "Allow");
  EXPECT_EQ(r.reason, "Cedar Deny downgraded to Allow (run scope narrowed) by policy narrow (enforcement_effect=attenuate)");
  EXPECT_EQ(json::to_string(r.details.at("enforcement").at("attenuations")),
            R"j([{"effect":"attenuate","class":"allow_downgrade","policy_id":"narrow","reason":"Run scope narrowed by policy narrow (enforcement_effect=attenuate); 0 descendant handle(s) re-narrowed/invalidated","narrowed":true,"descendants_affected":0}])j");
  auto access = registry_->get_run_handle(handle);
  ASSERT_TRUE(access);
  EXPECT_EQ((*access)->granted_scope.allowed_tools, (std::vector<std::string>{"read_file", "read_file"}));
  access.reset();
  auto events = publisher_->take();
  ASSERT_EQ(types(events), (std::vector<ExecutionEventType>{
                               ExecutionEventType::GovernanceScopeAttenuated,
                               ExecutionEventType::PolicyDecisionMade}));
  const auto& payload = std::get<lineage::GovernanceScopeAttenuatedPayload>(events[0].payload);
  EXPECT_EQ(payload.run_handle_id, uuid_text(handle));
  EXPECT_EQ(payload.narrowed_tools, (std::vector<std::string>{"read_file", "read_file"}));

  // The narrowed handle now goes through the scope check: write_file is out of scope.
  r = decide(with_handle("write_file", handle));
  EXPECT_EQ(r.decision, "Deny");
  EXPECT_EQ(r.reason.rfind("scope_attenuation_violation (", 0), 0u);
  EXPECT_EQ(stable_details(r.details),
            R"j({"scope_violation":{"violations":["allowed_tools"],"invalidated":true},"evaluation_time_ms":0})j");
  EXPECT_EQ(r.execution_id, std::optional<std::string>("exec-1"));
  logs();
  const CapturedEvent* refused = find_log("scope-membership refused before Cedar");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->field("reason"), r.reason);
  for (const auto& l : lines({"qv_apdp::authz"})) {
    EXPECT_EQ(l.find("Authorization decision"), std::string::npos);
  }
  events = publisher_->take();
  EXPECT_EQ(types(events), (std::vector<ExecutionEventType>{
                               ExecutionEventType::ScopeViolationObserved,
                               ExecutionEventType::PolicyDecisionMade}));

  // And the handle is gone for good.
  r = decide(with_handle("read_file", handle));
  EXPECT_EQ(r.reason, "run_handle_invalidated (out_of_scope_tool_call)");
  EXPECT_EQ(stable_details(r.details),
            R"j({"scope_violation":{"violations":[],"invalidated":true},"evaluation_time_ms":0})j");
  EXPECT_EQ(types(publisher_->take()),
            std::vector<ExecutionEventType>{ExecutionEventType::PolicyDecisionMade});
}

// A guard forbid that keeps the deny does not stop the attenuate policy from narrowing the handle
// in the registry.
TEST_F(GovernedFixture, NarrowingStillRunsWhenTheDenyStands) {
  add("guard", "forbid(principal, action, resource) when { context.emergency == true };");
  add("narrow", forbid("write_file", effect("attenuate") + " @attenuate_allow_tools(\"read_file\")"));
  const UuidBytes handle = add_handle({"write_file", "read_file"}, later_, agent_);
  const AuthorizationResponse r = decide(with_handle("write_file", handle));
  EXPECT_EQ(r.decision, "Deny");
  EXPECT_EQ(r.reason, "Policy evaluation completed");
  EXPECT_EQ(json::to_string(r.details.at("enforcement")),
            R"j({"attenuations":[{"effect":"attenuate","class":"allow_downgrade","policy_id":"narrow","reason":"Run scope narrowed by policy narrow (enforcement_effect=attenuate); 0 descendant handle(s) re-narrowed/invalidated","narrowed":true,"descendants_affected":0}]})j");
  auto access = registry_->get_run_handle(handle);
  ASSERT_TRUE(access);
  EXPECT_EQ((*access)->granted_scope.allowed_tools, std::vector<std::string>{"read_file"});
}

TEST_F(GovernedFixture, RunHandleRefusals) {
  const UuidBytes other_agent = uuid_v4_bytes();
  // A valid handle whose child is a different agent.
  const UuidBytes foreign = add_handle({"read_file"}, later_, other_agent);
  // A handle whose fixed deadline is already past.
  const UuidBytes expired = add_handle({"read_file"}, UtcTime{1'000'000'000, 0}, agent_);
  // Narrowing the expired handle to its own current scope leaves its tools unchanged. It puts the
  // handle under the scope check, which a fresh handle skips.
  registry_->narrow_run_handle(expired, registry_->narrowed_scope(expired).value_or(
                                            std::get<subagent::RunHandleActive>(
                                                registry_->lookup_run_handle(expired))
                                                .handle.granted_scope));
  struct Case {
    const char* name;
    AuthorizationRequest request;
    std::string reason;
    std::string details;
  };
  AuthorizationRequest numeric = call();
  // A numeric run_handle_id is not usable as a handle. An agent principal carrying it is refused,
  // while the User principal below passes.
  numeric.context.as_object()["run_handle_id"] = 5;
  // The deadline text names the current time after its fixed part; everything else is exact.
  const std::string expired_reason =
      "scope_attenuation_violation (granted deadline 2001-09-09 01:46:40 UTC expired (now = ";
  const Case cases[] = {
      {"unknown handle", with_handle("read_file", uuid_v4_bytes()), "run_handle_not_found",
       R"j({"scope_violation":{"violations":[],"invalidated":false},"evaluation_time_ms":0})j"},
      {"another child's handle", with_handle("read_file", foreign), "run_handle_principal_mismatch",
       R"j({"scope_violation":{"violations":[],"invalidated":false},"evaluation_time_ms":0})j"},
      {"past the deadline", with_handle("read_file", expired), expired_reason,
       R"j({"scope_violation":{"violations":["time_budget"],"invalidated":true},"evaluation_time_ms":0})j"},
      {"spawned agent without a usable handle", numeric, "subagent_run_handle_required",
       R"j({"scope_violation":{"violations":[],"invalidated":false},"evaluation_time_ms":0})j"},
  };
  for (const auto& c : cases) {
    const AuthorizationResponse r = decide(c.request);
    EXPECT_EQ(r.decision, "Deny") << c.name;
    // The expiry reason embeds the current time, so only its fixed prefix and its closing text are
    // checked.
    if (c.reason == expired_reason) {
      EXPECT_TRUE(r.reason.starts_with(c.reason) && r.reason.ends_with(" UTC))")) << r.reason;
    } else {
      EXPECT_EQ(r.reason, c.reason) << c.name;
    }
    EXPECT_EQ(stable_details(r.details), c.details) << c.name;
  }
  // After the expiry invalidated the handle, the next call is refused as invalidated with the
  // time-budget cause.
  EXPECT_EQ(decide(with_handle("read_file", expired)).reason,
            "run_handle_invalidated (time_budget_exceeded)");

  // A principal that is no spawned agent passes without a handle.
  AuthorizationRequest user = numeric;
  user.principal = "User::\"alice\"";
  EXPECT_EQ(decide(user).decision, "Allow");
}

TEST_F(GovernedFixture, QuarantineMarksTheAnomalyRecord) {
  // Quarantine with the anomaly cache present. Without a stored record, marking it fails with a
  // warning but the Quarantine decision stands; with a record, the record gets marked.
  add("isolate", forbid("q", effect("quarantine")));
  // No record: the marking fails with a warning, the decision stands.
  AuthorizationResponse r = decide(call("q"));
  EXPECT_EQ(r.decision, "Quarantine");
  logs();
  EXPECT_NE(find_log("anomaly cache mark_quarantined failed: no anomaly state for agent (" +
                     kTenantText + ", " + kAgentText + ")"),
            nullptr);

  auto state = std::make_shared<anomaly::AnomalyState>();
  state->score = 0.25;
  state->tenant_id = *parse_uuid(kTenant);
  state->agent_id = agent_;
  // The values map in order to name, value, baseline_median, baseline_p95 and contribution in the
  // quarantine detail below.
  state->contributing_features = std::vector<anomaly::ContributingFeature>{{"rate", 9, 2, 4, 0.5}};
  anomalies_->store(state);
  r = decide(call("q"));
  // A score of 0.25 is printed as 0.250, with three decimals.
  EXPECT_EQ(r.reason, "Agent quarantined by policy isolate (anomaly_score=0.250)");
  EXPECT_EQ(json::to_string(r.details.at("quarantine")),
            R"j({"reason":"Quarantine forbid policy isolate fired","anomaly_score":0.25,"contributing_features":[{"name":"rate","value":9.0,"baseline_median":2.0,"baseline_p95":4.0,"contribution":0.5}],"model_version":null,"policy_id":"isolate"})j");
  const auto marked = anomalies_->lookup_anomaly_state(*parse_uuid(kTenant), agent_);
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->quarantined);
  EXPECT_EQ(marked->quarantine_reason,
            std::optional<std::string>("Cedar policy isolate fired forbid (anomaly_score=0.250)"));
  // The anomaly context reaches Cedar from the record.
  EXPECT_EQ(r.details.at("context").at("agent").at("anomaly_score"), 25);
}

// A publisher that drops every event: nothing may be built or handed to it, and each event
// left unbuilt is reported.
class DroppingPublisher final : public lineage::LineagePublisher {
 public:
  // drops_events tells the service not to build events. publish counts events that were handed
  // over anyway, which must stay 0, and dropped counts each event reported as unbuilt.
  void publish(const lineage::ExecutionEvent&) override { ++published; }
  std::string_view name() const override { return "dropping"; }
  bool drops_events() const override { return true; }
  void dropped() override { ++dropped_count; }
  int published = 0;
  int dropped_count = 0;
};

// A publisher that keeps events but reads none of their header fields.
class HeaderlessPublisher final : public lineage::LineagePublisher {
 public:
  // reads_headers false lets the service leave out header fields; the test expects them all empty.
  void publish(const lineage::ExecutionEvent& event) override { events.push_back(event); }
  std::string_view name() const override { return "headerless"; }
  bool reads_headers() const override { return false; }
  std::vector<lineage::ExecutionEvent> events;
};

// A delegation chain that expired long ago: the delegation gate refuses the call before Cedar.
constexpr const char* kExpiredChain =
    R"({"root_user":{"id":"u1","idp":"okta","groups":[],"roles":[],)"
    R"("token_expires_at":"2099-01-01T00:00:00Z","claims":{}},"delegations":[],)"
    R"("created_at":"2020-01-01T00:00:00Z","expires_at":"2021-01-01T00:00:00Z",)"
    R"("chain_id":"chain-7"})";

// Policies giving one tool each effect a decision can take.
std::vector<std::pair<std::string, std::string>> effect_policies() {
  // Allow-all plus a plain forbid and three effect forbids, one per tool, so each tool reaches a
  // different decision shape.
  return {
      {"allow-all", std::string(kAllowAll)},
      {"plain", forbid("rm_rf")},
      {"watch", forbid("delete_file", effect("observe"))},
      {"alarm", forbid("wire_money", effect("escalate"))},
      {"revoke", forbid("revoke_me", effect("revoke"))},
  };
}

// Calls reaching each decision shape under effect_policies(), with their names.
// A log line with the times it states masked: two runs of one decision differ only there
// ("evaluation_ms":N in payloads, "(Nms)" in the decision line, "completed in Nms" in the
// policy engine's).
std::string mask_times(const std::string& line) {
  // Keeps the prefix and replaces only the digits. For example, "completed in 12ms" becomes
  // "completed in <ms>ms", and "(3ms)" becomes "(<ms>ms)".
  static const std::regex kMs(R"re(("evaluation_ms":|\(|completed in )[0-9]+)re");
  return std::regex_replace(line, kMs, "$1<ms>");
}

// The indices below follow the order of this list, so reordering it changes which case is altered.
std::vector<std::pair<std::string, AuthorizationRequest>> decision_shapes() {
  std::vector<std::pair<std::string, AuthorizationRequest>> cases = {
      {"allowed", call("read_file")},
      {"plain deny", call("rm_rf")},
      {"observe downgrade", call("delete_file")},
      {"escalate", call("wire_money")},
      {"revoke", call("revoke_me")},
      {"observe, subject unresolved", call("delete_file")},
      {"refused before Cedar", call("read_file")},
  };
  // A numeric tenant leaves the observe subject unresolved, so the observation emit is withheld.
  cases[5].second.context.as_object()["tenant_id"] = 7;
  // The expired delegation chain has the call refused before Cedar.
  cases[6].second.context.as_object()["delegation_chain"] = boost::json::parse(kExpiredChain);
  return cases;
}

// With a publisher that drops events, the service builds none, and everything else it does is
// unchanged: the response, every log line (the alert lines still name an event id) and the
// number of events it accounts for. A publisher that reads no header fields gets the same
// events without them.

TEST_F(ServiceFixture, EventsLeftUnbuiltWhenThePublisherDropsThem) {
  // Three services with the same policies: the fixture's own with its publisher, one with the
  // dropping publisher and one with the headerless publisher. The fixture's service sets the
  // expected result for each case.
  const auto policies = effect_policies();
  auto dropping = std::make_shared<DroppingPublisher>();
  auto built = AuthorizationService::with_lineage_publisher(
      storage::create_in_memory_repositories(), dropping);
  ASSERT_TRUE(built.has_value());
  auto other = built.value();
  auto headerless = std::make_shared<HeaderlessPublisher>();
  auto built_headerless = AuthorizationService::with_lineage_publisher(
      storage::create_in_memory_repositories(), headerless);
  ASSERT_TRUE(built_headerless.has_value());
  auto third = built_headerless.value();
  for (const auto& [id, code] : policies) {
    add(id, code);
    ASSERT_TRUE(other->add_policy(make_policy(id, code)).has_value());
    ASSERT_TRUE(third->add_policy(make_policy(id, code)).has_value());
  }
  // Discards log lines from setup, so the first case compares only its own decision's lines.
  capture_->take();

  const auto cases = decision_shapes();

  // The log lines as text, with each event id replaced by its shape.
  auto rendered = [](const std::vector<CapturedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string line = std::string(log::fmt_level(e.level)) + " " + e.target;
      for (const auto& [name, value] : e.fields) {
        std::string v = value;
        if (name == "event_id") {
          // An event id is "evt_" followed by 36 characters, 40 in all. It is replaced so two runs
          // can compare equal.
          EXPECT_EQ(v.size(), 40u);
          EXPECT_EQ(v.rfind("evt_", 0), 0u);
          v = "<event id>";
        }
        line += " " + name + "=" + v;
      }
      out.push_back(mask_times(line));
    }
    return out;
  };
  int events_seen = 0;
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    const AuthorizationResponse want = decide(request);
    const auto want_logs = rendered(capture_->take());
    const auto published = publisher_->take();
    // A running total across cases. The dropping publisher must report one drop for each event the
    // reference service published up to this point.
    events_seen += static_cast<int>(published.size());

    auto got = other->evaluate_request(request);
    ASSERT_TRUE(got.has_value());
    const auto got_logs = rendered(capture_->take());
    EXPECT_EQ(got->decision, want.decision);
    EXPECT_EQ(got->reason, want.reason);
    EXPECT_EQ(stable_details(got->details.get()), stable_details(want.details.get()));
    EXPECT_EQ(got_logs, want_logs);
    EXPECT_EQ(dropping->published, 0);
    EXPECT_EQ(dropping->dropped_count, events_seen);

    headerless->events.clear();
    ASSERT_TRUE(third->evaluate_request(request).has_value());
    // Discards the headerless run's log lines, so they do not leak into the next case's
    // comparison.
    capture_->take();
    ASSERT_EQ(headerless->events.size(), published.size());
    for (std::size_t i = 0; i < published.size(); ++i) {
      const auto& want_event = published[i];
      const auto& got_event = headerless->events[i];
      EXPECT_EQ(got_event.event_type, want_event.event_type);
      EXPECT_EQ(got_event.execution_id, want_event.execution_id);
      EXPECT_EQ(got_event.agent_id, want_event.agent_id);
      std::string want_payload;
      std::string got_payload;
      ASSERT_TRUE(lineage::serialize_event_payload(want_event.payload, want_payload));
      ASSERT_TRUE(lineage::serialize_event_payload(got_event.payload, got_payload));
      // The evaluation time is the only value that may differ between two runs.
      auto stable = [](std::string text) {
        // Cuts the text at the evaluation time key, so only the part before it is compared.
        const auto at = text.find("\"evaluation_ms\":");
        if (at != std::string::npos) text.erase(at);
        return text;
      };
      EXPECT_EQ(stable(got_payload), stable(want_payload));
      // No header field may be filled for a publisher that reads none.
      EXPECT_FALSE(got_event.parent_execution_id || got_event.root_execution_id ||
                   got_event.session_id || got_event.tenant_id || got_event.attributes);
    }
  }
  // A decision event per call, and an effect event for each resolved observe, escalate and
  // revoke.
  EXPECT_EQ(events_seen, 7 + 3);
}

// A publisher that reads whole events and hands them to a log publisher: the way every event
// reached the log before the log publisher took records by their parts.
class ForwardingPublisher final : public lineage::LineagePublisher {
 public:
  // Hands each built event to a log publisher, giving the reference log lines.
  void publish(const lineage::ExecutionEvent& event) override { inner.publish(event); }
  std::string_view name() const override { return "forwarding"; }
  lineage::LogPublisher inner;
};

// The log lines of a service whose log publisher takes records by their parts are those of the
// same service handing built events to it, over every kind of event the decision path writes,
// texts that need escapes, a context that is no object and large values.
TEST_F(ServiceFixture, LogRecordsFromPartsEqualThoseOfBuiltEvents) {
  // Uses EXPECT rather than ASSERT, because ASSERT macros cannot be used in a lambda that returns
  // a value.
  auto make_service = [](std::shared_ptr<lineage::LineagePublisher> publisher) {
    auto built = AuthorizationService::with_lineage_publisher(
        storage::create_in_memory_repositories(), std::move(publisher));
    EXPECT_TRUE(built.has_value());
    auto service = built.value();
    for (const auto& [id, code] : effect_policies()) {
      EXPECT_TRUE(service->add_policy(make_policy(id, code)).has_value());
    }
    return service;
  };
  auto by_parts = make_service(std::make_shared<lineage::LogPublisher>());
  auto by_events = make_service(std::make_shared<ForwardingPublisher>());

  // A quote, a backslash, a newline, a control byte and a non-ASCII character, so the log output
  // must escape each of them.
  const std::string odd_tool = "we\"ird\\tool\n\x01\u2603";
  auto cases = decision_shapes();
  cases.emplace_back("texts that need escapes", call(odd_tool));
  cases.emplace_back("large texts", call(std::string(80 * 1024, 'x')));
  cases.emplace_back("context no object", call("read_file"));
  cases.emplace_back("no agent principal", call("delete_file"));
  // Index 7 is the escapes case, 9 the non-object context and 10 the case without an agent
  // principal, counting on from the seven shapes.
  cases[7].second.context.as_object()["delegation_chain_id"] = odd_tool;
  cases[9].second.context = boost::json::array{"x"};
  cases[10].second.principal = "User::\"al\\\"ice\"";

  // Each line as text; event ids, evaluation times and the decision line's time masked.
  auto rendered = [](const std::vector<CapturedEvent>& events) {
    // Masks the whole event id, "evt_" plus 36 uuid characters.
    static const std::regex kId(R"re(evt_[0-9a-f-]{36})re");
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string line = std::string(log::fmt_level(e.level)) + " " + e.target;
      for (const auto& [name, value] : e.fields) line += " " + name + "=" + value;
      out.push_back(std::regex_replace(mask_times(line), kId, "<event id>"));
    }
    return out;
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    // Clears leftover lines so each pair of runs is compared on its own.
    capture_->take();
    auto want = by_events->evaluate_request(request);
    const auto want_logs = rendered(capture_->take());
    auto got = by_parts->evaluate_request(request);
    const auto got_logs = rendered(capture_->take());
    EXPECT_EQ(got_logs, want_logs);
    ASSERT_EQ(got.has_value(), want.has_value());
    // When both fail, only the error messages are compared, and no event record is expected.
    if (!want) {  // a context that is no object is an error before any event
      EXPECT_EQ(got.error().message(), want.error().message());
      continue;
    }
    EXPECT_EQ(got->decision, want->decision);
    std::size_t records = 0;
    // At least one execution-event record is logged per successful decision, whichever publisher
    // built it.
    for (const auto& line : got_logs) records += line.rfind("INFO execution_events ", 0) == 0;
    EXPECT_GE(records, 1u);
  }
}

// The refusal's text, or nothing for a valid payload.
std::optional<std::string> refusal(const qv::Expected<void, std::string>& valid) {
  // Turns a validation result into its message, or nothing, so table rows compare in one
  // expectation.
  if (valid) return std::nullopt;
  return valid.error();
}

// Payload fields are tenant, agent, policy and reason, in that order. The reason may be at most
// kMaxEffectReasonBytes (2048) bytes.
TEST(EffectPayloadTest, ValidationTable) {
  const std::string ok_reason(kMaxEffectReasonBytes, 'r');
  struct Case {
    lineage::GovernanceEffectPayload payload;
    std::optional<std::string> escalation;
  };
  const Case cases[] = {
      {{"t", "a", "p", "r"}, std::nullopt},
      {{"", "a", "p", "r"}, "escalation tenant_id is empty"},
      {{"t", "", "p", "r"}, "escalation agent_id is empty"},
      {{"t", "a", "", std::string(5000, 'r')}, "escalation policy_id is empty"},
      {{"t", "a", "p", ""}, "escalation reason is empty"},
      {{"t", "a", "p", ok_reason}, std::nullopt},
      {{"t", "a", "p", ok_reason + "r"}, "escalation reason is 2049 bytes (max 2048)"},
      {{"t", "a", "p", [] {
          std::string s;
          for (int i = 0; i < 1000; ++i) s += "\u20ac";
          return s;
        }()},
       "escalation reason is 3000 bytes (max 2048)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(validate_escalation_payload(c.payload)), c.escalation);
  EXPECT_EQ(refusal(validate_observation_payload({"t", "a", "", "r"})),
            std::optional<std::string>("observation policy_id is empty"));

  // An attenuation payload with an empty run handle id is refused.
  lineage::GovernanceScopeAttenuatedPayload a{"t", "a", "p", "", {}, "r"};
  EXPECT_EQ(refusal(validate_attenuation_payload(a)),
            std::optional<std::string>("attenuation run_handle_id is empty"));
  a.run_handle_id = "h";
  // Exactly kMaxNarrowedTools entries (256) pass, and one more is refused with the count 257.
  a.narrowed_tools.assign(kMaxNarrowedTools, "x");
  EXPECT_EQ(refusal(validate_attenuation_payload(a)), std::nullopt);
  a.narrowed_tools.push_back("x");
  EXPECT_EQ(refusal(validate_attenuation_payload(a)),
            std::optional<std::string>("attenuation narrowed_tools has 257 entries (max 256)"));
}

// The texts of a durable emit's subject, taken straight from texts already in uuid_text's
// form, are those of the bytes resolve_effect_subject reads, for every form of id a request
// can carry; and nothing exactly when it gives nothing.
TEST(EffectSubjectTexts, SameAsTheTextsOfTheResolvedSubject) {
  // For every pair of agent form (present or absent) and context, the texts resolved directly must
  // equal uuid_text of the resolved bytes. Both sides must also resolve to nothing in the same
  // cases.
  const std::string canonical = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::vector<std::string> agents = {
      canonical,
      "5F0C6E1A-3B2D-4C8E-9A7F-1D2E3F4A5B6C",
      "{5f0c6e1a-3b2d-4c8e-9a7f-1d2e3f4a5b6c}",
      "urn:uuid:5f0c6e1a-3b2d-4c8e-9a7f-1d2e3f4a5b6c",
      "5f0c6e1a3b2d4c8e9a7f1d2e3f4a5b6c",
      "5f0c6e1a-3b2d-4c8e-9a7f-1d2e3f4a5b6",    // one digit short
      "5f0c6e1a-3b2d-4c8e-9a7f-1d2e3f4a5b6g",   // not hexadecimal
      "5f0c6e1a3-b2d-4c8e-9a7f-1d2e3f4a5b6c",   // hyphen out of place
      "5f0c6e1a-3b2d-4c8e-9a7f-1d2e3f4a5b6c ",  // trailing space
      "",
      "default",
  };
  const std::vector<boost::json::value> contexts = {
      boost::json::parse(R"({"tenant_id":")" + canonical + R"("})"),
      boost::json::parse(R"({"tenant_id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"})"),
      boost::json::parse(R"({"tenant_id":"  0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\n"})"),
      boost::json::parse("{\"tenant_id\":\"\u00a00a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d\"}"),
      boost::json::parse(R"({"tenant_id":"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}"})"),
      boost::json::parse(R"({"tenant_id":"default"})"),
      boost::json::parse(R"({"tenant_id":" default "})"),
      boost::json::parse(R"({"tenant_id":"Default"})"),
      boost::json::parse(R"({"tenant_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4x"})"),
      boost::json::parse(R"({"tenant_id":""})"),
      boost::json::parse(R"({"tenant_id":7})"),
      boost::json::parse(R"({"other":"x"})"),
      boost::json::parse(R"(["tenant_id"])"),
  };
  using Texts = std::pair<std::string, std::string>;  // tenant, agent
  // Counts successful resolutions. The total of 5 times 7 shows that an absent agent id never
  // resolves.
  int resolved = 0;
  for (const auto& agent : agents) {
    for (std::optional<std::string_view> agent_id :
         {std::optional<std::string_view>(agent), std::optional<std::string_view>()}) {
      for (const auto& context : contexts) {
        SCOPED_TRACE(agent + " / " + json::to_string(context));
        std::optional<Texts> expected;
        if (auto subject = resolve_effect_subject(agent_id, context)) {
          expected = Texts{uuid_text(subject->tenant_id), uuid_text(subject->agent_id)};
          ++resolved;
        }
        std::optional<Texts> texts;
        if (auto t = resolve_effect_subject_texts(agent_id, context)) {
          texts = Texts{std::string(t->tenant_text()), std::string(t->agent_text())};
        }
        EXPECT_EQ(texts, expected);
      }
    }
  }
  // Five forms of agent parse, and seven tenant texts name a tenant.
  EXPECT_EQ(resolved, 5 * 7);
}

}  // namespace
}  // namespace qv::engine::authz
