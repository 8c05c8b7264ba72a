// Timeouts end to end: slow and idle clients, replies that stop moving, a timeout too large to
// add to the clock.
#include "pep/server/tests/pep_servers.h"

namespace qv::pep {
namespace {

TEST_F(PepServers, HugeTimeoutDoesNotOverflow) {
  const std::string id = next_id();
  HttpResult res = run_curl(ungoverned(huge_, id, true));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(upstream_->received(id).size(), 1u);
}

// Each limit is run into by moving the server clock past it, never by waiting it out.
TEST_F(PepServers, SlowAndIdleConnectionsAreClosed) {
  const uint16_t port = port_of(impatient_);
  const auto limit = std::chrono::seconds(5);
  // Whether the connection has been closed, reading what is there.
  auto closed = [](testing::RawConnection& conn, std::string& got) {
    got += conn.read_for(std::chrono::milliseconds(5));
    return conn.closed();
  };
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
    // Within the limit, however long the test takes to get here, nothing ends it.
    ASSERT_TRUE(eventually([&] { return conn.peer_has_read(); })) << c.name;
    std::string got;
    EXPECT_FALSE(closed(conn, got)) << c.name;
    EXPECT_TRUE(advance_until([&] { return closed(conn, got); }, kImpatientLimit)) << c.name;
    EXPECT_EQ(got, "") << c.name;
  }
  // A keep-alive connection is closed once idle after its answer.
  {
    testing::RawConnection conn(port);
    ASSERT_TRUE(conn.send(h1_bytes("GET", "/", {}, "")));
    std::string got = conn.read_until(testing::whole_reply, limit);
    EXPECT_EQ(got.rfind("HTTP/1.1 404 ", 0), 0u) << got;
    EXPECT_FALSE(closed(conn, got));
    EXPECT_TRUE(advance_until([&] { return closed(conn, got); }, kImpatientLimit));
  }
  // An h2 connection with no stream open is idle.
  {
    testing::H2Client c(port);
    c.pump_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(c.closed());
    EXPECT_TRUE(advance_until(
        [&] {
          c.pump_for(std::chrono::milliseconds(5));
          return c.closed();
        },
        kImpatientLimit));
  }
  // The body limit counts between reads: a body whose pieces each come within it is not cut
  // off, though all of it takes twice the limit.
  {
    const std::string id = next_id();
    const std::string body = tools_list(id);
    testing::RawConnection conn(port);
    std::string head = h1_bytes("POST", "/mcp", {"content-type: application/json",
                                                 "x-test-id: " + id}, body);
    head.resize(head.size() - body.size());
    ASSERT_TRUE(conn.send(head));
    ASSERT_TRUE(eventually([&] { return conn.peer_has_read(); }));
    constexpr size_t kPieces = 4;
    const auto pause = kImpatientLimit * 6 / 10;  // twice the limit over the four
    testing::TestClock::movable();
    const size_t step = body.size() / kPieces + 1;
    for (size_t i = 0; i < body.size(); i += step) {
      testing::TestClock::advance(pause);
      ASSERT_TRUE(conn.send(body.substr(i, step)));
      ASSERT_TRUE(eventually([&] { return conn.peer_has_read(); }));
    }
    const std::string got = conn.read_until(
        [](const std::string& r) { return r.find(testing::TestUpstream::kOkBody) != std::string::npos; },
        limit);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
  }
}

// A client that stops reading loses its reply, and the upstream transfer is cut: over
// HTTP/1.1 the connection is closed, over h2 the stream is reset (the connection then idles
// out). One that reads slowly but steadily gets the whole answer although it takes many send
// limits.
TEST_F(PepServers, AReplyThatStopsMovingIsCutOff) {
  const uint16_t port = port_of(impatient_);
  const auto limit = std::chrono::seconds(5);
  using Bulk = testing::TestUpstream::Bulk;
  auto wait_for_outcome = [&](const std::string& id) {
    Bulk b = Bulk::Unknown;
    eventually(
        [&] {
          b = upstream_->bulk_outcome(id);
          return b != Bulk::Unknown && b != Bulk::Sending;
        },
        limit);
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
    // Never reads after its request: cut off within the bound, the upstream transfer too.
    {
      const std::string id = next_id();
      if (h2) {
        testing::H2Client c(port);
        const int32_t sid = c.submit("/mcp", fields(id, kEndless), tools_list(id));
        c.pump([&] { return c.stream(sid).status != 0; }, limit);
        ASSERT_EQ(c.stream(sid).status, 200);
        EXPECT_EQ(wait_for_outcome(id), Bulk::Cut);
        // What was sent before the reset, then the end once the connection has idled out.
        EXPECT_TRUE(advance_until(
            [&] {
              c.pump_for(std::chrono::milliseconds(5));
              return c.closed();
            },
            kImpatientLimit));
        EXPECT_TRUE(c.stream(sid).closed);  // the answer never completed
        EXPECT_EQ(c.stream(sid).error_code, NGHTTP2_CANCEL);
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
    // Reads a little every 5 ms while the server clock moves most of a send limit each time the
    // server has written since its last move: progress within each limit, and several limits to
    // read it all, since the answer is larger than the buffers between. The clock moves only
    // past bytes that were not yet written when it last moved, so a starved core cannot carry it
    // past a limit the reader kept.
    {
      const std::string id = next_id();
      const size_t kib = h2 ? 1024 : 16384;
      std::string body;
      bool closed = false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      testing::TestClock::Frozen frozen;
      testing::TestClock::movable();
      const auto step = kImpatientSendLimit * 3 / 4;
      size_t moves = 0;
      auto move_clock = [&, mark = size_t{0}](const auto& client) mutable {
        if (client.received() <= mark) return;
        testing::TestClock::advance(step);
        ++moves;
        mark = client.received() + client.on_their_way();
      };
      if (h2) {
        testing::H2Client c(port);
        const int32_t sid = c.submit("/mcp", fields(id, kib), tools_list(id));
        while (!c.stream(sid).closed && !c.closed() && std::chrono::steady_clock::now() < deadline) {
          c.pump_for(std::chrono::milliseconds(10));
          move_clock(c);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
        // The last chunk ends the reply; what came before it need not be searched again.
        auto ended = [&] { return got.ends_with("\r\n0\r\n\r\n"); };
        while (!ended() && !conn.closed() && std::chrono::steady_clock::now() < deadline) {
          got += conn.read_once(256 * 1024, std::chrono::milliseconds(1000));
          move_clock(conn);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
      EXPECT_GT(moves * step, 2 * kImpatientSendLimit) << "it took several send limits";
      EXPECT_EQ(body.size(), kib * 1024);
      EXPECT_EQ(body.find_first_not_of('#'), std::string::npos);
      EXPECT_EQ(upstream_->bulk_outcome(id), Bulk::Sent);
    }
  }
}

}  // namespace
}  // namespace qv::pep
