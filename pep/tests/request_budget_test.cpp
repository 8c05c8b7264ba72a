// The request budget: what counts in it (leases, held bodies, parsed trees), and end to end,
// what a client gets when the budget or the pool's waiting room is spent, over HTTP/1.1 and h2c:
// a governed call fails closed as with a full engine queue, anything else gets 503, and an h2
// stream whose body would pass the budget is refused. Every test ends with the budget back at
// zero. Also: a client that ends its side during a relayed reply frees its upstream request.
#include "pep/request_budget.h"
#include "pep/server.h"
#include "pep/tests/test_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <boost/json.hpp>

#include <csignal>
#include <thread>

namespace qv::pep {
namespace {

using namespace std::chrono_literals;
using testing::capture;
using testing::eventually;
using testing::Pep;
using testing::start_pep;
using Fields = std::vector<std::pair<std::string, std::string>>;

// ---- what counts --------------------------------------------------------------------------------

TEST(RequestBudget, LeasesAndHeldBodiesCountUntilTheirLastHolderLetsGo) {
  auto budget = std::make_shared<RequestBudget>(1000);
  {
    BudgetLease lease(budget);
    lease.hold(600);
    EXPECT_EQ(budget->held(), 600u);
    EXPECT_FALSE(budget->over());
    lease.hold(1200);  // taken whatever the total, judged by the caller
    EXPECT_TRUE(budget->over());
    lease.hold(100);
    EXPECT_EQ(budget->held(), 100u);
    BudgetLease moved = std::move(lease);
    EXPECT_EQ(budget->held(), 100u) << "a move neither takes nor gives";
  }
  EXPECT_EQ(budget->held(), 0u);

  BudgetLease lease(budget);
  lease.hold(700);
  auto body = held_body(std::string(500, 'b'), std::move(lease));
  auto other_holder = body;
  body.reset();
  EXPECT_EQ(budget->held(), 700u);
  EXPECT_EQ(*other_holder, std::string(500, 'b'));
  other_holder.reset();
  EXPECT_EQ(budget->held(), 0u);
}

TEST(RequestBudget, AParsedTreeCountsWhatItTakesUntilItIsFreedOnAnyThread) {
  auto budget = std::make_shared<RequestBudget>();
  std::string text = "{";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":\"vvvvvvvvvvvvvvvvvvvv\"";
  }
  text += "}";
  auto tree = std::make_unique<boost::json::value>(boost::json::parse(text, budget->counted_storage()));
  // Every member costs more than its text: the tree takes at least the body's size.
  EXPECT_GE(budget->held(), text.size());
  std::thread([t = std::move(tree)]() mutable { t.reset(); }).join();
  EXPECT_EQ(budget->held(), 0u);
}

TEST(RequestBudget, ThePoolsWaitingRoomHasItsLimit) {
  RequestBudget budget(1000, 2);
  EXPECT_TRUE(budget.enter_pool_wait());
  EXPECT_TRUE(budget.enter_pool_wait());
  EXPECT_FALSE(budget.enter_pool_wait());
  budget.leave_pool_wait();
  EXPECT_TRUE(budget.enter_pool_wait());
  EXPECT_EQ(budget.pool_waiting(), 2u);
}

// ---- end to end ---------------------------------------------------------------------------------

class RequestBudgetServers : public ::testing::Test {
 protected:
  // Room for a few large calls: a body of 100 KB and its tree pass, one of 400 KB does not.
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
    // One upstream request at a time, and a limit on the exchange far beyond the test's wait.
    PepConfig one = config("one-slot-up", std::make_shared<RequestBudget>());
    one.max_upstream_requests = 1;
    one.upstream_timeout_ms = 120'000;
    start_pep(one_slot_, std::move(one), runtime_);
  }

  static void TearDownTestSuite() {
    std::raise(SIGINT);
    for (Pep* p : {&budgeted_, &no_waiting_room_, &one_slot_}) {
      if (p->thread.joinable()) p->thread.join();
      EXPECT_TRUE(p->result) << p->name << ": " << p->result.error();
    }
    delete upstream_;
    runtime_.reset();
    audit_.reset();
  }

