// The header and body checks, the engine request and the audit record, without a server.
#include "pep/mcp/checks.h"
#include "base/json_write.h"
#include "base/pooled_arena.h"
#include "pep/mcp/audit.h"
#include "pep/mcp/authz_request.h"
#include "pep/tests/test_support.h"
#include "pep/mcp/mcp_route.h"
#include "pep/upstream/upstream.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <boost/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace qv::pep {
namespace {

JsonRpcRequest parse(std::string_view body) {
  auto r = read_jsonrpc_request(body);
  if (!r) ADD_FAILURE() << r.error().text();
  return std::move(r).value();
}

HeaderMap headers(std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
  HeaderMap h;
  for (auto [n, v] : list) h.add(n, v);
  return h;
}

TEST(HeaderText, OnlyPrintableAsciiAndTabCountFirstValueOnly) {
  const auto h = headers({{"Mcp-Method", "tools/call"},
                          {"mcp-method", "other"},
                          {"x-tab", "a\tb"},
                          {"x-high", "caf\xc3\xa9"},
                          {"x-del", "a\x7f"}});
  EXPECT_EQ(header_text(h, "mcp-method"), "tools/call");
  EXPECT_EQ(header_text(h, "X-TAB"), "a\tb");
  EXPECT_EQ(header_text(h, "x-high"), std::nullopt);
  EXPECT_EQ(header_text(h, "x-del"), std::nullopt);
  EXPECT_EQ(header_text(h, "absent"), std::nullopt);
}

TEST(DecodeHeaderValue, SentinelFormAndItsFailures) {
  struct Case {
    std::string in;
    std::string out;  // decoded text, or the failure message
    bool ok;
  } cases[] = {
      {"", "", true},
      {"tools/call", "tools/call", true},
      {"=?base64?dG9vbHMvY2FsbA==?=", "tools/call", true},
      {"=?base64?\?=", "", true},
      {"=?BASE64?dG9vbHMvY2FsbA==?=", "=?BASE64?dG9vbHMvY2FsbA==?=", true},
      {"=?base64?=", "=?base64?=", true},  // 10 bytes: not the encoded form
      {"=?base64?dG9vbHMvY2FsbA?=", "invalid base64 sentinel: Invalid padding", false},
      {"=?base64?dG9v bHMv?=", "invalid base64 sentinel: Invalid symbol 32, offset 4.", false},
      {"=?base64?YQ=a?=", "invalid base64 sentinel: Invalid symbol 61, offset 2.", false},
      {"=?base64?=AAA?=", "invalid base64 sentinel: Invalid symbol 61, offset 0.", false},
      {"=?base64?YR==?=", "invalid base64 sentinel: Invalid last symbol 82, offset 1.", false},
      {"=?base64?QUJDR?=", "invalid base64 sentinel: Invalid input length: 5", false},
      {"=?base64?QUJD\n?=", "invalid base64 sentinel: Invalid symbol 10, offset 4.", false},
      {"=?base64?/w==?=",
       "sentinel value not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0", false},
      {"=?base64?YeKC?=",
       "sentinel value not valid UTF-8: incomplete utf-8 byte sequence from index 1", false},
      {"=?base64?YeKCKA==?=",
       "sentinel value not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 1", false},
      // Overlong forms, surrogates and values past U+10FFFF fail at their first byte; a
      // sequence cut by the end is incomplete; a broken one covers its valid prefix.
      {"=?base64?YeCAYg==?=",
       "sentinel value not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1", false},
      {"=?base64?7aCA?=",
       "sentinel value not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0", false},
      {"=?base64?9JCAgA==?=",
       "sentinel value not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0", false},
      {"=?base64?wK8=?=",
       "sentinel value not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0", false},
      {"=?base64?9Q==?=",
       "sentinel value not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0", false},
      {"=?base64?ePCfmA==?=",
       "sentinel value not valid UTF-8: incomplete utf-8 byte sequence from index 1", false},
      {"=?base64?4KA=?=",
       "sentinel value not valid UTF-8: incomplete utf-8 byte sequence from index 0", false},
      {"=?base64?ww==?=",
       "sentinel value not valid UTF-8: incomplete utf-8 byte sequence from index 0", false},
      {"=?base64?8J+YQQ==?=",
       "sentinel value not valid UTF-8: invalid utf-8 sequence of 3 bytes from index 0", false},
      {"=?base64?8J+YgOKCKA==?=",
       "sentinel value not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 4", false},
  };
  for (const auto& c : cases) {
    auto r = decode_header_value(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message, c.out) << c.in;
    }
  }
}

