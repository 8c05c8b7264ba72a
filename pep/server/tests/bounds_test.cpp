// What one client, or many, can take from the enforcement point: decoded h2 header lists, reply
// bytes held for an h2 client that reads nothing, upstream requests in flight, and upstream
// connections left idle. Runs with either upstream client, like the server suite.
#include "pep/limits/reply_budget.h"
#include "pep/server/server.h"
#include "pep/upstream/upstream.h"
#include "pep/tests/test_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <boost/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace qv::pep {
namespace {

using testing::advance_until;
using testing::capture;
using testing::CapturedEvent;
using testing::CurlRequest;
using testing::eventually;
using testing::HttpResult;
using testing::run_curl;
using Fields = std::vector<std::pair<std::string, std::string>>;

using testing::Pep;
using testing::start_pep;

// ---- raw h2 frames ----------------------------------------------------------------------------

using testing::hpack_int;
using testing::hpack_literal;
using testing::RawH2;

size_t field_size(const std::string& name, const std::string& value) {
  return name.size() + value.size() + 32;
}

const Fields kRequestHead = {
    {":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", "/mcp"}};

// The header block of POST /mcp with `fields`, whose decoded size, counted the way the limit
// counts it, is exactly `total`: a 4000-byte field is entered into the dynamic table and named
// again by one byte each time (index 62), and a last field makes up the rest.
std::string sized_block(const Fields& fields, size_t total) {
  Fields all = kRequestHead;
  all.insert(all.end(), fields.begin(), fields.end());
  std::string out;
  size_t size = 0;
  for (const auto& [n, v] : all) {
    out += hpack_literal(false, n, v);
    size += field_size(n, v);
  }
  const std::string fill(4000, 'f');
  const size_t fill_size = field_size("x-fill", fill);
  const size_t pad_min = field_size("x-pad", "");
  EXPECT_GE(total, size + fill_size + pad_min);
  out += hpack_literal(true, "x-fill", fill);
  size += fill_size;
  while (size + fill_size + pad_min <= total) {
    out += hpack_int(0x80, 7, 62);
    size += fill_size;
  }
  out += hpack_literal(false, "x-pad", std::string(total - size - pad_min, 'p'));
  return out;
}

// The header block of POST /mcp with `fields`, then as many `x-n` fields as make `count` fields
// besides the pseudo-header fields, which the bound does not count.
std::string counted_block(const Fields& fields, size_t count) {
  std::string out;
  for (const auto& [n, v] : kRequestHead) out += hpack_literal(false, n, v);
  for (const auto& [n, v] : fields) out += hpack_literal(false, n, v);
  EXPECT_GE(count, fields.size());
  for (size_t i = fields.size(); i < count; ++i) {
    out += hpack_literal(false, "x-n", std::to_string(i));
  }
  return out;
}

// ---- the servers ------------------------------------------------------------------------------

// The unread server's send limit: far longer than a loaded machine stalls a test.
constexpr std::chrono::milliseconds kUnreadSendLimit{20'000};
// The idle server's limit on pooled upstream connections, as long.
constexpr std::chrono::milliseconds kIdleUpstreamLimit{20'000};
// The streams of the reply budget's test, all on one connection.
constexpr int kBudgetStreams = 100;
// The general server's upstream slots: one connection's share, an eighth, is the 128 streams an
// h2 connection may have open, whatever the descriptor limit.
constexpr size_t kGeneralUpstreamRequests = 8 * 128;

class PepServersBounds : public ::testing::Test {
 protected:
  static PepConfig config(std::string url, std::string server) {
    PepConfig c("127.0.0.1:0", std::move(url), std::move(server));
    c.plain_http_upstream = plain_client_;
    c.audit = audit_;
    return c;
  }

  static void SetUpTestSuite() {
    capture();
    testing::TestClock::movable();  // before any server arms a timer the tests move past
    const char* client = std::getenv("QV_TEST_UPSTREAM_CLIENT");
    plain_client_ = client == nullptr || std::string(client) != "curl";
    upstream_ = new testing::TestUpstream();
    capped_upstream_ = new testing::TestUpstream();
    idle_upstream_ = new testing::TestUpstream();
    shared_upstream_ = new testing::TestUpstream();
    runtime_ = std::make_shared<testing::ScriptedRuntime>();
    audit_path_ = testing::fresh_temp("bounds") + "/audit.jsonl";
    auto sink = AuditSink::open_file(audit_path_);
    ASSERT_TRUE(sink.has_value());
    audit_ = sink.value();

    // Its reply bytes are counted apart from other servers' and tests'.
    PepConfig general = config(upstream_->url(), "bounds-up");
    general.max_upstream_requests = kGeneralUpstreamRequests;
    general.reply_budget = general_replies_;
    start_pep(general_, std::move(general), runtime_);
    PepConfig capped = config(capped_upstream_->url(), "capped-up");
    capped.max_upstream_requests = 2;
    capped.upstream_idle = std::chrono::milliseconds(400);
    start_pep(capped_, std::move(capped), runtime_);
    // An idle limit that only a test moving the server clock runs into.
    PepConfig idle = config(idle_upstream_->url(), "idle-up");
    idle.upstream_idle = kIdleUpstreamLimit;
    start_pep(idle_, std::move(idle), runtime_);
    // Sixteen upstream slots, of which one connection may hold eight.
    PepConfig shared = config(shared_upstream_->url(), "shared-up");
    shared.max_upstream_requests = 16;
    start_pep(shared_, std::move(shared), runtime_);
    // Two upstream slots, and a send limit that only a test moving the server clock runs into.
    // The upstream timeout reads that clock too: none, so that however far a test moves the
    // clock past the send limit, the send limit alone ends a reply.
    PepConfig unread = config(upstream_->url(), "unread-up");
    unread.max_upstream_requests = 2;
    unread.timeouts.send = kUnreadSendLimit;
    unread.upstream_timeout_ms = UINT64_MAX;
    start_pep(unread_, std::move(unread), runtime_);
  }

  static void TearDownTestSuite() {
    std::raise(SIGINT);
    for (Pep* p : {&general_, &capped_, &idle_, &shared_, &unread_}) {
      if (p->thread.joinable()) p->thread.join();
      EXPECT_TRUE(p->result) << p->name << ": " << p->result.error();
    }
    delete upstream_;
    delete capped_upstream_;
    delete idle_upstream_;
    delete shared_upstream_;
    runtime_.reset();
    audit_.reset();
  }

  static std::string next_id() {
    static int n = 0;
    return "b" + std::to_string(::getpid()) + "-" + std::to_string(++n);
  }

  static std::string tools_list(const std::string& id) {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/list"})";
  }
  static std::string tools_call(const std::string& id, const std::string& tool) {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/call","params":{"name":")" +
           tool + R"(","arguments":{}}})";
  }
  static Fields governed_fields(const std::string& id, const std::string& tool) {
    return {{"content-type", "application/json"}, {"mcp-protocol-version", "2026-07-28"},
            {"mcp-method", "tools/call"},         {"mcp-name", tool},
            {"x-test-id", id}};
  }

  static std::vector<boost::json::object> audit_records(const std::string& id) {
    std::vector<boost::json::object> out;
    for (const auto& line : testing::audit_lines_of(audit_path_, id)) {
      out.push_back(boost::json::parse(line).as_object());
    }
    return out;
  }

  static inline bool plain_client_ = true;
  static inline testing::TestUpstream* upstream_ = nullptr;
  static inline testing::TestUpstream* capped_upstream_ = nullptr;
  static inline testing::TestUpstream* idle_upstream_ = nullptr;
  static inline testing::TestUpstream* shared_upstream_ = nullptr;
  static inline std::shared_ptr<testing::ScriptedRuntime> runtime_;
  static inline std::shared_ptr<AuditSink> audit_;
  static inline const std::shared_ptr<ReplyBudget> general_replies_ =
      std::make_shared<ReplyBudget>();
  static inline std::string audit_path_;
  static inline Pep general_{"general"}, capped_{"capped"}, idle_{"idle"}, shared_{"shared"},
      unread_{"unread"};
};

