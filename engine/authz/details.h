#pragma once
// The groups of a decision's details object, each inserted in its fixed key order.
#include <boost/json/object.hpp>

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
// The "delegation_validation" object.
boost::json::object delegation_details(const delegation::DelegationValidationResult& result);

}  // namespace qv::engine::authz
