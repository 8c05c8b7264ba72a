// What one client, or many, can take from the enforcement point: decoded h2 header lists, reply
// bytes held for an h2 client that reads nothing, upstream requests in flight, and upstream
// connections left idle. Runs with either upstream client, like the server suite.
#include "pep/http2_session.h"
#include "pep/server.h"
#include "pep/upstream.h"
#include "pep/tests/test_support.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <csignal>

namespace qv::pep {
namespace {

using testing::capture;
using testing::CapturedEvent;
using testing::CurlRequest;
using testing::HttpResult;
using testing::run_curl;
using Fields = std::vector<std::pair<std::string, std::string>>;

using testing::Pep;
using testing::start_pep;

// ---- raw h2 frames ----------------------------------------------------------------------------

std::string hpack_int(uint8_t first, int prefix_bits, size_t v) {
  // Encodes an integer the HPACK way with an N-bit prefix. Values below 2^N−1 fit in the prefix;
  // otherwise the prefix is all ones and the rest follows in 7-bit groups, lowest first, each
  // marked with 0x80 except the last. Example: 4000 with 7 bits gives 0x7F, then 3873 = 30·128 +
  // 33, so 0xA1 and 0x1E. A value equal to the maximum takes the long form with a final 0.
  const size_t max = (size_t{1} << prefix_bits) - 1;
  std::string out;
  if (v < max) {
    out.push_back(static_cast<char>(first | v));
    return out;
  }
  out.push_back(static_cast<char>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// A literal field with a new name, entered into the dynamic table or not; no Huffman coding.
std::string hpack_literal(bool indexed, const std::string& name, const std::string& value) {
  // A first byte of 0x40 with index 0 is a literal with incremental indexing and a new name; 0x00
  // with a 4-bit index 0 is a literal without indexing. Both lengths use 7-bit prefixes with the
  // Huffman bit clear.
  return hpack_int(indexed ? 0x40 : 0x00, indexed ? 6 : 4, 0) + hpack_int(0, 7, name.size()) +
         name + hpack_int(0, 7, value.size()) + value;
}

// An HPACK entry size is name plus value plus 32 bytes; header list size limits are counted the
// same way.
size_t field_size(const std::string& name, const std::string& value) {
  return name.size() + value.size() + 32;
}

// The header block of POST /mcp with `fields`, whose decoded size, counted the way the limit
// counts it, is exactly `total`: a 4000-byte field is entered into the dynamic table and named
// again by one byte each time (index 62), and a last field makes up the rest.
std::string sized_block(const Fields& fields, size_t total) {
  // The pseudo-header fields come first, as HTTP/2 requires them to precede regular fields.
  Fields all = {{":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"},
                {":path", "/mcp"}};
  all.insert(all.end(), fields.begin(), fields.end());
  std::string out;
  size_t size = 0;
  for (const auto& [n, v] : all) {
    out += hpack_literal(false, n, v);
    size += field_size(n, v);
  }
  const std::string fill(4000, 'f');
  // fill_size is 6 + 4000 + 32 = 4038 bytes and pad_min is 5 + 0 + 32 = 37 bytes.
  const size_t fill_size = field_size("x-fill", fill);
  const size_t pad_min = field_size("x-pad", "");
  // `total` must leave room for at least one fill entry and an empty pad.
  EXPECT_GE(total, size + fill_size + pad_min);
  out += hpack_literal(true, "x-fill", fill);
  size += fill_size;
  // Each repeat costs one byte on the wire (0xBE) and 4038 decoded bytes. With 500 bytes of
  // ordinary fields and total 65536, the first fill brings the size to 4538; 15 repeats reach
  // 65108; the pad value then takes 65536 − 65108 − 37 = 391 bytes, ending exactly at 65536.
  while (size + fill_size + pad_min <= total) {
    out += hpack_int(0x80, 7, 62);
    size += fill_size;
  }
  // The pad is not indexed, so it never displaces the fill entry from the dynamic table.
  out += hpack_literal(false, "x-pad", std::string(total - size - pad_min, 'p'));
  return out;
}

// An h2c connection written frame by frame, for header blocks no client library sends.
class RawH2 {
 public:
  // What the client has seen on one stream: the :status of its header block, DATA bytes, and
  // whether it ended or was reset.
  struct Stream {
    int status = 0;
    std::string body;
    bool ended = false;
    bool reset = false;
  };

  // Sends the connection preface and an empty SETTINGS frame. The inflater keeps HPACK dynamic
  // table state across the blocks of this connection, so there must be exactly one per connection.
  explicit RawH2(uint16_t port) : conn_(port) {
    nghttp2_hd_inflate_new(&inflater_);
    conn_.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(NGHTTP2_SETTINGS, 0, 0, ""));
  }
  ~RawH2() { nghttp2_hd_inflate_del(inflater_); }
  RawH2(const RawH2&) = delete;
  RawH2& operator=(const RawH2&) = delete;

  // Builds the 9-byte frame header: a 24-bit length, type, flags, and a 31-bit stream id, all
  // big-endian, followed by the payload.
  static std::string frame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload) {
    const size_t n = payload.size();
    std::string f = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                     static_cast<char>(type),    static_cast<char>(flags),  static_cast<char>(stream >> 24),
                     static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                     static_cast<char>(stream)};
    return f.append(payload);
  }
  // `block` as one HEADERS frame, or as HEADERS and CONTINUATION frames of `piece` bytes.
  bool send_headers(int32_t stream, const std::string& block, size_t piece, bool end_stream) {
    std::string out;
    for (size_t at = 0; at < block.size(); at += piece) {
      const bool last = at + piece >= block.size();
      uint8_t flags = last ? NGHTTP2_FLAG_END_HEADERS : 0;
      if (at == 0 && end_stream) flags |= NGHTTP2_FLAG_END_STREAM;
      out += frame(at == 0 ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, flags, stream,
                   std::string_view(block).substr(at, piece));
    }
    return conn_.send(out);
  }
  bool send_data(int32_t stream, std::string_view data) {
    return conn_.send(frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, stream, data));
  }
  // Reads frames until `pred()` holds, the connection ends, or `limit` passes.
  template <class P>
  void read_until(P pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Reads in 10 ms slices and checks the predicate between them, so it may overrun the deadline
    // by about one slice.
    while (!pred() && !conn_.closed() && std::chrono::steady_clock::now() < deadline) {
      in_ += conn_.read_for(std::chrono::milliseconds(10));
      // Only whole frames are handled; an incomplete frame stays in in_ until more bytes arrive.
      while (in_.size() >= 9) {
        const auto* b = reinterpret_cast<const uint8_t*>(in_.data());
        const size_t len = (size_t{b[0]} << 16) | (size_t{b[1]} << 8) | b[2];
        if (in_.size() < 9 + len) break;
        // The high bit of the stream id field is reserved and is masked off.
        const int32_t sid = static_cast<int32_t>(((b[5] & 0x7fu) << 24) | (b[6] << 16) | (b[7] << 8) | b[8]);
        on_frame(b[3], b[4], sid, in_.substr(9, len));
        in_.erase(0, 9 + len);
      }
    }
  }
  // Lookup through the map creates an empty Stream the first time an id is asked for.
  Stream& stream(int32_t id) { return streams_[id]; }
  bool done(int32_t id) { return streams_[id].ended || streams_[id].reset; }
  // Set once any GOAWAY has arrived; it says nothing of the error code.
  bool goaway() const { return goaway_; }

