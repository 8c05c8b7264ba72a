// The request budget itself: what counts in it (leases, held bodies, parsed trees, the pool's
// waiting room), how a body's buffer grows, and the rule by which bodies give way when it is
// spent, on the injected clock.
#include "pep/limits/request_budget.h"
#include "pep/tests/support/test_clock.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv::pep {
namespace {

using std::chrono::milliseconds;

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

TEST(RequestBudget, APlaceInThePoolsWaitingRoomIsGivenBackWhenItGoes) {
  RequestBudget budget(1000, 2);
  {
    RequestBudget::PoolPlace a = budget.enter_pool_wait();
    RequestBudget::PoolPlace b = budget.enter_pool_wait();
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(budget.enter_pool_wait()) << "the room is full";
    RequestBudget::PoolPlace moved = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(budget.pool_waiting(), 2u) << "a move neither takes nor gives";
    moved.reset();
    moved.reset();
    EXPECT_EQ(budget.pool_waiting(), 1u);
    moved = budget.enter_pool_wait();
    EXPECT_TRUE(moved);
    moved = budget.enter_pool_wait();  // the full room refuses; the old place goes back
    EXPECT_FALSE(moved);
    EXPECT_EQ(budget.pool_waiting(), 1u);
  }
  EXPECT_EQ(budget.pool_waiting(), 0u);
}

// A body's buffer grows with what arrives: its capacity, which the budget counts, stays within
// twice the bytes received and, once the declared length is near, within that length.
TEST(RequestBudget, ABodyBufferGrowsWithWhatArrives) {
  for (const size_t read : {size_t{1}, size_t{1000}, size_t{8192}, size_t{16384}}) {
    SCOPED_TRACE(read);
    constexpr size_t kDeclared = 300'001;
    std::string body;
    const std::string piece(read, 'x');
    while (body.size() < kDeclared) {
      append_arrived(body,
                     std::string_view(piece).substr(0, std::min(read, kDeclared - body.size())),
                     kDeclared);
      ASSERT_LE(body.capacity(), std::max<size_t>(2 * body.size(), 15)) << body.size();
      ASSERT_LE(body.capacity(), std::max<size_t>(kDeclared, 15));
    }
    EXPECT_EQ(body, std::string(kDeclared, 'x'));
  }
}

// ---- who gives way --------------------------------------------------------------------------------

// Bodies on the injected clock, each watched from its first arrival as a session watches a body
// once it has to wait, each holding what has arrived of it.
class Bodies {
 public:
  explicit Bodies(std::shared_ptr<RequestBudget> budget)
      : budget_(std::move(budget)), t0_(ServerClock::now()) {}

  // Moves the clock to `at` past the start, then `name` receives `n` bytes.
  void arrive(milliseconds at, char name, size_t n) {
    move_to(at);
    Body& b = bodies_[name];
    if (!b.watch.active()) {
      b.lease = BudgetLease(budget_);
      b.watch = BodyWatch(budget_, [this, name] { ended_ += name; });
    }
    b.lease.hold(b.lease.bytes() + n);
    b.watch.arrived(n, b.lease.bytes());
  }
  void move_to(milliseconds at) {
    const auto now = ServerClock::now() - t0_;
    if (at > now) testing::TestClock::advance(at - now);
  }
  const BodyWatch* watch(char name) const {
    auto it = bodies_.find(name);
    return it == bodies_.end() ? nullptr : &it->second.watch;
  }
  size_t held() const {
    size_t n = 0;
    for (const auto& [name, b] : bodies_) n += b.lease.bytes();
    return n;
  }
  const std::string& ended() const { return ended_; }
  // Every body lets go of its bytes and its watch together, as the sessions do.
  void release() {
    for (auto& [name, b] : bodies_) b.watch.release(b.lease);
  }

