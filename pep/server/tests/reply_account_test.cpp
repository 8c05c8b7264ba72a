// One connection's account in the reply budget, without a connection: when it joins the
// budget's holders, when it asks for stalled replies to be shed (on the server clock), that it
// hears of room once, and that a stopped account is out of the budget.
#include "pep/server/reply_account.h"
#include "pep/tests/support/test_clock.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>

namespace qv::pep {
namespace {

using namespace std::chrono_literals;
using testing::run_due;
using testing::TestClock;

// A connection as the budget and its account see it: it counts what it is asked.
struct Owner : ReplyHolder {
  int shed = 0;
  int room = 0;
  void shed_stalled() override { ++shed; }
  void budget_room() override { ++room; }
};

class ReplyAccountTest : public ::testing::Test {
 protected:
  static constexpr size_t kLimit = 800;  // woken at 700, an eighth below

  boost::asio::io_context loop_;
  std::shared_ptr<LoopHandle> handle_ = std::make_shared<LoopHandle>(loop_);
  std::shared_ptr<ReplyBudget> budget_ = std::make_shared<ReplyBudget>(kLimit);
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  Owner owner_;
  ReplyAccount account_{budget_, owner_, loop_, handle_};

  void SetUp() override { account_.attach(life_); }
  // Moves the server clock on by `by`, runs what came due, and tells how often the owner has
  // been asked to shed so far.
  int asked_after(ServerClock::duration by) {
    TestClock::advance(by);
    EXPECT_TRUE(run_due(loop_));
    return owner_.shed;
  }
  // Another connection's reply waits for the bound: the budget asks its holders to shed.
  void another_waits(ReplyHolder& other) {
    TestClock::advance(100ms);  // the budget asks at most every 100 ms
    budget_->wait(&other, life_, handle_);
  }
};

// The budget asks only its holders to shed: the account joins them with its first bytes, and
// leaves them when it stops.
TEST_F(ReplyAccountTest, ItsFirstBytesMakeItAHolderAndStoppingEndsThat) {
  TestClock::Frozen frozen;
  Owner other;
  budget_->take(kLimit);
  another_waits(other);
  ASSERT_TRUE(run_due(loop_));
  EXPECT_EQ(owner_.shed, 0) << "asked before it held anything";
  account_.take(100);
  another_waits(other);
  ASSERT_TRUE(run_due(loop_));
  EXPECT_EQ(owner_.shed, 1);
  account_.stop();
  another_waits(other);
  ASSERT_TRUE(run_due(loop_));
  EXPECT_EQ(owner_.shed, 1) << "asked after it stopped";
  budget_->leave(&other);
  account_.drop(100);
  budget_->give(kLimit);
}

// Stopped by the bound, the account waits: meanwhile it asks the holders to shed each second on
// the server clock (itself among them), and it hears of room once, after which it asks no more.
TEST_F(ReplyAccountTest, AWaitingAccountAsksEachSecondAndHearsOfRoomOnce) {
  TestClock::Frozen frozen;
  account_.take(kLimit);
  EXPECT_EQ(account_.read_on(64 * 1024), ReplyRoom::Budget);
  EXPECT_TRUE(budget_->pressed());
  ASSERT_TRUE(run_due(loop_));
  EXPECT_EQ(owner_.shed, 1);  // the wait's own press
  EXPECT_EQ(asked_after(999ms), 1) << "asked again before a second had passed";
  EXPECT_EQ(asked_after(1ms), 3);  // its timer, and the press of the wait it renews
  EXPECT_EQ(owner_.room, 0);

  account_.drop(100);  // 700: an eighth below the bound
  ASSERT_TRUE(run_due(loop_));
  EXPECT_EQ(owner_.room, 1);
  EXPECT_FALSE(budget_->pressed());
  // The timer armed by the last wait fires once more, and is not armed again.
  EXPECT_EQ(asked_after(1s), 4);
  EXPECT_EQ(asked_after(10s), 4);
  account_.drop(kLimit - 100);
  ASSERT_TRUE(run_due(loop_));
  EXPECT_EQ(owner_.room, 1) << "heard of room twice";
}

// After its stalled replies were looked at, the account comes back when the next would stall:
// the earliest of the times it is given, unless a look in between (shedding) let go of it.
TEST_F(ReplyAccountTest, ItComesBackWhenTheNextReplyWouldStall) {
  TestClock::Frozen frozen;
  account_.take(100);
  const auto start = ServerClock::now();
  account_.shed(0, 0, start + 3s);
  account_.shed(0, 0, start + 5s);  // later: the earlier stays
  EXPECT_EQ(asked_after(2s), 0);
  EXPECT_EQ(asked_after(1s), 1);

  account_.shed(0, 0, start + 5s);
  EXPECT_FALSE(account_.shedding());  // nothing presses the budget: nothing to shed now
  account_.shed(0, 0, start + 7s);    // after that look, the later time holds
  EXPECT_EQ(asked_after(2s), 1) << "came back at the time a look had let go of";
  EXPECT_EQ(asked_after(2s), 2);
  account_.drop(100);
}

// Stalled replies are looked at only while the budget is reached or a reply waits for it, and
// never by an account that has stopped.
TEST_F(ReplyAccountTest, ItShedsOnlyUnderThePressureOfTheBound) {
  struct Case {
    const char* name;
    size_t held;
    bool another_waits;  // while the bound was reached
    size_t given;        // then given back
    bool stopped;
    bool shedding;
  };
  const Case cases[] = {
      {"plenty of room", 100, false, 0, false, false},
      {"the bound reached", kLimit, false, 0, false, true},
      {"a reply still waits just under the bound", kLimit, true, 50, false, true},
      {"room again for the waiting reply", kLimit, true, 100, false, false},
      {"stopped, the bound reached", kLimit, false, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<ReplyBudget>(kLimit);
    Owner owner, other;
    ReplyAccount account(budget, owner, loop_, handle_);
    account.attach(life_);
    account.take(c.held);
    if (c.another_waits) budget->wait(&other, life_, handle_);
    account.drop(c.given);
    if (c.stopped) account.stop();
    EXPECT_EQ(account.shedding(), c.shedding);
    budget->leave(&other);
    account.drop(c.held - c.given);
    loop_.poll();
    loop_.restart();
  }
}

// An account stopped while it waits (its connection closed, an exchange still holding the
// connection) no longer presses the budget, hears of no room and never asks again: nor by the
// budget's calls already on its loop when it stopped.
TEST_F(ReplyAccountTest, AStoppedAccountLeavesTheBudget) {
  TestClock::Frozen frozen;
  struct Case {
    const char* name;
    bool calls_on_the_loop;  // the press of its wait and the room of a give not yet run
  };
  const Case cases[] = {
      {"stopped while it waits", false},
      {"stopped with the budget's calls on their way", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<ReplyBudget>(kLimit);
    Owner owner;
    ReplyAccount account(budget, owner, loop_, handle_);
    account.attach(life_);
    account.take(kLimit);
    EXPECT_EQ(account.read_on(0), ReplyRoom::Budget);
    if (c.calls_on_the_loop) {
      account.drop(kLimit);
    } else {
      ASSERT_TRUE(run_due(loop_));
    }
    const int asked = owner.shed;
    account.stop();
    EXPECT_FALSE(budget->pressed());
    account.drop(account.bytes());
    TestClock::advance(2s);
    ASSERT_TRUE(run_due(loop_));
    EXPECT_EQ(owner.room, 0);
    EXPECT_EQ(owner.shed, asked);
  }
}

}  // namespace
}  // namespace qv::pep
