// A request's admission without a socket, on the test clock: what it counts of its head and its
// body, which requests are judged when the budget is spent (those whose head or body had to wait
// for more bytes holding some), and how a stalled one gives way to another.
#include "pep/server/request_admission.h"
#include "pep/tests/support/test_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qv::pep {
namespace {

using namespace std::chrono_literals;
using testing::TestClock;

// A connection as the admission sees it: the keys the budget asked it to end, on its loop.
// Final, as RequestHolder's destructor is not virtual: nothing is deleted through a base.
class Holder final : public RequestHolder, public std::enable_shared_from_this<Holder> {
 public:
  void end_stalled_request(int32_t key) override { ended.push_back(key); }
  std::shared_ptr<LoopHandle> request_loop() override { return handle; }
  std::weak_ptr<void> request_life() override { return weak_from_this(); }

  boost::asio::io_context loop;
  std::shared_ptr<LoopHandle> handle = std::make_shared<LoopHandle>(loop);
  std::vector<int32_t> ended;
};

// One thing that happens to a request: part of its head, its whole head, body bytes, the end of
// a read that leaves it short (alone, or beside another whole head waiting on its h2
// connection), its end (judged before the hand-off), or its client asking for 100 Continue.
enum class Step { HeadPart, HeadWhole, Body, ReadEnds, ReadEndsBeside, Ends, Asks };

// With the budget spent and nothing to give way, a request is refused exactly when what is still
// arriving of it has had to wait holding bytes and then grows (or it asks to be sent a body).
TEST(RequestAdmission, OnlyARequestThatWaitedHoldingBytesIsJudged) {
  struct Case {
    const char* label;
    std::vector<Step> steps;
    size_t spent_from;  // the budget is spent from this step on
    int refused_at;     // the step whose answer is a refusal; -1: none
  } cases[] = {
      {"head and body whole in one read", {Step::HeadWhole, Step::Body, Step::Ends}, 0, -1},
      {"the body whole in the read after its head",
       {Step::HeadWhole, Step::ReadEnds, Step::Body, Step::Ends},
       0,
       -1},
      {"a whole head waiting twice for its body, which then comes whole",
       {Step::HeadWhole, Step::ReadEnds, Step::ReadEnds, Step::Body, Step::Ends},
       0,
       -1},
      {"a head that has to wait", {Step::HeadPart, Step::ReadEnds}, 0, 1},
      {"a head whole at last in the read that brings its end",
       {Step::HeadPart, Step::HeadWhole, Step::Body, Step::Ends},
       0,
       -1},
      {"a body that has to wait, with its head",
       {Step::HeadWhole, Step::Body, Step::ReadEnds},
       0,
       2},
      {"a body that has to wait, after its head",
       {Step::HeadWhole, Step::ReadEnds, Step::Body, Step::ReadEnds},
       0,
       3},
      // Once what was arriving has waited holding bytes, the request is judged as it grows.
      {"a head that waited with room, whose body then comes whole",
       {Step::HeadPart, Step::ReadEnds, Step::HeadWhole, Step::Body, Step::Ends},
       2,
       4},
      {"a whole head that waited with room, whose body then comes whole",
       {Step::HeadWhole, Step::ReadEnds, Step::Body, Step::Ends},
       2,
       -1},
      {"the client asks for its body", {Step::HeadWhole, Step::Asks}, 0, 1},
      // One whole head waiting for its body is let wait on a connection; the others are judged
      // once, against the heads' share.
      {"a whole head waiting beside another", {Step::HeadWhole, Step::ReadEndsBeside}, 0, 1},
      {"a whole head that waited beside another with room, whose body then comes whole",
       {Step::HeadWhole, Step::ReadEndsBeside, Step::ReadEndsBeside, Step::Body, Step::Ends},
       2,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto budget = std::make_shared<RequestBudget>(100'000);
    auto holder = std::make_shared<Holder>();
    RequestAdmission a(*budget, *holder, 1);
    size_t head = 0, pad = 0;
    int refused = -1;
    for (size_t i = 0; i < c.steps.size() && refused < 0; ++i) {
      if (i == c.spent_from) {
        pad = budget->limit() - budget->held();
        budget->take(pad);  // any byte more passes it
      }
      bool ok = true;
      switch (c.steps[i]) {
        case Step::HeadPart:
          head += 500;
          a.head(2 * head, head, false);
          break;
        case Step::HeadWhole:
          head += 300;
          a.head(head, head, true);
          break;
        case Step::Body:
          a.append(std::string(2000, 'b'), 4000);
          break;
        case Step::ReadEnds:
          ok = a.wait();
          break;
        case Step::ReadEndsBeside:
          ok = a.wait(true);
          break;
        case Step::Ends:
          ok = a.judge();
          break;
        case Step::Asks:
          ok = a.ask();
          break;
      }
      if (!ok) refused = static_cast<int>(i);
    }
    EXPECT_EQ(refused, c.refused_at);
    if (refused >= 0) {
      EXPECT_FALSE(a) << "a refused request counts nothing more";
      EXPECT_EQ(budget->held(), pad) << "its bytes are let go of";
    }
    a.drop();
    budget->give(pad);
    EXPECT_EQ(budget->held(), 0u);
    EXPECT_EQ(budget->watched(), 0u);
  }
}

// The budget's last eighth is kept for bodies: past the rest, a head that has to wait is refused
// though the budget has room and nothing could give way, while a body that waits is taken.
TEST(RequestAdmission, TheBudgetsLastEighthIsKeptForBodies) {
  auto budget = std::make_shared<RequestBudget>(80'000);
  auto holder = std::make_shared<Holder>();
  const size_t pad = 69'000;  // the heads' part is 70,000
  budget->take(pad);
  RequestAdmission head(*budget, *holder, 1);
  head.head(1000, 1000, false);
  EXPECT_TRUE(head.wait()) << "within the heads' part";
  head.head(2000, 1500, false);
  EXPECT_FALSE(head.wait()) << "past the heads' part";
  EXPECT_EQ(budget->held(), pad);

  budget->take(2000);  // 71,000: past the heads' part, within the budget
  RequestAdmission beside(*budget, *holder, 5);
  beside.head(300, 300, true);
  EXPECT_FALSE(beside.wait(true)) << "a whole head waiting beside another, past the heads' part";
  RequestAdmission alone(*budget, *holder, 7);
  alone.head(300, 300, true);
  EXPECT_TRUE(alone.wait()) << "the one whole head its connection lets wait";
  alone.drop();
  RequestAdmission body(*budget, *holder, 3);
  body.head(300, 300, true);
  body.append(std::string(2000, 'b'), 4000);
  EXPECT_TRUE(body.wait());
  body.append(std::string(2000, 'b'), 4000);
  EXPECT_TRUE(body.judge());
  body.drop();
  budget->give(pad + 2000);
  EXPECT_EQ(budget->held(), 0u);
}

// What the head takes counts with the body; the hand-off keeps a large body counted (without its
// head, whose fields go to the handler) until its last holder lets go, and lets a small one go.
TEST(RequestAdmission, CountsItsHeadAndItsBodyUntilTheHandOff) {
  auto budget = std::make_shared<RequestBudget>();
  auto holder = std::make_shared<Holder>();
  for (const size_t size : {size_t{1000}, kSmallRequestBody + 1}) {
    SCOPED_TRACE(size);
    RequestAdmission a(*budget, *holder, 1);
    a.head(65'536, 40'000, false);  // a read buffer that grew to hold a head arriving
    EXPECT_EQ(budget->held(), 65'536u);
    a.head(700, 40'500, true);  // its parsed fields
    EXPECT_EQ(budget->held(), 700u);
    a.append(std::string(size, 'b'), size);
    EXPECT_EQ(budget->held(), 700 + a.body().capacity());
    std::shared_ptr<const std::string> body = a.hand_off();
    EXPECT_EQ(*body, std::string(size, 'b'));
    EXPECT_FALSE(a);
    EXPECT_EQ(budget->held(), size > kSmallRequestBody ? body->capacity() : 0u);
    body.reset();
    EXPECT_EQ(budget->held(), 0u);
  }
}

// A head that waited and then stalled gives way to a body that needs room, once it has been
// watched for the stall rule's window: the budget asks its connection, on the connection's loop,
// to end it. Before that window the body is refused instead.
TEST(RequestAdmission, AStalledHeadGivesWayOnItsConnectionsLoop) {
  TestClock::Frozen frozen;
  auto budget = std::make_shared<RequestBudget>(200'000);
  auto holder = std::make_shared<Holder>();
  RequestAdmission head(*budget, *holder, 7);
  head.head(65'536, 40'000, false);
  ASSERT_TRUE(head.wait()) << "the budget has room";
  const size_t pad = budget->limit() - budget->held();
  budget->take(pad);

  auto waiting_body = [&] {
    RequestAdmission a(*budget, *holder, 9);
    a.head(300, 300, true);
    a.append(std::string(3000, 'b'), 10'000);
    return a.wait();
  };
  EXPECT_FALSE(waiting_body()) << "the head is too young to judge";
  holder->loop.run();
  holder->loop.restart();
  EXPECT_TRUE(holder->ended.empty());
  EXPECT_FALSE(head.ended());

  TestClock::advance(kStallWindow + 1s);
  EXPECT_TRUE(waiting_body());
  EXPECT_TRUE(head.ended());
  EXPECT_TRUE(holder->ended.empty()) << "ended on its connection's loop, not the asker's";
  holder->loop.run();
  EXPECT_EQ(holder->ended, std::vector<int32_t>{7});
  head.drop();
  budget->give(pad);
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->watched(), 0u);
}

// A body's pace runs from its own first byte, whether its client paused after the head or
// waited for 100 Continue: H holds 1 MB (in a buffer of up to 2 MB) moving 15 KiB a second (90 KiB
// per 5 s); a request whose head came 3 s before its body's first read of 16 KiB (800 KiB per 5 s)
// takes H's room, where over the 3 s since its head it would show 27 KB per 5 s and be refused. A
// client that asks first is asked for its body, though H keeps its bytes until that body shows its
// pace.
TEST(RequestAdmission, ABodysPaceRunsFromItsFirstByteNotItsHead) {
  for (const bool asks : {false, true}) {
    SCOPED_TRACE(asks ? "asking for 100 Continue" : "pausing after its head");
    TestClock::Frozen frozen;
    auto budget = std::make_shared<RequestBudget>(4'000'000);
    auto holder = std::make_shared<Holder>();
    RequestAdmission h(*budget, *holder, 1);
    h.head(300, 300, true);
    h.append(std::string(1'000'000, 'h'), 2'000'000);
    ASSERT_TRUE(h.wait());
    RequestAdmission a(*budget, *holder, 3);
    // Spent, H holding most of it, when the other asks and when its body comes: H, which grows
    // between, would be refused were it spent then.
    auto spend = [&] {
      const size_t pad = budget->limit() - budget->held() + 1;
      budget->take(pad);
      return pad;
    };
    for (int second = 1; second <= 10; ++second) {
      TestClock::advance(1s);
      h.append(std::string(15 * 1024, 'h'), 2'000'000);
      ASSERT_TRUE(h.wait());
      if (second == 7) {
        a.head(300, 300, true);
        if (asks) {
          const size_t pad = spend();
          EXPECT_TRUE(a.ask()) << "H, slower than a first read, could make room";
          EXPECT_FALSE(h.ended()) << "no body gives way to a head";
          budget->give(pad);
        }
        EXPECT_TRUE(a.wait());
      }
    }
    const size_t pad = spend();
    a.append(std::string(16 * 1024, 'b'), 100'000);
    EXPECT_TRUE(a.wait());
    EXPECT_TRUE(h.ended());
    holder->loop.run();
    EXPECT_EQ(holder->ended, std::vector<int32_t>{1});
    a.drop();
    h.drop();
    budget->give(pad);
    EXPECT_EQ(budget->held(), 0u);
    EXPECT_EQ(budget->watched(), 0u);
  }
}

}  // namespace
}  // namespace qv::pep
