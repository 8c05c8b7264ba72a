// The process's bound on reply bytes held for clients: past it replies stop reading their
// upstream, and under its pressure a reply whose client has read nothing for a while is ended.
#include "pep/limits/reply_budget.h"
#include "pep/server/server.h"
#include "pep/limits/server_clock.h"
#include "pep/tests/test_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace qv::pep {
namespace {

using testing::capture;
using testing::CurlRequest;
using testing::Pep;
using testing::RawConnection;
using testing::start_pep;
using Bulk = testing::TestUpstream::Bulk;

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

size_t shed_warnings() {
  size_t n = 0;
  for (const auto& e : capture().events()) {
    n += e.field("message") == "reply memory limit reached: unread replies reset";
  }
  return n;
}

// A small bound, so that a few clients reach it: eight unread h2 streams or six HTTP/1.1
// connections hold more than it at their read-ahead.
constexpr size_t kLimit = 256 * 1024;

class PepServersReplyBudget : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    capture();
    const char* client = std::getenv("QV_TEST_UPSTREAM_CLIENT");
    upstream_ = new testing::TestUpstream();
    runtime_ = std::make_shared<testing::ScriptedRuntime>();
    PepConfig c("127.0.0.1:0", upstream_->url(), "reply-up");
    c.plain_http_upstream = client == nullptr || std::string(client) != "curl";
    c.max_upstream_requests = 64;
    c.reply_budget = budget_;
    start_pep(pep_, std::move(c), runtime_);
    // A bound of the default size, which a few replies leave plentiful, and an upstream timeout
    // shorter than a client's pause.
    PepConfig p("127.0.0.1:0", upstream_->url(), "patient-up");
    p.plain_http_upstream = c.plain_http_upstream;
    p.upstream_timeout_ms = 5000;
    p.reply_budget = std::make_shared<ReplyBudget>();
    start_pep(patient_, std::move(p), runtime_);
  }
  static void TearDownTestSuite() {
    std::raise(SIGINT);
    for (Pep* p : {&pep_, &patient_}) {
      if (p->thread.joinable()) p->thread.join();
      EXPECT_TRUE(p->result) << p->name << ": " << p->result.error();
    }
    delete upstream_;
    runtime_.reset();
  }
  void SetUp() override {
    testing::TestClock::movable();
    // What earlier tests' connections held is given back as they close.
    ASSERT_TRUE(eventually([] { return budget_->held() == 0; }));
  }

  static std::string next_id() {
    static int n = 0;
    // Built in place: g++ 12 at -O3 flags `"r" + std::to_string(...)` with a false -Wrestrict.
    std::string id = "r";
    id += std::to_string(::getpid());
    id += '-';
    id += std::to_string(++n);
    return id;
  }
  static std::string request(const std::string& id) {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/list"})";
  }
  static std::vector<std::pair<std::string, std::string>> fields(const std::string& id,
                                                                  size_t kib) {
    return {{"content-type", "application/json"},
            {"x-mode", "bulk-" + std::to_string(kib)},
            {"x-test-id", id}};
  }
  // A client that takes its `kib` KiB answer as it comes, over HTTP/1.1.
  static std::future<testing::HttpResult> read_answer(const std::string& id, size_t kib) {
    CurlRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(pep_.port()) + "/mcp";
    r.body = request(id);
    for (const auto& [n, v] : fields(id, kib)) r.headers.push_back(n + ": " + v);
    return std::async(std::launch::async, [r] { return testing::run_curl(r); });
  }

  static testing::TestUpstream* upstream_;
  static std::shared_ptr<testing::ScriptedRuntime> runtime_;
  static Pep pep_;
  static inline Pep patient_{"patient"};
  // The server's own bound, small so that a few clients reach it.
  static inline const std::shared_ptr<ReplyBudget> budget_ = std::make_shared<ReplyBudget>(kLimit);
};

testing::TestUpstream* PepServersReplyBudget::upstream_ = nullptr;
std::shared_ptr<testing::ScriptedRuntime> PepServersReplyBudget::runtime_;
Pep PepServersReplyBudget::pep_("reply");

