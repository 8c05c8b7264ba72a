#include "engine/authz/details.h"

#include <cmath>

#include "base/uuid.h"

namespace qv::engine::authz {

namespace {

boost::json::value number(double d) {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

boost::json::array strings(const std::vector<std::string>& list,
                           boost::json::storage_ptr sp = {}) {
  boost::json::array a(std::move(sp));
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

boost::json::object applied(const AppliedEffect& e, std::string_view cls, bool with_severity) {
  boost::json::object o;
  o["effect"] = policy::fmt_enforcement_effect(e.effect);
  o["class"] = cls;
  if (with_severity) o["severity"] = effect_severity(e.effect);
  o["policy_id"] = e.policy_id;
  o["reason"] = e.reason;
  return o;
}

}  // namespace

void add_request_group(boost::json::object& d, const AuthorizationRequest& request) {
  d["principal"] = request.principal;
  d["action"] = request.action;
  d["resource"] = request.resource;
}

void add_cedar_group(boost::json::object& d, const policy::PolicyEvaluationResult& evaluation) {
  // Nested values share the details' storage, so that inserting them moves instead of copying.
  d["policies_evaluated"] = strings(evaluation.applicable_policies, d.storage());
  boost::json::array results(d.storage());
  results.reserve(evaluation.policy_evaluations.size());
  for (const auto& e : evaluation.policy_evaluations) {
    // A fresh object with distinct keys: emplace builds each value in place.
    boost::json::object o(8, d.storage());
    o.emplace("policy_id", e.policy_id);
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

boost::json::object intent_details(const IntentDeclaration& intent, bool short_form) {
  boost::json::object o;
  o["objective"] = intent.objective;
  o["category"] = fmt_intent_category(intent.category);
  o["risk_level"] = fmt_risk_level(intent.risk_level);
  if (!short_form) {
    o["has_justification"] = intent.justification.has_value();
    o["human_approved"] = intent.human_approved;
  }
  return o;
}

boost::json::object quarantine_details(const QuarantineEvidence& evidence) {
  boost::json::object o;
  o["reason"] = evidence.reason;
  o["anomaly_score"] = number(evidence.anomaly_score);
  boost::json::array features;
  for (const auto& f : evidence.contributing_features) {
    boost::json::object fo;
    fo["name"] = f.name;
    fo["value"] = number(f.value);
    fo["baseline_median"] = number(f.baseline_median);
    fo["baseline_p95"] = number(f.baseline_p95);
    fo["contribution"] = number(f.contribution);
    features.emplace_back(std::move(fo));
  }
  o["contributing_features"] = std::move(features);
  if (evidence.model_version) {
    o["model_version"] = uuid_text(*evidence.model_version);
  } else {
    o["model_version"] = nullptr;
  }
  o["policy_id"] = evidence.policy_id;
  return o;
}

boost::json::object enforcement_details(const EnforcementOutcome& outcome) {
  boost::json::object o;
  if (const auto& h = outcome.halt_decision) {
    o["effect"] = policy::fmt_enforcement_effect(h->effect);
    o["severity"] = effect_severity(h->effect);
    o["reason"] = h->reason;
    o["lift_required"] = h->lift_required;
    o["policy_id"] = h->policy_id;
  }
  if (!outcome.escalations.empty()) {
    boost::json::array side_effects;
    boost::json::array escalations;
    for (const auto& e : outcome.escalations) {
      side_effects.emplace_back(applied(e, "side_effect", false));
      if (e.effect == EnforcementEffect::Escalate) {
        boost::json::object eo;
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
    for (auto& [k, v] : applied(e, cls, true)) o[k] = v;
  };
  if (outcome.approval_gate) top(*outcome.approval_gate, "gate");
  if (outcome.allow_downgrade) top(*outcome.allow_downgrade, "allow_downgrade");
  if (!outcome.observations.empty()) {
    boost::json::array a;
    for (const auto& e : outcome.observations) a.emplace_back(applied(e, "allow_downgrade", false));
    o["observations"] = std::move(a);
  }
  if (!outcome.attenuations.empty()) {
    boost::json::array a;
    for (const auto& r : outcome.attenuations) {
      boost::json::object ro;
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

boost::json::object delegation_details(const delegation::DelegationValidationResult& result) {
  boost::json::object o;
  o["valid"] = result.is_valid;
  o["chain_depth"] = result.depth;
  o["errors"] = strings(result.errors);
  o["warnings"] = strings(result.warnings);
  return o;
}

}  // namespace qv::engine::authz
