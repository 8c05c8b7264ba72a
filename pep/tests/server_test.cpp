// The enforcement point end to end: `run` with a scripted engine and a local upstream, driven
// by curl over HTTP/1.1 and over HTTP/2 with prior knowledge.
#include "pep/server.h"
#include "pep/upstream.h"
#include "base/json_write.h"
#include "pep/tests/test_support.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <boost/json.hpp>

#include <csignal>
#include <fstream>
#include <future>

extern char** environ;

namespace qv::pep {
namespace {

using testing::capture;
using testing::CapturedEvent;
using testing::CurlRequest;
using testing::HttpResult;
using testing::run_curl;

// One running enforcement point.
struct Pep {
  explicit Pep(std::string n) : name(std::move(n)) {}
  std::string name;
  std::thread thread;
  std::optional<std::string> result;
  std::string base;  // "http://127.0.0.1:port"
};

// Starts `run` on its own thread and waits for its "listening" event.
void start_pep(Pep& pep, PepConfig config, std::shared_ptr<AuthorizationRuntime> rt) {
  const std::string server = config.upstream_server;
  pep.thread = std::thread([&pep, config = std::move(config), rt]() mutable {
    pep.result = run(std::move(config), rt);
  });
  auto ev = capture().wait_for(
      [&](const CapturedEvent& e) {
        return e.field("message") == "Quorvane MCP PEP listening" && e.field("server") == server;
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(ev) << "no listening event for " << server;
  pep.base = "http://" + ev->field("listen");
}

// Every enforcement point the tests need, started once; SIGINT drains them all at the end.
// QV_TEST_UPSTREAM_CLIENT picks the upstream client the relay uses: "plain" (the default: the
// lean client for plain-http upstreams) or "curl" (libcurl for everything). CTest runs the
// suite once with each.
class PepServers : public ::testing::Test {
 protected:
  static PepConfig config(std::string listen, std::string url, std::string server) {
    PepConfig c(std::move(listen), std::move(url), std::move(server));
    c.plain_http_upstream = plain_client_;
    return c;
  }

  static void SetUpTestSuite() {
    capture();
    const char* client = std::getenv("QV_TEST_UPSTREAM_CLIENT");
    const std::string which = client == nullptr ? "plain" : client;
    ASSERT_TRUE(which == "plain" || which == "curl") << "QV_TEST_UPSTREAM_CLIENT=" << which;
    plain_client_ = which == "plain";
    upstream_ = new testing::TestUpstream();
    other_upstream_ = new testing::TestUpstream();
    runtime_ = std::make_shared<testing::ScriptedRuntime>();
    audit_path_ = testing::temp_dir() + "/audit/logs/x/audit.jsonl";
    auto sink = AuditSink::open_file(audit_path_);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<AuditSink>>(sink));

    // Proxies are read from the environment when the client is built, upper case included.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(upstream_->port());
    ::setenv("HTTP_PROXY", proxy.c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    start_pep(proxied_, config("127.0.0.1:0", "http://upstream.invalid:9/mcp", "proxied-up"),
              runtime_);
    start_pep(not_proxied_, config("127.0.0.1:0", upstream_->url(), "not-proxied-up"), runtime_);
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("no_proxy");

    PepConfig main = config("127.0.0.1:0", upstream_->url(), "main-up");
    main.audit = std::get<std::shared_ptr<AuditSink>>(sink);
    main.upstream_timeout_ms = 5000;
    start_pep(main_, std::move(main), runtime_);

    PepConfig shorter = config("127.0.0.1:0", upstream_->url(), "short-up");  // Log audit sink
    shorter.upstream_timeout_ms = 700;
    start_pep(short_, std::move(shorter), runtime_);

    PepConfig zero = config("127.0.0.1:0", upstream_->url(), "zero-up");
    zero.upstream_timeout_ms = 0;
    start_pep(zero_, std::move(zero), runtime_);

    PepConfig refused = config("127.0.0.1:0", "http://127.0.0.1:1/mcp", "refused-up");
    start_pep(refused_, std::move(refused), runtime_);

    PepConfig creds = config(
        "127.0.0.1:0",
        "http://al%20ice:s%3Acret@127.0.0.1:" + std::to_string(upstream_->port()) + "/up?x=1",
        "creds-up");
    start_pep(creds_, std::move(creds), runtime_);

    PepConfig huge = config("127.0.0.1:0", upstream_->url(), "huge-timeout-up");
    huge.upstream_timeout_ms = UINT64_MAX;
    start_pep(huge_, std::move(huge), runtime_);

    // libcurl would guess http for this URL; it has no scheme.
    PepConfig schemeless = config(
        "127.0.0.1:0", "127.0.0.1:" + std::to_string(upstream_->port()) + "/up", "schemeless-up");
    start_pep(schemeless_, std::move(schemeless), runtime_);

    PepConfig impatient = config("127.0.0.1:0", upstream_->url(), "impatient-up");
    impatient.timeouts.head = std::chrono::milliseconds(400);
    impatient.timeouts.body = std::chrono::milliseconds(400);
    impatient.timeouts.keep_alive_idle = std::chrono::milliseconds(600);
    impatient.timeouts.send = std::chrono::milliseconds(1500);
    start_pep(impatient_, std::move(impatient), runtime_);

    // Its upstream serves nothing else: its connections are this server's alone.
    start_pep(pool_, config("127.0.0.1:0", other_upstream_->url(), "pool-up"), runtime_);

    // Listeners on other kinds of address, for the loopback guard.
    start_pep(named_, config("localhost:0", upstream_->url(), "named-up"), runtime_);
    start_pep(v6_, config("[::1]:0", upstream_->url(), "v6-up"), runtime_);
    start_pep(any_, config("0.0.0.0:0", upstream_->url(), "any-up"), runtime_);
  }

  static void TearDownTestSuite() {
    std::raise(SIGINT);
    for (Pep* p : {&main_, &short_, &zero_, &refused_, &creds_, &huge_, &proxied_, &not_proxied_,
                   &schemeless_, &impatient_, &pool_, &named_, &v6_, &any_}) {
      if (p->thread.joinable()) p->thread.join();
      EXPECT_EQ(p->result, std::nullopt) << p->name << ": " << p->result.value_or("");
    }
    delete upstream_;
    delete other_upstream_;
    runtime_.reset();
  }

  static std::string next_id() {
    static int n = 0;
    return "t" + std::to_string(::getpid()) + "-" + std::to_string(++n);
  }

  // A governed call with valid MCP headers for `tool`; `id` is also sent as x-test-id.
  static CurlRequest governed(const Pep& pep, const std::string& id, const std::string& tool,
                              bool http2) {
    CurlRequest r;
    r.url = pep.base + "/mcp";
    r.http2 = http2;
    r.body = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/call","params":{"name":")" +
             tool + R"(","arguments":{"q":1}}})";
    r.headers = {"content-type: application/json", "mcp-protocol-version: 2026-07-28",
                 "mcp-method: tools/call", "mcp-name: " + tool, "x-test-id: " + id};
    return r;
  }

  static CurlRequest ungoverned(const Pep& pep, const std::string& id, bool http2) {
    CurlRequest r;
    r.url = pep.base + "/mcp";
    r.http2 = http2;
    r.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    r.headers = {"content-type: application/json", "x-test-id: " + id};
    return r;
  }

  // The audit lines of the main server's file whose request id is `id`.
  static std::vector<std::string> audit_lines(const std::string& id) {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(audit_path_));
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("\"json_rpc_request_id\":\"" + id + "\"") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  static inline bool plain_client_ = true;
  static inline testing::TestUpstream* upstream_ = nullptr;
  static inline testing::TestUpstream* other_upstream_ = nullptr;
  static inline std::shared_ptr<testing::ScriptedRuntime> runtime_;
  static inline std::string audit_path_;
  static inline Pep main_{"main"}, short_{"short"}, zero_{"zero"}, refused_{"refused"},
      creds_{"creds"}, huge_{"huge"}, proxied_{"proxied"}, not_proxied_{"not-proxied"},
      schemeless_{"schemeless"}, impatient_{"impatient"}, pool_{"pool"}, named_{"named"},
      v6_{"v6"}, any_{"any"};
};

uint16_t port_of(const Pep& pep) {
  return static_cast<uint16_t>(std::atoi(pep.base.c_str() + pep.base.rfind(':') + 1));
}