// ---- h2 header lists --------------------------------------------------------------------------

TEST_F(PepServersBounds, H2HeaderListsAreBoundedOnTheirDecodedSize) {
  {
    testing::H2Client c(general_.port());
    c.pump([&] { return c.settings_received(); }, std::chrono::seconds(10));
    ASSERT_TRUE(c.settings_received());
    EXPECT_EQ(nghttp2_session_get_remote_settings(c.session(),
                                                  NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE),
              65536u);
  }
  // A governed call whose header block decodes to `total` bytes (sent as a few KiB), in one
  // HEADERS frame or spread over CONTINUATION frames.
  struct Case {
    size_t total;
    size_t piece;  // bytes per frame of the block
    bool refused;
  } cases[] = {
      {65536, 16384, false},
      {65537, 16384, true},
      {65536, 1500, false},
      {65537, 1500, true},
      // Far over, in fewer fields than a block may carry.
      {300 << 10, 1500, true},
  };
  for (const auto& c : cases) {
    const std::string label =
        std::to_string(c.total) + " bytes in frames of " + std::to_string(c.piece);
    SCOPED_TRACE(label);
    const std::string id = next_id();
    RawH2 h2(general_.port());
    const std::string block = sized_block(governed_fields(id, "allow"), c.total);
    ASSERT_LT(block.size(), 8 * c.piece) << "within the frames a block may take";
    ASSERT_TRUE(h2.send_headers(1, block, c.piece, false));
    ASSERT_TRUE(h2.send_data(1, tools_call(id, "allow")));
    h2.read_until([&] { return h2.done(1); }, std::chrono::seconds(10));
    ASSERT_TRUE(h2.done(1));
    if (c.refused) {
      EXPECT_EQ(h2.stream(1).status, 431);
      EXPECT_TRUE(upstream_->received(id).empty());
      EXPECT_TRUE(audit_records(id).empty());
    } else {
      EXPECT_EQ(h2.stream(1).status, 200);
      ASSERT_EQ(upstream_->received(id).size(), 1u);
      ASSERT_EQ(audit_records(id).size(), 1u);
      EXPECT_EQ(audit_records(id)[0]["decision"].as_string(), "permit");
    }
    EXPECT_FALSE(h2.goaway());
  }
}

// One field over the list's bound is refused like any list over it, as long as the HTTP/2
// library can decode it at all: its decoder takes a name or a value of at most 64 KiB, and a
// longer one ends the connection with COMPRESSION_ERROR, the call in flight on it unanswered.
TEST_F(PepServersBounds, OneOversizedHeaderField) {
  struct Case {
    size_t value;  // bytes of the field's value; its name is "x-big"
    int status;    // of its stream; 0: none
    std::optional<uint32_t> goaway;
  } cases[] = {
      {65400, 431, std::nullopt},
      {65536, 431, std::nullopt},
      {65537, 0, NGHTTP2_COMPRESSION_ERROR},
      {200000, 0, NGHTTP2_COMPRESSION_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " bytes");
    RawH2 h2(general_.port());
    // A call in flight: its upstream answers only once the field has been judged.
    const std::string slow = next_id();
    Fields head = kRequestHead;
    head.insert(head.end(),
                {{"content-type", "application/json"}, {"x-mode", "held"}, {"x-test-id", slow}});
    std::string block;
    for (const auto& [n, v] : head) block += hpack_literal(false, n, v);
    ASSERT_TRUE(h2.send_headers(1, block, 16384, false));
    ASSERT_TRUE(h2.send_data(1, tools_list(slow)));
    ASSERT_TRUE(eventually([&] { return upstream_->received(slow).size() == 1; },
                           std::chrono::seconds(10)));
    const std::string id = next_id();
    block.clear();
    for (const auto& [n, v] : kRequestHead) block += hpack_literal(false, n, v);
    block += hpack_literal(false, "x-test-id", id) +
             hpack_literal(false, "x-big", std::string(c.value, 'b'));
    h2.send_headers(3, block, 16384, true);
    h2.read_until([&] { return h2.done(3) || h2.closed(); }, std::chrono::seconds(10));
    upstream_->let_go(slow);
    h2.read_until([&] { return h2.done(1) || h2.closed(); }, std::chrono::seconds(10));
    EXPECT_EQ(h2.stream(3).status, c.status);
    EXPECT_EQ(h2.goaway(), c.goaway);
    EXPECT_TRUE(upstream_->received(id).empty());
    if (c.goaway) {
      EXPECT_TRUE(h2.closed());
      EXPECT_EQ(h2.stream(1).status, 0);
    } else {
      EXPECT_EQ(h2.stream(1).status, 200);
      EXPECT_EQ(h2.stream(1).body, testing::TestUpstream::kOkBody);
    }
  }
}

