#pragma once
// Reading identities out of a request: the agent inside a principal reference, the tool inside
// an action reference, the tenant in the request context, and the fingerprint that binds a
// human approval to one request identity. Pure functions.
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"

namespace qv::engine::authz {

// The tenant written as "default".
inline constexpr UuidBytes kDefaultTenantId = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The agent a principal names, read as Cedar reads it: for an entity text of type Agent, the
// text after the first "::" without its leading and trailing double quotes (may be empty);
// nothing for another type or a text without "::".
std::optional<std::string_view> parse_agent_id(std::string_view principal);

// The name between the quotes of Action::"name"; any other text unchanged.
std::string strip_action_entity(std::string_view action);

// The value under "tenant_id" of a context object, of any JSON kind; nothing when absent or
// when the context is no object.
const boost::json::value* context_tenant_id(const boost::json::value& context);

// The "tenant_id" text of a context, when it is a JSON string.
std::optional<std::string_view> context_tenant_text(const boost::json::value& context);

// The text under `key` of a JSON object, when it is a string; nothing when absent, of another
// kind, or when `v` is no object.
std::optional<std::string_view> string_member(const boost::json::value& v, std::string_view key);

// The tenant of a tenant text: trimmed of Unicode white space, then a UUID in its standard
// texts, or exactly "default" for kDefaultTenantId.
std::optional<UuidBytes> parse_tenant_id(std::string_view text);

// SHA-256 over principal, action, resource, objective and tenant, each preceded by its byte
// length as a little-endian 64-bit integer (absent counts as empty); 64 lower-case hex digits.
std::string request_fingerprint(std::string_view principal, std::string_view action,
                                std::string_view resource, std::optional<std::string_view> objective,
                                std::optional<std::string_view> tenant);

// The agent id lineage events carry: the text after the first `::"` up to the next one (or the
// end), trailing double quotes removed; the whole principal when it has no `::"`.
std::string_view event_agent_id(std::string_view principal);

}  // namespace qv::engine::authz
