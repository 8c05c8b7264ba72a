#pragma once
// The engine's request, policy and user records, and their readers from parsed JSON values.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/time.h"
#include "engine/intent.h"

namespace qv::engine {

// The input of one decision.
struct AuthorizationRequest {
  std::string principal;
  std::string action;
  std::string resource;
  boost::json::value context;  // JSON null when absent
  std::optional<std::string> request_id;
  UtcTime timestamp;  // the reading time when absent
  std::optional<IntentDeclaration> intent;
  std::optional<std::string> execution_id;
  std::optional<std::string> parent_execution_id;
  std::optional<std::string> session_id;

  bool operator==(const AuthorizationRequest&) const = default;
};

// One registered Cedar policy.
struct Policy {
  std::string id;  // a fresh random UUID when absent
  std::string name;
  std::string code;  // the Cedar policy text
  std::optional<std::string> description;
  bool active = false;
  UtcTime created_at;
  UtcTime updated_at;
  boost::json::value metadata;  // JSON null when absent

  bool operator==(const Policy&) const = default;
};

// The authenticated user at the root of a delegation chain.
struct UserIdentity {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::string idp;
  std::vector<std::string> groups;
  std::vector<std::string> roles;
  std::optional<std::string> session_id;
  UtcTime token_expires_at;
  std::optional<std::string> tenant_id;
  boost::json::object claims;

  bool operator==(const UserIdentity&) const = default;
};

// A reader failure: the JSON reader's message, without position.
struct ReadError {
  std::string message;
  bool operator==(const ReadError&) const = default;
};

template <class T>
using ReadResult = qv::Expected<T, ReadError>;

ReadResult<AuthorizationRequest> read_authorization_request(const boost::json::value& v);
ReadResult<Policy> read_policy(const boost::json::value& v);
ReadResult<UserIdentity> read_user_identity(const boost::json::value& v);
ReadResult<IntentDeclaration> read_intent_declaration(const boost::json::value& v);

}  // namespace qv::engine