// An HTTP/1.1 request in bytes; `body` goes out as given, `fields` are whole header lines.
std::string h1_bytes(const std::string& method, const std::string& target,
                     const std::vector<std::string>& fields, const std::string& body,
                     bool content_length = true) {
  std::string r = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  for (const auto& f : fields) r += f + "\r\n";
  if (content_length) r += "content-length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

std::string tools_list(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/list"})";
}

// The number of HTTP/1.1 status lines in `bytes`.
size_t status_lines(const std::string& bytes) {
  size_t n = 0;
  for (size_t p = 0; (p = bytes.find("HTTP/1.1 ", p)) != std::string::npos; p += 9) ++n;
  return n;
}

constexpr bool kProtocols[] = {false, true};
const char* proto_name(bool h2) {
  return h2 ? "h2c" : "http/1.1";
}

TEST_F(PepServers, RoutesOtherPathsAndMethods) {
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {{"GET", "/mcp", 405},    {"HEAD", "/mcp", 405},  {"PUT", "/mcp", 405},
               {"DELETE", "/mcp", 405}, {"POST", "/mcp/", 404}, {"POST", "/MCP", 404},
               {"POST", "/other", 404}, {"GET", "/", 404}};
  for (bool h2 : kProtocols) {
    for (const auto& c : cases) {
      CurlRequest r;
      r.url = main_.base + c.path;
      r.method = c.method;
      r.http2 = h2;
      HttpResult res = run_curl(r);
      EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << proto_name(h2);
      if (c.method != "HEAD") {
        EXPECT_EQ(res.body, "");
      }
      EXPECT_EQ(res.header("content-length"), "0");
      EXPECT_EQ(res.header("allow"), c.status == 405 ? "POST" : "");
    }
  }
}

TEST_F(PepServers, BodyLimitIsTwoMebibytes) {
  for (bool h2 : kProtocols) {
    const std::string id = next_id();
    // Exactly the limit: a relayed request padded with white space reaches the upstream.
    CurlRequest ok = ungoverned(main_, id, h2);
    ok.url += "?query=1";
    ok.body.resize(2'097'152, ' ');
    HttpResult res = run_curl(ok);
    EXPECT_EQ(res.status, 200) << proto_name(h2);
    auto got = upstream_->received(id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body.size(), 2'097'152u);
    EXPECT_EQ(got[0].target, "/up");

    // One byte more: refused before any JSON-RPC handling, and never audited.
    CurlRequest big = governed(main_, id + "big", "allow", h2);
    big.body.resize(2'097'153, ' ');
    res = run_curl(big);
    EXPECT_EQ(res.status, 413) << proto_name(h2);
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_TRUE(audit_lines(id + "big").empty());
  }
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

TEST_F(PepServers, UpstreamAnswersPassThrough) {
  struct Case {
    std::string mode;
    int status;
    std::string body;
    std::string header, value;
  } cases[] = {
      {"status-404", 404, R"({"error":"not here"})", "content-type", "application/json"},
      {"stream", 200, "data: 1\n\ndata: 2\n\ndata: 3\n\n", "content-type", "text/event-stream"},
      {"encoded", 200, std::string("\x1f\x8b\x08\x00zipped", 10), "content-encoding", "gzip"},
      {"redirect-10", 200, std::string(testing::TestUpstream::kOkBody), "x-upstream", "yes"},
  };
  for (bool h2 : kProtocols) {
    for (const auto& c : cases) {
      const std::string id = next_id();
      CurlRequest r = ungoverned(main_, id, h2);
      r.headers.push_back("x-mode: " + c.mode);
      HttpResult res = run_curl(r);
      EXPECT_EQ(res.status, c.status) << c.mode << " " << proto_name(h2);
      EXPECT_EQ(res.body, c.body) << c.mode;
      EXPECT_EQ(res.header(c.header), c.value) << c.mode;
      EXPECT_FALSE(res.has_header("x-trailer"));
    }
  }
}

TEST_F(PepServers, StreamedAnswerArrivesBeforeTheUpstreamFinishes) {
  // The upstream sends a chunk every 100 ms without end; the short server's 700 ms timeout
  // then cuts the stream, so the client sees the first events and an aborted reply.
  for (bool h2 : kProtocols) {
    const std::string id = next_id();
    CurlRequest r = ungoverned(short_, id, h2);
    r.headers.push_back("x-mode: endless");
    const auto t0 = std::chrono::steady_clock::now();
    HttpResult res = run_curl(r);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(res.status, 200) << proto_name(h2);
    EXPECT_EQ(res.body.rfind("data: 1\n\ndata: 2\n\n", 0), 0u) << res.body;
    EXPECT_NE(res.exit_code, 0) << "the cut stream must not look complete";
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

TEST_F(PepServers, UpstreamFailuresGive502AndAWarning) {
  struct Case {
    const Pep* pep;
    std::string mode;
    std::string server;
  } cases[] = {
      {&refused_, "", "refused-up"},
      {&zero_, "", "zero-up"},
      {&short_, "slow", "short-up"},
      {&main_, "redirect-11", "main-up"},
  };
  for (bool h2 : kProtocols) {
    for (const auto& c : cases) {
      const std::string id = next_id();
      CurlRequest r = governed(*c.pep, id, "allow", h2);
      if (!c.mode.empty()) r.headers.push_back("x-mode: " + c.mode);
      HttpResult res = run_curl(r);
      EXPECT_EQ(res.status, 502) << c.server << " " << proto_name(h2);
      EXPECT_EQ(res.header("content-type"), "application/json");
      EXPECT_EQ(
          res.body,
          R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"upstream MCP server unavailable"}})");
      auto warn = capture().wait_for(
          [&](const CapturedEvent& e) {
            return e.level == log::Level::Warn && e.target == "quorvane_mcp_pep::upstream" &&
                   e.field("upstream") == c.server;
          },
          std::chrono::seconds(2));
      ASSERT_TRUE(warn) << c.server;
      EXPECT_EQ(warn->field("message"), "upstream MCP server unreachable");
      EXPECT_EQ(warn->field("event_category"), "network");
      EXPECT_FALSE(warn->field("error").empty());
    }
  }
  // The permit was audited before the relay failed (the main server's file sink).
  const std::string id = next_id();
  CurlRequest r = governed(main_, id, "allow", false);
  r.headers.push_back("x-mode: redirect-11");
  EXPECT_EQ(run_curl(r).status, 502);
  auto lines = audit_lines(id);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"decision\":\"permit\""), std::string::npos);
}

TEST_F(PepServers, LogSinkAuditsAsInfoEvents) {
  const std::string id = next_id();
  EXPECT_EQ(run_curl(governed(short_, id, "deny", false)).status, 200);
  auto ev = capture().wait_for(
      [&](const CapturedEvent& e) {
        return e.target == "quorvane_audit" &&
               e.field("audit").find("\"json_rpc_request_id\":\"" + id + "\"") != std::string::npos;
      },
      std::chrono::seconds(2));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->level, log::Level::Info);
  EXPECT_EQ(ev->fields.size(), 2u);
  EXPECT_EQ(ev->field("event_category"), "authorization");
  EXPECT_NE(ev->field("audit").find("\"upstream\":\"short-up\""), std::string::npos);
}

TEST_F(PepServers, UrlCredentialsBecomeBasicAuthUnlessTheClientSendsItsOwn) {
  for (bool own : {false, true}) {
    const std::string id = next_id();
    CurlRequest r = ungoverned(creds_, id, false);
    if (own) r.headers.push_back("authorization: Bearer mine");
    EXPECT_EQ(run_curl(r).status, 200);
    auto got = upstream_->received(id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "/up?x=1");
    std::vector<std::string> auth;
    for (const auto& [n, v] : got[0].headers) {
      if (n == "authorization") auth.push_back(v);
    }
    // "al ice:s:cret" in base64.
    EXPECT_EQ(auth, std::vector<std::string>{own ? "Bearer mine" : "Basic YWwgaWNlOnM6Y3JldA=="});
  }
}

TEST_F(PepServers, ProxiesFromTheEnvironment) {
  struct Case {
    const Pep* pep;
    std::string target;  // as the proxy (or the upstream) received it
  } cases[] = {{&proxied_, "http://upstream.invalid:9/mcp"}, {&not_proxied_, "/up"}};
  for (const auto& c : cases) {
    const std::string id = next_id();
    EXPECT_EQ(run_curl(ungoverned(*c.pep, id, false)).status, 200) << c.pep->name;
    auto got = upstream_->received(id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, c.target);
  }
}

