// The drain of a request still arriving at SIGINT, on the server clock: it is answered once the
// rest of it comes, and its own limits still bound the drain. Each case runs a server of its
// own and interrupts it (SIGINT reaches every server in the process: no other suite's server
// runs meanwhile).
#include "pep/server/h2_connection.h"
#include "pep/server/tests/pep_servers.h"

namespace qv::pep {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kLimit{20'000};  // the head and body limits

class Drain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    capture();
    testing::TestClock::movable();  // before the servers arm the timers the tests move past
    upstream_ = new testing::TestUpstream();
    runtime_ = std::make_shared<testing::ScriptedRuntime>();
  }
  static void TearDownTestSuite() {
    delete upstream_;
    runtime_.reset();
  }

  // Starts a server of the test's own and waits for it to listen.
  void start() {
    PepConfig c("127.0.0.1:0", upstream_->url(), "drain-up");
    c.timeouts.head = kLimit;
    c.timeouts.body = kLimit;
    c.timeouts.keep_alive_idle = kLimit;
    const size_t since = capture().mark();
    ran_ = std::async(std::launch::async,
                      [c = std::move(c)]() mutable { return run(std::move(c), runtime_); });
    auto ev = capture().wait_for(
        [](const testing::CapturedEvent& e) {
          return e.field("message") == "Quorvane MCP PEP listening" &&
                 e.field("server") == "drain-up";
        },
        10s, since);
    ASSERT_TRUE(ev);
    const std::string listen = ev->field("listen");
    port_ = static_cast<uint16_t>(std::atoi(listen.c_str() + listen.rfind(':') + 1));
  }

  // SIGINT, then returns once every loop of the server has drained its connections.
  void interrupt() {
    const auto idle = testing::idle_on_every_loop(port_);
    std::raise(SIGINT);
    ASSERT_TRUE(testing::all_closed(idle));
  }

  bool run_returned() { return ran_.wait_for(0s) == std::future_status::ready; }
  void expect_run_returns() {
    ASSERT_EQ(ran_.wait_for(10s), std::future_status::ready);
    auto ran = ran_.get();
    EXPECT_TRUE(ran) << ran.error();
  }

  static testing::TestUpstream* upstream_;
  static std::shared_ptr<testing::ScriptedRuntime> runtime_;
  std::future<Expected<void, std::string>> ran_;
  uint16_t port_ = 0;
};

testing::TestUpstream* Drain::upstream_ = nullptr;
std::shared_ptr<testing::ScriptedRuntime> Drain::runtime_;

// What the client does after the drain began: sends the rest of its request at once; sends
// nothing more; sends a piece of the rest after most of a limit, which would restart a body's
// limit outside the drain but not in it; or (HTTP/1.1, half a head) ends its head after most of
// the head's limit, and then trickles its body, whose one limit runs from its start.
enum class Then { Rest, Nothing, Trickle, LateBody };

struct Case {
  const char* label;
  bool h2;
  bool head_only;  // HTTP/1.1: only a part of the head has come at SIGINT, else a part of the body
  Then then;
};

constexpr Case kCases[] = {
    {"http/1.1, half a body, then the rest", false, false, Then::Rest},
    {"http/1.1, half a head, then the rest", false, true, Then::Rest},
    {"http/1.1, half a body, never the rest", false, false, Then::Nothing},
    {"http/1.1, half a head, never the rest", false, true, Then::Nothing},
    {"http/1.1, half a body, trickling", false, false, Then::Trickle},
    {"http/1.1, half a head, then a body trickling", false, true, Then::LateBody},
    {"h2c, half a body, then the rest", true, false, Then::Rest},
    {"h2c, half a body, never the rest", true, false, Then::Nothing},
    {"h2c, half a body, trickling", true, false, Then::Trickle},
};

