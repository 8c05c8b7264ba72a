// The governed path end to end: refusals and their audit, engine failures, clients that leave
// while the engine decides, ambiguous identity headers and control characters in tool names.
#include "pep/server/tests/pep_servers.h"

namespace qv::pep {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields and body of a governed call to the tool the test runtime holds until let go.
Fields held_call_fields(const std::string& id) {
  return {{"content-type", "application/json"},
          {"mcp-protocol-version", "2026-07-28"},
          {"mcp-method", "tools/call"},
          {"mcp-name", "hold"},
          {"x-test-id", id}};
}
std::string held_call_body(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/call","params":{"name":"hold"}})";
}

TEST_F(PepServers, GovernedRefusalsAnswerAndAuditByteForByte) {
  struct Case {
    std::string tool;                  // also the mcp-name header unless overridden
    std::vector<std::string> headers;  // replaces the MCP headers when non-empty
    std::string body;                  // replaces the body when non-empty ({ID} = the id)
    int status;
    std::string reply;  // {ID} stands for the request id
    std::string decision, reason;
    bool tool_in_audit;
  } cases[] = {
      {"deny",
       {},
       "",
       200,
       R"({"jsonrpc":"2.0","id":"{ID}","error":{"code":-32001,"message":"blocked by p2"}})",
       "deny",
       "blocked by p2",
       true},
      {"deny-blank",
       {},
       "",
       200,
       R"({"jsonrpc":"2.0","id":"{ID}","error":{"code":-32001,"message":"denied by Quorvane policy"}})",
       "deny",
       "denied by Quorvane policy",
       true},
      {"unavailable",
       {},
       "",
       200,
       R"j({"jsonrpc":"2.0","id":"{ID}","error":{"code":-32001,"message":"authorization unavailable — action blocked (fail-closed)"}})j",
       "error",
       "runtime authorization failed: runtime unavailable: engine call timed out — failing closed",
       true},
      {"allow",
       {"mcp-method: tools/call", "mcp-name: allow"},
       "",
       400,
       R"({"jsonrpc":"2.0","id":"{ID}","error":{"code":-32020,"message":"missing required MCP-Protocol-Version header"}})",
       "deny",
       "header validation: missing required MCP-Protocol-Version header",
       false},
      {"allow",
       {"mcp-protocol-version: 2025-01-01", "mcp-method: tools/call", "mcp-name: allow"},
       "",
       400,
       R"({"jsonrpc":"2.0","id":"{ID}","error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"2025-01-01"}}})",
       "deny",
       "header validation: Unsupported protocol version",
       false},
      {"allow",
       {"mcp-protocol-version: 2026-07-28", "mcp-method: caf\xc3\xa9"},
       "",
       400,
       R"({"jsonrpc":"2.0","id":"{ID}","error":{"code":-32020,"message":"missing required Mcp-Method header"}})",
       "deny",
       "header validation: missing required Mcp-Method header",
       false},
      {"allow",
       {},
       R"({"jsonrpc":"2.0","id":"{ID}","method":"tools/call","params":{"name":"allow","arguments":{"a":{"b":1,"b":2}}}})",
       400,
       R"({"jsonrpc":"2.0","id":"{ID}","error":{"code":-32602,"message":"ambiguous governed body rejected: duplicate object key: \"b\" at line 1 column {COL}"}})",
       "deny",
       "ambiguous body: duplicate object key: \"b\" at line 1 column {COL}",
       false},
      {"",
       {"mcp-protocol-version: 2026-07-28", "mcp-method: tools/call", "mcp-name;"},
       R"({"jsonrpc":"2.0","id":"{ID}","method":"tools/call","params":{"name":""}})",
       400,
       R"({"jsonrpc":"2.0","id":"{ID}","error":{"code":-32602,"message":"tools/call missing params.name"}})",
       "deny",
       "missing params.name",
       false},
      {"allow",
       {"mcp-protocol-version: 2026-07-28", "mcp-method: tools/call", "mcp-name: allow",
        "quorvane-agent-id: alice", "quorvane-agent-id: mallory"},
       "",
       400,
       R"({"jsonrpc":"2.0","id":"{ID}","error":{"code":-32602,"message":"ambiguous governed header rejected: quorvane-agent-id given more than once"}})",
       "deny",
       "ambiguous header: quorvane-agent-id given more than once",
       false},
      {"allow",
       {"mcp-protocol-version: 2026-07-28", "mcp-method: tools/call", "mcp-name: allow",
        "quorvane-principal-id: caf\xc3\xa9"},
       "",
       400,
       R"({"jsonrpc":"2.0","id":"{ID}","error":{"code":-32602,"message":"ambiguous governed header rejected: quorvane-principal-id value is not readable text"}})",
       "deny",
       "ambiguous header: quorvane-principal-id value is not readable text",
       false},
      {"",
       {"mcp-protocol-version: 2026-07-28", "mcp-method: tools/call",
        "mcp-name: =?base64?ZGVsZXRlX2ZpbGUA?="},
       R"({"jsonrpc":"2.0","id":"{ID}","method":"tools/call","params":{"name":"delete_file\u0000"}})",
       400,
       R"({"jsonrpc":"2.0","id":"{ID}","error":{"code":-32602,"message":"tools/call params.name contains a control character"}})",
       "deny",
       "control character in params.name",
       false},
  };
  for (bool h2 : kProtocols) {
    for (const auto& c : cases) {
      const std::string id = next_id();
      CurlRequest r = governed(main_, id, c.tool, h2);
      if (!c.headers.empty()) {
        r.headers = c.headers;
        r.headers.push_back("x-test-id: " + id);
      }
      std::string column;
      auto fill = [&](std::string s) {
        for (size_t p; (p = s.find("{ID}")) != std::string::npos;) s.replace(p, 4, id);
        for (size_t p; (p = s.find("{COL}")) != std::string::npos;) s.replace(p, 5, column);
        return s;
      };
      if (!c.body.empty()) r.body = fill(c.body);
      // A duplicate name is reported just after its closing quote.
      column = std::to_string(r.body.rfind("\"b\"") + 3);
      HttpResult res = run_curl(r);
      const std::string label = c.tool + " " + c.reason + " " + proto_name(h2);
      EXPECT_EQ(res.status, c.status) << label;
      EXPECT_EQ(res.header("content-type"), "application/json") << label;
      EXPECT_EQ(res.body, fill(c.reply)) << label;
      EXPECT_TRUE(upstream_->received(id).empty()) << label;
      auto lines = audit_lines(id);
      ASSERT_EQ(lines.size(), 1u) << label;
      auto rec = boost::json::parse(lines[0]).as_object();
      EXPECT_EQ(rec["decision"].as_string(), c.decision) << label;
      EXPECT_EQ(rec["reason"].as_string(), fill(c.reason)) << label;
      EXPECT_EQ(rec.contains("tool"), c.tool_in_audit) << label;
      EXPECT_EQ(rec["upstream"].as_string(), "main-up");
      EXPECT_EQ(rec["mcp_method"].as_string(), "tools/call");
    }
  }
}