 private:
  void on_frame(uint8_t type, uint8_t flags, int32_t sid, const std::string& payload) {
    switch (type) {
      case NGHTTP2_SETTINGS:
        // Every SETTINGS frame from the server that is not itself an ACK is acknowledged.
        if (!(flags & NGHTTP2_FLAG_ACK)) conn_.send(frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""));
        break;
      case NGHTTP2_HEADERS:
        // A HEADERS frame starts a new block; its END_STREAM flag is kept until the block is
        // complete and decoded.
        block_ = payload;
        block_end_ = flags & NGHTTP2_FLAG_END_STREAM;
        if (flags & NGHTTP2_FLAG_END_HEADERS) decode(sid);
        break;
      case NGHTTP2_CONTINUATION:
        block_ += payload;
        if (flags & NGHTTP2_FLAG_END_HEADERS) decode(sid);
        break;
      case NGHTTP2_DATA:
        streams_[sid].body += payload;
        if (flags & NGHTTP2_FLAG_END_STREAM) streams_[sid].ended = true;
        break;
      case NGHTTP2_RST_STREAM:
        streams_[sid].reset = true;
        break;
      case NGHTTP2_GOAWAY:
        goaway_ = true;
        break;
      default:
        break;
    }
  }
  // Inflates the block one field at a time with in_final set, keeping only :status. A decoding
  // error stops the loop and leaves the status at 0.
  void decode(int32_t sid) {
    auto* p = reinterpret_cast<uint8_t*>(block_.data());
    size_t left = block_.size();
    for (;;) {
      nghttp2_nv nv;
      int fl = 0;
      const ssize_t rv = nghttp2_hd_inflate_hd2(inflater_, &nv, &fl, p, left, 1);
      if (rv < 0) break;
      p += rv;
      left -= static_cast<size_t>(rv);
      if ((fl & NGHTTP2_HD_INFLATE_EMIT) &&
          std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen) == ":status") {
        streams_[sid].status =
            std::atoi(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen).c_str());
      }
      if (fl & NGHTTP2_HD_INFLATE_FINAL) {
        // Ending the header block readies the inflater for the next block while its dynamic table
        // carries over.
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      // Stops if the inflater neither consumed bytes nor emitted a field, so the loop cannot spin
      // in place.
      if (rv == 0 && !(fl & NGHTTP2_HD_INFLATE_EMIT)) break;
    }
    // A reply whose HEADERS carried END_STREAM, such as a 431 with no body, counts as ended here.
    if (block_end_) streams_[sid].ended = true;
  }

  testing::RawConnection conn_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string in_;
  std::string block_;
  bool block_end_ = false;
  bool goaway_ = false;
  std::map<int32_t, Stream> streams_;
};