TEST_F(PepServers, HugeTimeoutDoesNotOverflow) {
  const std::string id = next_id();
  HttpResult res = run_curl(ungoverned(huge_, id, true));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(upstream_->received(id).size(), 1u);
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

TEST_F(PepServers, AnEngineThatMissesItsDeadlineFailsClosedAndItsLateReplyIsDropped) {
  struct Restore {
    ~Restore() { runtime_->bound_ms = 10'000; }
  } restore;
  runtime_->bound_ms = 300;
  for (bool h2 : kProtocols) {
    SCOPED_TRACE(proto_name(h2));
    const std::string id = next_id();
    const auto sent = std::chrono::steady_clock::now();
    HttpResult res = run_curl(governed(main_, id, "slow", h2));
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::milliseconds(1400)) << "answered by the deadline, not the engine";
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find("-32001"), std::string::npos) << res.body;
    EXPECT_NE(res.body.find(FAIL_CLOSED_MESSAGE), std::string::npos) << res.body;
    auto lines = audit_lines(id);
    ASSERT_EQ(lines.size(), 1u);
    auto rec = boost::json::parse(lines[0]).as_object();
    EXPECT_EQ(rec["decision"].as_string(), "error");
    EXPECT_EQ(rec["reason"].as_string(),
              "runtime authorization failed: runtime unavailable: engine call timed out "
              "\xe2\x80\x94 failing closed");
    // The engine's allow arrives later and changes nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(audit_lines(id).size(), 1u);
    EXPECT_TRUE(upstream_->received(id).empty());
  }
}

TEST_F(PepServers, ClientGoneWhileEngineDecidesLeavesNoAuditAndNoRelay) {
  for (bool h2 : kProtocols) {
    const std::string id = next_id();
    CurlRequest r = governed(main_, id, "slow", h2);
    r.max_time = 0.4;
    HttpResult res = run_curl(r);
    EXPECT_NE(res.exit_code, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_TRUE(audit_lines(id).empty()) << proto_name(h2);
    EXPECT_TRUE(upstream_->received(id).empty()) << proto_name(h2);
  }
}

TEST_F(PepServers, ManyConcurrentCallsOverBothProtocols) {
  std::vector<std::future<HttpResult>> calls;
  std::vector<std::string> ids;
  for (int i = 0; i < 24; ++i) {
    ids.push_back(next_id());
    CurlRequest r = (i % 3 == 0) ? ungoverned(main_, ids.back(), i % 2 == 0)
                                 : governed(main_, ids.back(), "allow", i % 2 == 0);
    calls.push_back(std::async(std::launch::async, [r] { return run_curl(r); }));
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    HttpResult res = calls[i].get();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, testing::TestUpstream::kOkBody);
    EXPECT_EQ(upstream_->received(ids[i]).size(), 1u);
  }
}

TEST_F(PepServers, TrailerFieldsNeverJoinTheRequestHeaders) {
  // No mcp-name in the head: the trailer must not supply it, nor a principal.
  const std::vector<std::pair<std::string, std::string>> trailers = {
      {"mcp-name", "allow"}, {"quorvane-principal-id", "Admin::\"root\""}, {"x-smuggled", "1"}};
  for (bool h2 : kProtocols) {
    SCOPED_TRACE(proto_name(h2));
    for (bool with_name : {false, true}) {
      const std::string id = next_id();
      const std::string body = R"({"jsonrpc":"2.0","id":")" + id +
                               R"(","method":"tools/call","params":{"name":"allow"}})";
      std::vector<std::pair<std::string, std::string>> head = {
          {"content-type", "application/json"},
          {"mcp-protocol-version", "2026-07-28"},
          {"mcp-method", "tools/call"},
          {"x-test-id", id}};
      if (with_name) head.emplace_back("mcp-name", "allow");
      int status = 0;
      if (h2) {
        testing::H2Client c(port_of(main_));
        const int32_t sid = c.submit("/mcp", head, body, true, trailers);
        c.pump([&] { return c.stream(sid).closed; }, std::chrono::seconds(10));
        status = c.stream(sid).status;
      } else {
        std::vector<std::string> fields = {"transfer-encoding: chunked"};
        for (const auto& [n, v] : head) fields.push_back(n + ": " + v);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", body.size());
        std::string chunked = std::string(size) + "\r\n" + body + "\r\n0\r\n";
        for (const auto& [n, v] : trailers) chunked += n + ": " + v + "\r\n";
        chunked += "\r\n";
        testing::RawConnection c(port_of(main_));
        ASSERT_TRUE(c.send(h1_bytes("POST", "/mcp", fields, chunked, false) ));
        const std::string reply = c.read_until(
            [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; },
            std::chrono::seconds(10));
        status = std::atoi(reply.c_str() + 9);
      }
      auto got = upstream_->received(id);
      auto lines = audit_lines(id);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].find("root"), std::string::npos) << lines[0];
      if (with_name) {
        EXPECT_EQ(status, 200);
        ASSERT_EQ(got.size(), 1u);
        for (const auto& [n, v] : got[0].headers) {
          EXPECT_NE(n, "x-smuggled");
          EXPECT_NE(n, "quorvane-principal-id");
        }
      } else {
        EXPECT_EQ(status, 400);
        EXPECT_TRUE(got.empty());
        EXPECT_NE(lines[0].find("header validation"), std::string::npos) << lines[0];
      }
    }
  }
}

TEST_F(PepServers, TopLevelArraysAreNeverRelayed) {
  const std::string embedded =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"allow","arguments":{}}})";
  const std::string refused = "invalid JSON-RPC body: expected a JSON object";
  struct Case {
    std::string body, message;  // a message ending in a space is a prefix
  } cases[] = {
      {R"(["2.0",1,"tools/list",)" + embedded + "]", refused},
      {R"( ["2.0",1,"tools/list"])", refused},
      {R"(["2.0",1,"tools/call",{"name":"allow"}])", refused},
      // Arrays the reader refuses keep the reader's text.
      {R"(["2.0",1])",
       "invalid JSON-RPC body: invalid length 2, expected struct JsonRpcRequest with 4 elements "},
      {"[" + embedded + "]", "invalid JSON-RPC body: invalid type: map, expected a string "},
  };
  for (bool h2 : kProtocols) {
    for (const auto& c : cases) {
      const std::string id = next_id();
      CurlRequest r = ungoverned(main_, id, h2);
      r.body = c.body;
      HttpResult res = run_curl(r);
      EXPECT_EQ(res.status, 400) << c.body;
      const std::string expected =
          R"({"jsonrpc":"2.0","error":{"code":-32602,"message":")" + c.message;
      if (c.message.back() == ' ') {
        EXPECT_EQ(res.body.rfind(expected, 0), 0u) << res.body;
      } else {
        EXPECT_EQ(res.body, expected + "\"}}");
      }
      EXPECT_TRUE(upstream_->received(id).empty()) << c.body;
      EXPECT_TRUE(audit_lines(id).empty());
    }
  }
}

TEST_F(PepServers, TransferEncodingNotEndingInChunkedIsRefusedAndCloses) {
  for (std::string te : {"xchunked", "gzip", "identity", "chunked, identity", "chunked;x=1"}) {
    const std::string id = next_id();
    // The body is itself a whole governed request: read as a second request it would run.
    const std::string inner =
        h1_bytes("POST", "/mcp",
                 {"content-type: application/json", "mcp-protocol-version: 2026-07-28",
                  "mcp-method: tools/call", "mcp-name: allow", "x-test-id: " + id},
                 R"({"jsonrpc":"2.0","id":")" + id +
                     R"(","method":"tools/call","params":{"name":"allow"}})");
    testing::RawConnection c(port_of(main_));
    ASSERT_TRUE(c.send(h1_bytes("POST", "/mcp", {"transfer-encoding: " + te}, inner, false)));
    const std::string reply = c.read_for(std::chrono::seconds(3));
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << te << ": " << reply;
    EXPECT_EQ(status_lines(reply), 1u) << te << ": " << reply;
    EXPECT_TRUE(c.closed()) << te;
    EXPECT_TRUE(upstream_->received(id).empty()) << te;
    EXPECT_TRUE(audit_lines(id).empty()) << te;
  }
}

