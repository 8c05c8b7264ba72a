// The listeners end to end: the loopback guard over both protocols, which listeners have it,
// and bind and address errors.
#include "pep/server/tests/pep_servers.h"

namespace qv::pep {
namespace {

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
  const std::string busy_padded = "127.0.0.1:000" + std::to_string(held.local_endpoint().port());
  struct Case {
    std::string listen, error;
  } cases[] = {
      {"localhost", "failed to bind localhost: invalid socket address"},
      {"127.0.0.1:99999", "failed to bind 127.0.0.1:99999: invalid port value"},
      {"no-such-host.invalid:80",
       "failed to bind no-such-host.invalid:80: failed to lookup address information: "},
      {busy, "failed to bind " + busy + ": Address already in use (os error 98)"},
      // A port is its value: leading zeros neither make it invalid nor hide an overflow.
      {busy_padded, "failed to bind " + busy_padded + ": Address already in use (os error 98)"},
      {"no-such-host.invalid:000080",
       "failed to bind no-such-host.invalid:000080: failed to lookup address information: "},
      {"127.0.0.1:0065536", "failed to bind 127.0.0.1:0065536: invalid port value"},
      {"localhost:000000000065536", "failed to bind localhost:000000000065536: invalid port value"},
  };
  for (const auto& c : cases) {
    auto ran = run(PepConfig(c.listen, "http://127.0.0.1:1/", "x"), rt);
    ASSERT_FALSE(ran) << c.listen;
    EXPECT_EQ(ran.error().rfind(c.error, 0), 0u) << ran.error();
  }
}

}  // namespace
}  // namespace qv::pep
