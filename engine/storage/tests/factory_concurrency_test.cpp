// The storage factory, and stores hammered from several threads at once: nothing may be lost,
// counted twice or torn.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/factory.h"
#include "engine/storage/memory.h"
#include "engine/storage/tests/test_support.h"

namespace qv::engine::storage {
namespace {

using testing::at;
using testing::LogRecorder;
using testing::ManualClock;
using testing::value_of;

TEST(FactoryTest, BuildsNineEmptyIndependentStoresAndLogs) {
  LogRecorder& log = LogRecorder::instance();
  // The recorder is one process-wide instance shared by every test. Taking its size first lets
  // since(mark, ...) look only at events logged after this point, so events from other tests never
  // count.
  const std::size_t mark = log.size();
  RepositorySet set = create_in_memory_repositories();

  const auto events = log.since(mark, "Initializing in-memory storage repositories");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].target, "qv_apdp::storage::factory");
  EXPECT_EQ(events[0].names(), std::vector<std::string>{"message"});

  // All nine repositories must be non-null before any of them is dereferenced below. ASSERT ends
  // the test here instead of letting a null pointer crash it.
  ASSERT_TRUE(set.policies && set.users && set.agents && set.goals && set.revocable_records &&
              set.activatable_records && set.delegation_grants && set.settings && set.sessions);
  EXPECT_EQ(value_of(set.policies->count()), 0u);
  EXPECT_TRUE(value_of(set.agents->list()).empty());
  // A fresh grant store must compare equal to a default-constructed stats value. The concurrency
  // test expects this same value once every grant has been removed.
  EXPECT_EQ(value_of(set.delegation_grants->stats()), DelegationGrantStats{});
  EXPECT_TRUE(value_of(set.sessions->list_for_agent(std::nullopt, std::nullopt)).empty());
  // The factory hands back interface pointers. The cast yields null unless the grant store is the
  // in-memory type, and that type is needed to read its default lifetime.
  auto* grants = dynamic_cast<InMemoryDelegationGrantRepository*>(set.delegation_grants.get());
  ASSERT_NE(grants, nullptr);
  // 28'800 seconds is eight hours, the lifetime given to grants that are created without one.
  EXPECT_EQ(grants->default_lifetime(), (Duration{28'800, 0}));

  // A second set shares nothing with the first.
  RepositorySet other = create_in_memory_repositories();
  // The same id is created in both sets and succeeds both times. The second create would fail with
  // EntityAlreadyExists if the two sets shared one policy map.
  Policy p;
  p.id = "p1";
  ASSERT_TRUE(set.policies->create(p));
  EXPECT_EQ(value_of(other.policies->count()), 0u);
  EXPECT_TRUE(other.policies->create(p));
}

UserIdentity user(std::string id) {
  UserIdentity u;
  u.id = std::move(id);
  return u;
}

// Eight threads doing 400 steps each give the totals checked below. For example, the goal test
// expects 3,200 per-thread goals plus 400 contested ones.
constexpr int kThreads = 8;
constexpr int kPerThread = 400;

template <class Body>
void run_threads(Body body) {
  // Each thread spins on go until the caller stores true, so all bodies start at about the same
  // moment and overlap as much as possible. go is set only after every thread exists.
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    // body and go are captured by reference, and t by value so each thread gets its own index from
    // 0 to 7. The referenced locals outlive the threads because every join runs before return.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      body(t);
    });
  }
  go.store(true);
  // Every thread is joined before control returns, so the caller's checks see all writes.
  for (auto& th : threads) th.join();
}

TEST(ConcurrencyTest, GoalStoreLosesNoCreateAndNoIncrement) {
  InMemoryGoalRepository store;
  GoalRecord shared;
  shared.id = "shared";
  ASSERT_TRUE(store.create(shared));
  std::atomic<int> duplicate_refusals{0};

  run_threads([&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      GoalRecord g;
      // Ids such as t3-17 are unique per thread and iteration, so every one of these 3,200 creates
      // must succeed.
      g.id = "t" + std::to_string(t) + "-" + std::to_string(i);
      g.ref = "r";
      // Odd iterations are Active: 200 of each thread's 400, so 1,600 goals under ref r are active
      // in all.
      g.status = i % 2 ? GoalStatus::Active : GoalStatus::Paused;
      EXPECT_TRUE(store.create(g));
      // Every thread also races on one contested id and on one counter.
      GoalRecord contested;
      // All eight threads try contested-0 to contested-399. One creator wins each id and the other
      // seven are refused, which gives 7 × 400 = 2,800 refusals.
      contested.id = "contested-" + std::to_string(i);
      if (!store.create(contested)) ++duplicate_refusals;
      EXPECT_TRUE(store.increment_count("shared"));
      EXPECT_TRUE(store.append_linked_id("shared", "x"));
      (void)value_of(store.list_active_by_ref("r"));
    }
  });

  const auto all = value_of(store.list());
  // 1 shared + 8 × 400 per-thread + 400 contested = 3,601 records.
  EXPECT_EQ(all.size(), 1u + kThreads * kPerThread + kPerThread);
  EXPECT_EQ(duplicate_refusals.load(), (kThreads - 1) * kPerThread);
  const GoalRecord after = *value_of(store.get("shared"));
  // Each iteration calls increment_count once and append_linked_id once. The count must reach 2 ×
  // 3,200 = 6,400, because each append also raises the count by one.
  EXPECT_EQ(after.count, 2u * kThreads * kPerThread);
  // One link per append call, 3,200 in all. The identical "x" values are all kept.
  EXPECT_EQ(after.linked_ids.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Only the 1,600 Active per-thread goals match ref r. The contested and shared goals never had
  // ref set to r.
  EXPECT_EQ(value_of(store.list_active_by_ref("r")).size(),
            static_cast<std::size_t>(kThreads * kPerThread / 2));
}