// ---- the servers ------------------------------------------------------------------------------

class PepServersBounds : public ::testing::Test {
 protected:
  // All three servers share the upstream client choice and the audit sink and listen on a port
  // picked by the system.
  static PepConfig config(std::string url, std::string server) {
    PepConfig c("127.0.0.1:0", std::move(url), std::move(server));
    c.plain_http_upstream = plain_client_;
    c.audit = audit_;
    return c;
  }

  static void SetUpTestSuite() {
    capture();
    const char* client = std::getenv("QV_TEST_UPSTREAM_CLIENT");
    // The curl client is used only when the variable is exactly "curl"; unset or any other value
    // selects the plain client.
    plain_client_ = client == nullptr || std::string(client) != "curl";
    upstream_ = new testing::TestUpstream();
    capped_upstream_ = new testing::TestUpstream();
    idle_upstream_ = new testing::TestUpstream();
    runtime_ = std::make_shared<testing::ScriptedRuntime>();
    // One audit file serves every server; records are told apart by the x-test-id value of each
    // request.
    audit_path_ = testing::fresh_temp("bounds") + "/audit.jsonl";
    auto sink = AuditSink::open_file(audit_path_);
    ASSERT_TRUE(sink.has_value());
    audit_ = sink.value();

    // The general server has no caps set here; the capped one allows 2 upstream requests at a
    // time; capped and idle both close idle upstream connections after 400 ms.
    start_pep(general_, config(upstream_->url(), "bounds-up"), runtime_);
    PepConfig capped = config(capped_upstream_->url(), "capped-up");
    capped.max_upstream_requests = 2;
    capped.upstream_idle = std::chrono::milliseconds(400);
    start_pep(capped_, std::move(capped), runtime_);
    PepConfig idle = config(idle_upstream_->url(), "idle-up");
    idle.upstream_idle = std::chrono::milliseconds(400);
    start_pep(idle_, std::move(idle), runtime_);
  }

