/*
 * Turns the enforcement effects of Cedar's denying policies into an outcome, and performs the side
 * work each effect calls for. apply_enforcement_effects gathers the applicable denying policies
 * and sends an event for each Escalate and each Observe one. It narrows the run handle for
 * Attenuate ones, then settles on one result: a halt (resolve_halt_decision), a plain deny, an
 * approval gate, or a downgrade to Allow. An effect's event is published (publish_effect_event)
 * only after the tenant and agent resolve from the agent id and context. Otherwise a warning is
 * logged, and the decision does not change.
 */
#include "engine/authz/effects.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "base/scratch.h"
#include "engine/authz/identity.h"
#include "engine/authz/service.h"

namespace qv::engine::authz {

namespace {

using log::DebugText;
using log::Level;

// The authorization target is used for anomaly-cache failures; each effect has its own target for
// its alert lines.
constexpr std::string_view kAuthzTarget = "qv_apdp::authz";
constexpr std::string_view kObserveTarget = "governance.enforcement.observe";
constexpr std::string_view kEscalateTarget = "governance.enforcement.escalate";
constexpr std::string_view kAttenuateTarget = "governance.enforcement.attenuate";
constexpr std::string_view kRevokeTarget = "governance.enforcement.revoke";
constexpr std::string_view kSeverTarget = "governance.enforcement.sever_subtree";

// The per-effect texts of the durable emit.
struct EmitTexts {
  EnforcementEffect effect;
  std::string_view target;
  std::string_view source;
  std::string_view unresolved;
  std::string_view invalid;
  std::string_view emitting;
  // The level of the line written when an event goes out; unresolved and invalid lines are always
  // written at Warn.
  Level emitting_level;
};

// Observe and Attenuate alert at Info; Escalate and Revoke alert at Warn.
constexpr EmitTexts kObserveTexts{
    EnforcementEffect::Observe, kObserveTarget, "qv-apdp.authz.observe",
    "Observe effect fired but tenant/agent UNRESOLVED — WITHHOLDING governance_policy_observed "
    "emit (fail-closed: never observe into the wrong tenant). SDK still surfaces the observation "
    "via details.enforcement.",
    "observation payload failed validation — WITHHOLDING durable emit (fail-closed); SDK still "
    "surfaces the observation",
    "Observe effect fired: emitting governance_policy_observed (monitor-mode alert) — additive to "
    "the decision; qv-apdp performs NO durable write",
    Level::Info};
constexpr EmitTexts kEscalateTexts{
    EnforcementEffect::Escalate, kEscalateTarget, "qv-apdp.authz.escalate",
    "Escalate effect fired but tenant/agent UNRESOLVED — WITHHOLDING governance_escalation_raised "
    "emit (fail-closed: never escalate into the wrong tenant). SDK still surfaces the escalation "
    "via details.enforcement.",
    "escalation payload failed validation — WITHHOLDING durable emit (fail-closed); SDK still "
    "surfaces the escalation",
    "Escalate effect fired: emitting governance_escalation_raised (SOC/HITL alert) — additive to "
    "the decision; qv-apdp performs NO durable write",
    Level::Warn};
constexpr EmitTexts kAttenuateTexts{
    EnforcementEffect::Attenuate, kAttenuateTarget, "qv-apdp.authz.attenuate",
    "Attenuate applied but tenant/agent UNRESOLVED — WITHHOLDING governance_scope_attenuated emit "
    "(fail-closed: never attenuate-emit cross-tenant). The narrowing itself is durably recorded; "
    "the SDK still surfaces the attenuation via details.enforcement.",
    "scope-attenuated payload failed validation — WITHHOLDING durable emit (fail-closed); the "
    "narrowing itself stands and the SDK still surfaces the attenuation",
    "Attenuate effect fired: emitting governance_scope_attenuated (run scope narrowed) — qv-apdp's "
    "durable write is the narrowing log; this event is the governance/audit notification",
    Level::Info};
constexpr EmitTexts kRevokeTexts{
    EnforcementEffect::Revoke, kRevokeTarget, "qv-apdp.authz.revoke",
    "Revoke effect fired but tenant/agent UNRESOLVED — WITHHOLDING agent.trust.revoke emit "
    "(fail-closed: never revoke into the wrong tenant). Returning Revoke decision so the SDK still "
    "ends the run + surfaces AgentRevokedError.",
    "",
    "Revoke effect fired: emitting agent.trust.revoke → qv-registry sets trust_state=Revoked "
    "(qv-apdp performs NO durable trust write)",
    Level::Warn};

// Each log helper checks the level first, so no fields are built for a line that would be dropped.
// The attenuate line has no effect or severity fields; the others include them.
void log_unresolved(const EmitTexts& t, std::string_view policy_id, std::string_view principal) {
  if (!log::enabled(Level::Warn, t.target)) return;
  if (t.effect == EnforcementEffect::Attenuate) {
    log::event(Level::Warn, t.target,
               {{"message", DebugText{t.unresolved}},
                {"policy_id", policy_id},
                {"root_principal", principal}});
    return;
  }
  log::event(Level::Warn, t.target,
             {{"message", DebugText{t.unresolved}},
              {"effect", policy::fmt_enforcement_effect(t.effect)},
              {"severity", effect_severity(t.effect)},
              {"policy_id", policy_id},
              {"root_principal", principal}});
}

void log_invalid(const EmitTexts& t, std::string_view policy_id, const std::string& error) {
  if (!log::enabled(Level::Warn, t.target)) return;
  log::event(Level::Warn, t.target,
             {{"message", DebugText{t.invalid}}, {"policy_id", policy_id}, {"error", error}});
}

// Only attenuation passes a run handle id, so only its line includes the handle among its fields.
void log_emitting(const EmitTexts& t, std::string_view policy_id, std::string_view agent,
                  std::string_view tenant, std::string_view event_id,
                  const std::string* run_handle_id) {
  if (!log::enabled(t.emitting_level, t.target)) return;
  if (run_handle_id != nullptr) {
    log::event(t.emitting_level, t.target,
               {{"message", DebugText{t.emitting}},
                {"effect", policy::fmt_enforcement_effect(t.effect)},
                {"severity", effect_severity(t.effect)},
                {"policy_id", policy_id},
                {"agent_id", agent},
                {"tenant_id", tenant},
                {"run_handle_id", *run_handle_id},
                {"event_id", event_id}});
    return;
  }
  log::event(t.emitting_level, t.target,
             {{"message", DebugText{t.emitting}},
              {"effect", policy::fmt_enforcement_effect(t.effect)},
              {"severity", effect_severity(t.effect)},
              {"policy_id", policy_id},
              {"agent_id", agent},
              {"tenant_id", tenant},
              {"event_id", event_id}});
}

std::string_view event_agent_text(const EffectInputs& in);

// Publishes the effect's event of `type` with `payload`, after the alert line. The log
// publisher is handed the record's parts; any other publisher the event `build` makes (taking
// the payload over), its header filled when the publisher reads it. No event is built when
// the publisher would drop it; the alert line then still names an id of its own, as the
// dropped event would have carried.
template <class Payload, class Build>
void publish_effect_event(const EffectInputs& in, const EmitTexts& t,
                          const EffectSubjectTexts& subject, std::string_view policy_id,
                          const std::string* run_handle_id, lineage::ExecutionEventType type,
                          const Payload& payload, Build&& build) {
  if (lineage_drops_events(in.service)) {
    if (log::enabled(t.emitting_level, t.target)) {
      log_emitting(t, policy_id, subject.agent_text(), subject.tenant_text(),
                   lineage::new_event_id_text().view(), run_handle_id);
    }
    // Counted as a drop, as emit_lineage_event also does for a missing event.
    in.service.lineage_publisher->dropped();
    return;
  }
  // The log publisher takes the header parts and the payload directly. No ExecutionEvent is built
  // and `build` is never called, so the payload is not moved from.
  if (lineage::LogPublisher* log = in.service.lineage_publisher->log_publisher()) {
    const lineage::EventIdText event_id = lineage::new_event_id_text();
    log_emitting(t, policy_id, subject.agent_text(), subject.tenant_text(), event_id.view(),
                 run_handle_id);
    log->publish_parts({type, event_id.view(), in.execution_id, event_agent_text(in)}, payload);
    return;
  }
  lineage::ExecutionEvent event = build();
  // Header fields are filled only for a publisher that reads them: the tenant, the request's
  // parent and session ids, the context's root_execution_id when string_member finds one, and the
  // source attribute.
  if (lineage_reads_headers(in.service)) {
    event.tenant_id.emplace(subject.tenant_text());
    event.parent_execution_id = in.request.parent_execution_id;
    event.session_id = in.request.session_id;
    if (auto root = string_member(in.context, "root_execution_id")) {
      event.root_execution_id.emplace(*root);
    }
    lineage::set_source_attribute(event, t.source);
  }
  // The alert line names the event's own id, so the log line and the published event can be
  // matched.
  log_emitting(t, policy_id, subject.agent_text(), subject.tenant_text(), event.event_id,
               run_handle_id);
  emit_lineage_event(in.service, event);
}

std::string_view event_agent_text(const EffectInputs& in) {
  // The event's agent is the agent id when there is one; otherwise it is the request's principal
  // text.
  return in.agent_id.value_or(in.request.principal);
}

// Texts of an effect payload that grew past this are given back when the lease ends.
void trim_effect_payload(lineage::GovernanceEffectPayload& payload) {
  // A text whose capacity has grown past 4096 bytes is swapped with an empty string to release its
  // memory. Smaller texts keep their room for the next emit on this thread.
  constexpr std::size_t kKeepBytes = 4096;
  for (std::string* text :
       {&payload.tenant_id, &payload.agent_id, &payload.policy_id, &payload.reason}) {
    if (text->capacity() > kKeepBytes) std::string().swap(*text);
  }
}
// The effect payload of this thread's, lent out so that its texts keep their room from one
// emit to the next.
using EffectPayloadLease = ThreadLease<lineage::GovernanceEffectPayload, trim_effect_payload>;

// Observe and Escalate: resolve, build, validate, publish.
void durable_effect_emit(const EffectInputs& in, const EmitTexts& t, std::string_view policy_id,
                         const std::string& reason) {
  // Without a resolved tenant and agent, nothing is emitted, though the caller still records the
  // effect in the outcome.
  const auto subject = resolve_effect_subject_texts(in.agent_id, in.context);
  if (!subject) {
    log_unresolved(t, policy_id, in.request.principal);
    return;
  }
  EffectPayloadLease lease;
  lineage::GovernanceEffectPayload& payload = lease.get();
  // assign reuses the capacity the leased strings kept from earlier emits on this thread.
  payload.tenant_id.assign(subject->tenant_text());
  payload.agent_id.assign(subject->agent_text());
  payload.policy_id.assign(policy_id);
  payload.reason.assign(reason);
  // Only Escalate and Observe texts reach here. Escalate validates as an escalation, and anything
  // else validates as an observation.
  const auto valid = t.effect == EnforcementEffect::Escalate
                         ? validate_escalation_payload(payload)
                         : validate_observation_payload(payload);
  if (!valid) {
    log_invalid(t, policy_id, valid.error());
    return;
  }
  const auto type = t.effect == EnforcementEffect::Escalate
                        ? lineage::ExecutionEventType::GovernanceEscalationRaised
                        : lineage::ExecutionEventType::GovernancePolicyObserved;
  // The builder moves the payload out of the lease. It runs only when an event must be built:
  // after validation, and when neither a dropping publisher nor a log publisher handles the event.
  publish_effect_event(in, t, *subject, policy_id, nullptr, type, payload, [&] {
    return lineage::build_governance_effect_event(type, in.execution_id, event_agent_text(in),
                                                  std::move(payload));
  });
}

// Like durable_effect_emit, but the payload is built fresh, names the run handle and the narrowed
// tools, and the alert line carries the handle.
void attenuate_emit(const EffectInputs& in, std::string_view policy_id, const std::string& reason,
                    const UuidBytes& handle_id, const std::vector<std::string>& tools) {
  const auto subject = resolve_effect_subject_texts(in.agent_id, in.context);
  if (!subject) {
    log_unresolved(kAttenuateTexts, policy_id, in.request.principal);
    return;
  }
  const std::string handle_text = uuid_text(handle_id);
  lineage::GovernanceScopeAttenuatedPayload payload{
      std::string(subject->tenant_text()), std::string(subject->agent_text()),
      std::string(policy_id), handle_text, tools, reason};
  // A payload that fails validation, such as one with more tools than kMaxNarrowedTools, is not
  // published. The narrowing the caller already made still stands.
  if (auto valid = validate_attenuation_payload(payload); !valid) {
    log_invalid(kAttenuateTexts, policy_id, valid.error());
    return;
  }
  publish_effect_event(in, kAttenuateTexts, *subject, policy_id, &handle_text,
                       lineage::ExecutionEventType::GovernanceScopeAttenuated, payload, [&] {
    return lineage::build_scope_attenuated_event(in.execution_id, event_agent_text(in),
                                                 std::move(payload));
  });
}

qv::Expected<void, std::string> validate_effect_payload(std::string_view word,
                                                        const lineage::GovernanceEffectPayload& p) {
  // Checks run in this order, and only the first failure is reported. For an escalation with both
  // an empty tenant and an empty reason, the error is "escalation tenant_id is empty".
  if (p.tenant_id.empty()) return qv::unexpected(fmt::format("{} tenant_id is empty", word));
  if (p.agent_id.empty()) return qv::unexpected(fmt::format("{} agent_id is empty", word));
  if (p.policy_id.empty()) return qv::unexpected(fmt::format("{} policy_id is empty", word));
  if (p.reason.empty()) return qv::unexpected(fmt::format("{} reason is empty", word));
  if (p.reason.size() > kMaxEffectReasonBytes) {
    return qv::unexpected(fmt::format("{} reason is {} bytes (max {})", word, p.reason.size(),
                                      kMaxEffectReasonBytes));
  }
  return {};
}

// The run handle named by the request's own context.
std::optional<UuidBytes> request_run_handle_id(const AuthorizationRequest& request) {
  // No run_handle_id in the context, or one that is not a UUID, gives no handle.
  const auto text = string_member(request.context, "run_handle_id");
  if (!text) return std::nullopt;
  return parse_uuid(*text);
}

void warn_attenuate(std::string_view message, std::string_view policy_id,
                    const std::string* handle_id) {
  if (!log::enabled(Level::Warn, kAttenuateTarget)) return;
  if (handle_id == nullptr) {
    log::event(Level::Warn, kAttenuateTarget,
               {{"message", DebugText{message}}, {"policy_id", policy_id}});
  } else {
    log::event(Level::Warn, kAttenuateTarget,
               {{"message", DebugText{message}}, {"policy_id", policy_id},
                {"handle_id", *handle_id}});
  }
}

// Copies `text` into `out` when it is a UUID exactly as uuid_text writes one: 36 characters,
// lower-case hexadecimal digits, hyphens at 8, 13, 18 and 23. Such a text parses (as a UUID
// and as a tenant) to the bytes whose text it is.
bool canonical_uuid_text(std::string_view text, std::array<char, 36>& out) {
  static constexpr auto kLowerHex = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("0123456789abcdef")) t[c] = true;
    return t;
  }();
  // A text of any other length is rejected before any index is read, so the fixed positions below
  // are in range.
  if (text.size() != out.size()) return false;
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  // `out` is written before the digit check. On a false return, each caller either writes all 36
  // characters again with write_uuid_text or gives up.
  std::memcpy(out.data(), text.data(), out.size());
  // Every other character a digit; no branch per character.
  bool digits = true;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // An upper-case digit fails here, so such a text goes to the parser; if it parses,
    // write_uuid_text writes it back in lower case.
    digits &= hyphen_place || kLowerHex[static_cast<unsigned char>(out[i])];
  }
  return digits;
}

