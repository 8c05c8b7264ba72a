/*
 * Reads a JSON-RPC request body into JsonRpcRequest in one of two forms chosen by the first byte.
 * The object form takes named keys in any order, skips unknown keys, rejects a repeated known key
 * and requires method. The array form takes jsonrpc, id, method and params by position, and only
 * method may be missing. Every failure is recorded in the reader and returned through take_error.
 * The file also writes error reply bodies and runs a separate pass that refuses duplicate keys.
 */
#include "pep/jsonrpc.h"

#include "base/json_decode.h"
#include "base/json_write.h"

#include <boost/json.hpp>

#include <charconv>

namespace qv::pep {
namespace {

// The order matches FieldIndex; the array form reads its positions in exactly this order.
constexpr std::string_view kFieldNames[] = {"jsonrpc", "id", "method", "params"};
enum FieldIndex : size_t { kJsonrpc = 0, kId = 1, kMethod = 2, kParams = 3 };

constexpr std::string_view kExpecting = "struct JsonRpcRequest";
constexpr std::string_view kUntaggedId =
    "data did not match any variant of untagged enum RequestId";

// How a field failure that has no position of its own is placed: inside the object form or
// inside the array form.
enum class Form { Object, Array };

// A failure with no position of its own is placed inside the object or the array the reader is in.
bool fail_custom(json::Reader& r, Form form, std::string_view message) {
  return form == Form::Object ? r.fail_in_object(message) : r.fail_in_array(message);
}

bool read_text(json::Reader& r, std::string& out) {
  std::string_view s;
  if (!r.read_string(s, "a string")) return false;
  out.assign(s);
  return true;
}

// Null is no id; otherwise the whole value is read, then tried as an integer, then as a text.
bool read_id(json::Reader& r, Form form, std::optional<RequestId>& out) {
  // After the peeked 'n', bump consumes it and read_ident must match "ull", so "nul" fails.
  if (r.peek() == 'n') {
    r.bump();
    if (!r.read_ident("ull")) return false;
    out.reset();
    return true;
  }
  // The whole value is consumed before its type is checked. A value such as 1.5 or true is read in
  // full and then refused with kUntaggedId.
  boost::json::value v;
  if (!r.read_value(v)) return false;
  if (const int64_t* i = v.if_int64()) {
    out = *i;
    return true;
  }
  if (const boost::json::string* s = v.if_string()) {
    out = std::string(s->data(), s->size());
    return true;
  }
  return fail_custom(r, form, kUntaggedId);
}

bool read_field(json::Reader& r, Form form, size_t field, JsonRpcRequest& req) {
  switch (field) {
    case kJsonrpc:
      return read_text(r, req.jsonrpc);
    case kId:
      return read_id(r, form, req.id);
    case kMethod:
      return read_text(r, req.method);
    default:
      return r.read_value(req.params);
  }
}

bool read_object_form(json::Reader& r, JsonRpcRequest& req) {
  if (!r.enter_object()) return false;
  bool seen[4] = {};
  // first tells next_key that no comma precedes the first key.
  for (bool first = true;; first = false) {
    bool present = false;
    std::string_view key;
    if (!r.next_key(first, present, key)) return false;
    if (!present) break;
    // Index 4 marks a key that is not one of the four known names.
    size_t field = 4;
    for (size_t i = 0; i < 4; ++i) {
      if (kFieldNames[i] == key) field = i;
    }
    // A repeat is refused before its colon, so the error is placed at the key.
    if (field < 4 && seen[field]) {
      return r.fail_in_object(json::duplicate_field(kFieldNames[field]));
    }
    if (!r.read_colon()) return false;
    // An unknown key's value is skipped and nothing is stored for it.
    if (field == 4) {
      if (!r.skip_value()) return false;
      continue;
    }
    if (!read_field(r, Form::Object, field, req)) return false;
    // A field counts as seen only once its value has been read successfully.
    seen[field] = true;
  }
  // The other three fields keep their defaults when they are absent.
  if (!seen[kMethod]) return r.fail_in_object(json::missing_field("method"));
  return r.leave_object();
}

bool read_array_form(json::Reader& r, JsonRpcRequest& req) {
  if (!r.enter_array()) return false;
  bool first = true;
  for (size_t field = 0; field < 4; ++field) {
    bool present = false;
    if (!r.next_element(first, present)) return false;
    // If the array ends early, the missing trailing fields keep their defaults. For example,
    // ["2.0"] leaves id empty and then fails at field 2, method, with invalid_length(2, ...).
    if (!present) {
      // Only `method` lacks a default; the message names its position whatever came before.
      if (field == kMethod) {
        return r.fail_in_array(
            json::invalid_length(kMethod, "struct JsonRpcRequest with 4 elements"));
      }
      continue;
    }
    // first stays true until an element is present, so the comma rule applies from the first real
    // element.
    first = false;
    if (!read_field(r, Form::Array, field, req)) return false;
  }
  return r.leave_array();
}

}  // namespace

std::variant<JsonRpcRequest, json::ReadError> read_jsonrpc_request(std::string_view body) {
  json::Reader r(body);
  JsonRpcRequest req;
  bool ok;
  // -1 is what peek gives when no input byte remains.
  switch (r.peek()) {
    case -1:
      ok = r.fail_peek(json::msg::kEofValue);
      break;
    case '{':
      ok = read_object_form(r, req);
      break;
    case '[':
      ok = read_array_form(r, req);
      break;
    default:
      ok = r.fail_invalid_type(kExpecting);
  }
  // Even a successful parse must also pass finish; on either failure the reader's recorded error
  // is returned.
  if (!ok || !r.finish()) return r.take_error();
  return req;
}

void write_request_id(std::string& out, const RequestId& id) {
  if (const int64_t* n = std::get_if<int64_t>(&id)) {
    char buf[24];
    // The 24-byte buffer holds any int64, since the longest, -9223372036854775808, is 20
    // characters.
    auto res = std::to_chars(buf, buf + sizeof buf, *n);
    out.append(buf, res.ptr);
  } else {
    json::write_string(out, std::get<std::string>(id));
  }
}

std::string error_body(const std::optional<RequestId>& id, const JsonRpcError& error) {
  std::string out;
  out.reserve(64 + error.message.size());
  out += R"({"jsonrpc":"2.0")";
  if (id) {
    out += R"(,"id":)";
    write_request_id(out, *id);
  }
  out += R"(,"error":{"code":)";
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, error.code);
  out.append(buf, res.ptr);
  out += R"(,"message":)";
  json::write_string(out, error.message);
  // A null data member is left out of the body entirely.
  if (!error.data.is_null()) {
    out += R"(,"data":)";
    json::write(out, error.data);
  }
  out += "}}";
  return out;
}

ErrorReply error_response(const std::optional<RequestId>& id, const JsonRpcError& error) {
  ErrorReply reply;
  // A status outside 100-999 becomes 400; for example, a status of 0 is sent as 400.
  reply.status = error.status >= 100 && error.status <= 999 ? error.status : 400;
  reply.body = error_body(id, error);
  return reply;
}

qv::Expected<void, std::string> reject_duplicate_keys(std::string_view body) {
  json::ReadOptions options;
  options.reject_duplicate_keys = true;
  // This is a separate pass over the body that only validates it with duplicate keys refused; its
  // result is the error text or nothing.
  json::Reader r(body, options);
  if (!r.check_value() || !r.finish()) return qv::unexpected(r.error().text());
  return {};
}

}  // namespace qv::pep
