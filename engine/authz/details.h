#pragma once
// The groups of a decision's details object, each inserted in its fixed key order.
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <optional>
#include <string>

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
// What the details of a decision Cedar took part in are made of. Owns all of it: the details
// may be read after the request is gone, on another thread.
struct DecisionDetailsInputs {
  // In the context's storage.
  boost::json::string principal;
  boost::json::string action;
  boost::json::string resource;
  boost::json::value context;  // the enriched context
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

// The "delegation_validation" object.
boost::json::object delegation_details(const delegation::DelegationValidationResult& result);

}  // namespace qv::engine::authz