// Header blocks past a bound cost their own stream: a block of more than 100 fields has its
// stream reset (ENHANCE_YOUR_CALM) at its 101st field, so that the rest of it is not checked; a
// block over the list's bound gets its 431 once it has ended; and the connection serves on. A
// second such block on the connection is not a request but work for the server: GOAWAY
// (ENHANCE_YOUR_CALM) naming the stream before it, which is reset, and a request after it is
// not served. An invalid field before the 101st is the HTTP/2 library's own: it resets the
// stream (PROTOCOL_ERROR) and the block counts for nothing.
TEST_F(PepServersBounds, HeaderBlocksPastTheirBoundsCostTheirStream) {
  const Fields plain = {{"content-type", "application/json"}};
  // A few KiB that decode to 300 KiB (in fewer than 100 fields), or to 60 MB.
  const std::string over = sized_block(plain, 300 << 10);
  const std::string flood = sized_block(plain, 60u << 20);
  const std::string twenty = counted_block(plain, 20);
  const std::string hundred_one = counted_block(plain, 101);
  // Field 50 of 101 has a name in upper case, which the library refuses.
  std::string invalid = counted_block(plain, 49);
  invalid += hpack_literal(false, "X-Upper", "v");
  for (int i = 50; i < 101; ++i) invalid += hpack_literal(false, "x-n", std::to_string(i));
  // What a stream got: its status (0: none) and its reset.
  struct Answer {
    int status;
    std::optional<uint32_t> reset = std::nullopt;
  };
  const Answer refused{431}, calm{0, NGHTTP2_ENHANCE_YOUR_CALM};
  struct Case {
    std::string name;
    std::vector<std::string> blocks;  // on streams 1, 3, ..., each ending its stream
    std::vector<Answer> answers;      // of those streams
    std::optional<uint32_t> goaway;
    size_t piece = 16384;            // bytes per frame of a block
    bool ends = goaway.has_value();  // and with it the connection: a request after is not served
  } cases[] = {
      {"one block over the list's bound", {over}, {refused}, std::nullopt},
      {"a second block over it", {over, over}, {refused, calm}, NGHTTP2_ENHANCE_YOUR_CALM},
      // Within the bound, no body: the request is read, and refused as no JSON-RPC.
      {"a block of 100 fields", {counted_block(plain, 100)}, {{400}}, std::nullopt},
      {"a block of 101 fields", {hundred_one}, {calm}, std::nullopt},
      {"one-byte fields naming a 4 KB entry", {flood}, {calm}, std::nullopt},
      {"101 fields twice", {hundred_one, hundred_one}, {calm, calm}, NGHTTP2_ENHANCE_YOUR_CALM},
      {"over the list's bound, then 101 fields", {over, hundred_one}, {refused, calm},
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"101 fields, then over the list's bound", {hundred_one, over}, {calm, calm},
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"101 fields, then a 4 KB entry named again and again", {hundred_one, flood}, {calm, calm},
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"an invalid field before the 101st, then 101 fields", {invalid, hundred_one},
       {{0, NGHTTP2_PROTOCOL_ERROR}, calm}, std::nullopt},
      {"a block in nine frames", {twenty}, {{400}}, std::nullopt, (twenty.size() + 8) / 9},
      // The HTTP/2 library's own bound: it ends the connection without a word.
      {"a block in ten frames", {twenty}, {{0}}, std::nullopt, (twenty.size() + 9) / 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawH2 h2(general_.port());
    int32_t sid = 1;
    // One at a time: an answer not yet sent when the connection ends is lost with it.
    for (const auto& block : c.blocks) {
      ASSERT_TRUE(h2.send_headers(sid, block, c.piece, true));
      h2.read_until([&] { return h2.done(sid) || h2.closed(); }, std::chrono::seconds(10));
      sid += 2;
    }
    const std::string id = next_id();
    std::string block;
    for (const auto& [n, v] : kRequestHead) block += hpack_literal(false, n, v);
    block += hpack_literal(false, "content-type", "application/json") +
             hpack_literal(false, "x-test-id", id);
    h2.send_headers(sid, block, 16384, false);
    h2.send_data(sid, tools_list(id));
    h2.read_until([&] { return h2.done(sid) || h2.closed(); }, std::chrono::seconds(10));
    for (size_t i = 0; i < c.answers.size(); ++i) {
      const auto& got = h2.stream(static_cast<int32_t>(2 * i + 1));
      EXPECT_EQ(got.status, c.answers[i].status) << i;
      if (c.answers[i].status == 0) {
        EXPECT_EQ(got.reset, c.answers[i].reset) << i;
      }
    }
    EXPECT_EQ(h2.goaway(), c.goaway);
    if (c.goaway) {
      // The stream before the last block's.
      EXPECT_EQ(h2.goaway_last(), static_cast<int32_t>(c.blocks.size() * 2 - 3));
    }
    if (c.ends) {
      EXPECT_TRUE(h2.closed());
      EXPECT_EQ(h2.stream(sid).status, 0);
      EXPECT_TRUE(upstream_->received(id).empty());
    } else {
      EXPECT_EQ(h2.stream(sid).status, 200);
      EXPECT_EQ(upstream_->received(id).size(), 1u);
    }
  }
}

// The streams a connection has in hand when a second block past a bound ends it finish: one
// streaming its reply (held by the client's window, which opens after the GOAWAY), one whose
// upstream answers late. The GOAWAY names the last of them, the offending stream is reset, and
// a request sent after it is not served.
TEST_F(PepServersBounds, StreamsInHandFinishWhenHeaderBlocksEndTheConnection) {
  const Fields plain = {{"content-type", "application/json"}};
  const std::string hundred_one = counted_block(plain, 101);
  const std::string over = sized_block(plain, 300 << 10);
  auto request = [](const std::string& id, const std::string& mode) {
    std::string block;
    for (const auto& [n, v] : kRequestHead) block += hpack_literal(false, n, v);
    block += hpack_literal(false, "content-type", "application/json") +
             hpack_literal(false, "x-test-id", id);
    if (!mode.empty()) block += hpack_literal(false, "x-mode", mode);
    return block;
  };
  struct Case {
    std::string name;
    std::string second;  // the block that ends the connection, on stream 9
  } cases[] = {{"101 fields again", hundred_one}, {"a block over the list's bound", over}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawH2 h2(general_.port());
    // The connection's window never holds a reply up; stream 1's own window does.
    ASSERT_TRUE(h2.window_update(0, 16 << 20));
    // Stream 1: 256 KiB, of which the client's first window takes 64 KiB.
    const std::string bulk = next_id();
    ASSERT_TRUE(h2.send_headers(1, request(bulk, "bulk-256"), 16384, false));
    ASSERT_TRUE(h2.send_data(1, tools_list(bulk)));
    h2.read_until([&] { return h2.stream(1).body.size() >= 65535; }, std::chrono::seconds(10));
    ASSERT_EQ(h2.stream(1).body.size(), 65535u);
    // Stream 3: the first offence costs this stream alone.
    ASSERT_TRUE(h2.send_headers(3, hundred_one, 16384, true));
    h2.read_until([&] { return h2.done(3); }, std::chrono::seconds(10));
    EXPECT_EQ(h2.stream(3).reset, NGHTTP2_ENHANCE_YOUR_CALM);
    EXPECT_FALSE(h2.goaway());
    // Stream 5 is answered; stream 7's upstream answers late.
    const std::string served = next_id(), slow = next_id();
    ASSERT_TRUE(h2.send_headers(5, request(served, ""), 16384, false));
    ASSERT_TRUE(h2.send_data(5, tools_list(served)));
    h2.read_until([&] { return h2.done(5); }, std::chrono::seconds(10));
    EXPECT_EQ(h2.stream(5).status, 200);
    ASSERT_TRUE(h2.send_headers(7, request(slow, "held"), 16384, false));
    ASSERT_TRUE(h2.send_data(7, tools_list(slow)));
    ASSERT_TRUE(
        eventually([&] { return upstream_->received(slow).size() == 1; }, std::chrono::seconds(10)));
    // The second offence.
    ASSERT_TRUE(h2.send_headers(9, c.second, 16384, true));
    h2.read_until([&] { return h2.goaway().has_value() && h2.done(9); },
                  std::chrono::seconds(10));
    EXPECT_EQ(h2.goaway(), NGHTTP2_ENHANCE_YOUR_CALM);
    EXPECT_EQ(h2.goaway_last(), 7);
    EXPECT_EQ(h2.stream(9).status, 0);
    EXPECT_EQ(h2.stream(9).reset, NGHTTP2_ENHANCE_YOUR_CALM);
    const std::string late = next_id();
    h2.send_headers(11, request(late, ""), 16384, false);
    h2.send_data(11, tools_list(late));
    upstream_->let_go(slow);  // held until now, so that stream 7 was still in hand
    // The client opens its window: the stream in hand streams the rest of its reply.
    ASSERT_TRUE(h2.window_update(1, 1 << 20));
    h2.read_until([&] { return h2.closed(); }, std::chrono::seconds(20));
    EXPECT_TRUE(h2.stream(1).ended);
    EXPECT_EQ(h2.stream(1).body.size(), 256u << 10);
    EXPECT_EQ(h2.stream(7).status, 200);
    EXPECT_TRUE(h2.stream(7).ended);
    EXPECT_EQ(h2.stream(11).status, 0);
    EXPECT_TRUE(h2.closed()) << "once the streams in hand have finished";
    EXPECT_TRUE(upstream_->received(late).empty());
  }
}

// After the GOAWAY, what the client sends is read for the streams in hand (their window
// updates), up to 1 MiB: a client that sends more loses the connection, the streams with it.
TEST_F(PepServersBounds, AConnectionEndedForItsHeadersReadsLittleMore) {
  const std::string hundred_one = counted_block({{"content-type", "application/json"}}, 101);
  RawH2 h2(general_.port());
  const std::string slow = next_id();
  std::string block;
  for (const auto& [n, v] : kRequestHead) block += hpack_literal(false, n, v);
  block += hpack_literal(false, "content-type", "application/json") +
           hpack_literal(false, "x-test-id", slow) + hpack_literal(false, "x-mode", "held");
  ASSERT_TRUE(h2.send_headers(1, block, 16384, false));
  ASSERT_TRUE(h2.send_data(1, tools_list(slow)));
  ASSERT_TRUE(
      eventually([&] { return upstream_->received(slow).size() == 1; }, std::chrono::seconds(10)));
  ASSERT_TRUE(h2.send_headers(3, hundred_one, 16384, true));
  ASSERT_TRUE(h2.send_headers(5, hundred_one, 16384, true));
  h2.read_until([&] { return h2.goaway().has_value(); }, std::chrono::seconds(10));
  ASSERT_EQ(h2.goaway(), NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(h2.goaway_last(), 3);
  // 13 bytes each: 1.2 MB of window updates, sent while the slow call is still in hand.
  const std::string one = testing::h2_frame(NGHTTP2_WINDOW_UPDATE, 0, 0, std::string("\0\0\0\1", 4));
  std::string updates;
  for (int i = 0; i < 92000; ++i) updates += one;
  h2.send(updates);
  h2.read_until([&] { return h2.closed(); }, std::chrono::seconds(10));
  upstream_->let_go(slow);  // held until now, so that the connection's end comes first
  EXPECT_TRUE(h2.closed());
  EXPECT_EQ(h2.stream(1).status, 0) << "the connection ended before the slow call's answer";
}

// The HTTP/2 library's guard against rapid resets, whose numbers the reference gives among the
// GOAWAY codes (they are the library's, not the server's): a connection has 1,000 cancels
// (RST_STREAM), refilled at 33 a second, and the one past them ends it with GOAWAY
// INTERNAL_ERROR. Requests answered at once (404), each cancelled as it is sent: 1,000 at once
// pass (the allowance only grows while they are read), and 1,000 more, unless more than 30 s
// passed between, do not.
TEST_F(PepServersBounds, CancelsPastTheLibrarysRapidResetAllowanceEndTheConnection) {
  std::string block;
  for (const auto& [n, v] : Fields{{":method", "GET"},
                                   {":scheme", "http"},
                                   {":authority", "127.0.0.1"},
                                   {":path", "/nowhere"}}) {
    block += hpack_literal(false, n, v);
  }
  const std::string cancel("\0\0\0\x08", 4);  // CANCEL
  auto cancelled = [&](int32_t first, int n) {
    std::string out;
    for (int32_t id = first; id < first + 2 * n; id += 2) {
      out += testing::h2_headers(id, block, 16384, true) +
             testing::h2_frame(NGHTTP2_RST_STREAM, 0, id, cancel);
    }
    return out;
  };
  RawH2 h2(general_.port());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h2.send(cancelled(1, 1000)));
  ASSERT_TRUE(eventually([&] { return h2.peer_has_read(); }));
  h2.read_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(h2.goaway()) << "within the allowance";
  EXPECT_FALSE(h2.closed());
  h2.send(cancelled(2001, 1000));  // may fail once the connection has ended
  h2.read_until([&] { return h2.goaway().has_value(); }, std::chrono::seconds(10));
  EXPECT_EQ(h2.goaway(), std::optional<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  // It names the stream of the first cancel past the allowance: the 1,001st, or, for each
  // second (begun) since the first, 33 later.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start).count() + 1;
  EXPECT_GE(h2.goaway_last().value_or(0), 2001);
  EXPECT_LE(h2.goaway_last().value_or(0), 2001 + 2 * 33 * seconds);
  h2.read_until([&] { return h2.closed(); }, std::chrono::seconds(10));
  EXPECT_TRUE(h2.closed());
}

// HTTP/1.1 has the same bound on a head's fields, and on a trailer's: 431, and the connection
// closes, since the rest of the request is not read.
TEST_F(PepServersBounds, Http1HeadsOfMoreThan100FieldsGet431) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  auto fields = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "x-n: " + std::to_string(i) + "\r\n";
    return out;
  };
  // The head holds host, content-type, a length or a transfer-encoding and the test id, then
  // `extra` fields.
  struct Case {
    std::string name;
    size_t extra;
    bool chunked;
    size_t trailer;  // fields in the trailer (chunked only)
    int status;
  } cases[] = {
      {"100 fields", 96, false, 0, 200},
      {"101 fields", 97, false, 0, 431},
      {"1000 fields", 996, false, 0, 431},
      {"a trailer of 100 fields", 0, true, 100, 200},
      {"a trailer of 101 fields", 0, true, 101, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = next_id();
    std::string req = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n";
    req += c.chunked ? std::string("transfer-encoding: chunked\r\n")
                     : "content-length: " + std::to_string(body.size()) + "\r\n";
    req += "x-test-id: " + id + "\r\n" + fields(c.extra) + "\r\n";
    if (c.chunked) {
      char size[16];
      std::snprintf(size, sizeof size, "%zx", body.size());
      req += std::string(size) + "\r\n" + body + "\r\n0\r\n" + fields(c.trailer) + "\r\n";
    } else {
      req += body;
    }
    testing::RawConnection conn(general_.port());
    ASSERT_TRUE(conn.send(req));
    const std::string reply = conn.read_until(
        [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; },
        std::chrono::seconds(10));
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << reply;
    if (c.status == 431) {
      EXPECT_NE(reply.find("connection: close"), std::string::npos) << reply;
      conn.read_until([](const std::string&) { return false; }, std::chrono::seconds(10));
      EXPECT_TRUE(conn.closed());
      EXPECT_TRUE(upstream_->received(id).empty());
    } else {
      EXPECT_EQ(upstream_->received(id).size(), 1u);
    }
  }
}

// The same request, with the same fields, over both protocols: 100 fields pass and the 101st is
// refused, counted alike (an HTTP/1.1 head's host among them, an h2 block's pseudo-header fields
// not, as they stand for the request line). HTTP/1.1: 431 and the connection closes; h2: the
// stream is reset (ENHANCE_YOUR_CALM) and the connection serves on.
TEST_F(PepServersBounds, HeaderFieldsAreCountedAlikeOverBothProtocols) {
  for (const size_t count : {kMaxHeaderFields, kMaxHeaderFields + 1}) {
    for (const bool h2 : {false, true}) {
      SCOPED_TRACE(std::to_string(count) + (h2 ? " fields, h2c" : " fields, http/1.1"));
      const std::string id = next_id();
      const std::string body = tools_list(id);
      Fields fields = {{"content-type", "application/json"}, {"x-test-id", id}};
      if (!h2) {
        fields.insert(fields.begin(), {"host", "127.0.0.1"});
        fields.emplace_back("content-length", std::to_string(body.size()));
      }
      for (size_t i = fields.size(); i < count; ++i) fields.emplace_back("x-n", std::to_string(i));
      ASSERT_EQ(fields.size(), count);
      const bool passes = count <= kMaxHeaderFields;
      if (h2) {
        testing::H2Client c(general_.port());
        const int32_t sid = c.submit("/mcp", fields, body);
        c.pump([&] { return c.stream(sid).closed; }, std::chrono::seconds(10));
        EXPECT_EQ(c.stream(sid).status, passes ? 200 : 0);
        EXPECT_EQ(c.stream(sid).error_code,
                  passes ? uint32_t{NGHTTP2_NO_ERROR} : uint32_t{NGHTTP2_ENHANCE_YOUR_CALM});
        EXPECT_FALSE(c.closed());
      } else {
        std::string req = "POST /mcp HTTP/1.1\r\n";
        for (const auto& [n, v] : fields) req += n + ": " + v + "\r\n";
        testing::RawConnection conn(general_.port());
        ASSERT_TRUE(conn.send(req + "\r\n" + body));
        const std::string reply = conn.read_until(testing::whole_reply, std::chrono::seconds(10));
        EXPECT_EQ(reply.substr(0, 12), passes ? "HTTP/1.1 200" : "HTTP/1.1 431") << reply;
        if (!passes) {
          conn.read_until([](const std::string&) { return false; }, std::chrono::seconds(10));
          EXPECT_TRUE(conn.closed());
        }
      }
      EXPECT_EQ(upstream_->received(id).size(), passes ? 1u : 0u);
    }
  }
}

// A browser's h2 stack splits `cookie` into crumbs, one field each: they are the one field they
// would be over HTTP/1.1, so 100 crumbs beside 99 other fields pass, and beside 100 others the
// request has 101 fields, and its stream is reset as for 101 distinct ones.
TEST_F(PepServersBounds, H2CookieCrumbsCountAsOneField) {
  for (const size_t others : {kMaxHeaderFields - 1, kMaxHeaderFields}) {
    SCOPED_TRACE("100 crumbs and " + std::to_string(others) + " other fields");
    const std::string id = next_id();
    Fields fields = {{"content-type", "application/json"}, {"x-test-id", id}};
    for (size_t i = fields.size(); i < others; ++i) fields.emplace_back("x-n", std::to_string(i));
    // The crumbs spread among the other fields.
    for (size_t i = 0; i < 100; ++i) {
      // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on a literal + string.
      const Fields::value_type crumb{"cookie", std::string("c").append(std::to_string(i)) + "=v"};
      fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(i * fields.size() / 100), crumb);
    }
    const bool passes = others < kMaxHeaderFields;
    testing::H2Client c(general_.port());
    const int32_t sid = c.submit("/mcp", fields, tools_list(id));
    c.pump([&] { return c.stream(sid).closed; }, std::chrono::seconds(10));
    EXPECT_EQ(c.stream(sid).status, passes ? 200 : 0);
    EXPECT_EQ(c.stream(sid).error_code,
              passes ? uint32_t{NGHTTP2_NO_ERROR} : uint32_t{NGHTTP2_ENHANCE_YOUR_CALM});
    EXPECT_FALSE(c.closed());
    const auto received = upstream_->received(id);
    ASSERT_EQ(received.size(), passes ? 1u : 0u);
    if (!passes) continue;
    // The crumbs reach the upstream as one field, in their order, joined as RFC 9113 says.
    std::vector<std::string> cookies;
    for (const auto& [name, value] : received[0].headers) {
      if (ascii_iequals(name, "cookie")) cookies.push_back(value);
    }
    std::string joined;
    for (size_t i = 0; i < 100; ++i) {
      joined.append(i > 0 ? "; c" : "c").append(std::to_string(i)).append("=v");
    }
    EXPECT_EQ(cookies, std::vector<std::string>{joined});
  }
}

