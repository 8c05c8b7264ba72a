/*
 * Writes execution event payloads as compact JSON and builds the events that carry them. One
 * overload of value per type writes that type, records and enumerations included, through a Writer
 * that tracks commas and can write every quote escaped so the JSON fits inside a JSON string.
 * field and nonempty_field fix each key's place and leave out absent optionals and certain empty
 * lists, in the order of the calls. serialize_event_payload visits the payload variant and, when
 * any value cannot be written, removes all it appended and returns the first error. The builders
 * give an event a new id and the current time, then put the payload for its type into the variant.
 */
#include "lineage/events.h"

#include <array>
#include <charconv>
#include <concepts>
#include <cstring>
#include <span>
#include <utility>

#include "base/json_write.h"

namespace qv::lineage {

namespace {

// Indexed by the numeric value of ExecutionEventType, so the order must follow the enumeration;
// fmt_event_type gives an empty text for a value past the end.
constexpr std::array<std::string_view, kExecutionEventTypeCount> kEventTypeTexts = {
    "execution_started",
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
    "governance_scope_attenuated",
};

// The default record of every kind, so a freshly built event never disagrees with its type.
template <size_t... I>
ExecutionEventPayload default_payload_impl(size_t index, std::index_sequence<I...>) {
  // The fold tests each index in turn and default-constructs only the alternative whose index
  // matches; for an index past the end nothing is emplaced and the first alternative's default
  // stays.
  ExecutionEventPayload payload;
  ((index == I ? (void)payload.template emplace<I>() : (void)0), ...);
  return payload;
}

// payload_index maps the event type to its alternative in the payload variant.
ExecutionEventPayload default_payload(ExecutionEventType type) {
  return default_payload_impl(payload_index(type),
                              std::make_index_sequence<kExecutionEventTypeCount>{});
}

// RFC 3339 has four-digit years only: 0000-01-01T00:00:00Z .. 9999-12-31T23:59:59Z.
const int64_t kMinRfc3339Seconds = days_from_civil(0, 1, 1) * 86400;
// The first second of year 10000 minus one gives 9999-12-31T23:59:59, the last second that four
// digits of year can show.
const int64_t kMaxRfc3339Seconds = days_from_civil(10000, 1, 1) * 86400 - 1;

// A member name of a payload: checked when compiled to be short snake_case, so that it is
// written as it is, without escaping.
class Key {
 public:
  // Bounding keys lets Writer::key reserve a fixed room before writing.
  static constexpr size_t kMaxBytes = 32;

  template <size_t N>
  consteval Key(const char (&text)[N]) : text_(text, N - 1) {  // NOLINT: implicit by design
    if (N - 1 == 0 || N - 1 > kMaxBytes) throw "payload key length out of range";
    for (char c : text_) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
        throw "payload key is not snake_case";
      }
    }
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// Compact JSON writer state. Keys and array elements are separated by one flag: after any
// closed container the enclosing one has at least one member, so the next one needs a comma.
// The text is written either as it is or escaped as the content of a JSON string, as a log
// line carries it: only the quotes and backslashes of keys and string values differ, since
// numbers, literals and punctuation need no escape.
class Writer {
 public:
  Writer(json::Appender& out, bool escaped) : out_(out), escaped_(escaped) {}

  json::Appender& out() { return out_; }

