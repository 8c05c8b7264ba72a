/*
 * Answers authorization requests by the request's action name: every call first records a copy of
 * the request under `mutex_`, then runs the `on_call` hook, waits if the action asks for it, and
 * returns the scripted decision or error. The asynchronous form runs the same `authorize` on a
 * detached thread that owns a `shared_ptr` to the runtime, so the object must be owned by one.
 * That thread notes the reply and then waits while requests are kept. `released_` wakes both
 * "hold" waiters and kept threads; each rechecks its own flag.
 */
#include "pep/tests/support/scripted_runtime.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace qv::pep::testing {

qv::Expected<PepDecision, EngineRuntimeError> ScriptedRuntime::authorize(
    const PepAuthorizationRequest& r) {
  {
    // The record's context is a copy in memory of its own: the request's may count in a request
    // budget, which a test expects back at zero once the call has ended.
    PepAuthorizationRequest kept = r;
    std::destroy_at(&kept.context);
    // A default `storage_ptr` gives the copy the default memory resource, not the request's.
    std::construct_at(&kept.context, r.context, boost::json::storage_ptr());
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(kept));
  }
  // Runs outside the lock, so a hook may call `seen()` or other locking members without deadlock.
  if (on_call) on_call(r);
  const std::string& tool = r.action;
  if (tool == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms.load()));
  if (tool == "hold") {
    std::unique_lock lock(mutex_);
    // Returns at once unless `hold()` was called; `let_go()` clears `held_` and notifies.
    released_.wait(lock, [&] { return !held_; });
  }
  if (tool == "deny") return PepDecision{"blocked by p2", {}, Decision::Deny};
  if (tool == "deny-blank") return PepDecision{"   ", {}, Decision::Deny};
  if (tool == "unavailable") {
    return qv::unexpected(EngineRuntimeError{EngineRuntimeError::Kind::Unavailable,
                                             "engine call timed out \xe2\x80\x94 failing closed"});
  }
  if (tool == "throw") throw std::runtime_error("boom");
  if (tool == "allow-why") return PepDecision{"policy p1", {}, Decision::Allow};
  return PepDecision{"", {}, Decision::Allow};
}

std::chrono::steady_clock::time_point ScriptedRuntime::authorize_async(PepAuthorizationRequest r,
                                                                       AuthorizationCallback done,
                                                                       CallerAnswered answered) {
  // "throw" is decided here so the exception leaves `authorize_async` itself, before any callback
  // is stored or thread started.
  if (r.action == "throw") (void)authorize(r);  // records the request, then throws
  {
    std::lock_guard lock(mutex_);
    // A request without an id is filed under the empty string.
    answered_.emplace_back(r.request_id.value_or(""), std::move(answered));
  }
  std::thread([self = shared_from_this(), r = std::move(r), done = std::move(done)] {
    done(self->authorize(r));
    std::unique_lock lock(self->mutex_);
    self->replied_.push_back(r.request_id.value_or(""));
    // The thread keeps `r`, and so its tree, alive until `let_requests_go()` clears `kept_`.
    self->released_.wait(lock, [&] { return !self->kept_; });
  }).detach();
  // The deadline is computed from `bound_ms` as it stands after the thread has started.
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms.load());
}

}  // namespace qv::pep::testing