// ---- reply bytes per h2 connection ------------------------------------------------------------

// A client that asks on many streams for 1 MiB answers and never opens its windows: while the
// process holds little, the connection reads its streams' answers ahead as far as its share of
// the relaxed read-ahead, and each stream its own read-ahead whatever the others hold.
TEST_F(PepServersBounds, AnH2ConnectionHoldsAtMostItsReplyBudget) {
  constexpr int64_t kReply = 1 << 20;
  constexpr int64_t kShare = kConnectionRelaxedReadAhead;
  constexpr int kStreams = kBudgetStreams;
  static_assert(kReply < kRelaxedReadAhead && 10 * kReply < kShare);
  static_assert(kStreams * kReply > kShare + kStreams * int64_t{kReplyReadAhead});
  ASSERT_GE(max_requests_per_connection(kGeneralUpstreamRequests), size_t{kStreams});
  ASSERT_GE(default_max_upstream_requests(), size_t{kStreams}) << "too few descriptors";
  // What the connections of earlier tests held is given back as they close: counted from
  // nothing, not from a baseline that may still fall while this test measures.
  ASSERT_TRUE(eventually([] { return general_replies_->held() == 0; }, std::chrono::seconds(10)));
  testing::H2Client c(general_.port());
  nghttp2_settings_entry no_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
  nghttp2_submit_settings(c.session(), NGHTTP2_FLAG_NONE, &no_window, 1);
  std::vector<int32_t> sids;
  std::vector<std::string> ids;
  for (int i = 0; i < kStreams; ++i) {
    ids.push_back(next_id());
    sids.push_back(c.submit("/mcp",
                            {{"content-type", "application/json"}, {"x-mode", "bulk-1024"},
                             {"x-test-id", ids.back()}},
                            tools_list(ids.back())));
  }
  auto answered = [&] {
    int n = 0;
    for (int32_t sid : sids) n += c.stream(sid).status != 0;
    return n;
  };
  auto held = [] { return static_cast<int64_t>(general_replies_->held()); };
  // Exchanges frames until `done()` holds, and gives the most the process held meanwhile: a
  // bound is checked on every sample, not on one taken at a lucky moment.
  auto peak_until = [&](auto done) {
    int64_t peak = held();
    c.pump(
        [&] {
          peak = std::max(peak, held());
          return done();
        },
        std::chrono::seconds(20));
    return std::max(peak, held());
  };
  // Every stream has its head and the connection has reached its share.
  int64_t peak = peak_until([&] { return answered() == kStreams && held() >= kShare; });
  for (int32_t sid : sids) ASSERT_EQ(c.stream(sid).status, 200) << sid;
  EXPECT_GE(held(), kShare);
  // Then until the connection reads no more, while its streams' upstreams have their answers'
  // bytes to send (none is taken, so what it holds never falls).
  ASSERT_TRUE(c.ping_until_settled(held));
  peak = std::max(peak, held());
  // Past its share, each stream alone may still read its own 64 KiB, and one 64 KiB chunk may
  // pass either: without the share this connection would hold all 100 MiB.
  EXPECT_LE(peak, kShare + kStreams * int64_t{2 * kReplyReadAhead});

  // Streams reset by the client give their share back: once the server has answered a PING
  // sent after the resets, it has let go of the reset streams' bytes, and each of the ten left
  // reads on to its full read-ahead, here its whole answer.
  for (int i = 0; i < kStreams - 10; ++i) {
    nghttp2_submit_rst_stream(c.session(), NGHTTP2_FLAG_NONE, sids[i], NGHTTP2_CANCEL);
  }
  ASSERT_TRUE(c.ping());
  peak = peak_until([&] { return held() == 10 * kReply; });
  EXPECT_EQ(held(), 10 * kReply);
  EXPECT_LE(peak, 10 * kReply);
  for (int i = kStreams - 10; i < kStreams; ++i) {
    EXPECT_EQ(upstream_->bulk_outcome(ids[i]), testing::TestUpstream::Bulk::Sent) << ids[i];
  }
  EXPECT_FALSE(c.closed());
}