// A request whose head or body has begun arriving at SIGINT is answered once the rest comes;
// one that never finishes ends at its own limit (over h2c, the body's ends the connection),
// without an answer, and only then does the drain end. In the drain a body's limit runs from
// the drain on, or from the body's start if it begins in the drain: pieces that each come
// within it do not hold the drain past it.
TEST_F(Drain, ARequestUnderWayAtSigintIsAnsweredWithinItsOwnLimits) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    start();
    const std::string id = "drain-" + std::to_string(::getpid()) + "-" + c.label;
    const std::string body = tools_list(id);
    const size_t half = body.size() / 2;
    std::optional<testing::RawConnection> h1;
    std::optional<testing::RawH2> h2;
    // What is left to send once the drain has begun.
    std::string left;
    if (c.h2) {
      h2.emplace(port_);
      std::string block;
      for (const auto& [n, v] :
           std::vector<std::pair<std::string, std::string>>{{":method", "POST"},
                                                            {":scheme", "http"},
                                                            {":authority", "127.0.0.1"},
                                                            {":path", "/mcp"},
                                                            {"content-type", "application/json"},
                                                            {"x-test-id", id}}) {
        block += testing::hpack_literal(false, n, v);
      }
      ASSERT_TRUE(h2->send(testing::h2_headers(1, block, 16384, false) +
                           testing::h2_frame(NGHTTP2_DATA, 0, 1, body.substr(0, half))));
      ASSERT_TRUE(eventually([&] { return h2->peer_has_read(); }));
      left = body.substr(half);
    } else {
      const std::string request =
          h1_bytes("POST", "/mcp", {"content-type: application/json", "x-test-id: " + id}, body);
      const size_t head = request.size() - body.size();
      const size_t sent = c.head_only ? head / 2 : head + half;
      h1.emplace(port_);
      ASSERT_TRUE(h1->send(request.substr(0, sent)));
      ASSERT_TRUE(eventually([&] { return h1->peer_has_read(); }));
      left = request.substr(sent);
    }
    // Sends the next `n` bytes of what is left; over h2c the last ones end the stream.
    auto send_more = [&](size_t n) {
      const std::string piece = left.substr(0, n);
      left.erase(0, n);
      if (c.h2) {
        return h2->send(
            testing::h2_frame(NGHTTP2_DATA, left.empty() ? NGHTTP2_FLAG_END_STREAM : 0, 1, piece));
      }
      return h1->send(piece);
    };
    auto closed = [&] {
      if (c.h2) {
        h2->read_until([] { return false; }, 5ms);
        return h2->closed();
      }
      h1->read_for(5ms);
      return h1->closed();
    };
    interrupt();
    if (HasFatalFailure()) return;
    // The drain has reached the connection itself (its loop drained the others in the same
    // turn, perhaps before it): over h2c its GOAWAY is out; over HTTP/1.1 a byte sent now is read
    // after it, since the loop runs what was posted to it before what arrives later.
    if (c.h2) {
      h2->read_until([&] { return h2->goaway().has_value(); }, 10s);
      EXPECT_EQ(h2->goaway(), std::optional<uint32_t>(NGHTTP2_NO_ERROR));
    } else {
      ASSERT_TRUE(send_more(1));
      ASSERT_TRUE(eventually([&] { return h1->peer_has_read(); }));
    }

    switch (c.then) {
      case Then::Rest: {
        ASSERT_TRUE(send_more(left.size()));
        if (c.h2) {
          h2->read_until([&] { return h2->done(1); }, 10s);
          EXPECT_EQ(h2->stream(1).status, 200);
          EXPECT_EQ(h2->stream(1).body, testing::TestUpstream::kOkBody);
          EXPECT_FALSE(h2->stream(1).reset.has_value());
        } else {
          const std::string reply = h1->read_until(testing::whole_reply, 10s);
          EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
          EXPECT_NE(reply.find("\r\nconnection: close\r\n"), std::string::npos) << reply;
          EXPECT_NE(reply.find(testing::TestUpstream::kOkBody), std::string::npos) << reply;
        }
        EXPECT_EQ(upstream_->received(id).size(), 1u);
        break;
      }
      case Then::Nothing: {
        testing::TestClock::Frozen frozen;
        // Within its limit, however long the test takes to get here, nothing ends it.
        EXPECT_FALSE(closed());
        EXPECT_FALSE(run_returned());
        testing::TestClock::advance(kLimit + 1ms);
        EXPECT_TRUE(eventually(closed));
        break;
      }
      case Then::Trickle: {
        testing::TestClock::Frozen frozen;
        testing::TestClock::advance(kLimit * 6 / 10);
        ASSERT_TRUE(send_more(1));
        ASSERT_TRUE(eventually([&] { return c.h2 ? h2->peer_has_read() : h1->peer_has_read(); }));
        EXPECT_FALSE(closed());
        // Past one limit from the drain, though within one of the last piece.
        testing::TestClock::advance(kLimit * 6 / 10);
        EXPECT_TRUE(eventually(closed));
        break;
      }
      case Then::LateBody: {
        testing::TestClock::Frozen frozen;
        testing::TestClock::advance(kLimit * 6 / 10);
        // The rest of the head and the body's first byte.
        ASSERT_TRUE(send_more(left.size() - body.size() + 1));
        ASSERT_TRUE(eventually([&] { return h1->peer_has_read(); }));
        // Past the head's limit, within the body's.
        testing::TestClock::advance(kLimit * 6 / 10);
        ASSERT_TRUE(send_more(1));
        ASSERT_TRUE(eventually([&] { return h1->peer_has_read(); }));
        EXPECT_FALSE(closed());
        // Past one limit from the body's start, though within one of its last piece.
        testing::TestClock::advance(kLimit * 6 / 10);
        EXPECT_TRUE(eventually(closed));
        break;
      }
    }
    if (c.then != Then::Rest) {
      EXPECT_TRUE(upstream_->received(id).empty());
      if (c.h2) {
        EXPECT_EQ(h2->stream(1).status, 0);
        EXPECT_FALSE(h2->stream(1).reset.has_value());
      }
    }
    expect_run_returns();
  }
}

