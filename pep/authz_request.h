#pragma once
// The identity of a governed call and the request put to the engine.
#include "pep/http_types.h"
#include "pep/jsonrpc.h"
#include "pep/runtime_api.h"

#include <optional>
#include <string>
#include <string_view>

namespace qv::pep {

struct IdentityHeaders {
  std::optional<std::string> agent_id;
  std::optional<std::string> principal_id;
  std::optional<std::string> execution_id;
  std::optional<std::string> parent_execution_id;
  std::optional<std::string> session_id;
  std::optional<std::string> task_id;
};

// Reads the six quorvane-* identity headers with `header_text`. A name given more than once is
// not taken: none of its values identifies the caller.
IdentityHeaders read_identity_headers(const HeaderMap& headers);

// The first identity header, in field order, that is given more than once or whose value is
// not readable text, described for the refusal; none when every one is unambiguous.
std::optional<std::string> ambiguous_identity_header(const HeaderMap& headers);

// The principal entity text, e.g. Agent::"unattributed".
std::string resolve_principal(const IdentityHeaders& identity);

// An integer id in decimal, a string id unchanged.
std::string request_id_text(const RequestId& id);

PepAuthorizationRequest build_authorization_request(const JsonRpcRequest& request,
                                                    std::string_view tool,
                                                    std::string_view upstream_server,
                                                    const IdentityHeaders& identity);

}  // namespace qv::pep