TEST_F(PepServers, BodilessStatusesCarryNoBodyOrFraming) {
  for (std::string status : {"204", "304"}) {
    const std::string id = next_id();
    testing::RawConnection c(port_of(main_));
    const std::vector<std::string> fields = {"content-type: application/json",
                                             "x-mode: status-" + status, "x-test-id: " + id};
    ASSERT_TRUE(c.send(h1_bytes("POST", "/mcp", fields, tools_list(id))));
    std::string first = c.read_until(
        [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; },
        std::chrono::seconds(5));
    first += c.read_for(std::chrono::milliseconds(300));  // nothing more may follow
    EXPECT_EQ(first.rfind("HTTP/1.1 " + status + " ", 0), 0u) << first;
    EXPECT_EQ(first.size(), first.find("\r\n\r\n") + 4) << "stray bytes after the head: " << first;
    const std::string lower = ascii_lower(first);
    EXPECT_EQ(lower.find("transfer-encoding"), std::string::npos) << first;
    EXPECT_EQ(lower.find("content-length"), std::string::npos) << first;
    // The connection stays usable for the next request.
    ASSERT_TRUE(c.send(h1_bytes("POST", "/mcp", {"content-type: application/json"}, tools_list(id))));
    const std::string second = c.read_until(
        [](const std::string& r) { return r.find(testing::TestUpstream::kOkBody) != std::string::npos; },
        std::chrono::seconds(5));
    EXPECT_EQ(second.rfind("HTTP/1.1 200 ", 0), 0u) << second;

    CurlRequest r = ungoverned(main_, id + "h2", true);
    r.headers.push_back("x-mode: status-" + status);
    HttpResult res = run_curl(r);
    EXPECT_EQ(res.status, std::stoi(status));
    EXPECT_EQ(res.body, "");
  }
}

// Many requests in one write, some relayed and some answered at once: every reply comes back
// in the order of its request, however far the client runs ahead, and the connection stays.
TEST_F(PepServers, PipelinedRequestsAreAnsweredInOrder) {
  const std::string id = next_id();
  const std::string relayed =
      h1_bytes("POST", "/mcp", {"content-type: application/json", "x-test-id: " + id},
               tools_list(id));
  const std::string not_found = h1_bytes("GET", "/nope", {}, "");
  const std::string not_allowed = h1_bytes("GET", "/mcp", {}, "");
  std::string burst;
  std::vector<std::string> expected;
  constexpr int kRounds = 150;
  for (int i = 0; i < kRounds; ++i) {
    burst += relayed + not_found + not_found + not_found + not_allowed;
    for (const char* status : {"200", "404", "404", "404", "405"}) expected.push_back(status);
  }
  testing::RawConnection c(port_of(main_));
  ASSERT_TRUE(c.send(burst));
  const std::string replies = c.read_until(
      [&](const std::string& r) {
        return status_lines(r) >= expected.size() && r.size() >= 4 &&
               r.compare(r.size() - 4, 4, "\r\n\r\n") == 0;
      },
      std::chrono::seconds(20));
  std::vector<std::string> got;
  for (size_t p = 0; (p = replies.find("HTTP/1.1 ", p)) != std::string::npos; p += 9) {
    got.push_back(replies.substr(p + 9, 3));
  }
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(c.closed());
  EXPECT_EQ(upstream_->received(id).size(), static_cast<size_t>(kRounds));
}

TEST(UpstreamUrl, OnlyHttpAndHttpsUrlsWithAHostAreRelayedTo) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:9/mcp", true},  {"https://example.com/mcp", true},
      {"HTTP://127.0.0.1/", true},       {"127.0.0.1:19001/mcp", false},
      {"localhost:19001/mcp", false},    {"example.com/mcp", false},
      {"ftp://127.0.0.1/mcp", false},    {"file:///etc/passwd", false},
      {"http://", false},                {"", false},
      {"http://exa mple.com/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!check_upstream_url(c.url).has_value(), c.ok) << c.url;
  }
}

TEST_F(PepServers, SchemelessUpstreamUrlGives502AndAWarning) {
  for (bool h2 : kProtocols) {
    const std::string id = next_id();
    HttpResult res = run_curl(ungoverned(schemeless_, id, h2));
    EXPECT_EQ(res.status, 502) << proto_name(h2);
    EXPECT_EQ(res.body,
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"upstream MCP server unavailable"}})");
    EXPECT_TRUE(upstream_->received(id).empty());
  }
  auto warn = capture().wait_for(
      [](const CapturedEvent& e) {
        return e.level == log::Level::Warn && e.field("upstream") == "schemeless-up";
      },
      std::chrono::seconds(5));
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->field("message"), "upstream MCP server unreachable");
  EXPECT_NE(warn->field("error"), "");
}

TEST_F(PepServers, RoutingComesBeforeTheBodyLimit) {
  const std::string declared = "content-length: 3145728";  // 3 MiB, not sent
  struct Case {
    std::string method, target;
    int status;
  } cases[] = {{"GET", "/mcp", 405}, {"PUT", "/mcp", 405}, {"POST", "/other", 404},
               {"DELETE", "/x", 404}, {"POST", "/mcp", 413}};
  for (const auto& c : cases) {
    testing::RawConnection conn(port_of(main_));
    ASSERT_TRUE(conn.send(h1_bytes(c.method, c.target, {declared}, "", false)));
    const std::string reply = conn.read_until(
        [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; },
        std::chrono::seconds(5));
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
        << c.method << " " << c.target << ": " << reply;
  }
  // h2: a body over the limit on another path is still a 404.
  CurlRequest r;
  r.url = main_.base + "/other";
  r.http2 = true;
  r.body.assign(3 * 1024 * 1024, ' ');
  EXPECT_EQ(run_curl(r).status, 404);
}

TEST_F(PepServers, AbsoluteFormTargetsRouteOnTheirPath) {
  const std::string authority = main_.base.substr(7);  // host:port
  struct Case {
    std::string method, target;
    int status;
  } cases[] = {{"POST", "http://" + authority + "/mcp", 200},
               {"POST", "http://" + authority + "/mcp?x=1", 200},
               {"POST", "HTTP://" + authority + "/mcp", 200},
               {"GET", "http://" + authority + "/mcp", 405},
               {"POST", "http://" + authority + "/other", 404},
               {"POST", "http://" + authority, 404},
               {"POST", "http://" + authority + "?/mcp", 404}};
  for (const auto& c : cases) {
    const std::string id = next_id();
    testing::RawConnection conn(port_of(main_));
    ASSERT_TRUE(conn.send(h1_bytes(c.method, c.target,
                                   {"content-type: application/json", "x-test-id: " + id},
                                   tools_list(id))));
    const std::string reply = conn.read_until(
        [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; },
        std::chrono::seconds(5));
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
        << c.target << ": " << reply;
    EXPECT_EQ(upstream_->received(id).size(), c.status == 200 ? 1u : 0u) << c.target;
  }
}

TEST_F(PepServers, SlowAndIdleConnectionsAreClosed) {
  const uint16_t port = port_of(impatient_);
  const auto limit = std::chrono::seconds(5);
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"no bytes at all", ""},
      {"a partial head", "POST /mcp HTTP/1.1\r\nhost: localhost\r\n"},
      {"a partial body", "POST /mcp HTTP/1.1\r\nhost: localhost\r\ncontent-length: 100\r\n\r\n{\"jsonrpc\""},
      {"a partial h2 preface", "PRI * HTTP/2.0\r\n"},
  };
  for (const auto& c : cases) {
    testing::RawConnection conn(port);
    ASSERT_TRUE(conn.send(c.bytes));
    const std::string got = conn.read_for(limit);
    EXPECT_TRUE(conn.closed()) << c.name;
    EXPECT_EQ(got, "") << c.name;
  }
  // A keep-alive connection is closed once idle after its answer.
  {
    testing::RawConnection conn(port);
    ASSERT_TRUE(conn.send(h1_bytes("GET", "/", {}, "")));
    const std::string got = conn.read_for(limit);
    EXPECT_EQ(got.rfind("HTTP/1.1 404 ", 0), 0u) << got;
    EXPECT_TRUE(conn.closed());
  }
  // An h2 connection with no stream open is idle.
  {
    testing::H2Client c(port);
    c.pump([&] { return c.closed(); }, limit);
    EXPECT_TRUE(c.closed());
  }
  // The body limit counts between reads: a body that keeps arriving is not cut off.
  {
    const std::string id = next_id();
    const std::string body = tools_list(id);
    testing::RawConnection conn(port);
    std::string head = h1_bytes("POST", "/mcp", {"content-type: application/json",
                                                 "x-test-id: " + id}, body);
    head.resize(head.size() - body.size());
    ASSERT_TRUE(conn.send(head));
    const size_t step = body.size() / 6 + 1;
    for (size_t i = 0; i < body.size(); i += step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));  // 6 x 150 ms > 400 ms
      ASSERT_TRUE(conn.send(body.substr(i, step)));
    }
    const std::string got = conn.read_until(
        [](const std::string& r) { return r.find(testing::TestUpstream::kOkBody) != std::string::npos; },
        limit);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
  }
}