TEST(ValidateMcpHeaders, ChecksInOrderWithTheirErrors) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t"}})";
  const auto req = parse(body);
  struct Case {
    HeaderMap h;
    int code;  // 0: passes
    std::string message;
  } cases[] = {
      {headers({{"mcp-method", "tools/call"}, {"mcp-name", "t"}}), -32020,
       "missing required MCP-Protocol-Version header"},
      {headers({{"mcp-protocol-version", "caf\xc3\xa9"}}), -32020,
       "missing required MCP-Protocol-Version header"},
      {headers({{"mcp-protocol-version", " 2026-07-28"}}), -32022, "Unsupported protocol version"},
      {headers({{"mcp-protocol-version", "2026-07-28"}}), -32020,
       "missing required Mcp-Method header"},
      {headers({{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/list"}}), -32020,
       R"(Mcp-Method header value "tools/list" does not match body method "tools/call")"},
      {headers({{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "=?base64?\?="}}), -32020,
       R"(Mcp-Method header value "" does not match body method "tools/call")"},
      {headers({{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/call"}}), -32020,
       R"(missing required Mcp-Name header for method "tools/call")"},
      {headers({{"mcp-protocol-version", "2026-07-28"},
                {"mcp-method", "tools/call"},
                {"mcp-name", "u\"v"}}),
       -32020, R"(Mcp-Name header value "u\"v" does not match body value "t")"},
      {headers({{"mcp-protocol-version", "2026-07-28"},
                {"mcp-method", "tools/call"},
                {"mcp-name", "=?base64?x?="}}),
       -32020, "invalid base64 sentinel: Invalid input length: 1"},
      {headers({{"mcp-protocol-version", "2026-07-28"},
                {"mcp-method", "=?base64?dG9vbHMvY2FsbA==?="},
                {"mcp-name", "=?base64?dA==?="}}),
       0, ""},
  };
  for (const auto& c : cases) {
    auto valid = validate_mcp_headers(c.h, req.method, name_for_method(req.method, req));
    if (c.code == 0) {
      EXPECT_TRUE(valid) << valid.error().message;
      continue;
    }
    ASSERT_FALSE(valid) << c.message;
    const JsonRpcError& err = valid.error();
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(err.message, c.message);
    EXPECT_EQ(err.status, 400);
  }
  auto unsupported = validate_mcp_headers(headers({{"mcp-protocol-version", " 2026-07-28"}}),
                                          req.method, name_for_method(req.method, req));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(json::to_string(unsupported.error().data),
            R"({"supported":["2026-07-28"],"requested":" 2026-07-28"})");
}

TEST(ValidateMcpHeaders, NameHeaderThatFailsToDecodeIsReportedWithoutParamsName) {
  const auto req = parse(R"({"method":"tools/call","params":{"name":5}})");
  auto valid = validate_mcp_headers(headers({{"mcp-protocol-version", "2026-07-28"},
                                             {"mcp-method", "tools/call"},
                                             {"mcp-name", "=?base64?YQ?="}}),
                                    req.method, name_for_method(req.method, req));
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().message, "invalid base64 sentinel: Invalid padding");
  EXPECT_TRUE(validate_mcp_headers(
      headers({{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/call"}}), req.method,
      name_for_method(req.method, req)));
}

// The checks before the engine, in their order: identity headers, the strict body reading,
// the MCP headers, then params.name.
TEST(CheckGovernedCall, RefusalsInOrderWithTheirTexts) {
  const auto mcp = [](std::string_view name) {
    return std::vector<std::pair<std::string_view, std::string_view>>{
        {"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/call"}, {"mcp-name", name}};
  };
  struct Case {
    std::vector<std::pair<std::string_view, std::string_view>> extra;
    std::string name_header;  // the mcp-name value
    std::string body;
    std::string reason;  // empty: passes
    std::string message;
  } cases[] = {
      {{{"quorvane-agent-id", "alice"}, {"Quorvane-Agent-Id", "mallory"}},
       "t",
       R"({"method":"tools/call","params":{"name":"t"}})",
       "ambiguous header: quorvane-agent-id given more than once",
       "ambiguous governed header rejected: quorvane-agent-id given more than once"},
      {{{"quorvane-task-id", ""}, {"quorvane-task-id", ""}},
       "t",
       R"({"method":"tools/call","params":{"name":"t"}})",
       "ambiguous header: quorvane-task-id given more than once",
       "ambiguous governed header rejected: quorvane-task-id given more than once"},
      {{{"quorvane-session-id", "s\x7f"}},
       "t",
       R"({"method":"tools/call","params":{"name":"t"}})",
       "ambiguous header: quorvane-session-id value is not readable text",
       "ambiguous governed header rejected: quorvane-session-id value is not readable text"},
      // Identity fields in their own order, whatever the order of arrival.
      {{{"quorvane-task-id", "a"}, {"quorvane-task-id", "b"}, {"quorvane-principal-id", "\xff"}},
       "t",
       R"({"method":"tools/call","params":{"name":"t"}})",
       "ambiguous header: quorvane-principal-id value is not readable text",
       "ambiguous governed header rejected: quorvane-principal-id value is not readable text"},
      // The identity comes before an ambiguous body and a failing header check.
      {{{"quorvane-execution-id", "1"}, {"quorvane-execution-id", "2"}},
       "other",
       R"({"method":"tools/call","params":{"name":"t","name":"u"}})",
       "ambiguous header: quorvane-execution-id given more than once",
       "ambiguous governed header rejected: quorvane-execution-id given more than once"},
      {{{"quorvane-agent-id", "a"},
        {"quorvane-principal-id", "p"},
        {"quorvane-execution-id", "e"},
        {"quorvane-parent-execution-id", "x"},
        {"quorvane-session-id", "s\tt"},
        {"quorvane-task-id", ""},
        {"quorvane-agent-ids", "a"},
        {"x-quorvane-agent-id", "b"}},
       "t",
       R"({"method":"tools/call","params":{"name":"t"}})",
       "",
       ""},
      {{},
       "=?base64?ZGVsZXRlX2ZpbGUA?=",
       R"({"method":"tools/call","params":{"name":"delete_file\u0000"}})",
       "control character in params.name",
       "tools/call params.name contains a control character"},
      {{},
       "a\tb",
       R"({"method":"tools/call","params":{"name":"a\tb"}})",
       "control character in params.name",
       "tools/call params.name contains a control character"},
      {{},
       "=?base64?AQ==?=",
       R"({"method":"tools/call","params":{"name":"\u0001"}})",
       "control character in params.name",
       "tools/call params.name contains a control character"},
      {{},
       "=?base64?fw==?=",
       "{\"method\":\"tools/call\",\"params\":{\"name\":\"\x7f\"}}",
       "control character in params.name",
       "tools/call params.name contains a control character"},
      // The header comparison still comes first.
      {{},
       "delete_file",
       R"({"method":"tools/call","params":{"name":"delete_file\u0000"}})",
       R"(header validation: Mcp-Name header value "delete_file" does not match body value "delete_file\0")",
       R"(Mcp-Name header value "delete_file" does not match body value "delete_file\0")"},
      // Around the range: space, the first character past DEL, U+2028.
      {{},
       "=?base64?IMKAIOKAqA==?=",
       R"({"method":"tools/call","params":{"name":" \u0080 \u2028"}})",
       "",
       ""},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    for (auto [n, v] : mcp(c.name_header)) h.add(n, v);
    for (auto [n, v] : c.extra) h.add(n, v);
    auto read = read_mcp_body(c.body);
    ASSERT_TRUE(read) << c.body;
    auto checked = check_governed_call(h, *read);
    const CheckRefusal* refusal = checked ? nullptr : &checked.error();
    if (c.reason.empty()) {
      ASSERT_FALSE(refusal) << c.body << ": " << refusal->audit_reason;
      // The tool is params.name, which the mcp-name header repeats.
      EXPECT_EQ(*checked, *decode_header_value(c.name_header));
      continue;
    }
    ASSERT_TRUE(refusal) << c.reason;
    EXPECT_EQ(refusal->audit_reason, c.reason);
    EXPECT_EQ(refusal->error.message, c.message);
    EXPECT_EQ(refusal->error.code, c.reason.starts_with("header") ? -32020 : -32602);
    EXPECT_EQ(refusal->error.status, 400);
  }
}

TEST(ReadIdentityHeaders, AmbiguousNamesAreNotTaken) {
  const auto id = read_identity_headers(headers({{"quorvane-agent-id", "alice"},
                                                 {"quorvane-principal-id", "p"},
                                                 {"QUORVANE-AGENT-ID", "mallory"},
                                                 {"quorvane-session-id", "caf\xc3\xa9"},
                                                 {"quorvane-task-id", ""}}));
  EXPECT_EQ(id.agent_id, std::nullopt);
  EXPECT_EQ(id.principal_id, "p");
  EXPECT_EQ(id.execution_id, std::nullopt);
  EXPECT_EQ(id.session_id, std::nullopt);
  EXPECT_EQ(id.task_id, "");
  EXPECT_EQ(resolve_principal(id), R"(Agent::"p")");
}

TEST(ResolvePrincipal, HeadersToEntityText) {
  struct Case {
    std::optional<std::string> principal, agent;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, R"(Agent::"unattributed")"},
      {"User::\"alice\"", "bot", R"(User::"alice")"},
      {"alice", std::nullopt, R"(Agent::"alice")"},
      {"User::alice", std::nullopt, R"(Agent::"User::alice")"},
      {std::nullopt, "a\\b\"c", R"(Agent::"a\\b\"c")"},
      {std::nullopt, "", R"(Agent::"")"},
  };
  for (const auto& c : cases) {
    IdentityHeaders id;
    id.principal_id = c.principal;
    id.agent_id = c.agent;
    EXPECT_EQ(resolve_principal(id), c.expected);
  }
}

TEST(BuildAuthorizationRequest, ContextMembersInOrder) {
  struct Case {
    std::string body;
    std::string context;
    std::optional<std::string> request_id;
  } cases[] = {
      {R"({"id":7,"method":"tools/call","params":{"name":"t","arguments":{"b":1,"a":2}}})",
       R"({"mcp":{"server":"srv 1","tool":"t","arg_keys":["b","a"],"arguments":{"b":1,"a":2}},"task_id":"k"})",
       "7"},
      {R"({"id":"7","method":"tools/call","params":{"name":"t","arguments":[1,2]}})",
       R"({"mcp":{"server":"srv 1","tool":"t","arg_keys":[],"arguments":[1,2]},"task_id":"k"})",
       "7"},
      {R"({"id":-7,"method":"tools/call","params":{"name":"t","arguments":null,"_meta":{"io.modelcontextprotocol/protocolVersion":2026,"io.modelcontextprotocol/clientCapabilities":null}}})",
       R"({"mcp":{"server":"srv 1","tool":"t","arg_keys":[]},"task_id":"k"})",
       "-7"},
      {R"({"method":"tools/call","params":{"name":"t","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       R"({"mcp":{"server":"srv 1","tool":"t","arg_keys":[],"protocol_version":"2026-07-28"},"task_id":"k"})",
       std::nullopt},
  };
  IdentityHeaders id;
  id.task_id = "k";
  id.session_id = "s";
  for (const auto& c : cases) {
    auto req = parse(c.body);
    // The copying form and the one that moves the arguments out of the request agree.
    for (bool taking : {false, true}) {
      auto r = taking ? build_authorization_request_taking_arguments(req, "t", "srv 1", id)
                      : build_authorization_request(req, "t", "srv 1", id);
      EXPECT_EQ(json::to_string(r.context), c.context) << c.body << " taking " << taking;
      EXPECT_EQ(r.request_id, c.request_id);
      EXPECT_EQ(r.resource, "mcp://srv 1/t");
      EXPECT_EQ(r.principal, R"(Agent::"unattributed")");
      EXPECT_EQ(r.session_id, "s");
      EXPECT_EQ(r.task_id, "k");
    }
  }
}

// The engine's context cannot hold null, fractions or integers beyond the signed 64-bit range:
// what is copied in from the body is made to fit, at any depth; arg_keys still lists every key.
TEST(BuildAuthorizationRequest, ArgumentsAndCapabilitiesFitTheContext) {
  struct Case {
    std::string params;   // the params object of a tools/call named "t"
    std::string context;  // the expected context
  } cases[] = {
      {R"({"name":"t","arguments":{"temperature":0.7,"opt":null,"id":9223372036854775808,"n":-9223372036854775808,"m":9223372036854775807}})",
       R"({"mcp":{"server":"s","tool":"t","arg_keys":["temperature","opt","id","n","m"],"arguments":{"temperature":"0.7","id":"9223372036854775808","n":-9223372036854775808,"m":9223372036854775807}}})"},
      // Below the int64 range, "-0", exponents, integral fractions: the writer's text.
      {R"({"name":"t","arguments":{"a":-9223372036854775809,"b":-0,"c":1E300,"d":2.0,"e":1.25e-7,"f":18446744073709551616}})",
       R"({"mcp":{"server":"s","tool":"t","arg_keys":["a","b","c","d","e","f"],"arguments":{"a":"-9.223372036854776e18","b":"-0.0","c":"1e300","d":"2.0","e":"1.25e-7","f":"1.8446744073709552e19"}}})"},
      // Nested records and sets: null members and elements go, everything else stays.
      {R"({"name":"t","arguments":{"o":{"x":null,"y":[null,1,0.5,null,[null],{"z":null}],"s":"null","b":false}}})",
       R"({"mcp":{"server":"s","tool":"t","arg_keys":["o"],"arguments":{"o":{"y":[1,"0.5",[],{}],"s":"null","b":false}}}})"},
      {R"({"name":"t","arguments":[null,2.5]})",
       R"({"mcp":{"server":"s","tool":"t","arg_keys":[],"arguments":["2.5"]}})"},
      {R"({"name":"t","arguments":0.5})",
       R"({"mcp":{"server":"s","tool":"t","arg_keys":[],"arguments":"0.5"}})"},
      {R"({"name":"t","arguments":{"a":null}})",
       R"({"mcp":{"server":"s","tool":"t","arg_keys":["a"],"arguments":{}}})"},
      {R"({"name":"t","_meta":{"io.modelcontextprotocol/clientCapabilities":{"sampling":null,"v":1.5,"l":[null]}}})",
       R"({"mcp":{"server":"s","tool":"t","arg_keys":[]},"client_capabilities":{"v":"1.5","l":[]}})"},
      {R"({"name":"t","_meta":{"io.modelcontextprotocol/clientCapabilities":3.0}})",
       R"({"mcp":{"server":"s","tool":"t","arg_keys":[]},"client_capabilities":"3.0"})"},
  };
  for (const auto& c : cases) {
    const std::string body = R"({"id":1,"method":"tools/call","params":)" + c.params + "}";
    const auto req = parse(body);
    const auto r = build_authorization_request(req, "t", "s", IdentityHeaders{});
    EXPECT_EQ(json::to_string(r.context), c.context) << c.params;
    // Moved rather than copied: the same context, and the request keeps all but the arguments.
    auto taken_from = parse(body);
    const auto taken =
        build_authorization_request_taking_arguments(taken_from, "t", "s", IdentityHeaders{});
    EXPECT_EQ(json::to_string(taken.context), c.context) << c.params;
    boost::json::object rest = req.params.as_object();
    rest.erase("arguments");
    EXPECT_EQ(taken_from.params, boost::json::value(rest)) << c.params;
    EXPECT_EQ(taken_from.method, req.method);
    EXPECT_EQ(taken_from.id, req.id);
  }
}

// A body read into an arena is described for the engine in that arena: the arguments move from
// the parsed request into the context instead of being copied out of it.
TEST(AuthorizationRequest, ABodyReadIntoAnArenaIsDescribedInIt) {
  const boost::json::storage_ptr arena = handoff::make_pooled_arena(2000);
  auto read = read_mcp_body(
      R"({"id":1,"method":"tools/call","params":{"name":"t","arguments":{"a":"x","b":[1,2.5]}}})",
      arena);
  ASSERT_TRUE(read.has_value());
  JsonRpcRequest& req = read->request;
  EXPECT_EQ(req.params.storage().get(), arena.get());
  const void* arguments_table = &*req.params.at("arguments").as_object().begin();
  const auto taken = build_authorization_request_taking_arguments(req, "t", "s", IdentityHeaders{});
  EXPECT_EQ(
      json::to_string(taken.context),
      R"({"mcp":{"server":"s","tool":"t","arg_keys":["a","b"],"arguments":{"a":"x","b":[1,"2.5"]}}})");
  EXPECT_EQ(taken.context.storage().get(), arena.get());
  const auto& arguments = taken.context.at("mcp").at("arguments").as_object();
  EXPECT_EQ(arguments.storage().get(), arena.get());
  EXPECT_EQ(static_cast<const void*>(&*arguments.begin()), arguments_table);
}

std::vector<std::string> keys_of(const std::string& line) {
  std::vector<std::string> out;
  const boost::json::value v = boost::json::parse(line);
  for (const auto& m : v.as_object()) out.emplace_back(m.key());
  return out;
}

TEST(AuditRecord, KeysInFixedOrderAndOnlyWhenPresent) {
  IdentityHeaders none;
  const auto bare = parse(R"({"id":7,"method":"tools/call","params":{}})");
  EXPECT_EQ(audit_record_json("2026-12-10T16:05:09+00:00", bare, none, std::nullopt, Decision::Deny,
                              "missing params.name", "up", 1500),
            R"({"timestamp":"2026-12-10T16:05:09+00:00","json_rpc_request_id":"7",)"
            R"("principal":"Agent::\"unattributed\"","mcp_method":"tools/call","upstream":"up",)"
            R"("decision":"deny","reason":"missing params.name","authorization_latency_us":1500})");

  IdentityHeaders all{"ag", "pr", "ex", "pex", "se", "ta"};
  const auto full = parse(
      R"({"id":"abc","method":"tools/call","params":{"name":"t","_meta":{"traceparent":"00-1","io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})");
  const std::string line =
      audit_record_json("T", full, all, std::string("t"), Decision::Allow, "", "up", 0);
  EXPECT_EQ(keys_of(line), (std::vector<std::string>{
                               "timestamp", "json_rpc_request_id", "quorvane_execution_id",
                               "quorvane_parent_execution_id", "principal", "agent_id", "task_id",
                               "protocol_version", "mcp_method", "tool", "upstream", "decision",
                               "reason", "authorization_latency_us", "traceparent"}));
  EXPECT_NE(line.find(R"("principal":"Agent::\"pr\"")"), std::string::npos);

  // Non-string _meta members, an array params and a null id leave their keys out.
  for (
      const char* body :
      {R"({"id":null,"method":"tools/call","params":{"_meta":{"traceparent":1,"io.modelcontextprotocol/protocolVersion":2026}}})",
       R"({"method":"tools/call","params":[1]})",
       R"({"method":"tools/call","params":{"_meta":"x"}})"}) {
    EXPECT_EQ(keys_of(audit_record_json("T", parse(body), none, std::nullopt, std::nullopt, "r",
                                        "up", 0)),
              (std::vector<std::string>{"timestamp", "principal", "mcp_method", "upstream",
                                        "decision", "reason", "authorization_latency_us"}))
        << body;
  }
}

// Only Allow permits; a halting decision is a deny; no decision at all is an error.
TEST(AuditRecord, DecisionLabels) {
  const std::pair<std::optional<Decision>, std::string_view> cases[] = {
      {Decision::Allow, "permit"},      {Decision::Deny, "deny"},
      {Decision::Terminate, "deny"},    {Decision::Quarantine, "deny"},
      {Decision::SeverSubtree, "deny"}, {Decision::Revoke, "deny"},
      {std::nullopt, "error"},
  };
  const auto req = parse(R"({"method":"tools/call"})");
  for (const auto& [decision, label] : cases) {
    EXPECT_EQ(fmt_audit_decision(decision), label);
    const auto line =
        boost::json::parse(audit_record_json("T", req, {}, "t", decision, "r", "up", 0));
    EXPECT_EQ(line.at("decision").as_string(), label);
  }
}

TEST(AuditRecord, LatencyCountsWholeMicrosecondsSinceStart) {
  testing::capture();
  const std::string path = testing::fresh_temp("latency.jsonl");
  auto sink = AuditSink::open_file(path);
  auto& file = sink.value();
  const auto req = parse(R"({"method":"tools/call"})");
  record_audit(*file, "up", req, {}, std::nullopt, Decision::Deny, "r",
               std::chrono::steady_clock::now() + std::chrono::seconds(5));  // clock "behind"
  const auto text = testing::read_file(path);
  EXPECT_NE(text.find("\"authorization_latency_us\":0}"), std::string::npos) << text;
}

TEST(AuditSink, OpensWithParentsAppendsAndKeepsConcurrentLinesWhole) {
  const std::string dir = testing::fresh_temp("sink") + "/logs/x";
  const std::string path = dir + "/audit.jsonl";
  {
    auto opened = AuditSink::open_file(path);
    ASSERT_TRUE(opened.has_value());
    opened.value()->write("{\"first\":1}");
  }
  auto opened = AuditSink::open_file(path);  // appends, never truncates
  auto sink = opened.value();
  const std::string record = "{\"pad\":\"" + std::string(100000, 'x') + "\"}";
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) sink->write(record);
    });
  }
  for (auto& w : writers) w.join();
  std::istringstream lines(testing::read_file(path));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "{\"first\":1}");
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line, record);
    ++count;
  }
  EXPECT_EQ(count, 160);

  const std::string blocker = testing::temp_dir() + "/sink/file";
  std::ofstream(blocker) << "x";
  for (const std::string& bad : {testing::temp_dir(), blocker + "/audit.jsonl"}) {
    auto r = AuditSink::open_file(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().find("(os error "), std::string::npos);
  }
}

