#include "runtime/quorvane_runtime.h"

#include "engine/authz/service.h"
#include "engine/storage/factory.h"
#include "runtime/mapping.h"

namespace qv::runtime {

namespace {

using engine::ApdpError;
using engine::authz::AuthorizationService;
using Kind = EngineRuntimeError::Kind;

// The engine start job: the nine in-memory repositories, then the service with its policy
// engine, intent defaults and log lineage publisher.
struct EngineStartJob {
  EngineHandle<AuthorizationService>::StartReply operator()() const {
    auto built = AuthorizationService::create(engine::storage::create_in_memory_repositories());
    if (!built) return unexpected(std::move(built).error());
    return std::move(built).value();
  }
};

struct PolicyRegistrationJob {
  std::shared_ptr<AuthorizationService> engine;
  engine::Policy policy;
  engine::authz::Result<std::monostate> operator()() {
    return engine->add_policy(std::move(policy));
  }
};

struct AuthorizationJob {
  std::shared_ptr<AuthorizationService> engine;
  engine::AuthorizationRequest request;
  engine::authz::Result<engine::authz::AuthorizationResponse> operator()() const {
    return engine->evaluate_request(request);
  }
};

using AuthorizationReply = engine::authz::Result<engine::authz::AuthorizationResponse>;

pep::AuthorizationResult reduce_authorization(
    Expected<AuthorizationReply, EngineRuntimeError> reply);

// A governed call as handed over: mapped on the worker that takes it, then decided there. The
// request goes back with the decision, for its caller to release.
struct MapAndAuthorizeJob {
  std::shared_ptr<AuthorizationService> engine;
  pep::PepAuthorizationRequest request;
  pep::AuthorizationResult operator()() {
    engine::AuthorizationRequest mapped = map_authorization_request(std::move(request));
    // The context moves into the details: the job holds it once, and never copies it. The
    // request goes back without it; the details, which hold it now, go with the decision.
    auto result = reduce_authorization(engine->evaluate_request(std::move(mapped)));
    if (result) result->handed_back = hand_back_request(std::move(mapped), std::move(request));
    return result;
  }
};

// The bounded call's outcome for an authorization job, reduced to what the enforcement point
// sees: the decision, its reason and its details.
pep::AuthorizationResult reduce_authorization(
    Expected<AuthorizationReply, EngineRuntimeError> reply) {
  if (!reply) return unexpected(std::move(reply).error());
  auto& result = *reply;
  if (!result) {
    return unexpected(
        EngineRuntimeError{Kind::Internal, "evaluate_request: " + result.error().message()});
  }
  auto& response = *result;
  // Constructed from the details, not assigned: the details keep the engine's arena rather than
  // being copied out of it, which for a large context would be one more copy of it.
  return pep::PepDecision{std::move(response.reason), std::move(response.details),
                          response.decision};
}

}  // namespace

QuorvaneRuntime::QuorvaneRuntime(EngineHandle<AuthorizationService> handle)
    : handle_(std::move(handle)) {}

QuorvaneRuntime::~QuorvaneRuntime() = default;

Expected<std::unique_ptr<QuorvaneRuntime>, EngineRuntimeError> QuorvaneRuntime::create(
    EngineOptions options) {
  auto started = EngineHandle<AuthorizationService>::start(EngineStartJob{}, std::move(options));
  if (!started) return unexpected(std::move(started).error());
  return std::unique_ptr<QuorvaneRuntime>(new QuorvaneRuntime(std::move(started).value()));
}

pep::AuthorizationResult QuorvaneRuntime::authorize(const pep::PepAuthorizationRequest& request) {
  return reduce_authorization(
      handle_.call(AuthorizationJob{handle_.engine(), map_authorization_request(request)}));
}

std::chrono::steady_clock::time_point QuorvaneRuntime::authorize_async(
    pep::PepAuthorizationRequest request, pep::AuthorizationCallback done,
    pep::CallerAnswered answered) {
  const JobTurn turn{request.turn.connection, request.turn.weight > kHeavyCallWeight};
  return handle_.call_async(MapAndAuthorizeJob{handle_.engine(), std::move(request)},
                            std::move(done), std::move(answered), turn);
}

Expected<void, EngineRuntimeError> QuorvaneRuntime::register_policy(std::string_view policy_json) {
  auto policy = read_policy_text(policy_json);
  if (!policy) return unexpected(std::move(policy).error());
  auto reply = handle_.call(PolicyRegistrationJob{handle_.engine(), std::move(policy).value()});
  if (!reply) return unexpected(std::move(reply).error());
  if (auto& added = *reply; !added) {
    return unexpected(
        EngineRuntimeError{Kind::PolicyLoad, "add_policy failed: " + added.error().message()});
  }
  return {};
}

}  // namespace qv::runtime
