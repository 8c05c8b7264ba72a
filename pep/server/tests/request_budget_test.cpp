// The request budget end to end (the budget itself is tested beside it, in limits/): what a
// client gets when the budget or the pool's waiting room is spent, over HTTP/1.1 and h2c:
// a governed call fails closed as with a full engine queue, anything else gets 503, and an h2
// stream whose body would pass the budget is refused. Every test ends with the budget back at
// zero.
#include "pep/limits/request_budget.h"
#include "pep/server/h2_connection.h"
#include "pep/server/server.h"
#include "pep/tests/test_support.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <csignal>
#include <future>
#include <optional>
#include <thread>

namespace qv::pep {
namespace {

using namespace std::chrono_literals;
using testing::capture;
using testing::CapturedEvent;
using testing::eventually;
using testing::Pep;
using testing::start_pep;
using Fields = std::vector<std::pair<std::string, std::string>>;

class RequestBudgetServers : public ::testing::Test {
 protected:
  // Room for one large call: a body of 70 KB passes with its tree, and a governed one also with
  // the engine's copies of its context; one of 100 KB passes with its tree alone, and one of
  // 400 KB does not.
  static constexpr size_t kLimit = size_t{1} << 20;

  static PepConfig config(std::string server, std::shared_ptr<RequestBudget> budget) {
    PepConfig c("127.0.0.1:0", upstream_->url(), std::move(server));
    const char* client = std::getenv("QV_TEST_UPSTREAM_CLIENT");
    c.plain_http_upstream = client == nullptr || std::string(client) != "curl";
    c.audit = audit_;
    c.request_budget = std::move(budget);
    return c;
  }

  static void SetUpTestSuite() {
    capture();
    upstream_ = new testing::TestUpstream();
    runtime_ = std::make_shared<testing::ScriptedRuntime>();
    runtime_->slow_ms = 400;
    audit_path_ = testing::temp_dir() + "/budget/audit.jsonl";
    auto sink = AuditSink::open_file(audit_path_);
    ASSERT_TRUE(sink.has_value());
    audit_ = sink.value();
    budget_ = std::make_shared<RequestBudget>(kLimit);
    no_waiting_ = std::make_shared<RequestBudget>(kLimit, 0);
    start_pep(budgeted_, config("budget-up", budget_), runtime_);
    start_pep(no_waiting_room_, config("no-waiting-up", no_waiting_), runtime_);
    // Sixteen upstream requests: a connection's share is eight.
    PepConfig sixteen = config("sixteen-up", std::make_shared<RequestBudget>());
    sixteen.max_upstream_requests = 16;
    start_pep(sixteen_, std::move(sixteen), runtime_);
  }

  static void TearDownTestSuite() {
    std::raise(SIGINT);
    for (Pep* p : {&budgeted_, &no_waiting_room_, &sixteen_}) {
      if (p->thread.joinable()) p->thread.join();
      EXPECT_TRUE(p->result) << p->name << ": " << p->result.error();
    }
    delete upstream_;
    runtime_.reset();
    audit_.reset();
  }

  void TearDown() override {
    EXPECT_TRUE(eventually([] {
      return budget_->held() == 0 && no_waiting_->held() == 0 && budget_->pool_waiting() == 0 &&
             no_waiting_->pool_waiting() == 0 && budget_->watched() == 0;
    })) << "still held: "
        << budget_->held() << " and " << no_waiting_->held()
        << "; waiting for the pool: " << budget_->pool_waiting() << " and "
        << no_waiting_->pool_waiting() << "; bodies watched: " << budget_->watched();
  }

  static std::string next_id() {
    static int n = 0;
    return "rb" + std::to_string(::getpid()) + "-" + std::to_string(++n);
  }