  void TearDown() override {
    EXPECT_TRUE(eventually([] { return budget_->held() == 0 && no_waiting_->held() == 0; }))
        << "still held: " << budget_->held() << " and " << no_waiting_->held();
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
  // apart (over h2c, never); or its first 1000 bytes only (over HTTP/1.1, in the same read as
  // the head: a connection closed on unread bytes would be reset, and its reply lost).
  enum class Send { Whole, Apart, Partly };

  // Sends `body` as `send` says and waits for the answer.
  static Seen exchange(const Pep& pep, bool h2, const Fields& fields, const std::string& body,
                       Send send) {
    Seen seen;
    const size_t first = send == Send::Whole ? body.size() : 1000;
    if (h2) {
      testing::H2Client c(pep.port());
      const int32_t sid =
          c.submit("/mcp", fields, body.substr(0, first), send == Send::Whole);
      c.pump([&] { return c.stream(sid).closed; }, 10s);
      seen.status = c.stream(sid).status;
      seen.body = c.stream(sid).body;
      seen.reset = c.stream(sid).error_code;
      return seen;
    }
    testing::RawConnection c(pep.port());
    EXPECT_TRUE(c.send(h1_head(fields, body.size()) + body.substr(0, first)));
    if (send == Send::Apart) {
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
      testing::expect_engine_timeout_record(audit_lines(id));
    } else {
      EXPECT_TRUE(audit_lines(id).empty());
    }
  }

  static testing::TestUpstream* upstream_;
  static std::shared_ptr<testing::ScriptedRuntime> runtime_;
  static std::shared_ptr<AuditSink> audit_;
  static std::string audit_path_;
  static std::shared_ptr<RequestBudget> budget_, no_waiting_;
  static Pep budgeted_, no_waiting_room_, one_slot_;
};

testing::TestUpstream* RequestBudgetServers::upstream_ = nullptr;
std::shared_ptr<testing::ScriptedRuntime> RequestBudgetServers::runtime_;
std::shared_ptr<AuditSink> RequestBudgetServers::audit_;
std::string RequestBudgetServers::audit_path_;
std::shared_ptr<RequestBudget> RequestBudgetServers::budget_, RequestBudgetServers::no_waiting_;
Pep RequestBudgetServers::budgeted_{"budgeted"}, RequestBudgetServers::no_waiting_room_{"no-wait"},
    RequestBudgetServers::one_slot_{"one-slot"};

// Each case with a governed call and with a tools/list, over both protocols.
TEST_F(RequestBudgetServers, CallsBeyondTheBudgetOrTheWaitingRoomAreRefusedAtOnce) {
  enum class Room { Free, Spent };  // the budget as the call finds it
  struct Case {
    const char* label;
    bool no_waiting_room;
    Room room;
    size_t size;  // the body's size
    Send send;
    Expect governed, ungoverned, over_h2;  // over_h2: both kinds, over h2c, when not Answered
  } cases[] = {
      {"small, whole, budget spent", false, Room::Spent, 2000, Send::Whole, Expect::Answered,
       Expect::Answered, Expect::Answered},
      {"large, within the budget", false, Room::Free, 100'000, Send::Whole, Expect::Answered,
       Expect::Answered, Expect::Answered},
      // Over h2c, a stream whose body has not ended holds its bytes for as long as its client
      // likes; over HTTP/1.1, a small body costs no more than the connection's head may.
      {"small, apart from its head, budget spent", false, Room::Spent, 2000, Send::Apart,
       Expect::Answered, Expect::Answered, Expect::RefusedStream},
      {"large, budget spent", false, Room::Spent, 100'000, Send::Partly,
       Expect::FailClosedUnread, Expect::Busy503Unread, Expect::RefusedStream},
      {"declared past the budget", false, Room::Free, kLimit + 1000, Send::Partly,
       Expect::FailClosedUnread, Expect::Busy503Unread, Expect::Answered},
      {"its parsed tree past the budget", false, Room::Free, 400'000, Send::Whole,
       Expect::FailClosedAudited, Expect::Busy503Read, Expect::Answered},
      {"large, no room to wait for the pool", true, Room::Free, 100'000, Send::Whole,
       Expect::FailClosedUnread, Expect::Busy503Unread, Expect::Answered},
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
        if (h2 && c.over_h2 != Expect::Answered) expect = c.over_h2;
        check(seen, expect, id, governed, label);
        EXPECT_TRUE(eventually([&] { return budget->held() == 0; }))
            << label << ": still held " << budget->held();
      }
    }
  }
}

