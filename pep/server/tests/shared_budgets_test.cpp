// Servers that come and go on one request budget and one reply budget, as the process's own are
// shared by every server of a process (and a Python program may serve twice): under both
// budgets' pressure the budget posts to the loops of every server that holds bytes in it, and
// no post may reach a loop whose server has stopped. Built with ASan or TSan, a post to a loop
// that has gone is a report; without them the test checks that every server's bytes and
// watches leave the budgets when it stops, so that a server that comes after finds nothing of
// the one before.
#include "pep/limits/reply_budget.h"
#include "pep/limits/request_budget.h"
#include "pep/server/server.h"
#include "pep/tests/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace qv::pep {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Pep;
using testing::RawConnection;
using testing::start_pep;

class SharedBudgets : public ::testing::Test {
 protected:
  // A request budget two stalled bodies nearly fill, and a reply budget that one server's three
  // unread replies fill at their read-ahead.
  static constexpr size_t kRequestLimit = size_t{1} << 20;
  static constexpr size_t kReplyLimit = 160 * 1024;
  static constexpr size_t kStalledBody = 400'000;
  static constexpr int kUnreadPerServer = 3;

  void SetUp() override {
    testing::capture();
    testing::TestClock::movable();
    upstream_ = std::make_unique<testing::TestUpstream>();
    runtime_ = std::make_shared<testing::ScriptedRuntime>();
  }

  std::string next_id() {
    static int n = 0;
    return "sb" + std::to_string(::getpid()) + "-" + std::to_string(++n);
  }
  static std::string head(const std::string& id, size_t length, const std::string& mode = "") {
    std::string r = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n";
    r += "x-test-id: " + id + "\r\n";
    if (!mode.empty()) r += "x-mode: " + mode + "\r\n";
    return r + "content-length: " + std::to_string(length) + "\r\n\r\n";
  }
  static std::string list(const std::string& id, size_t pad = 0) {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/list","params":{"pad":")" +
           std::string(pad, 'p') + R"("}})";
  }

  void start(Pep& pep, const std::string& server) {
    PepConfig c("127.0.0.1:0", upstream_->url(), server);
    const char* client = std::getenv("QV_TEST_UPSTREAM_CLIENT");
    c.plain_http_upstream = client == nullptr || std::string(client) != "curl";
    c.request_budget = request_;
    c.reply_budget = reply_;
    start_pep(pep, std::move(c), runtime_);
  }

  // On `pep`: a body that stops short of its end holding kStalledBody, and replies whose
  // clients read nothing, held at their read-ahead.
  void press(const Pep& pep, std::vector<std::unique_ptr<RawConnection>>& clients) {
    const uint64_t received = request_->body_bytes_received();
    clients.push_back(std::make_unique<RawConnection>(pep.port()));
    ASSERT_TRUE(clients.back()->send(head(next_id(), kStalledBody + 1) +
                                     std::string(kStalledBody, 's')));
    ASSERT_TRUE(
        eventually([&] { return request_->body_bytes_received() >= received + kStalledBody; }));
    for (int i = 0; i < kUnreadPerServer; ++i) {
      const std::string id = next_id();
      const std::string body = list(id);
      clients.push_back(std::make_unique<RawConnection>(pep.port(), 4096));
      ASSERT_TRUE(clients.back()->send(head(id, body.size(), "bulk-65536") + body));
    }
  }

  // From `pep`, while the servers hold `stalled` stalled bodies and unread replies: a reader
  // waits for the reply budget (which asks every server's holders to shed) and a call needs the
  // request budget's room, as much as all the stalled bodies give back (so each is ended, on
  // whichever server holds it). Both are answered.
  void need_room(const Pep& pep, size_t stalled) {
    ASSERT_TRUE(eventually([&] { return reply_->full(); })) << reply_->held();
    // Both budgets' stall rules now see every client stalled.
    testing::TestClock::advance(2 * kStallWindow);
    const std::string reader = next_id();
    testing::CurlRequest r;
    r.url = pep.base + "/mcp";
    r.body = list(reader);
    r.headers = {"content-type: application/json", "x-mode: bulk-1024", "x-test-id: " + reader};
    auto answer = std::async(std::launch::async, [r] { return testing::run_curl(r); });

    ASSERT_LT(request_->held(), request_->limit());
    const size_t pad = request_->limit() - request_->held() + (stalled - 1) * kStalledBody + 1;
    request_->take(pad);
    const std::string id = next_id();
    const std::string body = list(id, 70'000);
    RawConnection caller(pep.port());
    const std::string reply = testing::round_trip(caller, head(id, body.size()) + body);
    request_->give(pad);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply.substr(0, 300);

    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    const auto got = answer.get();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body.size(), size_t{1024} * 1024);
  }

  // Stops every server running (SIGINT reaches them all) once its clients have gone: each has
  // left both budgets, and none of their bytes is still counted.
  void stop(std::vector<Pep*> peps, std::vector<std::unique_ptr<RawConnection>>& clients) {
    clients.clear();
    std::raise(SIGINT);
    for (Pep* p : peps) {
      if (p->thread.joinable()) p->thread.join();
      EXPECT_TRUE(p->result) << p->name << ": " << p->result.error();
    }
    EXPECT_EQ(request_->watched(), 0u);
    EXPECT_EQ(request_->held(), 0u);
    EXPECT_EQ(reply_->held(), 0u);
    EXPECT_FALSE(reply_->pressed());
  }

  std::unique_ptr<testing::TestUpstream> upstream_;
  std::shared_ptr<testing::ScriptedRuntime> runtime_;
  std::shared_ptr<RequestBudget> request_ = std::make_shared<RequestBudget>(kRequestLimit);
  std::shared_ptr<ReplyBudget> reply_ = std::make_shared<ReplyBudget>(kReplyLimit);
};

// One server after another on the same budgets, then two side by side, each round under both
// budgets' pressure: the later server's calls post to every holder the budgets know, so a
// holder left behind by a server that has gone would be posted to on its freed loop.
TEST_F(SharedBudgets, ServersComeAndGoUnderPressure) {
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("alone, round " + std::to_string(round));
    Pep alone("alone-" + std::to_string(round));
    start(alone, "alone-up-" + std::to_string(round));
    press(alone, clients);
    // Two stalled bodies, as the two servers side by side hold below.
    press(alone, clients);
    need_room(alone, 2);
    stop({&alone}, clients);
  }

  SCOPED_TRACE("side by side");
  Pep first("first"), second("second");
  start(first, "first-up");
  start(second, "second-up");
  press(first, clients);
  press(second, clients);
  // The second server's calls post to the first server's loops, and the other way round.
  need_room(second, 2);
  press(second, clients);
  need_room(first, 1);
  stop({&first, &second}, clients);
}

}  // namespace
}  // namespace qv::pep