// A stream whose client reads is never held back by the unread answers of the other streams on
// its connection: beside 16, or 100, streams that never open their windows, each asking for
// 4 MiB, a stream whose client opens its window as it reads gets its 3 MiB whole.
TEST_F(PepServersBounds, AReadingStreamIsNotHeldBackByUnreadOnes) {
  constexpr size_t kAnswer = 3 << 20;
  for (const int unread : {16, 100}) {
    SCOPED_TRACE(std::to_string(unread) + " unread streams");
    ASSERT_GE(max_requests_per_connection(kGeneralUpstreamRequests), size_t(unread) + 1);
    ASSERT_TRUE(eventually([] { return general_replies_->held() == 0; }, std::chrono::seconds(10)));
    testing::H2Client c(general_.port());
    nghttp2_settings_entry no_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
    nghttp2_submit_settings(c.session(), NGHTTP2_FLAG_NONE, &no_window, 1);
    std::vector<int32_t> sids;
    for (int i = 0; i < unread; ++i) {
      const std::string id = next_id();
      sids.push_back(c.submit("/mcp",
                              {{"content-type", "application/json"}, {"x-mode", "bulk-4096"},
                               {"x-test-id", id}},
                              tools_list(id)));
    }
    // The unread streams have their heads and hold what they may before the reader asks.
    c.pump(
        [&] {
          for (int32_t sid : sids) {
            if (c.stream(sid).status == 0) return false;
          }
          return general_replies_->held() >= unread * kReplyReadAhead;
        },
        std::chrono::seconds(20));
    for (int32_t sid : sids) ASSERT_EQ(c.stream(sid).status, 200) << sid;

    const std::string id = next_id();
    const int32_t reader = c.submit(
        "/mcp",
        {{"content-type", "application/json"}, {"x-mode", "bulk-" + std::to_string(kAnswer >> 10)},
         {"x-test-id", id}},
        tools_list(id));
    // Once its head is in, its window is opened; the client library opens it again as the
    // bytes are taken. (A stream held back would wait until the upstream timeout, 30 s, cuts
    // its answer.)
    c.pump([&] { return c.stream(reader).status != 0; }, std::chrono::seconds(20));
    ASSERT_EQ(c.stream(reader).status, 200);
    ASSERT_EQ(nghttp2_submit_window_update(c.session(), NGHTTP2_FLAG_NONE, reader, 1 << 20), 0);
    c.pump([&] { return c.stream(reader).closed; }, std::chrono::seconds(20));
    EXPECT_EQ(c.stream(reader).status, 200);
    EXPECT_TRUE(c.stream(reader).closed);
    EXPECT_EQ(c.stream(reader).error_code, 0u);
    EXPECT_EQ(c.stream(reader).body.size(), kAnswer);
    EXPECT_FALSE(c.closed());
  }
}