// A connection's unfinished h2 bodies count: once they have spent the budget, its further
// streams are refused, a small whole call on another connection still passes, and what they
// held comes back when their connection closes.
TEST_F(RequestBudgetServers, UnfinishedH2BodiesShareTheBudgetWithEveryOtherRequest) {
  constexpr int kStreams = 24;  // with 60 KB each, well past the budget
  constexpr size_t kEach = 60'000;
  auto hog = std::make_unique<testing::H2Client>(budgeted_.port());
  int kept = 0, refused = 0;
  // One stream after the other, each body sent whole (it fits the stream's window) but left
  // open: the server has taken it once the budget holds it, or has refused it.
  for (int i = 0; i < kStreams; ++i) {
    const size_t held_before = budget_->held();
    const int32_t sid =
        hog->submit("/mcp", fields_of(next_id(), false), std::string(kEach, 'x'), false);
    hog->pump([&] { return hog->stream(sid).closed || budget_->held() >= held_before + kEach; },
              10s);
    const auto& st = hog->stream(sid);
    if (st.closed) {
      EXPECT_EQ(st.error_code, uint32_t{NGHTTP2_REFUSED_STREAM}) << i;
      ++refused;
    } else {
      EXPECT_EQ(refused, 0) << "stream " << i << " kept after one was refused";
      ++kept;
    }
    EXPECT_LE(budget_->held(), kLimit + 64 * 1024) << "one frame past the budget at most";
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(refused, 0);

  const std::string id = next_id();
  const std::string small = body_of(id, true, 1000);
  check(exchange(budgeted_, true, fields_of(id, true), small, Send::Whole), Expect::Answered, id,
        true, "small call beside the unfinished bodies");
  hog.reset();  // TearDown: the budget is back at zero
}

// Ending its side is how many clients give up: during a relayed reply that never ends (an idle
// event stream), it stops the relay at once and frees its upstream request, which is the only
// one this server may have.
TEST_F(RequestBudgetServers, AClientThatEndsItsSideDuringARelayedReplyFreesItsUpstreamRequest) {
  const std::string id = next_id();
  testing::RawConnection c(one_slot_.port());
  const std::string body = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/list"})";
  Fields fields = fields_of(id, false);
  fields.emplace_back("x-mode", "endless");
  ASSERT_TRUE(c.send(h1_head(fields, body.size()) + body));
  const std::string started = c.read_until(
      [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }, 10s);
  ASSERT_EQ(started.rfind("HTTP/1.1 200 ", 0), 0u) << started;
  ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
  c.read_until([](const std::string&) { return false; }, 10s);
  EXPECT_TRUE(c.closed()) << "the relay goes on for a client that has gone";

  // The one upstream request is free again: the next request is relayed, not refused.
  Seen next;
  const std::string next_id_ = next_id();
  EXPECT_TRUE(eventually([&] {
    const std::string b = R"({"jsonrpc":"2.0","id":")" + next_id_ + R"(","method":"tools/list"})";
    next = exchange(one_slot_, false, fields_of(next_id_, false), b, Send::Whole);
    return next.status != 503;
  })) << next.body;
  EXPECT_EQ(next.status, 200) << next.body;
}

}  // namespace
}  // namespace qv::pep