  // A governed call or a tools/list whose arguments (params) bring the body to about `size`.
  static std::string body_of(const std::string& id, bool governed, size_t size) {
    std::string args = "{";
    for (int i = 0; args.size() + 40 < size; ++i) {
      if (i > 0) args += ',';
      args += "\"k" + std::to_string(i) + "\":\"vvvvvvvvvvvvvvvvvvvv\"";
    }
    args += "}";
    if (governed) {
      return R"({"jsonrpc":"2.0","id":")" + id +
             R"(","method":"tools/call","params":{"name":"allow","arguments":)" + args + "}}";
    }
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/list","params":)" + args +
           "}";
  }
  static Fields fields_of(const std::string& id, bool governed) {
    Fields f = {{"content-type", "application/json"}, {"x-test-id", id}};
    if (governed) {
      f.insert(f.end(), {{"mcp-protocol-version", "2026-07-28"},
                         {"mcp-method", "tools/call"},
                         {"mcp-name", "allow"}});
    }
    return f;
  }  // A governed call of the tool "hold", which the test engine keeps until it is let go.
  static std::pair<Fields, std::string> held_call(const std::string& id) {
    Fields fields = fields_of(id, true);
    fields.back().second = "hold";  // mcp-name
    return {std::move(fields), R"({"jsonrpc":"2.0","id":")" + id +
                                   R"(","method":"tools/call","params":{"name":"hold"}})"};
  }

  static std::string h1_head(const Fields& fields, size_t length) {
    std::string r = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\n";
    for (const auto& [n, v] : fields) r += n + ": " + v + "\r\n";
    return r + "content-length: " + std::to_string(length) + "\r\n\r\n";
  }

  // A reply as the client saw it: an HTTP status and body, or an h2 stream's reset code.
  struct Seen {
    int status = 0;
    std::string body;
    uint32_t reset = 0;
  };

  // How a body is sent: whole with its head; its first 1000 bytes with the head and the rest
  // apart (over h2c: whole, in as many frames as its size takes); or only in part: over
  // HTTP/1.1 its first 1000 bytes, in the same read as the head (a connection closed on unread
  // bytes would be reset, and its reply lost), over h2c all of it but not its end.
  // HeadFirst: the head alone, then once it has been read the whole body at once (over h2c a
  // HEADERS frame, then one DATA frame that ends the stream).
  enum class Send { Whole, Apart, Partly, HeadFirst };

  // Sends `body` as `send` says and waits for the answer.
  static Seen exchange(const Pep& pep, bool h2, const Fields& fields, const std::string& body,
                       Send send) {
    Seen seen;
    const size_t first = send == Send::Whole      ? body.size()
                         : send == Send::HeadFirst ? 0
                                                   : 1000;
    if (h2 && send == Send::HeadFirst) {
      testing::RawH2 c(pep.port());
      std::string block;
      const Fields head = {
          {":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", "/mcp"}};
      for (const auto& [n, v] : head) block += testing::hpack_literal(false, n, v);
      for (const auto& [n, v] : fields) block += testing::hpack_literal(false, n, v);
      EXPECT_TRUE(c.send_headers(1, block, 16384, false));
      EXPECT_TRUE(eventually([&] { return c.peer_has_read(); }));
      EXPECT_TRUE(c.send_data(1, body));
      c.read_until([&] { return c.done(1); }, 10s);
      seen.status = c.stream(1).status;
      seen.body = c.stream(1).body;
      seen.reset = c.stream(1).reset.value_or(0);
      return seen;
    }
    if (h2) {
      testing::H2Client c(pep.port());
      const int32_t sid = c.submit("/mcp", fields, body, send != Send::Partly);
      c.pump([&] { return c.stream(sid).closed; }, 10s);
      seen.status = c.stream(sid).status;
      seen.body = c.stream(sid).body;
      seen.reset = c.stream(sid).error_code;
      return seen;
    }
    testing::RawConnection c(pep.port());
    EXPECT_TRUE(c.send(h1_head(fields, body.size()) + body.substr(0, first)));
    if (send == Send::Apart || send == Send::HeadFirst) {
      // Read apart from the head: the outcome must not depend on it.
      EXPECT_TRUE(eventually([&] { return c.peer_has_read(); }));
      EXPECT_TRUE(c.send(body.substr(first)));
    }
    const std::string reply = c.read_until(testing::whole_reply, 10s);
    seen.status = reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
    const size_t head_end = reply.find("\r\n\r\n");
    if (head_end != std::string::npos) seen.body = reply.substr(head_end + 4);
    return seen;
  }

  // A governed call of 70 KB whose decision the engine holds (until let_go), sent on `c`: with
  // its body, its tree and the engine's copy it holds the large place meanwhile.
  static void hold_the_large_place(testing::RawConnection& c) {
    runtime_->hold();
    const std::string held = next_id();
    std::string held_body = body_of(held, true, 70'000);
    held_body.replace(held_body.find("\"allow\""), 7, "\"hold\"");
    Fields held_fields = fields_of(held, true);
    held_fields.back().second = "hold";  // mcp-name
    ASSERT_TRUE(c.send(h1_head(held_fields, held_body.size()) + held_body));
    ASSERT_TRUE(eventually([&] { return engine_asked(held); }));
  }

  static std::vector<std::string> audit_lines(const std::string& id) {
    return testing::audit_lines_of(audit_path_, id);
  }
  static bool engine_asked(const std::string& id) {
    for (const auto& req : runtime_->seen()) {
      if (req.request_id == id) return true;
    }
    return false;
  }

  // What a call refused by the budget gets, told apart from what an answered one gets.
  enum class Expect { Answered, FailClosedUnread, Busy503Unread, FailClosedAudited, Busy503Read,
                      RefusedStream };
  static void check(const Seen& seen, Expect expect, const std::string& id, bool governed,
                    const std::string& label) {
    SCOPED_TRACE(label);
    const bool read = expect == Expect::FailClosedAudited || expect == Expect::Busy503Read;
    switch (expect) {
      case Expect::Answered:
        EXPECT_EQ(seen.status, 200);
        EXPECT_NE(seen.body.find(testing::TestUpstream::kOkBody), std::string::npos) << seen.body;
        EXPECT_EQ(upstream_->received(id).size(), 1u);
        EXPECT_EQ(audit_lines(id).size(), governed ? 1u : 0u);
        return;
      case Expect::RefusedStream:
        EXPECT_EQ(seen.reset, uint32_t{NGHTTP2_REFUSED_STREAM});
        EXPECT_EQ(seen.status, 0) << "no reply head";
        break;
      case Expect::FailClosedUnread:
      case Expect::FailClosedAudited:
        EXPECT_EQ(seen.status, 200);
        EXPECT_NE(seen.body.find("-32001"), std::string::npos) << seen.body;
        EXPECT_NE(seen.body.find(kFailClosedMessage), std::string::npos) << seen.body;
        break;
      case Expect::Busy503Unread:
      case Expect::Busy503Read:
        EXPECT_EQ(seen.status, 503);
        EXPECT_NE(seen.body.find("request memory limit reached"), std::string::npos) << seen.body;
        break;
    }
    if (seen.status != 0) {
      // Only a call that was read knows its id.
      EXPECT_EQ(seen.body.find(id) != std::string::npos, read) << seen.body;
    }
    EXPECT_FALSE(engine_asked(id));
    EXPECT_TRUE(upstream_->received(id).empty());
    if (expect == Expect::FailClosedAudited) {
      testing::expect_memory_refusal_record(audit_lines(id), "allow");
    } else {
      EXPECT_TRUE(audit_lines(id).empty());
    }
  }

  static testing::TestUpstream* upstream_;
  static std::shared_ptr<testing::ScriptedRuntime> runtime_;
  static std::shared_ptr<AuditSink> audit_;
  static std::string audit_path_;
  static std::shared_ptr<RequestBudget> budget_, no_waiting_;
  static Pep budgeted_, no_waiting_room_, sixteen_;
};

testing::TestUpstream* RequestBudgetServers::upstream_ = nullptr;
std::shared_ptr<testing::ScriptedRuntime> RequestBudgetServers::runtime_;
std::shared_ptr<AuditSink> RequestBudgetServers::audit_;
std::string RequestBudgetServers::audit_path_;
std::shared_ptr<RequestBudget> RequestBudgetServers::budget_, RequestBudgetServers::no_waiting_;
Pep RequestBudgetServers::budgeted_{"budgeted"}, RequestBudgetServers::no_waiting_room_{"no-wait"},
    RequestBudgetServers::sixteen_{"sixteen"};

// Each case with a governed call and with a tools/list, over both protocols.
TEST_F(RequestBudgetServers, CallsBeyondTheBudgetOrTheWaitingRoomAreRefusedAtOnce) {
  enum class Room { Free, Spent };  // the budget as the call finds it
  struct Case {
    const char* label;
    bool no_waiting_room;
    Room room;
    size_t size;  // the body's size
    Send send;
    Expect governed, ungoverned;
    std::optional<Expect> over_h2;  // both kinds, over h2c; none: as over HTTP/1.1
  } cases[] = {
      // A body that comes whole with its head, in one read, is never refused.
      {"small, whole, budget spent", false, Room::Spent, 2000, Send::Whole, Expect::Answered,
       Expect::Answered, std::nullopt},
      {"large, within the budget", false, Room::Free, 70'000, Send::Whole, Expect::Answered,
       Expect::Answered, std::nullopt},
      // A governed call counts what the engine will hold for it as well, before it is admitted:
      // its tree fits, but not with the engine's copies of its context.
      {"its tree and the engine's copies past the budget", false, Room::Free, 100'000,
       Send::Whole, Expect::FailClosedAudited, Expect::Answered, std::nullopt},
      // A connection's first read is as large as any other: a body near its size, sent whole on
      // a fresh connection, is not refused where a kept-alive connection would take it.
      {"12 KB, whole on a fresh connection, budget spent", false, Room::Spent, 12'000, Send::Whole,
       Expect::Answered, Expect::Answered, std::nullopt},
      // Nor one that comes whole in one read after its head: it never waited holding bytes.
      {"small, whole after its head, budget spent", false, Room::Spent, 2000, Send::HeadFirst,
       Expect::Answered, Expect::Answered, std::nullopt},
      // One that has to wait for more bytes counts, however small: with the budget spent and no
      // body to give way, it is refused (over h2c all of it comes, but not its end).
      {"small, still arriving, budget spent", false, Room::Spent, 2000, Send::Partly,
       Expect::FailClosedUnread, Expect::Busy503Unread, Expect::RefusedStream},
      {"64 KB, still arriving over several reads or frames, budget spent", false, Room::Spent,
       65'000, Send::Partly, Expect::FailClosedUnread, Expect::Busy503Unread,
       Expect::RefusedStream},
      {"large, budget spent", false, Room::Spent, 100'000, Send::Partly, Expect::FailClosedUnread,
       Expect::Busy503Unread, Expect::RefusedStream},
      {"declared past the budget", false, Room::Free, kLimit + 1000, Send::Partly,
       Expect::FailClosedUnread, Expect::Busy503Unread, std::nullopt},
      {"its parsed tree past the budget", false, Room::Free, 400'000, Send::Whole,
       Expect::FailClosedAudited, Expect::Busy503Read, std::nullopt},
      // Its body came whole: it is refused with its id, and audited.
      {"large, no room to wait for the pool", true, Room::Free, 100'000, Send::Whole,
       Expect::FailClosedAudited, Expect::Busy503Read, std::nullopt},
  };
  for (const Case& c : cases) {
    for (bool h2 : {false, true}) {
      // h2c learns of no declared length: such a body is only as large as what arrives.
      if (h2 && c.size > kLimit) continue;
      for (bool governed : {true, false}) {
        const std::string id = next_id();
        const std::string label = std::string(c.label) + (h2 ? ", h2c" : ", http/1.1") +
                                  (governed ? ", governed" : ", tools/list");
        const std::string body = body_of(id, governed, c.size);
        std::shared_ptr<RequestBudget> budget = c.no_waiting_room ? no_waiting_ : budget_;
        if (c.room == Room::Spent) budget->take(kLimit);
        const Seen seen =
            exchange(c.no_waiting_room ? no_waiting_room_ : budgeted_, h2, fields_of(id, governed),
                     body, c.send);
        if (c.room == Room::Spent) budget->give(kLimit);
        Expect expect = governed ? c.governed : c.ungoverned;
        if (h2 && c.over_h2) expect = *c.over_h2;
        check(seen, expect, id, governed, label);
        EXPECT_TRUE(eventually([&] { return budget->held() == 0; }))
            << label << ": still held " << budget->held();
      }
    }
  }
}