TEST(ConcurrencyTest, GrantRemovalsAddUpExactly) {
  // Revocations race an expiry sweep and each other: every grant is removed exactly once, so the
  // removals reported by all callers add up to the number of grants.
  for (int round = 0; round < 20; ++round) {
    // Each round starts a fresh clock and store at time 1,000, so the 20 repetitions replay the
    // race from the same state with new interleavings.
    ManualClock clock{at(1'000)};
    InMemoryDelegationGrantRepository store{clock.clock()};
    std::vector<std::string> ids;
    // The 200 grants are spread over users u0 to u3 and delegates d0 to d2, each living 10
    // seconds. u1 gets 50 of them and d2 gets 66 (i = 2, 5, …, 197), and 17 grants belong to both.
    for (int i = 0; i < 200; ++i) {
// g++ 12 at -O3 reports a false overlap inside "literal" + std::string&& (GCC bug 105651).
#if defined(__GNUC__) && !defined(__clang__)  // a g++-only warning
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
      ids.push_back(
          value_of(store.create(user("u" + std::to_string(i % 4)), "d" + std::to_string(i % 3),
                                "Agent", {}, 10, std::nullopt, std::nullopt))
              .grant_id);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }
    // At 2,000 every grant is past its expiry, so the sweep on thread 0 competes for all 200
    // grants.
    clock.set(at(2'000));  // all expired
    std::atomic<uint64_t> removed{0};
    run_threads([&](int t) {
      if (t == 0) {
        // Threads 0 to 2 each make one bulk call. Threads 3 to 7 revoke single ids.
        removed += value_of(store.cleanup_expired());
      } else if (t == 1) {
        removed += value_of(store.revoke_all_for_user("u1"));
      } else if (t == 2) {
        removed += value_of(store.revoke_all_for_delegate("d2"));
      } else {
        // Stride 8 from the thread's own index: thread 3 takes positions 3, 11, 19 and so on.
        // Positions 0, 1 and 2 mod 8 are left to the bulk calls and the final sweep.
        for (std::size_t i = static_cast<std::size_t>(t); i < ids.size(); i += kThreads) {
          // Only the caller that actually removed a grant gets true. A grant that was already
          // swept or revoked adds nothing.
          if (value_of(store.revoke(ids[i]))) ++removed;
        }
      }
    });
    removed += value_of(store.cleanup_expired());  // whatever the race left behind
    // A removal counted twice would push the total above 200, and a lost one would leave it below.
    ASSERT_EQ(removed.load(), ids.size()) << "round " << round;
    EXPECT_EQ(value_of(store.stats()), DelegationGrantStats{});
  }
}

// Eight threads each create grants for one shared user while reading that user's list and the
// stats. The test checks that no append to the user index is lost and no id repeats.
TEST(ConcurrencyTest, GrantCreatesAreAllIndexed) {
  InMemoryDelegationGrantRepository store;
  run_threads([&](int t) {
    // kPerThread / 4 = 100 creates per thread.
    for (int i = 0; i < kPerThread / 4; ++i) {
      (void)value_of(store.create(user("shared-user"), "d" + std::to_string(t), "Agent", {},
                                  std::nullopt, std::nullopt, std::nullopt));
      (void)value_of(store.list_active_for_user("shared-user"));
      (void)value_of(store.stats());
    }
  });
  const auto mine = value_of(store.list_active_for_user("shared-user"));
  // 8 × 100 = 800 grants, all still listed as active.
  EXPECT_EQ(mine.size(), static_cast<std::size_t>(kThreads * (kPerThread / 4)));
  std::set<std::string> distinct;
  for (const auto& g : mine) distinct.insert(g.grant_id);
  // A repeated grant id would make the set smaller than the list.
  EXPECT_EQ(distinct.size(), mine.size());
  for (int t = 0; t < kThreads; ++t) {
    // Each thread used only its own delegate d0 to d7, so each delegate list holds exactly that
    // thread's 100 grants. None of them was marked used.
    EXPECT_EQ(value_of(store.list_usable_for_delegate("d" + std::to_string(t))).size(),
              static_cast<std::size_t>(kPerThread / 4));
  }
}

TEST(ConcurrencyTest, SessionCountersAndEventLog) {
  InMemoryExecutionSessionRepository store;
  ExecutionSession s;
  s.session_id = "s";
  // at(1) is a time that the sweep treats as past, as the final status check shows. The sweeps
  // inside the loop therefore expire the session while writers keep changing it.
  s.expires_at = at(1);
  ASSERT_TRUE(store.create(s));
  run_threads([&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      // Increments keep landing after the session is expired: every one of the 3,200 calls must
      // return a value.
      EXPECT_TRUE(store.increment_action_count("s").has_value());
      SessionEvent e;
      e.session_id = "s";
      e.text_a = std::to_string(t);
      EXPECT_TRUE(store.append_event(std::move(e)));
      // Every 50th iteration, 8 per thread, also runs a sweep and a read capped at 10 events, so
      // both race the writers.
      if (i % 50 == 0) {
        (void)value_of(store.sweep_expired());
        (void)value_of(store.list_events("s", 10));
      }
    }
  });
  // 8 × 400 = 3,200 actions, none lost to the race.
  EXPECT_EQ(value_of(store.get("s"))->actions_used, static_cast<uint32_t>(kThreads * kPerThread));
  // With no limit the whole event log comes back, and it must hold one event per append.
  EXPECT_EQ(value_of(store.list_events("s", std::nullopt)).size(),
            static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(value_of(store.get("s"))->status, ExecutionSessionStatus::Expired);
}

}  // namespace
}  // namespace qv::engine::storage
