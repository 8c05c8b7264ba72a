// The relay end to end: upstream answers, streaming, 502s, URL credentials, proxies, redirects,
// pooled upstream connections, and the same request from either upstream client.
#include "pep/server/tests/pep_servers.h"
#include "pep/upstream/upstream_request.h"

namespace qv::pep {
namespace {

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

// The upstream sends two events and then holds its answer open: the client has both while the
// upstream is still at it. The short server's 700 ms upstream timeout then cuts the stream, on
// the server clock, which stands still until the test moves it; the client sees an aborted
// reply, never a complete one.
TEST_F(PepServers, StreamedAnswerArrivesBeforeTheUpstreamFinishes) {
  const auto limit = std::chrono::seconds(10);  // only a hang reaches it
  const std::string events = "data: 1\n\ndata: 2\n\n";
  for (bool h2 : kProtocols) {
    SCOPED_TRACE(proto_name(h2));
    const std::string id = next_id();
    std::optional<testing::TestClock::Frozen> frozen;
    frozen.emplace();
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"content-type", "application/json"}, {"x-mode", "held-stream"}, {"x-test-id", id}};
    if (h2) {
      testing::H2Client c(port_of(short_));
      const int32_t sid = c.submit("/mcp", fields, tools_list(id));
      c.pump([&] { return c.stream(sid).body.size() >= events.size(); }, limit);
      EXPECT_EQ(c.stream(sid).status, 200);
      EXPECT_EQ(c.stream(sid).body, events);
      EXPECT_FALSE(c.stream(sid).closed);
      testing::TestClock::advance(std::chrono::milliseconds(701));
      c.pump([&] { return c.stream(sid).closed; }, limit);
      EXPECT_TRUE(c.stream(sid).closed);
      EXPECT_EQ(c.stream(sid).error_code, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR))
          << "the cut stream must not look complete";
      EXPECT_EQ(c.stream(sid).body, events);
    } else {
      testing::RawConnection conn(port_of(short_));
      std::vector<std::string> lines;
      for (const auto& [n, v] : fields) lines.push_back(n + ": " + v);
      ASSERT_TRUE(conn.send(h1_bytes("POST", "/mcp", lines, tools_list(id))));
      std::string got = conn.read_until(
          [](const std::string& r) { return r.find("data: 2\n\n") != std::string::npos; }, limit);
      EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
      EXPECT_EQ(dechunk(got + "0\r\n\r\n"), events) << got;
      EXPECT_FALSE(conn.closed());
      testing::TestClock::advance(std::chrono::milliseconds(701));
      got += conn.read_until([](const std::string&) { return false; }, limit);
      EXPECT_TRUE(conn.closed());
      EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos)
          << "the cut stream must not look complete: " << got;
    }
    frozen.reset();
    upstream_->let_go(id);
    EXPECT_EQ(upstream_->received(id).size(), 1u);
  }
}

// The short server's upstream holds every call until the test lets it go, so only the server's
// upstream timeout can answer it.
TEST_F(PepServers, UpstreamFailuresGive502AndAWarning) {
  struct Case {
    const Pep* pep;
    std::string mode;
    std::string server;
  } cases[] = {
      {&refused_, "", "refused-up"},
      {&zero_, "", "zero-up"},
      {&short_, "held", "short-up"},
      {&main_, "redirect-11", "main-up"},
  };
  for (bool h2 : kProtocols) {
    for (const auto& c : cases) {
      const std::string id = next_id();
      CurlRequest r = governed(*c.pep, id, "allow", h2);
      if (!c.mode.empty()) r.headers.push_back("x-mode: " + c.mode);
      const size_t since = capture().mark();
      HttpResult res = run_curl(r);
      if (c.mode == "held") upstream_->let_go(id);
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
          std::chrono::seconds(2), since);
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
    EXPECT_EQ(check_upstream_url(c.url).has_value(), c.ok) << c.url;
  }
}

TEST_F(PepServers, SchemelessUpstreamUrlGives502AndAWarning) {
  const size_t since = capture().mark();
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
      std::chrono::seconds(5), since);
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->field("message"), "upstream MCP server unreachable");
  EXPECT_NE(warn->field("error"), "");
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
      {"cut-length-at-once", 200, std::string(testing::TestUpstream::kOkBody.substr(0, 10)),
       false, "content-type", "application/json", {}},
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
      if (h2 && !c.complete) {
        // The curl tool forgets a head whose reset comes in the same read, as it does when the
        // upstream's head and its break reach the server together: the frames are read here.
        testing::H2Client client(port_of(main_));
        const int32_t sid = client.submit(
            "/mcp", {{"content-type", "application/json"}, {"x-test-id", id}, {"x-mode", c.mode}},
            r.body);
        client.pump([&] { return client.stream(sid).closed; }, std::chrono::seconds(20));
        const auto& st = client.stream(sid);
        EXPECT_EQ(st.status, c.status);
        EXPECT_EQ(st.header(c.header), c.value);
        ASSERT_TRUE(st.closed);
        EXPECT_EQ(st.error_code, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR))
            << "a cut answer must not look complete";
        EXPECT_EQ(st.body.rfind(c.body, 0), 0u) << st.body;
        EXPECT_EQ(upstream_->received(id).size(), 1u);
        continue;
      }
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
    eventually([&] { return upstream_warnings("main-up") != warned; });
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
    bool closed_first;  // the second request is sent once the upstream has closed the first's
                        // connection; else at once, while the close may still be on its way
    bool resent;        // the second request reaches the dead connection first
  } cases[] = {
      {"close-after", false, false}, {"close-after", true, false}, {"drop-next", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.closed_first ? " once closed" : " at once"));
    testing::RawConnection conn(port_of(pool_));
    const std::string first = next_id();
    std::string reply = round_trip(
        conn, h1_bytes("POST", "/mcp",
                       {"content-type: application/json", "x-test-id: " + first, "x-mode: " + c.mode},
                       tools_list(first)));
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
    if (c.closed_first) {
      ASSERT_TRUE(eventually([&] { return other_upstream_->closed(first); }));
    }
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

}  // namespace
}  // namespace qv::pep
