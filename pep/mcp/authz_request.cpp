/*
 * Reads the caller's identity from the quorvane-* headers and turns a JSON-RPC tools/call request
 * into the request put to the engine. A header value is taken only when its name appears once, and
 * ambiguous_identity_header names the first offending header so the call can be refused. Values
 * copied into the engine's context pass through context_value (copying) or make_context_value (in
 * place); both drop nulls and turn numbers the policy language cannot hold into strings. Both
 * public builders end in assemble_request, which builds the context in the request's own JSON
 * storage. The taking variant leaves the request without params.arguments, so nothing may read
 * them from it afterwards.
 */
#include "pep/mcp/authz_request.h"

#include "base/json_write.h"
#include "pep/mcp/checks.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace qv::pep {

namespace {
// The order matches the fields of IdentityHeaders: read_identity_headers picks names by position
// here, so reordering this list would fill the wrong fields.
constexpr std::string_view kIdentityHeaders[] = {
    "quorvane-agent-id",     "quorvane-principal-id",
    "quorvane-execution-id", "quorvane-parent-execution-id",
    "quorvane-session-id",   "quorvane-task-id"};

std::optional<std::string> single_header_text(const HeaderMap& headers, std::string_view name) {
  // A name given twice yields none rather than either value, so a second copy of a header can
  // never override the first.
  if (headers.count(name) > 1) return std::nullopt;
  return header_text(headers, name);
}
}  // namespace

IdentityHeaders read_identity_headers(const HeaderMap& headers) {
  IdentityHeaders id;
  id.agent_id = single_header_text(headers, kIdentityHeaders[0]);
  id.principal_id = single_header_text(headers, kIdentityHeaders[1]);
  id.execution_id = single_header_text(headers, kIdentityHeaders[2]);
  id.parent_execution_id = single_header_text(headers, kIdentityHeaders[3]);
  id.session_id = single_header_text(headers, kIdentityHeaders[4]);
  id.task_id = single_header_text(headers, kIdentityHeaders[5]);
  return id;
}

std::optional<std::string> ambiguous_identity_header(const HeaderMap& headers) {
  for (const std::string_view name : kIdentityHeaders) {
    const size_t n = headers.count(name);
    // Duplicates are checked before readability, and the loop stops at the first name in this
    // array's order that fails either check.
    if (n > 1) return std::string(name) + " given more than once";
    if (n == 1 && !header_text(headers, name)) {
      return std::string(name) + " value is not readable text";
    }
  }
  return std::nullopt;
}

namespace {
// Only backslash and double quote are escaped, so the id a"b becomes Agent::"a\"b"; every other
// byte is copied as it is.
std::string agent_entity(std::string_view id) {
  std::string out = "Agent::\"";
  for (char c : id) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out.push_back(c);
  }
  out.push_back('"');
  return out;
}
}  // namespace

boost::json::value context_value(const boost::json::value& v) {
  namespace json = boost::json;
  switch (v.kind()) {
    case json::kind::object: {
      json::object out;
      out.reserve(v.get_object().size());
      for (const auto& member : v.get_object()) {
        if (!member.value().is_null()) out.emplace(member.key(), context_value(member.value()));
      }
      return out;
    }
    case json::kind::array: {
      json::array out;
      out.reserve(v.get_array().size());
      for (const auto& element : v.get_array()) {
        if (!element.is_null()) out.push_back(context_value(element));
      }
      return out;
    }
    case json::kind::uint64:
      // Values up to 9223372036854775807 become signed integers; 18446744073709551615 is larger,
      // so it becomes the string "18446744073709551615".
      if (v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(v.get_uint64());
      }
      return json::string(qv::json::to_string(v));
    case json::kind::double_:
      return json::string(qv::json::to_string(v));
    default:
      // Strings, booleans, signed integers and a top-level null come back unchanged: only nulls
      // inside objects and arrays are dropped.
      return v;
  }
}

std::string resolve_principal(const IdentityHeaders& identity) {
  if (identity.principal_id) {
    // A principal id that already contains ::" is taken as complete entity text; any other is
    // wrapped as an Agent. The principal id wins over the agent id.
    if (identity.principal_id->find("::\"") != std::string::npos) return *identity.principal_id;
    return agent_entity(*identity.principal_id);
  }
  if (identity.agent_id) return agent_entity(*identity.agent_id);
  return "Agent::\"unattributed\"";
}

std::string request_id_text(const RequestId& id) {
  if (const auto* n = std::get_if<int64_t>(&id)) return std::to_string(*n);
  return std::get<std::string>(id);
}