// The directories made for an audit file are the path without its last component; trailing
// and repeated separators and "." components are not components.
TEST(AuditSink, CreatesOnlyThePathWithoutItsLastComponent) {
  struct Case {
    std::string path;          // under the case's own directory
    std::string error;         // empty: the file opens
    std::vector<std::string> dirs, absent;
  };
  const std::vector<Case> cases = {
      {"new1/new2/", "Is a directory (os error 21)", {"new1"}, {"new1/new2"}},
      {"e/f/.", "No such file or directory (os error 2)", {"e"}, {"e/f"}},
      {"a/./b.jsonl", "", {"a"}, {}},
      {"c//d.jsonl", "", {"c"}, {}},
  };
  const std::string parents = testing::fresh_temp("parents");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string base = parents + "/" + std::to_string(++n) + "/";
    std::filesystem::create_directories(base);
    auto opened = AuditSink::open_file(base + c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(opened.has_value());
      EXPECT_TRUE(std::filesystem::is_regular_file(base + c.path));
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), c.error);
    }
    for (const auto& d : c.dirs) EXPECT_TRUE(std::filesystem::is_directory(base + d)) << d;
    for (const auto& d : c.absent) EXPECT_FALSE(std::filesystem::exists(base + d)) << d;
  }
}

// A pipe, unlike a regular file, may split a large write and let another writer's bytes in
// between: the sink's own lock keeps each record whole there.
TEST(AuditSink, KeepsConcurrentLinesWholeThroughAPipe) {
  const std::string path = testing::fresh_temp("audit.fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] {
    std::ifstream in(path, std::ios::binary);
    received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  const std::string record = "{\"pad\":\"" + std::string(200000, 'y') + "\"}";
  {
    auto sink = AuditSink::open_file(path).value();
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t) {
      writers.emplace_back([&] {
        for (int i = 0; i < 10; ++i) sink->write(record);
      });
    }
    for (auto& w : writers) w.join();
  }  // the last holder closes the pipe, which ends the reader
  reader.join();
  std::istringstream lines(received);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line, record) << "line " << count;
    ++count;
  }
  EXPECT_EQ(count, 60);
}

