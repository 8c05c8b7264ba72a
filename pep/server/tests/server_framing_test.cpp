// HTTP/1.1 framing and routing end to end: transfer codings, trailers, bodiless statuses,
// pipelining, top-level arrays, the body limit, request targets and clients that end their side.
#include "pep/server/tests/pep_servers.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

namespace qv::pep {
namespace {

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

// A final coding other than `chunked` leaves the body's length unknown: 400. A coding before
// `chunked` is one this server does not implement: 501. Either way nothing of the request runs
// and the connection closes.
TEST_F(PepServers, TransferCodingsOtherThanOneChunkedAreRefusedAndClose) {
  struct Case {
    std::vector<std::string> te;  // transfer-encoding fields
    int status;
  } cases[] = {
      {{"xchunked"}, 400},
      {{"gzip"}, 400},
      {{"identity"}, 400},
      {{"chunked, identity"}, 400},
      {{"chunked;x=1"}, 400},
      {{"chunked, chunked"}, 400},
      {{"chunked", "chunked"}, 400},
      {{"chunked, gzip", "chunked"}, 400},
      {{"gzip, chunked;x=1"}, 400},
      {{"gzip, chunked"}, 501},
      {{"GZIP ,\tChunked"}, 501},
      {{"identity, chunked"}, 501},
      {{"deflate,, chunked"}, 501},
      {{"gzip", "chunked"}, 501},
      {{"x-private;q=1", "chunked"}, 501},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& f : c.te) label += "[" + f + "]";
    const std::string id = next_id();
    const std::vector<std::string> mcp = {"content-type: application/json",
                                          "mcp-protocol-version: 2026-07-28",
                                          "mcp-method: tools/call", "mcp-name: allow",
                                          "x-test-id: " + id};
    const std::string call =
        R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/call","params":{"name":"allow"}})";
    // Read as chunked, the body is a permitted call; read as none, its bytes are a second one.
    char size[16];
    std::snprintf(size, sizeof size, "%zx", call.size());
    const std::string body =
        std::string(size) + "\r\n" + call + "\r\n0\r\n\r\n" + h1_bytes("POST", "/mcp", mcp, call);
    std::vector<std::string> fields = mcp;
    for (const auto& f : c.te) fields.push_back("transfer-encoding: " + f);
    testing::RawConnection conn(port_of(main_));
    ASSERT_TRUE(conn.send(h1_bytes("POST", "/mcp", fields, body, false)));
    const std::string reply = conn.read_for(std::chrono::seconds(3));
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
        << label << ": " << reply;
    EXPECT_EQ(status_lines(reply), 1u) << label << ": " << reply;
    EXPECT_TRUE(conn.closed()) << label;
    EXPECT_TRUE(upstream_->received(id).empty()) << label;
    EXPECT_TRUE(audit_lines(id).empty()) << label;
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

// A client that ends its side before its reply is out has gone, as if it had reset the
// connection: a governed call still deciding is neither audited nor relayed, a relayed request
// still waiting for its upstream gets no reply, and the requests it sent ahead are not answered.
// A reply already whole is still written out before the connection closes.
TEST_F(PepServers, AClientThatEndsItsSideBeforeItsReplyIsGone) {
  auto call = [](const std::string& id, const std::string& tool) {
    return h1_bytes("POST", "/mcp",
                    {"content-type: application/json", "mcp-protocol-version: 2026-07-28",
                     "mcp-method: tools/call", "mcp-name: " + tool, "x-test-id: " + id},
                    R"({"jsonrpc":"2.0","id":")" + id +
                        R"(","method":"tools/call","params":{"name":")" + tool + "\"}}");
  };
  auto relayed = [](const std::string& id, const std::string& mode) {
    std::vector<std::string> fields = {"content-type: application/json", "x-test-id: " + id};
    if (!mode.empty()) fields.push_back("x-mode: " + mode);
    return h1_bytes("POST", "/mcp", fields, tools_list(id));
  };
  // The engine has been asked about request `id`.
  const auto engine_asked = [](const std::string& id) {
    for (const auto& req : runtime_->seen()) {
      if (req.request_id == id) return true;
    }
    return false;
  };
  struct Case {
    std::string label;
    std::vector<std::string> tools;  // per request: a governed tool, or "" for a relayed one
    std::string mode;                // the relayed requests' x-mode
    // Whether the first request's call has reached where it waits (the engine deciding, the
    // upstream answering), so that the end of the input comes while its reply is awaited.
    std::function<bool(const std::string& id)> waiting;
    // Bytes of a next request sent once it waits, more than a read: they wait unread.
    size_t ahead = 0;
  } cases[] = {
      {"governed, the engine still deciding",
       {"hold"},
       "",
       engine_asked},
      {"governed, with one sent ahead",
       {"hold", "allow"},
       "",
       engine_asked},
      {"relayed, the upstream still answering",
       {""},
       "held",
       [](const std::string& id) { return !upstream_->received(id).empty(); }},
      {"governed, more than a read sent ahead",
       {"hold"},
       "",
       engine_asked,
       40'000},
      {"relayed, more than a read sent ahead",
       {""},
       "held",
       [](const std::string& id) { return !upstream_->received(id).empty(); },
       40'000},
  };
  // The engine holds each governed call until the server has given it up.
  struct Restore {
    ~Restore() { runtime_->let_go(); }
  } restore;
  for (const auto& c : cases) {
    runtime_->hold();
    std::vector<std::string> ids;
    std::string bytes;
    for (const std::string& tool : c.tools) {
      ids.push_back(next_id());
      bytes += tool.empty() ? relayed(ids.back(), c.mode) : call(ids.back(), tool);
    }
    testing::RawConnection conn(port_of(main_));
    ASSERT_TRUE(conn.send(bytes));
    ASSERT_TRUE(eventually([&] { return c.waiting(ids[0]); })) << c.label;
    if (c.ahead > 0) {
      ASSERT_TRUE(conn.send(h1_bytes("POST", "/mcp", {}, std::string(c.ahead, ' '))));
      ASSERT_TRUE(eventually([&] { return conn.peer_has_received(); })) << c.label;
    }
    ASSERT_EQ(::shutdown(conn.fd(), SHUT_WR), 0);
    const std::string replies = conn.read_for(std::chrono::seconds(10));
    EXPECT_TRUE(conn.closed()) << c.label;
    EXPECT_EQ(status_lines(replies), 0u) << c.label << ": " << replies;
    if (!c.tools[0].empty()) {
      EXPECT_TRUE(eventually([&] { return runtime_->caller_answered(ids[0]); })) << c.label;
      runtime_->let_go();
      wait_for_late_reply(ids[0]);
      for (const auto& id : ids) {
        EXPECT_TRUE(audit_lines(id).empty()) << c.label;
        EXPECT_TRUE(upstream_->received(id).empty()) << c.label;
      }
    }
    if (c.mode == "held") upstream_->let_go(ids[0]);
    runtime_->let_go();
  }

  // Refused from its head, the reply is whole at once: the end of the input does not cut it.
  testing::RawConnection conn(port_of(main_));
  ASSERT_TRUE(conn.send(h1_bytes("GET", "/mcp", {}, "")));
  ASSERT_EQ(::shutdown(conn.fd(), SHUT_WR), 0);
  const std::string reply = conn.read_for(std::chrono::seconds(10));
  EXPECT_TRUE(conn.closed());
  EXPECT_EQ(reply.rfind("HTTP/1.1 405 ", 0), 0u) << reply;
}

// A reply that closes the connection (one the client asked to close it, or any in the drain)
// reaches a client that pipelined requests behind it, however much of them waits unread: the
// connection lingers on them rather than being reset under the last of the reply.
TEST_F(PepServers, AReplyThatClosesReachesAClientThatSentAhead) {
  const std::string id = next_id();
  const std::string first = h1_bytes("POST", "/mcp",
                                     {"content-type: application/json", "x-test-id: " + id,
                                      "x-mode: bulk-1024", "connection: close"},
                                     tools_list(id));
  const std::string ahead =
      h1_bytes("POST", "/mcp", {"content-type: application/json"}, std::string(40'000, ' '));
  // A small receive buffer: the end of the reply is still in the server's socket as it closes.
  testing::RawConnection conn(port_of(main_), 4096);
  ASSERT_TRUE(conn.send(first + ahead));
  const std::string reply =
      conn.read_until([](const std::string&) { return false; }, std::chrono::seconds(10));
  EXPECT_TRUE(conn.closed());
  EXPECT_EQ(status_lines(reply), 1u);
  EXPECT_EQ(std::count(reply.begin(), reply.end(), '#'), 1024 * 1024) << "the reply was cut";
}

// A refusal that closes the connection before the request was read to its end reaches a client
// that writes its whole request before it reads, as most clients do: the connection lingers,
// reading and dropping what the client still sends, instead of being reset under the refusal.
TEST_F(PepServers, ARefusalThatClosesReachesAClientStillSending) {
  const std::string past = std::string(kBodyLimit + 1, ' ');
  std::vector<std::string> many_fields;
  for (size_t i = 0; i <= kMaxHeaderFields; ++i) many_fields.push_back("x-f" + std::to_string(i) + ": 1");
  many_fields.push_back("content-length: " + std::to_string(past.size()));
  // A chunked body half again past the limit: refused once the limit is passed, its last
  // megabyte not yet read.
  std::string chunked;
  for (size_t i = 0; i < 48; ++i) chunked += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    std::string label, bytes;
    int status;
  } cases[] = {
      {"413, declared past the limit", h1_bytes("POST", "/mcp", {}, past), 413},
      {"413, a chunked body past the limit",
       h1_bytes("POST", "/mcp", {"transfer-encoding: chunked"}, chunked, false), 413},
      {"431, too many fields", h1_bytes("POST", "/mcp", many_fields, past, false), 431},
      {"400, a malformed head", h1_bytes("POST", "/mcp", {"bad field"}, past), 400},
      {"400, an unframed body",
       h1_bytes("POST", "/mcp", {"transfer-encoding: gzip"}, past, false), 400},
      {"404, its body unread", h1_bytes("POST", "/other", {}, past), 404},
  };
  constexpr int kClients = 4;
  for (const auto& c : cases) {
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < kClients; ++i) {
      replies.push_back(std::async(std::launch::async,
                                   [&] { return testing::write_then_read(port_of(main_), c.bytes); }));
    }
    for (auto& r : replies) {
      const std::string got = r.get();
      EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
          << c.label << ": " << got.substr(0, 200);
      EXPECT_EQ(status_lines(got), 1u) << c.label;
      EXPECT_NE(got.find("\r\nconnection: close\r\n"), std::string::npos) << c.label;
      EXPECT_FALSE(got.ends_with("(not closed)")) << c.label;
    }
  }
}

// The lingering is bounded in time, on the server clock and never restarted by what arrives,
// and in the bytes it drops; either way the connection is then closed, and what the client
// sends after it meets a reset.
TEST_F(PepServers, ALingeringCloseIsBoundedInTimeAndInBytes) {
  const std::string refused = h1_bytes("POST", "/mcp", {"content-length: 3145728"}, "", false);
  auto refused_conn = [&](testing::RawConnection& conn) {
    EXPECT_TRUE(conn.send(refused));
    const std::string got =
        conn.read_until([](const std::string&) { return false; }, std::chrono::seconds(10));
    EXPECT_EQ(got.rfind("HTTP/1.1 413 ", 0), 0u) << got;
    EXPECT_TRUE(conn.closed()) << "the refusal ends with the server's end of output";
  };
  // Whether the server has closed the connection: what is sent then is answered by a reset.
  // (Until then each byte sent is read and dropped.)
  auto reset = [](testing::RawConnection& conn) {
    return eventually([&] { return !conn.send("x"); });
  };
  const std::string chunk(256 * 1024, ' ');
  testing::TestClock::Frozen frozen;
  {
    SCOPED_TRACE("in time");
    testing::RawConnection conn(port_of(main_));
    refused_conn(conn);
    // Bytes that keep coming do not extend it: within the time they are read and dropped.
    for (int i = 0; i < 4; ++i) {
      testing::TestClock::advance(kLingerTime / 5);
      ASSERT_TRUE(conn.send(chunk));
      EXPECT_TRUE(eventually([&] { return conn.peer_has_read(); }));
    }
    testing::TestClock::advance(kLingerTime / 5 + std::chrono::milliseconds(1));
    EXPECT_TRUE(reset(conn));
  }
  {
    SCOPED_TRACE("in bytes");
    testing::RawConnection conn(port_of(main_));
    refused_conn(conn);
    size_t sent = 0;
    for (; sent + chunk.size() <= kLingerBytes; sent += chunk.size()) {
      ASSERT_TRUE(conn.send(chunk));
    }
    EXPECT_TRUE(eventually([&] { return conn.peer_has_read(); }));
    ASSERT_TRUE(conn.send(std::string(kLingerBytes - sent, ' ')));
    EXPECT_TRUE(eventually([&] { return conn.peer_has_read(); })) << "the bound itself is read";
    EXPECT_TRUE(reset(conn));
  }
}

// The lingering is bounded in number too: past kMaxLingering connections lingering at once, a
// refused connection closes as soon as its refusal is out, and what its client sends then meets
// a reset; a lingering one reads and drops it.
TEST_F(PepServers, ALingeringCloseIsBoundedInNumber) {
  constexpr size_t kPast = 8;
  constexpr size_t kClients = kMaxLingering + kPast;
  // Both ends of each connection are in this process.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t needed = 2 * kClients + 256;
  if (files.rlim_cur < needed && files.rlim_max >= needed) {
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  if (files.rlim_cur < needed) GTEST_SKIP() << "needs a descriptor limit of " << needed;

  const std::string refused = h1_bytes("POST", "/mcp", {"content-length: 3145728"}, "", false);
  testing::TestClock::Frozen frozen;  // no lingering ends for its time meanwhile
  std::vector<std::unique_ptr<testing::RawConnection>> conns;
  for (size_t i = 0; i < kClients; ++i) {
    conns.push_back(std::make_unique<testing::RawConnection>(port_of(main_)));
    ASSERT_TRUE(conns.back()->send(refused)) << i;
  }
  for (auto& conn : conns) {
    const std::string got =
        conn->read_until([](const std::string&) { return false; }, std::chrono::seconds(10));
    ASSERT_EQ(got.rfind("HTTP/1.1 413 ", 0), 0u) << got;
    ASSERT_TRUE(conn->closed()) << "the refusal ends with the server's end of output";
    ASSERT_TRUE(conn->send("x"));
  }
  // Lingering: the byte is taken (acknowledged by an open socket, never reset); closed: it is
  // answered by a reset. What was unacknowledged is looked at before the error, as a reset
  // empties it.
  enum class Seen { Neither, Lingering, Closed };
  auto seen = [](const testing::RawConnection& conn) {
    int unacked = -1;
    if (::ioctl(conn.fd(), TIOCOUTQ, &unacked) != 0) return Seen::Neither;
    pollfd p{conn.fd(), 0, 0};
    if (::poll(&p, 1, 0) < 0) return Seen::Neither;
    if ((p.revents & POLLERR) != 0) return Seen::Closed;
    return unacked == 0 ? Seen::Lingering : Seen::Neither;
  };
  size_t lingering = 0, closed = 0;
  for (auto& conn : conns) {
    Seen s = Seen::Neither;
    ASSERT_TRUE(eventually([&] { return (s = seen(*conn)) != Seen::Neither; }));
    (s == Seen::Lingering ? lingering : closed) += 1;
  }
  // Connections that earlier tests left lingering may hold some of the places.
  EXPECT_LE(lingering, kMaxLingering);
  EXPECT_GE(closed, kPast);
  EXPECT_EQ(seen(*conns.front()), Seen::Lingering);

  // Each lingering one ends with its time: what is sent then meets a reset, its place given back.
  testing::TestClock::advance(kLingerTime + std::chrono::milliseconds(1));
  for (auto& conn : conns) {
    EXPECT_TRUE(eventually([&] { return !conn->send("x"); }));
  }
}

}  // namespace
}  // namespace qv::pep
