/*
 * Tests for RunHandleRegistry and the scope rules it relies on. Handles are built from small
 * numbers so that parent links, agent ids and expected grants can be read straight from each test.
 * The tests cover four areas: scope-subset checks by table; registry lookups and invalidation;
 * attenuation, which narrows one handle and then re-narrows its descendants through the parent
 * links; and subtree invalidation. The log capture is drained with take() before each step whose
 * events are counted, so the counts cover only that step.
 */
#include "engine/subagent_attenuation/run_handle.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/subagent_attenuation/validator.h"
#include "engine/tests/log_capture.h"

namespace qv::engine::subagent {
namespace {

using lineage::ResourceMatcher;
using Strings = std::vector<std::string>;

// Distinct n gives distinct ids because only the first byte varies; the second byte is the same
// for every id.
UuidBytes id(uint8_t n) {
  return UuidBytes{n, 0x42};
}

// The deadline is fixed so that two scopes built here compare equal with EXPECT_EQ; tests that
// care about deadlines overwrite it.
GrantedScope scope(Strings tools, uint32_t max_depth = 5, uint32_t budget = 60) {
  GrantedScope g;
  g.allowed_tools = std::move(tools);
  g.max_depth = max_depth;
  g.time_budget_seconds = budget;
  g.deadline = UtcTime{1'900'000'000, 0};
  return g;
}

// Agent ids are offset from the handle number so they do not collide with handle ids. For example,
// handle(1, ...) gets child agent id(101), which is why is_spawned_subagent(id(101)) holds while
// id(1) does not.
RunHandle handle(uint8_t self, uint8_t parent, GrantedScope g) {
  RunHandle h;
  h.tenant_id = "t";
  h.granted_scope = std::move(g);
  h.run_handle_id = id(self);
  h.parent_handle_id = id(parent);
  h.child_agent_id = id(static_cast<uint8_t>(100 + self));
  h.parent_agent_id = id(static_cast<uint8_t>(200 + self));
  return h;
}

// A missing handle fails the test without aborting it, and returns a default scope so the caller's
// comparison fails instead of dereferencing nothing.
GrantedScope current(const RunHandleRegistry& r, uint8_t n) {
  auto access = r.get_run_handle(id(n));
  EXPECT_TRUE(access);
  return access ? (*access)->granted_scope : GrantedScope{};
}

struct SubsetCase {
  const char* name;
  GrantedScope requested;
  GrantedScope current;
  bool subset;
};

TEST(IsScopeSubsetTest, Table) {
  // Takes g by value, so the const base is never changed; each case gets a modified copy.
  auto with = [](GrantedScope g, auto f) {
    f(g);
    return g;
  };
  const GrantedScope base = scope({"a", "b"}, 3, 60);
  // Tools are a closed list: an empty current tool list admits nothing but another empty list.
  // Deadlines are ignored, so the case with the deadline cleared still passes.
  const std::vector<SubsetCase> cases = {
      {"equal", base, base, true},
      {"fewer tools", scope({"b"}, 3, 60), base, true},
      {"extra tool", scope({"a", "c"}, 3, 60), base, false},
      {"empty current tools", scope({"a"}), scope({}), false},
      {"both tools empty", scope({}), scope({}), true},
      {"deeper", scope({"a"}, 4, 60), base, false},
      {"longer budget", scope({"a"}, 3, 61), base, false},
      {"deadline not compared", with(base, [](auto& g) { g.deadline.reset(); }), base, true},
      {"resources within",
       with(base, [](auto& g) { g.allowed_resources = {ResourceMatcher{"r1"}}; }),
       with(base,
            [](auto& g) {
              g.allowed_resources = {ResourceMatcher{"r1"}, ResourceMatcher{"r2"}};
            }),
       true},
      {"any resources under unrestricted",
       with(base, [](auto& g) { g.allowed_resources = {ResourceMatcher{"r1"}}; }), base, true},
      // An empty list means no restriction: it cannot lie within a restricting list.
      {"unrestricted resources under restricted", base,
       with(base, [](auto& g) { g.allowed_resources = {ResourceMatcher{"r1"}}; }), false},
      {"unrestricted intents under restricted", base,
       with(base, [](auto& g) { g.allowed_intents = {"research"}; }), false},
      {"intent outside", with(base, [](auto& g) { g.allowed_intents = {"ops"}; }),
       with(base, [](auto& g) { g.allowed_intents = {"research"}; }), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_scope_subset(c.requested, c.current), c.subset) << c.name;
}

// handle(1, 1) is its own parent, so it has no separate parent entry.
TEST(RunHandleRegistryTest, LookupsAndInvalidation) {
  auto& capture = testing::log_capture();
  RunHandleRegistry r;
  r.add_run_handle(handle(1, 1, scope({"a"})));
  EXPECT_TRUE(r.contains_run_handle_id(id(1)));
  EXPECT_FALSE(r.contains_run_handle_id(id(2)));
  EXPECT_TRUE(r.is_spawned_subagent(id(101)));
  EXPECT_FALSE(r.is_spawned_subagent(id(1)));
  // An entry appears only after a successful attenuation (see RefusalNotFoundAndEqualGrant), so
  // adding a handle alone leaves it false.
  EXPECT_FALSE(r.contains_run_handle_entry(id(1)));
  EXPECT_TRUE(std::holds_alternative<RunHandleActive>(r.lookup_run_handle(id(1))));
  EXPECT_TRUE(std::holds_alternative<RunHandleNotFound>(r.lookup_run_handle(id(9))));

  // Drains the events from the add above so that the count below covers only the invalidation
  // calls.
  capture.take();
  r.invalidate_run_handle(id(1), RunHandleInvalidationReason::TimeBudgetExceeded);
  const auto first = r.lookup_run_handle(id(1));
  ASSERT_TRUE(std::holds_alternative<InvalidatedHandle>(first));
  r.invalidate_run_handle(id(1), RunHandleInvalidationReason::OperatorKill);
  // The second invalidation does not replace the first record: the result still equals the one
  // from TimeBudgetExceeded.
  EXPECT_EQ(std::get<InvalidatedHandle>(r.lookup_run_handle(id(1))),
            std::get<InvalidatedHandle>(first));
  const auto events = capture.take();
  // Across both calls two events are expected, and the last one still names time_budget_exceeded,
  // the reason recorded first.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].message(), "invalidated RunHandle");
  EXPECT_EQ(events[1].target, "qv_apdp::subagent_attenuation::run_handle");
  EXPECT_EQ(events[1].field("handle_id"), uuid_text(id(1)));
  EXPECT_EQ(events[1].field("reason"), "time_budget_exceeded");
  // Once invalidated, the handle is no longer handed out for use, even though lookup still reports
  // it as InvalidatedHandle.
  EXPECT_FALSE(r.get_run_handle(id(1)));

  // Never active: recorded all the same.
  r.invalidate_run_handle(id(7), RunHandleInvalidationReason::OperatorKill);
  EXPECT_TRUE(std::holds_alternative<InvalidatedHandle>(r.lookup_run_handle(id(7))));
}

// An invalidation recorded before the handle exists still applies: adding the handle afterwards
// does not make it active.
TEST(RunHandleRegistryTest, InvalidatedWinsOverActive) {
  RunHandleRegistry r;
  r.invalidate_run_handle(id(3), RunHandleInvalidationReason::OperatorKill);
  r.add_run_handle(handle(3, 3, scope({"a"})));
  EXPECT_TRUE(std::holds_alternative<InvalidatedHandle>(r.lookup_run_handle(id(3))));
}

TEST(AttenuateRunHandleTest, RefusalNotFoundAndEqualGrant) {
  auto& capture = testing::log_capture();
  RunHandleRegistry r;
  r.add_run_handle(handle(1, 1, scope({"a", "b"}, 2)));

  // An unknown id yields NotFound, not Refused; the events it logs are drained just after.
  EXPECT_TRUE(std::holds_alternative<RunHandleNarrowingNotFound>(
      r.attenuate_run_handle(id(9), scope({"a"}))));
  capture.take();
  // Each refusal has its own reason: the first adds tool c, the second raises max_depth from 2 to
  // 3. Each one logs one Warn event.
  EXPECT_TRUE(std::holds_alternative<RunHandleNarrowingRefused>(
      r.attenuate_run_handle(id(1), scope({"a", "c"}, 2))));
  EXPECT_TRUE(std::holds_alternative<RunHandleNarrowingRefused>(
      r.attenuate_run_handle(id(1), scope({"a"}, 3))));
  auto events = capture.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message(),
            "narrow refused: requested scope is not a strict subset of the current grant "
            "(fail-closed, never widen)");
  // After the refusals the grant is unchanged and no entry was created.
  EXPECT_EQ(current(r, 1), scope({"a", "b"}, 2));
  EXPECT_FALSE(r.contains_run_handle_entry(id(1)));

  // An equal scope passes is_scope_subset, so it is accepted. No descendants exist to touch, and
  // the entry is created.
  const auto same = r.attenuate_run_handle(id(1), scope({"a", "b"}, 2));
  ASSERT_TRUE(std::holds_alternative<RunHandleNarrowed>(same));
  EXPECT_EQ(std::get<RunHandleNarrowed>(same).descendants_affected, 0u);
  events = capture.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message(), "narrowed RunHandle granted scope");
  EXPECT_TRUE(r.contains_run_handle_entry(id(1)));
}

TEST(AttenuateRunHandleTest, DescendantsAreReNarrowed) {
  RunHandleRegistry r;
  r.add_run_handle(handle(1, 1, scope({"a", "b", "c"}, 5)));
  // Each descendant is narrowed within its own parent's current grant. Narrowing 1 to {b,c}, depth
  // 2, turns 2's {a,b}, depth 5, into {b}, depth 2. Handle 3's {b}, depth 1, already fits and is
  // not counted. Handle 4 sits under 3, so its {b,c} is cut to 3's {b}. The expected count of 2 is
  // handles 2 and 4.
  r.add_run_handle(handle(2, 1, scope({"a", "b"}, 5)));  // changes: tools and depth
  r.add_run_handle(handle(3, 1, scope({"b"}, 1)));       // already within: untouched
  r.add_run_handle(handle(4, 3, scope({"b", "c"}, 1)));  // grandchild under 3: loses c
  r.add_run_handle(handle(5, 9, scope({"a"}, 9)));       // unrelated

  const auto result = r.attenuate_run_handle(id(1), scope({"b", "c"}, 2));
  ASSERT_TRUE(std::holds_alternative<RunHandleNarrowed>(result));
  EXPECT_EQ(std::get<RunHandleNarrowed>(result).descendants_affected, 2u);
  EXPECT_EQ(current(r, 2), scope({"b"}, 2));
  EXPECT_EQ(current(r, 3), scope({"b"}, 1));
  EXPECT_FALSE(r.contains_run_handle_entry(id(3)));
  EXPECT_EQ(current(r, 4), scope({"b"}, 1));
  EXPECT_EQ(current(r, 5), scope({"a"}, 9));
}

TEST(AttenuateRunHandleTest, UnrestrictedListsNarrowToTheParentsAndDisjointOnesEndTheRun) {
  // Appends resource matchers to a copy of g, giving it a restricting resource list.
  auto resources = [](GrantedScope g, Strings names) {
    for (auto& n : names) g.allowed_resources.push_back(ResourceMatcher{n});
    return g;
  };
  RunHandleRegistry r;
  r.add_run_handle(handle(1, 1, scope({"a"})));
  // With unrestricted resources, handle 2 takes the parent's list {r1}, as the check at 191
  // expects.
  r.add_run_handle(handle(2, 1, scope({"a"})));                    // unrestricted resources
  // {x} shares nothing with {r1}. The narrowed list would be empty and read as unrestricted, so
  // handle 3 is ended instead, and handle 4 goes with it.
  r.add_run_handle(handle(3, 1, resources(scope({"a"}), {"x"})));  // disjoint from the parent's
  r.add_run_handle(handle(4, 3, scope({"a"})));                    // under 3

  const auto result = r.attenuate_run_handle(id(1), resources(scope({"a"}), {"r1"}));
  ASSERT_TRUE(std::holds_alternative<RunHandleNarrowed>(result));
  EXPECT_EQ(std::get<RunHandleNarrowed>(result).descendants_affected, 2u);
  EXPECT_EQ(current(r, 2), resources(scope({"a"}), {"r1"}));
  const auto three = r.lookup_run_handle(id(3));
  ASSERT_TRUE(std::holds_alternative<InvalidatedHandle>(three));
  EXPECT_EQ(std::get<InvalidatedHandle>(three).reason,
            RunHandleInvalidationReason::ParentHandleInvalidated);
  EXPECT_TRUE(std::holds_alternative<InvalidatedHandle>(r.lookup_run_handle(id(4))));
}

TEST(AttenuateRunHandleTest, CyclesVisitEachHandleOnce) {
  RunHandleRegistry r;
  // 1 and 2 are each other's parent. The walk from 1 reaches 2 once and must not return to 1, so
  // it stops with one handle affected.
  r.add_run_handle(handle(1, 2, scope({"a", "b"})));
  r.add_run_handle(handle(2, 1, scope({"a", "b"})));
  const auto result = r.attenuate_run_handle(id(1), scope({"a"}));
  ASSERT_TRUE(std::holds_alternative<RunHandleNarrowed>(result));
  EXPECT_EQ(std::get<RunHandleNarrowed>(result).descendants_affected, 1u);
  EXPECT_EQ(current(r, 2), scope({"a"}));
}

TEST(AttenuateRunHandleTest, ACycleNeverEndsTheNarrowedHandle) {
  // 1 and 2 are each other's parent. Narrowing 1 empties 2's restricted resources, which ends
  // 2 and its subtree; the subtree leads back to 1, which must keep running narrowed.
  auto resources = [](GrantedScope g, Strings names) {
    for (auto& n : names) g.allowed_resources.push_back(ResourceMatcher{n});
    return g;
  };
  RunHandleRegistry r;
  // Narrowing 1 to {r1} leaves 2's {x} with nothing in common. Handle 2 and its child 3 are ended,
  // while 1 keeps the narrowed grant.
  r.add_run_handle(handle(1, 2, resources(scope({"a", "b"}), {"r1", "x"})));
  r.add_run_handle(handle(2, 1, resources(scope({"a"}), {"x"})));
  r.add_run_handle(handle(3, 2, scope({"a"})));  // under 2: ends with it

  const auto result = r.attenuate_run_handle(id(1), resources(scope({"a"}), {"r1"}));
  ASSERT_TRUE(std::holds_alternative<RunHandleNarrowed>(result));
  const auto& narrowed = std::get<RunHandleNarrowed>(result);
  EXPECT_EQ(narrowed.descendants_affected, 1u);
  EXPECT_EQ(narrowed.descendants_invalidated, 1u);
  EXPECT_EQ(current(r, 1), resources(scope({"a"}), {"r1"}));
  EXPECT_TRUE(std::holds_alternative<InvalidatedHandle>(r.lookup_run_handle(id(2))));
  EXPECT_TRUE(std::holds_alternative<InvalidatedHandle>(r.lookup_run_handle(id(3))));
}

TEST(AttenuateRunHandleTest, TheDeadlineNeverMovesLater) {
  const UtcTime past{1'000'000'000, 0};
  const UtcTime grant{1'900'000'000, 0};
  const UtcTime later{2'000'000'000, 0};
  const UtcTime sooner{1'800'000'000, 0};
  struct Case {
    const char* name;
    std::optional<UtcTime> current;
    std::optional<UtcTime> requested;
    std::optional<UtcTime> installed;
  };
  // As the cases show, when both deadlines are present the earlier one is installed; when either
  // is absent, none is installed. Deadlines are not part of the subset check, so every case is
  // accepted on tools {a} within {a,b}.
  const Case cases[] = {
      {"a later deadline keeps the grant's", grant, later, grant},
      {"an expired grant stays expired", past, later, past},
      {"an earlier deadline is taken", grant, sooner, sooner},
      {"no requested deadline ends the run", grant, std::nullopt, std::nullopt},
      {"a grant without deadline gains none", std::nullopt, later, std::nullopt},
  };
  for (const auto& c : cases) {
    RunHandleRegistry r;
    GrantedScope g = scope({"a", "b"});
    g.deadline = c.current;
    r.add_run_handle(handle(1, 1, g));
    // Handle 2 under 1 gives the narrowing a descendant to walk in every case.
    r.add_run_handle(handle(2, 1, g));
    GrantedScope requested = scope({"a"});
    requested.deadline = c.requested;

    const auto result = r.attenuate_run_handle(id(1), requested);
    ASSERT_TRUE(std::holds_alternative<RunHandleNarrowed>(result)) << c.name;
    EXPECT_EQ(std::get<RunHandleNarrowed>(result).scope.deadline, c.installed) << c.name;
    EXPECT_EQ(current(r, 1).deadline, c.installed) << c.name;
    // The stored entry, the live grant and the returned scope must all agree on the deadline.
    EXPECT_EQ(r.narrowed_scope(id(1))->deadline, c.installed) << c.name;
    EXPECT_EQ(current(r, 1).allowed_tools, Strings{"a"}) << c.name;
  }
}

TEST(AttenuateRunHandleTest, ConcurrentNarrowingsNeverWiden) {
  // Two narrowings race on one handle. Every narrowing that reports success must still bind the
  // final grant: a second writer may not put back an entry the first one removed.
  for (int round = 0; round < 300; ++round) {
    RunHandleRegistry r;
    r.add_run_handle(handle(1, 1, scope({"a", "b", "c"}, 5)));
    RunHandleNarrowing first, second;
    // {a,b} and {a,c} are not within each other. Whichever narrowing lands first, the other no
    // longer fits, so exactly one should succeed.
    std::thread t1([&] { first = r.attenuate_run_handle(id(1), scope({"a", "b"}, 5)); });
    std::thread t2([&] { second = r.attenuate_run_handle(id(1), scope({"a", "c"}, 5)); });
    t1.join();
    t2.join();
    const GrantedScope end = current(r, 1);
    int narrowed = 0;
    for (const auto* result : {&first, &second}) {
      if (const auto* n = std::get_if<RunHandleNarrowed>(result)) {
        ++narrowed;
        // The final grant must lie within the scope each successful narrowing installed.
        EXPECT_TRUE(is_scope_subset(end, n->scope)) << "round " << round;
      }
    }
    EXPECT_EQ(narrowed, 1) << "round " << round;
  }
}

// Handle 1 is its own parent, yet the subtree call leaves it active: only the descendants 2 and 3
// are ended.
TEST(InvalidateSubtreeTest, DescendantsOnlyDeepestFirst) {
  auto& capture = testing::log_capture();
  RunHandleRegistry r;
  r.add_run_handle(handle(1, 1, scope({"a"})));
  r.add_run_handle(handle(2, 1, scope({"a"})));
  r.add_run_handle(handle(3, 2, scope({"a"})));
  capture.take();
  r.invalidate_run_handle_subtree(id(1), RunHandleInvalidationReason::OperatorKill);
  EXPECT_TRUE(std::holds_alternative<RunHandleActive>(r.lookup_run_handle(id(1))));
  EXPECT_TRUE(std::holds_alternative<InvalidatedHandle>(r.lookup_run_handle(id(2))));
  EXPECT_TRUE(std::holds_alternative<InvalidatedHandle>(r.lookup_run_handle(id(3))));
  const auto events = capture.take();
  ASSERT_EQ(events.size(), 2u);
  // Events come deepest first: the grandchild 3 is logged before its parent 2.
  EXPECT_EQ(events[0].field("handle_id"), uuid_text(id(3)));
  EXPECT_EQ(events[1].field("handle_id"), uuid_text(id(2)));
}

}  // namespace
}  // namespace qv::engine::subagent