  // The separator, the quoted key and its colon in one append.
  void key(Key key) {
    const std::string_view k = key.text();
    // 6 extra bytes cover the worst case: one comma, two quotes each preceded by a backslash in
    // escaped mode (4), and the colon. With the key's 32 bytes at most, 38 always fits.
    char* w = out_.room(Key::kMaxBytes + 6);
    if (!first_) *w++ = ',';
    first_ = false;
    w = quote(w);
    std::memcpy(w, k.data(), k.size());
    w = quote(w + k.size());
    *w++ = ':';
    // Only the bytes actually written, up to w, are kept out of the room reserved.
    out_.commit(w);
  }
  // A quote around a text that needs no escape (ids, times).
  char* quote(char* w) const {
    // In escaped mode the quote becomes \" so it reads as part of the enclosing JSON string.
    if (escaped_) *w++ = '\\';
    *w++ = '"';
    return w;
  }
  void string(std::string_view s) {
    if (escaped_) {
      out_.escaped_string(s);
    } else {
      out_.string(s);
    }
  }
  void json_value(const boost::json::value& v) {
    if (escaped_) {
      out_.escaped_json(v);
    } else {
      out_.value(v);
    }
  }
  // Called before each array element: the first gets no comma, every later one does.
  void separate() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  void begin_object() {
    out_.push_back('{');
    // A new container has no member yet, so its first key or element gets no comma.
    first_ = true;
  }
  void end_object() {
    out_.push_back('}');
    // Closing a container makes it a member of the enclosing one, so the next sibling needs a
    // comma.
    first_ = false;
  }
  void begin_array() {
    out_.push_back('[');
    first_ = true;
  }
  void end_array() {
    out_.push_back(']');
    first_ = false;
  }

  // Only the first failure is kept; writing goes on so the output stays well-formed JSON.
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  std::optional<std::string>& error() { return error_; }