TEST_F(PepServers, UnparsableBodyIsRefusedWithoutIdOrAudit) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {"", "invalid JSON-RPC body: EOF while parsing a value at line 1 column 0"},
      {R"({"id":1})", "invalid JSON-RPC body: missing field `method` at line 1 column 8"},
      {R"([{"method":"x"}])",
       "invalid JSON-RPC body: invalid type: map, expected a string at line 1 column "},
  };
  for (bool h2 : kProtocols) {
    for (const auto& c : cases) {
      CurlRequest r;
      r.url = main_.base + "/mcp";
      r.http2 = h2;
      r.body = c.body;
      HttpResult res = run_curl(r);
      EXPECT_EQ(res.status, 400);
      // The reader's exact column for a batch is its own; the rest is fixed.
      const std::string expected =
          R"({"jsonrpc":"2.0","error":{"code":-32602,"message":")" + c.message;
      EXPECT_EQ(res.body.rfind(expected, 0), 0u) << res.body;
      if (c.message.back() != ' ') {
        EXPECT_EQ(res.body, expected + "\"}}");
      }
    }
  }
}

TEST_F(PepServers, PermittedCallIsAuditedThenRelayedWithFilteredHeaders) {
  for (bool h2 : kProtocols) {
    const std::string id = next_id();
    CurlRequest r = governed(main_, id, "allow-why", h2);
    r.headers.insert(r.headers.end(), {"quorvane-agent-id: bot-1", "quorvane-session-id: s-1",
                                       "quorvane-task-id: task-1", "mcp-param-secret: no", "x-a: 1",
                                       "x-b: 2", "x-a: 3", "connection: x-trace", "x-trace: kept",
                                       "te: trailers", "x-high: caf\xc3\xa9"});
    HttpResult res = run_curl(r);
    EXPECT_EQ(res.status, 200) << proto_name(h2);
    EXPECT_EQ(res.body, testing::TestUpstream::kOkBody);
    EXPECT_EQ(res.header("x-upstream"), "yes");
    if (!h2) {
      EXPECT_EQ(res.header("transfer-encoding"), "chunked");
    }
    EXPECT_FALSE(res.has_header("content-length"));

    auto got = upstream_->received(id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, r.body);
    std::vector<std::string> names;
    for (const auto& [n, v] : got[0].headers) {
      if (n == "x-a") names.push_back(n + "=" + v);
      if (n == "x-b") names.push_back(n + "=" + v);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"x-a=1", "x-a=3", "x-b=2"}));
    auto has = [&](std::string_view name, std::string_view value) {
      for (const auto& [n, v] : got[0].headers) {
        if (n == name && v == value) return true;
      }
      return false;
    };
    EXPECT_TRUE(has("x-trace", "kept"));
    EXPECT_TRUE(has("host", "127.0.0.1:" + std::to_string(upstream_->port())));
    EXPECT_TRUE(has("content-length", std::to_string(r.body.size())));
    EXPECT_TRUE(has("x-high", "caf\xc3\xa9"));
    EXPECT_TRUE(has("accept", "*/*"));
    EXPECT_TRUE(has("mcp-param-secret", "no"));
    for (const char* gone : {"te", "connection", "expect", "accept-encoding"}) {
      EXPECT_FALSE(std::any_of(got[0].headers.begin(), got[0].headers.end(), [&](const auto& h) {
        return h.first == gone;
      })) << gone;
    }

    auto lines = audit_lines(id);
    ASSERT_EQ(lines.size(), 1u);
    auto rec = boost::json::parse(lines[0]).as_object();
    std::vector<std::string> keys;
    for (const auto& m : rec) keys.emplace_back(m.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"timestamp", "json_rpc_request_id", "principal", "agent_id",
                                        "task_id", "mcp_method", "tool", "upstream", "decision",
                                        "reason", "authorization_latency_us"}));
    EXPECT_EQ(rec["principal"].as_string(), R"(Agent::"bot-1")");
    EXPECT_EQ(rec["decision"].as_string(), "permit");
    EXPECT_EQ(rec["reason"].as_string(), "policy p1");
    EXPECT_EQ(rec["tool"].as_string(), "allow-why");

    bool seen = false;
    for (const auto& req : runtime_->seen()) {
      if (req.request_id != id) continue;
      seen = true;
      EXPECT_EQ(req.principal, R"(Agent::"bot-1")");
      EXPECT_EQ(req.resource, "mcp://main-up/allow-why");
      EXPECT_EQ(req.session_id, "s-1");
      EXPECT_EQ(
          json::to_string(req.context),
          R"({"mcp":{"server":"main-up","tool":"allow-why","arg_keys":["q"],"arguments":{"q":1}},"task_id":"task-1"})");
    }
    EXPECT_TRUE(seen);
  }
}

