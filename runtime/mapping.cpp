/*
 * Turns policy text into an engine Policy, and moves an enforcement-point request's fields into
 * the engine's request and back again. read_policy_text parses the JSON, fills in missing time and
 * active fields from one clock reading, and then checks the value against the schema. Each failure
 * becomes a PolicyLoad error. The request mapping moves fields rather than copying them.
 * hand_back_request returns those fields to the same shell after evaluation, so the shell's
 * moved-out fields hold moved-from values until then.
 */
#include "runtime/mapping.h"

#include "base/json_read.h"

#include <memory>
#include <utility>

namespace qv::runtime {

namespace {

// Wraps a message as a PolicyLoad error, so every failure path of read_policy_text reports the
// same kind.
Unexpected<pep::EngineRuntimeError> policy_load(std::string message) {
  return unexpected(
      pep::EngineRuntimeError{pep::EngineRuntimeError::Kind::PolicyLoad, std::move(message)});
}

}  // namespace

Expected<engine::Policy, pep::EngineRuntimeError> read_policy_text(std::string_view text) {
  // Reads the clock once here, and the overload below uses that single reading for both time
  // fields.
  return read_policy_text(text, UtcTime::now());
}

Expected<engine::Policy, pep::EngineRuntimeError> read_policy_text(std::string_view text,
                                                                   UtcTime now) {
  auto parsed = json::read(text);
  if (auto* e = std::get_if<json::ReadError>(&parsed)) {
    return policy_load("invalid policy JSON: " + e->text());
  }
  auto& value = std::get<boost::json::value>(parsed);
  // A value that is not an object gets no defaults and goes to the schema read as it is.
  if (auto* object = value.if_object()) {
    const std::string time_text = rfc3339(now, UtcSuffix::PlusZero);
    // emplace appends only where the key is missing; existing keys keep value and place.
    object->emplace("created_at", time_text);
    object->emplace("updated_at", time_text);
    object->emplace("active", true);
  }
  auto policy = engine::read_policy(value);
  if (!policy) return policy_load("policy does not match schema: " + policy.error().message);
  return std::move(policy).value();
}

engine::AuthorizationRequest map_authorization_request(
    const pep::PepAuthorizationRequest& request) {
  // Copies the request once and then uses the moving overload, so both paths map fields the same
  // way.
  return map_authorization_request(pep::PepAuthorizationRequest(request));
}

engine::AuthorizationRequest map_authorization_request(pep::PepAuthorizationRequest&& request) {
  engine::AuthorizationRequest out;
  out.principal = std::move(request.principal);
  out.action = std::move(request.action);
  out.resource = std::move(request.resource);
  // Moved as it is, and constructed rather than assigned: the value keeps the storage the object
  // was built in (an assignment would copy it into the target's).
  std::destroy_at(&out.context);
  std::construct_at(&out.context, std::move(request.context));
  out.request_id = std::move(request.request_id);
  // The timestamp is the time of mapping, not a value carried by the request.
  out.timestamp = UtcTime::now();
  out.execution_id = std::move(request.execution_id);
  out.parent_execution_id = std::move(request.parent_execution_id);
  out.session_id = std::move(request.session_id);
  return out;
}

pep::PepAuthorizationRequest hand_back_request(engine::AuthorizationRequest&& mapped,
                                               pep::PepAuthorizationRequest&& shell) {
  shell.principal = std::move(mapped.principal);
  shell.action = std::move(mapped.action);
  shell.resource = std::move(mapped.resource);
  // A context that is not an object is not handed back, and shell.context keeps whatever it held
  // after the move.
  if (auto* object = mapped.context.if_object()) shell.context = std::move(*object);
  shell.request_id = std::move(mapped.request_id);
  shell.execution_id = std::move(mapped.execution_id);
  shell.parent_execution_id = std::move(mapped.parent_execution_id);
  shell.session_id = std::move(mapped.session_id);
  // Fields that were never moved into the engine request stay in shell unchanged.
  return std::move(shell);
}

}  // namespace qv::runtime