// A client that stops reading loses its connection and the upstream transfer is cut; one
// that reads slowly but steadily gets the whole answer although it takes many send limits.
TEST_F(PepServers, AReplyThatStopsMovingClosesTheConnection) {
  const uint16_t port = port_of(impatient_);
  const auto limit = std::chrono::seconds(5);
  using Bulk = testing::TestUpstream::Bulk;
  auto wait_for_outcome = [&](const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Bulk b = upstream_->bulk_outcome(id);
    while ((b == Bulk::Unknown || b == Bulk::Sending) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      b = upstream_->bulk_outcome(id);
    }
    return b;
  };
  auto fields = [](const std::string& id, size_t kib) {
    return std::vector<std::pair<std::string, std::string>>{
        {"content-type", "application/json"},
        {"x-mode", "bulk-" + std::to_string(kib)},
        {"x-test-id", id}};
  };
  auto h1_request = [&](const std::string& id, size_t kib) {
    std::vector<std::string> lines;
    for (const auto& [n, v] : fields(id, kib)) lines.push_back(n + ": " + v);
    return h1_bytes("POST", "/mcp", lines, tools_list(id));
  };
  constexpr size_t kEndless = 256 * 1024;  // KiB: far more than every buffer on the way holds

  for (const bool h2 : kProtocols) {
    SCOPED_TRACE(proto_name(h2));
    // Never reads after its request: closed within the bound, the upstream transfer cut.
    {
      const std::string id = next_id();
      if (h2) {
        testing::H2Client c(port);
        const int32_t sid = c.submit("/mcp", fields(id, kEndless), tools_list(id));
        c.pump([&] { return c.stream(sid).status != 0; }, limit);
        ASSERT_EQ(c.stream(sid).status, 200);
        EXPECT_EQ(wait_for_outcome(id), Bulk::Cut);
        c.pump_for(limit);  // what was sent before the close, then the end
        EXPECT_TRUE(c.closed());
        EXPECT_FALSE(c.stream(sid).closed);  // the answer never completed
      } else {
        testing::RawConnection conn(port, 64 * 1024);
        ASSERT_TRUE(conn.send(h1_request(id, kEndless)));
        EXPECT_EQ(wait_for_outcome(id), Bulk::Cut);
        const std::string got = conn.read_until([](const std::string&) { return false; }, limit);
        EXPECT_TRUE(conn.closed());
        EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got.substr(0, 200);
        EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos);
      }
    }
    // Reads a little every 20 ms: progress within each send limit (the kernel wakes a blocked
    // writer only once a good part of its buffer is free), and several limits to read it all,
    // since the answer is larger than the buffers between.
    {
      const std::string id = next_id();
      const size_t kib = h2 ? 4096 : 16384;
      std::string body;
      bool closed = false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      if (h2) {
        testing::H2Client c(port);
        const int32_t sid = c.submit("/mcp", fields(id, kib), tools_list(id));
        while (!c.stream(sid).closed && !c.closed() && std::chrono::steady_clock::now() < deadline) {
          c.pump_for(std::chrono::milliseconds(10));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(c.stream(sid).status, 200);
        EXPECT_TRUE(c.stream(sid).closed);
        EXPECT_EQ(c.stream(sid).error_code, 0u);
        body = c.stream(sid).body;
        closed = c.closed();
      } else {
        testing::RawConnection conn(port, 64 * 1024);
        ASSERT_TRUE(conn.send(h1_request(id, kib)));
        std::string got;
        while (got.find("\r\n0\r\n\r\n") == std::string::npos && !conn.closed() &&
               std::chrono::steady_clock::now() < deadline) {
          got += conn.read_once(256 * 1024, std::chrono::milliseconds(1000));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got.substr(0, 200);
        EXPECT_EQ(got.size() - got.find("\r\n0\r\n\r\n"), 7u);
        // The chunk framing aside, the body is the '#'s.
        for (char ch : got) {
          if (ch == '#') body += ch;
        }
        closed = conn.closed();
      }
      EXPECT_FALSE(closed);
      EXPECT_EQ(body.size(), kib * 1024);
      EXPECT_EQ(body.find_first_not_of('#'), std::string::npos);
      EXPECT_EQ(upstream_->bulk_outcome(id), Bulk::Sent);
    }
  }
}

TEST_F(PepServers, H2LimitsStreamsAndBoundsBufferedBodies) {
  testing::H2Client c(port_of(main_));
  c.pump_for(std::chrono::milliseconds(300));  // the server's SETTINGS arrive
  EXPECT_EQ(nghttp2_session_get_remote_settings(c.session(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
            128u);
  // Sixteen open bodies of 2 MiB each would be 32 MiB buffered: flow control stops the client
  // far sooner (at the 8 MiB budget, one small window per stream and one whole body).
  std::vector<int32_t> ids;
  for (int i = 0; i < 16; ++i) {
    ids.push_back(c.submit("/mcp", {{"content-type", "application/json"}},
                           std::string(2 * 1024 * 1024, ' '), false));
  }
  c.pump_for(std::chrono::milliseconds(1500));
  EXPECT_LE(c.data_sent(), size_t{12} * 1024 * 1024);
  EXPECT_GE(c.data_sent(), size_t{8} * 1024 * 1024);
  EXPECT_FALSE(c.closed());
  // Reset streams give their share back: this connection answers a new request.
  for (int32_t id : ids) nghttp2_submit_rst_stream(c.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  const std::string id = next_id();
  const int32_t sid = c.submit("/mcp", {{"content-type", "application/json"}, {"x-test-id", id}},
                               tools_list(id));
  c.pump([&] { return c.stream(sid).closed; }, std::chrono::seconds(10));
  EXPECT_EQ(c.stream(sid).status, 200);
  EXPECT_EQ(c.stream(sid).body, testing::TestUpstream::kOkBody);
}

TEST_F(PepServers, H2ConcurrentLargeBodiesAllComplete) {
  // Interleaved bodies that together pass the buffering budget never wait on each other.
  testing::H2Client c(port_of(main_));
  std::vector<std::pair<int32_t, std::string>> streams;
  for (int i = 0; i < 12; ++i) {
    const std::string id = next_id();
    std::string body = tools_list(id);
    body.resize(2 * 1024 * 1024, ' ');
    streams.emplace_back(c.submit("/mcp", {{"content-type", "application/json"}, {"x-test-id", id}},
                                  std::move(body)),
                         id);
  }
  c.pump([&] {
    for (const auto& [sid, id] : streams) {
      if (!c.stream(sid).closed) return false;
    }
    return true;
  }, std::chrono::seconds(30));
  for (const auto& [sid, id] : streams) {
    EXPECT_EQ(c.stream(sid).status, 200) << id;
    ASSERT_EQ(upstream_->received(id).size(), 1u) << id;
    EXPECT_EQ(upstream_->received(id)[0].body.size(), 2u * 1024 * 1024);
  }
}

// ---- the relay over either upstream client ----------------------------------------------------

// Whether `r` holds a whole HTTP/1.1 reply: framed by a length, by chunks, or bodiless.
bool whole_reply(const std::string& r) {
  const size_t end = r.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const std::string head = ascii_lower(r.substr(0, end + 2));
  if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    return r.size() >= end + 9 && r.compare(r.size() - 5, 5, "0\r\n\r\n") == 0;
  }
  const size_t cl = head.find("\r\ncontent-length: ");
  if (cl == std::string::npos) return true;
  return r.size() >= end + 4 + std::stoul(head.substr(cl + 18));
}

// Sends one request over `c` and reads its whole reply.
std::string round_trip(testing::RawConnection& c, const std::string& request) {
  if (!c.send(request)) return {};
  return c.read_until(whole_reply, std::chrono::seconds(10));
}

// The body of a chunked reply without its framing.
std::string dechunk(const std::string& reply) {
  std::string out;
  size_t p = reply.find("\r\n\r\n");
  if (p == std::string::npos) return out;
  p += 4;
  for (;;) {
    const size_t eol = reply.find("\r\n", p);
    if (eol == std::string::npos) return out;
    const size_t n = std::stoul(reply.substr(p, eol - p), nullptr, 16);
    if (n == 0) return out;
    out += reply.substr(eol + 2, n);
    p = eol + 2 + n + 2;
  }
}

// Warnings of the upstream client about `server` so far.
size_t upstream_warnings(const std::string& server) {
  size_t n = 0;
  for (const auto& e : capture().events()) {
    if (e.level == log::Level::Warn && e.target == "quorvane_mcp_pep::upstream" &&
        e.field("upstream") == server) {
      ++n;
    }
  }
  return n;
}

// The upstream gets the client's request as the client meant it, whichever client relays it:
// compared as the bytes of the whole head.
TEST_F(PepServers, TheUpstreamGetsTheSameRequestFromEitherClient) {
  const std::string basic = "Authorization: Basic YWwgaWNlOnM6Y3JldA==\r\n";  // al ice:s:cret
  const std::string any = "Accept: */*\r\n";
  const std::string json = "content-type: application/json";
  // Seventy fields in seven groups: more than the grouping keeps marks for in one word.
  std::vector<std::string> many;
  std::string many_grouped;
  for (int i = 0; i < 70; ++i) {
    many.push_back("x-g" + std::to_string(i % 7) + ": " + std::to_string(i));
  }
  for (int g = 0; g < 7; ++g) {
    for (int i = g; i < 70; i += 7) {
      many_grouped += "x-g" + std::to_string(g) + ": " + std::to_string(i) + "\r\n";
    }
  }
  std::string large = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"pad":")";
  while (large.size() < 1'500'000) large += "caf\xc3\xa9 \\u00e9\\n\\\" \x7f~";
  large += R"("}})";
  const std::string governed_body =
      R"({"jsonrpc":"2.0","id":"g","method":"tools/call","params":{"name":"allow","arguments":{"q":1}}})";

  struct Case {
    std::string name;
    const Pep* pep;
    std::vector<std::string> fields;  // after x-test-id
    std::string generated;            // the relay's own lines before the forwarded ones
    std::string forwarded;            // after x-test-id's
    std::string body = {};            // empty: a tools/list call
    bool chunked = false;             // the client sends its body in chunks
  } cases[] = {
      {"values grouped by name in order, names in lower case, empty and tab values",
       &main_,
       {json, "x-a: 1", "X-B: 2", "x-A: 3", "X-Empty:", "x-tab: a\tb", "x-b: 4"},
       any,
       "content-type: application/json\r\nx-a: 1\r\nx-a: 3\r\nx-b: 2\r\nx-b: 4\r\nx-empty:\r\n"
       "x-tab: a\tb\r\n"},
      {"hop-by-hop fields stay behind, parameter fields go",
       &main_,
       {json, "connection: keep-alive, x-trace", "keep-alive: timeout=5", "te: trailers",
        "trailers: x", "proxy-authorization: Basic eDp5", "proxy-authenticate: Basic",
        "mcp-param-region: eu", "Mcp-Param-Tenant: t1", "x-trace: kept", "mcp-param-region: us"},
       any,
       "content-type: application/json\r\nmcp-param-region: eu\r\nmcp-param-region: us\r\n"
       "mcp-param-tenant: t1\r\nx-trace: kept\r\n"},
      {"a chunked body goes with its length", &main_, {json, "transfer-encoding: chunked"}, any,
       "content-type: application/json\r\n", "", true},
      {"the client's accept replaces the default",
       &main_,
       {"accept: application/json, text/event-stream", json},
       "",
       "accept: application/json, text/event-stream\r\ncontent-type: application/json\r\n"},
      {"no content type and no accept", &main_, {}, any, ""},
      {"a permitted governed call",
       &main_,
       {json, "mcp-protocol-version: 2026-07-28", "mcp-method: tools/call", "mcp-name: allow",
        "mcp-param-q: 1"},
       any,
       "content-type: application/json\r\nmcp-protocol-version: 2026-07-28\r\n"
       "mcp-method: tools/call\r\nmcp-name: allow\r\nmcp-param-q: 1\r\n",
       governed_body},
      {"seventy fields", &main_, many, any, many_grouped},
      {"a large body", &main_, {json}, any, "content-type: application/json\r\n", large},
      {"credentials of the URL", &creds_, {json}, basic + any, "content-type: application/json\r\n"},
      {"the client's own authorization",
       &creds_,
       {"authorization: Bearer mine", json},
       any,
       "authorization: Bearer mine\r\ncontent-type: application/json\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = next_id();
    const std::string body = c.body.empty() ? tools_list(id) : c.body;
    std::vector<std::string> fields = {"x-test-id: " + id};
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    std::string sent = body;
    if (c.chunked) {
      // Two chunks, the first with an extension.
      const size_t half = body.size() / 2;
      char size[32];
      std::snprintf(size, sizeof size, "%zx;ext=1\r\n", half);
      sent = size + body.substr(0, half) + "\r\n";
      std::snprintf(size, sizeof size, "%zx\r\n", body.size() - half);
      sent += size + body.substr(half) + "\r\n0\r\n\r\n";
    }
    testing::RawConnection conn(port_of(*c.pep));
    const std::string reply = round_trip(conn, h1_bytes("POST", "/mcp", fields, sent, !c.chunked));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply.substr(0, 300);
    EXPECT_EQ(dechunk(reply), testing::TestUpstream::kOkBody);

    auto got = upstream_->received(id);
    ASSERT_EQ(got.size(), 1u);
    const std::string target = c.pep == &creds_ ? "/up?x=1" : "/up";
    EXPECT_EQ(got[0].head, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(upstream_->port()) + "\r\n" + c.generated +
                               "x-test-id: " + id + "\r\n" + c.forwarded +
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_TRUE(got[0].body == body) << "the body differs; " << got[0].body.size() << " bytes of "
                                     << body.size();
  }
}

// 301, 302 and 303 turn the POST into a GET without body, 307 and 308 keep it; credentials
// never go to another host (here another port).
TEST_F(PepServers, RedirectsAreFollowedWithTheirMethodAndCredentialRules) {
  const std::string basic = "Basic YWwgaWNlOnM6Y3JldA==";
  struct Case {
    const Pep* pep;
    std::string status;
    bool other_port;
    std::string method;
  } cases[] = {
      {&main_, "301", false, "GET"},  {&main_, "302", false, "GET"},
      {&main_, "303", false, "GET"},  {&main_, "307", false, "POST"},
      {&main_, "308", false, "POST"}, {&main_, "302", true, "GET"},
      {&main_, "307", true, "POST"},  {&main_, "308", true, "POST"},
      {&creds_, "307", false, "POST"}, {&creds_, "303", false, "GET"},
      {&creds_, "307", true, "POST"},
  };
  for (const auto& c : cases) {
    const std::string label =
        c.pep->name + " " + c.status + (c.other_port ? " to another port" : " to the same port");
    SCOPED_TRACE(label);
    const std::string id = next_id();
    const bool own_auth = c.pep != &creds_;
    CurlRequest r = ungoverned(*c.pep, id, false);
    const std::string location =
        c.other_port ? other_upstream_->url("/up?hop=2") : std::string("/up?hop=2");
    r.headers.push_back("x-mode: goto-" + c.status + " " + location);
    r.headers.push_back("cookie: a=b");
    if (own_auth) r.headers.push_back("authorization: Bearer t");
    HttpResult res = run_curl(r);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, testing::TestUpstream::kOkBody);

    std::vector<testing::UpstreamRequest> hops = upstream_->received(id);
    const testing::TestUpstream& second_host = c.other_port ? *other_upstream_ : *upstream_;
    ASSERT_EQ(hops.size(), c.other_port ? 1u : 2u);
    if (c.other_port) {
      const auto more = other_upstream_->received(id);
      ASSERT_EQ(more.size(), 1u);
      hops.push_back(more[0]);
    }
    EXPECT_EQ(hops[0].method, "POST");
    const auto& next = hops[1];
    EXPECT_EQ(next.method, c.method);
    EXPECT_EQ(next.target, "/up?hop=2");
    auto values = [&](std::string_view name) {
      std::vector<std::string> out;
      for (const auto& [n, v] : next.headers) {
        if (n == name) out.push_back(v);
      }
      return out;
    };
    using Values = std::vector<std::string>;
    EXPECT_EQ(values("host"), Values{"127.0.0.1:" + std::to_string(second_host.port())});
    if (c.method == "POST") {
      EXPECT_EQ(next.body, r.body);
      EXPECT_EQ(values("content-length"), Values{std::to_string(r.body.size())});
    } else {
      EXPECT_EQ(next.body, "");
      EXPECT_EQ(values("content-length"), Values{});
    }
    EXPECT_EQ(values("x-test-id"), Values{id});
    const Values auth = c.other_port ? Values{} : Values{own_auth ? "Bearer t" : basic};
    EXPECT_EQ(values("authorization"), auth);
    EXPECT_EQ(values("cookie"), c.other_port ? Values{} : Values{"a=b"});
  }
}

TEST_F(PepServers, UpstreamAnswersInEveryFramingReachTheClient) {
  struct Case {
    std::string mode;
    int status;
    std::string body;  // when not complete, what the client gets first
    bool complete;
    std::string header, value;
    std::vector<std::string> absent;
  } cases[] = {
      {"interim", 200, std::string(testing::TestUpstream::kOkBody), true, "content-type",
       "application/json", {"link"}},
      {"http10", 200, std::string(testing::TestUpstream::kOkBody), true, "content-type",
       "application/json", {}},
      {"chunked-ext", 200, "hello world!", true, "content-type", "text/plain",
       {"x-trailer", "x-other"}},
      {"cut-length", 200, std::string(testing::TestUpstream::kOkBody.substr(0, 10)), false,
       "content-type", "application/json", {}},
      {"cut-chunked", 200, "hello", false, "content-type", "text/plain", {}},
      // A redirect without a location is an answer like any other.
      {"goto-302", 302, "moved", true, "content-type", "text/plain", {}},
  };
  for (bool h2 : kProtocols) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.mode + " " + proto_name(h2));
      const std::string id = next_id();
      CurlRequest r = ungoverned(main_, id, h2);
      r.headers.push_back("x-mode: " + c.mode);
      HttpResult res = run_curl(r);
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.header(c.header), c.value);
      for (const auto& name : c.absent) EXPECT_FALSE(res.has_header(name)) << name;
      if (c.complete) {
        EXPECT_EQ(res.exit_code, 0);
        EXPECT_EQ(res.body, c.body);
      } else {
        EXPECT_NE(res.exit_code, 0) << "a cut answer must not look complete";
        EXPECT_EQ(res.body.rfind(c.body, 0), 0u) << res.body;
      }
      EXPECT_EQ(upstream_->received(id).size(), 1u);
    }
  }
}