// ---- upstream requests in flight --------------------------------------------------------------

// Two answers that never end hold the capped server's two upstream slots: further requests are
// answered 503 at once (a governed one after an error audit record), with one warning; once the
// holders go, requests are relayed again.
TEST_F(PepServersBounds, UpstreamRequestsAboveTheCapGet503) {
  const size_t warnings_before = [] {
    size_t n = 0;
    for (const auto& e : capture().events()) {
      n += e.field("message") == "upstream request limit reached" && e.field("upstream") == "capped-up";
    }
    return n;
  }();
  auto endless = [](const std::string& id) {
    return Fields{{"content-type", "application/json"}, {"x-mode", "endless"}, {"x-test-id", id}};
  };
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "http/1.1");
    ASSERT_TRUE(eventually([] { return capped_upstream_->live() == 0; }, std::chrono::seconds(10)));
    {
      // The holders.
      std::unique_ptr<testing::H2Client> h2c;
      std::vector<std::unique_ptr<testing::RawConnection>> h1c;
      if (h2) {
        h2c = std::make_unique<testing::H2Client>(capped_.port());
        const int32_t a = h2c->submit("/mcp", endless(next_id()), tools_list("a"));
        const int32_t b = h2c->submit("/mcp", endless(next_id()), tools_list("b"));
        h2c->pump([&] { return h2c->stream(a).status != 0 && h2c->stream(b).status != 0; },
                  std::chrono::seconds(10));
        ASSERT_EQ(h2c->stream(a).status, 200);
        ASSERT_EQ(h2c->stream(b).status, 200);
      } else {
        for (int i = 0; i < 2; ++i) {
          auto conn = std::make_unique<testing::RawConnection>(capped_.port());
          const std::string id = next_id();
          std::string req = "POST /mcp HTTP/1.1\r\nhost: localhost\r\n";
          for (const auto& [n, v] : endless(id)) req += n + ": " + v + "\r\n";
          req += "content-length: " + std::to_string(tools_list(id).size()) + "\r\n\r\n" + tools_list(id);
          ASSERT_TRUE(conn->send(req));
          const std::string got = conn->read_until(
              [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; },
              std::chrono::seconds(10));
          ASSERT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
          h1c.push_back(std::move(conn));
        }
      }

      const std::string ungoverned_id = next_id();
      CurlRequest r;
      r.url = capped_.base + "/mcp";
      r.http2 = h2;
      r.body = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
      r.headers = {"content-type: application/json", "x-test-id: " + ungoverned_id};
      HttpResult res = run_curl(r);
      EXPECT_EQ(res.status, 503);
      EXPECT_EQ(res.header("content-type"), "application/json");
      EXPECT_EQ(res.body,
                R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"upstream request limit reached"}})");
      EXPECT_TRUE(capped_upstream_->received(ungoverned_id).empty());

      const std::string governed_id = next_id();
      r.body = tools_call(governed_id, "allow");
      r.headers.clear();
      for (const auto& [n, v] : governed_fields(governed_id, "allow")) r.headers.push_back(n + ": " + v);
      res = run_curl(r);
      EXPECT_EQ(res.status, 503);
      EXPECT_EQ(res.body, R"({"jsonrpc":"2.0","id":")" + governed_id +
                              R"(","error":{"code":-32603,"message":"upstream request limit reached"}})");
      EXPECT_TRUE(capped_upstream_->received(governed_id).empty());
      const auto records = audit_records(governed_id);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].at("decision").as_string(), "error");
      EXPECT_EQ(records[0].at("reason").as_string(), "upstream request limit reached");
      EXPECT_EQ(records[0].at("tool").as_string(), "allow");
    }
    // The holders have gone, and with them their upstream requests.
    ASSERT_TRUE(eventually([] { return capped_upstream_->live() == 0; }, std::chrono::seconds(10)));
    const std::string id = next_id();
    CurlRequest r;
    r.url = capped_.base + "/mcp";
    r.http2 = h2;
    r.body = tools_list(id);
    r.headers = {"content-type: application/json", "x-test-id: " + id};
    EXPECT_EQ(run_curl(r).status, 200);
    EXPECT_EQ(capped_upstream_->received(id).size(), 1u);
  }
  // Four refusals within seconds: one warning.
  std::vector<CapturedEvent> warnings;
  for (const auto& e : capture().events()) {
    if (e.field("message") == "upstream request limit reached" && e.field("upstream") == "capped-up") {
      warnings.push_back(e);
    }
  }
  ASSERT_EQ(warnings.size(), warnings_before + 1);
  EXPECT_EQ(warnings.back().level, log::Level::Warn);
  EXPECT_EQ(warnings.back().target, "quorvane_mcp_pep::upstream");
  EXPECT_EQ(warnings.back().field("limit"), "2");
}