// Clients that ask for 64 MiB answers and read nothing fill the bound and stop there: their
// upstreams are left holding the rest. A client that reads its answer waits for room; until the
// others have read nothing for kStallWindow none of them is ended. Then they are, as far as
// the reader needs room (h2: each stream reset, the connection kept; HTTP/1.1: the connection
// closed), the reader's answer comes whole, and every byte held goes back.
TEST_F(PepServersReplyBudget, StalledReadersGiveWayToAnActiveOne) {
  struct Case {
    const char* name;
    bool h2;
  };
  for (const Case c : {Case{"h2 streams whose windows stay shut", true},
                       Case{"HTTP/1.1 clients that read nothing", false}}) {
    SCOPED_TRACE(c.name);
    // Nothing may count as stalled before the test moves the clock, however slow the machine.
    std::optional<testing::TestClock::Frozen> frozen;
    frozen.emplace();
    const size_t warnings = shed_warnings();
    std::vector<std::string> stalled_ids;
    std::unique_ptr<testing::H2Client> h2;
    std::vector<std::unique_ptr<RawConnection>> h1;
    std::vector<int32_t> sids;
    constexpr size_t kHuge = 64 * 1024;  // KiB: more than sockets on loopback can take in
    if (c.h2) {
      h2 = std::make_unique<testing::H2Client>(pep_.port());
      nghttp2_settings_entry no_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
      nghttp2_submit_settings(h2->session(), NGHTTP2_FLAG_NONE, &no_window, 1);
      for (int i = 0; i < 8; ++i) {
        stalled_ids.push_back(next_id());
        sids.push_back(h2->submit("/mcp", fields(stalled_ids.back(), kHuge),
                                  request(stalled_ids.back())));
      }
    } else {
      for (int i = 0; i < 6; ++i) {
        stalled_ids.push_back(next_id());
        h1.push_back(std::make_unique<RawConnection>(pep_.port(), 4096));
        std::string head = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\n";
        for (const auto& [n, v] : fields(stalled_ids.back(), kHuge)) head += n + ": " + v + "\r\n";
        const std::string body = request(stalled_ids.back());
        ASSERT_TRUE(h1.back()->send(head + "content-length: " + std::to_string(body.size()) +
                                    "\r\n\r\n" + body));
      }
    }
    auto pump = [&](std::chrono::milliseconds d) {
      if (h2) {
        h2->pump_for(d);
      } else {
        std::this_thread::sleep_for(d);
      }
    };
    // The bound is reached, and the held bytes settle at it: one chunk per reply past it.
    auto& budget = *budget_;
    ASSERT_TRUE(eventually([&] {
      pump(std::chrono::milliseconds(20));
      return budget.full();
    }));
    size_t held = 0, last = 0;
    for (int still = 0; still < 10;) {
      pump(std::chrono::milliseconds(50));
      held = budget.held();
      still = held == last ? still + 1 : 0;
      last = held;
    }
    EXPECT_GE(held, kLimit);
    EXPECT_LE(held, kLimit + stalled_ids.size() * 64 * 1024);
    for (const auto& id : stalled_ids) {
      EXPECT_EQ(static_cast<int>(upstream_->bulk_outcome(id)), static_cast<int>(Bulk::Sending))
          << id << " held " << budget.held() << " pressed " << budget.pressed();
    }

    // A reader that takes its 4 MiB answer as it comes waits for room.
    const std::string reader = next_id();
    auto answer = read_answer(reader, 4096);
    ASSERT_TRUE(eventually([&] {
      pump(std::chrono::milliseconds(20));
      return budget.pressed();
    }));
    // Stalled for less than kStallWindow: nothing is ended, the reader waits.
    pump(std::chrono::milliseconds(300));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(shed_warnings(), warnings);
    for (const auto& id : stalled_ids) {
      EXPECT_EQ(static_cast<int>(upstream_->bulk_outcome(id)), static_cast<int>(Bulk::Sending))
          << id << " held " << budget.held() << " pressed " << budget.pressed();
    }

    // The clock runs again (the reader takes its answer as real time passes), then moves past
    // the stalled replies' limit.
    frozen.reset();
    testing::TestClock::advance(kStallWindow + std::chrono::seconds(1));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto got = answer.get();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body.size(), size_t{4096} * 1024);
    EXPECT_EQ(upstream_->bulk_outcome(reader), Bulk::Sent);
    EXPECT_GT(shed_warnings(), warnings);
    if (h2) {
      h2->pump([&] {
        for (int32_t sid : sids) {
          if (!h2->stream(sid).closed) return false;
        }
        return true;
      }, std::chrono::seconds(10));
      for (int32_t sid : sids) {
        EXPECT_TRUE(h2->stream(sid).closed) << sid;
        EXPECT_EQ(h2->stream(sid).error_code, uint32_t{NGHTTP2_CANCEL}) << sid;
      }
      EXPECT_FALSE(h2->closed());
    } else {
      // Each connection is a holder of its own: those closed are the ones the reader needed,
      // and their upstreams are let go at once.
      EXPECT_TRUE(eventually([&] {
        for (const auto& id : stalled_ids) {
          if (upstream_->bulk_outcome(id) == Bulk::Cut) return true;
        }
        return false;
      }));
    }
    // Every byte held goes back, and the upstreams of the replies ended are let go.
    h2.reset();
    h1.clear();
    EXPECT_TRUE(eventually([&] { return budget.held() == 0; })) << budget.held();
    for (const auto& id : stalled_ids) {
      EXPECT_TRUE(eventually([&] { return upstream_->bulk_outcome(id) == Bulk::Cut; })) << id;
    }
  }
}

