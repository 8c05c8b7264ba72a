// The header and body checks and the engine request, without a server.
#include "pep/mcp/checks.h"
#include "base/json_write.h"
#include "base/pooled_arena.h"
#include "pep/mcp/authz_request.h"
#include "pep/mcp/mcp_route.h"
#include "pep/mcp/tests/parse_request.h"
#include "pep/upstream/upstream.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace qv::pep {
namespace {

using testing::parse;

// Adds each pair in order without merging, so a repeated name, in any letter case, stays a
// separate entry; the tests build duplicate and mixed-case headers this way.
HeaderMap headers(std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
  HeaderMap h;
  for (auto [n, v] : list) h.add(n, v);
  return h;
}

// Lookup ignores name case and takes the first matching value, so the later "other" entry is never
// seen. Any byte above 0x7E, such as the UTF-8 bytes or DEL here, gives nullopt, which is the same
// result as an absent header, while a tab inside a value is accepted.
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
  // In base64 failures the symbol is the byte value and the offset is counted inside the payload:
  // in "dG9v bHMv" the space at index 4 gives "symbol 32, offset 4". UTF-8 failures give the index
  // of the first offending sequence in the decoded bytes.
  struct Case {
    std::string in;
    std::string out;  // decoded text, or the failure message
    // When false, out is compared with the error's message rather than with the decoded value.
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
  // The input is streamed into each assertion so that a failing row names its own case.
  for (const auto& c : cases) {
    auto r = decode_header_value(c.in);
    if (c.ok) {
      // ASSERT stops the test before *r or r.error() is used on the wrong alternative of the
      // result.
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message, c.out) << c.in;
    }
  }
}

// The rows follow the order of the checks: protocol version present, then supported, then
// Mcp-Method present and equal to the body method, then Mcp-Name present, decodable and equal to
// the body value. Each row fails only the earliest check. A non-ASCII version reads as missing,
// and a leading space is not trimmed, so it gives -32022 instead of -32020.
TEST(ValidateMcpHeaders, ChecksInOrderWithTheirErrors) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t"}})";
  const auto req = parse(body);
  struct Case {
    HeaderMap h;
    // Every failing row is also expected to carry HTTP status 400.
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
    // name_for_method gives the body value that Mcp-Name must repeat for this method; here it is
    // params.name "t".
    auto valid = validate_mcp_headers(c.h, req.method, name_for_method(req.method, req));
    if (c.code == 0) {
      // gtest evaluates the streamed text only when the expectation fails, so error() is called
      // only on a failed result.
      EXPECT_TRUE(valid) << valid.error().message;
      continue;
    }
    ASSERT_FALSE(valid) << c.message;
    const JsonRpcError& err = valid.error();
    EXPECT_EQ(err.code, c.code);
    // Messages quote the decoded header text, so an encoded empty method shows as "", and an
    // embedded quote is escaped as \" in the message.
    EXPECT_EQ(err.message, c.message);
    EXPECT_EQ(err.status, 400);
  }
  // The unsupported-version error also carries JSON data listing the supported versions and
  // echoing the requested value exactly, including its leading space.
  auto unsupported = validate_mcp_headers(headers({{"mcp-protocol-version", " 2026-07-28"}}),
                                          req.method, name_for_method(req.method, req));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(json::to_string(unsupported.error().data),
            R"({"supported":["2026-07-28"],"requested":" 2026-07-28"})");
}

// params.name is a number, so the body gives no name to compare with. A name header that fails to
// decode is still refused with the decoder's message alone, with no header-name prefix.
TEST(ValidateMcpHeaders, NameHeaderThatFailsToDecodeIsReportedWithoutParamsName) {
  const auto req = parse(R"({"method":"tools/call","params":{"name":5}})");
  auto valid = validate_mcp_headers(headers({{"mcp-protocol-version", "2026-07-28"},
                                             {"mcp-method", "tools/call"},
                                             {"mcp-name", "=?base64?YQ?="}}),
                                    req.method, name_for_method(req.method, req));
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().message, "invalid base64 sentinel: Invalid padding");
  // The same request with no Mcp-Name header passes, so a non-string params.name does not make the
  // header required.
  EXPECT_TRUE(validate_mcp_headers(
      headers({{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/call"}}), req.method,
      name_for_method(req.method, req)));
}

// The checks before the engine, in their order: identity headers, the strict body reading,
// the MCP headers, then params.name.
TEST(CheckGovernedCall, RefusalsInOrderWithTheirTexts) {
  // Gives the three MCP headers a tools/call needs to pass header validation; only the Mcp-Name
  // value changes from row to row.
  const auto mcp = [](std::string_view name) {
    return std::vector<std::pair<std::string_view, std::string_view>>{
        {"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/call"}, {"mcp-name", name}};
  };
  // reason is the audit text, and message is what the client sees. The identity-header rows show
  // that a duplicate name in any case, even with empty values, is refused, and so is a value with
  // DEL or a byte above 0x7E. Names that only look like identity headers, with a plural or an x-
  // prefix, are ignored. Tabs and empty values pass in identity headers, but a tab in params.name
  // is a control character.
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
    // read_mcp_body accepts every body here, including the duplicate "name" key, so each refusal
    // comes from check_governed_call itself.
    auto read = read_mcp_body(c.body);
    ASSERT_TRUE(read) << c.body;
    auto checked = check_governed_call(h, *read);
    // refusal points into checked and is valid only while checked lives, that is, for this loop
    // iteration.
    const CheckRefusal* refusal = checked ? nullptr : &checked.error();
    if (c.reason.empty()) {
      // The streamed refusal->audit_reason is evaluated only when the assertion fails, which is
      // when refusal is non-null.
      ASSERT_FALSE(refusal) << c.body << ": " << refusal->audit_reason;
      // The tool is params.name, which the mcp-name header repeats.
      EXPECT_EQ(*checked, *decode_header_value(c.name_header));
      continue;
    }
    ASSERT_TRUE(refusal) << c.reason;
    EXPECT_EQ(refusal->audit_reason, c.reason);
    EXPECT_EQ(refusal->error.message, c.message);
    // The code follows the audit reason's prefix: "header validation: ..." maps to -32020, while
    // identity refusals ("ambiguous header: ...") and control characters map to -32602. A mismatch
    // on a NUL-bearing name is still a header error, with the NUL shown as \0. Space, U+0080 and
    // U+2028 pass, so among the cases tried only bytes below space and DEL are refused.
    EXPECT_EQ(refusal->error.code, c.reason.starts_with("header") ? -32020 : -32602);
    EXPECT_EQ(refusal->error.status, 400);
  }
}

// A name sent twice in different case leaves agent_id empty instead of taking either value. The
// non-ASCII session id reads as absent, the unsent execution id is nullopt, and the empty task id
// is kept as "".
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
  // With no agent id left, the principal header "p" is wrapped into an Agent entity.
  EXPECT_EQ(resolve_principal(id), R"(Agent::"p")");
}

