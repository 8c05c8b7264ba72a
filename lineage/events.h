#pragma once
// Lineage execution events: one record per thing that happened in an agent's execution, with
// one payload record per event kind and the compact JSON form of every payload.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "base/time.h"
#include "base/uuid.h"
#include "lineage/granted_scope.h"

namespace qv::json {
class Appender;
}

namespace qv::lineage {

// The event kinds; the code is also the index of the payload variant.
enum class ExecutionEventType : uint8_t {
  ExecutionStarted = 0,
  ToolCallObserved = 1,
  ApiRequestObserved = 2,
  PolicyDecisionMade = 3,
  AgentSpawnObserved = 4,
  ExecutionCompleted = 5,
  ExecutionFailed = 6,
  PlanObserved = 7,
  TlsTerminateObserved = 8,
  TlsHandlingUnavailable = 9,
  CaChainRotated = 10,
  ExecutionQuarantined = 11,
  ExecutionResumed = 12,
  LlmCallInterrupted = 13,
  ConnectTunnelKilled = 14,
  IntentInferredObserved = 15,
  ScopeViolationObserved = 16,
  UngovernedRequestObserved = 17,
  AuditRecordObserved = 18,
  AgentTrustRevokeRequested = 19,
  GovernanceEscalationRaised = 20,
  GovernancePolicyObserved = 21,
  GovernanceScopeAttenuated = 22,
};
inline constexpr size_t kExecutionEventTypeCount = 23;

// The fixed snake_case text of a kind ("execution_started" ... "governance_scope_attenuated");
// the empty text for a value outside the enumeration.
std::string_view fmt_event_type(ExecutionEventType type);

// ---- Nested records and enumerations ----

enum class IntentProvenance : uint8_t {
  Declared = 0,
  PluginDerived = 1,
  ProxyInferred = 2,
  Absent = 3
};
enum class PlanKind : uint8_t { Upfront = 0, Incremental = 1, Inferred = 2 };
enum class LlmProvider : uint8_t {
  OpenAi = 0,
  Anthropic = 1,
  Bedrock = 2,
  Gemini = 3,
  Unknown = 4
};
enum class InterruptDisposition : uint8_t { Graceful = 0, ProxyHardKill = 1 };
enum class TunnelKiller : uint8_t { KillSignal = 0, Operator = 1 };

struct LineagePrincipal {
  std::string principal_type{};
  std::string id{};
  std::optional<std::string> idp{};
  std::optional<std::string> role{};
  std::optional<std::string> slug{};
  std::optional<std::string> name{};
};

struct LineageResourceRef {
  std::string resource_type{};
  std::string identifier{};
  std::optional<std::string> server_id{};
  std::optional<std::string> endpoint{};
};

struct LineageAction {
  std::string action{};
  std::optional<std::string> http_method{};
};

struct CredentialUse {
  std::optional<std::string> sct_id{};
  std::string secret_ref{};
  std::optional<std::string> backend{};
  std::optional<std::string> rmx_decision_id{};
  std::optional<std::string> apdp_decision_id{};
};

struct ContributingFeature {
  std::string name{};
  double value = 0;
  double baseline_median = 0;
  double baseline_p95 = 0;
  double contribution = 0;
};

struct AttemptedScope {
  std::vector<std::string> allowed_tools{};
  std::vector<ResourceMatcher> allowed_resources{};
  std::vector<std::string> allowed_intents{};
  uint32_t max_depth = 0;
  uint32_t time_budget_seconds = 0;
};

// ---- Payload records (field order is the JSON key order) ----

struct ExecutionStartedPayload {
  LineagePrincipal principal{};
  std::optional<std::string> intent_category{};
  std::optional<std::string> intent_objective{};
  std::optional<IntentProvenance> intent_provenance{};
  std::optional<std::string> goal_id{};
  std::optional<std::string> delegation_chain_id{};
  uint32_t depth = 0;
};

struct ToolCallObservedPayload {
  LineageResourceRef tool{};
  LineageAction action{};
  std::optional<std::string> decision{};
  std::optional<std::string> determining_policy{};
  std::optional<std::string> input_summary{};
  std::optional<std::string> arg_key_summary{};
  std::optional<uint64_t> duration_ms{};
};

struct ApiRequestObservedPayload {
  LineageResourceRef resource{};
  std::string method{};
  std::string path{};
  std::optional<uint16_t> response_status{};
  std::optional<CredentialUse> credential{};
  uint32_t fields_scrubbed = 0;
  uint32_t pii_redacted = 0;
  std::optional<uint64_t> duration_ms{};
};

struct PolicyDecisionMadePayload {
  std::string principal{};
  std::string action{};
  std::string resource{};
  std::string decision{};
  std::optional<std::string> reason{};
  std::vector<std::string> policies_evaluated{};  // left out of the JSON when empty
  std::vector<std::string> policies_matched{};    // left out of the JSON when empty
  std::optional<std::string> determining_policy{};
  std::optional<std::string> trust_state{};
  std::optional<std::string> delegation_chain_id{};
  std::optional<bool> intent_aligned{};
  std::optional<uint64_t> evaluation_ms{};
};

// A policy_decision_made payload that borrows its texts and lists, for writing it without
// copies; its JSON is that of the record it converts to.
struct PolicyDecisionMadeView {
  std::string_view principal{};
  std::string_view action{};
  std::string_view resource{};
  std::string_view decision{};
  std::optional<std::string_view> reason{};
  std::span<const std::string> policies_evaluated{};
  std::span<const std::string_view> policies_matched{};
  std::optional<std::string_view> determining_policy{};
  std::optional<std::string_view> trust_state{};
  std::optional<std::string_view> delegation_chain_id{};
  std::optional<bool> intent_aligned{};
  std::optional<uint64_t> evaluation_ms{};