TEST(AuditSink, FailedWriteGoesToTheLogAndTheNextRecordStartsOnAFreshLine) {
  auto& cap = testing::capture();
  const size_t since = cap.mark();
  const std::string path = testing::fresh_temp("limited.jsonl");
  auto sink = AuditSink::open_file(path).value();
  sink->write("{\"a\":1}");  // 8 bytes with its line feed

  // A file size limit cuts the next record part-way.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit lim = old;
  lim.rlim_cur = 12;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  sink->write("{\"b\":22222}");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  sink->write("{\"c\":3}");

  EXPECT_EQ(testing::read_file(path), "{\"a\":1}\n{\"b\"\n{\"c\":3}\n");
  auto lost = cap.wait_for(
      [](const testing::CapturedEvent& e) {
        return e.level == log::Level::Error && e.target == "quorvane_audit" &&
               e.field("audit") == "{\"b\":22222}";
      },
      std::chrono::milliseconds(100), since);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->field("event_category"), "authorization");

  // A device that takes nothing: every record ends up in the log instead.
  auto full = AuditSink::open_file("/dev/full").value();
  full->write("{\"d\":4}");
  EXPECT_TRUE(
      cap.wait_for([](const testing::CapturedEvent& e) { return e.field("audit") == "{\"d\":4}"; },
                   std::chrono::milliseconds(100), since));
}