// The text uuid_text gives, written into `out`.
void write_uuid_text(const UuidBytes& u, std::array<char, 36>& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  char* p = out.data();
  // Each byte gives two digits, and a hyphen comes before bytes 4, 6, 8 and 10. That puts the
  // hyphens after 8, 13, 18 and 23 characters, which is where canonical_uuid_text looks for them.
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kHex[u[i] >> 4];
    *p++ = kHex[u[i] & 0xf];
  }
}

std::string score_text(double score) {
  // Three decimals, so 0.87654 gives "0.877"; NaN is written as "NaN".
  return std::isnan(score) ? std::string("NaN") : fmt::format("{:.3f}", score);
}

}  // namespace

// The four effects named get 1 to 4, and every other effect gives 0.
uint64_t effect_severity(EnforcementEffect effect) {
  switch (effect) {
    case EnforcementEffect::Terminate:
      return 1;
    case EnforcementEffect::Quarantine:
      return 2;
    case EnforcementEffect::SeverSubtree:
      return 3;
    case EnforcementEffect::Revoke:
      return 4;
    default:
      return 0;
  }
}

bool is_halt_effect(EnforcementEffect effect) {
  // Relies on the enum's order: every effect whose tag is at most Revoke's is a halt.
  // apply_enforcement_effects also ranks halts by that same tag.
  return static_cast<uint8_t>(effect) <= static_cast<uint8_t>(EnforcementEffect::Revoke);
}