// Ending its side is how many clients give up: during a relayed reply that never ends (an idle
// event stream), it stops the relay at once and frees its upstream request. The capped server's
// other slot is held meanwhile, so the next request is relayed only if that one was freed.
TEST_F(PepServersBounds, AClientThatEndsItsSideDuringARelayedReplyFreesItsUpstreamRequest) {
  ASSERT_TRUE(eventually([] { return capped_upstream_->live() == 0; }, std::chrono::seconds(10)));
  auto endless = [](const std::string& id) {
    return Fields{{"content-type", "application/json"}, {"x-mode", "endless"}, {"x-test-id", id}};
  };
  testing::H2Client holder(capped_.port());
  const int32_t held = holder.submit("/mcp", endless(next_id()), tools_list("held"));
  holder.pump([&] { return holder.stream(held).status != 0; }, std::chrono::seconds(10));
  ASSERT_EQ(holder.stream(held).status, 200);

  const std::string id = next_id();
  testing::RawConnection c(capped_.port());
  std::string req = "POST /mcp HTTP/1.1\r\nhost: localhost\r\n";
  for (const auto& [n, v] : endless(id)) req += n + ": " + v + "\r\n";
  req += "content-length: " + std::to_string(tools_list(id).size()) + "\r\n\r\n" + tools_list(id);
  ASSERT_TRUE(c.send(req));
  const std::string started = c.read_until(
      [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; },
      std::chrono::seconds(10));
  ASSERT_EQ(started.rfind("HTTP/1.1 200 ", 0), 0u) << started;
  ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
  c.read_until([](const std::string&) { return false; }, std::chrono::seconds(10));
  EXPECT_TRUE(c.closed()) << "the relay goes on for a client that has gone";

  // Its upstream request is free again: the next request is relayed, not refused.
  const std::string next = next_id();
  HttpResult res;
  EXPECT_TRUE(eventually([&] {
    CurlRequest r;
    r.url = capped_.base + "/mcp";
    r.body = tools_list(next);
    r.headers = {"content-type: application/json", "x-test-id: " + next};
    res = run_curl(r);
    return res.status != 503;
  })) << res.body;
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(capped_upstream_->received(next).size(), 1u);
}