TEST_F(PepServers, AMalformedStatusLineGives502AndAWarning) {
  for (const std::string line : {"HTTP/1.1 abc OK", "HTTP/1.1 2000 OK", "HTTP/1.1 099 Low",
                                  "HTTP/1.2 200 OK", "FOO/1.1 200 OK", "HTTP/1.1", "garbage"}) {
    SCOPED_TRACE(line);
    const size_t warned = upstream_warnings("main-up");
    const std::string id = next_id();
    CurlRequest r = ungoverned(main_, id, false);
    r.headers.push_back("x-mode: status-line:" + line);
    HttpResult res = run_curl(r);
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(
        res.body,
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"upstream MCP server unavailable"}})");
    EXPECT_EQ(upstream_->received(id).size(), 1u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (upstream_warnings("main-up") == warned && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(upstream_warnings("main-up"), warned + 1);
  }
}

// Sequential requests over one client connection stay on one I/O loop, whose pooled upstream
// connections carry them.
TEST_F(PepServers, SequentialRequestsReuseUpstreamConnections) {
  constexpr int kRequests = 20;
  testing::RawConnection conn(port_of(pool_));
  const int before = other_upstream_->accepted();
  for (int i = 0; i < kRequests; ++i) {
    const std::string id = next_id();
    const std::string reply = round_trip(
        conn, h1_bytes("POST", "/mcp", {"content-type: application/json", "x-test-id: " + id},
                       tools_list(id)));
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << i << ": " << reply;
    EXPECT_EQ(dechunk(reply), testing::TestUpstream::kOkBody);
    EXPECT_EQ(other_upstream_->received(id).size(), 1u);
  }
  const int opened = other_upstream_->accepted() - before;
  EXPECT_GE(opened, 0);
  // libcurl's connection cache is its own affair; the plain client's pool is tested here.
  if (plain_client_) {
    EXPECT_LE(opened, 2) << "upstream connections for " << kRequests << " requests";
  }
}