std::optional<EffectSubject> resolve_effect_subject(std::optional<std::string_view> agent_id,
                                                    const boost::json::value& context) {
  // Fails when the agent id is missing or not a UUID, or when the context gives no tenant text or
  // one that is not a tenant id.
  if (!agent_id) return std::nullopt;
  const auto agent = parse_uuid(*agent_id);
  if (!agent) return std::nullopt;
  const auto tenant_text = context_tenant_text(context);
  if (!tenant_text) return std::nullopt;
  const auto tenant = parse_tenant_id(*tenant_text);
  if (!tenant) return std::nullopt;
  return EffectSubject{*tenant, *agent};
}

std::optional<EffectSubjectTexts> resolve_effect_subject_texts(
    std::optional<std::string_view> agent_id, const boost::json::value& context) {
  if (!agent_id) return std::nullopt;
  EffectSubjectTexts texts;
  // A canonical text is copied without parsing; any other form is parsed and written out
  // canonically. Both paths give the same text for the same UUID.
  if (!canonical_uuid_text(*agent_id, texts.agent)) {
    const auto agent = parse_uuid(*agent_id);
    if (!agent) return std::nullopt;
    write_uuid_text(*agent, texts.agent);
  }
  const auto tenant_text = context_tenant_text(context);
  if (!tenant_text) return std::nullopt;
  if (!canonical_uuid_text(*tenant_text, texts.tenant)) {
    const auto tenant = parse_tenant_id(*tenant_text);
    if (!tenant) return std::nullopt;
    write_uuid_text(*tenant, texts.tenant);
  }
  return texts;
}

