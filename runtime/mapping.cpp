#include "runtime/mapping.h"

#include "base/json_read.h"

#include <utility>

namespace qv::runtime {

namespace {

pep::EngineRuntimeError policy_load(std::string message) {
  return {pep::EngineRuntimeError::Kind::PolicyLoad, std::move(message)};
}

boost::json::value optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return boost::json::value(*text);
}

}  // namespace

std::variant<engine::Policy, pep::EngineRuntimeError> read_policy_text(std::string_view text) {
  return read_policy_text(text, UtcTime::now());
}

std::variant<engine::Policy, pep::EngineRuntimeError> read_policy_text(std::string_view text,
                                                                       UtcTime now) {
  auto parsed = json::read(text);
  if (auto* e = std::get_if<json::ReadError>(&parsed)) {
    return policy_load("invalid policy JSON: " + e->text());
  }
  auto& value = std::get<boost::json::value>(parsed);
  if (auto* object = value.if_object()) {
    const std::string time_text = rfc3339(now, UtcSuffix::PlusZero);
    // emplace appends only where the key is missing; existing keys keep value and place.
    object->emplace("created_at", time_text);
    object->emplace("updated_at", time_text);
    object->emplace("active", true);
  }
  auto policy = engine::read_policy(value);
  if (auto* e = std::get_if<engine::ReadError>(&policy)) {
    return policy_load("policy does not match schema: " + e->message);
  }
  return std::move(std::get<engine::Policy>(policy));
}

boost::json::object authorization_request_object(const pep::PepAuthorizationRequest& request) {
  boost::json::object o;
  o.reserve(8);
  o.emplace("principal", request.principal);
  o.emplace("action", request.action);
  o.emplace("resource", request.resource);
  o.emplace("context", request.context);
  o.emplace("request_id", optional_text(request.request_id));
  o.emplace("execution_id", optional_text(request.execution_id));
  o.emplace("parent_execution_id", optional_text(request.parent_execution_id));
  o.emplace("session_id", optional_text(request.session_id));
  return o;
}

std::variant<engine::AuthorizationRequest, pep::EngineRuntimeError> map_authorization_request(
    const pep::PepAuthorizationRequest& request) {
  auto read = engine::read_authorization_request(authorization_request_object(request));
  if (auto* e = std::get_if<engine::ReadError>(&read)) {
    return pep::EngineRuntimeError{pep::EngineRuntimeError::Kind::Internal,
                                   "request mapping: " + e->message};
  }
  return std::move(std::get<engine::AuthorizationRequest>(read));
}

std::variant<engine::AuthorizationRequest, pep::EngineRuntimeError> map_authorization_request(
    pep::PepAuthorizationRequest&& request) {
  // The context is an object of any content, which the reading takes as it is: it is read here
  // as an empty object and put in place afterwards.
  boost::json::object context = std::move(request.context);
  request.context = boost::json::object();
  auto mapped = map_authorization_request(std::as_const(request));
  if (auto* r = std::get_if<engine::AuthorizationRequest>(&mapped)) r->context = std::move(context);
  return mapped;
}

}  // namespace qv::runtime