// An upstream may close an idle keep-alive connection at any time without saying so first:
// the next request goes over a working connection (once more over a fresh one when it was
// sent on the dead one and no answer came).
TEST_F(PepServers, APooledConnectionTheUpstreamClosedDoesNotFailTheNextRequest) {
  struct Case {
    std::string mode;
    int pause_ms;  // between the two requests
    bool resent;   // the second request reaches the dead connection first
  } cases[] = {{"close-after", 0, false}, {"close-after", 300, false}, {"drop-next", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " after " + std::to_string(c.pause_ms) + " ms");
    testing::RawConnection conn(port_of(pool_));
    const std::string first = next_id();
    std::string reply = round_trip(
        conn, h1_bytes("POST", "/mcp",
                       {"content-type: application/json", "x-test-id: " + first, "x-mode: " + c.mode},
                       tools_list(first)));
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
    const std::string second = next_id();
    reply = round_trip(conn, h1_bytes("POST", "/mcp",
                                      {"content-type: application/json", "x-test-id: " + second},
                                      tools_list(second)));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
    EXPECT_EQ(dechunk(reply), testing::TestUpstream::kOkBody);
    EXPECT_EQ(other_upstream_->received(second).size(), 1u);
    EXPECT_EQ(other_upstream_->dropped(second).size(), c.resent ? 1u : 0u);
  }
}

// ---- the loopback guard ----------------------------------------------------------------------

// WARN events of the loopback guard whose reason is `reason`.
size_t guard_warnings(const std::string& reason) {
  size_t n = 0;
  for (const auto& e : capture().events()) {
    if (e.level == log::Level::Warn && e.target == "quorvane_mcp_pep::server" &&
        e.field("message") == "request to a loopback listener refused" &&
        e.field("reason") == reason) {
      ++n;
    }
  }
  return n;
}

std::string guard_body(const std::string& message) {
  std::string body = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":)";
  json::write_string(body, message);
  return body + "}}";
}

// A web page whose name was rebound to 127.0.0.1 sends its own name as Host (h2: :authority)
// and its own origin as Origin: a listener on a loopback address answers 403 to anything that
// does not name the loopback, before routing, and relays and audits nothing.
TEST_F(PepServers, LoopbackListenersRefuseForeignHostsAndOrigins) {
  const std::string port = std::to_string(port_of(main_));
  struct Case {
    std::string host;    // empty: curl's own, 127.0.0.1:port
    std::string origin;  // empty: none
    enum { Pass, BadHost, BadOrigin } outcome;
  } cases[] = {
      {"", "", Case::Pass},
      {"localhost", "", Case::Pass},
      {"LocalHost:" + port, "", Case::Pass},
      {"localhost:", "", Case::Pass},
      {"127.0.0.1", "", Case::Pass},
      {"127.255.0.9:65535", "", Case::Pass},
      {"[::1]", "", Case::Pass},
      {"[::1]:" + port, "", Case::Pass},
      {"[0:0:0:0:0:0:0:1]:8", "", Case::Pass},
      {"evil.example.com", "", Case::BadHost},
      {"evil.example.com:" + port, "", Case::BadHost},
      {"localhost.evil.example.com", "", Case::BadHost},
      {"127.0.0.1.nip.io", "", Case::BadHost},
      {"localhost:http", "", Case::BadHost},
      {"user@localhost", "", Case::BadHost},
      {"0.0.0.0:" + port, "", Case::BadHost},
      {"10.1.2.3", "", Case::BadHost},
      {"127.1", "", Case::BadHost},
      {"::1", "", Case::BadHost},
      {"[::2]:" + port, "", Case::BadHost},
      {"[::ffff:127.0.0.1]", "", Case::BadHost},
      {"[::1%25lo]", "", Case::BadHost},
      {"[::1]x", "", Case::BadHost},
      {"", "http://localhost:3000", Case::Pass},
      {"", "https://127.0.0.1", Case::Pass},
      {"", "http://[::1]:5173", Case::Pass},
      {"", "HTTP://LOCALHOST", Case::Pass},
      {"", "null", Case::BadOrigin},
      {"", "http://evil.example.com", Case::BadOrigin},
      {"", "http://localhost.evil.example.com:" + port, Case::BadOrigin},
      {"", "http://localhost:3000/", Case::BadOrigin},
      {"", "localhost", Case::BadOrigin},
      {"", "file://", Case::BadOrigin},
      {"localhost", "http://evil.example.com", Case::BadOrigin},
      // Both wrong: the Host is named.
      {"evil.example.com", "http://evil.example.com", Case::BadHost},
  };
  for (bool h2 : kProtocols) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(proto_name(h2)) + " host '" + c.host + "' origin '" + c.origin +
                   "'");
      const std::string id = next_id();
      CurlRequest r = governed(main_, id, "allow", h2);
      if (!c.host.empty()) r.headers.push_back("Host: " + c.host);
      if (!c.origin.empty()) r.headers.push_back("Origin: " + c.origin);
      std::string message;
      if (c.outcome == Case::BadHost) {
        message = (h2 ? "forbidden :authority: " : "forbidden Host header: ") + c.host;
      } else if (c.outcome == Case::BadOrigin) {
        message = "forbidden Origin header: " + c.origin;
      }
      const size_t warned = message.empty() ? 0 : guard_warnings(message);
      const HttpResult res = run_curl(r);
      if (c.outcome == Case::Pass) {
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, testing::TestUpstream::kOkBody);
        EXPECT_EQ(upstream_->received(id).size(), 1u);
        EXPECT_EQ(audit_lines(id).size(), 1u);
        continue;
      }
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.header("content-type"), "application/json");
      EXPECT_EQ(res.body, guard_body(message));
      EXPECT_TRUE(upstream_->received(id).empty());
      EXPECT_TRUE(audit_lines(id).empty());
      EXPECT_EQ(guard_warnings(message), warned + 1);
    }
  }
}