qv::Expected<void, std::string> validate_escalation_payload(
    const lineage::GovernanceEffectPayload& p) {
  return validate_effect_payload("escalation", p);
}

qv::Expected<void, std::string> validate_observation_payload(
    const lineage::GovernanceEffectPayload& p) {
  return validate_effect_payload("observation", p);
}

qv::Expected<void, std::string> validate_attenuation_payload(
    const lineage::GovernanceScopeAttenuatedPayload& p) {
  constexpr std::string_view word = "attenuation";
  if (p.tenant_id.empty()) return qv::unexpected(fmt::format("{} tenant_id is empty", word));
  if (p.agent_id.empty()) return qv::unexpected(fmt::format("{} agent_id is empty", word));
  if (p.policy_id.empty()) return qv::unexpected(fmt::format("{} policy_id is empty", word));
  if (p.run_handle_id.empty())
    return qv::unexpected(fmt::format("{} run_handle_id is empty", word));
  if (p.reason.empty()) return qv::unexpected(fmt::format("{} reason is empty", word));
  if (p.reason.size() > kMaxEffectReasonBytes) {
    return qv::unexpected(fmt::format("{} reason is {} bytes (max {})", word, p.reason.size(),
                                      kMaxEffectReasonBytes));
  }
  if (p.narrowed_tools.size() > kMaxNarrowedTools) {
    return qv::unexpected(fmt::format("{} narrowed_tools has {} entries (max {})", word,
                                      p.narrowed_tools.size(), kMaxNarrowedTools));
  }
  return {};
}

