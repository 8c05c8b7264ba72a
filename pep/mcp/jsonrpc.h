#pragma once
// JSON-RPC 2.0 request reading and the enforcement point's error replies.
#include "base/expected.h"
#include "base/json_read.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qv::pep {

// A request id: a signed 64-bit integer or a text (never null; a null id is no id).
using RequestId = std::variant<int64_t, std::string>;

struct JsonRpcRequest {
  std::string jsonrpc = "2.0";  // never compared, never echoed
  std::optional<RequestId> id;
  std::string method;
  boost::json::value params;  // null when absent
};

// The enforcement point's refusal of a request.
struct JsonRpcError {
  int32_t code = 0;
  std::string message;
  boost::json::value data;  // null: no `data` member in the reply
  uint16_t status = 400;
};

// Reads one request from the raw body bytes. On failure the error's text() is the reading
// error ("... at line L column C"). Its params are made in `sp`, and `growth`, when given, is
// asked as they grow: its refusal is the error of kind json::ReadError::Kind::Cut.
qv::Expected<JsonRpcRequest, json::ReadError> read_jsonrpc_request(
    std::string_view body, boost::json::storage_ptr sp = {}, json::TreeGrowth* growth = nullptr);

// The whole HTTP reply for a refusal; building it cannot fail.
struct ErrorReply {
  uint16_t status = 400;
  std::string content_type = "application/json";
  std::string body;
};

// Appends the compact JSON form of `id` (an integer or a string).
void write_request_id(std::string& out, const RequestId& id);

// The compact error body: {"jsonrpc":"2.0","id":...,"error":{"code":..,"message":..,"data":..}}
// with `id` left out when absent and `data` left out when null.
std::string error_body(const std::optional<RequestId>& id, const JsonRpcError& error);

// Status `error.status` when it lies in 100..999, else 400; content type application/json.
ErrorReply error_response(const std::optional<RequestId>& id, const JsonRpcError& error);

// A body as the /mcp route reads it: the request, and for a tools/call the failure text of the
// strict reading (`reject_duplicate_keys`), none when the body passes it.
struct McpBody {
  JsonRpcRequest request;
  std::optional<std::string> ambiguity;
};
// `read_jsonrpc_request`, then for a tools/call `reject_duplicate_keys`, with their results and
// texts; its params are made in `sp`, whichever reading makes them (a body the strict reading
// refuses is read again), and `growth` is asked as they grow in either. A tree cut short by it
// fails the body with that error (json::ReadError::Kind::Cut), not read again.
qv::Expected<McpBody, json::ReadError> read_mcp_body(std::string_view body,
                                                     boost::json::storage_ptr sp = {},
                                                     json::TreeGrowth* growth = nullptr);

// What a body says of itself at its top level, read without building anything: for a call
// refused before its tree is read (request memory), whose reply must still carry its id and
// whose audit record names its tool. Each is what a reading of the whole body would give (a
// repeated name: its last value), or none when it is absent, of another type, or the body fails
// to read before it.
struct RequestHead {
  std::optional<RequestId> id;
  std::optional<std::string> method;
  std::optional<std::string> tool;              // params.name
  std::optional<std::string> protocol_version;  // params._meta's protocol version
};
RequestHead scan_request_head(std::string_view body);

// Reads the whole body as one JSON value, refusing any object that repeats a member name, with
// the failure text ("duplicate object key: \"a\" at line 1 column 10", or any other reading error
// with its position).
qv::Expected<void, std::string> reject_duplicate_keys(std::string_view body);

}  // namespace qv::pep