 private:
  json::Appender& out_;
  bool escaped_;
  bool first_ = true;
  std::optional<std::string> error_;
};

// ---- Scalar values ----

void value(Writer& w, std::string_view s) {
  w.string(s);
}

void value(Writer& w, bool b) {
  w.out().append(b ? "true" : "false");
}

template <std::unsigned_integral U>
requires(!std::same_as<U, bool>) void value(Writer& w, U n) {
  // 24 bytes exceed the 20 digits of the largest 64-bit value; bool is left out by the constraint
  // so it takes its own overload.
  char* p = w.out().room(24);
  w.out().commit(std::to_chars(p, p + 24, n).ptr);
}

void value(Writer& w, double d) {
  w.out().double_value(d);
}

void value(Writer& w, const UuidBytes& u) {
  // 40 bytes hold the 36-character UUID text and up to four quote bytes when escaped.
  char* p = w.out().room(40);
  p = w.quote(put_uuid_text(w.quote(p), u));
  w.out().commit(p);
}

void value(Writer& w, const UtcTime& t) {
  // Seconds outside the four-digit-year range, or a nanosecond count of a second or more, cannot
  // be formatted; the error is recorded and null is written in place of the value.
  if (t.seconds < kMinRfc3339Seconds || t.seconds > kMaxRfc3339Seconds || t.nanos > 999'999'999) {
    w.fail("date-time cannot be formatted as RFC 3339");
    w.out().append("null");
    return;
  }
  // Dates are rare in payloads: their text is made apart and copied.
  std::string text;
  format_rfc3339(text, t, UtcSuffix::Z);
  // The 4 extra bytes are the two quotes, each possibly preceded by a backslash.
  char* p = w.out().room(text.size() + 4);
  p = w.quote(p);
  std::memcpy(p, text.data(), text.size());
  w.out().commit(w.quote(p + text.size()));
}

void value(Writer& w, const boost::json::value& v) {
  w.json_value(v);
}

// Enumerations are written as their fixed texts; a value outside the table has no JSON form.
void enum_text(Writer& w, std::string_view text, std::string_view what) {
  // An empty text is how text_of reports a value outside its switch; the error names the field,
  // for example "invalid plan_kind value".
  if (text.empty()) {
    w.fail(std::string("invalid ").append(what).append(" value"));
    w.out().append("null");
    return;
  }
  value(w, text);
}

// Returns an empty text for any value the switch does not list, which enum_text turns into an
// error.
std::string_view text_of(IntentProvenance v) {
  switch (v) {
    case IntentProvenance::Declared:
      return "declared";
    case IntentProvenance::PluginDerived:
      return "plugin_derived";
    case IntentProvenance::ProxyInferred:
      return "proxy_inferred";
    case IntentProvenance::Absent:
      return "absent";
  }
  return {};
}

std::string_view text_of(PlanKind v) {
  switch (v) {
    case PlanKind::Upfront:
      return "upfront";
    case PlanKind::Incremental:
      return "incremental";
    case PlanKind::Inferred:
      return "inferred";
  }
  return {};
}

std::string_view text_of(LlmProvider v) {
  switch (v) {
    case LlmProvider::OpenAi:
      return "openai";
    case LlmProvider::Anthropic:
      return "anthropic";
    case LlmProvider::Bedrock:
      return "bedrock";
    case LlmProvider::Gemini:
      return "gemini";
    case LlmProvider::Unknown:
      return "unknown";
  }
  return {};
}

std::string_view text_of(InterruptDisposition v) {
  switch (v) {
    case InterruptDisposition::Graceful:
      return "graceful";
    case InterruptDisposition::ProxyHardKill:
      return "proxy_hard_kill";
  }
  return {};
}

std::string_view text_of(TunnelKiller v) {
  switch (v) {
    case TunnelKiller::KillSignal:
      return "kill_signal";
    case TunnelKiller::Operator:
      return "operator";
  }
  return {};
}

void value(Writer& w, IntentProvenance v) {
  enum_text(w, text_of(v), "intent_provenance");
}
void value(Writer& w, PlanKind v) {
  enum_text(w, text_of(v), "plan_kind");
}
void value(Writer& w, LlmProvider v) {
  enum_text(w, text_of(v), "provider");
}
void value(Writer& w, InterruptDisposition v) {
  enum_text(w, text_of(v), "disposition");
}
void value(Writer& w, TunnelKiller v) {
  enum_text(w, text_of(v), "killed_by");
}
void value(Writer& w, ScopeViolationKind v) {
  // The scope violation kind's text goes through the same empty check as the other enumerations.
  enum_text(w, fmt_scope_violation_kind(v), "scope violation kind");
}

// ---- Records, declared ahead of the generic helpers that reach them ----

void value(Writer& w, const ResourceMatcher& r);
// The record writers are declared before the list and field templates that call them, and defined
// afterwards.
void value(Writer& w, const GrantedScope& s);
void value(Writer& w, const AttemptedScope& s);
void value(Writer& w, const LineagePrincipal& p);
void value(Writer& w, const LineageResourceRef& r);
void value(Writer& w, const LineageAction& a);
void value(Writer& w, const CredentialUse& c);
void value(Writer& w, const ContributingFeature& f);

template <class T>
void value(Writer& w, std::span<const T> list) {
  w.begin_array();
  for (const auto& e : list) {
    w.separate();
    value(w, e);
  }
  w.end_array();
}

template <class T>
void value(Writer& w, const std::vector<T>& list) {
  // A vector is written through its span, so both forms give the same bytes.
  value(w, std::span<const T>(list));
}

template <class T>
void field(Writer& w, Key k, const T& v) {
  // Key, then value: the order of field calls in a record is the order of keys in the JSON.
  w.key(k);
  value(w, v);
}

// An absent optional leaves the key out; it is never written as null.
template <class T>
void field(Writer& w, Key k, const std::optional<T>& v) {
  // Chosen over the plain overload for any optional, so an absent value writes neither key nor
  // value.
  if (v) field(w, k, *v);
}

// The lists that are left out when empty.
template <class List>
void nonempty_field(Writer& w, Key k, const List& v) {
  // Used only for lists whose absence and emptiness mean the same; other lists are written even
  // when empty.
  if (!v.empty()) field(w, k, v);
}

void value(Writer& w, const ResourceMatcher& r) {
  w.begin_object();
  field(w, "matcher", r.matcher);
  w.end_object();
}

// A granted scope writes the five members an attempted scope has, then its deadline, parent run
// handle and depth.
void value(Writer& w, const GrantedScope& s) {
  w.begin_object();
  field(w, "allowed_tools", s.allowed_tools);
  field(w, "allowed_resources", s.allowed_resources);
  field(w, "allowed_intents", s.allowed_intents);
  field(w, "max_depth", s.max_depth);
  field(w, "time_budget_seconds", s.time_budget_seconds);
  field(w, "deadline", s.deadline);
  field(w, "parent_run_handle_id", s.parent_run_handle_id);
  field(w, "depth", s.depth);
  w.end_object();
}

void value(Writer& w, const AttemptedScope& s) {
  w.begin_object();
  field(w, "allowed_tools", s.allowed_tools);
  field(w, "allowed_resources", s.allowed_resources);
  field(w, "allowed_intents", s.allowed_intents);
  field(w, "max_depth", s.max_depth);
  field(w, "time_budget_seconds", s.time_budget_seconds);
  w.end_object();
}

void value(Writer& w, const LineagePrincipal& p) {
  w.begin_object();
  field(w, "principal_type", p.principal_type);
  field(w, "id", p.id);
  field(w, "idp", p.idp);
  field(w, "role", p.role);
  field(w, "slug", p.slug);
  field(w, "name", p.name);
  w.end_object();
}

void value(Writer& w, const LineageResourceRef& r) {
  w.begin_object();
  field(w, "resource_type", r.resource_type);
  field(w, "identifier", r.identifier);
  field(w, "server_id", r.server_id);
  field(w, "endpoint", r.endpoint);
  w.end_object();
}

void value(Writer& w, const LineageAction& a) {
  w.begin_object();
  field(w, "action", a.action);
  field(w, "http_method", a.http_method);
  w.end_object();
}

void value(Writer& w, const CredentialUse& c) {
  w.begin_object();
  field(w, "sct_id", c.sct_id);
  field(w, "secret_ref", c.secret_ref);
  field(w, "backend", c.backend);
  field(w, "rmx_decision_id", c.rmx_decision_id);
  field(w, "apdp_decision_id", c.apdp_decision_id);
  w.end_object();
}

void value(Writer& w, const ContributingFeature& f) {
  w.begin_object();
  field(w, "name", f.name);
  field(w, "value", f.value);
  field(w, "baseline_median", f.baseline_median);
  field(w, "baseline_p95", f.baseline_p95);
  field(w, "contribution", f.contribution);
  w.end_object();
}

// ---- Payload records ----

void value(Writer& w, const ExecutionStartedPayload& p) {
  // Every payload writer opens an object and writes its members in a fixed order, so equal
  // payloads give equal bytes.
  w.begin_object();
  field(w, "principal", p.principal);
  field(w, "intent_category", p.intent_category);
  field(w, "intent_objective", p.intent_objective);
  field(w, "intent_provenance", p.intent_provenance);
  field(w, "goal_id", p.goal_id);
  field(w, "delegation_chain_id", p.delegation_chain_id);
  field(w, "depth", p.depth);
  w.end_object();
}

void value(Writer& w, const ToolCallObservedPayload& p) {
  w.begin_object();
  field(w, "tool", p.tool);
  field(w, "action", p.action);
  field(w, "decision", p.decision);
  field(w, "determining_policy", p.determining_policy);
  field(w, "input_summary", p.input_summary);
  field(w, "arg_key_summary", p.arg_key_summary);
  field(w, "duration_ms", p.duration_ms);
  w.end_object();
}

void value(Writer& w, const ApiRequestObservedPayload& p) {
  w.begin_object();
  field(w, "resource", p.resource);
  field(w, "method", p.method);
  field(w, "path", p.path);
  field(w, "response_status", p.response_status);
  field(w, "credential", p.credential);
  field(w, "fields_scrubbed", p.fields_scrubbed);
  field(w, "pii_redacted", p.pii_redacted);
  field(w, "duration_ms", p.duration_ms);
  w.end_object();
}

// The record and its borrowing form are written by the same code, so that both give the
// same bytes for the same values.
template <class P>
requires std::same_as<P, PolicyDecisionMadePayload> || std::same_as<P, PolicyDecisionMadeView>
void value(Writer& w, const P& p) {
  w.begin_object();
  field(w, "principal", p.principal);
  field(w, "action", p.action);
  field(w, "resource", p.resource);
  field(w, "decision", p.decision);
  field(w, "reason", p.reason);
  // The policy lists are left out when empty, not written as [].
  nonempty_field(w, "policies_evaluated", p.policies_evaluated);
  nonempty_field(w, "policies_matched", p.policies_matched);
  field(w, "determining_policy", p.determining_policy);
  field(w, "trust_state", p.trust_state);
  field(w, "delegation_chain_id", p.delegation_chain_id);
  field(w, "intent_aligned", p.intent_aligned);
  field(w, "evaluation_ms", p.evaluation_ms);
  w.end_object();
}

void value(Writer& w, const AgentSpawnObservedPayload& p) {
  w.begin_object();
  field(w, "spawned_agent", p.spawned_agent);
  field(w, "spawner", p.spawner);
  field(w, "child_execution_id", p.child_execution_id);
  field(w, "delegation_scope", p.delegation_scope);
  field(w, "granted_scope", p.granted_scope);
  field(w, "reason", p.reason);
  w.end_object();
}

void value(Writer& w, const ExecutionCompletedPayload& p) {
  w.begin_object();
  field(w, "duration_ms", p.duration_ms);
  field(w, "actions_taken", p.actions_taken);
  field(w, "actions_denied", p.actions_denied);
  nonempty_field(w, "tools_used", p.tools_used);
  field(w, "outcome", p.outcome);
  w.end_object();
}

void value(Writer& w, const ExecutionFailedPayload& p) {
  w.begin_object();
  field(w, "duration_ms", p.duration_ms);
  field(w, "error", p.error);
  field(w, "error_type", p.error_type);
  field(w, "policy_denied", p.policy_denied);
  field(w, "determining_policy", p.determining_policy);
  w.end_object();
}

void value(Writer& w, const PlanObservedPayload& p) {
  w.begin_object();
  field(w, "intended_tools", p.intended_tools);
  field(w, "plan_kind", p.plan_kind);
  field(w, "rationale", p.rationale);
  w.end_object();
}

void value(Writer& w, const TlsTerminateObservedPayload& p) {
  w.begin_object();
  field(w, "sni", p.sni);
  field(w, "port", p.port);
  field(w, "backend_label", p.backend_label);
  field(w, "outcome", p.outcome);
  field(w, "vault_request_id", p.vault_request_id);
  field(w, "chain_fingerprint", p.chain_fingerprint);
  field(w, "cache_hit", p.cache_hit);
  field(w, "vault_sign_latency_ms", p.vault_sign_latency_ms);
  field(w, "client_to_upstream_bytes", p.client_to_upstream_bytes);
  field(w, "upstream_to_client_bytes", p.upstream_to_client_bytes);
  field(w, "duration_ms", p.duration_ms);
  field(w, "passthrough_reason", p.passthrough_reason);
  w.end_object();
}

void value(Writer& w, const TlsHandlingUnavailablePayload& p) {
  w.begin_object();
  field(w, "sni", p.sni);
  field(w, "port", p.port);
  field(w, "backend_label", p.backend_label);
  field(w, "outcome", p.outcome);
  field(w, "reason", p.reason);
  field(w, "vault_request_id", p.vault_request_id);
  w.end_object();
}

void value(Writer& w, const CaChainRotatedPayload& p) {
  w.begin_object();
  field(w, "backend_label", p.backend_label);
  field(w, "old_chain_fingerprint", p.old_chain_fingerprint);
  field(w, "new_chain_fingerprint", p.new_chain_fingerprint);
  field(w, "leaf_cache_entries_purged", p.leaf_cache_entries_purged);
  w.end_object();
}

void value(Writer& w, const ExecutionQuarantinedPayload& p) {
  w.begin_object();
  field(w, "policy_id", p.policy_id);
  field(w, "anomaly_score", p.anomaly_score);
  field(w, "threshold", p.threshold);
  field(w, "model_version", p.model_version);
  // Contributing features are left out when there are none.
  nonempty_field(w, "contributing_features", p.contributing_features);
  field(w, "reason", p.reason);
  w.end_object();
}

void value(Writer& w, const ExecutionResumedPayload& p) {
  w.begin_object();
  field(w, "quarantined_event_id", p.quarantined_event_id);
  field(w, "lifted_by", p.lifted_by);
  field(w, "lift_reason", p.lift_reason);
  field(w, "override_policy_id", p.override_policy_id);
  w.end_object();
}

void value(Writer& w, const LlmCallInterruptedPayload& p) {
  w.begin_object();
  field(w, "method", p.method);
  field(w, "host", p.host);
  field(w, "path", p.path);
  field(w, "bytes_sent", p.bytes_sent);
  field(w, "bytes_received", p.bytes_received);
  field(w, "duration_ms", p.duration_ms);
  field(w, "reason", p.reason);
  field(w, "disposition", p.disposition);
  w.end_object();
}

void value(Writer& w, const ConnectTunnelKilledPayload& p) {
  w.begin_object();
  field(w, "session_id", p.session_id);
  field(w, "reason", p.reason);
  field(w, "killed_by", p.killed_by);
  field(w, "was_active", p.was_active);
  w.end_object();
}

void value(Writer& w, const IntentInferredObservedPayload& p) {
  w.begin_object();
  field(w, "intent_objective", p.intent_objective);
  field(w, "intent_provenance", p.intent_provenance);
  field(w, "provider", p.provider);
  field(w, "extraction_path", p.extraction_path);
  field(w, "body_bytes_inspected", p.body_bytes_inspected);
  field(w, "pii_scrubbed", p.pii_scrubbed);
  w.end_object();
}

void value(Writer& w, const ScopeViolationObservedPayload& p) {
  w.begin_object();
  field(w, "parent_agent_id", p.parent_agent_id);
  field(w, "child_agent_id", p.child_agent_id);
  field(w, "attempted_scope", p.attempted_scope);
  field(w, "parent_effective_scope", p.parent_effective_scope);
  field(w, "violations", p.violations);
  field(w, "reason", p.reason);
  w.end_object();
}

void value(Writer& w, const UngovernedRequestObservedPayload& p) {
  w.begin_object();
  field(w, "source", p.source);
  field(w, "source_ip", p.source_ip);
  field(w, "requested_action", p.requested_action);
  field(w, "scrubbed_headers", p.scrubbed_headers);
  field(w, "reason", p.reason);
  field(w, "details", p.details);
  w.end_object();
}

void value(Writer& w, const AuditRecordObservedPayload& p) {
  w.begin_object();
  field(w, "event_type", p.event_type);
  field(w, "tenant_id", p.tenant_id);
  field(w, "actor_kind", p.actor_kind);
  field(w, "actor_id", p.actor_id);
  field(w, "actor_label", p.actor_label);
  field(w, "source_schema", p.source_schema);
  field(w, "source_table", p.source_table);
  field(w, "source_row_id", p.source_row_id);
  field(w, "retention_class", p.retention_class);
  field(w, "occurred_at", p.occurred_at);
  // The nested payload is written as JSON through the writer's current mode.
  field(w, "payload", p.payload);
  w.end_object();
}

void value(Writer& w, const GovernanceEffectPayload& p) {
  w.begin_object();
  field(w, "tenant_id", p.tenant_id);
  field(w, "agent_id", p.agent_id);
  field(w, "policy_id", p.policy_id);
  field(w, "reason", p.reason);
  w.end_object();
}

void value(Writer& w, const GovernanceScopeAttenuatedPayload& p) {
  w.begin_object();
  field(w, "tenant_id", p.tenant_id);
  field(w, "agent_id", p.agent_id);
  field(w, "policy_id", p.policy_id);
  field(w, "run_handle_id", p.run_handle_id);
  field(w, "narrowed_tools", p.narrowed_tools);
  field(w, "reason", p.reason);
  w.end_object();
}

}  // namespace

std::string_view fmt_event_type(ExecutionEventType type) {
  size_t i = static_cast<size_t>(type);
  // Out-of-range values give an empty text, not a read past the table.
  return i < kEventTypeTexts.size() ? kEventTypeTexts[i] : std::string_view{};
}

std::string new_event_id() {
  return std::string(new_event_id_text().view());
}

// The text is "evt_" and the 16 random UUID bytes as 32 lower-case hex digits, with dashes before
// bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 and 40 characters in all.
EventIdText new_event_id_text() {
  // Each byte's two lower-case hexadecimal digits, looked up at once.
  static constexpr auto kDigitPairs = [] {
    constexpr char kHex[] = "0123456789abcdef";
    // 256 byte values with two characters each make the 512 entries; the table is made once.
    std::array<char, 512> t{};
    for (size_t b = 0; b < 256; ++b) {
      t[2 * b] = kHex[b >> 4];
      t[2 * b + 1] = kHex[b & 0xf];
    }
    return t;
  }();
  const UuidBytes u = uuid_v4_bytes();
  EventIdText id{{'e', 'v', 't', '_'}};
  char* p = id.text + 4;
  for (size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    // The byte value, widened to size_t, picks its two-character pair, so each byte costs one
    // copy.
    std::memcpy(p, &kDigitPairs[2 * size_t{u[i]}], 2);
    p += 2;
  }
  return id;
}

namespace {

// Makes `ev` the header of a new event; its payload is left as it is.
void set_header(ExecutionEvent& ev, ExecutionEventType type, std::string_view execution_id,
                std::string_view agent_id) {
  // Each call makes a fresh id and reads the clock, so two events built one after the other never
  // share an id.
  ev.event_id = new_event_id();
  ev.execution_id.assign(execution_id);
  ev.agent_id.assign(agent_id);
  ev.occurred_at = UtcTime::now();
  ev.event_type = type;
}

// The header of a new event; its payload is still the default of the first kind.
ExecutionEvent event_header(ExecutionEventType type, std::string_view execution_id,
                            std::string_view agent_id) {
  // A default-constructed event, so its payload is the first alternative until a caller replaces
  // it.
  ExecutionEvent ev;
  set_header(ev, type, execution_id, agent_id);
  return ev;
}

}  // namespace

ExecutionEvent new_execution_event(ExecutionEventType type, std::string_view execution_id,
                                   std::string_view agent_id) {
  ExecutionEvent ev = event_header(type, execution_id, agent_id);
  // Only a type with a payload alternative gets that alternative's default; otherwise the header's
  // default payload stays.
  if (payload_index(type) < kExecutionEventTypeCount) ev.payload = default_payload(type);
  return ev;
}

void make_policy_decision_event(ExecutionEvent& ev, std::string_view execution_id,
                                std::string_view agent_id, const PolicyDecisionMadeView& payload) {
  // Reusing ev overwrites its header and payload; its other members, such as attributes, keep
  // their values.
  constexpr auto kType = ExecutionEventType::PolicyDecisionMade;
  set_header(ev, kType, execution_id, agent_id);
  // The view's borrowed texts are copied into an owned payload, so ev does not depend on the view
  // after return.
  ev.payload.emplace<payload_index(kType)>(payload.to_payload());
}

ExecutionEvent build_policy_decision_event(std::string_view execution_id, std::string_view agent_id,
                                           std::string_view principal, std::string_view action,
                                           std::string_view resource, std::string_view decision) {
  // Members of the view other than the four texts keep their defaults.
  ExecutionEvent ev;
  make_policy_decision_event(ev, execution_id, agent_id,
                             PolicyDecisionMadeView{principal, action, resource, decision});
  return ev;
}

void set_source_attribute(ExecutionEvent& ev, std::string_view source) {
  // One member: a table of one, without the lookup an insertion by key makes.
  auto& attributes = ev.attributes.emplace();
  attributes.reserve(1);
  // emplace on the optional replaces any earlier attributes with an empty table, so source ends up
  // as its only entry.
  attributes.emplace("source", boost::json::string_view(source.data(), source.size()));
}

ExecutionEvent build_scope_attenuated_event(std::string_view execution_id,
                                            std::string_view agent_id,
                                            GovernanceScopeAttenuatedPayload payload) {
  constexpr auto kType = ExecutionEventType::GovernanceScopeAttenuated;
  ExecutionEvent ev = event_header(kType, execution_id, agent_id);
  ev.payload.emplace<payload_index(kType)>(std::move(payload));
  return ev;
}

ExecutionEvent build_trust_revoke_event(std::string_view execution_id, std::string_view agent_id,
                                        GovernanceEffectPayload payload) {
  constexpr auto kType = ExecutionEventType::AgentTrustRevokeRequested;
  ExecutionEvent ev = event_header(kType, execution_id, agent_id);
  ev.payload.emplace<payload_index(kType)>(std::move(payload));
  return ev;
}

ExecutionEvent build_governance_effect_event(ExecutionEventType type,
                                             std::string_view execution_id,
                                             std::string_view agent_id,
                                             GovernanceEffectPayload payload) {
  using T = ExecutionEventType;
  // Any type other than the three governance types is changed to GovernancePolicyObserved, so the
  // event's type and its payload always agree.
  switch (type) {
    case T::AgentTrustRevokeRequested:
    case T::GovernanceEscalationRaised:
    case T::GovernancePolicyObserved:
      break;
    default:
      type = T::GovernancePolicyObserved;
  }
  ExecutionEvent ev = event_header(type, execution_id, agent_id);
  // The alternative index must be known when compiled, so each of the three types needs its own
  // emplace.
  switch (type) {
    case T::AgentTrustRevokeRequested:
      ev.payload.emplace<payload_index(T::AgentTrustRevokeRequested)>(std::move(payload));
      break;
    case T::GovernanceEscalationRaised:
      ev.payload.emplace<payload_index(T::GovernanceEscalationRaised)>(std::move(payload));
      break;
    default:
      ev.payload.emplace<payload_index(T::GovernancePolicyObserved)>(std::move(payload));
  }
  return ev;
}

PolicyDecisionMadePayload PolicyDecisionMadeView::to_payload() const {
  // An absent view stays absent; a present one is copied into an owned string.
  auto text = [](std::optional<std::string_view> v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return std::string(*v);
  };
  PolicyDecisionMadePayload p;
  p.principal.assign(principal);
  p.action.assign(action);
  p.resource.assign(resource);
  p.decision.assign(decision);
  p.reason = text(reason);
  p.policies_evaluated.assign(policies_evaluated.begin(), policies_evaluated.end());
  p.policies_matched.assign(policies_matched.begin(), policies_matched.end());
  p.determining_policy = text(determining_policy);
  p.trust_state = text(trust_state);
  p.delegation_chain_id = text(delegation_chain_id);
  p.intent_aligned = intent_aligned;
  p.evaluation_ms = evaluation_ms;
  return p;
}

void append_payload_json(const PolicyDecisionMadeView& payload, std::string& out) {
  // The appender adds to out after any text already there.
  json::Appender a(out);
  Writer w(a, false);
  value(w, payload);
}

void append_payload_json(const GovernanceEffectPayload& payload, std::string& out) {
  json::Appender a(out);
  Writer w(a, false);
  value(w, payload);
}

void append_payload_json(const GovernanceScopeAttenuatedPayload& payload, std::string& out) {
  json::Appender a(out);
  Writer w(a, false);
  value(w, payload);
}

void append_payload_escaped(const PolicyDecisionMadeView& payload, json::Appender& out) {
  // Every quote of keys and strings is escaped, so the result can be placed inside a JSON string
  // such as a log line.
  Writer w(out, true);
  value(w, payload);
}

void append_payload_escaped(const GovernanceEffectPayload& payload, json::Appender& out) {
  Writer w(out, true);
  value(w, payload);
}

void append_payload_escaped(const GovernanceScopeAttenuatedPayload& payload,
                            json::Appender& out) {
  Writer w(out, true);
  value(w, payload);
}

Expected<void, PayloadSerializeError> serialize_event_payload(const ExecutionEventPayload& payload,
                                                              std::string& out) {
  // The length before writing, kept so a failed write can be undone.
  const size_t start = out.size();
  std::optional<std::string> error;
  {
    // The appender and writer end with this block, before out is resized directly.
    json::Appender a(out);
    Writer w(a, false);
    std::visit([&w](const auto& record) { value(w, record); }, payload);
    error = std::move(w.error());
  }
  if (error) {
    // Everything this call appended is removed, so out keeps its earlier text and never holds half
    // a payload; for example, a date before year 0 writes null, and that null is dropped here.
    out.resize(start);
    return unexpected(PayloadSerializeError{std::move(*error)});
  }
  return {};
}

}  // namespace qv::lineage
