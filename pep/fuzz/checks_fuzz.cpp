// Fuzzes the body and header checks of a governed call. The input is header lines
// ("name:value"), an empty line, then the body. Every input must end in exactly one of the
// enforcement point's outcomes: a JSON-RPC refusal with one of its codes, a relay of an
// ungoverned method, or an engine request (with its audit record) for a call that passed. A
// call that passes has one readable value per identity header and a tool name without control
// characters. The one reading of the body gives what the request reading and the strict reading
// give apart.
#include "base/text.h"
#include "pep/mcp/audit.h"
#include "pep/mcp/authz_request.h"
#include "pep/mcp/checks.h"
#include "pep/mcp/mcp_route.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void require_json(const std::string& text) {
  boost::system::error_code ec;
  boost::json::parse(text, ec);
  require(!ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::pep;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find("\n\n");
  const std::string_view head =
      split == std::string_view::npos ? std::string_view() : input.substr(0, split);
  const std::string_view body = split == std::string_view::npos ? input : input.substr(split + 2);

  HeaderMap headers;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t end = head.find('\n', pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) headers.add(line.substr(0, colon), line.substr(colon + 1));
    pos = end + 1;
  }
  for (const auto& [name, value] : headers.entries()) {
    auto decoded = decode_header_value(value);
    if (!decoded) require(!decoded.error().message.empty());
    const std::string q = qv::text::quoted(value);
    require(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  }

  auto parsed = read_mcp_body(body);
  if (!parsed) {
    // The reading that gives this error is the request reading's.
    require(!read_jsonrpc_request(body).has_value());
    JsonRpcError e;
    e.code = kInvalidParams;
    e.message = "invalid JSON-RPC body: " + parsed.error().text();
    Reply r = error_reply(std::nullopt, e);
    require(r.status == 400);
    require_json(r.body);
    return 0;
  }
  const McpBody& read = *parsed;
  const JsonRpcRequest& request = read.request;
  // What a refusal for memory reads of the body without building it is what the reading took.
  if (const size_t first = body.find_first_not_of(" \t\n\r");
      first != std::string_view::npos && body[first] == '{') {
    const RequestHead scanned = scan_request_head(body);
    require(scanned.id == request.id);
    require(scanned.method && *scanned.method == request.method);
    std::optional<std::string> name;
    if (const auto* params = request.params.if_object()) {
      if (const auto* n = params->if_contains("name"); n != nullptr && n->is_string()) {
        name = std::string(n->as_string());
      }
    }
    require(scanned.tool == name);
  }
  // The same request as the request reading alone gives.
  auto alone = read_jsonrpc_request(body);
  require(alone.has_value());
  const JsonRpcRequest& same = *alone;
  require(same.id == request.id && same.method == request.method && same.params == request.params);
  if (request.method != "tools/call") {
    require(!read.ambiguity);
    return 0;  // relayed unchanged
  }
  // One reading gives what the strict reading apart would.
  auto strict = reject_duplicate_keys(body);
  require(read.ambiguity.has_value() == !strict.has_value());
  require(!read.ambiguity || *read.ambiguity == strict.error());

  const IdentityHeaders identity = read_identity_headers(headers);
  // A name given more than once is never taken, whatever its values.
  const std::pair<const char*, const std::optional<std::string>*> fields[] = {
      {"quorvane-agent-id", &identity.agent_id},
      {"quorvane-principal-id", &identity.principal_id},
      {"quorvane-execution-id", &identity.execution_id},
      {"quorvane-parent-execution-id", &identity.parent_execution_id},
      {"quorvane-session-id", &identity.session_id},
      {"quorvane-task-id", &identity.task_id}};
  bool unambiguous = true;
  for (const auto& [name, value] : fields) {
    const size_t n = headers.count(name);
    require(!value->has_value() || n == 1);
    unambiguous = unambiguous && (n == 0 || (n == 1 && value->has_value()));
  }
  auto checked = check_governed_call(headers, read);
  if (!checked) {
    const CheckRefusal* refusal = &checked.error();
    const int32_t code = refusal->error.code;
    require(code == kInvalidParams || code == kHeaderValidationFailed ||
            code == kUnsupportedProtocolVersion);
    require(refusal->error.status == 400);
    Reply r = error_reply(request.id, refusal->error);
    require(r.status == 400);
    require_json(r.body);
    require_json(audit_record_json("T", request, identity, std::nullopt, qv::Decision::Deny,
                                   refusal->audit_reason, "up", 0));
    return 0;
  }
  const std::string& tool = *checked;
  const auto& name = request.params.as_object().at("name").as_string();
  require(tool == std::string_view(name.data(), name.size()));
  require(!tool.empty());
  require(unambiguous);
  for (const unsigned char c : tool) require(c >= 0x20 && c != 0x7f);
  PepAuthorizationRequest authz = build_authorization_request(request, tool, "up", identity);
  require(authz.action == tool);
  // Moving the arguments out gives the same context, members in the same order.
  JsonRpcRequest taken_from = request;
  PepAuthorizationRequest taken =
      build_authorization_request_taking_arguments(taken_from, tool, "up", identity);
  require(boost::json::serialize(taken.context) == boost::json::serialize(authz.context));
  require(!taken_from.params.as_object().contains("arguments"));
  require_json(audit_record_json("T", request, identity, tool, qv::Decision::Allow, "", "up", 0));
  return 0;
}
