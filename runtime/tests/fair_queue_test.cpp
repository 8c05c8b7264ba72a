// The engine's waiting line: connections served in turn, and heavy jobs held back while the
// light ones may still pass. Arrival orders and the order of service they must give, without
// threads; then the same through the engine runtime's workers.
#include "runtime/engine_job.h"
#include "runtime/fair_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace qv::runtime {
namespace {

using namespace std::chrono_literals;

// One step of a case: a job arrives (its lane, its weight, its name), or a worker takes the
// next one it may ('+': any, '-': a light one only).
struct Step {
  char what;  // 'a': arrives, '+', '-': taken
  uint64_t lane = 0;
  bool heavy = false;
  const char* name = "";
};
Step arrives(uint64_t lane, const char* name, bool heavy = false) {
  return Step{'a', lane, heavy, name};
}
constexpr Step kAny{'+'};
constexpr Step kLight{'-'};

TEST(FairQueue, ServesConnectionsInTurn) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // What each take gave, in order ("" when it gave nothing).
    std::vector<std::string> served;
  } cases[] = {
      {"one lane keeps its own order",
       {arrives(1, "a1"), arrives(1, "a2"), arrives(1, "a3"), kAny, kAny, kAny, kAny},
       {"a1", "a2", "a3", ""}},
      {"a call behind a flood of one connection waits for one of its jobs, not all",
       {arrives(1, "a1"), arrives(1, "a2"), arrives(1, "a3"), arrives(1, "a4"), arrives(2, "b1"),
        kAny, kAny, kAny, kAny, kAny},
       {"a1", "b1", "a2", "a3", "a4"}},
      {"three connections take one job each per round",
       {arrives(1, "a1"), arrives(1, "a2"), arrives(2, "b1"), arrives(2, "b2"), arrives(3, "c1"),
        kAny, kAny, kAny, kAny, kAny},
       {"a1", "b1", "c1", "a2", "b2"}},
      {"a lane that empties joins the end of the turn when its next job comes",
       {arrives(1, "a1"), arrives(2, "b1"), arrives(2, "b2"), kAny, kAny, arrives(1, "a2"), kAny,
        kAny},
       {"a1", "b1", "b2", "a2"}},
      {"a lane served goes behind the lanes that waited",
       {arrives(1, "a1"), arrives(1, "a2"), kAny, arrives(2, "b1"), kAny, kAny},
       {"a1", "a2", "b1"}},
      {"light only: a heavy job keeps its lane's place, the next light job passes",
       {arrives(1, "A1", true), arrives(2, "b1"), arrives(3, "C1", true), arrives(4, "d1"),
        kLight, kLight, kLight, kAny, kAny},
       {"b1", "d1", "", "A1", "C1"}},
      {"light only: a lane whose next job is heavy holds its light ones behind it",
       {arrives(1, "A1", true), arrives(1, "a2"), arrives(2, "b1"), kLight, kLight, kAny, kAny},
       {"b1", "", "A1", "a2"}},
      {"heavy and light of many lanes, in turn once heavy ones may go",
       {arrives(1, "A1", true), arrives(1, "A2", true), arrives(2, "B1", true), arrives(3, "c1"),
        arrives(3, "c2"), kAny, kLight, kAny, kAny, kAny, kAny},
       {"A1", "c1", "B1", "A2", "c2", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FairQueue<std::string> q;
    std::vector<std::string> served;
    size_t arrived = 0;
    for (const Step& s : c.steps) {
      if (s.what == 'a') {
        q.push(JobTurn{s.lane, s.heavy}, s.name);
        ++arrived;
        continue;
      }
      bool heavy = false;
      std::optional<std::string> got = q.pop(s.what == '+', &heavy);
      if (got) {
        EXPECT_EQ(heavy, (*got)[0] >= 'A' && (*got)[0] <= 'Z') << *got;
        EXPECT_TRUE(s.what == '+' || !heavy) << *got << " taken where only light ones may be";
      }
      served.push_back(got.value_or(""));
    }
    EXPECT_EQ(served, c.served);
    const size_t taken = static_cast<size_t>(
        std::count_if(served.begin(), served.end(), [](const std::string& s) { return !s.empty(); }));
    EXPECT_EQ(q.size(), arrived - taken);
  }
}

// The queue against the rule it keeps, written out plainly: lanes in a list in turn order, each
// with its own jobs. A long run of arrivals and takings, mixed as the engine sees them (calls
// of HTTP/1.1 connections, each a lane of its own, beside h2 connections with many calls, some
// heavy), in which the queue fills and empties many times: jobs wait in slots that other jobs
// left, lanes close and open again under the same keys, and the table of lanes grows.
TEST(FairQueue, KeepsTheTurnThroughLongMixedRuns) {
  struct Model {
    std::vector<std::pair<uint64_t, std::deque<std::pair<bool, std::string>>>> turn;
    size_t size = 0;
    void push(JobTurn t, std::string name) {
      auto lane =
          std::find_if(turn.begin(), turn.end(), [&](auto& l) { return l.first == t.lane; });
      if (lane == turn.end()) lane = turn.insert(turn.end(), {t.lane, {}});
      lane->second.emplace_back(t.heavy, std::move(name));
      ++size;
    }
    std::optional<std::string> pop(bool heavy_allowed) {
      for (auto lane = turn.begin(); lane != turn.end(); ++lane) {
        if (lane->second.front().first && !heavy_allowed) continue;
        std::string name = std::move(lane->second.front().second);
        lane->second.pop_front();
        auto rest = std::move(*lane);
        turn.erase(lane);
        if (!rest.second.empty()) turn.push_back(std::move(rest));
        --size;
        return name;
      }
      return std::nullopt;
    }
  };
  std::mt19937_64 random(20261214);
  FairQueue<std::string> q;
  Model model;
  uint64_t next_own_lane = 1000;
  size_t pops = 0;
  for (int i = 0; i < 50000; ++i) {
    // Longer stretches of arrivals, then of takings, so that the queue fills and empties.
    const bool arriving = (i / 500) % 2 == 0 ? random() % 4 != 0 : random() % 4 == 0;
    if (arriving && model.size < 300) {
      const bool own = random() % 2 == 0;
      const JobTurn turn{own ? ++next_own_lane : random() % 8, random() % 5 == 0};
      // Built piece by piece: g++ 12 at -O3 takes a literal prepended to a temporary for an
      // overlapping copy.
      std::string name(1, turn.heavy ? 'H' : 'l');
      name += std::to_string(i);
      q.push(turn, name);
      model.push(turn, name);
    } else {
      const bool heavy_allowed = random() % 3 != 0;
      bool heavy = false;
      const std::optional<std::string> got = q.pop(heavy_allowed, &heavy);
      const std::optional<std::string> expected = model.pop(heavy_allowed);
      ASSERT_EQ(got, expected) << "take " << pops << " at step " << i;
      if (got) {
        EXPECT_EQ(heavy, (*got)[0] == 'H');
      }
      ++pops;
    }
    ASSERT_EQ(q.size(), model.size);
    ASSERT_EQ(q.lanes(), model.turn.size());
  }
  std::vector<std::string> left, expected_left;
  q.drain([&](std::string s) { left.push_back(std::move(s)); });
  for (auto& lane : model.turn) {
    for (auto& job : lane.second) expected_left.push_back(job.second);
  }
  std::sort(left.begin(), left.end());
  std::sort(expected_left.begin(), expected_left.end());
  EXPECT_EQ(left, expected_left);
}

TEST(FairQueue, DrainGivesEveryJobAndLeavesItEmpty) {
  FairQueue<std::string> q;
  q.push({1, true}, "A1");
  q.push({1, false}, "a2");
  q.push({2, false}, "b1");
  std::vector<std::string> drained;
  q.drain([&](std::string s) { drained.push_back(std::move(s)); });
  std::sort(drained.begin(), drained.end());
  EXPECT_EQ(drained, (std::vector<std::string>{"A1", "a2", "b1"}));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.heavy(), 0u);
  EXPECT_EQ(q.lanes(), 0u);
  EXPECT_FALSE(q.pop().has_value());
  q.push({3, false}, "c1");  // usable again
  EXPECT_EQ(q.pop().value_or(""), "c1");
}

