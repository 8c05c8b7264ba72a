#pragma once
// The header and body examination of a governed tools/call.
#include "base/expected.h"
#include "pep/http/http_types.h"
#include "pep/mcp/jsonrpc.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qv::pep {

inline constexpr std::string_view kSupportedProtocolVersion = "2026-07-28";
inline constexpr int32_t kInvalidParams = -32602;
inline constexpr int32_t kHeaderValidationFailed = -32020;
inline constexpr int32_t kUnsupportedProtocolVersion = -32022;
inline constexpr int32_t kPolicyDenied = -32001;

// The first value of `name` when every byte is TAB or printable ASCII; otherwise none.
std::optional<std::string> header_text(const HeaderMap& headers, std::string_view name);

struct DecodeFailure {
  std::string message;
};
// A value in the form "=?base64?...?=" is decoded (strict standard base64, UTF-8 result);
// any other value is returned unchanged.
qv::Expected<std::string, DecodeFailure> decode_header_value(std::string_view value);

// The body value that the mcp-name header must repeat: params.name for tools/call, when it is a
// string. A view into `req`.
std::optional<std::string_view> name_for_method(std::string_view method, const JsonRpcRequest& req);

// The three header checks in their fixed order; fails with the error of the first that fails.
// `method` is the body's method, `name` what `name_for_method` gives for the body.
qv::Expected<void, JsonRpcError> validate_mcp_headers(const HeaderMap& headers,
                                                      std::string_view method,
                                                      std::optional<std::string_view> name);

// Whether `text` holds U+0000 to U+001F or U+007F. In UTF-8 these are single bytes that no
// longer sequence contains, so bytes are tested.
bool has_control_character(std::string_view text);

}  // namespace qv::pep