// A count that threads wait on until it reaches a value; a gate is a count that reaches 1. The
// wait is bounded only so that a fault shows as a failure rather than a hung test.
class Count {
 public:
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++value_;
    }
    cv_.notify_all();
  }
  void open() { add(); }
  int value() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  bool reach(int at_least) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return value_ >= at_least; });
  }
  bool wait() { return reach(1); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int value_ = 0;
};

// Stands in for write(2) under an audit sink: the first write of a record that holds one of the
// markers runs the test's step for it instead (tear it, fail it, hold it); every other write
// goes to the file.
class ScriptedWrites {
 public:
  using Step = std::function<ssize_t(int fd, const char* data, size_t size)>;
  void on_first(std::string marker, Step step) {
    steps_.emplace(std::move(marker), std::move(step));
  }
  AuditSink::WriteFn fn() {
    return [this](int fd, const char* data, size_t size) {
      Step step;
      {
        std::lock_guard lock(mutex_);
        for (auto it = steps_.begin(); it != steps_.end(); ++it) {
          if (std::string_view(data, size).find(it->first) != std::string_view::npos) {
            step = std::move(it->second);
            steps_.erase(it);
            break;
          }
        }
      }
      return step ? step(fd, data, size) : ::write(fd, data, size);
    };
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Step> steps_;
};

// A record to tear: its first part ends where "rest" begins, so that the rest is easy to find.
struct TornRecord {
  std::string line, first, rest;
  TornRecord() {
    first = R"({"w":"A","first":")" + std::string(40, '1');
    rest = R"(","rest":")" + std::string(40, '2') + "\"}\n";
    line = first + rest;
  }
  std::string json() const { return line.substr(0, line.size() - 1); }
  // Writes the first part only, as a write cut short by a full disk does.
  ssize_t tear(int fd) const { return ::write(fd, first.data(), first.size()); }
};