// An h2c body that waits beside a call in hand (its connection's window held back for the call)
// no longer waits for it once the drain begins: its window comes back, it is answered while the
// call is still in hand, and the call is answered once decided.
TEST_F(Drain, AnH2BodyWaitingBesideACallInHandIsLetInByTheDrain) {
  start();
  struct Restore {
    ~Restore() { runtime_->let_go(); }
  } restore;
  runtime_->hold();
  const std::string pid = std::to_string(::getpid());
  const std::string held = "drain-" + pid + "-held";
  const std::string next = "drain-" + pid + "-beside";
  std::string next_body = tools_list(next);
  next_body.resize(100'000, ' ');  // past the connection's window
  testing::H2Client c(port_);
  const int32_t held_sid = c.submit(
      "/mcp",
      {{"content-type", "application/json"},
       {"x-test-id", held},
       {"mcp-protocol-version", "2026-07-28"},
       {"mcp-method", "tools/call"},
       {"mcp-name", "hold"}},
      R"({"jsonrpc":"2.0","id":")" + held + R"(","method":"tools/call","params":{"name":"hold"}})");
  c.pump(
      [&] {
        const auto seen = runtime_->seen();
        return std::any_of(seen.begin(), seen.end(),
                           [&](const auto& r) { return r.request_id == held; });
      },
      10s);
  const size_t before = c.data_sent();
  const int32_t next_sid =
      c.submit("/mcp", {{"content-type", "application/json"}, {"x-test-id", next}}, next_body);
  ASSERT_TRUE(c.ping_until_settled([&] { return c.data_sent(); }));
  ASSERT_LE(c.data_sent() - before, size_t{kConnectionWindow}) << "waits beside the call";

  interrupt();
  if (HasFatalFailure()) return;
  c.pump([&] { return c.stream(next_sid).closed; }, 10s);
  EXPECT_EQ(c.stream(next_sid).status, 200);
  EXPECT_EQ(upstream_->received(next).size(), 1u);
  EXPECT_FALSE(c.stream(held_sid).closed) << "answered only once the call was";
  runtime_->let_go();
  c.pump([&] { return c.stream(held_sid).closed; }, 10s);
  EXPECT_EQ(c.stream(held_sid).status, 200);
  expect_run_returns();
}

// A connection accepted before SIGINT that has sent nothing is idle: the drain closes it at
// once, as it does an idle keep-alive connection, while a request under way on another keeps
// the drain going; a request it sends after the drain began is not answered.
TEST_F(Drain, AConnectionThatHasSentNothingIsClosedAtOnce) {
  start();
  // Accepted before the connections that show every loop has drained (interrupt): the listener
  // takes them in the order they came.
  testing::RawConnection silent(port_);
  const std::string id = "drain-" + std::to_string(::getpid()) + "-silent";
  const std::string body = tools_list(id);
  const std::string request =
      h1_bytes("POST", "/mcp", {"content-type: application/json", "x-test-id: " + id}, body);
  const size_t sent = request.size() - body.size() / 2;
  testing::RawConnection under_way(port_);
  ASSERT_TRUE(under_way.send(request.substr(0, sent)));
  ASSERT_TRUE(eventually([&] { return under_way.peer_has_read(); }));

  interrupt();
  if (HasFatalFailure()) return;
  silent.read_until([](const std::string&) { return false; }, 10s);
  EXPECT_TRUE(silent.closed()) << "still open while the drain waits for the other request";
  EXPECT_FALSE(run_returned());
  // Sent once it is closed (the write may fail): no answer.
  silent.send(h1_bytes("POST", "/mcp",
                       {"content-type: application/json", "x-test-id: " + id + "-late"},
                       tools_list(id + "-late")));
  const std::string late = silent.read_until(testing::whole_reply, 2s);
  EXPECT_EQ(late.rfind("HTTP/1.1 ", 0), std::string::npos) << late;
  EXPECT_TRUE(upstream_->received(id + "-late").empty());

  ASSERT_TRUE(under_way.send(request.substr(sent)));
  const std::string reply = under_way.read_until(testing::whole_reply, 10s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  expect_run_returns();
}

}  // namespace
}  // namespace qv::pep