// What only raw HTTP/1.1 can say: no Host, several, an absolute-form target, another path.
TEST_F(PepServers, LoopbackGuardOverRawHttp1) {
  const std::string authority = main_.base.substr(7);  // 127.0.0.1:port
  struct Case {
    std::string name, start_line;
    std::vector<std::string> fields;
    std::string refusal;  // empty: relayed
  } cases[] = {
      {"no Host", "POST /mcp HTTP/1.1", {}, "missing Host header"},
      {"HTTP/1.0 without Host", "POST /mcp HTTP/1.0", {}, "missing Host header"},
      {"an empty Host", "POST /mcp HTTP/1.1", {"host:"}, "forbidden Host header: "},
      {"a second Host",
       "POST /mcp HTTP/1.1",
       {"host: localhost", "host: evil.example.com"},
       "forbidden Host header: evil.example.com"},
      {"a Host that is not ASCII",
       "POST /mcp HTTP/1.1",
       {"host: caf\xc3\xa9"},
       "forbidden Host header: \"caf\xc3\xa9\""},
      {"a Host that is not UTF-8",
       "POST /mcp HTTP/1.1",
       {"host: a\xff"},
       "forbidden Host header: \"a\\x{ff}\""},
      {"an absolute-form target on another host",
       "POST http://evil.example.com/mcp HTTP/1.1",
       {"host: localhost"},
       "forbidden request target authority: evil.example.com"},
      {"an absolute-form target on the loopback, another Host",
       "POST http://" + authority + "/mcp HTTP/1.1",
       {"host: evil.example.com"},
       "forbidden Host header: evil.example.com"},
      {"an absolute-form target on the loopback without Host",
       "POST HTTP://" + authority + "/mcp HTTP/1.1",
       {},
       ""},
      {"another path", "GET /other HTTP/1.1", {"host: evil.example.com"},
       "forbidden Host header: evil.example.com"},
      {"two Origins",
       "POST /mcp HTTP/1.1",
       {"host: localhost", "origin: http://localhost", "origin: null"},
       "forbidden Origin header: null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = next_id();
    const std::string body = tools_list(id);
    std::string bytes = c.start_line + "\r\n";
    for (const auto& f : c.fields) bytes += f + "\r\n";
    bytes += "content-type: application/json\r\nx-test-id: " + id +
             "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const size_t warned = guard_warnings(c.refusal);
    testing::RawConnection conn(port_of(main_));
    const std::string reply = round_trip(conn, bytes);
    if (c.refusal.empty()) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
      EXPECT_EQ(upstream_->received(id).size(), 1u);
      continue;
    }
    EXPECT_NE(reply.find(" 403 Forbidden\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\r\n\r\n" + guard_body(c.refusal)), std::string::npos) << reply;
    EXPECT_TRUE(upstream_->received(id).empty());
    EXPECT_EQ(guard_warnings(c.refusal), warned + 1);
    // The body was never read: the connection ends with the answer.
    conn.read_for(std::chrono::seconds(2));
    EXPECT_TRUE(conn.closed());
  }
}

// h2 requests name their host by :authority, or by a host field without it; a refused stream
// is answered at its head, without waiting for its body.
TEST_F(PepServers, LoopbackGuardOverH2) {
  struct Case {
    std::string name;
    std::optional<std::string> authority;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string refusal;
  } cases[] = {
      {"a host field instead of :authority", std::nullopt, {{"host", "evil.example.com"}},
       "forbidden Host header: evil.example.com"},
      {"a host field besides :authority", "localhost", {{"host", "evil.example.com"}},
       "forbidden Host header: evil.example.com"},
      {"a foreign :authority", "evil.example.com", {}, "forbidden :authority: evil.example.com"},
      {"an Origin", "localhost", {{"origin", "http://evil.example.com"}},
       "forbidden Origin header: http://evil.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = next_id();
    testing::H2Client client(port_of(main_));
    client.authority = c.authority;
    auto fields = c.fields;
    fields.emplace_back("x-test-id", id);
    const int32_t stream = client.submit("/mcp", fields, tools_list(id).substr(0, 10), false);
    const std::string expected = guard_body(c.refusal);
    client.pump(
        [&] {
          return client.stream(stream).closed || client.stream(stream).body.size() >= expected.size();
        },
        std::chrono::seconds(5));
    EXPECT_EQ(client.stream(stream).status, 403);
    EXPECT_EQ(client.stream(stream).body, expected);
    EXPECT_TRUE(upstream_->received(id).empty());
  }
  // With neither, the request is malformed: it never reaches the route.
  const std::string id = next_id();
  testing::H2Client client(port_of(main_));
  client.authority = std::nullopt;
  const int32_t stream = client.submit("/mcp", {{"x-test-id", id}}, tools_list(id));
  client.pump([&] { return client.stream(stream).closed; }, std::chrono::seconds(5));
  EXPECT_TRUE(client.stream(stream).closed);
  EXPECT_NE(client.stream(stream).status, 200);
  EXPECT_TRUE(upstream_->received(id).empty());
}

// The guard goes with the address the listener is bound to: a name that resolves to the
// loopback and ::1 have it, 0.0.0.0 relays whatever Host and Origin say.
TEST_F(PepServers, OnlyLoopbackListenersHaveTheGuard) {
  for (bool h2 : kProtocols) {
    SCOPED_TRACE(proto_name(h2));
    for (const Pep* pep : {&named_, &v6_}) {
      const std::string id = next_id();
      CurlRequest r = governed(*pep, id, "allow", h2);
      r.headers.push_back("Host: evil.example.com");
      const HttpResult refused = run_curl(r);
      EXPECT_EQ(refused.status, 403) << pep->name;
      EXPECT_TRUE(upstream_->received(id).empty());
      const std::string ok = next_id();
      EXPECT_EQ(run_curl(governed(*pep, ok, "allow", h2)).status, 200) << pep->name;
      EXPECT_EQ(upstream_->received(ok).size(), 1u);
    }
    const std::string id = next_id();
    CurlRequest r = governed(any_, id, "allow", h2);
    r.url = "http://127.0.0.1:" + std::to_string(port_of(any_)) + "/mcp";
    r.headers.push_back("Host: evil.example.com");
    r.headers.push_back("Origin: null");
    const HttpResult res = run_curl(r);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, testing::TestUpstream::kOkBody);
    EXPECT_EQ(upstream_->received(id).size(), 1u);
  }
}

TEST(PepRun, BindAndAddressErrors) {
  capture();
  auto rt = std::make_shared<testing::ScriptedRuntime>();
  // Hold a port so that a second bind fails.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string busy = "127.0.0.1:" + std::to_string(held.local_endpoint().port());
  struct Case {
    std::string listen, error;
  } cases[] = {
      {"localhost", "failed to bind localhost: invalid socket address"},
      {"127.0.0.1:99999", "failed to bind 127.0.0.1:99999: invalid port value"},
      {"no-such-host.invalid:80",
       "failed to bind no-such-host.invalid:80: failed to lookup address information: "},
      {busy, "failed to bind " + busy + ": Address already in use (os error 98)"},
  };
  for (const auto& c : cases) {
    auto err = run(PepConfig(c.listen, "http://127.0.0.1:1/", "x"), rt);
    ASSERT_TRUE(err) << c.listen;
    EXPECT_EQ(err->rfind(c.error, 0), 0u) << *err;
  }
}

}  // namespace
}  // namespace qv::pep