  PolicyDecisionMadePayload to_payload() const;
};

struct AgentSpawnObservedPayload {
  LineagePrincipal spawned_agent{};
  LineagePrincipal spawner{};
  std::string child_execution_id{};
  std::optional<boost::json::value> delegation_scope{};
  std::optional<GrantedScope> granted_scope{};
  std::optional<std::string> reason{};
};

struct ExecutionCompletedPayload {
  uint64_t duration_ms = 0;
  uint32_t actions_taken = 0;
  uint32_t actions_denied = 0;
  std::vector<std::string> tools_used{};  // left out of the JSON when empty
  std::optional<std::string> outcome{};
};

struct ExecutionFailedPayload {
  std::optional<uint64_t> duration_ms{};
  std::string error{};
  std::optional<std::string> error_type{};
  bool policy_denied = false;
  std::optional<std::string> determining_policy{};
};

struct PlanObservedPayload {
  std::vector<std::string> intended_tools{};
  PlanKind plan_kind = PlanKind::Upfront;
  std::optional<std::string> rationale{};
};

struct TlsTerminateObservedPayload {
  std::string sni{};
  uint16_t port = 0;
  std::string backend_label{};
  std::string outcome{};
  std::optional<std::string> vault_request_id{};
  std::optional<std::string> chain_fingerprint{};
  bool cache_hit = false;
  std::optional<uint64_t> vault_sign_latency_ms{};
  uint64_t client_to_upstream_bytes = 0;
  uint64_t upstream_to_client_bytes = 0;
  uint64_t duration_ms = 0;
  std::optional<std::string> passthrough_reason{};
};

struct TlsHandlingUnavailablePayload {
  std::optional<std::string> sni{};
  std::optional<uint16_t> port{};
  std::optional<std::string> backend_label{};
  std::string outcome{};
  std::optional<std::string> reason{};
  std::optional<std::string> vault_request_id{};
};

struct CaChainRotatedPayload {
  std::string backend_label{};
  std::optional<std::string> old_chain_fingerprint{};
  std::string new_chain_fingerprint{};
  uint64_t leaf_cache_entries_purged = 0;
};

struct ExecutionQuarantinedPayload {
  std::string policy_id{};
  double anomaly_score = 0;
  double threshold = 0;
  UuidBytes model_version{};
  std::vector<ContributingFeature> contributing_features{};  // left out of the JSON when empty
  std::string reason{};
};

struct ExecutionResumedPayload {
  UuidBytes quarantined_event_id{};
  UuidBytes lifted_by{};
  std::string lift_reason{};
  std::optional<std::string> override_policy_id{};
};

struct LlmCallInterruptedPayload {
  std::string method{};
  std::string host{};
  std::string path{};
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t duration_ms = 0;
  std::string reason{};
  InterruptDisposition disposition = InterruptDisposition::Graceful;
};

struct ConnectTunnelKilledPayload {
  std::string session_id{};
  std::string reason{};
  TunnelKiller killed_by = TunnelKiller::KillSignal;
  bool was_active = false;
};

struct IntentInferredObservedPayload {
  std::string intent_objective{};
  IntentProvenance intent_provenance = IntentProvenance::Declared;
  LlmProvider provider = LlmProvider::OpenAi;
  std::string extraction_path{};
  uint64_t body_bytes_inspected = 0;
  bool pii_scrubbed = false;
};

struct ScopeViolationObservedPayload {
  UuidBytes parent_agent_id{};
  std::optional<UuidBytes> child_agent_id{};
  AttemptedScope attempted_scope{};
  GrantedScope parent_effective_scope{};
  std::vector<ScopeViolationKind> violations{};
  std::string reason{};
};

struct UngovernedRequestObservedPayload {
  std::string source{};
  std::optional<std::string> source_ip{};
  std::optional<std::string> requested_action{};
  boost::json::value scrubbed_headers{};
  std::string reason{};
  std::optional<std::string> details{};
};

struct AuditRecordObservedPayload {
  std::string event_type{};
  std::string tenant_id{};
  std::string actor_kind{};
  std::optional<UuidBytes> actor_id{};
  std::string actor_label{};
  std::string source_schema{};
  std::optional<std::string> source_table{};
  std::optional<UuidBytes> source_row_id{};
  std::string retention_class{};
  UtcTime occurred_at{};
  boost::json::value payload{};
};

// Shared by agent_trust_revoke_requested, governance_escalation_raised and
// governance_policy_observed.
struct GovernanceEffectPayload {
  std::string tenant_id{};
  std::string agent_id{};
  std::string policy_id{};
  std::string reason{};
};

struct GovernanceScopeAttenuatedPayload {
  std::string tenant_id{};
  std::string agent_id{};
  std::string policy_id{};
  std::string run_handle_id{};
  std::vector<std::string> narrowed_tools{};
  std::string reason{};
};

// One alternative per event kind, at the index of its code. Codes 19, 20 and 21 hold the same
// record type, so those alternatives are reached by index (std::get<19>, emplace<20>, ...).
using ExecutionEventPayload =
    std::variant<ExecutionStartedPayload, ToolCallObservedPayload, ApiRequestObservedPayload,
                 PolicyDecisionMadePayload, AgentSpawnObservedPayload, ExecutionCompletedPayload,
                 ExecutionFailedPayload, PlanObservedPayload, TlsTerminateObservedPayload,
                 TlsHandlingUnavailablePayload, CaChainRotatedPayload, ExecutionQuarantinedPayload,
                 ExecutionResumedPayload, LlmCallInterruptedPayload, ConnectTunnelKilledPayload,
                 IntentInferredObservedPayload, ScopeViolationObservedPayload,
                 UngovernedRequestObservedPayload, AuditRecordObservedPayload,
                 GovernanceEffectPayload, GovernanceEffectPayload, GovernanceEffectPayload,
                 GovernanceScopeAttenuatedPayload>;
static_assert(std::variant_size_v<ExecutionEventPayload> == kExecutionEventTypeCount);

// The index of the payload alternative that carries events of `type`.
constexpr size_t payload_index(ExecutionEventType type) {
  return static_cast<size_t>(type);
}

struct ExecutionEvent {
  std::string event_id{};  // "evt_" + random UUID, 40 characters
  std::string execution_id{};
  std::string agent_id{};
  // Header fields the emitter fills after building; they travel in memory only and are never
  // written out by the publisher.
  std::optional<std::string> parent_execution_id{};
  std::optional<std::string> root_execution_id{};
  std::optional<std::string> session_id{};
  std::optional<std::string> tenant_id{};
  std::optional<boost::json::object> attributes{};  // {"source": emitter name}
  UtcTime occurred_at{};
  ExecutionEventType event_type = ExecutionEventType::ExecutionStarted;
  // Always the alternative at payload_index(event_type).
  ExecutionEventPayload payload{};
};

// "evt_" followed by a new random version 4 UUID.
std::string new_event_id();

// The same text held in place, with no allocation.
struct EventIdText {
  char text[40];
  std::string_view view() const { return {text, sizeof text}; }
};
EventIdText new_event_id_text();

// An event of `type` with a fresh id, the current time and every optional field absent. Its
// payload is the default record of the same kind, for the caller to fill in.
ExecutionEvent new_execution_event(ExecutionEventType type, std::string_view execution_id,
                                   std::string_view agent_id);

// A policy_decision_made event carrying copies of the four texts; both lists are empty and
// every optional payload field is absent.
ExecutionEvent build_policy_decision_event(std::string_view execution_id, std::string_view agent_id,
                                           std::string_view principal, std::string_view action,
                                           std::string_view resource, std::string_view decision);

// A policy_decision_made event with a copy of the payload, made in `ev`, a
// default-constructed event (no copy of a finished event).
void make_policy_decision_event(ExecutionEvent& ev, std::string_view execution_id,
                                std::string_view agent_id, const PolicyDecisionMadeView& payload);

// Sets the attributes to {"source": source}.
void set_source_attribute(ExecutionEvent& ev, std::string_view source);

// A governance_scope_attenuated event that takes the payload over.
ExecutionEvent build_scope_attenuated_event(std::string_view execution_id,
                                            std::string_view agent_id,
                                            GovernanceScopeAttenuatedPayload payload);

// An agent_trust_revoke_requested event that takes the payload over.
ExecutionEvent build_trust_revoke_event(std::string_view execution_id, std::string_view agent_id,
                                        GovernanceEffectPayload payload);

// An event of a kind that carries a GovernanceEffectPayload (agent_trust_revoke_requested,
// governance_escalation_raised or governance_policy_observed), taking the payload over; any
// other kind gives a governance_policy_observed event.
ExecutionEvent build_governance_effect_event(ExecutionEventType type,
                                             std::string_view execution_id,
                                             std::string_view agent_id,
                                             GovernanceEffectPayload payload);

struct PayloadSerializeError {
  std::string message{};
};

// Appends the compact JSON object of a payload of a kind that always has one (the same text
// serialize_event_payload gives for it) to `out`.
void append_payload_json(const PolicyDecisionMadeView& payload, std::string& out);
void append_payload_json(const GovernanceEffectPayload& payload, std::string& out);
void append_payload_json(const GovernanceScopeAttenuatedPayload& payload, std::string& out);
// The same text escaped as the content of a JSON string (without quotes around it), as a log
// line carries it: what json::Appender::escaped() gives for the text above.
void append_payload_escaped(const PolicyDecisionMadeView& payload, json::Appender& out);
void append_payload_escaped(const GovernanceEffectPayload& payload, json::Appender& out);
void append_payload_escaped(const GovernanceScopeAttenuatedPayload& payload, json::Appender& out);

// Appends the payload's compact JSON object to `out` in one pass. Fails only on a value that
// has no JSON form: a date-time outside the four-digit years RFC 3339 allows, or an
// enumeration value outside its table. On failure `out` is restored to its length on entry.
Expected<void, PayloadSerializeError> serialize_event_payload(const ExecutionEventPayload& payload,
                                                              std::string& out);

}  // namespace qv::lineage
