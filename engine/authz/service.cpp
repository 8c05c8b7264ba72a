#include "engine/authz/service.h"

#include <boost/json/monotonic_resource.hpp>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <utility>

#include "base/json_write.h"
#include "base/log.h"
#include "base/pooled_arena.h"
#include "base/scratch.h"
#include "base/uuid.h"
#include "engine/auth/delegation/chain.h"
#include "engine/authz/context_keys.h"
#include "engine/authz/details.h"
#include "engine/authz/effects.h"
#include "engine/authz/identity.h"
#include "engine/subagent_attenuation/membership_check.h"
#include "engine/text_util.h"

namespace qv::engine::authz {

namespace {

using log::DebugText;
using log::Level;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "qv_apdp::authz";
constexpr std::string_view kApprovalTarget = "governance.enforcement.require_approval";
constexpr std::string_view kObserveTarget = "governance.enforcement.observe";
constexpr std::string_view kApprovalReason = "Intent requires human approval before proceeding";
// The first block of a decision's arena: room for the enriched context and the details of a
// typical governed call, which otherwise take four growing blocks. A pool block of 16 KiB.
constexpr std::size_t kArenaFirstBlock = 16 * 1024 - alignof(std::max_align_t);

uint64_t elapsed_ms(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += sep;
    out += list[i];
  }
  return out;
}

// "Some(\"text\")" with inner quotes and backslashes escaped, or "None".
std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (char c : *text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

void log_message(Level level, std::string_view target, std::string_view message) {
  log::event(level, target, {{"message", DebugText{message}}});
}

// Whether the decision span is built. The logging facility hands spans to no subscriber (a
// log::Span only keeps its fields, and no layer of this program reads them), and this span
// encloses no work, so building its seventeen fields (about 7k instructions per decision)
// changes nothing that can be seen. A layer that reads span fields would turn this on.
constexpr bool kBuildDecisionSpan = false;

void record_span(const AuthorizationRequest& request, const DecisionSpanValues& v) {
  if (!kBuildDecisionSpan || !log::enabled(Level::Info, kTarget)) return;
  // The span encloses no work: created with its values, entered and closed at once.
  with_decision_span_fields(request, v, [](std::span<const log::Field> fields) {
    log::Span span(Level::Info, kTarget, "authorization_decision", fields);
  });
}

// The header of a decision's event, for a publisher that reads it; `context` is the one the
// decision read.
void set_decision_headers(lineage::ExecutionEvent& event, const AuthorizationRequest& request,
                          const boost::json::value& context) {
  event.parent_execution_id = request.parent_execution_id;
  event.session_id = request.session_id;
  if (auto root = string_member(context, "root_execution_id")) event.root_execution_id.emplace(*root);
  if (auto tenant = string_member(context, "tenant_id")) event.tenant_id.emplace(*tenant);
  lineage::set_source_attribute(event, "qv-apdp.authz");
}

// The policy_decision_made event of a refusal before Cedar.
void emit_denial_decision_event(const AuthorizationService& service,
                                const AuthorizationRequest& request,
                                const std::string& execution_id, std::string_view reason) {
  if (lineage_drops_events(service)) {
    service.lineage_publisher->dropped();
    return;
  }
  const std::string_view agent_id = event_agent_id(request.principal);
  const lineage::PolicyDecisionMadeView payload{request.principal, request.action,
                                                request.resource, fmt_decision(Decision::Deny),
                                                reason};
  if (lineage::LogPublisher* log = service.lineage_publisher->log_publisher()) {
    const lineage::EventIdText event_id = lineage::new_event_id_text();
    log->publish_parts({lineage::ExecutionEventType::PolicyDecisionMade, event_id.view(),
                        execution_id, agent_id},
                       payload);
    return;
  }
  lineage::ExecutionEvent event;
  lineage::make_policy_decision_event(event, execution_id, agent_id, payload);
  if (lineage_reads_headers(service)) set_decision_headers(event, request, request.context);
  emit_lineage_event(service, event);
}

// A gate's refusal. `refuse` alone turns it into the Deny response, its log line, its span
// and its policy_decision_made event, in that order.
struct Refusal {
  std::string reason;
  uint64_t ms = 0;  // the request's time when the gate refused
  Level log_level = Level::Warn;
  std::string log_message;
  std::vector<std::pair<std::string_view, std::string>> log_fields;  // after the message
  bool span = true;               // the run-handle gate writes none
  bool request_group = true;      // details open with the principal, action and resource
  bool echo_execution_id = true;  // the agent-trust refusal leaves the execution id unset
  boost::json::object details;    // the gate's own keys, after the request group
  std::optional<IntentValidationResult> verdict;
};

AuthorizationResponse refuse(const AuthorizationService& service,
                             const AuthorizationRequest& request, Refusal refusal) {
  std::string request_id = default_request_id(request.request_id);
  if (log::enabled(refusal.log_level, kTarget)) {
    std::vector<log::Field> fields;
    fields.reserve(1 + refusal.log_fields.size());
    fields.emplace_back("message", DebugText{refusal.log_message});
    for (const auto& [name, value] : refusal.log_fields) fields.emplace_back(name, value);
    log::event(refusal.log_level, kTarget, std::span<const log::Field>(fields));
  }
  if (refusal.span) {
    record_span(request, {fmt_decision(Decision::Deny), refusal.reason, request_id, refusal.ms, 0,
                          refusal.verdict ? &*refusal.verdict : nullptr});
  }
  emit_denial_decision_event(service, request, default_execution_id(request.execution_id),
                             refusal.reason);
  AuthorizationResponse r;
  r.decision = Decision::Deny;
  r.reason = std::move(refusal.reason);
  r.request_id = std::move(request_id);
  if (refusal.echo_execution_id) r.execution_id = request.execution_id;
  boost::json::object& details = r.details.get();
  if (refusal.request_group) add_request_group(details, request);
  for (auto& entry : refusal.details) details[entry.key()] = std::move(entry.value());
  r.intent_validation = std::move(refusal.verdict);
  r.timestamp = UtcTime::now();
  return r;
}

// What the run-handle registry makes of the request; nothing when it may go on.
std::optional<subagent::RunHandleDenial> run_handle_denial(const AuthorizationService& service,
                                                           const AuthorizationRequest& request) {
  subagent::RunHandleRegistry& registry = *service.run_handle_registry;
  std::optional<UuidBytes> agent;
  if (auto text = parse_agent_id(request.principal)) agent = parse_uuid(*text);
  std::optional<UuidBytes> handle;
  if (auto text = string_member(request.context, "run_handle_id")) handle = parse_uuid(*text);

  if (!handle) {
    if (agent && registry.is_spawned_subagent(*agent)) {
      if (log::enabled(Level::Warn, kTarget)) {
        log::event(Level::Warn, kTarget,
                   {{"message", DebugText{"authorize denied: principal was spawned as a sub-agent "
                                          "but presented no valid run_handle_id (fail-closed)"}},
                    {"principal", request.principal}});
      }
      return subagent::RunHandleDenial{"subagent_run_handle_required", {}, false};
    }
    return std::nullopt;
  }
  // The direct pass of a known handle presented by its own child agent.
  if (registry.contains_run_handle_id(*handle) && !registry.contains_run_handle_entry(*handle)) {
    auto lookup = registry.lookup_run_handle(*handle);
    if (auto* active = std::get_if<subagent::RunHandleActive>(&lookup);
        active != nullptr && agent && *agent == active->handle.child_agent_id) {
      return std::nullopt;
    }
  }
  subagent::MembershipRequest m;
  m.handle_id = *handle;
  m.agent_id = agent;
  m.action = request.action;
  m.resource = request.resource;
  if (auto tenant = string_member(request.context, "tenant_id")) m.tenant_id = std::string(*tenant);
  if (request.intent) {
    m.objective = request.intent->objective;
    m.category = fmt_intent_category(request.intent->category);
  }
  m.execution_id = request.execution_id.value_or("exec_unknown");
  return subagent::enforce_run_handle_scope(registry, *service.lineage_publisher, m,
                                            UtcTime::now());
}

// The run-handle gate: only with a registry, before everything else.
std::optional<Refusal> run_handle_gate(const AuthorizationService& service,
                                       const AuthorizationRequest& request,
                                       Clock::time_point start) {
  if (!service.run_handle_registry) return std::nullopt;
  auto denial = run_handle_denial(service, request);
  if (!denial) return std::nullopt;
  Refusal r;
  r.ms = elapsed_ms(start);
  r.log_message = "scope-membership refused before Cedar";
  r.log_fields = {{"principal", request.principal},
                  {"action", request.action},
                  {"resource", request.resource},
                  {"reason", denial->reason}};
  r.span = false;
  r.request_group = false;
  boost::json::object violation;
  boost::json::array kinds;
  for (auto kind : denial->violations) kinds.emplace_back(lineage::fmt_scope_violation_kind(kind));
  violation["violations"] = std::move(kinds);
  violation["invalidated"] = denial->invalidated;
  r.details["scope_violation"] = std::move(violation);
  r.details["evaluation_time_ms"] = r.ms;
  r.reason = std::move(denial->reason);
  return r;
}

// The agent-trust gate: a refusal for an agent whose stored record is not trusted.
std::optional<Refusal> agent_trust_gate(const AuthorizationService& service,
                                        const AuthorizationRequest& request,
                                        std::string_view agent_id, Clock::time_point start) {
  auto record = service.agent_cache->fetch(*service.repositories.agents, agent_id);
  if (!record || record->trust_state == TrustState::Trusted) return std::nullopt;
  Refusal r;
  r.ms = elapsed_ms(start);
  const std::string_view state = fmt_trust_state(record->trust_state);
  r.reason = fmt::format("Agent '{}' has trust state '{}' — only trusted agents may be authorized",
                         agent_id, state);
  r.log_message = "Authorization denied: agent trust state is not trusted";
  r.log_fields = {{"agent_id", std::string(agent_id)},
                  {"trust_state", std::string(state)},
                  {"action", request.action}};
  r.echo_execution_id = false;
  r.details["agent_trust_state"] = state;
  r.details["evaluation_time_ms"] = r.ms;
  r.details["denial_reason"] = "agent_not_trusted";
  return r;
}

// The delegation gate: a refusal for an invalid chain, an error for an unreadable one.
Result<std::optional<Refusal>> delegation_gate(const AuthorizationService& service,
                                               const AuthorizationRequest& request,
                                               Clock::time_point start) {
  auto outcome =
      delegation::validate_delegation_chain(service.max_delegation_depth, request.context);
  if (auto* error = std::get_if<ApdpError>(&outcome)) return qv::unexpected(std::move(*error));
  const auto* checked = std::get_if<delegation::DelegationValidationResult>(&outcome);
  // No chain, or a valid one.
  if (checked == nullptr || checked->is_valid) return std::optional<Refusal>();
  const delegation::DelegationValidationResult& result = *checked;
  Refusal r;
  r.ms = elapsed_ms(start);
  r.log_message =
      fmt::format("Delegation chain validation failed: {}", quoted_list(result.errors));
  r.reason = "Delegation chain invalid: " + join(result.errors, ", ");
  r.details["delegation_validation"] = delegation_details(result);
  r.details["evaluation_time_ms"] = r.ms;
  return std::optional<Refusal>(std::move(r));
}

// The intent gate: validates the declared intent into `verdict`, redeems an approval token,
// and refuses, with a new approval request, an intent that still needs a human's approval.
std::optional<Refusal> intent_gate(const AuthorizationService& service,
                                   const AuthorizationRequest& request, Clock::time_point start,
                                   std::optional<IntentValidationResult>& verdict) {
  if (!request.intent) return std::nullopt;
  const IntentDeclaration& intent = *request.intent;
  if (log::enabled(Level::Info, kTarget)) {
    const std::string message = fmt::format("Validating intent: objective='{}', category='{}'",
                                            intent.objective, fmt_intent_category(intent.category));
    log_message(Level::Info, kTarget, message);
  }
  verdict = validate_intent(service.intent_policy, intent, request);
  if (!verdict->requires_approval) return std::nullopt;
  const std::string fingerprint =
      request_fingerprint(request.principal, request.action, request.resource, intent.objective,
                          string_member(request.context, "tenant_id"));
  if (intent.approval_token) {
    if (auto redeemed =
            redeem_approval(*service.approval_store, *intent.approval_token, fingerprint)) {
      if (log::enabled(Level::Info, kTarget)) {
        const std::string message = fmt::format(
            "Intent approval token redeemed (identity-bound, single-use) via "
            "/approvals/{}/approve",
            redeemed->id);
        const std::string decided_by = debug_optional(redeemed->decided_by);
        log::event(Level::Info, kTarget,
                   {{"message", DebugText{message}},
                    {"approval_request_id", redeemed->id},
                    {"decided_by", decided_by}});
      }
      drop_requires_human_approval_errors(verdict->errors);
      verdict->is_valid = verdict->errors.empty();
      verdict->requires_approval = false;
      return std::nullopt;
    }
    if (log::enabled(Level::Warn, kTarget)) {
      log::event(Level::Warn, kTarget,
                 {{"message", DebugText{"Approval token rejected — not Approved, already "
                                        "consumed, or bound to a different request "
                                        "identity"}},
                  {"principal", request.principal},
                  {"action", request.action},
                  {"resource", request.resource}});
    }
  }
  if (log::enabled(Level::Warn, kTarget)) {
    log_message(Level::Warn, kTarget,
                "Intent requires human approval and was not satisfied by a valid approval "
                "token");
  }
  Refusal r;
  r.ms = elapsed_ms(start);
  std::string approval_id = create_approval_request(
      *service.approval_store, request.principal, request.action, request.resource, kApprovalReason,
      fingerprint, request.execution_id, request.session_id, intent_to_json(intent));
  r.reason = kApprovalReason;
  r.log_level = Level::Info;
  r.log_message = "Created approval request — operator must approve in /approvals";
  r.log_fields = {{"approval_request_id", approval_id},
                  {"principal", request.principal},
                  {"action", request.action},
                  {"resource", request.resource}};
  r.details["intent"] = intent_details(intent, true);
  r.details["evaluation_time_ms"] = r.ms;
  r.details["escalation_required"] = true;
  r.details["approval_request_id"] = std::move(approval_id);
  r.verdict = std::move(verdict);
  return r;
}

}  // namespace

std::string default_request_id(const std::optional<std::string>& request_id) {
  return request_id ? *request_id : uuid_v4();
}

std::string default_execution_id(const std::optional<std::string>& execution_id) {
  return execution_id ? *execution_id : "exec_" + uuid_v4();
}

void drop_requires_human_approval_errors(std::vector<std::string>& errors) {
  std::erase_if(errors, [](const std::string& e) {
    return e.find("requires human approval") != std::string::npos;
  });
}

void with_decision_span_fields(const AuthorizationRequest& request, const DecisionSpanValues& v,
                               const std::function<void(std::span<const log::Field>)>& sink) {
  const IntentDeclaration* intent = request.intent ? &*request.intent : nullptr;
  const std::string category = intent ? fmt_intent_category(intent->category) : std::string();
  std::string_view validation;
  if (v.verdict != nullptr) {
    validation = v.verdict->is_valid            ? "valid"
                 : v.verdict->requires_approval ? "requires_approval"
                                                : "invalid";
  }
  const std::string_view objective = intent ? std::string_view(intent->objective) : "";
  const std::string_view parent_intent =
      intent && intent->parent_intent_id ? std::string_view(*intent->parent_intent_id) : "";
  const log::Field fields[] = {
      {"otel.name", "authz.decision"},
      {"otel.kind", "SERVER"},
      {"authz.decision", v.decision},
      {"authz.principal", request.principal},
      {"authz.action", request.action},
      {"authz.resource", request.resource},
      {"authz.evaluation_time_ms", v.evaluation_time_ms},
      {"authz.policies_evaluated", static_cast<uint64_t>(v.policies_evaluated)},
      {"authz.reason", v.reason},
      {"authz.request_id", v.request_id},
      {"authz.tenant_id", string_member(request.context, "tenant_id").value_or("")},
      {"authz.intent_category", category},
      {"authz.intent_objective", objective},
      {"authz.intent_aligned", v.verdict == nullptr || v.verdict->action_aligned},
      {"authz.intent_validation_result", validation},
      {"authz.parent_intent_id", parent_intent},
      {"authz.escalation_required", v.verdict != nullptr && v.verdict->requires_approval},
  };
  sink(fields);
}

Result<std::shared_ptr<AuthorizationService>> AuthorizationService::create(
    storage::RepositorySet repositories) {
  return with_lineage_publisher(std::move(repositories),
                                std::make_shared<lineage::LogPublisher>());
}

Result<std::shared_ptr<AuthorizationService>> AuthorizationService::with_lineage_publisher(
    storage::RepositorySet repositories, std::shared_ptr<lineage::LineagePublisher> publisher) {
  return with_components(std::move(repositories), std::move(publisher), OptionalComponents{});
}

Result<std::shared_ptr<AuthorizationService>> AuthorizationService::with_components(
    storage::RepositorySet repositories, std::shared_ptr<lineage::LineagePublisher> publisher,
    OptionalComponents components) {
  auto engine = policy::PolicyEngine::create();
  if (!engine) return qv::unexpected(std::move(engine).error());
  std::shared_ptr<AuthorizationService> service(new AuthorizationService());
  service->policy_engine = std::make_shared<policy::PolicyEngine>(std::move(*engine));
  service->intent_policy = IntentPolicy::defaults();
  if (log::enabled(Level::Info, kTarget)) {
    log::event(Level::Info, kTarget,
               {{"message", DebugText{"QV-APDP Authorization service initialized"}},
                {"publisher", publisher->name()}});
  }
  service->agent_cache = std::make_shared<AgentCache>();
  service->approval_store = std::make_shared<ApprovalStore>(components.approval_capacity);
  service->repositories = std::move(repositories);
  service->lineage_publisher = std::move(publisher);
  service->anomaly_cache = std::move(components.anomaly_cache);
  service->run_handle_registry = std::move(components.run_handle_registry);
  service->max_delegation_depth = kMaxDelegationDepth;
  return service;
}

Result<std::monostate> AuthorizationService::add_policy(Policy policy) const {
  if (log::enabled(Level::Info, kTarget)) {
    const std::string message = fmt::format("Adding new policy: {}", policy.id);
    log_message(Level::Info, kTarget, message);
  }
  auto added = policy_engine->add_policy(policy);
  if (!added) return qv::unexpected(std::move(added).error());
  const std::string id = policy.id;
  auto created = repositories.policies->create(std::move(policy));
  if (!created) {
    (void)policy_engine->remove_policy(id);  // the undo's own failure is not reported
    return qv::unexpected(std::move(created).error());
  }
  return std::monostate{};
}

namespace {

void log_evaluating(const AuthorizationRequest& request) {
  if (!log::enabled(Level::Info, kTarget)) return;
  // The context can be as large as the body: given as a piece of the message, a formatter that
  // takes pieces writes it straight into its line, escaped once, and no text of it is made.
  const log::TextPiece pieces[] = {
      {"Evaluating authorization request: principal="},
      {request.principal},
      {", action="},
      {request.action},
      {", resource="},
      {request.resource},
      {", context="},
      {{}, &request.context},
      {request.intent ? ", has_intent=true" : ", has_intent=false"},
  };
  const log::PiecedText message(pieces);
  log::event(Level::Info, kTarget, {{"message", message.debug_text()}});
}

// A decision with its reason, as the pipeline works it out after Cedar.
struct Decided {
  Decision decision;
  // One of the fixed reasons, or `made` when it names its own.
  std::string_view fixed;
  std::string made;

