#include "pep/mcp/jsonrpc.h"

#include "base/json_decode.h"
#include "base/json_write.h"
#include "base/text.h"

#include <boost/json.hpp>

#include <charconv>
#include <memory>
#include <unordered_set>

namespace qv::pep {
namespace {

constexpr std::string_view kFieldNames[] = {"jsonrpc", "id", "method", "params"};
enum FieldIndex : size_t { kJsonrpc = 0, kId = 1, kMethod = 2, kParams = 3 };

constexpr std::string_view kExpecting = "struct JsonRpcRequest";
constexpr std::string_view kUntaggedId =
    "data did not match any variant of untagged enum RequestId";

// Each step of the reading returns nothing or the reading error that ends it. The reader
// records a failure where it meets it (its calls return false); `stopped` takes it out.
using Step = qv::Expected<void, json::ReadError>;

qv::Unexpected<json::ReadError> stopped(json::Reader& r) {
  return qv::unexpected(r.take_error());
}

// How a field failure that has no position of its own is placed: inside the object form or
// inside the array form.
enum class Form { Object, Array };

qv::Unexpected<json::ReadError> fail_custom(json::Reader& r, Form form, std::string_view message) {
  if (form == Form::Object) {
    r.fail_in_object(message);
  } else {
    r.fail_in_array(message);
  }
  return stopped(r);
}

qv::Expected<std::string, json::ReadError> read_text(json::Reader& r) {
  std::string_view s;
  if (!r.read_string(s, "a string")) return stopped(r);
  return std::string(s);
}

// Null is no id; otherwise the whole value is read, then tried as an integer, then as a text.
qv::Expected<std::optional<RequestId>, json::ReadError> read_id(json::Reader& r, Form form) {
  if (r.peek() == 'n') {
    r.bump();
    if (!r.read_ident("ull")) return stopped(r);
    return std::nullopt;
  }
  boost::json::value v;
  if (!r.read_value(v)) return stopped(r);
  if (const int64_t* i = v.if_int64()) return RequestId(*i);
  if (const boost::json::string* s = v.if_string()) {
    return RequestId(std::string(s->data(), s->size()));
  }
  return fail_custom(r, form, kUntaggedId);
}

// Reads `into` from `step`'s value, or hands its error up.
template <typename T>
Step assign(qv::Expected<T, json::ReadError> step, T& into) {
  if (!step) return qv::unexpected(std::move(step).error());
  into = *std::move(step);
  return {};
}

Step read_field(json::Reader& r, Form form, size_t field, JsonRpcRequest& req) {
  switch (field) {
    case kJsonrpc:
      return assign(read_text(r), req.jsonrpc);
    case kId:
      return assign(read_id(r, form), req.id);
    case kMethod:
      return assign(read_text(r), req.method);
    default:
      if (!r.read_value(req.params)) return stopped(r);
      return {};
  }
}

// `strict`: every member is read with every check of the strict reading (`reject_duplicate_keys`)
// and a repeated name fails, so that a body read this way would pass that reading too.
Step read_object_form(json::Reader& r, JsonRpcRequest& req, bool strict) {
  if (!r.enter_object()) return stopped(r);
  bool seen[4] = {};
  // The other names met, for the strict reading; made at the first of them.
  std::unique_ptr<std::unordered_set<std::string>> others;
  for (bool first = true;; first = false) {
    bool present = false;
    std::string_view key;
    if (!r.next_key(first, present, key)) return stopped(r);
    if (!present) break;
    size_t field = 4;
    for (size_t i = 0; i < 4; ++i) {
      if (kFieldNames[i] == key) field = i;
    }
    if (field < 4 && seen[field]) {
      r.fail_in_object(json::duplicate_field(kFieldNames[field]));
      return stopped(r);
    }
    if (field == 4 && strict) {
      if (!others) others = std::make_unique<std::unordered_set<std::string>>();
      if (!others->emplace(key).second) {
        r.fail("duplicate object key: " + text::quoted(key));
        return stopped(r);
      }
    }
    if (!r.read_colon()) return stopped(r);
    if (field == 4) {
      if (!(strict ? r.check_value() : r.skip_value())) return stopped(r);
      continue;
    }
    if (auto read = read_field(r, Form::Object, field, req); !read) return read;
    seen[field] = true;
  }
  if (!seen[kMethod]) {
    r.fail_in_object(json::missing_field("method"));
    return stopped(r);
  }
  if (!r.leave_object()) return stopped(r);
  return {};
}

Step read_array_form(json::Reader& r, JsonRpcRequest& req) {
  if (!r.enter_array()) return stopped(r);
  bool first = true;
  for (size_t field = 0; field < 4; ++field) {
    bool present = false;
    if (!r.next_element(first, present)) return stopped(r);
    if (!present) {
      // Only `method` lacks a default; the message names its position whatever came before.
      if (field == kMethod) {
        r.fail_in_array(json::invalid_length(kMethod, "struct JsonRpcRequest with 4 elements"));
        return stopped(r);
      }
      continue;
    }
    first = false;
    if (auto read = read_field(r, Form::Array, field, req); !read) return read;
  }
  if (!r.leave_array()) return stopped(r);
  return {};
}

}  // namespace

namespace {

Step read_request(json::Reader& r, JsonRpcRequest& req, bool strict) {
  Step read;
  switch (r.peek()) {
    case -1:
      r.fail_peek(json::msg::kEofValue);
      read = stopped(r);
      break;
    case '{':
      read = read_object_form(r, req, strict);
      break;
    case '[':
      read = read_array_form(r, req);
      break;
    default:
      r.fail_invalid_type(kExpecting);
      read = stopped(r);
  }
  if (!read) return read;
  if (!r.finish()) return stopped(r);
  return {};
}

}  // namespace

qv::Expected<JsonRpcRequest, json::ReadError> read_jsonrpc_request(std::string_view body,
                                                                   boost::json::storage_ptr sp,
                                                                   json::TreeGrowth* growth) {
  json::ReadOptions options;
  options.growth = growth;
  json::Reader r(body, options);
  JsonRpcRequest req;
  // Made in `sp` rather than assigned: an assignment keeps the storage it assigns to.
  std::destroy_at(&req.params);
  std::construct_at(&req.params, std::move(sp));
  if (auto read = read_request(r, req, false); !read) return qv::unexpected(std::move(read).error());
  return req;
}

qv::Expected<McpBody, json::ReadError> read_mcp_body(std::string_view body,
                                                     boost::json::storage_ptr sp,
                                                     json::TreeGrowth* growth) {
  {
    // The strict reading is the request reading with more checks (the values it skips read
    // whole, no name repeated), so a body it accepts reads as the same request in both.
    json::ReadOptions options;
    options.reject_duplicate_keys = true;
    options.growth = growth;
    json::Reader r(body, options);
    McpBody out;
    // Made in `sp` rather than assigned: an assignment keeps the storage it assigns to.
    std::destroy_at(&out.request.params);
    std::construct_at(&out.request.params, sp);
    auto strict = read_request(r, out.request, true);
    if (strict) return out;
    // A tree refused room is refused it whichever reading builds it.
    if (strict.error().kind == json::ReadError::Kind::Cut) {
      return qv::unexpected(std::move(strict).error());
    }
  }
  // Which reading fails, and with which text, is only known from the two apart. The second
  // reading makes its tree where the first did, so that it counts where the first would have:
  // a body that repeats a name at its end is read whole twice.
  auto read = read_jsonrpc_request(body, std::move(sp), growth);
  if (!read) return qv::unexpected(std::move(read).error());
  McpBody out{*std::move(read), std::nullopt};
  if (out.request.method == "tools/call") {
    if (auto strict = reject_duplicate_keys(body); !strict) out.ambiguity = std::move(strict).error();
  }
  return out;
}

void write_request_id(std::string& out, const RequestId& id) {
  if (const int64_t* n = std::get_if<int64_t>(&id)) {
    char buf[24];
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
  if (!error.data.is_null()) {
    out += R"(,"data":)";
    json::write(out, error.data);
  }
  out += "}}";
  return out;
}

ErrorReply error_response(const std::optional<RequestId>& id, const JsonRpcError& error) {
  ErrorReply reply;
  reply.status = error.status >= 100 && error.status <= 999 ? error.status : 400;
  reply.body = error_body(id, error);
  return reply;
}

qv::Expected<void, std::string> reject_duplicate_keys(std::string_view body) {
  json::ReadOptions options;
  options.reject_duplicate_keys = true;
  json::Reader r(body, options);
  if (!r.check_value() || !r.finish()) return qv::unexpected(r.error().text());
  return {};
}

namespace {

// A string member's value, or nothing (skipped) when it is of another type.
bool scan_text(json::Reader& r, std::optional<std::string>& into) {
  if (r.peek() != '"') {
    into.reset();
    return r.skip_value();
  }
  std::string_view s;
  if (!r.read_string(s)) return false;
  into = std::string(s);
  return true;
}

// Calls `member(name)` for each member of the object at the reader, which reads or skips its
// value; false when the object fails to read.
template <typename Member>
bool scan_object(json::Reader& r, Member&& member) {
  if (!r.enter_object()) return false;
  bool present = false;
  for (bool first = true;; first = false) {
    std::string_view key;
    if (!r.next_key(first, present, key)) return false;
    if (!present) break;
    // The name may live in the reader's scratch, which the next read reuses.
    const std::string name(key);
    if (!r.read_colon() || !member(name)) return false;
  }
  return r.leave_object();
}

}  // namespace

RequestHead scan_request_head(std::string_view body) {
  RequestHead head;
  json::Reader r(body);
  if (r.peek() != '{') return head;
  constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
  scan_object(r, [&](const std::string& key) {
    if (key == "id") {
      const int c = r.peek();
      if (c == '"') {
        std::string_view s;
        if (!r.read_string(s)) return false;
        head.id = RequestId(std::string(s));
        return true;
      }
      if (c == '-' || (c >= '0' && c <= '9')) {
        json::Number n;
        if (!r.read_number(n)) return false;
        if (n.kind == json::Number::Kind::Int64) {
          head.id = RequestId(n.i);
        } else {
          head.id.reset();
        }
        return true;
      }
      head.id.reset();
      return r.skip_value();
    }
    if (key == "method") return scan_text(r, head.method);
    if (key == "params") {
      // A repeated params: the last one's members only.
      head.tool.reset();
      head.protocol_version.reset();
      if (r.peek() != '{') return r.skip_value();
      return scan_object(r, [&](const std::string& param) {
        if (param == "name") return scan_text(r, head.tool);
        if (param == "_meta" && r.peek() == '{') {
          return scan_object(r, [&](const std::string& meta) {
            return meta == kVersionKey ? scan_text(r, head.protocol_version) : r.skip_value();
          });
        }
        return r.skip_value();
      });
    }
    return r.skip_value();
  });
  return head;
}

}  // namespace qv::pep