void emit_lineage_event(const AuthorizationService& service, const lineage::ExecutionEvent& event) {
  // The publisher's outcome never changes a decision.
  (void)service.lineage_publisher->emit(event);
}

void emit_lineage_event(const AuthorizationService& service,
                        const std::optional<lineage::ExecutionEvent>& event) {
  // A missing event is counted as dropped rather than emitted.
  if (event) {
    emit_lineage_event(service, *event);
  } else {
    service.lineage_publisher->dropped();
  }
}

bool lineage_drops_events(const AuthorizationService& service) {
  return service.lineage_publisher->drops_events();
}

bool lineage_reads_headers(const AuthorizationService& service) {
  return service.lineage_publisher->reads_headers();
}

std::vector<AttenuationRecord> apply_attenuate_effect(const EffectInputs& in) {
  // One record for each applicable Attenuate deny, whether narrowed or not;
  // apply_enforcement_effects treats each record that was not narrowed as a hard deny.
  std::vector<AttenuationRecord> records;
  // The outer optional says whether the handle has been read yet, and the inner one whether the
  // context named a valid handle. A request with no Attenuate deny never reads it.
  std::optional<std::optional<UuidBytes>> handle_id;  // read once, on the first policy
  for (const auto& entry : in.evaluation.policy_evaluations) {
    if (!entry.applicable || entry.decision != Decision::Deny ||
        entry.enforcement_effect != EnforcementEffect::Attenuate) {
      continue;
    }
    if (!handle_id) handle_id = request_run_handle_id(in.request);
    const std::string& policy_id = entry.policy_id;
    // A refusal records the policy with narrowed false and zero descendants, and emits nothing.
    auto refuse = [&](std::string_view reason) {
      records.push_back(AttenuationRecord{policy_id, std::string(reason), 0, false,
                                          EnforcementEffect::Attenuate});
    };
    if (!entry.attenuation_target) {
      warn_attenuate(
          "Attenuate forbid has NO narrowed-scope target (missing/unparseable @attenuate_* "
          "annotation) — contributing NO downgrade (fail-closed: stays a real deny)",
          policy_id, nullptr);
      refuse("attenuate declared without a parseable narrowed-scope target");
      continue;
    }
    subagent::RunHandleRegistry* registry = in.service.run_handle_registry.get();
    if (registry == nullptr || !*handle_id) {
      warn_attenuate(
          "Attenuate forbid but NO run_handle to narrow (no run_handle_id / no store) — "
          "contributing NO downgrade (fail-closed: stays a real deny)",
          policy_id, nullptr);
      refuse("attenuate with no run handle to narrow");
      continue;
    }
    const UuidBytes& id = **handle_id;
    const std::string handle_text = uuid_text(id);
    // The handle is looked up again for each policy, so a second Attenuate policy narrows from the
    // scope the first one left.
    auto lookup = registry->lookup_run_handle(id);
    auto* active = std::get_if<subagent::RunHandleActive>(&lookup);
    if (active == nullptr) {
      warn_attenuate(
          "Attenuate forbid but run_handle is missing/invalidated — contributing NO downgrade "
          "(fail-closed: stays a real deny)",
          policy_id, &handle_text);
      refuse("attenuate target run handle missing or invalidated");
      continue;
    }
    subagent::GrantedScope requested = active->handle.granted_scope;
    const auto& target = *entry.attenuation_target;
    std::vector<std::string> tools;
    // An AllowTools target keeps the granted tools it lists; any other kind removes them, keeping
    // the grant's order. With tools a, b and c granted, AllowTools listing a and z gives a, while
    // the other kind listing a gives b and c.
    for (const auto& tool : requested.allowed_tools) {
      bool listed = false;
      for (const auto& t : target.tools) listed = listed || t == tool;
      const bool keep =
          target.kind == policy::AttenuationTarget::Kind::AllowTools ? listed : !listed;
      if (keep) tools.push_back(tool);
    }
    requested.allowed_tools = std::move(tools);

    // The registry's answer decides the outcome: the handle is gone, the narrowing is refused, or
    // the scope is narrowed, with a count of descendant handles affected.
    auto narrowing = registry->attenuate_run_handle(id, requested);
    if (std::holds_alternative<subagent::RunHandleNarrowingNotFound>(narrowing)) {
      warn_attenuate("Attenuate narrow raced a handle removal — contributing NO downgrade "
                     "(fail-closed)",
                     policy_id, &handle_text);
      refuse("attenuate target run handle disappeared");
      continue;
    }
    if (std::holds_alternative<subagent::RunHandleNarrowingRefused>(narrowing)) {
      warn_attenuate(
          "Attenuate narrowed scope is NOT a strict subset of the current grant — REFUSED "
          "(fail-closed: never widen); stays a real deny",
          policy_id, &handle_text);
      refuse("attenuate narrowed scope would not be a strict subset");
      continue;
    }
    const auto& narrowed = std::get<subagent::RunHandleNarrowed>(narrowing);
    std::string reason = fmt::format(
        "Run scope narrowed by policy {} (enforcement_effect=attenuate); {} descendant handle(s) "
        "re-narrowed/invalidated",
        policy_id, narrowed.descendants_affected);
    // Emitted only after the narrowing has taken effect. A withheld emit leaves both the narrowing
    // and this record in place.
    attenuate_emit(in, policy_id, reason, id, narrowed.scope.allowed_tools);
    records.push_back(AttenuationRecord{policy_id, std::move(reason),
                                        narrowed.descendants_affected, true,
                                        EnforcementEffect::Attenuate});
  }
  return records;
}