// Eight answers that never end, on one h2 connection, hold its share of the sixteen slots: its
// further requests are answered 503 like those above the cap (a governed one after an error
// audit record) while another connection's are relayed; a holder that goes gives its slot back
// to the connection.
TEST_F(PepServersBounds, OneH2ConnectionHoldsAtMostItsShareOfTheUpstreamSlots) {
  ASSERT_EQ(max_requests_per_connection(16), 8u);
  ASSERT_EQ(max_requests_per_connection(1024), 128u);
  ASSERT_EQ(max_requests_per_connection(2), 8u);
  ASSERT_TRUE(eventually([] { return shared_upstream_->live() == 0; }, std::chrono::seconds(10)));
  testing::H2Client hog(shared_.port());
  std::vector<int32_t> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(hog.submit(
        "/mcp",
        {{"content-type", "application/json"}, {"x-mode", "endless"}, {"x-test-id", next_id()}},
        tools_list("h")));
  }
  // The upstream answers the holders in whatever order it gets to them.
  hog.pump(
      [&] {
        return std::all_of(holders.begin(), holders.end(),
                           [&](int32_t sid) { return hog.stream(sid).status != 0; });
      },
      std::chrono::seconds(10));
  for (int32_t sid : holders) ASSERT_EQ(hog.stream(sid).status, 200) << sid;

  const std::string ungoverned_id = next_id(), governed_id = next_id();
  const int32_t ungoverned =
      hog.submit("/mcp", {{"content-type", "application/json"}, {"x-test-id", ungoverned_id}},
                 R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
  const int32_t governed =
      hog.submit("/mcp", governed_fields(governed_id, "allow"), tools_call(governed_id, "allow"));
  hog.pump([&] { return hog.stream(ungoverned).closed && hog.stream(governed).closed; },
           std::chrono::seconds(10));
  EXPECT_EQ(hog.stream(ungoverned).status, 503);
  EXPECT_EQ(
      hog.stream(ungoverned).body,
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"upstream request limit reached"}})");
  EXPECT_EQ(hog.stream(governed).status, 503);
  EXPECT_EQ(hog.stream(governed).body,
            R"({"jsonrpc":"2.0","id":")" + governed_id +
                R"(","error":{"code":-32603,"message":"upstream request limit reached"}})");
  EXPECT_TRUE(shared_upstream_->received(ungoverned_id).empty());
  EXPECT_TRUE(shared_upstream_->received(governed_id).empty());
  const auto records = audit_records(governed_id);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("decision").as_string(), "error");
  EXPECT_EQ(records[0].at("reason").as_string(), "upstream request limit reached");

  // Another connection, over either protocol, is still relayed.
  for (const bool h2 : {false, true}) {
    const std::string id = next_id();
    CurlRequest r;
    r.url = shared_.base + "/mcp";
    r.http2 = h2;
    r.body = tools_call(id, "allow");
    for (const auto& [n, v] : governed_fields(id, "allow")) r.headers.push_back(n + ": " + v);
    EXPECT_EQ(run_curl(r).status, 200) << (h2 ? "h2c" : "http/1.1");
    EXPECT_EQ(shared_upstream_->received(id).size(), 1u);
  }

  // A holder reset by its client lets go of its upstream request, and the connection may take
  // one more.
  const int live = shared_upstream_->live();
  nghttp2_submit_rst_stream(hog.session(), NGHTTP2_FLAG_NONE, holders[0], NGHTTP2_CANCEL);
  hog.pump_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(
      eventually([&] { return shared_upstream_->live() < live; }, std::chrono::seconds(10)));
  const std::string id = next_id();
  const int32_t more =
      hog.submit("/mcp", {{"content-type", "application/json"}, {"x-test-id", id}}, tools_list(id));
  hog.pump([&] { return hog.stream(more).closed; }, std::chrono::seconds(10));
  EXPECT_EQ(hog.stream(more).status, 200);
  EXPECT_EQ(hog.stream(more).body, testing::TestUpstream::kOkBody);
}

// A client that takes nothing of its replies, its flow-control windows shut: after the send
// limit each such stream is reset and its upstream request let go, while the connection stays
// open and serves on.
TEST_F(PepServersBounds, AReplyNobodyReadsEndsItsStreamAndFreesItsSlot) {
  using Bulk = testing::TestUpstream::Bulk;
  testing::H2Client c(unread_.port());
  nghttp2_settings_entry no_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
  nghttp2_submit_settings(c.session(), NGHTTP2_FLAG_NONE, &no_window, 1);
  std::vector<std::pair<int32_t, std::string>> unread;
  for (int i = 0; i < 2; ++i) {
    const std::string id = next_id();
    // 256 MiB: far more than every buffer on the way holds.
    unread.emplace_back(
        c.submit(
            "/mcp",
            {{"content-type", "application/json"}, {"x-mode", "bulk-262144"}, {"x-test-id", id}},
            tools_list(id)),
        id);
  }
  // Both answers begun and held back by the shut windows; within the send limit they stay.
  c.pump(
      [&] {
        return c.stream(unread[0].first).status != 0 && c.stream(unread[1].first).status != 0;
      },
      std::chrono::seconds(10));
  EXPECT_FALSE(c.stream(unread[0].first).closed || c.stream(unread[1].first).closed);
  EXPECT_TRUE(advance_until(
      [&] {
        c.pump_for(std::chrono::milliseconds(5));
        return c.stream(unread[0].first).closed && c.stream(unread[1].first).closed;
      },
      kUnreadSendLimit));
  for (const auto& [sid, id] : unread) {
    EXPECT_EQ(c.stream(sid).status, 200);
    EXPECT_TRUE(c.stream(sid).closed);
    EXPECT_EQ(c.stream(sid).error_code, NGHTTP2_CANCEL);
    EXPECT_TRUE(c.stream(sid).body.empty());
    // Captured by name: clang before 16 cannot capture a structured binding.
    EXPECT_TRUE(eventually([&, &id = id] { return upstream_->bulk_outcome(id) == Bulk::Cut; },
                           std::chrono::seconds(10)));
  }
  EXPECT_FALSE(c.closed());

  // Both slots are back: two answers that never end are relayed at once, one on the same
  // connection.
  const std::string id = next_id();
  const int32_t sid = c.submit(
      "/mcp", {{"content-type", "application/json"}, {"x-mode", "endless"}, {"x-test-id", id}},
      tools_list(id));
  testing::H2Client other(unread_.port());
  const int32_t other_sid = other.submit(
      "/mcp",
      {{"content-type", "application/json"}, {"x-mode", "endless"}, {"x-test-id", next_id()}},
      tools_list("o"));
  c.pump([&] { return c.stream(sid).status != 0; }, std::chrono::seconds(10));
  other.pump([&] { return other.stream(other_sid).status != 0; }, std::chrono::seconds(10));
  EXPECT_EQ(c.stream(sid).status, 200);
  EXPECT_EQ(other.stream(other_sid).status, 200);
}

// ---- idle upstream connections ----------------------------------------------------------------

TEST_F(PepServersBounds, IdleUpstreamConnectionsAreClosedOnATimer) {
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "http/1.1");
    ASSERT_TRUE(advance_until([] { return idle_upstream_->live() == 0; }, kIdleUpstreamLimit));
    const std::string id = next_id();
    CurlRequest r;
    r.url = idle_.base + "/mcp";
    r.http2 = h2;
    r.body = tools_list(id);
    r.headers = {"content-type: application/json", "x-test-id: " + id};
    ASSERT_EQ(run_curl(r).status, 200);
    // Kept for the next request for a while, then closed with nothing else happening.
    EXPECT_EQ(idle_upstream_->live(), 1);
    EXPECT_TRUE(advance_until([] { return idle_upstream_->live() == 0; }, kIdleUpstreamLimit));
  }
}

}  // namespace
}  // namespace qv::pep
