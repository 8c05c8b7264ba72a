#pragma once
// The engine's decision service: every piece of engine state that a decision or a policy
// registration needs, and `evaluate_request`, the pipeline that takes one request through the
// run-handle, agent-trust, delegation, intent and approval gates, the Cedar decision and the
// enforcement effects to its response, log lines and lineage events.
#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/deferred_json.h"
#include "base/expected.h"
#include "base/log.h"
#include "base/time.h"
#include "engine/anomaly/cache.h"
#include "engine/approvals.h"
#include "engine/authz/agent_cache.h"
#include "engine/error.h"
#include "engine/intent.h"
#include "engine/policy/policy_engine.h"
#include "engine/records.h"
#include "engine/storage/traits.h"
#include "engine/subagent_attenuation/run_handle.h"
#include "lineage/publisher.h"

namespace qv::engine::authz {

template <class T>
using Result = qv::Expected<T, ApdpError>;

// The outcome of one decided request.
struct AuthorizationResponse {
  // Only Allow permits.
  policy::Decision decision = policy::Decision::Deny;
  std::string reason;
  std::string request_id;
  std::optional<IntentValidationResult> intent_validation;
  std::optional<std::string> execution_id;
  // Insertion-ordered. After Cedar, built when first read: the same object either way.
  DeferredObject details;
  UtcTime timestamp;
};

// Components a service can carry besides the ones the engine start builds. The engine start
// leaves both absent; tests and embedders may supply them.
struct OptionalComponents {
  std::shared_ptr<anomaly::AnomalyCache> anomaly_cache;
  std::shared_ptr<subagent::RunHandleRegistry> run_handle_registry;
  std::size_t approval_capacity = ApprovalStore::kDefaultCapacity;
};

class AuthorizationService {
 public:
  static constexpr uint64_t kMaxDelegationDepth = 5;

  // The engine start's constructor: a LogPublisher as the lineage publisher.
  static Result<std::shared_ptr<AuthorizationService>> create(storage::RepositorySet repositories);
  static Result<std::shared_ptr<AuthorizationService>> with_lineage_publisher(
      storage::RepositorySet repositories, std::shared_ptr<lineage::LineagePublisher> publisher);
  // The same with the optional components given.
  static Result<std::shared_ptr<AuthorizationService>> with_components(
      storage::RepositorySet repositories, std::shared_ptr<lineage::LineagePublisher> publisher,
      OptionalComponents components);

  // Decides one request. Errors only for an empty principal, action or resource, an unreadable
  // delegation chain and a failed Cedar evaluation.
  Result<AuthorizationResponse> evaluate_request(const AuthorizationRequest& request) const;
  // The same for a request its caller gives up: an object context moves into the details once
  // nothing else reads it, rather than being copied into them, and `request` is left without
  // it. A large context is then held once until the details go, not twice, and never copied.
  Result<AuthorizationResponse> evaluate_request(AuthorizationRequest&& request) const;

  // Registers a policy with the policy engine, then the policy repository; a repository refusal
  // undoes the engine's add.
  Result<std::monostate> add_policy(Policy policy) const;

  // Fields in declaration order; none is replaced after construction.
  std::shared_ptr<policy::PolicyEngine> policy_engine;
  IntentPolicy intent_policy;
  std::shared_ptr<AgentCache> agent_cache;
  storage::RepositorySet repositories;
  std::shared_ptr<lineage::LineagePublisher> lineage_publisher;
  std::shared_ptr<ApprovalStore> approval_store;
  std::shared_ptr<anomaly::AnomalyCache> anomaly_cache;              // optional
  std::shared_ptr<subagent::RunHandleRegistry> run_handle_registry;  // optional
  uint64_t max_delegation_depth = kMaxDelegationDepth;
  // Whether the details of a decision through Cedar are built when first read (most callers
  // never read them) or before the response is returned.
  bool defer_details = true;

 private:
  AuthorizationService() = default;
  // `give`: the request's context, to be moved into the details; none: copied into them.
  Result<AuthorizationResponse> evaluate(const AuthorizationRequest& request,
                                         boost::json::value* give) const;
};

// The request's id, else a new random UUID.
std::string default_request_id(const std::optional<std::string>& request_id);
// The request's execution id, else "exec_" and a new random UUID.
std::string default_execution_id(const std::optional<std::string>& execution_id);

// Removes every error that contains "requires human approval"; the others keep their order.
void drop_requires_human_approval_errors(std::vector<std::string>& errors);

// The values of the `authorization_decision` span that are not read from the request.
struct DecisionSpanValues {
  std::string_view decision;
  std::string_view reason;
  std::string_view request_id;
  uint64_t evaluation_time_ms = 0;
  std::size_t policies_evaluated = 0;
  const IntentValidationResult* verdict = nullptr;
};

// Calls `sink` with the seventeen fields of the span, in order. The fields borrow from the
// request, the values and a category text that lives for the call.
void with_decision_span_fields(const AuthorizationRequest& request, const DecisionSpanValues& values,
                               const std::function<void(std::span<const log::Field>)>& sink);

}  // namespace qv::engine::authz