// Under the bound's pressure a reader is judged by what it took: an h2 client that opens each
// stream's window by one byte every 4 s takes bytes all along, yet far fewer than kStallBytes
// in any kStallWindow, and its replies give way to a reader as if it took nothing.
TEST_F(PepServersReplyBudget, ReadersThatBarelyReadGiveWay) {
  static_assert(std::chrono::seconds(4) < kStallWindow);
  // The server's clock moves only by the rounds below: however slow the machine, each round is
  // 4 s to the server and the stall rule sees exactly the bytes taken in it.
  testing::TestClock::Frozen frozen;
  const size_t warnings = shed_warnings();
  testing::H2Client h2(pep_.port(), /*auto_window_update=*/false);
  nghttp2_settings_entry no_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
  nghttp2_submit_settings(h2.session(), NGHTTP2_FLAG_NONE, &no_window, 1);
  std::vector<int32_t> sids;
  for (int i = 0; i < 8; ++i) {
    const std::string id = next_id();
    sids.push_back(h2.submit("/mcp", fields(id, 64 * 1024), request(id)));
  }
  auto& budget = *budget_;
  auto heads = [&] {
    for (int32_t sid : sids) {
      if (h2.stream(sid).status == 0) return false;
    }
    return true;
  };
  h2.pump([&] { return budget.full() && heads(); }, std::chrono::seconds(20));
  ASSERT_TRUE(budget.full());
  for (int32_t sid : sids) ASSERT_EQ(h2.stream(sid).status, 200) << sid;

  auto answer = read_answer(next_id(), 4096);
  h2.pump([&] { return budget.pressed(); }, std::chrono::seconds(20));
  ASSERT_TRUE(budget.pressed());

  // Each stream is given one byte of window, and takes it, every 4 s of the server's clock
  // until the streams are reset. Judged by whether any byte moved, they would never stall.
  // The first byte is taken before the clock moves, by every stream that holds reply bytes:
  // those are the holders judged. (A stream may hold none: the budget can fill before its
  // upstream's first bytes are read, and then it waits for room with nothing to give.)
  auto taken = [&] {
    size_t n = 0;
    for (int32_t sid : sids) n += h2.stream(sid).body.size();
    return n;
  };
  for (int32_t sid : sids) nghttp2_submit_window_update(h2.session(), NGHTTP2_FLAG_NONE, sid, 1);
  ASSERT_TRUE(h2.ping_until_settled(taken));
  std::vector<int32_t> holders;
  for (int32_t sid : sids) {
    if (h2.stream(sid).body.size() == 1) holders.push_back(sid);
  }
  ASSERT_FALSE(holders.empty());
  // A round's 4 s pass only once every holder has taken the last round's byte or been reset:
  // the wait is for that, and its bound only stops a server that never answers.
  auto all_closed = [&] {
    for (int32_t sid : holders) {
      if (!h2.stream(sid).closed) return false;
    }
    return true;
  };
  for (size_t round = 2; round <= 8 && !all_closed(); ++round) {
    testing::TestClock::advance(std::chrono::seconds(4));
    for (int32_t sid : holders) {
      if (!h2.stream(sid).closed) {
        nghttp2_submit_window_update(h2.session(), NGHTTP2_FLAG_NONE, sid, 1);
      }
    }
    auto took = [&] {
      for (int32_t sid : holders) {
        if (!h2.stream(sid).closed && h2.stream(sid).body.size() < round) return false;
      }
      return true;
    };
    h2.pump(took, std::chrono::seconds(120));
    ASSERT_TRUE(took()) << "round " << round << ": a stream neither took its byte nor was reset";
  }
  // The resets the server sent after the last move of its clock.
  h2.pump(all_closed, std::chrono::seconds(120));
  for (int32_t sid : holders) {
    EXPECT_TRUE(h2.stream(sid).closed) << sid;
    EXPECT_EQ(h2.stream(sid).error_code, uint32_t{NGHTTP2_CANCEL}) << sid;
    EXPECT_LT(h2.stream(sid).body.size(), size_t{8}) << sid;
  }
  EXPECT_GT(shed_warnings(), warnings);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto got = answer.get();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.size(), size_t{4096} * 1024);
}