TEST_F(PepServers, UngovernedMethodsAreRelayedUnchecked) {
  for (bool h2 : kProtocols) {
    for (const char* method : {"tools/list", "Tools/Call", "initialize"}) {
      const std::string id = next_id();
      CurlRequest r = ungoverned(main_, id, h2);
      r.body = std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"("})";
      r.headers.push_back("accept: application/json, text/event-stream");
      HttpResult res = run_curl(r);
      EXPECT_EQ(res.status, 200) << method;
      EXPECT_EQ(res.body, testing::TestUpstream::kOkBody);
      auto got = upstream_->received(id);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].body, r.body);
      int accepts = 0;
      for (const auto& [n, v] : got[0].headers) {
        if (n == "accept") {
          ++accepts;
          EXPECT_EQ(v, "application/json, text/event-stream");
        }
      }
      EXPECT_EQ(accepts, 1);
      EXPECT_TRUE(audit_lines(id).empty());
    }
  }
}

TEST_F(PepServers, LogSinkAuditsAsInfoEvents) {
  const std::string id = next_id();
  const size_t since = capture().mark();
  EXPECT_EQ(run_curl(governed(short_, id, "deny", false)).status, 200);
  auto ev = capture().wait_for(
      [&](const CapturedEvent& e) {
        return e.target == "quorvane_audit" &&
               e.field("audit").find("\"json_rpc_request_id\":\"" + id + "\"") != std::string::npos;
      },
      std::chrono::seconds(2), since);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->level, log::Level::Info);
  EXPECT_EQ(ev->fields.size(), 2u);
  EXPECT_EQ(ev->field("event_category"), "authorization");
  EXPECT_NE(ev->field("audit").find("\"upstream\":\"short-up\""), std::string::npos);
}

