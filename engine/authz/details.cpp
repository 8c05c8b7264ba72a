/*
 * Builds the JSON of a decision's details, and the engine's part of a request's Cedar context.
 * decision_details is the main path. When the inputs still carry engine keys, it first turns them
 * into an object (engine_keys_json) and merges that into the caller's context (assemble_context).
 * It then adds the request, Cedar, intent, quarantine, approval and enforcement groups to one
 * object. Nested objects and arrays are made in the context's storage, so inserting them into the
 * details moves them instead of copying. deferred_decision_details keeps the same inputs and runs
 * decision_details only when the object is first read.
 */
#include "engine/authz/details.h"

#include <cmath>

#include "base/uuid.h"
#include "engine/anomaly/cache.h"

namespace qv::engine::authz {

namespace {

// A NaN or infinite score or feature value is written as JSON null, because JSON text has no way
// to express a non-finite number.
boost::json::value number(double d) {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

// Copies each string into an array made in `sp`. With no storage given, the default one is used,
// as the delegation details do.
boost::json::array strings(const std::vector<std::string>& list,
                           boost::json::storage_ptr sp = {}) {
  boost::json::array a(std::move(sp));
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// An effect inside a list: its effect, class, policy and reason.
boost::json::object applied(const AppliedEffect& e, std::string_view cls,
                            const boost::json::storage_ptr& sp) {
  // Room for the four keys written below. `cls` names the list the effect sits in, such as
  // "side_effect" for an escalation or "allow_downgrade" for an observation.
  boost::json::object o(4, sp);
  o.emplace("effect", policy::fmt_enforcement_effect(e.effect));
  o.emplace("class", cls);
  o.emplace("policy_id", e.policy_id);
  o.emplace("reason", e.reason);
  return o;
}

}  // namespace

// Assigns rather than emplaces, so a key already in `d` is overwritten where it stands.
void add_request_group(boost::json::object& d, const AuthorizationRequest& request) {
  d["principal"] = request.principal;
  d["action"] = request.action;
  d["resource"] = request.resource;
}

void add_cedar_group(boost::json::object& d, const policy::PolicyEvaluationResult& evaluation) {
  // Nested values share the details' storage, so that inserting them moves instead of copying.
  const boost::json::storage_ptr& sp = d.storage();
  d["policies_evaluated"] = strings(evaluation.applicable_policies, sp);
  boost::json::array results(sp);
  results.reserve(evaluation.policy_evaluations.size());
  for (const auto& e : evaluation.policy_evaluations) {
    // A fresh object with distinct keys: emplace builds each value in place.
    boost::json::object o(8, sp);
    o.emplace("policy_id", e.policy_id);
    // policy_name and enforcement_effect are left out, not written as null, when the evaluation
    // has none. An entry therefore holds five to seven keys, and the room for eight covers them
    // all.
    if (e.policy_name) o.emplace("policy_name", *e.policy_name);
    o.emplace("applicable", e.applicable);
    o.emplace("decision", fmt_decision(e.decision));
    o.emplace("reason", e.reason);
    o.emplace("evaluation_time_ms", e.evaluation_time_ms);
    if (e.enforcement_effect) o.emplace("enforcement_effect", policy::fmt_enforcement_effect(*e.enforcement_effect));
    results.emplace_back(std::move(o));
  }
  d["policy_results"] = std::move(results);
}

namespace {

// A null `has_justification` gives the short form: three keys (objective, category, risk level).
// Otherwise justification and approval are added, for five keys, and `human_approved` is read only
// in that case.
boost::json::object intent_object(std::string_view objective, const IntentCategory& category,
                                  RiskLevel risk_level, const bool* has_justification,
                                  bool human_approved, boost::json::storage_ptr sp) {
  boost::json::object o(std::move(sp));
  o["objective"] = objective;
  o["category"] = fmt_intent_category(category);
  o["risk_level"] = fmt_risk_level(risk_level);
  if (has_justification != nullptr) {
    o["has_justification"] = *has_justification;
    o["human_approved"] = human_approved;
  }
  return o;
}

}  // namespace

boost::json::object intent_details(const IntentDeclaration& intent, bool short_form,
                                   boost::json::storage_ptr sp) {
  // Held in a local so that its address can be passed; it lives until the call that reads it
  // returns.
  const bool has_justification = intent.justification.has_value();
  return intent_object(intent.objective, intent.category, intent.risk_level,
                       short_form ? nullptr : &has_justification, intent.human_approved,
                       std::move(sp));
}

boost::json::object quarantine_details(const QuarantineEvidence& evidence,
                                       boost::json::storage_ptr sp) {
  boost::json::object o(std::move(sp));
  o["reason"] = evidence.reason;
  o["anomaly_score"] = number(evidence.anomaly_score);
  // Each feature object is made in the same storage as `o`, so moving it into the array and the
  // array into `o` does not copy.
  boost::json::array features(o.storage());
  for (const auto& f : evidence.contributing_features) {
    boost::json::object fo(o.storage());
    fo["name"] = f.name;
    fo["value"] = number(f.value);
    fo["baseline_median"] = number(f.baseline_median);
    fo["baseline_p95"] = number(f.baseline_p95);
    fo["contribution"] = number(f.contribution);
    features.emplace_back(std::move(fo));
  }
  o["contributing_features"] = std::move(features);
  // The key is always present: the model version's UUID text, or null when the evidence has none.
  if (evidence.model_version) {
    o["model_version"] = uuid_text(*evidence.model_version);
  } else {
    o["model_version"] = nullptr;
  }
  o["policy_id"] = evidence.policy_id;
  return o;
}

boost::json::object enforcement_details(const EnforcementOutcome& outcome,
                                        boost::json::storage_ptr sp) {
  boost::json::object o(std::move(sp));
  const boost::json::storage_ptr& s = o.storage();
  // Halt keys go at the top of the object. The gate and downgrade writes below use the same names,
  // but apply_enforcement_effects returns before setting a gate or downgrade whenever it sets a
  // halt.
  if (const auto& h = outcome.halt_decision) {
    o["effect"] = policy::fmt_enforcement_effect(h->effect);
    o["severity"] = effect_severity(h->effect);
    o["reason"] = h->reason;
    o["lift_required"] = h->lift_required;
    o["policy_id"] = h->policy_id;
  }
  // Every escalation record is listed under side_effects. Only those whose effect is Escalate are
  // also listed, with policy and reason alone, under escalations, and that array is left out when
  // it is empty.
  if (!outcome.escalations.empty()) {
    boost::json::array side_effects(s);
    boost::json::array escalations(s);
    for (const auto& e : outcome.escalations) {
      side_effects.emplace_back(applied(e, "side_effect", s));
      if (e.effect == EnforcementEffect::Escalate) {
        boost::json::object eo(s);
        eo["policy_id"] = e.policy_id;
        eo["reason"] = e.reason;
        escalations.emplace_back(std::move(eo));
      }
    }
    o["side_effects"] = std::move(side_effects);
    if (!escalations.empty()) o["escalations"] = std::move(escalations);
  }
  // A gate and a downgrade each write their own keys at the top; at most one is present.
  auto top = [&](const AppliedEffect& e, std::string_view cls) {
    o["effect"] = policy::fmt_enforcement_effect(e.effect);
    o["class"] = cls;
    o["severity"] = effect_severity(e.effect);
    o["policy_id"] = e.policy_id;
    o["reason"] = e.reason;
  };
  if (outcome.approval_gate) top(*outcome.approval_gate, "gate");
  if (outcome.allow_downgrade) top(*outcome.allow_downgrade, "allow_downgrade");
  // Observations carry the class "allow_downgrade", the same class as the top-level downgrade.
  if (!outcome.observations.empty()) {
    boost::json::array a(s);
    a.reserve(outcome.observations.size());
    for (const auto& e : outcome.observations) {
      a.emplace_back(applied(e, "allow_downgrade", s));
    }
    o["observations"] = std::move(a);
  }
  // Each attenuation keeps `narrowed` and `descendants_affected`, so a refused narrowing (narrowed
  // false, zero descendants) is reported beside the ones that took effect.
  if (!outcome.attenuations.empty()) {
    boost::json::array a(s);
    for (const auto& r : outcome.attenuations) {
      boost::json::object ro(s);
      ro["effect"] = policy::fmt_enforcement_effect(r.effect);
      ro["class"] = "allow_downgrade";
      ro["policy_id"] = r.policy_id;
      ro["reason"] = r.reason;
      ro["narrowed"] = r.narrowed;
      ro["descendants_affected"] = r.descendants_affected;
      a.emplace_back(std::move(ro));
    }
    o["attenuations"] = std::move(a);
  }
  return o;
}

// `caller` must hold an object. Erasing every engine key first means a caller cannot supply its
// own value for one of them. The keys engine_keys_json adds are all in that list, so after the
// erase each assignment appends at the end, in `added`'s order.
boost::json::value assemble_context(boost::json::value caller, boost::json::object added) {
  boost::json::object& ctx = caller.get_object();
  for (std::string_view key : kEngineContextKeys) ctx.erase(key);
  ctx.reserve(ctx.size() + added.size());
  for (auto& member : added) ctx[member.key()] = std::move(member.value());
  return caller;
}

boost::json::object engine_keys_json(EngineContextKeys keys, const boost::json::storage_ptr& sp) {
  // Nine is the most keys written: execution_id, parent_execution_id, execution_depth, session_id,
  // authority_class, the mode, agent, execution and context_enriched_by.
  boost::json::object ctx(sp);
  ctx.reserve(9);
  ctx.emplace("execution_id", std::move(keys.execution_id));
  if (const boost::json::string* parent = keys.parent_execution_id.if_string()) {
    // The depth is only ever 0 or 1: an empty parent id gives 0, and any other string gives 1. A
    // parent that is not a string leaves out both keys.
    const int depth = parent->empty() ? 0 : 1;
    ctx.emplace("parent_execution_id", std::move(keys.parent_execution_id));
    ctx.emplace("execution_depth", depth);
  }
  if (keys.session_id.is_string()) ctx.emplace("session_id", std::move(keys.session_id));
  boost::json::value authority(sp);
  // The authority is copied before the member is moved into `ctx`, because the default agent below
  // needs it too. Without an authority class, the agent gets "Constrained" and the context gets no
  // authority_class key.
  if (keys.authority_class.is_string()) {
    authority = keys.authority_class;
    ctx.emplace("authority_class", std::move(keys.authority_class));
  } else {
    authority = "Constrained";
  }
  const std::string_view mode = keys.greenfield ? "greenfield" : "brownfield";
  ctx.emplace("intent_enforcement_mode", mode);
  // An agent object taken from the keys is used as it is; the authority and mode are not written
  // into it.
  if (keys.agent) {
    ctx.emplace("agent", std::move(*keys.agent));
  } else {
    // The defaults are the same for every request: built once, copied into the storage.
    static const boost::json::object kDefaultAgent = anomaly::default_anomaly_context();
    boost::json::object agent(kDefaultAgent, sp);
    // The copy's authority_class and intent_enforcement_mode are set from this request, replacing
    // any default values for those keys.
    agent["authority_class"] = std::move(authority);
    agent["intent_enforcement_mode"] = mode;
    ctx.emplace("agent", std::move(agent));
  }
  boost::json::object execution(sp);
  // Without a declared intent, the execution object still carries all three keys (an empty
  // objective, "absent" provenance and false), so they are present on every request.
  if (keys.intent_objective.is_string()) {
    execution.emplace("intent_objective", std::move(keys.intent_objective));
    execution.emplace("intent_provenance", "declared");
    execution.emplace("intent_declared", true);
  } else {
    execution.emplace("intent_objective", "");
    execution.emplace("intent_provenance", "absent");
    execution.emplace("intent_declared", false);
  }
  ctx.emplace("execution", std::move(execution));
  ctx.emplace("context_enriched_by", "qv-apdp");
  return ctx;
}

boost::json::object decision_details(DecisionDetailsInputs in) {
  // Pending engine keys are built and merged now, in the context's own storage, so their cost
  // falls on the first build of the details.
  if (in.engine_keys) {
    boost::json::object added = engine_keys_json(std::move(*in.engine_keys), in.context.storage());
    in.context = assemble_context(std::move(in.context), std::move(added));
  }
  boost::json::object d(in.context.storage());
  // Twelve is the most top-level keys written: the three request keys, context, time, the two
  // Cedar keys, intent, quarantine, the two approval keys and enforcement.
  d.reserve(12);
  d["principal"] = std::move(in.principal);
  d["action"] = std::move(in.action);
  d["resource"] = std::move(in.resource);
  d["context"] = std::move(in.context);
  d["evaluation_time_ms"] = in.evaluation_time_ms;
  add_cedar_group(d, in.evaluation);
  if (const auto& intent = in.intent) {
    // Intent from the inputs always takes the five-key form. A missing intent is written as null
    // rather than left out.
    d["intent"] = intent_object(intent->objective, intent->category, intent->risk_level,
                                &intent->has_justification, intent->human_approved, d.storage());
  } else {
    d["intent"] = nullptr;
  }
  const EnforcementOutcome& outcome = in.outcome;
  // Quarantine evidence is reported only for a halt that carries it; resolve_halt_decision sets it
  // for a Quarantine effect.
  if (outcome.halt_decision && outcome.halt_decision->quarantine) {
    d["quarantine"] = quarantine_details(*outcome.halt_decision->quarantine, d.storage());
  }
  // The two approval keys appear together or not at all.
  if (in.approval_id) {
    d["escalation_required"] = true;
    d["approval_request_id"] = *in.approval_id;
  }
  // An empty outcome leaves the enforcement key out entirely.
  if (!outcome.empty()) d["enforcement"] = enforcement_details(outcome, d.storage());
  return d;
}

DeferredObject deferred_decision_details(DecisionDetailsInputs in) {
  // The inputs move into a heap-allocated source that the DeferredObject owns; decision_details
  // runs on them when the object is first read.
  auto pending = std::make_unique<PendingDecisionDetails>();
  pending->in = std::move(in);
  return DeferredObject(std::move(pending));
}

boost::json::object delegation_details(const delegation::DelegationValidationResult& result) {
  // Built in the default storage, since there is no details object here to share storage with.
  boost::json::object o;
  o["valid"] = result.is_valid;
  o["chain_depth"] = result.depth;
  o["errors"] = strings(result.errors);
  o["warnings"] = strings(result.warnings);
  return o;
}

}  // namespace qv::engine::authz
