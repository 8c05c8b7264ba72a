// An engine scripted by tool name, for the enforcement point's tests.
#pragma once

#include "pep/mcp/runtime_api.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::pep::testing {

// Decides by tool name: "allow", "allow-why", "deny", "deny-blank", "unavailable", "throw",
// "slow" (`slow_ms`, then allow), "hold" (until the holds are let go, then allow). Every
// request is recorded. The asynchronous form decides on a
// thread of its own, except "throw", which throws from the call itself; its deadline is
// `bound_ms` after the call.
class ScriptedRuntime : public AuthorizationRuntime,
                        public std::enable_shared_from_this<ScriptedRuntime> {
 public:
  qv::Expected<PepDecision, EngineRuntimeError> authorize(
      const PepAuthorizationRequest& r) override;
  std::chrono::steady_clock::time_point authorize_async(PepAuthorizationRequest r,
                                                        AuthorizationCallback done,
                                                        CallerAnswered) override;
  qv::Expected<void, EngineRuntimeError> register_policy(std::string_view) override { return {}; }
  std::vector<PepAuthorizationRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Whether the asynchronous decision on the call with this JSON-RPC id has been handed back
  // (the enforcement point's callback has returned).
  bool replied(std::string_view request_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& id : replied_) {
      if (id == request_id) return true;
    }
    return false;
  }
  // Whether the server has told the engine it answered the call with this JSON-RPC id itself
  // (its bound passed, or its client went away).
  bool caller_answered(std::string_view request_id) const {
    CallerAnswered answered;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, a] : answered_) {
        if (id == request_id) answered = a;
      }
    }
    return answered && answered();
  }
  // While held, "hold" decisions wait; letting go lets every one waiting decide.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  // While kept, an asynchronous decision keeps its request (and so the call's tree) after it
  // has been handed back, as an engine thread that frees it late would.
  void keep_requests() {
    std::lock_guard lock(mutex_);
    kept_ = true;
  }
  void let_requests_go() {
    {
      std::lock_guard lock(mutex_);
      kept_ = false;
    }
    released_.notify_all();
  }
  std::function<void(const PepAuthorizationRequest&)> on_call;
  std::atomic<int64_t> bound_ms{10'000};
  std::atomic<int64_t> slow_ms{1500};

 private:
  mutable std::mutex mutex_;
  std::vector<PepAuthorizationRequest> seen_;
  std::vector<std::string> replied_;
  std::vector<std::pair<std::string, CallerAnswered>> answered_;
  std::condition_variable released_;
  bool held_ = false;
  bool kept_ = false;
};

}  // namespace qv::pep::testing