TEST_F(PepServers, EngineFailureAndPanicFailClosed) {
  const std::string id = next_id();
  HttpResult res = run_curl(governed(main_, id, "throw", false));
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("-32001"), std::string::npos);
  auto lines = audit_lines(id);
  ASSERT_EQ(lines.size(), 1u);
  auto rec = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(rec["decision"].as_string(), "error");
  const std::string reason(rec["reason"].as_string());
  EXPECT_EQ(reason.rfind("runtime authorization failed: runtime internal error: authorize task "
                         "failed: task ",
                         0),
            0u)
      << reason;
  EXPECT_NE(reason.find("panicked with message \"boom\""), std::string::npos);
}

// Answered by the deadline, not the engine: the timeout's reason, never the engine's allow. The
// engine holds the call until the test lets it go, and the server clock is moved past the
// engine's bound.
TEST_F(PepServers, AnEngineThatMissesItsDeadlineFailsClosedAndItsLateReplyIsDropped) {
  struct Restore {
    ~Restore() { runtime_->let_go(); }
  } restore;
  const std::chrono::milliseconds bound(runtime_->bound_ms.load());
  for (bool h2 : kProtocols) {
    SCOPED_TRACE(proto_name(h2));
    runtime_->hold();
    const std::string id = next_id();
    auto reply =
        std::async(std::launch::async, [&] { return run_curl(governed(main_, id, "hold", h2)); });
    ASSERT_TRUE(eventually([&] { return engine_has(id); }));
    // Within its bound the call waits, however long the test took to get here.
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_TRUE(advance_until(
        [&] { return reply.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
        bound));
    HttpResult res = reply.get();
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find("-32001"), std::string::npos) << res.body;
    EXPECT_NE(res.body.find(kFailClosedMessage), std::string::npos) << res.body;
    testing::expect_engine_timeout_record(audit_lines(id));
    // The engine's allow arrives later and changes nothing.
    runtime_->let_go();
    wait_for_late_reply(id);
    EXPECT_EQ(audit_lines(id).size(), 1u);
    EXPECT_TRUE(upstream_->received(id).empty());
  }
}