// ---- through the runtime's workers -----------------------------------------------------------

using Reply = qv::Expected<int, EngineRuntimeError>;

// Jobs that block until the test lets them go, and the order in which they started.
class Held {
 public:
  // A job body that records `name` when it starts and ends when `name` is let go.
  auto job(std::string name) {
    return [this, name = std::move(name)] {
      std::unique_lock lock(mutex_);
      started_.push_back(name);
      cv_.notify_all();
      cv_.wait(lock, [&] { return all_go_ || std::find(go_.begin(), go_.end(), name) != go_.end(); });
      return Reply(0);
    };
  }
  void let_go(const std::string& name) {
    std::lock_guard lock(mutex_);
    go_.push_back(name);
    cv_.notify_all();
  }
  void let_all_go() {
    std::lock_guard lock(mutex_);
    all_go_ = true;
    cv_.notify_all();
  }
  // Waits until `n` jobs have started; the names in order.
  std::vector<std::string> started(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 60s, [&] { return started_.size() >= n; });
    return started_;
  }
  std::vector<std::string> started_now() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::vector<std::string> go_;
  bool all_go_ = false;
};

// Lets every held job go before the runtime is destroyed (declared after it), however the test
// ends: a failed assertion must not leave the runtime's join waiting on a held worker.
struct LetAllGo {
  Held& held;
  ~LetAllGo() { held.let_all_go(); }
};