namespace {

// context_value in place: the values are moved, never copied.
void make_context_value(boost::json::value& v) {
  namespace json = boost::json;
  switch (v.kind()) {
    case json::kind::object: {
      json::object& object = v.get_object();
      // The first pass converts the non-null members and counts the nulls, so an object without
      // nulls is never rebuilt.
      size_t nulls = 0;
      for (auto& member : object) {
        if (member.value().is_null()) {
          ++nulls;
        } else {
          make_context_value(member.value());
        }
      }
      if (nulls == 0) return;
      // Rebuilt without them, so that the other members keep their order.
      json::object kept(object.storage());
      kept.reserve(object.size() - nulls);
      for (auto& member : object) {
        if (!member.value().is_null()) kept.emplace(member.key(), std::move(member.value()));
      }
      object = std::move(kept);
      return;
    }
    case json::kind::array: {
      json::array& array = v.get_array();
      for (auto& element : array) {
        if (!element.is_null()) make_context_value(element);
      }
      // Runs after the elements are converted; remove_if keeps the surviving elements in their
      // order.
      auto kept_end = std::remove_if(array.begin(), array.end(),
                                     [](const json::value& e) { return e.is_null(); });
      array.erase(kept_end, array.end());
      return;
    }
    case json::kind::uint64:
    case json::kind::double_:
      // Only numbers need conversion, and context_value yields the replacement for a single value.
      v = context_value(v);
      return;
    default:
      return;
  }
}

// The names of params.arguments, null members included.
boost::json::array argument_names(const boost::json::value* arguments,
                                  boost::json::storage_ptr sp) {
  // When arguments are absent or not an object, the result is an empty array. Keys whose values
  // are null are listed too, so arg_keys can name keys that the context's arguments leave out.
  boost::json::array names(std::move(sp));
  if (arguments != nullptr && arguments->is_object()) {
    for (const auto& member : arguments->get_object()) names.emplace_back(member.key());
  }
  return names;
}

// `arguments`: params.arguments in its context form, when the request has them and not null.
PepAuthorizationRequest assemble_request(const JsonRpcRequest& request, boost::json::array arg_keys,
                                         std::optional<boost::json::value> arguments,
                                         std::string_view tool, std::string_view upstream_server,
                                         const IdentityHeaders& identity) {
  namespace json = boost::json;
  const json::object* params = request.params.if_object();
  const json::value* meta_value = params ? params->if_contains("_meta") : nullptr;
  const json::object* meta = meta_value ? meta_value->if_object() : nullptr;

  // In the request's own storage, so that the arguments taken from it move rather than copy.
  const json::storage_ptr& sp = request.params.storage();
  json::object mcp(sp);
  mcp["server"] = upstream_server;
  mcp["tool"] = tool;
  mcp["arg_keys"] = std::move(arg_keys);
  // When the arguments are absent or null, there is no "arguments" key, but arg_keys is still set.
  if (arguments) mcp["arguments"] = std::move(*arguments);
  if (meta != nullptr) {
    const json::value* v = meta->if_contains("io.modelcontextprotocol/protocolVersion");
    // The protocol version is copied only when it is a string; any other value is ignored.
    if (v != nullptr && v->is_string()) mcp["protocol_version"] = *v;
  }

  json::object context(sp);
  context["mcp"] = std::move(mcp);
  if (meta != nullptr) {
    const json::value* caps = meta->if_contains("io.modelcontextprotocol/clientCapabilities");
    if (caps != nullptr && !caps->is_null()) context["client_capabilities"] = context_value(*caps);
  }
  if (identity.task_id) context["task_id"] = *identity.task_id;

  std::string resource;
  resource.reserve(7 + upstream_server.size() + tool.size());
  resource.append("mcp://").append(upstream_server).append("/").append(tool);
  // The context is constructed from `context`, not assigned: it keeps the request's storage.
  return PepAuthorizationRequest{
      resolve_principal(identity),
      std::string(tool),
      std::move(resource),
      request.id ? std::optional<std::string>(request_id_text(*request.id)) : std::nullopt,
      identity.execution_id,
      identity.parent_execution_id,
      identity.session_id,
      identity.task_id,
      std::move(context),
      CallTurn{}};
}

}  // namespace

PepAuthorizationRequest build_authorization_request(const JsonRpcRequest& request,
                                                    std::string_view tool,
                                                    std::string_view upstream_server,
                                                    const IdentityHeaders& identity) {
  const boost::json::object* params = request.params.if_object();
  const boost::json::value* arguments = params ? params->if_contains("arguments") : nullptr;
  std::optional<boost::json::value> context_arguments;
  // The copying path: the request keeps its arguments, and the context holds a converted copy.
  if (arguments != nullptr && !arguments->is_null()) context_arguments = context_value(*arguments);
  return assemble_request(request, argument_names(arguments, request.params.storage()),
                          std::move(context_arguments), tool, upstream_server, identity);
}

PepAuthorizationRequest build_authorization_request_taking_arguments(
    JsonRpcRequest& request, std::string_view tool, std::string_view upstream_server,
    const IdentityHeaders& identity) {
  boost::json::object* params = request.params.if_object();
  boost::json::value* arguments = params ? params->if_contains("arguments") : nullptr;
  // The names are read before the arguments are converted in place, so keys with null values are
  // still listed.
  boost::json::array arg_keys = argument_names(arguments, request.params.storage());
  std::optional<boost::json::value> context_arguments;
  // A non-null `arguments` implies `params` was an object, so `params` can be used below.
  if (arguments != nullptr) {
    if (!arguments->is_null()) {
      make_context_value(*arguments);
      context_arguments = std::move(*arguments);
    }
    // The key is erased even when its value is null, so after the call the request never holds
    // "arguments".
    params->erase("arguments");
  }
  return assemble_request(request, std::move(arg_keys), std::move(context_arguments), tool,
                          upstream_server, identity);
}

}  // namespace qv::pep