 private:
  struct Body {
    BudgetLease lease;
    BodyWatch watch;
  };
  std::shared_ptr<RequestBudget> budget_;
  ServerClock::time_point t0_;
  std::map<char, Body> bodies_;
  std::string ended_;
};

struct Arrival {
  int at_ms;
  char body;
  size_t bytes;
};

// Arrivals of `bytes` to `body` every `every_ms` from `from_ms` to `to_ms`.
std::vector<Arrival> every(char body, size_t bytes, int every_ms, int from_ms, int to_ms) {
  std::vector<Arrival> v;
  for (int t = from_ms; t <= to_ms; t += every_ms) v.push_back({t, body, bytes});
  return v;
}

std::vector<Arrival> merged(std::vector<std::vector<Arrival>> parts) {
  std::vector<Arrival> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  std::stable_sort(all.begin(), all.end(),
                   [](const Arrival& a, const Arrival& b) { return a.at_ms < b.at_ms; });
  return all;
}

constexpr size_t KiB = 1024;
constexpr size_t k17KiB = 17 * KiB;  // just past the stall rule's 16 KiB in each window

// Which bodies make_room ends, in which order, once the budget is `over_by` past its limit.
// Ranks: stalled (under 16 KiB in the last 5 s) the most stalled first, then slow (under 64 KiB
// in the last 5 s) the largest first; never a body watched for less than 5 s, never the asking
// one, and no more than the room needs.
TEST(RequestBudget, BodiesGiveWayStalledFirstThenTheLargestSlowOnlyWhenTheBudgetIsSpent) {
  // A healthy upload beside every case: 20 KiB a second, 100 KiB in any 5 s.
  const auto healthy = every('h', 20 * KiB, 1000, 0, 20'000);
  struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
    int judged_at_ms;
    size_t over_by;
    char asking;  // 0: none
    std::string ended;
    bool within;
  };
  const Case cases[] = {
      {"nothing gives way while the budget has room",
       merged({{{0, 's', 300'000}}, healthy}), 10'000, 0, 0, "", true},
      {"the stalled go most stalled first, no more than the room needs",
       merged({{{2000, 'b', 100'000}, {500, 'a', 100'000}, {3000, 'c', 100'000}}, healthy}),
       10'000, 150'000, 0, "ab", true},
      {"one byte every half second keeps no body alive",
       merged({{{0, 't', 50'000}}, every('t', 1, 500, 500, 10'000), healthy}), 10'000, 10'000, 0,
       "t", true},
      // The attack the second rank is for: 1.9 MB at once, then 17 KiB every 4.5 s.
      {"a trickle just past the stall rule is slow: after the stalled, the largest slow first",
       merged({{{0, 'B', 1'900'000}, {0, 'm', 200'000}, {0, 's', 30'000}},
               every('B', k17KiB, 4500, 4500, 20'000), every('m', k17KiB, 4500, 4500, 20'000),
               healthy}),
       20'000, 30'000 + 100'000, 0, "sB", true},
      {"the stalled one suffices: the slow keep theirs",
       merged({{{0, 'B', 1'900'000}, {0, 's', 30'000}}, every('B', k17KiB, 4500, 4500, 20'000),
               healthy}),
       20'000, 20'000, 0, "s", true},
      {"a healthy upload is never judged, whatever it holds",
       merged({every('u', 300'000, 1000, 0, 6000), healthy}), 6000, 1, 0, "", false},
      {"a body watched for less than the window is never judged",
       merged({{{0, 'a', 50'000}, {8000, 'y', 500'000}}, healthy}), 10'000, 100'000, 0, "a",
       false},
      {"the asking body is never one of them",
       merged({{{0, 'q', 100'000}, {0, 'a', 20'000}}, healthy}), 10'000, 50'000, 'q', "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto budget = std::make_shared<RequestBudget>(10 << 20);
    Bodies bodies(budget);
    for (const Arrival& a : c.arrivals) {
      if (a.at_ms <= c.judged_at_ms) bodies.arrive(milliseconds(a.at_ms), a.body, a.bytes);
    }
    bodies.move_to(milliseconds(c.judged_at_ms));
    ASSERT_EQ(budget->held(), bodies.held());
    const size_t pad = budget->limit() - budget->held() + c.over_by;
    budget->take(pad);
    EXPECT_EQ(budget->make_room(c.asking != 0 ? bodies.watch(c.asking) : nullptr), c.within);
    EXPECT_EQ(bodies.ended(), c.ended);
    EXPECT_EQ(budget->make_room(c.asking != 0 ? bodies.watch(c.asking) : nullptr), c.within);
    EXPECT_EQ(bodies.ended(), c.ended) << "a body is ended once";
    for (char name : c.ended) EXPECT_TRUE(bodies.watch(name)->ended()) << name;
    EXPECT_EQ(budget->over(), !c.within) << "the bytes promised back no longer count";
    // Ended bodies let go of their bytes and their watch together: what was promised comes
    // back once.
    bodies.release();
    EXPECT_EQ(budget->held(), pad);
    budget->give(pad);
    EXPECT_EQ(budget->watched(), 0u);
  }
}

// A refusal that found no body to give way is remembered until one may be judged: the next
// asks take no lock, yet a body that comes of age, or one watched meanwhile, is judged then.
TEST(RequestBudget, ABodyTooYoungToJudgeIsJudgedOnceItsWindowHasPassed) {
  auto budget = std::make_shared<RequestBudget>(100'000);
  Bodies bodies(budget);
  bodies.arrive(milliseconds(0), 'y', 150'000);
  EXPECT_FALSE(budget->make_room());
  bodies.arrive(milliseconds(3000), 'z', 10'000);
  bodies.move_to(milliseconds(4500));
  EXPECT_FALSE(budget->make_room());
  EXPECT_EQ(bodies.ended(), "");
  bodies.move_to(milliseconds(5500));
  EXPECT_TRUE(budget->make_room());
  EXPECT_EQ(bodies.ended(), "y");
  EXPECT_EQ(budget->body_bytes_received(), 160'000u) << "counted as they arrive";
  bodies.release();
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->body_bytes_received(), 160'000u) << "not as they go";
}

// make_room orders the bodies that may give way while their own threads go on receiving and
// growing them. Threads that keep changing what each body holds, beside threads that ask for
// room again and again, each ask ending a body or two: the order must be judged from values
// copied once (a key that moves under std::sort breaks its ordering, and its unguarded insertion
// walks off the vector).
TEST(RequestBudget, BodiesThatGrowWhileTheBudgetOrdersThemAreJudgedFromACopy) {
  constexpr int kGrowers = 3, kAskers = 2, kBodiesEach = 250, kRounds = 6;
  constexpr int kBodies = kGrowers * kBodiesEach;
  // What a body holds: ever larger, the one just grown the most of all, up to this; and what an
  // asker takes after each ask, so that the next finds the budget spent again.
  constexpr size_t kMostHeld = size_t{1} << 20;
  testing::TestClock::Frozen frozen;
  auto budget = std::make_shared<RequestBudget>(size_t{1} << 20);
  budget->take(budget->limit() + 1);
  std::atomic<size_t> held_counter{0};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Ends as the budget asks for them, each body's and in all.
    std::vector<std::atomic<int>> ends(kBodies);
    std::atomic<int> asked_to_end{0};
    // Each body watched now, 20 KiB 4 s later, judged 2 s after that: past the stall rule, but
    // far slower than the asker.
    std::vector<BodyWatch> bodies;
    bodies.reserve(kBodies);
    for (int i = 0; i < kBodies; ++i) {
      bodies.emplace_back(budget, [&ends, &asked_to_end, i] {
        ends[i].fetch_add(1, std::memory_order_relaxed);
        asked_to_end.fetch_add(1, std::memory_order_relaxed);
      });
    }
    testing::TestClock::advance(std::chrono::seconds(4));
    for (BodyWatch& b : bodies) b.arrived(20 * KiB, 20 * KiB);
    testing::TestClock::advance(std::chrono::seconds(2));
    // The asker: 2 MB at once, just now.
    BodyWatch asker(budget, [] {});
    asker.arrived(2'000'000, 2'000'000);
    ASSERT_EQ(budget->watched(), size_t{kBodies} + 1);

    std::atomic<bool> refused{false};
    std::atomic<size_t> retaken{0};
    std::vector<std::thread> threads;
    for (int g = 0; g < kGrowers; ++g) {
      threads.emplace_back([&, g] {
        int left = kBodiesEach;
        while (left > 0 && !refused.load(std::memory_order_relaxed)) {
          for (int i = g * kBodiesEach; i < (g + 1) * kBodiesEach; ++i) {
            BodyWatch& b = bodies[i];
            if (!b.active()) continue;
            if (b.ended()) {
              b.reset();  // its connection lets go: the promised bytes leave the budget
              --left;
              continue;
            }
            b.arrived(0, 1 + held_counter.fetch_add(1, std::memory_order_relaxed) % kMostHeld);
          }
        }
      });
    }
    for (int a = 0; a < kAskers; ++a) {
      threads.emplace_back([&] {
        while (asked_to_end.load() < kBodies) {
          // Every body left is slower than the asker: one always gives way.
          if (!budget->make_room(&asker) && asked_to_end.load() < kBodies) {
            refused.store(true);
            return;
          }
          budget->take(kMostHeld);
          retaken.fetch_add(kMostHeld);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_FALSE(refused.load()) << "no room found with " << kBodies - asked_to_end.load()
                                 << " bodies left that could give way";
    for (int i = 0; i < kBodies; ++i) EXPECT_EQ(ends[i].load(), 1) << "body " << i;
    EXPECT_FALSE(asker.ended()) << "the asking body is never one of them";
    asker.reset();
    EXPECT_EQ(budget->watched(), 0u);
    budget->give(retaken.load());
    EXPECT_EQ(budget->held(), budget->limit() + 1);
    EXPECT_TRUE(budget->over()) << "nothing promised is still counted as coming back";
  }
  budget->give(budget->limit() + 1);
}
}  // namespace
}  // namespace qv::pep