// Whether the record went to the log as one the file did not take, since the mark `since`.
bool logged_as_not_taken(const std::string& record_json, size_t since) {
  auto pred = [&](const testing::CapturedEvent& e) {
    return e.level == log::Level::Error && e.target == "quorvane_audit" &&
           e.field("audit") == record_json;
  };
  // The sink logs before its write returns, so nothing is left to wait for.
  return testing::capture().wait_for(pred, std::chrono::milliseconds(0), since).has_value();
}

// A record torn by a short write of the lock-free path is finished only where nothing can land
// between its two parts: its rest follows at once when the file still ends with its first part,
// whatever else landed before that part; a writer that takes the lock waits for it. When
// another lock-free write, already under way, went in after the first part, the rest is never
// written (the record goes to the log), and the record that landed behind the first part, which
// a line reader cannot find there, is written again on a line of its own, with no empty line.
TEST(AuditSink, TornRecordIsFinishedOnlyWhereNothingCameBetweenItsParts) {
  enum class Other { None, LandsAfterFirstPart, LandsBeforeFirstPart, FailsAfterFirstPart };
  struct Case {
    const char* name;
    Other other;                    // what another writer, already under way, does meanwhile
    std::vector<std::string> file;  // A: the torn record, a: its first part, B, C: the others
    bool torn_logged;
  };
  const std::vector<Case> cases = {
      {"alone: the rest follows", Other::None, {"A", "C"}, false},
      {"another lands behind the first part: it is written again",
       Other::LandsAfterFirstPart,
       {"a", "B", "B", "C"},
       true},
      {"another lands before the first part: the rest follows",
       Other::LandsBeforeFirstPart,
       {"B", "A", "C"},
       false},
      {"another fails: it waits for the rest", Other::FailsAfterFirstPart, {"A", "B", "C"}, false},
  };
  auto& cap = testing::capture();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t since = cap.mark();
    const TornRecord a;
    const std::string b = "{\"w\":\"B\"}\n";
    const std::string c_line = "{\"w\":\"C\"}\n";
    const bool b_first = c.other == Other::LandsBeforeFirstPart;
    Count b_under_way, a_writing, a_torn, b_done;
    ScriptedWrites writes;
    writes.on_first(R"("w":"A")", [&](int fd, const char*, size_t) {
      a_writing.open();
      if (b_first) {
        EXPECT_TRUE(b_done.wait());
      }
      const ssize_t n = a.tear(fd);
      a_torn.open();
      if (c.other != Other::None && !b_first) {
        EXPECT_TRUE(b_done.wait());
      }
      return n;
    });
    // B lands (or fails) while A's write is under way: before or after A's first part.
    writes.on_first(R"("w":"B")", [&](int fd, const char* data, size_t size) -> ssize_t {
      b_under_way.open();
      EXPECT_TRUE(b_first ? a_writing.wait() : a_torn.wait());
      ssize_t n = -1;
      if (c.other == Other::FailsAfterFirstPart) {
        errno = ENOSPC;
      } else {
        n = ::write(fd, data, size);
      }
      b_done.open();
      return n;
    });
    const std::string path = testing::fresh_temp("torn-" + std::to_string(++n) + ".jsonl");
    auto sink = AuditSink::open_file(path, writes.fn()).value();
    std::thread other;
    if (c.other != Other::None) {
      other = std::thread([&] { sink->write_line(b); });
      EXPECT_TRUE(b_under_way.wait());  // B has chosen the lock-free path before A writes
    }
    sink->write_line(a.line);
    if (other.joinable()) other.join();
    sink->write_line(c_line);

    const std::map<std::string, std::string> part = {
        {"A", a.line}, {"a", a.first}, {"B", b}, {"C", c_line}, {"\n", "\n"}};
    std::string expected;
    for (const auto& p : c.file) expected += part.at(p);
    EXPECT_EQ(testing::read_file(path), expected);
    EXPECT_EQ(logged_as_not_taken(a.json(), since), c.torn_logged);
  }
}