// Past half the bound a reply reads only its own read-ahead beyond what its client took: one
// unread h2 answer of 1 MiB reads far ahead while the server holds less than half its bound,
// and stops soon after, far short of the bound, where the budget would stop it.
TEST_F(PepServersReplyBudget, PastHalfTheBoundAReplyReadsOnlyItsReadAhead) {
  static_assert(kLimit / 2 + kReplyReadAhead < kLimit);
  const std::string id = next_id();
  testing::H2Client c(pep_.port());
  nghttp2_settings_entry no_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
  nghttp2_submit_settings(c.session(), NGHTTP2_FLAG_NONE, &no_window, 1);
  const int32_t sid = c.submit("/mcp", fields(id, 1024), request(id));
  auto held = [] { return budget_->held(); };
  c.pump([&] { return c.stream(sid).status != 0 && held() >= kLimit / 2; },
         std::chrono::seconds(20));
  ASSERT_EQ(c.stream(sid).status, 200);
  ASSERT_TRUE(c.ping_until_settled(held));
  EXPECT_GE(held(), kLimit / 2);
  EXPECT_LT(held(), kLimit / 2 + kReplyReadAhead);
}

// While the process holds little, a reply reads far ahead of a client that pauses: the upstream
// finishes at its own pace, and its timeout (5 s here) measures the upstream, not a client that
// pauses 8 s before it reads. Over h2 the client takes its first window and then reads nothing;
// over HTTP/1.1 its socket takes 16 KiB.
TEST_F(PepServersReplyBudget, APausingReaderKeepsItsReplyWhileMemoryIsPlentiful) {
  constexpr size_t kKib = 1536;
  static_assert(kKib * 1024 < kRelaxedReadAhead);
  const auto pause_until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  const std::string h2_id = next_id(), h1_id = next_id();

  testing::H2Client h2(patient_.port());
  const int32_t sid = h2.submit("/mcp", fields(h2_id, kKib), request(h2_id));
  int turns = 0;
  h2.pump([&] { return turns++ > 0; }, std::chrono::seconds(1));  // sent, then no more reads
  RawConnection h1(patient_.port(), 16 * 1024);
  std::string head = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  for (const auto& [n, v] : fields(h1_id, kKib)) head += n + ": " + v + "\r\n";
  const std::string body = request(h1_id);
  ASSERT_TRUE(h1.send(head + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body));

  // The upstream sends both answers whole while neither client reads.
  for (const auto& id : {h2_id, h1_id}) {
    EXPECT_TRUE(eventually([&] { return upstream_->bulk_outcome(id) == Bulk::Sent; })) << id;
  }
  // The clients' pause goes on past the upstream timeout.
  std::this_thread::sleep_until(pause_until);

  h2.pump([&] { return h2.stream(sid).closed; }, std::chrono::seconds(20));
  EXPECT_EQ(h2.stream(sid).status, 200);
  EXPECT_EQ(h2.stream(sid).error_code, 0u);
  EXPECT_EQ(h2.stream(sid).body.size(), kKib * 1024);
  const std::string got = h1.read_until(testing::whole_reply, std::chrono::seconds(20));
  EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got.substr(0, 200);
  EXPECT_TRUE(testing::whole_reply(got));
  EXPECT_EQ(static_cast<size_t>(std::count(got.begin(), got.end(), '#')), kKib * 1024);
}

}  // namespace
}  // namespace qv::pep