  static void TearDownTestSuite() {
    // One SIGINT raised in this process is what ends the three run calls; their threads are joined
    // before the upstreams they relay to are deleted.
    std::raise(SIGINT);
    for (Pep* p : {&general_, &capped_, &idle_}) {
      if (p->thread.joinable()) p->thread.join();
      EXPECT_TRUE(p->result) << p->name << ": " << p->result.error();
    }
    delete upstream_;
    delete capped_upstream_;
    delete idle_upstream_;
    runtime_.reset();
    audit_.reset();
  }

  static std::string next_id() {
    static int n = 0;
    // Ids look like "b4242-3": the pid followed by a per-process counter.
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

  // Polls every 20 ms; a predicate that already holds returns true at once, even with a zero
  // limit.
  static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  static inline bool plain_client_ = true;
  static inline testing::TestUpstream* upstream_ = nullptr;
  static inline testing::TestUpstream* capped_upstream_ = nullptr;
  static inline testing::TestUpstream* idle_upstream_ = nullptr;
  static inline std::shared_ptr<testing::ScriptedRuntime> runtime_;
  static inline std::shared_ptr<AuditSink> audit_;
  static inline std::string audit_path_;
  static inline Pep general_{"general"}, capped_{"capped"}, idle_{"idle"};
};

// ---- h2 header lists --------------------------------------------------------------------------

TEST_F(PepServersBounds, H2HeaderListsAreBoundedOnTheirDecodedSize) {
  {
    testing::H2Client c(general_.port());
    c.pump_for(std::chrono::milliseconds(200));  // the server's SETTINGS arrive
    // The server advertises a 65536-byte decoded header list limit, which the cases below test at
    // exactly one byte either side.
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
      {1 << 20, 1500, true},
  };
  for (const auto& c : cases) {
    const std::string label =
        std::to_string(c.total) + " bytes in frames of " + std::to_string(c.piece);
    SCOPED_TRACE(label);
    const std::string id = next_id();
    RawH2 h2(general_.port());
    const std::string block = sized_block(governed_fields(id, "allow"), c.total);
    // Thanks to one-byte repeats, even the 1 MiB case stays a few KiB on the wire, within 8 frames
    // of each size.
    ASSERT_LT(block.size(), 8 * c.piece) << "within the frames a block may take";
    ASSERT_TRUE(h2.send_headers(1, block, c.piece, false));
    ASSERT_TRUE(h2.send_data(1, tools_call(id, "allow")));
    h2.read_until([&] { return h2.done(1); }, std::chrono::seconds(10));
    ASSERT_TRUE(h2.done(1));
    if (c.refused) {
      EXPECT_EQ(h2.stream(1).status, 431);
      // A refused header list never reaches the upstream and leaves no audit record.
      EXPECT_TRUE(upstream_->received(id).empty());
      EXPECT_TRUE(audit_records(id).empty());
    } else {
      EXPECT_EQ(h2.stream(1).status, 200);
      ASSERT_EQ(upstream_->received(id).size(), 1u);
      ASSERT_EQ(audit_records(id).size(), 1u);
      EXPECT_EQ(audit_records(id)[0]["decision"].as_string(), "permit");
    }
    // A refusal ends the stream only; the connection gets no GOAWAY.
    EXPECT_FALSE(h2.goaway());
  }
}

// Streams that only ever send header blocks, each a few KiB naming a 4 KB table entry again
// and again (each would decode to 60 MB), are refused one by one; the connection still serves.
TEST_F(PepServersBounds, AnHpackFloodIsRefusedAndTheConnectionStillServes) {
  RawH2 h2(general_.port());
  std::vector<std::string> ids;
  // Four client streams, ids 1, 3, 5 and 7. Each header block decodes to 60 MiB but encodes to
  // about 20 KB, so it goes out as HEADERS plus one CONTINUATION, and no DATA ever follows.
  for (int32_t sid = 1; sid <= 7; sid += 2) {
    ids.push_back(next_id());
    const std::string block = sized_block(governed_fields(ids.back(), "allow"), 60u << 20);
    ASSERT_TRUE(h2.send_headers(sid, block, 16384, false));
  }
  h2.read_until([&] { return h2.done(1) && h2.done(3) && h2.done(5) && h2.done(7); },
                std::chrono::seconds(10));
  for (int32_t sid = 1; sid <= 7; sid += 2) {
    EXPECT_EQ(h2.stream(sid).status, 431) << sid;
  }
  for (const auto& id : ids) {
    EXPECT_TRUE(upstream_->received(id).empty());
    EXPECT_TRUE(audit_records(id).empty());
  }
  const std::string id = next_id();
  // After the flood, stream 9 on the same connection is an ungoverned tools/list with an 8192-byte
  // header list, and it must still be relayed.
  ASSERT_TRUE(h2.send_headers(9, sized_block({{"content-type", "application/json"}, {"x-test-id", id}}, 8192),
                              16384, false));
  ASSERT_TRUE(h2.send_data(9, tools_list(id)));
  h2.read_until([&] { return h2.done(9); }, std::chrono::seconds(10));
  EXPECT_EQ(h2.stream(9).status, 200);
  EXPECT_EQ(upstream_->received(id).size(), 1u);
}

// ---- reply bytes per h2 connection ------------------------------------------------------------

// A client that asks on many streams for large answers and never opens its windows: the
// connection stops reading the upstream answers once it holds its budget.
TEST_F(PepServersBounds, AnH2ConnectionHoldsAtMostItsReplyBudget) {
  // The budget is 8 MiB across 100 streams. Each stream's reply is asked for in a "bulk-1024"
  // mode, and the client advertises an initial window of 0, so the server can send no DATA and
  // must hold the reply bytes itself.
  constexpr int64_t kBudget = 8 << 20;
  constexpr int kStreams = 100;
  // Held bytes are measured as a difference from the value before this client connects.
  const auto before = static_cast<int64_t>(http2_reply_bytes_held());
  testing::H2Client c(general_.port());
  nghttp2_settings_entry no_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
  nghttp2_submit_settings(c.session(), NGHTTP2_FLAG_NONE, &no_window, 1);
  std::vector<int32_t> sids;
  for (int i = 0; i < kStreams; ++i) {
    const std::string id = next_id();
    sids.push_back(c.submit("/mcp",
                            {{"content-type", "application/json"}, {"x-mode", "bulk-1024"},
                             {"x-test-id", id}},
                            tools_list(id)));
  }
  auto answered = [&] {
    int n = 0;
    for (int32_t sid : sids) n += c.stream(sid).status != 0;
    return n;
  };
  // The bytes held once every stream has its head and they have stopped moving for a while.
  auto settled = [&] {
    int64_t held = 0, last = -1;
    auto steady_since = std::chrono::steady_clock::now();
    const auto deadline = steady_since + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      c.pump_for(std::chrono::milliseconds(100));
      held = static_cast<int64_t>(http2_reply_bytes_held()) - before;
      const auto now = std::chrono::steady_clock::now();
      if (held != last) {
        last = held;
        steady_since = now;
      } else if (now - steady_since > std::chrono::milliseconds(1500) && answered() == kStreams) {
        break;
      }
    }
    return held;
  };
  const int64_t held = settled();
  for (int32_t sid : sids) ASSERT_EQ(c.stream(sid).status, 200) << sid;
  // Each stream alone may hold 256 KiB: without the budget this connection would hold 25 MiB.
  EXPECT_GE(held, kBudget);
  // The bound allows up to 64 KiB per stream beyond the budget before holding stops.
  EXPECT_LE(held, kBudget + kStreams * int64_t{64 * 1024});