// The same with writers that keep writing while one record is torn: whatever the order, every
// record but the torn one is whole on a line of its own (one that landed right behind the torn
// part is written again), there is no empty line, and the torn record's rest never follows
// another record.
TEST(AuditSink, RecordsStayWholeAroundATornOneUnderConcurrentWriters) {
  constexpr int kWriters = 4;
  constexpr int kRecords = 200;
  const size_t since = testing::capture().mark();
  const TornRecord a;
  Count passed, waiting, a_under_way, a_torn;
  ScriptedWrites writes;
  // The torn write lets the others write while it is under way, before and after its first
  // part goes in; they have records left for both.
  writes.on_first(R"("w":"A")", [&](int fd, const char*, size_t) {
    const int before = passed.value();
    a_under_way.open();
    EXPECT_TRUE(passed.reach(before + kWriters));
    const ssize_t n = a.tear(fd);
    const int after = passed.value();
    a_torn.open();
    EXPECT_TRUE(passed.reach(after + kWriters));
    return n;
  });
  const AuditSink::WriteFn scripted = writes.fn();
  const std::string path = testing::fresh_temp("torn-busy.jsonl");
  auto sink = AuditSink::open_file(path, [&](int fd, const char* data, size_t size) {
                const ssize_t n = scripted(fd, data, size);
                passed.add();
                return n;
              }).value();
  std::vector<std::string> records;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kRecords; ++i) {
      records.push_back(R"({"w":")" + std::to_string(w) + "-" + std::to_string(i) + R"(","pad":")" +
                        std::string(200, 'p') + "\"}");
    }
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRecords; ++i) {
        if (i == 10) {
          waiting.add();
          EXPECT_TRUE(a_under_way.wait());
        }
        if (i == kRecords / 2) {
          EXPECT_TRUE(a_torn.wait());
        }
        sink->write(records[w * kRecords + i]);
      }
    });
  }
  EXPECT_TRUE(waiting.reach(kWriters));
  sink->write_line(a.line);
  for (auto& t : writers) t.join();

  const std::string text = testing::read_file(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::map<std::string, int> seen;
  int torn_lines = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_FALSE(line.empty()) << "an empty line";
    if (line.rfind(a.first, 0) == 0) {
      ++torn_lines;
      if (line + "\n" == a.line) continue;  // its rest followed at once
      EXPECT_EQ(text.find(a.rest), std::string::npos) << "the rest followed another record";
      EXPECT_TRUE(logged_as_not_taken(a.json(), since));
      // What landed behind the torn part is lost to a line reader: not counted.
    } else {
      ++seen[line];
    }
  }
  EXPECT_EQ(torn_lines, 1);
  for (const auto& r : records) EXPECT_EQ(seen[r], 1) << r;
  EXPECT_EQ(seen.size(), records.size());
}