// With neither header present, the result is Agent::"unattributed". A principal already written as
// Type::"id" is used as given and wins over the agent. Any other text, including User::alice
// without quotes, is wrapped as Agent::"..." with backslash and quote escaped. An empty agent id
// gives Agent::"" rather than the unattributed default.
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

// In the context, mcp holds server, tool, arg_keys and arguments, followed by task_id. arg_keys
// lists object keys in body order and is [] for an array or null. arguments is omitted when it is
// null. protocol_version is copied only from a string in _meta, and a null clientCapabilities adds
// nothing. request_id is the id as text, so 7 and "7" both give "7", and a missing id gives
// nullopt.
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
  // Only task and session ids are set, so the principal resolves to the unattributed default. The
  // session goes into its own field, not into the context.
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
  // Integers inside the signed 64-bit range stay numbers. Integers outside it and all fractions
  // become their written text: 9223372036854775808, one past the maximum, becomes a string, and
  // -9223372036854775808 stays a number. Null object members and null array elements are dropped
  // at any depth, but the string "null" and false stay. clientCapabilities is made to fit the same
  // way and goes under the top-level key client_capabilities.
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
    // Each params object is wrapped in a tools/call request with id 1.
    const std::string body = R"({"id":1,"method":"tools/call","params":)" + c.params + "}";
    const auto req = parse(body);
    const auto r = build_authorization_request(req, "t", "s", IdentityHeaders{});
    EXPECT_EQ(json::to_string(r.context), c.context) << c.params;
    // Moved rather than copied: the same context, and the request keeps all but the arguments.
    auto taken_from = parse(body);
    const auto taken =
        build_authorization_request_taking_arguments(taken_from, "t", "s", IdentityHeaders{});
    EXPECT_EQ(json::to_string(taken.context), c.context) << c.params;
    // The expected leftover is the original params without the "arguments" key; method and id stay
    // untouched.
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
  // A body read with an arena argument keeps its parsed values in that arena, which the storage
  // check below confirms.
  const boost::json::storage_ptr arena = handoff::make_pooled_arena(2000);
  auto read = read_mcp_body(
      R"({"id":1,"method":"tools/call","params":{"name":"t","arguments":{"a":"x","b":[1,2.5]}}})",
      arena);
  ASSERT_TRUE(read.has_value());
  JsonRpcRequest& req = read->request;
  EXPECT_EQ(req.params.storage().get(), arena.get());
  // Records the address of the first member of the arguments object, so that a move can be told
  // apart from a copy.
  const void* arguments_table = &*req.params.at("arguments").as_object().begin();
  // The fitting rules still apply to the moved table: 2.5 becomes "2.5" while "x" and 1 stay.
  const auto taken = build_authorization_request_taking_arguments(req, "t", "s", IdentityHeaders{});
  EXPECT_EQ(
      json::to_string(taken.context),
      R"({"mcp":{"server":"s","tool":"t","arg_keys":["a","b"],"arguments":{"a":"x","b":[1,"2.5"]}}})");
  EXPECT_EQ(taken.context.storage().get(), arena.get());
  const auto& arguments = taken.context.at("mcp").at("arguments").as_object();
  EXPECT_EQ(arguments.storage().get(), arena.get());
  // The same member address inside the context shows that the arguments table was moved, not
  // copied.
  EXPECT_EQ(static_cast<const void*>(&*arguments.begin()), arguments_table);
}

// Host, Content-Length, Connection, TE and Proxy-Authorization are dropped, but authorization is
// kept. The header named in Connection (x-trace) is kept. Names come out lowercased with values
// unchanged, and mcp-param names of every form stay. Values of a repeated name are grouped at its
// first position in arrival order, so x-a 3 comes before x-b 2.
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
  // The reply has status 502 and a JSON-RPC error body with null id, code -32603 and the given
  // message.
  Reply r = bad_gateway("upstream MCP server unavailable");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(
      r.body,
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"upstream MCP server unavailable"}})");
}

}  // namespace
}  // namespace qv::pep