// A refusal of the budget closes the connection before the body is read to its end; a client
// that writes its whole body before it reads still gets it (the connection lingers).
TEST_F(RequestBudgetServers, ARefusalReachesAClientStillSendingItsBody) {
  struct Case {
    const char* label;
    bool spent;  // the budget as the body finds it
  } cases[] = {{"declared past the budget, refused from its head", false},
               {"refused as it arrives, the budget spent", true}};
  for (const Case& c : cases) {
    const std::string id = next_id();
    const std::string body = body_of(id, false, 2'000'000);
    if (c.spent) budget_->take(kLimit);
    const std::string got =
        testing::write_then_read(budgeted_.port(), h1_head(fields_of(id, false), body.size()) + body);
    if (c.spent) budget_->give(kLimit);
    EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << c.label << ": " << got.substr(0, 200);
    EXPECT_NE(got.find("request memory limit reached"), std::string::npos) << c.label;
    EXPECT_TRUE(upstream_->received(id).empty()) << c.label;
  }
}

// A head costs the budget what has arrived of its body, not what it declares: a connection
// that declares a large body and sends little of it holds little (its head's own fields, well
// under kHead here, and twice what has come of its body at most).
TEST_F(RequestBudgetServers, AHeadChargesWhatHasArrivedOfItsBody) {
  constexpr size_t kHead = 1024;
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "http/1.1");
    const uint64_t received = budget_->body_bytes_received();
    const Fields fields = fields_of(next_id(), true);
    std::optional<testing::RawConnection> h1;
    std::optional<testing::H2Client> h2c;
    int32_t sid = 0;
    size_t sent = 0, heads = 0;
    // The body arrives in steps; after each, the charge is within twice what has come.
    for (const size_t step : {size_t{1}, size_t{999}, size_t{9'000}, size_t{90'000}}) {
      if (h2) {
        // Over h2c each step is a stream of its own on one connection, left open.
        if (!h2c) h2c.emplace(budgeted_.port());
        sid = h2c->submit("/mcp", fields, std::string(step, 'x'), false);
        ++heads;
      } else if (!h1) {
        h1.emplace(budgeted_.port());
        ++heads;
        ASSERT_TRUE(h1->send(h1_head(fields, 900'000) + std::string(step, 'x')));
      } else {
        ASSERT_TRUE(h1->send(std::string(step, 'x')));
      }
      sent += step;
      if (h2) {
        h2c->pump([&] { return budget_->body_bytes_received() >= received + sent; }, 10s);
        ASSERT_FALSE(h2c->stream(sid).closed);
      }
      ASSERT_TRUE(eventually([&] { return budget_->body_bytes_received() >= received + sent; }))
          << budget_->body_bytes_received() - received << " of " << sent;
      EXPECT_GE(budget_->held(), sent);
      EXPECT_LE(budget_->held(), 2 * sent + heads * kHead) << "after " << sent << " bytes";
    }
  }
}

// The budget's stall rule end to end, with the clock moved: once the budget is spent, a body
// that has stalled gives its bytes to a new call (HTTP/1.1: 408 and the connection closes; h2c:
// its stream is reset), while one that keeps arriving is kept since the stalled one makes the
// room, and no body is ended while the budget has room.
TEST_F(RequestBudgetServers, AStalledBodyGivesWayToANewCallAndASteadyOneDoesNot) {
  testing::TestClock::movable();
  auto warnings = [] {
    size_t n = 0;
    for (const auto& e : capture().events()) {
      n += e.field("message") == "stalled, slow or costly request bodies ended to free request memory";
    }
    return n;
  };
  // A governed call of 70 KB whose tree is about its size: one long argument. With the engine's
  // working copy it counts about 310 KB, less than the stalled body gives back.
  auto call = [](const std::string& id) {
    const std::string body =
        R"({"jsonrpc":"2.0","id":")" + id +
        R"(","method":"tools/call","params":{"name":"allow","arguments":{"blob":")" +
        std::string(70'000, 'b') + R"("}}})";
    return exchange(budgeted_, false, fields_of(id, true), body, Send::Whole);
  };
  constexpr size_t kStalled = 400'000, kSteadyDeclared = 300'000, kStep = 20'000;
  for (const bool stalled_h2 : {false, true}) {
    SCOPED_TRACE(stalled_h2 ? "stalled over h2c" : "stalled over http/1.1");
    const uint64_t received = budget_->body_bytes_received();
    std::optional<testing::RawConnection> stalled_h1;
    std::optional<testing::H2Client> stalled_h2c;
    int32_t stalled_sid = 0;
    if (stalled_h2) {
      stalled_h2c.emplace(budgeted_.port());
      stalled_sid = stalled_h2c->submit("/mcp", fields_of(next_id(), false),
                                        std::string(kStalled, 's'), false);
      stalled_h2c->pump([&] { return budget_->body_bytes_received() >= received + kStalled; }, 10s);
    } else {
      stalled_h1.emplace(budgeted_.port());
      ASSERT_TRUE(stalled_h1->send(h1_head(fields_of(next_id(), false), kStalled + 1) +
                                   std::string(kStalled, 's')));
    }
    ASSERT_TRUE(eventually([&] { return budget_->body_bytes_received() >= received + kStalled; }));
    // Past the interval of the warning of bodies ended since the last one (an earlier case's,
    // or test's): this case's ending gives a line of its own.
    testing::TestClock::advance(10s);

    // The steady body: 20 KB every 3 s of the server's clock, from before the other stalled.
    const std::string steady_id = next_id();
    std::string steady_whole =
        R"({"jsonrpc":"2.0","id":")" + steady_id + R"(","method":"tools/list","params":{"pad":")";
    steady_whole.append(kSteadyDeclared - steady_whole.size() - 3, 'p').append("\"}}");
    ASSERT_EQ(steady_whole.size(), kSteadyDeclared);
    testing::RawConnection steady(budgeted_.port());
    size_t steady_sent = 0;
    auto steady_step = [&] {
      const uint64_t before = budget_->body_bytes_received();
      ASSERT_TRUE(steady.send(steady_whole.substr(steady_sent, kStep)));
      steady_sent += kStep;
      ASSERT_TRUE(eventually([&] { return budget_->body_bytes_received() >= before + kStep; }));
    };
    ASSERT_TRUE(steady.send(h1_head(fields_of(steady_id, false), kSteadyDeclared)));
    steady_step();
    for (int i = 0; i < 2; ++i) {
      testing::TestClock::advance(3s);
      steady_step();
    }
    // The stalled body has had nothing for 6 s, the steady one 20 KB just now.

    // With room in the budget, a new call passes and nothing is ended.
    const size_t warned = warnings();
    std::string id = next_id();
    check(call(id), Expect::Answered, id, true, "a call while the budget has room");
    EXPECT_EQ(warnings(), warned);

    // With the budget spent, the stalled body gives way to the next call.
    ASSERT_LT(budget_->held(), budget_->limit());
    const size_t pad = budget_->limit() - budget_->held();
    budget_->take(pad);
    id = next_id();
    check(call(id), Expect::Answered, id, true, "a call while the budget is spent");
    budget_->give(pad);
    ASSERT_EQ(warnings(), warned + 1);
    if (stalled_h2) {
      stalled_h2c->pump([&] { return stalled_h2c->stream(stalled_sid).closed; }, 10s);
      EXPECT_EQ(stalled_h2c->stream(stalled_sid).error_code, uint32_t{NGHTTP2_REFUSED_STREAM});
      EXPECT_EQ(stalled_h2c->stream(stalled_sid).status, 0);
    } else {
      const std::string reply = stalled_h1->read_until(testing::whole_reply, 10s);
      EXPECT_EQ(reply.rfind("HTTP/1.1 408 ", 0), 0u) << reply;
      EXPECT_NE(reply.find("connection: close\r\n"), std::string::npos) << reply;
      EXPECT_TRUE(
          reply.ends_with("\r\n\r\nFailed to buffer the request body: stalled while "
                          "request memory was short"))
          << reply;
      stalled_h1->read_until([](const std::string&) { return false; }, 10s);
      EXPECT_TRUE(stalled_h1->closed());
    }

    // The steady body was never ended: the rest of it comes and it is relayed.
    ASSERT_TRUE(steady.send(steady_whole.substr(steady_sent)));
    const std::string reply = steady.read_until(testing::whole_reply, 10s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply.substr(0, 300);
    EXPECT_EQ(upstream_->received(steady_id).size(), 1u);
  }
  std::vector<CapturedEvent> ended;
  for (const auto& e : capture().events()) {
    if (e.field("message") == "stalled, slow or costly request bodies ended to free request memory") {
      ended.push_back(e);
    }
  }
  ASSERT_GE(ended.size(), 2u);
  for (size_t i = ended.size() - 2; i < ended.size(); ++i) {
    EXPECT_EQ(ended[i].level, log::Level::Warn);
    EXPECT_GE(std::stoul(ended[i].field("bytes_freed")), kStalled);
  }
  // The first line also counts what an earlier test ended within its interval without a line;
  // between the two, only the stalled body was ended.
  EXPECT_GE(std::stoul(ended[ended.size() - 2].field("bodies")), 1u);
  EXPECT_EQ(ended.back().field("bodies"), "1");
  EXPECT_EQ(ended.back().field("slow"), "0");
  EXPECT_LT(std::stoul(ended.back().field("bytes_freed")), 2 * kStalled);
}

// Once no body has stalled, those slower than the call that needs room give way, the fewest
// bytes for what it holds first: two HTTP/1.1 bodies that keep just past the stall rule (17 KiB
// every 4.5 s of the server's clock), one of 300 KB and one of 100 KB, and a call whose first
// read (1000 bytes) shows 50 KB per 5 s. It ends the larger (408), asking from the first read
// that leaves it short; the smaller is kept and, once the rest of it comes, relayed.
TEST_F(RequestBudgetServers, TheSlowerBodyHoldingTheMostForItsPaceGivesWayWhenNoneHasStalled) {
  testing::TestClock::movable();
  constexpr size_t kStep = 17 * 1024;
  const size_t received = budget_->body_bytes_received();
  testing::RawConnection large(budgeted_.port());
  ASSERT_TRUE(large.send(h1_head(fields_of(next_id(), false), 900'000) +
                         std::string(300'000, 'l')));
  const std::string small_id = next_id();
  std::string small_whole =
      R"({"jsonrpc":"2.0","id":")" + small_id + R"(","method":"tools/list","params":{"pad":")";
  small_whole.append(200'000 - small_whole.size() - 3, 'p').append("\"}}");
  testing::RawConnection small(budgeted_.port());
  ASSERT_TRUE(small.send(h1_head(fields_of(small_id, false), small_whole.size()) +
                         small_whole.substr(0, 100'000)));
  size_t small_sent = 100'000;
  uint64_t expected = received + 400'000;
  ASSERT_TRUE(eventually([&] { return budget_->body_bytes_received() >= expected; }));
  for (int i = 0; i < 2; ++i) {
    testing::TestClock::advance(4500ms);
    ASSERT_TRUE(large.send(std::string(kStep, 'l')));
    ASSERT_TRUE(small.send(small_whole.substr(small_sent, kStep)));
    small_sent += kStep;
    expected += 2 * kStep;
    ASSERT_TRUE(eventually([&] { return budget_->body_bytes_received() >= expected; }));
  }
  // 9 s on, each has had 34 KiB in the last 5 s: not stalled, but slower than the call.
  ASSERT_LT(budget_->held(), budget_->limit());
  const size_t pad = budget_->limit() - budget_->held();
  budget_->take(pad);
  const std::string id = next_id();
  check(exchange(budgeted_, false, fields_of(id, true), body_of(id, true, 2000), Send::Apart),
        Expect::Answered, id, true, "a call that needs room");
  budget_->give(pad);
  const std::string ended = large.read_until(testing::whole_reply, 10s);
  EXPECT_EQ(ended.rfind("HTTP/1.1 408 ", 0), 0u) << ended;
  ASSERT_TRUE(small.send(small_whole.substr(small_sent)));
  const std::string reply = small.read_until(testing::whole_reply, 10s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply.substr(0, 300);
  EXPECT_EQ(upstream_->received(small_id).size(), 1u);
}

// A body that would build far more than its size gives way to a call that builds less, however
// young and fast it is: 300 KB of nested arrays just sent, over either protocol, and a governed
// call of plain members whose first read waits, with the budget spent. Too young to be judged for
// its pace, the costly body would otherwise keep the call out. It is refused as for a spent
// budget (HTTP/1.1: 503, the connection closed; h2c: its stream reset), not as a slow one.
TEST_F(RequestBudgetServers, ACostlyBodyGivesWayToACallThatBuildsLessHoweverYoung) {
  constexpr size_t kCostly = 300'000;
  for (const bool costly_h2 : {false, true}) {
    SCOPED_TRACE(costly_h2 ? "costly over h2c" : "costly over http/1.1");
    const uint64_t received = budget_->body_bytes_received();
    std::optional<testing::RawConnection> costly_h1;
    std::optional<testing::H2Client> costly_h2c;
    int32_t costly_sid = 0;
    if (costly_h2) {
      costly_h2c.emplace(budgeted_.port());
      costly_sid = costly_h2c->submit("/mcp", fields_of(next_id(), true),
                                      std::string(kCostly, '['), false);
      costly_h2c->pump([&] { return budget_->body_bytes_received() >= received + kCostly; }, 10s);
    } else {
      costly_h1.emplace(budgeted_.port());
      ASSERT_TRUE(costly_h1->send(h1_head(fields_of(next_id(), true), 3 * kCostly) +
                                  std::string(kCostly, '[')));
    }
    ASSERT_TRUE(eventually([&] { return budget_->body_bytes_received() >= received + kCostly; }));
    ASSERT_LT(budget_->held(), budget_->limit());
    const size_t pad = budget_->limit() - budget_->held();
    budget_->take(pad);
    const std::string id = next_id();
    check(exchange(budgeted_, false, fields_of(id, true), body_of(id, true, 2000), Send::Apart),
          Expect::Answered, id, true, "a call of plain members that needs room");
    budget_->give(pad);
    if (costly_h2) {
      costly_h2c->pump([&] { return costly_h2c->stream(costly_sid).closed; }, 10s);
      EXPECT_EQ(costly_h2c->stream(costly_sid).error_code, uint32_t{NGHTTP2_REFUSED_STREAM});
      EXPECT_EQ(costly_h2c->stream(costly_sid).status, 0);
    } else {
      const std::string reply = costly_h1->read_until(testing::whole_reply, 10s);
      EXPECT_NE(reply.find("-32001"), std::string::npos) << reply;
      EXPECT_NE(reply.find("connection: close\r\n"), std::string::npos) << reply;
      costly_h1->read_until([](const std::string&) { return false; }, 10s);
      EXPECT_TRUE(costly_h1->closed());
    }
  }
}

// An upload's pace runs from its body's first byte, not from its head: a client that paused
// 3 s after its head, or waited for 100 Continue, then sends its body at once, takes the room
// of a body far slower than it (17 KiB every 4.5 s of the server's clock: 34 KiB in the last
// 5 s), which gives way (408), and is relayed. Over the 3 s since its head its first read would
// show 27 KB per 5 s, and a client asking first none at all: either would be refused.
TEST_F(RequestBudgetServers, AnUploadShowsItsPaceFromItsBodysFirstByteNotItsHead) {
  testing::TestClock::movable();
  constexpr size_t kStep = 17 * 1024;
  for (const bool asks : {false, true}) {
    SCOPED_TRACE(asks ? "waiting for 100 Continue" : "pausing 3 s after its head");
    uint64_t expected = budget_->body_bytes_received() + 300'000;
    testing::RawConnection slow(budgeted_.port());
    ASSERT_TRUE(slow.send(h1_head(fields_of(next_id(), false), 900'000) +
                          std::string(300'000, 's')));
    ASSERT_TRUE(eventually([&] { return budget_->body_bytes_received() >= expected; }));
    const std::string id = next_id();
    std::string whole =
        R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/list","params":{"pad":")";
    whole.append(200'000 - whole.size() - 3, 'p').append("\"}}");
    std::string head = h1_head(fields_of(id, false), whole.size());
    if (asks) head.insert(head.size() - 2, "expect: 100-continue\r\n");
    testing::RawConnection upload(budgeted_.port());
    auto step = [&] {
      ASSERT_TRUE(slow.send(std::string(kStep, 's')));
      expected += kStep;
      ASSERT_TRUE(eventually([&] { return budget_->body_bytes_received() >= expected; }));
    };
    testing::TestClock::advance(4500ms);
    step();
    if (asks) {
      testing::TestClock::advance(4500ms);
    } else {
      // The head at 6 s, its body after the slow body's step at 9 s.
      testing::TestClock::advance(1500ms);
      ASSERT_TRUE(upload.send(head));
      ASSERT_TRUE(eventually([&] { return upload.peer_has_read(); }));
      testing::TestClock::advance(3000ms);
    }
    step();
    // Spent: the upload's next byte (its head's, or its body's first read) passes it.
    ASSERT_LT(budget_->held(), budget_->limit());
    const size_t pad = budget_->limit() - budget_->held();
    budget_->take(pad);
    if (asks) {
      ASSERT_TRUE(upload.send(head));
      const std::string asked =
          upload.read_until([](const std::string& r) { return r.find("\r\n\r\n") != r.npos; }, 10s);
      ASSERT_EQ(asked, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    ASSERT_TRUE(upload.send(whole));
    const std::string reply = upload.read_until(testing::whole_reply, 10s);
    budget_->give(pad);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply.substr(0, 300);
    EXPECT_EQ(upstream_->received(id).size(), 1u);
    const std::string ended = slow.read_until(testing::whole_reply, 10s);
    EXPECT_EQ(ended.rfind("HTTP/1.1 408 ", 0), 0u) << ended;
  }
}

// A connection's unfinished h2 bodies count, small ones too: once they have taken the budget to
// its limit, each that grows further, with no body old enough to give way, is reset
// (REFUSED_STREAM) and gives its bytes back. What stays held is within the budget, whatever the
// number of streams, and calls that come whole with their head still pass.
TEST_F(RequestBudgetServers, UnfinishedH2BodiesPastTheBudgetAreRefused) {
  constexpr int kStreams = 24;  // with 60 KB each, well past the budget
  constexpr size_t kEach = 60'000;
  auto hog = std::make_unique<testing::H2Client>(budgeted_.port());
  std::vector<int32_t> sids;
  for (int i = 0; i < kStreams; ++i) {
    sids.push_back(
        hog->submit("/mcp", fields_of(next_id(), false), std::string(kEach, 'x'), false));
  }
  size_t most = 0;
  hog->pump(
      [&] {
        most = std::max(most, budget_->held());
        return hog->data_sent() == kStreams * kEach ||
               std::all_of(sids.begin(), sids.end(),
                           [&](int32_t sid) { return hog->stream(sid).closed; });
      },
      10s);
  ASSERT_TRUE(hog->ping());
  int reset = 0;
  for (int32_t sid : sids) {
    const auto& st = hog->stream(sid);
    if (!st.closed) continue;
    EXPECT_EQ(st.error_code, uint32_t{NGHTTP2_REFUSED_STREAM}) << sid;
    EXPECT_EQ(st.status, 0) << sid;
    ++reset;
  }
  EXPECT_GT(reset, 0);
  EXPECT_LE(budget_->held(), budget_->limit()) << "the kept bodies are within the budget";
  // Sampled by the client: at most a read and a buffer's doubling past it (a few tens of KiB),
  // not a body per stream.
  EXPECT_LE(most, budget_->limit() + 128 * 1024);
  EXPECT_FALSE(hog->closed());

  std::string id = next_id();
  budget_->take(budget_->limit());
  check(exchange(budgeted_, true, fields_of(id, true), body_of(id, true, 1000), Send::Whole),
        Expect::Answered, id, true, "small call, whole, beside them");
  id = next_id();
  check(exchange(budgeted_, false, fields_of(id, true), body_of(id, true, 1000), Send::Whole),
        Expect::Answered, id, true, "small call, whole, over http/1.1");
  budget_->give(budget_->limit());
  hog.reset();  // TearDown: the budget is back at zero
}

// Small bodies that wait for more bytes, over either protocol, once a small budget is spent:
// refused while nothing may give way (the one that holds it is too young to judge), and given
// room by it once it has stalled, without waiting for a large call to ask. A small call that
// comes whole with its head passes throughout.
TEST_F(RequestBudgetServers, ASmallWaitingBodyIsRefusedUnlessAStalledOneGivesWay) {
  testing::TestClock::movable();
  constexpr size_t kStalled = 300'000;
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "http/1.1");
    // The hog: a body of 300 KB that then stops, on the same protocol.
    const uint64_t received = budget_->body_bytes_received();
    std::optional<testing::RawConnection> hog_h1;
    std::optional<testing::H2Client> hog_h2;
    int32_t hog_sid = 0;
    if (h2) {
      hog_h2.emplace(budgeted_.port());
      hog_sid = hog_h2->submit("/mcp", fields_of(next_id(), false), std::string(kStalled, 's'),
                               false);
      hog_h2->pump([&] { return budget_->body_bytes_received() >= received + kStalled; }, 10s);
    } else {
      hog_h1.emplace(budgeted_.port());
      ASSERT_TRUE(hog_h1->send(h1_head(fields_of(next_id(), false), kStalled + 1) +
                               std::string(kStalled, 's')));
    }
    ASSERT_TRUE(eventually([&] { return budget_->body_bytes_received() >= received + kStalled; }));
    ASSERT_LT(budget_->held(), budget_->limit());
    const size_t pad = budget_->limit() - budget_->held();
    budget_->take(pad);  // the budget at its limit: any byte more passes it

    for (const bool governed : {true, false}) {
      std::string id = next_id();
      check(exchange(budgeted_, h2, fields_of(id, governed), body_of(id, governed, 2000),
                     Send::Partly),
            h2 ? Expect::RefusedStream : governed ? Expect::FailClosedUnread : Expect::Busy503Unread,
            id, governed, "a small waiting body while the hog is too young to judge");
      id = next_id();
      check(exchange(budgeted_, h2, fields_of(id, governed), body_of(id, governed, 2000),
                     Send::Whole),
            Expect::Answered, id, governed, "a small body whole with its head");
    }
    EXPECT_FALSE(h2 ? hog_h2->stream(hog_sid).closed : hog_h1->closed());

    testing::TestClock::advance(6s);
    // Over HTTP/1.1 the first half of the body comes with the head, the rest once that has been
    // read; over h2c 60 KB in as many frames and reads as it takes.
    std::string id = next_id();
    check(exchange(budgeted_, h2, fields_of(id, true), body_of(id, true, h2 ? 60'000 : 2000),
                   Send::Apart),
          Expect::Answered, id, true, "a small waiting body once the hog has stalled");
    budget_->give(pad);
    if (h2) {
      hog_h2->pump([&] { return hog_h2->stream(hog_sid).closed; }, 10s);
      EXPECT_EQ(hog_h2->stream(hog_sid).error_code, uint32_t{NGHTTP2_REFUSED_STREAM});
    } else {
      const std::string reply = hog_h1->read_until(testing::whole_reply, 10s);
      EXPECT_EQ(reply.rfind("HTTP/1.1 408 ", 0), 0u) << reply;
    }
  }
}

// An unfinished head counts what it really takes and gives way as a waiting body does: over
// HTTP/1.1 the buffer it arrives in, over h2c what the library holds for a header block still
// arriving (a field's buffer, which it takes at the length the field declares). With the budget
// spent, a second one that waits is refused while the first is too young to judge; once the
// first has stalled it gives way to a call that needs room. A head refused or ended closes its
// HTTP/1.1 connection without an answer, and ends its h2c connection with GOAWAY.
TEST_F(RequestBudgetServers, AnUnfinishedHeadCountsAndGivesWayAsAWaitingBody) {
  testing::TestClock::movable();
  constexpr size_t kHead = 40'000;  // HTTP/1.1: bytes sent of the head; h2c: one field's length
  struct Head {
    std::optional<testing::RawConnection> h1;
    std::optional<testing::RawH2> h2;
  };
  auto start = [](Head& head, bool h2) {
    if (!h2) {
      head.h1.emplace(budgeted_.port());
      ASSERT_TRUE(head.h1->send("POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\nx-pad: " +
                                std::string(kHead, 'p')));
      return;
    }
    head.h2.emplace(budgeted_.port());
    std::string block;
    const Fields pseudo = {
        {":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", "/mcp"}};
    for (const auto& [n, v] : pseudo) block += testing::hpack_literal(false, n, v);
    // A literal field whose value declares kHead bytes, of which two come; no END_HEADERS.
    block += testing::hpack_int(0x00, 4, 0) + testing::hpack_int(0, 7, 5) + "x-pad" +
             testing::hpack_int(0, 7, kHead) + "pp";
    ASSERT_TRUE(head.h2->send(testing::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_NONE, 1, block)));
  };
  auto check_ended = [](Head& head, bool h2, const char* label) {
    SCOPED_TRACE(label);
    if (h2) {
      head.h2->read_until([] { return false; }, 10s);
      EXPECT_EQ(head.h2->goaway(), uint32_t{NGHTTP2_ENHANCE_YOUR_CALM});
      EXPECT_EQ(head.h2->goaway_last(), 0);
      EXPECT_TRUE(head.h2->closed());
    } else {
      EXPECT_EQ(head.h1->read_until([](const std::string&) { return false; }, 10s), "");
      EXPECT_TRUE(head.h1->closed());
    }
  };
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "http/1.1");
    const size_t before = budget_->held();
    Head first;
    start(first, h2);
    ASSERT_TRUE(eventually([&] { return budget_->held() >= before + kHead; }))
        << budget_->held() - before;
    const size_t held = budget_->held();
    ASSERT_LT(held, budget_->limit());
    const size_t pad = budget_->limit() - held;
    budget_->take(pad);  // any byte more passes it

    Head second;
    start(second, h2);
    check_ended(second, h2, "a second head, waiting while the first is too young to judge");
    EXPECT_TRUE(eventually([&] { return budget_->held() == held + pad; }));

    testing::TestClock::advance(kStallWindow + 1s);
    const std::string id = next_id();
    check(exchange(budgeted_, false, fields_of(id, true), body_of(id, true, 2000), Send::Apart),
          Expect::Answered, id, true, "a call that needs room once the first head has stalled");
    budget_->give(pad);
    check_ended(first, h2, "the first head, stalled");
  }
}

// Whole h2 heads waiting for their bodies, each decoded at about 53 KB from a few bytes that name
// one table entry again and again: the connection's oldest may wait, as an HTTP/1.1 head may; the
// others are refused (REFUSED_STREAM) when they find the budget past the heads' share, so that
// they cannot hold memory past it. The one kept is answered once its body comes.
TEST_F(RequestBudgetServers, WholeH2HeadsWaitingForTheirBodiesAreHeldToTheHeadsShare) {
  constexpr int kStreams = 40;
  const std::string id = next_id();
  const std::string body = body_of(id, false, 2000);
  std::string head;
  const Fields pseudo = {
      {":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", "/mcp"}};
  for (const auto& [n, v] : pseudo) head += testing::hpack_literal(false, n, v);
  for (const auto& [n, v] : fields_of(id, false)) head += testing::hpack_literal(false, n, v);
  std::string frames;
  for (int i = 0; i < kStreams; ++i) {
    std::string block = head;
    if (i == 0) block += testing::hpack_literal(true, "x-fill", std::string(4000, 'f'));
    block.append(13, '\xbe');  // index 62: the entry above, 4,038 bytes of the list each
    frames += testing::h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1 + 2 * i, block);
  }
  testing::RawH2 c(budgeted_.port());
  ASSERT_TRUE(c.send(frames));
  // Each head takes about 53 KB: the heads' share (7/8 of 1 MiB) holds 17 at most.
  auto refused = [&] {
    int n = 0;
    for (int i = 1; i < kStreams; ++i) {
      n += c.stream(1 + 2 * i).reset == std::optional<uint32_t>(NGHTTP2_REFUSED_STREAM);
    }
    return n;
  };
  c.read_until([&] { return refused() >= kStreams - 1 - 17; }, 10s);
  ASSERT_GE(refused(), kStreams - 1 - 17);
  EXPECT_LE(budget_->held(), budget_->limit());
  EXPECT_FALSE(c.stream(1).reset) << "the oldest is let wait for its body";

  ASSERT_TRUE(c.send_data(1, body));
  c.read_until([&] { return c.done(1); }, 10s);
  EXPECT_EQ(c.stream(1).status, 200);
  EXPECT_NE(c.stream(1).body.find(testing::TestUpstream::kOkBody), std::string::npos);
}

// A governed call small enough to be read on its connection's loop counts too, once its tree
// outgrows its arena's first block, with the engine's copy of it, until the engine lets go of
// it: 8 KB of arrays 100 deep, in one read, make a tree of 4,000 arrays, a node for every two
// bytes, that would otherwise wait for the engine outside any bound.
TEST_F(RequestBudgetServers, ASmallCallsTreeCountsUntilTheEngineLetsGoOfIt) {
  struct Restore {
    ~Restore() { runtime_->let_go(); }
  } restore;
  const std::string id = next_id();
  std::string chains;
  for (int i = 0; i < 40; ++i) {
    if (i > 0) chains += ',';
    chains += std::string(100, '[') + "1" + std::string(100, ']');
  }
  const std::string body = R"({"jsonrpc":"2.0","id":")" + id +
                           R"(","method":"tools/call","params":{"name":"hold","arguments":{"a":[)" +
                           chains + "]}}}";
  ASSERT_LT(body.size(), size_t{16 * 1024}) << "it comes in one read";
  Fields fields = fields_of(id, true);
  fields.back().second = "hold";  // mcp-name
  runtime_->hold();
  const size_t before = budget_->held();
  testing::RawConnection c(budgeted_.port());
  ASSERT_TRUE(c.send(h1_head(fields, body.size()) + body));
  ASSERT_TRUE(eventually([&] { return engine_asked(id); }));
  // Each array of one element takes 32 bytes of the arena, and the engine's copy counts half as
  // much again.
  constexpr size_t kLeast = 4000 * 32 * 5 / 2;
  EXPECT_GE(budget_->held(), before + kLeast) << "while the engine decides";
  runtime_->let_go();
  const std::string reply = c.read_until(testing::whole_reply, 10s);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply.substr(0, 300);
  EXPECT_TRUE(eventually([&] { return budget_->held() == before; }))
      << "still held: " << budget_->held() - before;
}

// A tree is built only as far as it could be admitted: while the large place is held it stops
// within the heavy calls' part of the share and its call waits, holding its body and building
// nothing; once the place is free it is built there, and cut at the whole budget, past which no
// wait could admit it: it is refused at once, with its id, and audited.
TEST_F(RequestBudgetServers, ATreeThatCouldNotBeAdmittedIsCutShortWhileItIsBuilt) {
  struct Restore {
    ~Restore() { runtime_->let_go(); }
  } restore;
  // 100 KB of chains of arrays 100 deep: a tree of over 2 MB, twice the budget.
  std::string chains;
  while (chains.size() < 100'000) {
    if (!chains.empty()) chains += ',';
    chains += std::string(100, '[') + "1" + std::string(100, ']');
  }
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "HTTP/1.1");
    testing::RawConnection a(budgeted_.port());
    ASSERT_NO_FATAL_FAILURE(hold_the_large_place(a));

    const std::string id = next_id();
    const std::string body = R"({"jsonrpc":"2.0","id":")" + id +
                             R"(","method":"tools/call","params":{"name":"allow","arguments":{"a":[)" +
                             chains + "]}}}";
    const size_t before = budget_->held();
    budget_->reset_peak();
    std::future<Seen> seen = std::async(std::launch::async, [&] {
      return exchange(budgeted_, h2, fields_of(id, true), body, Send::Whole);
    });
    ASSERT_TRUE(eventually([&] { return budget_->whole_waiting() == 1; })) << "it waits";
    EXPECT_LT(budget_->peak() - before, 2 * body.size() + budget_->heavy_share())
        << "the tree was built past the heavy calls' part of the share";
    runtime_->let_go();
    check(seen.get(), Expect::FailClosedAudited, id, true, "refused once it is built past the budget");
    // Its body, and what a tree is built of before it is cut (a step of the budget's counting).
    EXPECT_LT(budget_->peak() - before, 2 * body.size() + budget_->limit() + 128 * 1024)
        << "the tree was built past the budget";
    const std::string reply = a.read_until(testing::whole_reply, 10s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply.substr(0, 300);
  }
}

// A call that waits for room builds nothing and holds its body; once its time has passed it is
// refused with its id and its audit record, and a client that leaves takes its call out of the
// waiting room at once.
TEST_F(RequestBudgetServers, ACallWaitingForRoomIsRefusedWithItsIdOnceItsTimeHasPassed) {
  struct Restore {
    ~Restore() { runtime_->let_go(); }
  } restore;
  testing::TestClock::movable();
  // Past the heavy calls' part of the share: it needs the large place.
  auto waiting_body = [](const std::string& id) {
    return R"({"jsonrpc":"2.0","id":")" + id +
           R"(","method":"tools/call","params":{"name":"allow","arguments":{"s":")" +
           std::string(70'000, 'x') + R"("}}})";
  };
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "HTTP/1.1");
    testing::RawConnection a(budgeted_.port());
    ASSERT_NO_FATAL_FAILURE(hold_the_large_place(a));

    // A client that leaves takes its call out of the waiting room.
    {
      const std::string gone = next_id();
      const std::string body = waiting_body(gone);
      testing::RawConnection c(budgeted_.port());
      ASSERT_TRUE(c.send(h1_head(fields_of(gone, true), body.size()) + body));
      ASSERT_TRUE(eventually([&] { return budget_->whole_waiting() == 1; }));
    }
    EXPECT_TRUE(eventually([&] { return budget_->whole_waiting() == 0; }));

    const std::string id = next_id();
    std::future<Seen> seen = std::async(std::launch::async, [&] {
      return exchange(budgeted_, h2, fields_of(id, true), waiting_body(id), Send::Whole);
    });
    ASSERT_TRUE(eventually([&] { return budget_->whole_waiting() == 1; })) << "it waits";
    testing::TestClock::advance(10s);
    check(seen.get(), Expect::FailClosedAudited, id, true, "refused once its time has passed");
    EXPECT_EQ(budget_->whole_waiting(), 0u);
    runtime_->let_go();
    EXPECT_FALSE(a.read_until(testing::whole_reply, 10s).empty());
  }
}

// A large call gives back its room in the whole requests' share once its decision is delivered,
// not when the engine lets go of its tree: one client's large calls, one after another on one
// connection, are each relayed, however late the engine frees the last one's tree.
TEST_F(RequestBudgetServers, AConnectionsNextLargeCallNeverWaitsForItsLastOnesMemory) {
  struct Restore {
    ~Restore() { runtime_->let_requests_go(); }
  } restore;
  runtime_->keep_requests();
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "HTTP/1.1");
    std::unique_ptr<testing::H2Client> h2c;
    std::unique_ptr<testing::RawConnection> h1;
    if (h2) {
      h2c = std::make_unique<testing::H2Client>(budgeted_.port());
    } else {
      h1 = std::make_unique<testing::RawConnection>(budgeted_.port());
    }
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      const std::string id = next_id();
      // Its body, its tree and the engine's copy take some 280 KB: past the heavy calls' part of
      // the share, in the large place, but two of them fit in the budget.
      const std::string body = R"({"jsonrpc":"2.0","id":")" + id +
                               R"(","method":"tools/call","params":{"name":"allow","arguments":)" +
                               R"({"s":")" + std::string(70'000, 'x') + R"("}}})";
      Seen seen;
      if (h2) {
        const int32_t sid = h2c->submit("/mcp", fields_of(id, true), body, true);
        h2c->pump([&] { return h2c->stream(sid).closed; }, 10s);
        seen.status = h2c->stream(sid).status;
        seen.body = h2c->stream(sid).body;
      } else {
        ASSERT_TRUE(h1->send(h1_head(fields_of(id, true), body.size()) + body));
        const std::string reply = h1->read_until(testing::whole_reply, 10s);
        seen.status = reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
        if (const size_t end = reply.find("\r\n\r\n"); end != std::string::npos) {
          seen.body = reply.substr(end + 4);
        }
      }
      check(seen, Expect::Answered, id, true, "relayed");
      ASSERT_TRUE(eventually([&] { return runtime_->replied(id); }));
    }
    runtime_->let_requests_go();
    ASSERT_TRUE(eventually([&] { return budget_->held() == 0; }));
    runtime_->keep_requests();
  }
}

// Bytes an HTTP/1.1 client sends ahead while its call is answered are not read: what came in
// the same read as the call is kept, outside the budget, and the rest waits in the socket,
// however much the client sends, so that no number of such clients keeps another request's body
// out. Nothing of them is lost: the next request is answered once the reply is out.
TEST_F(RequestBudgetServers, BytesSentAheadOfAReplyWaitInTheSocketOutsideTheBudget) {
  struct Restore {
    ~Restore() { runtime_->let_go(); }
  } restore;
  runtime_->hold();
  const std::string held = next_id();
  const auto [held_fields, held_body] = held_call(held);
  const std::string next = next_id();
  const std::string next_body = body_of(next, false, 50'000);
  const std::string ahead = h1_head(fields_of(next, false), next_body.size()) + next_body;
  constexpr size_t kWithCall = 1000;  // in the same send, and read, as the call

  testing::RawConnection c(budgeted_.port());
  const size_t before = budget_->held();
  ASSERT_TRUE(c.send(h1_head(held_fields, held_body.size()) + held_body +
                     ahead.substr(0, kWithCall)));
  ASSERT_TRUE(eventually([&] { return engine_asked(held); }));
  ASSERT_TRUE(c.peer_has_read()) << "the call and what came with it are read";
  EXPECT_EQ(budget_->held(), before) << "what came with the call counts in no budget";
  ASSERT_TRUE(c.send(ahead.substr(kWithCall)));
  ASSERT_TRUE(eventually([&] { return c.peer_has_received(); }));
  // Nothing tells of a read that is not made: a second is given to one that must not come.
  EXPECT_FALSE(eventually(
      [&] {
        const auto unread = c.peer_unread();
        return unread && *unread < ahead.size() - kWithCall;
      },
      1s))
      << "read while the call is decided";
  EXPECT_EQ(budget_->held(), before);

  runtime_->let_go();
  // Both relayed, each answered with the upstream's body.
  auto answers = [](const std::string& r) {
    size_t n = 0;
    for (size_t at = r.find(testing::TestUpstream::kOkBody); at != std::string::npos;
         at = r.find(testing::TestUpstream::kOkBody, at + 1)) {
      ++n;
    }
    return n;
  };
  const std::string replies =
      c.read_until([&](const std::string& r) { return answers(r) == 2; }, 10s);
  EXPECT_EQ(answers(replies), 2u) << replies;
  EXPECT_EQ(upstream_->received(held).size(), 1u);
  ASSERT_EQ(upstream_->received(next).size(), 1u) << replies;
  EXPECT_EQ(upstream_->received(next)[0].body, next_body);
}

// Over h2c, what a client sends on other streams while its call is in hand waits as the HTTP/1.1
// client's pipelined bytes do: its flow control stops it at the connection's window, not at its
// bodies' ends. The wait is the server's, so the body limit does not cut it short; once the
// call is answered, the rest arrives and is answered.
TEST_F(RequestBudgetServers, H2BodiesBesideACallInHandWaitWithinTheConnectionsWindow) {
  struct Restore {
    ~Restore() { runtime_->let_go(); }
  } restore;
  testing::TestClock::movable();
  runtime_->hold();
  const std::string held = next_id();
  const auto [held_fields, held_body] = held_call(held);
  const std::string next = next_id();
  const std::string next_body = body_of(next, false, 100'000);  // past the window

  testing::H2Client c(budgeted_.port());
  const int32_t held_sid = c.submit("/mcp", held_fields, held_body);
  c.pump([&] { return engine_asked(held); }, 10s);
  ASSERT_TRUE(engine_asked(held));
  const size_t before = c.data_sent();
  const int32_t next_sid = c.submit("/mcp", fields_of(next, false), next_body);
  ASSERT_TRUE(c.ping_until_settled([&] { return c.data_sent(); }));
  const size_t ahead = c.data_sent() - before;
  EXPECT_GT(ahead, 0u);
  EXPECT_LE(ahead, size_t{kConnectionWindow}) << "sent beside the call in hand";
  EXPECT_FALSE(c.stream(next_sid).closed);

  testing::TestClock::advance(ConnectionTimeouts{}.body + 1s);
  // Nothing tells of a close that is not made: a second is given to one that must not come.
  c.pump([&] { return c.closed(); }, 1s);
  ASSERT_FALSE(c.closed()) << "ended for the body limit while the server held it back";

  runtime_->let_go();
  c.pump([&] { return c.stream(held_sid).closed && c.stream(next_sid).closed; }, 10s);
  EXPECT_EQ(c.stream(held_sid).status, 200);
  EXPECT_EQ(c.stream(next_sid).status, 200);
  EXPECT_EQ(c.data_sent() - before, next_body.size());
  ASSERT_EQ(upstream_->received(next).size(), 1u);
  EXPECT_EQ(upstream_->received(next)[0].body, next_body);
}

// The warning for a refusal at a connection's share of the upstream slots names that share and
// the connection's count, not the process-wide cap.
TEST_F(RequestBudgetServers, ARefusalAtAConnectionsShareLogsTheShareAndItsCount) {
  testing::TestClock::advance(11s);  // past the interval of the last warning
  testing::H2Client hog(sixteen_.port());
  std::vector<int32_t> holders;
  for (int i = 0; i < 8; ++i) {
    Fields f = fields_of(next_id(), false);
    f.emplace_back("x-mode", "endless");
    holders.push_back(hog.submit("/mcp", f, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  }
  hog.pump(
      [&] {
        return std::all_of(holders.begin(), holders.end(),
                           [&](int32_t sid) { return hog.stream(sid).status != 0; });
      },
      10s);
  for (int32_t sid : holders) ASSERT_EQ(hog.stream(sid).status, 200) << sid;
  const size_t events_before = capture().events().size();
  const int32_t refused = hog.submit("/mcp", fields_of(next_id(), false),
                                     R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  hog.pump([&] { return hog.stream(refused).closed; }, 10s);
  EXPECT_EQ(hog.stream(refused).status, 503);
  const auto events = capture().events();
  std::vector<CapturedEvent> warnings;
  for (size_t i = events_before; i < events.size(); ++i) {
    if (events[i].field("message") == "upstream request limit reached" &&
        events[i].field("upstream") == "sixteen-up") {
      warnings.push_back(events[i]);
    }
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("connection_share"), "8");
  EXPECT_EQ(warnings[0].field("connection_in_flight"), "8");
  EXPECT_EQ(warnings[0].field("limit"), "") << "the cap was not what refused it";
}

}  // namespace
}  // namespace qv::pep
