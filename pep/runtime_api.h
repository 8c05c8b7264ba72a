#pragma once
// The enforcement point's view of the policy engine: one request in, one decision or error out.
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qv::pep {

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
};

struct PepDecision {
  std::string reason;
  boost::json::object details;
  bool denied = true;
};

struct EngineRuntimeError {
  enum class Kind { Unavailable, Internal, PolicyLoad };
  Kind kind = Kind::Internal;
  std::string message;

  // "runtime unavailable: {}", "runtime internal error: {}" or "policy load failed: {}".
  std::string display() const;
};

// The engine handle as the enforcement point uses it. Both operations block the calling thread
// (for at most the engine's own bound), so callers run them where blocking is allowed.
class AuthorizationRuntime {
 public:
  virtual ~AuthorizationRuntime() = default;
  virtual std::variant<PepDecision, EngineRuntimeError> authorize(
      const PepAuthorizationRequest& request) = 0;
  virtual std::optional<EngineRuntimeError> register_policy(std::string_view policy_json) = 0;
};

}  // namespace qv::pep