HaltDecision resolve_halt_decision(const EffectInputs& in, const std::string& policy_id,
                                   EnforcementEffect effect) {
  HaltDecision d;
  d.policy_id = policy_id;
  d.effect = effect;
  switch (effect) {
    case EnforcementEffect::Quarantine: {
      // The quarantine decision stands whatever the cache does. Without a cache or a resolved
      // subject, the score is 0.0 and nothing is marked, and a failed mark is only logged.
      const auto subject = resolve_effect_subject(in.agent_id, in.context);
      anomaly::AnomalyCache* cache = in.service.anomaly_cache.get();
      std::shared_ptr<const anomaly::AnomalyState> state;
      if (cache != nullptr && subject) {
        state = cache->lookup_anomaly_state(subject->tenant_id, subject->agent_id);
      }
      const double score = state ? state->score : 0.0;
      if (cache != nullptr && subject) {
        if (auto error =
                cache->mark_quarantined(subject->tenant_id, subject->agent_id, policy_id, score);
            !error) {
          if (log::enabled(Level::Warn, kAuthzTarget)) {
            const std::string message =
                fmt::format("anomaly cache mark_quarantined failed: {}", error.error().message());
            log::event(Level::Warn, kAuthzTarget, {{"message", DebugText{message}}});
          }
        }
      }
      d.decision = Decision::Quarantine;
      d.reason = fmt::format("Agent quarantined by policy {} (anomaly_score={})", policy_id,
                             score_text(score));
      QuarantineEvidence evidence;
      evidence.reason = fmt::format("Quarantine forbid policy {} fired", policy_id);
      evidence.policy_id = policy_id;
      // Without cached state, the evidence keeps its default score, features and model version.
      if (state) {
        if (state->contributing_features) evidence.contributing_features = *state->contributing_features;
        evidence.anomaly_score = state->score;
        evidence.model_version = state->model_version;
      }
      d.quarantine = std::move(evidence);
      d.denial_reason = "quarantine";
      d.lift_required = true;
      break;
    }
    case EnforcementEffect::SeverSubtree: {
      // Sever only writes a log line. The line names the agent and tenant when they resolve, and
      // otherwise the request's principal.
      const auto subject = resolve_effect_subject(in.agent_id, in.context);
      if (log::enabled(Level::Warn, kSeverTarget)) {
        if (subject) {
          const std::string agent = uuid_text(subject->agent_id);
          const std::string tenant = uuid_text(subject->tenant_id);
          log::event(Level::Warn, kSeverTarget,
                     {{"message", DebugText{"SeverSubtree effect fired: SDK will collapse the "
                                            "spawn tree rooted at this agent (multi-agent "
                                            "containment)"}},
                      {"effect", policy::fmt_enforcement_effect(effect)},
                      {"severity", effect_severity(effect)},
                      {"policy_id", policy_id},
                      {"root_agent_id", agent},
                      {"tenant_id", tenant}});
        } else {
          log::event(Level::Warn, kSeverTarget,
                     {{"message", DebugText{"SeverSubtree effect fired (tenant/agent unresolved — "
                                            "audit line unattributed, NO durable write); SDK "
                                            "will collapse the spawn tree"}},
                      {"effect", policy::fmt_enforcement_effect(effect)},
                      {"severity", effect_severity(effect)},
                      {"policy_id", policy_id},
                      {"root_principal", in.request.principal}});
        }
      }
      d.decision = Decision::SeverSubtree;
      d.reason = fmt::format("Sub-agent spawn tree severed by policy {}", policy_id);
      d.denial_reason = "sever_subtree";
      d.lift_required = false;
      break;
    }
    case EnforcementEffect::Revoke: {
      d.decision = Decision::Revoke;
      d.reason = fmt::format("Agent trust revoked by policy {} (enforcement_effect=revoke)",
                             policy_id);
      d.denial_reason = "revoke";
      d.lift_required = true;
      // The decision is Revoke whether or not the event can be sent; an unresolved subject only
      // logs a warning and sends no event.
      const auto subject = resolve_effect_subject_texts(in.agent_id, in.context);
      if (!subject) {
        log_unresolved(kRevokeTexts, policy_id, in.request.principal);
        break;
      }
      lineage::GovernanceEffectPayload payload{std::string(subject->tenant_text()),
                                               std::string(subject->agent_text()), policy_id,
                                               d.reason};
      publish_effect_event(in, kRevokeTexts, *subject, policy_id, nullptr,
                           lineage::ExecutionEventType::AgentTrustRevokeRequested, payload, [&] {
        return lineage::build_trust_revoke_event(in.execution_id, event_agent_text(in),
                                                 std::move(payload));
      });
      break;
    }
    // Any tag that reaches here is treated as Terminate.
    default:  // Terminate
      d.decision = Decision::Terminate;
      d.reason = fmt::format("Execution terminated by policy {}", policy_id);
      d.denial_reason = "policy_terminate";
      d.lift_required = false;
      break;
  }
  return d;
}