  // Streams reset by the client give their share back: the ten left, whichever of them were
  // waiting for the budget, each read on to what one stream may hold.
  for (int i = 0; i < kStreams - 10; ++i) {
    // The first 90 streams are cancelled; the resets go out on the next pump inside settled.
    nghttp2_submit_rst_stream(c.session(), NGHTTP2_FLAG_NONE, sids[i], NGHTTP2_CANCEL);
  }
  const int64_t rest = settled();
  // With only 10 streams left, each can reach its own 256 KiB limit, plus up to 64 KiB, well under
  // the budget.
  EXPECT_GE(rest, 10 * int64_t{256 * 1024});
  EXPECT_LE(rest, 10 * int64_t{(256 + 64) * 1024});
  EXPECT_FALSE(c.closed());
}

// ---- upstream requests in flight --------------------------------------------------------------

// Two answers that never end hold the capped server's two upstream slots: further requests are
// answered 503 at once (a governed one after an error audit record), with one warning; once the
// holders go, requests are relayed again.
TEST_F(PepServersBounds, UpstreamRequestsAboveTheCapGet503) {
  // Warnings already captured earlier in the suite are counted so that only this test's are
  // compared.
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
    // Both upstream slots must be free before the holders take them.
    ASSERT_TRUE(wait_for([] { return capped_upstream_->live() == 0; }, std::chrono::seconds(10)));
    {
      // The holders.
      std::unique_ptr<testing::H2Client> h2c;
      std::vector<std::unique_ptr<testing::RawConnection>> h1c;
      // Over h2 the two holders are streams on one connection; over HTTP/1.1 they are two
      // connections. Each waits for a 200 head, so its upstream request holds a slot.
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
      // An ungoverned request over the cap gets a JSON-RPC error carrying its own id, 7, and never
      // reaches the upstream.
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
      // A governed request gets the same error, echoing its string id, plus exactly one audit
      // record with decision "error" naming the tool.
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
    ASSERT_TRUE(wait_for([] { return capped_upstream_->live() == 0; }, std::chrono::seconds(10)));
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
  // Two refusals per protocol, four in all, add exactly one warning, and that warning reports the
  // limit of 2.
  ASSERT_EQ(warnings.size(), warnings_before + 1);
  EXPECT_EQ(warnings.back().level, log::Level::Warn);
  EXPECT_EQ(warnings.back().target, "quorvane_mcp_pep::upstream");
  EXPECT_EQ(warnings.back().field("limit"), "2");
}

// ---- idle upstream connections ----------------------------------------------------------------

TEST_F(PepServersBounds, IdleUpstreamConnectionsAreClosedOnATimer) {
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "http/1.1");
    ASSERT_TRUE(wait_for([] { return idle_upstream_->live() == 0; }, std::chrono::seconds(10)));
    const std::string id = next_id();
    CurlRequest r;
    r.url = idle_.base + "/mcp";
    r.http2 = h2;
    r.body = tools_list(id);
    r.headers = {"content-type: application/json", "x-test-id: " + id};
    // Each round must leave exactly one upstream connection open after its reply, and the 400 ms
    // idle timer must close it with no further traffic.
    ASSERT_EQ(run_curl(r).status, 200);
    // Kept for the next request for a while, then closed with nothing else happening.
    EXPECT_EQ(idle_upstream_->live(), 1);
    EXPECT_TRUE(wait_for([] { return idle_upstream_->live() == 0; }, std::chrono::seconds(10)));
  }
}

}  // namespace
}  // namespace qv::pep
