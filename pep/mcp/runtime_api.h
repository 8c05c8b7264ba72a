#pragma once
// The enforcement point's view of the policy engine: one request in, one decision or error out.
#include "base/decision.h"
#include "base/deferred_json.h"
#include "base/emptied_on_move.h"
#include "base/expected.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qv::pep {

// Whose call it is and what it may cost, for the order in which the engine serves calls; never
// part of what it decides. `connection` names the client connection the call came on (0: none);
// the engine serves connections in turn. `weight`: the bytes the call builds, its parsed tree
// as counted, or its body when that is larger.
struct CallTurn {
  uint64_t connection = 0;
  size_t weight = 0;
};

// What the enforcement point asks the engine to decide for one governed tools/call.
struct PepAuthorizationRequest {
  std::string principal;
  std::string action;
  std::string resource;
  std::optional<std::string> request_id;
  std::optional<std::string> execution_id;
  std::optional<std::string> parent_execution_id;
  std::optional<std::string> session_id;
  std::optional<std::string> task_id;
  boost::json::object context;
  CallTurn turn;
};

struct PepDecision {
  std::string reason;
  DeferredObject details;  // the engine's, built when first read
  Decision decision = Decision::Deny;  // the engine's; only Allow permits
  // The request the decision was made on, given back with it: the caller releases it on its
  // own thread, which built it, so that its memory returns to that thread's allocator rather
  // than crossing to the engine's. A move leaves no copy behind to hold the request's storage.
  EmptiedOnMove<PepAuthorizationRequest> handed_back = {};
};

struct EngineRuntimeError {
  enum class Kind { Unavailable, Internal, PolicyLoad };
  Kind kind = Kind::Internal;
  std::string message;

  // "runtime unavailable: {}", "runtime internal error: {}" or "policy load failed: {}".
  std::string display() const;
};

// The message of the error an engine call gives when it was not answered within its bound.
inline constexpr std::string_view kEngineTimeoutMessage =
    "engine call timed out \xe2\x80\x94 failing closed";

using AuthorizationResult = Expected<PepDecision, EngineRuntimeError>;
using AuthorizationCallback = std::function<void(AuthorizationResult)>;
using CallerAnswered = std::function<bool()>;

// The engine handle as the enforcement point uses it. `authorize` and `register_policy` block the
// calling thread (for at most the engine's own bound), so callers run them where blocking is
// allowed.
class AuthorizationRuntime {
 public:
  virtual ~AuthorizationRuntime() = default;
  virtual AuthorizationResult authorize(const PepAuthorizationRequest& request) = 0;
  virtual Expected<void, EngineRuntimeError> register_policy(std::string_view policy_json) = 0;

  // `authorize` without the wait, for callers that must not block: hands the request over
  // (mapping it for the engine is part of the job, off the caller's thread) and returns the
  // instant its bound ends, counted from the hand-over. `done` runs at most once, on whichever
  // thread finishes the decision (this one when the request cannot be taken at all), and must
  // not throw. The caller stops waiting at the returned instant with Unavailable
  // kEngineTimeoutMessage; a `done` that comes later is the caller's to discard. `answered`
  // (may be empty; called from any thread) tells whether the caller has answered already, its
  // bound passed or its client gone: a decision that has not started by then never starts, and
  // `done` gets that same timeout error. A decision that has started runs to its end.
  virtual std::chrono::steady_clock::time_point authorize_async(PepAuthorizationRequest request,
                                                                AuthorizationCallback done,
                                                                CallerAnswered answered) = 0;
};

}  // namespace qv::pep
