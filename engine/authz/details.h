#pragma once
// The groups of a decision's details object, each inserted in its fixed key order.
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/deferred_json.h"

#include "engine/auth/delegation/chain.h"
#include "engine/authz/effects.h"
#include "engine/intent.h"
#include "engine/policy/policy_engine.h"
#include "engine/records.h"

namespace qv::engine::authz {

// "principal", "action", "resource".
void add_request_group(boost::json::object& d, const AuthorizationRequest& request);
// "policies_evaluated", "policy_results", in the storage of `d`.
void add_cedar_group(boost::json::object& d, const policy::PolicyEvaluationResult& evaluation);
// The intent object of a decision through Cedar (five keys) or of the approval refusal (three).
boost::json::object intent_details(const IntentDeclaration& intent, bool short_form,
                                   boost::json::storage_ptr sp = {});
// The "quarantine" object of a Quarantine halt.
boost::json::object quarantine_details(const QuarantineEvidence& evidence,
                                       boost::json::storage_ptr sp = {});
// The "enforcement" object.
boost::json::object enforcement_details(const EnforcementOutcome& outcome,
                                        boost::json::storage_ptr sp = {});
// The caller's context keys the engine sets itself, in the order they are taken out.
inline constexpr std::string_view kEngineContextKeys[] = {
    "execution_id", "parent_execution_id", "execution_depth",         "session_id",
    "context_enriched_by", "agent_trust_state", "agent_trust_level", "authority_class",
    "intent_enforcement_mode", "proxy_enforced", "agent", "execution"};

// The enriched context of an object `caller`: without the keys the engine sets (the object's
// erase moves its last member into the freed place; that order is part of what Cedar and the
// details see), then the engine's keys `added`, in their order.
boost::json::value assemble_context(boost::json::value caller, boost::json::object added);

// What the engine's keys of a request's context are made of.
struct EngineContextKeys {
  boost::json::value execution_id;         // a string
  boost::json::value parent_execution_id;  // a string, or null without one
  boost::json::value session_id;           // a string, or null without one
  boost::json::value authority_class;      // an agent principal's (a string), else null
  bool greenfield = false;
  // The "agent" object when the anomaly cache holds the agent's state; else the default one is
  // made from the authority class and the mode.
  std::optional<boost::json::object> agent;
  boost::json::value intent_objective;  // a declared intent's (a string), else null
};

// The engine's keys, in the order they join the caller's, in `sp`.
boost::json::object engine_keys_json(EngineContextKeys keys, const boost::json::storage_ptr& sp);

// What the details of a decision Cedar took part in are made of. Owns all of it: the details
// may be read after the request is gone, on another thread.
struct DecisionDetailsInputs {
  // In the context's storage.
  boost::json::string principal;
  boost::json::string action;
  boost::json::string resource;
  // The enriched context; or, while `engine_keys` is set, the caller's context that it is
  // assembled from (assemble_context) when the details are built.
  boost::json::value context;
  std::optional<EngineContextKeys> engine_keys;
  uint64_t evaluation_time_ms = 0;
  policy::PolicyEvaluationResult evaluation;
  // The declared intent's keys.
  struct Intent {
    std::string objective;
    IntentCategory category;
    RiskLevel risk_level = RiskLevel::Medium;
    bool has_justification = false;
    bool human_approved = false;
  };
  std::optional<Intent> intent;
  EnforcementOutcome outcome;
  std::optional<std::string> approval_id;  // of the approval gate's request
};

// The details object, in the context's storage.
boost::json::object decision_details(DecisionDetailsInputs in);
// The same, built when first read.
DeferredObject deferred_decision_details(DecisionDetailsInputs in);
// Inputs to fill in place, then to build at once or when first read.
class PendingDecisionDetails final : public DeferredObject::Source {
 public:
  PendingDecisionDetails() = default;
  // The inputs made of their members, in order, each moved or copied once.
  template <class... Members>
  explicit PendingDecisionDetails(Members&&... members)
      : in{std::forward<Members>(members)...} {}

  DecisionDetailsInputs in;
  boost::json::object build() && override { return decision_details(std::move(in)); }
};

// The "delegation_validation" object.
boost::json::object delegation_details(const delegation::DelegationValidationResult& result);

}  // namespace qv::engine::authz