  std::string_view reason() const { return fixed.empty() ? std::string_view(made) : fixed; }
  // The response's reason; a fixed one becomes text only here, once no later step can
  // replace it.
  std::string take_reason() { return fixed.empty() ? std::move(made) : std::string(fixed); }
};

// Cedar's decision read with the intent verdict: an invalid intent denies, a misaligned one
// keeps an Allow with a warning.
Decided with_intent_verdict(const std::optional<IntentValidationResult>& verdict, Decision cedar) {
  if (verdict && !verdict->is_valid && !verdict->errors.empty()) {
    return {Decision::Deny, {}, "Intent validation failed: " + join(verdict->errors, ", ")};
  }
  if (verdict && cedar == Decision::Allow && !verdict->action_aligned) {
    if (log::enabled(Level::Warn, kTarget)) {
      log_message(Level::Warn, kTarget,
                  "Action allowed by policy but may not align with declared intent");
    }
    return {Decision::Allow, "Policy evaluation completed (intent alignment warning)", {}};
  }
  return {cedar, "Policy evaluation completed", {}};
}

struct Enforced {
  EnforcementOutcome outcome;
  std::optional<std::string> approval_id;  // of the approval gate's request
};

// The enforcement effects of a deny and what they make of it: a halt replaces the decision, an
// approval gate keeps the Deny with a new approval request, an Observe downgrade lifts it to
// Allow.
Enforced enforce(const EffectInputs& in, Decided& decided) {
  Enforced e;
  if (decided.decision != Decision::Deny) return e;
  e.outcome = apply_enforcement_effects(in);
  const AuthorizationRequest& request = in.request;
  if (const auto& halt = e.outcome.halt_decision) {
    decided = {halt->decision, {}, halt->reason};
  } else if (const auto& gate = e.outcome.approval_gate) {
    const std::string fingerprint = request_fingerprint(
        request.principal, request.action, request.resource,
        request.intent ? std::optional<std::string_view>(request.intent->objective) : std::nullopt,
        string_member(request.context, "tenant_id"));
    boost::json::value intent_json = nullptr;
    if (request.intent) intent_json = intent_to_json(*request.intent);
    e.approval_id =
        create_approval_request(*in.service.approval_store, request.principal, request.action,
                                request.resource, gate->reason, fingerprint, request.execution_id,
                                request.session_id, std::move(intent_json));
    if (log::enabled(Level::Info, kApprovalTarget)) {
      log::event(Level::Info, kApprovalTarget,
                 {{"message", DebugText{"RequireApproval effect gated the decision — created "
                                        "approval request (reusing existing NeedsApproval "
                                        "surface); operator must approve in /approvals"}},
                  {"approval_request_id", *e.approval_id},
                  {"policy_id", gate->policy_id},
                  {"principal", request.principal},
                  {"action", request.action},
                  {"resource", request.resource}});
    }
    decided = {Decision::Deny, {}, gate->reason};
  } else if (const auto& lift = e.outcome.allow_downgrade) {
    if (log::enabled(Level::Info, kObserveTarget)) {
      log::event(Level::Info, kObserveTarget,
                 {{"message", DebugText{"Observe effect downgraded a Cedar Deny to Allow (monitor "
                                        "mode) — action proceeds; observation recorded"}},
                  {"policy_id", lift->policy_id},
                  {"principal", request.principal},
                  {"action", request.action},
                  {"resource", request.resource}});
    }
    decided = {Decision::Allow, {}, lift->reason};
  }
  return e;
}

// The policy_decision_made event of a decision Cedar took part in, made ready while the
// evaluation and the context it reads are at hand: as the log publisher's record with its
// payload written, as a built event (its header only for a publisher that reads it) for any
// other publisher, or nothing when the publisher drops events.
struct PendingDecisionEvent {
  std::optional<lineage::PreparedRecord> record;
  std::optional<lineage::ExecutionEvent> event;
};

PendingDecisionEvent decision_event(const AuthorizationService& service,
                                    const AuthorizationRequest& request,
                                    const std::string& execution_id, const Decided& decided,
                                    const policy::PolicyEvaluationResult& evaluation,
                                    const boost::json::value& context,
                                    const std::optional<IntentValidationResult>& verdict,
                                    uint64_t ms) {
  PendingDecisionEvent pending;
  if (lineage_drops_events(service)) return pending;
  InlineVector<std::string_view, 16> matched;
  for (const auto& e : evaluation.policy_evaluations) {
    if (e.applicable) matched.push_back(e.policy_id);
  }
  const std::span<const std::string_view> matched_ids(matched.begin(), matched.size());
  lineage::PolicyDecisionMadeView payload{request.principal, request.action, request.resource,
                                          fmt_decision(decided.decision), decided.reason(),
                                          evaluation.applicable_policies, matched_ids};
  if (!matched.empty()) payload.determining_policy = matched.front();
  const boost::json::object* object = context.if_object();
  if (object != nullptr) {
    if (const auto* chain = object->if_contains("delegation_chain");
        chain != nullptr && chain->is_object()) {
      payload.delegation_chain_id = string_member(*chain, "chain_id");
    }
  }
  if (!payload.delegation_chain_id) {
    payload.delegation_chain_id = string_member(context, "delegation_chain_id");
  }
  if (verdict) payload.intent_aligned = verdict->action_aligned;
  payload.evaluation_ms = ms;

  const std::string_view agent_id = event_agent_id(request.principal);
  if (lineage::LogPublisher* log = service.lineage_publisher->log_publisher()) {
    pending.record = log->prepare(lineage::ExecutionEventType::PolicyDecisionMade, execution_id,
                                  agent_id, payload);
    return pending;
  }
  lineage::ExecutionEvent& event = pending.event.emplace();
  lineage::make_policy_decision_event(event, execution_id, agent_id, payload);
  if (lineage_reads_headers(service)) set_decision_headers(event, request, context);
  return pending;
}

void publish_decision_event(const AuthorizationService& service,
                            const PendingDecisionEvent& pending) {
  if (pending.record) {
    service.lineage_publisher->log_publisher()->publish_prepared(*pending.record);
    return;
  }
  emit_lineage_event(service, pending.event);
}

// The details of a decision Cedar took part in, in the context's storage, built when first read
// unless the service builds them at once. An object context is enriched with the engine's keys
// then.
DeferredObject details_of(const AuthorizationService& service,
                          const AuthorizationRequest& request, boost::json::value&& context,
                          std::optional<EngineContextKeys>&& engine_keys, uint64_t ms,
                          policy::PolicyEvaluationResult&& evaluation, Enforced&& enforced) {
  const boost::json::storage_ptr sp = context.storage();
  // Made where the details are kept, so that their inputs move once.
  auto pending = std::make_unique<PendingDecisionDetails>(
      boost::json::string(request.principal, sp), boost::json::string(request.action, sp),
      boost::json::string(request.resource, sp), std::move(context), std::move(engine_keys), ms,
      std::move(evaluation), std::nullopt, std::move(enforced.outcome),
      std::move(enforced.approval_id));
  DecisionDetailsInputs& in = pending->in;
  if (const auto& intent = request.intent) {
    in.intent.emplace(DecisionDetailsInputs::Intent{intent->objective, intent->category,
                                                    intent->risk_level,
                                                    intent->justification.has_value(),
                                                    intent->human_approved});
  }
  if (!service.defer_details) return decision_details(std::move(in));
  return DeferredObject(std::move(pending));
}

void log_decided(Decision decision, uint64_t ms, std::string_view reason) {
  if (!log::enabled(Level::Info, kTarget)) return;
  ScratchString text;
  std::string& message = text.text();
  message.append("Authorization decision: ").append(fmt_decision(decision)).append(" (");
  char digits[24];
  message.append(digits, std::to_chars(digits, digits + sizeof digits, ms).ptr);
  message.append("ms) - ").append(reason);
  log_message(Level::Info, kTarget, message);
}

}  // namespace

Result<AuthorizationResponse> AuthorizationService::evaluate_request(
    const AuthorizationRequest& request) const {
  return evaluate(request, nullptr);
}

Result<AuthorizationResponse> AuthorizationService::evaluate_request(
    AuthorizationRequest&& request) const {
  return evaluate(request, &request.context);
}

Result<AuthorizationResponse> AuthorizationService::evaluate(const AuthorizationRequest& request,
                                                             boost::json::value* give) const {
  const Clock::time_point start = Clock::now();
  log_evaluating(request);
  if (request.principal.empty())
    return qv::unexpected(ApdpError::InvalidRequest("Principal cannot be empty"));
  if (request.action.empty())
    return qv::unexpected(ApdpError::InvalidRequest("Action cannot be empty"));
  if (request.resource.empty())
    return qv::unexpected(ApdpError::InvalidRequest("Resource cannot be empty"));

  // The gates before Cedar, in order; the first refusal decides.
  if (auto refused = run_handle_gate(*this, request, start)) {
    return refuse(*this, request, std::move(*refused));
  }
  // The agent Cedar decides for; the effects concern it too.
  std::optional<std::string_view> agent_id = parse_agent_id(request.principal);
  if (agent_id) {
    if (auto refused = agent_trust_gate(*this, request, *agent_id, start)) {
      return refuse(*this, request, std::move(*refused));
    }
  }
  auto delegation = delegation_gate(*this, request, start);
  if (!delegation) return qv::unexpected(std::move(delegation).error());
  if (auto& refused = *delegation) {
    return refuse(*this, request, std::move(*refused));
  }
  std::optional<IntentValidationResult> verdict;
  if (auto refused = intent_gate(*this, request, start, verdict)) {
    return refuse(*this, request, std::move(*refused));
  }

  // Cedar, on the enriched context. The context and the details share one arena that lives as
  // long as the details.
  const std::string execution_id = default_execution_id(request.execution_id);
  const boost::json::storage_ptr arena = handoff::make_pooled_arena(kArenaFirstBlock);
  // An object context is read by Cedar in its parts, and copied for the details only once
  // Cedar's own form of it is gone: a large context is then held once beside the request, not
  // twice. The enriched context is assembled only when the details are built: what reads it
  // before (the effects, the lineage header) reads only the caller's keys.
  // Both in the arena, so that what is assigned to them moves rather than copies.
  boost::json::value context(arena);
  std::optional<EngineContextKeys> engine_keys;
  if (request.context.is_object()) {
    engine_keys = gather_engine_keys(*this, request, execution_id, arena);
  } else {
    context = boost::json::value(request.context, arena);
  }
  auto evaluated = cedar_decision(*policy_engine, request, engine_keys, context);
  if (!evaluated) return qv::unexpected(std::move(evaluated).error());
  policy::PolicyEvaluationResult& evaluation = *evaluated;
  // A principal without a type is an agent when Cedar took it for one (the type of the policy
  // that applies decides); the trust gate had nothing to read before.
  if (!agent_id && evaluation.principal_type == "Agent") {
    agent_id = request.principal;
    if (auto refused = agent_trust_gate(*this, request, *agent_id, start)) {
      return refuse(*this, request, std::move(*refused));
    }
  }
  // A context the caller gives up is not copied: it moves into the details last, below, once
  // the effects and the lineage event have read it.
  if (request.context.is_object() && give == nullptr) {
    context = boost::json::value(request.context, arena);
  }
  const uint64_t ms = elapsed_ms(start);

  // The intent verdict, then the enforcement effects of a deny. The effects read the tenant and
  // the root execution, which the engine never sets: the caller's context has them.
  Decided decided = with_intent_verdict(verdict, evaluation.decision);
  Enforced enforced = enforce(
      EffectInputs{*this, execution_id, evaluation, request.context, request, agent_id}, decided);

  // The lineage event is published last, but made ready first, while the evaluation is at hand.
  // The keys its header reads are the caller's: the engine never sets them.
  const PendingDecisionEvent event = decision_event(*this, request, execution_id, decided,
                                                    evaluation, request.context, verdict, ms);
  const std::size_t policies_evaluated = evaluation.applicable_policies.size();
  if (request.context.is_object() && give != nullptr) {
    // Constructed, not assigned: the value keeps the storage it was built in, so it moves; the
    // details are then made in that storage too.
    std::destroy_at(&context);
    std::construct_at(&context, std::move(*give));
  }
  AuthorizationResponse r{decided.decision,
                          decided.take_reason(),
                          default_request_id(request.request_id),
                          verdict,
                          execution_id,
                          details_of(*this, request, std::move(context),
                                     std::move(engine_keys), ms, std::move(evaluation),
                                     std::move(enforced)),
                          UtcTime::now()};
  log_decided(r.decision, ms, r.reason);
  record_span(request, {fmt_decision(r.decision), r.reason, r.request_id, ms, policies_evaluated,
                        verdict ? &*verdict : nullptr});
  publish_decision_event(*this, event);
  return r;
}

}  // namespace qv::engine::authz