namespace {

// The applicable policies that denied: the few of one decision.
using Candidates = InlineVector<const policy::PolicyEvaluation*, 16>;

// A monitor-mode policy must never make a decision more permissive than the same request
// without it. So a deny becomes Allow only where Cedar, over the whole policy set, satisfied
// a permit, failed on no forbid (the fail-closed guard would deny), and satisfied no forbid
// other than the candidates (the text-level selection can miss one). The candidates are all
// soft by now.
bool may_lift_deny(const policy::PolicyEvaluationResult& evaluation, const Candidates& candidates) {
  if (!evaluation.permit_satisfied || !evaluation.errored_forbids.empty()) return false;
  // A scan: the candidates are the few policies of one decision, and a set of them would cost
  // an allocation per candidate.
  for (const std::string& id : evaluation.satisfied_forbids) {
    if (std::none_of(candidates.begin(), candidates.end(),
                     [&](const policy::PolicyEvaluation* c) { return c->policy_id == id; })) {
      return false;
    }
  }
  return true;
}

}  // namespace

EnforcementOutcome apply_enforcement_effects(const EffectInputs& in) {
  EnforcementOutcome out;
  Candidates candidates;
  for (const auto& entry : in.evaluation.policy_evaluations) {
    // Only applicable policies that decided Deny take part. With none, the outcome is empty and
    // Cedar's decision stands as it is.
    if (entry.applicable && entry.decision == Decision::Deny) candidates.push_back(&entry);
  }
  if (candidates.empty()) return out;

  // Escalations and observations are emitted and recorded for every such candidate before any halt
  // is chosen. They go out even when a halt or a hard deny settles the request.
  for (const auto* c : candidates) {
    if (c->enforcement_effect != EnforcementEffect::Escalate) continue;
    std::string reason = fmt::format(
        "Agent action escalated to SOC/HITL by policy {} (enforcement_effect=escalate)",
        c->policy_id);
    durable_effect_emit(in, kEscalateTexts, c->policy_id, reason);
    // The escalation record is kept whether or not its event went out.
    out.escalations.push_back(AppliedEffect{c->policy_id, std::move(reason),
                                            EnforcementEffect::Escalate});
  }
  for (const auto* c : candidates) {
    if (c->enforcement_effect != EnforcementEffect::Observe) continue;
    std::string reason = fmt::format(
        "Agent action observed (monitor mode) by policy {} (enforcement_effect=observe)",
        c->policy_id);
    durable_effect_emit(in, kObserveTexts, c->policy_id, reason);
    out.observations.push_back(AppliedEffect{c->policy_id, std::move(reason),
                                             EnforcementEffect::Observe});
  }
  // Attenuations also run before the halt is chosen, so a run handle may be narrowed even when the
  // decision ends as a halt.
  out.attenuations = apply_attenuate_effect(in);
  // Policies whose narrowing was refused; below, their deny counts as hard.
  std::unordered_set<std::string_view> not_narrowed;
  for (const auto& r : out.attenuations) {
    if (!r.narrowed) not_narrowed.insert(r.policy_id);
  }

  const policy::PolicyEvaluation* halt = nullptr;
  // A hard deny cannot become Allow: a plain forbid with no effect, any halt, an escalation, or an
  // attenuation that did not narrow.
  bool any_hard = false;
  const policy::PolicyEvaluation* first_gate = nullptr;
  const policy::PolicyEvaluation* first_attenuate = nullptr;
  const policy::PolicyEvaluation* first_observe = nullptr;
  for (const auto* c : candidates) {
    if (!c->enforcement_effect) {
      any_hard = true;
      continue;
    }
    const EnforcementEffect e = *c->enforcement_effect;
    if (is_halt_effect(e)) {
      any_hard = true;
      // Highest tag wins; the later candidate wins a tie.
      if (halt == nullptr || static_cast<uint8_t>(e) >= static_cast<uint8_t>(*halt->enforcement_effect)) {
        halt = c;
      }
      continue;
    }
    switch (e) {
      case EnforcementEffect::Escalate:
        any_hard = true;
        break;
      case EnforcementEffect::RequireApproval:
        if (first_gate == nullptr) first_gate = c;
        break;
      case EnforcementEffect::Observe:
        if (first_observe == nullptr) first_observe = c;
        break;
      case EnforcementEffect::Attenuate:
        if (not_narrowed.contains(c->policy_id)) {
          any_hard = true;
        } else if (first_attenuate == nullptr) {
          first_attenuate = c;
        }
        break;
      // An effect of any other kind neither hardens the deny nor offers a downgrade.
      default:
        break;
    }
  }
  // A halt outranks everything else, so any gate or downgrade found above goes unused.
  if (halt != nullptr) {
    out.halt_decision = resolve_halt_decision(in, halt->policy_id, *halt->enforcement_effect);
    return out;
  }
  if (any_hard) return out;
  // A gate does not need Cedar to allow otherwise; a downgrade to Allow needs may_lift_deny to
  // hold.
  if (first_gate == nullptr && !may_lift_deny(in.evaluation, candidates)) return out;
  // Only one wins, in this order: the first gate, then the first narrowed attenuation, then the
  // first observation.
  if (first_gate != nullptr) {
    out.approval_gate = AppliedEffect{
        first_gate->policy_id,
        fmt::format("Action gated for human approval by policy {} "
                    "(enforcement_effect=require_approval)",
                    first_gate->policy_id),
        EnforcementEffect::RequireApproval};
  } else if (first_attenuate != nullptr) {
    out.allow_downgrade = AppliedEffect{
        first_attenuate->policy_id,
        fmt::format("Cedar Deny downgraded to Allow (run scope narrowed) by policy {} "
                    "(enforcement_effect=attenuate)",
                    first_attenuate->policy_id),
        EnforcementEffect::Attenuate};
  } else if (first_observe != nullptr) {
    out.allow_downgrade = AppliedEffect{
        first_observe->policy_id,
        fmt::format("Cedar Deny downgraded to Allow (monitor mode) by policy {} "
                    "(enforcement_effect=observe)",
                    first_observe->policy_id),
        EnforcementEffect::Observe};
  }
  return out;
}

}  // namespace qv::engine::authz
