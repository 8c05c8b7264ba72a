// The reply bound on its own: how far a reply reads ahead of its client, when waiting replies
// are woken, and that no wake-up is lost between a give and a wait.
#include "pep/limits/reply_budget.h"
#include "pep/tests/support/test_clock.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace qv::pep {
namespace {

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

// A holder that counts what the budget asks of it.
struct CountingHolder : ReplyHolder {
  int shed = 0;
  int room = 0;
  void shed_stalled() override { ++shed; }
  void budget_room() override { ++room; }
};

// The numbers are written out rather than taken from the constants: the reference documents
// them, and a change to one of them is a change to what clients see.
TEST(ReplyBudget, HowFarAReplyReadsAhead) {
  struct Case {
    const char* name;
    size_t held;  // of a 64 MiB bound
    size_t pending;
    size_t connection_held;
    ReplyRoom room;
  };
  constexpr size_t kLimit = 64 * MiB;
  const Case cases[] = {
      {"under pressure, just under its read-ahead", 40 * MiB, 64 * KiB - 1, 40 * MiB,
       ReplyRoom::Read},
      {"under pressure, at its read-ahead", 40 * MiB, 64 * KiB, 64 * KiB, ReplyRoom::Client},
      {"at half the bound the relaxed read-ahead ends", 32 * MiB, 64 * KiB, 64 * KiB,
       ReplyRoom::Client},
      {"plentiful memory, far past 64 KiB", 32 * MiB - 1, 4 * MiB - 1, 4 * MiB - 1,
       ReplyRoom::Read},
      {"plentiful memory, at 4 MiB", 1 * MiB, 4 * MiB, 4 * MiB, ReplyRoom::Client},
      {"plentiful memory, its connection under its share", 20 * MiB, 1 * MiB, 16 * MiB - 1,
       ReplyRoom::Read},
      {"plentiful memory, its connection at its share", 20 * MiB, 1 * MiB, 16 * MiB,
       ReplyRoom::Client},
      {"its connection past its share, still under 64 KiB", 20 * MiB, 64 * KiB - 1, 100 * MiB,
       ReplyRoom::Read},
      {"the bound reached, nothing pending", kLimit, 0, 0, ReplyRoom::Budget},
      {"past the bound", kLimit + 1, 0, 0, ReplyRoom::Budget},
      {"just under the bound", kLimit - 1, 0, 0, ReplyRoom::Read},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBudget budget(kLimit);
    budget.take(c.held);
    EXPECT_EQ(budget.room(c.pending, c.connection_held), c.room);
    EXPECT_EQ(budget.full(), c.held >= kLimit);
    EXPECT_EQ(budget.relaxed(), c.held < kLimit / 2);
    budget.give(c.held);
  }
}

// Waiting replies are woken once, when the held bytes have fallen an eighth below the bound:
// not at every give just under it, where each would read one chunk and stop again.
TEST(ReplyBudget, WaitersWakeAnEighthBelowTheBound) {
  boost::asio::io_context loop;
  auto handle = std::make_shared<LoopHandle>(loop);
  ReplyBudget budget(800);
  CountingHolder holder;
  auto life = std::make_shared<int>(0);
  budget.take(800);
  budget.wait(&holder, life, handle);
  EXPECT_TRUE(budget.pressed());
  budget.give(99);  // 701: still above 700
  loop.poll();
  loop.restart();
  EXPECT_EQ(holder.room, 0);
  EXPECT_TRUE(budget.pressed());
  budget.give(1);  // 700
  loop.poll();
  loop.restart();
  EXPECT_EQ(holder.room, 1);
  EXPECT_FALSE(budget.pressed());
  // Heard of once: later gives wake nobody.
  budget.give(700);
  loop.poll();
  EXPECT_EQ(holder.room, 1);
}

// A holder that waits when there is room already hears of it at once; one that has gone is
// never called.
TEST(ReplyBudget, AWaitThatFindsRoomIsWokenAndTheGoneAreNotCalled) {
  boost::asio::io_context loop;
  auto handle = std::make_shared<LoopHandle>(loop);
  ReplyBudget budget(800);
  CountingHolder holder, gone;
  auto life = std::make_shared<int>(0);
  budget.take(799);
  budget.wait(&holder, life, handle);
  {
    auto short_life = std::make_shared<int>(0);
    budget.take(1);
    budget.wait(&gone, short_life, handle);
  }
  loop.poll();
  loop.restart();
  EXPECT_EQ(holder.room, 1);
  budget.give(800);
  loop.poll();
  EXPECT_EQ(gone.room, 0);
}

// Enlisted holders are asked to shed when a wait finds the bound reached, at most every 100 ms.
TEST(ReplyBudget, WaitsAskTheHoldersToShedAtMostEvery100Ms) {
  testing::TestClock::movable();
  boost::asio::io_context loop;
  auto handle = std::make_shared<LoopHandle>(loop);
  ReplyBudget budget(100);
  CountingHolder a, b, waiter;
  auto life = std::make_shared<int>(0);
  budget.enlist(&a, life, handle);
  budget.enlist(&b, life, handle);
  budget.take(100);
  budget.wait(&waiter, life, handle);
  budget.wait(&waiter, life, handle);
  loop.poll();
  loop.restart();
  EXPECT_EQ(a.shed, 1);
  EXPECT_EQ(b.shed, 1);
  testing::TestClock::advance(std::chrono::milliseconds(100));
  budget.leave(&b);
  budget.wait(&waiter, life, handle);
  loop.poll();
  EXPECT_EQ(a.shed, 2);
  EXPECT_EQ(b.shed, 1);
  budget.leave(&a);
  budget.leave(&waiter);
  budget.give(100);
}

// Holders of two servers on one budget: the first server's loop goes while its holders are
// still among the budget's (as a call copied under the budget's lock is on its way to it).
// Once its handle is closed the budget posts nothing to it (under ASan a post to the freed
// loop is a use-after-free), and the other server's holders are still asked and woken.
TEST(ReplyBudget, ALoopWhoseHandleIsClosedIsNeverPostedTo) {
  testing::TestClock::movable();
  ReplyBudget budget(100);
  CountingHolder gone_holder, gone_waiter, holder, waiter;
  auto life = std::make_shared<int>(0);
  boost::asio::io_context loop;
  auto handle = std::make_shared<LoopHandle>(loop);
  auto stopped = std::make_unique<boost::asio::io_context>();
  auto stopped_handle = std::make_shared<LoopHandle>(*stopped);
  budget.enlist(&gone_holder, life, stopped_handle);
  budget.enlist(&holder, life, handle);
  budget.take(100);
  budget.wait(&gone_waiter, life, stopped_handle);
  stopped_handle->close();
  stopped.reset();
  testing::TestClock::advance(std::chrono::milliseconds(100));
  budget.wait(&waiter, life, handle);  // presses both servers' holders
  budget.give(100);                    // wakes both servers' waiters
  loop.poll();
  EXPECT_FALSE(stopped_handle->post([] {}));
  EXPECT_EQ(holder.shed, 2) << "asked at the first wait and again 100 ms later";
  EXPECT_EQ(waiter.room, 1);
  EXPECT_EQ(gone_holder.shed + gone_waiter.room, 0);
  budget.leave(&gone_holder);
  budget.leave(&holder);
}

// A give on one thread and a wait on another, at the same moment, many times: whichever
// comes second sees the other, so the waiter always hears of the room the give made.
TEST(ReplyBudget, NoWakeUpIsLostBetweenAGiveAndAWait) {
  constexpr int kRounds = 2000;
  boost::asio::io_context loop;
  auto handle = std::make_shared<LoopHandle>(loop);
  ReplyBudget budget(1000);
  CountingHolder holder;
  auto life = std::make_shared<int>(0);
  std::atomic<int> turn{0};
  std::atomic<int> done{0};
  std::thread giver([&] {
    for (int r = 1; r <= kRounds; ++r) {
      while (turn.load() != r) std::this_thread::yield();
      budget.give(1000);
      done.fetch_add(1);
    }
  });
  int lost = 0;
  for (int r = 1; r <= kRounds; ++r) {
    budget.take(1000);
    holder.room = 0;
    turn.store(r);
    budget.wait(&holder, life, handle);
    while (done.load() != r) std::this_thread::yield();
    loop.poll();
    loop.restart();
    lost += holder.room == 0;
  }
  giver.join();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(budget.held(), 0u);
  budget.leave(&holder);
}

// A lease counts in the budget it was given, and gives back what it holds when it goes.
TEST(ReplyBudget, ALeaseCountsInItsOwnBudget) {
  auto mine = std::make_shared<ReplyBudget>(1 * MiB);
  const size_t process_before = ReplyBudget::process()->held();
  {
    ReplyLease lease(mine);
    lease.take(1 * MiB);
    EXPECT_TRUE(mine->full());
    EXPECT_EQ(ReplyBudget::process()->held(), process_before);
    lease.give(KiB);
    EXPECT_EQ(mine->held(), 1 * MiB - KiB);
  }
  EXPECT_EQ(mine->held(), 0u);
}

// What a stream's buffer holds beyond the bytes it counts: std::string doubles its capacity even
// on reserve, which left an unread reply holding up to twice its count.
TEST(ReplyBudget, AHeldReplysBufferStaysNearWhatItCounts) {
  struct Case {
    const char* name;
    size_t chunk;  // each read of the upstream
    size_t total;  // read in all
    size_t taken;  // by the client after each read
    size_t ahead;
  };
  const Case cases[] = {
      {"16 KiB reads while memory is plentiful", 16 * KiB, 300 * KiB, 0, 4 * MiB + 16 * KiB},
      {"1 KiB reads", 1 * KiB, 200 * KiB, 0, 4 * MiB + 16 * KiB},
      {"past the read-ahead under pressure", 16 * KiB, 160 * KiB, 0, 80 * KiB},
      {"a client that takes some between reads", 16 * KiB, 600 * KiB, 12 * KiB, 80 * KiB},
      {"reads larger than the read-ahead", 300 * KiB, 900 * KiB, 100 * KiB, 80 * KiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, unsent;
    size_t pos = 0, most = 0;
    char fill = 'a';
    for (size_t read = 0; read < c.total; read += c.chunk) {
      const std::string chunk(c.chunk, fill);
      fill = fill == 'z' ? 'a' : static_cast<char>(fill + 1);
      append_held(out, pos, chunk, c.ahead);
      unsent += chunk;
      most = std::max(most, unsent.size());
      ASSERT_EQ(std::string_view(out).substr(pos), unsent);
      // A quarter over the most it has held, and not past the read-ahead unless the bytes need
      // it; 32 for a string's smallest buffer.
      EXPECT_LE(out.capacity(), most + most / 4 + 32) << "after " << read + c.chunk;
      EXPECT_LE(out.capacity(), std::max(most, c.ahead) + 32) << "after " << read + c.chunk;
      const size_t take = std::min(c.taken, unsent.size());
      pos += take;
      unsent.erase(0, take);
    }
  }
}

}  // namespace
}  // namespace qv::pep