// Calls waiting on one connection, and so on one loop, each keep their own deadline: a call
// handed over after another times out after its own bound, not with the first; and a call
// whose bound is shorter than that of one already waiting is answered at its own deadline,
// not held behind the other's. The engine holds every call; the server clock moves.
TEST_F(PepServers, WaitingCallsEachTimeOutAtTheirOwnDeadline) {
  using std::chrono::milliseconds;
  struct Restore {
    ~Restore() {
      runtime_->bound_ms = 10'000;
      runtime_->let_go();
    }
  } restore;
  runtime_->hold();
  testing::H2Client c(port_of(main_));
  // Submits a call and returns once the engine has it, its deadline set.
  auto submit = [&](const std::string& id) {
    const int32_t sid = c.submit("/mcp", held_call_fields(id), held_call_body(id));
    c.pump([&] { return engine_has(id); }, std::chrono::seconds(10));
    EXPECT_TRUE(engine_has(id)) << id;
    return sid;
  };
  auto answered = [&](int32_t sid) {
    c.pump([&] { return c.stream(sid).closed; }, std::chrono::seconds(5));
    return c.stream(sid).closed;
  };
  auto timed_out = [&](int32_t sid) {
    return c.stream(sid).body.find(kFailClosedMessage) != std::string::npos;
  };

  const milliseconds bound(10'000);
  runtime_->bound_ms = bound.count();
  const int32_t first = submit(next_id());
  testing::TestClock::advance(bound / 2);
  const int32_t second = submit(next_id());
  testing::TestClock::advance(bound / 2 + milliseconds(1));
  ASSERT_TRUE(answered(first));
  EXPECT_TRUE(timed_out(first)) << c.stream(first).body;
  EXPECT_FALSE(c.stream(second).closed) << "timed out with the first";
  testing::TestClock::advance(bound / 2);
  ASSERT_TRUE(answered(second));
  EXPECT_TRUE(timed_out(second)) << c.stream(second).body;

  const int32_t patient = submit(next_id());
  runtime_->bound_ms = 1000;
  const int32_t hasty = submit(next_id());
  testing::TestClock::advance(milliseconds(1001));
  ASSERT_TRUE(answered(hasty)) << "held behind the longer deadline";
  EXPECT_TRUE(timed_out(hasty)) << c.stream(hasty).body;
  EXPECT_FALSE(c.stream(patient).closed);
  runtime_->let_go();
  ASSERT_TRUE(answered(patient));
  EXPECT_EQ(c.stream(patient).status, 200);
  EXPECT_FALSE(timed_out(patient)) << c.stream(patient).body;
}

// Gone means, over HTTP/1.1, a reset or the end of the client's input (also when bytes of a
// next request came first, more than a read of them, which wait unread in the socket while the
// call is decided), and over h2c the connection's end.
TEST_F(PepServers, ClientGoneWhileEngineDecidesLeavesNoAuditAndNoRelay) {
  enum class Leave { Reset, EndOfInput };
  struct Way {
    const char* label;
    bool h2;
    Leave leave;
    bool sent_ahead;  // part of a next request arrives while the engine decides
  } ways[] = {{"h2c", true, Leave::Reset, false},
              {"reset", false, Leave::Reset, false},
              {"end of input", false, Leave::EndOfInput, false},
              {"bytes sent ahead, then a reset", false, Leave::Reset, true},
              {"bytes sent ahead, then the end of input", false, Leave::EndOfInput, true}};
  // The engine holds each call until the server has given it up.
  struct Restore {
    ~Restore() { runtime_->let_go(); }
  } restore;
  for (const Way& way : ways) {
    runtime_->hold();
    const std::string id = next_id();
    const Fields fields = held_call_fields(id);
    const std::string body = held_call_body(id);
    // Gone only once the engine has the call.
    auto asked = [&] { return engine_has(id); };
    if (way.h2) {
      testing::H2Client c(port_of(main_));
      c.submit("/mcp", fields, body);
      c.pump(asked, std::chrono::seconds(10));
      ASSERT_TRUE(asked());
    } else {
      std::vector<std::string> lines;
      for (const auto& [n, v] : fields) lines.push_back(n + ": " + v);
      testing::RawConnection c(port_of(main_));
      ASSERT_TRUE(c.send(h1_bytes("POST", "/mcp", lines, body)));
      ASSERT_TRUE(eventually(asked));
      if (way.sent_ahead) {
        const std::string next =
            "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 100000\r\n\r\n";
        ASSERT_TRUE(c.send(next + std::string(40'000, ' ')));
        // In the server's socket before the client leaves, and left there.
        ASSERT_TRUE(eventually([&] { return c.peer_has_received(); }));
        EXPECT_EQ(c.peer_unread(), std::optional<size_t>(next.size() + 40'000)) << way.label;
      }
      if (way.leave == Leave::Reset) {
        const linger reset{1, 0};
        ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
      } else {
        ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
        // The client stays to read: nothing comes, and the server closes.
        EXPECT_EQ(c.read_for(std::chrono::seconds(10)), "") << way.label;
        EXPECT_TRUE(c.closed()) << way.label;
      }
    }  // closed here
    EXPECT_TRUE(eventually([&] { return runtime_->caller_answered(id); })) << way.label;
    runtime_->let_go();
    wait_for_late_reply(id);
    EXPECT_TRUE(audit_lines(id).empty()) << way.label;
    EXPECT_TRUE(upstream_->received(id).empty()) << way.label;
  }
}

// The engine decides on one identity while the upstream would receive every field: a name
// given twice (in any letter case over HTTP/1.1, as two fields over h2c, among cookie crumbs)
// or a value that is not readable text refuses the call before the engine is asked, and none
// of its values reaches the audit.
TEST_F(PepServers, AmbiguousIdentityHeadersAreRefusedBeforeTheEngine) {
  const std::string names[] = {"quorvane-agent-id",           "quorvane-principal-id",
                               "quorvane-execution-id",       "quorvane-parent-execution-id",
                               "quorvane-session-id",         "quorvane-task-id"};
  enum class Kind { Twice, TwiceSameValue, TwiceOtherCase, Unreadable, Once };
  for (bool h2 : kProtocols) {
    for (const std::string& name : names) {
      for (Kind kind : {Kind::Twice, Kind::TwiceSameValue, Kind::TwiceOtherCase, Kind::Unreadable,
                        Kind::Once}) {
        if (h2 && kind == Kind::TwiceOtherCase) continue;  // h2 names are lower case
        const std::string id = next_id();
        const std::string label = name + " " + std::to_string(static_cast<int>(kind)) + " " +
                                  proto_name(h2);
        std::vector<std::pair<std::string, std::string>> fields = {
            {"content-type", "application/json"}, {"mcp-protocol-version", "2026-07-28"},
            {"mcp-method", "tools/call"},         {"mcp-name", "allow"},
            {"x-test-id", id},                    {"cookie", "a=1"}};
        std::string upper = name;
        upper[0] = 'Q';
        switch (kind) {
          case Kind::Twice:
            fields.insert(fields.begin() + 1, {name, "alice"});
            fields.emplace_back(name, "mallory");
            break;
          case Kind::TwiceSameValue:
            fields.emplace_back(name, "alice");
            fields.emplace_back(name, "alice");
            break;
          case Kind::TwiceOtherCase:
            fields.emplace_back(upper, "alice");
            fields.emplace_back(name, "mallory");
            break;
          case Kind::Unreadable:
            fields.emplace_back(name, "mallory-caf\xc3\xa9");
            break;
          case Kind::Once:
            fields.emplace_back(name, "alice");
            break;
        }
        fields.emplace_back("cookie", "b=2");
        const std::string body = R"({"jsonrpc":"2.0","id":")" + id +
                                 R"(","method":"tools/call","params":{"name":"allow"}})";
        const RawReply reply = post_fields(main_, h2, fields, body);
        auto lines = audit_lines(id);
        ASSERT_EQ(lines.size(), 1u) << label;
        auto rec = boost::json::parse(lines[0]).as_object();
        bool asked = false;
        for (const auto& req : runtime_->seen()) asked = asked || req.request_id == id;
        if (kind == Kind::Once) {
          EXPECT_EQ(reply.status, 200) << label;
          EXPECT_EQ(rec["decision"].as_string(), "permit") << label;
          EXPECT_TRUE(asked) << label;
          EXPECT_EQ(upstream_->received(id).size(), 1u) << label;
          continue;
        }
        const std::string problem =
            name + (kind == Kind::Unreadable ? " value is not readable text"
                                             : " given more than once");
        EXPECT_EQ(reply.status, 400) << label;
        EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":")" + id +
                                  R"(","error":{"code":-32602,"message":"ambiguous governed )"
                                  R"(header rejected: )" +
                                  problem + "\"}}")
            << label;
        EXPECT_EQ(rec["decision"].as_string(), "deny") << label;
        EXPECT_EQ(rec["reason"].as_string(), "ambiguous header: " + problem) << label;
        EXPECT_FALSE(rec.contains("tool")) << label;
        EXPECT_EQ(rec["principal"].as_string(), R"(Agent::"unattributed")") << label;
        EXPECT_EQ(lines[0].find("alice"), std::string::npos) << label << ": " << lines[0];
        EXPECT_EQ(lines[0].find("mallory"), std::string::npos) << label << ": " << lines[0];
        EXPECT_FALSE(asked) << label;
        EXPECT_TRUE(upstream_->received(id).empty()) << label;
      }
    }
  }
}

// A tool name an upstream could cut at a control character is never decided, whether the
// mcp-name header repeats it encoded or as it stands; the header comparison still comes first.
TEST_F(PepServers, ToolNamesWithControlCharactersAreRefused) {
  const std::string control = "tools/call params.name contains a control character";
  struct Case {
    std::string header;  // the mcp-name value
    std::string name;    // params.name as written in the JSON body
    int status;
    int code;  // 0: permitted and relayed
    std::string message;
  } cases[] = {
      {"=?base64?ZGVsZXRlX2ZpbGUA?=", R"(delete_file\u0000)", 400, -32602, control},
      {"=?base64?ZGVsZXRlX2ZpbGUK?=", R"(delete_file\n)", 400, -32602, control},
      {"=?base64?ZGVsZXRlX2ZpbGUf?=", R"(delete_file\u001f)", 400, -32602, control},
      {"=?base64?ZGVsZXRlX2ZpbGV/?=", R"(delete_file\u007f)", 400, -32602, control},
      {"=?base64?ZGVsZXRlX2ZpbGV/?=", "delete_file\x7f", 400, -32602, control},
      {"delete\tfile", R"(delete\tfile)", 400, -32602, control},
      {"delete_file", R"(delete_file\u0000)", 400, -32020,
       R"(Mcp-Name header value \"delete_file\" does not match body value \"delete_file\\0\")"},
      {"=?base64?Y2Fmw6kgdG9vbA==?=", R"(caf\u00e9 tool)", 200, 0, ""},
  };
  for (bool h2 : kProtocols) {
    for (const auto& c : cases) {
      const std::string id = next_id();
      const std::string label = c.name + " " + proto_name(h2);
      CurlRequest r = governed(main_, id, "allow", h2);
      r.headers = {"content-type: application/json", "mcp-protocol-version: 2026-07-28",
                   "mcp-method: tools/call", "mcp-name: " + c.header, "x-test-id: " + id};
      r.body = R"({"jsonrpc":"2.0","id":")" + id +
               R"(","method":"tools/call","params":{"name":")" + c.name + "\"}}";
      HttpResult res = run_curl(r);
      EXPECT_EQ(res.status, c.status) << label;
      auto lines = audit_lines(id);
      ASSERT_EQ(lines.size(), 1u) << label;
      auto rec = boost::json::parse(lines[0]).as_object();
      if (c.code == 0) {
        EXPECT_EQ(rec["decision"].as_string(), "permit") << label;
        EXPECT_EQ(upstream_->received(id).size(), 1u) << label;
        continue;
      }
      EXPECT_EQ(res.body, R"({"jsonrpc":"2.0","id":")" + id + R"(","error":{"code":)" +
                              std::to_string(c.code) + R"(,"message":")" + c.message + "\"}}")
          << label;
      EXPECT_EQ(rec["decision"].as_string(), "deny") << label;
      EXPECT_EQ(rec["reason"].as_string(), c.code == -32602
                                               ? "control character in params.name"
                                               : "header validation: Mcp-Name header value "
                                                 "\"delete_file\" does not match body value "
                                                 "\"delete_file\\0\"")
          << label;
      EXPECT_FALSE(rec.contains("tool")) << label;
      EXPECT_TRUE(upstream_->received(id).empty()) << label;
    }
  }
}

}  // namespace
}  // namespace qv::pep
