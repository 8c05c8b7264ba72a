#pragma once
// The engine handle: the enforcement point's face of the policy engine. It owns the engine's
// private four-worker task runtime and a shared reference to the AuthorizationService, and runs
// every engine operation there as one bounded job (at most ENGINE_CALL_TIMEOUT after the spawn),
// waited for by the caller or, for governed calls, handed to a callback.
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "pep/mcp/runtime_api.h"
#include "runtime/engine_job.h"

namespace qv::engine::authz {
class AuthorizationService;
}

namespace qv::runtime {

class QuorvaneRuntime final : public pep::AuthorizationRuntime {
 public:
  // Builds the engine runtime and runs the engine start job on it. On failure whatever was built
  // is released, the runtime's threads joined, and no handle exists.
  static Expected<std::unique_ptr<QuorvaneRuntime>, EngineRuntimeError> create(
      EngineOptions options = {});

  // Destruction shuts the engine runtime down in the background without waiting for its
  // threads or jobs; a running job keeps the engine alive until it ends.
  ~QuorvaneRuntime() override;

  // Decides one governed call; the engine's decision is handed on as it is.
  pep::AuthorizationResult authorize(const pep::PepAuthorizationRequest& request) override;

  // Starts the same decision without waiting for it: `done` gets what `authorize` would return,
  // on the engine worker that took the job, which maps the request too. Returns the call's
  // deadline, the bound after the hand-over. A job whose caller has answered (`answered`, or the
  // deadline) before a worker takes it is never started.
  std::chrono::steady_clock::time_point authorize_async(pep::PepAuthorizationRequest request,
                                                        pep::AuthorizationCallback done,
                                                        pep::CallerAnswered answered) override;

  // Jobs released unstarted because their caller had been answered, and jobs refused by a full
  // queue.
  uint64_t jobs_skipped() const { return handle_.runtime().skipped(); }
  uint64_t jobs_refused() const { return handle_.runtime().refused(); }

  // Registers one policy file's text with the engine.
  Expected<void, EngineRuntimeError> register_policy(std::string_view policy_json) override;

  const std::shared_ptr<engine::authz::AuthorizationService>& engine() const {
    return handle_.engine();
  }

 private:
  explicit QuorvaneRuntime(EngineHandle<engine::authz::AuthorizationService> handle);

  EngineHandle<engine::authz::AuthorizationService> handle_;
};

}  // namespace qv::runtime
