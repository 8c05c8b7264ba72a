#pragma once
// Enforcement effects: what the annotated policies behind a deny make of it (a halt, an approval
// gate, a downgrade to Allow, or nothing), with their side effects: escalation and observation
// alerts, run-scope narrowing, quarantine marking and trust-revocation requests.
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/uuid.h"
#include "engine/anomaly/cache.h"
#include "engine/policy/policy_engine.h"
#include "engine/records.h"
#include "lineage/events.h"

namespace qv::engine::authz {

class AuthorizationService;
using policy::Decision;
using policy::EnforcementEffect;

// terminate 1, quarantine 2, sever_subtree 3, revoke 4, the others 0.
uint64_t effect_severity(EnforcementEffect effect);
bool is_halt_effect(EnforcementEffect effect);

struct AppliedEffect {
  std::string policy_id;
  std::string reason;
  EnforcementEffect effect;
};

struct AttenuationRecord {
  std::string policy_id;
  std::string reason;
  uint64_t descendants_affected = 0;
  bool narrowed = false;
  EnforcementEffect effect = EnforcementEffect::Attenuate;
};

struct QuarantineEvidence {
  std::string reason;
  std::vector<anomaly::ContributingFeature> contributing_features;
  std::string policy_id;
  double anomaly_score = 0;
  std::optional<UuidBytes> model_version;
};

struct HaltDecision {
  std::string policy_id;
  Decision decision = Decision::Terminate;
  std::string reason;
  std::optional<QuarantineEvidence> quarantine;
  std::string_view denial_reason;
  bool lift_required = false;
  EnforcementEffect effect;
};

struct EnforcementOutcome {
  std::optional<HaltDecision> halt_decision;
  std::optional<AppliedEffect> approval_gate;
  std::optional<AppliedEffect> allow_downgrade;
  std::vector<AppliedEffect> escalations;
  std::vector<AppliedEffect> observations;
  std::vector<AttenuationRecord> attenuations;

  bool empty() const {
    return !halt_decision && !approval_gate && !allow_downgrade && escalations.empty() &&
           observations.empty() && attenuations.empty();
  }
};

// Who a durable emit concerns: the tenant of the context and the request's agent, given as
// the agent id text (nothing when the principal is no agent).
struct EffectSubject {
  UuidBytes tenant_id{};
  UuidBytes agent_id{};
};
std::optional<EffectSubject> resolve_effect_subject(std::optional<std::string_view> agent_id,
                                                    const boost::json::value& context);

// The subject as the texts a durable emit writes (uuid_text of each id). A text already in
// that form is taken as it is, without the round trip through its bytes. Nothing exactly when
// resolve_effect_subject gives nothing.
struct EffectSubjectTexts {
  std::array<char, 36> tenant{};
  std::array<char, 36> agent{};
  std::string_view tenant_text() const { return {tenant.data(), tenant.size()}; }
  std::string_view agent_text() const { return {agent.data(), agent.size()}; }
};
std::optional<EffectSubjectTexts> resolve_effect_subject_texts(
    std::optional<std::string_view> agent_id, const boost::json::value& context);

inline constexpr std::size_t kMaxEffectReasonBytes = 2048;
inline constexpr std::size_t kMaxNarrowedTools = 256;

// Refuses an invalid payload with the first failing check's display text.
qv::Expected<void, std::string> validate_escalation_payload(
    const lineage::GovernanceEffectPayload& p);
qv::Expected<void, std::string> validate_observation_payload(
    const lineage::GovernanceEffectPayload& p);
qv::Expected<void, std::string> validate_attenuation_payload(
    const lineage::GovernanceScopeAttenuatedPayload& p);

// What the effects of one denied request share.
struct EffectInputs {
  const AuthorizationService& service;
  std::string_view execution_id;
  const policy::PolicyEvaluationResult& evaluation;
  const boost::json::value& context;  // the request's: the keys read are never the engine's
  const AuthorizationRequest& request;
  // The agent Cedar decided for (the request's principal read once); nothing for no agent.
  std::optional<std::string_view> agent_id;
};

// Runs every effect of the candidates (applicable entries whose decision is Deny) and works
// out the outcome. Never fails.
EnforcementOutcome apply_enforcement_effects(const EffectInputs& in);

// One record per applicable Attenuate deny policy, narrowing the request's run handle.
std::vector<AttenuationRecord> apply_attenuate_effect(const EffectInputs& in);

// The halt's side effect and its decision.
HaltDecision resolve_halt_decision(const EffectInputs& in, const std::string& policy_id,
                                   EnforcementEffect effect);

// Hands an event to the service's publisher and ignores the outcome.
void emit_lineage_event(const AuthorizationService& service, const lineage::ExecutionEvent& event);
// The same for an event left unbuilt (nothing) because the publisher drops events: it is
// reported dropped.
void emit_lineage_event(const AuthorizationService& service,
                        const std::optional<lineage::ExecutionEvent>& event);
// Whether the service's publisher drops every event at this moment, so that none need be built.
bool lineage_drops_events(const AuthorizationService& service);
// Whether the service's publisher reads the header fields of the events handed to it.
bool lineage_reads_headers(const AuthorizationService& service);

}  // namespace qv::engine::authz