void spawn(EngineRuntime& rt, Held& held, std::string name, JobTurn turn,
           std::atomic<int>* answered = nullptr) {
  (void)start_engine_job(
      rt, held.job(std::move(name)),
      [answered](Reply) {
        if (answered != nullptr) ++*answered;
      },
      1h, {}, turn);
}

TEST(EngineQueue, ServesConnectionsInTurnWhateverCameFirst) {
  Held held;
  auto rt = EngineRuntime::build(1).value();
  LetAllGo release{held};
  spawn(*rt, held, "first", {9});
  ASSERT_EQ(held.started(1).size(), 1u);  // the one worker is busy: the rest wait in line
  for (const char* name : {"a1", "a2", "a3"}) spawn(*rt, held, name, {1});
  spawn(*rt, held, "b1", {2});
  for (const char* name : {"first", "a1", "b1", "a2"}) {
    held.let_go(name);
  }
  const std::vector<std::string> order = held.started(5);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "a1", "b1", "a2", "a3"}));
  held.let_all_go();
  rt->shutdown_and_join();
}

size_t heavy_started(const std::vector<std::string>& names) {
  return static_cast<size_t>(
      std::count_if(names.begin(), names.end(), [](const std::string& n) { return n[0] == 'H'; }));
}

TEST(EngineQueue, HeavyJobsLeaveHalfTheWorkersToTheLightOnes) {
  for (unsigned workers : {2u, 4u}) {
    SCOPED_TRACE(workers);
    const unsigned heavy = heavy_worker_limit(workers);
    ASSERT_LT(heavy, workers);
    Held held;
    auto rt = EngineRuntime::build(workers).value();
    LetAllGo release{held};
    std::atomic<int> answered{0};
    // More heavy jobs than workers, from as many connections: only `heavy` workers take them.
    // Names appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on a literal +
    // string.
    for (unsigned i = 0; i <= workers; ++i) {
      spawn(*rt, held, std::string(1, 'H').append(std::to_string(i)), {100 + i, true}, &answered);
    }
    ASSERT_EQ(held.started(heavy).size(), heavy);
    // Light jobs from other connections find the workers kept free, though heavy ones came
    // first and still wait.
    for (unsigned i = 0; i < workers - heavy; ++i) {
      spawn(*rt, held, std::string(1, 'l').append(std::to_string(i)), {200 + i, false}, &answered);
    }
    const std::vector<std::string> started = held.started(workers);
    ASSERT_EQ(started.size(), workers);
    EXPECT_EQ(heavy_started(started), heavy);
    // A worker a light job leaves takes no heavy job while the others still run theirs.
    held.let_go("l0");
    spawn(*rt, held, "light", {7, false}, &answered);
    const std::vector<std::string> then = held.started(workers + 1);
    ASSERT_EQ(then.size(), workers + 1);
    EXPECT_EQ(then.back(), "light");
    EXPECT_EQ(heavy_started(then), heavy);
    // Once a heavy one ends, the next heavy one runs.
    held.let_go("light");
    held.let_go("H0");
    const std::vector<std::string> after = held.started(workers + 2);
    ASSERT_EQ(after.size(), workers + 2);
    EXPECT_EQ(after.back()[0], 'H');
    held.let_all_go();
    rt->shutdown_and_join();
    EXPECT_EQ(answered.load(), static_cast<int>(2 * workers - heavy) + 2);
  }
}

}  // namespace
}  // namespace qv::runtime
