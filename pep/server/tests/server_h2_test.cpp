// HTTP/2 end to end: many calls at once over both protocols, stream limits and buffered bodies.
#include "pep/server/tests/pep_servers.h"

namespace qv::pep {
namespace {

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

TEST_F(PepServers, H2LimitsStreamsAndBoundsBufferedBodies) {
  testing::H2Client c(port_of(main_));
  auto max_streams = [&] {
    return nghttp2_session_get_remote_settings(c.session(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  };
  // The client assumes 100 until the server's SETTINGS arrive.
  c.pump([&] { return max_streams() != 100u; }, std::chrono::seconds(10));
  EXPECT_EQ(max_streams(), 128u);
  // Sixteen open bodies of 2 MiB each would be 32 MiB buffered: flow control stops the client
  // far sooner (at the 8 MiB limit on buffered bodies, one small window per stream and one whole body).
  std::vector<int32_t> ids;
  for (int i = 0; i < 16; ++i) {
    ids.push_back(c.submit("/mcp", {{"content-type", "application/json"}},
                           std::string(2 * 1024 * 1024, ' '), false));
  }
  // Until the server's windows have stopped the client: its connection window is small, so
  // this takes many round trips of the test client's pump.
  ASSERT_TRUE(c.ping_until_settled([&] { return c.data_sent(); }));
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
  // Interleaved bodies that together pass the limit on buffered bodies never wait on each other.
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

}  // namespace
}  // namespace qv::pep