TEST(Relay, HeaderFilteringAndBadGateway) {
  HeaderMap in = headers({{"x-a", "1"},
                          {"Host", "h"},
                          {"x-b", "2"},
                          {"Content-Length", "3"},
                          {"x-a", "3"},
                          {"MCP-PARAM-x", "p"},
                          {"mcp-param-", "p"},
                          {"mcp-param", "kept"},
                          {"mcp-parameter", "kept"},
                          {"x-mcp-param-a", "kept"},
                          {"Connection", "x-trace"},
                          {"x-trace", "kept"},
                          {"TE", "trailers"},
                          {"Proxy-Authorization", "p"},
                          {"authorization", "Bearer t"}});
  std::vector<std::pair<std::string, std::string>> out;
  const HeaderMap forwarded = forwarded_headers(in);
  for (const auto& e : forwarded.entries()) out.push_back(e);
  EXPECT_EQ(out, (std::vector<std::pair<std::string, std::string>>{{"x-a", "1"},
                                                                   {"x-a", "3"},
                                                                   {"x-b", "2"},
                                                                   {"mcp-param-x", "p"},
                                                                   {"mcp-param-", "p"},
                                                                   {"mcp-param", "kept"},
                                                                   {"mcp-parameter", "kept"},
                                                                   {"x-mcp-param-a", "kept"},
                                                                   {"x-trace", "kept"},
                                                                   {"authorization", "Bearer t"}}));
  Reply r = bad_gateway("upstream MCP server unavailable");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(
      r.body,
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"upstream MCP server unavailable"}})");
}

}  // namespace
}  // namespace qv::pep
