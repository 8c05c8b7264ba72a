#pragma once
// The keys the engine writes into a request's Cedar context (execution, agent and intent), and
// the context Cedar reads with them: the caller's context without the engine's keys, then the
// engine's, read in parts so that a large context is not copied for Cedar.
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "base/expected.h"
#include "cedar/value.h"
#include "engine/authz/details.h"
#include "engine/authz/service.h"
#include "engine/policy/policy_engine.h"
#include "engine/records.h"

namespace qv::engine::authz {

// What the engine's keys of an object context are made of, in `storage`.
EngineContextKeys gather_engine_keys(const AuthorizationService& service,
                                     const AuthorizationRequest& request,
                                     const std::string& execution_id,
                                     const boost::json::storage_ptr& storage);

// Cedar's decision: on an object context in its parts, the caller's and the engine's `keys`; on
// another as it is (`context`).
Result<policy::PolicyEvaluationResult> cedar_decision(const policy::PolicyEngine& engine,
                                                      const AuthorizationRequest& request,
                                                      const std::optional<EngineContextKeys>& keys,
                                                      const boost::json::value& context);

// The Cedar context of a request: the caller's context without the keys the engine sets, then
// the engine's execution, agent and intent keys. A context that is no object passes unchanged.
// The result is allocated from `storage`.
boost::json::value enrich_context(const AuthorizationService& service,
                                  const AuthorizationRequest& request,
                                  const std::string& execution_id,
                                  boost::json::storage_ptr storage = {});

// The Cedar context `evaluate_request` hands to Cedar: the one the policy engine reads from the
// enriched context, or why there is none.
qv::Expected<cedar::Record, std::string> cedar_context(const AuthorizationService& service,
                                                       const AuthorizationRequest& request,
                                                       const std::string& execution_id);

}  // namespace qv::engine::authz
