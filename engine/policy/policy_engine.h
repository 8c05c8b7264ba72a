#pragma once
// The engine's Cedar state: registered policies, their analyses and the Cedar policy set, each
// behind its own reader-writer lock, the built-in schema and the authorizer. Adds and removes
// policies and evaluates requests against them.
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "base/time.h"
#include "cedar/authorizer.h"
#include "cedar/json/schema.h"
#include "cedar/policy.h"
#include "engine/error.h"
#include "engine/policy/analysis.h"
#include "engine/policy/decision.h"
#include "engine/policy/entities.h"
#include "engine/policy/ordered_map.h"
#include "engine/records.h"

namespace qv::engine::policy {

class ContextSource;

// A value or the engine error that stands in its place.
template <class T>
using Result = qv::Expected<T, ApdpError>;
// The value of an operation that yields nothing but may fail.
using Unit = std::monostate;

// A value behind its own reader-writer lock: shared for reading, exclusive for writing.
template <class T>
struct Guarded {
  mutable std::shared_mutex mutex;
  T value;
};

using PolicyMap = OrderedMap<Policy>;
using AnalysisMap = OrderedMap<PolicyAnalysis>;

// One applicable policy in an evaluation result.
struct PolicyEvaluation {
  std::string policy_id;
  std::optional<std::string> policy_name;  // the registered Policy's name
  Decision decision = Decision::Deny;      // the final decision of the whole evaluation
  std::string_view reason;                 // "Policy evaluated", a literal
  uint64_t evaluation_time_ms = 0;         // the result's time divided by the entry count
  bool applicable = false;                 // the policy is one of the determining policies
  std::optional<EnforcementEffect> enforcement_effect;
  std::optional<AttenuationTarget> attenuation_target;

  bool operator==(const PolicyEvaluation&) const = default;
};

struct PolicyEvaluationResult {
  Decision decision = Decision::Deny;                // Allow or Deny, after the fail-closed rule
  std::vector<std::string> applicable_policies;      // in priority order
  std::vector<PolicyEvaluation> policy_evaluations;  // one per applicable policy, same order
  uint64_t evaluation_time_ms = 0;
  UtcTime evaluated_at;
  // Cedar's own reading of the whole policy set, whatever the text-level selection reported:
  // whether a permit policy was satisfied, the forbid policies that were satisfied, and the
  // forbid policies whose evaluation failed (ids in policy-set order). Only what decides
  // whether a deny may be lifted reads them.
  bool permit_satisfied = false;
  std::vector<std::string> satisfied_forbids;
  std::vector<std::string> errored_forbids;
  // The entity type of the principal Cedar decided for; empty when Cedar was not asked.
  std::string principal_type;
};

// Ordering predicate of the applicable-policy sort: a before b when b has an analysis and a's
// priority (0 without an analysis) is lower than b's.
bool compare_policy_priority(const AnalysisMap& analyses, std::string_view a, std::string_view b);

class PolicyEngine {
 public:
  // Builds the schema from kBuiltinCedarSchema and empty maps and policy set. Fails only when
  // the schema cannot be made: `CedarEvaluation` "Schema creation error: {}".
  static Result<PolicyEngine> create();

  // Parses, analyses and registers one policy under its id. A failed add leaves the maps and
  // the policy set as they were. Errors are `PolicySyntax`.
  Result<Unit> add_policy(Policy policy);

  // Takes a policy out of the maps and rebuilds the policy set without it. Removing an absent
  // id rebuilds the set and succeeds. A failed remove leaves everything as it was.
  Result<Unit> remove_policy(std::string_view id);

  // The ids of the policies whose scope and required context can concern the request, lowest
  // priority first (equal priorities in registration order). Never fails.
  std::vector<std::string> select_applicable_policies(std::string_view principal,
                                                      std::string_view action,
                                                      std::string_view resource,
                                                      const boost::json::value& context) const;

  // Decides the request against every registered policy (Cedar) with the fail-closed rule for
  // forbid policies that cannot be evaluated, and reports the applicable policies.
  Result<PolicyEvaluationResult> evaluate(std::string_view principal, std::string_view action,
                                          std::string_view resource,
                                          const boost::json::value& context) const;

  // A member added in its Cedar form (the field the JSON reading makes of its value), with its
  // JSON value for the engine's other readers. A member without a JSON value is a record: no
  // entity attribute takes a record, so it is read by Cedar and for its presence alone. Its key
  // is no escape's name.
  struct AddedMember {
    std::string_view key;
    const boost::json::value* json = nullptr;
    const cedar::Record::Field* cedar = nullptr;
  };
  // A context object in parts: `base` without the keys in `dropped` (each taken out as the
  // object's erase does, its last member moving into the freed place), then the members of
  // `added`, then those of `more` (a key still present keeps its place; the keys of `added` and
  // `more` are distinct). It is read as the object that makes, without that object being built:
  // a large context is then not held twice while Cedar reads it.
  struct ContextParts {
    const boost::json::object& base;
    std::span<const std::string_view> dropped;
    const boost::json::object& added;
    std::span<const AddedMember> more = {};
  };
  // `evaluate` on the context the parts make.
  Result<PolicyEvaluationResult> evaluate(std::string_view principal, std::string_view action,
                                          std::string_view resource,
                                          const ContextParts& context) const;

  // Engine state; the pointers never change after construction, only what they guard.
  // Lock nesting, wherever two are held: policies, then policy_set, then policy_analyses.
  std::shared_ptr<Guarded<PolicyMap>> policies;
  std::shared_ptr<Guarded<AnalysisMap>> policy_analyses;
  std::shared_ptr<Guarded<cedar::PolicySet>> policy_set;
  std::shared_ptr<const cedar::Schema> schema;
  cedar::Authorizer authorizer;

 private:
  PolicyEngine() = default;
  Result<PolicyEvaluationResult> evaluate_source(std::string_view principal,
                                                 std::string_view action,
                                                 std::string_view resource,
                                                 const ContextSource& context) const;
  // Serialises adds and removes with each other, so that a failed one can put back exactly
  // what it changed. Readers never take it.
  std::shared_ptr<std::mutex> registration_;
  // The principal and resource entities of recent requests.
  std::shared_ptr<EntityCache> entity_cache_;
};

// The Cedar context that `evaluate` reads from the parts, or why there is none.
qv::Expected<cedar::Record, std::string> context_to_cedar(const PolicyEngine::ContextParts& parts);

}  // namespace qv::engine::policy
