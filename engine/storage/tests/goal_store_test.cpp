// The goal store beyond the shared pattern: lists by reference and status, and the two in-place
// changes that count and stamp.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "engine/storage/memory.h"
#include "engine/storage/tests/test_support.h"

namespace qv::engine::storage {
namespace {

using testing::at;
using testing::error_of;
using testing::ManualClock;
using testing::value_of;

// Each goal starts with one link, "first", and both stamps at 100. Later checks can then see
// appends land after the existing link and see the stamp move.
GoalRecord goal(std::string id, std::string ref, GoalStatus status) {
  GoalRecord g;
  g.id = std::move(id);
  g.ref = std::move(ref);
  g.status = status;
  g.linked_ids = {"first"};
  g.time_a = at(100);
  g.updated_at = at(100);
  return g;
}

// Sorting makes the comparisons independent of the store's list order, which these tests do not
// fix.
std::vector<std::string> sorted_ids(const std::vector<GoalRecord>& goals) {
  std::vector<std::string> ids;
  for (const auto& g : goals) ids.push_back(g.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

class GoalStoreTest : public ::testing::Test {
 protected:
  // Seven goals under refs r, s and t, one per status, so each status query below has a known
  // answer.
  void SetUp() override {
    for (const auto& g :
         {goal("active-r", "r", GoalStatus::Active), goal("paused-r", "r", GoalStatus::Paused),
          goal("pending-r", "r", GoalStatus::Pending), goal("active-s", "s", GoalStatus::Active),
          goal("done-s", "s", GoalStatus::Completed), goal("cancelled", "t", GoalStatus::Cancelled),
          goal("failed", "t", GoalStatus::Failed)}) {
      ASSERT_TRUE(store.create(g));
    }
  }

  // The clock is declared before the store because the store is built from it. Members initialize
  // in declaration order, so swapping the two lines would hand the store a clock that is not yet
  // built.
  ManualClock clock{at(1'000, 5)};
  InMemoryGoalRepository store{clock.clock()};
};

TEST_F(GoalStoreTest, ListsByRefStatusAndActiveRef) {
  using Ids = std::vector<std::string>;
  EXPECT_EQ(sorted_ids(value_of(store.list_by_ref("r"))),
            (Ids{"active-r", "paused-r", "pending-r"}));
  // Only Active counts as active: the paused and pending goals under r are left out.
  EXPECT_EQ(sorted_ids(value_of(store.list_active_by_ref("r"))), Ids{"active-r"});
  EXPECT_EQ(sorted_ids(value_of(store.list_active_by_ref("s"))), Ids{"active-s"});
  EXPECT_TRUE(value_of(store.list_active_by_ref("t")).empty());
  // Refs compare case-sensitively, so R finds nothing.
  EXPECT_TRUE(value_of(store.list_by_ref("R")).empty());

  struct StatusQuery {
    std::string text;
    Ids ids;
  };
  const std::vector<StatusQuery> queries = {
      {"active", {"active-r", "active-s"}},
      {"paused", {"paused-r"}},
      {"pending", {"pending-r"}},
      {"completed", {"done-s"}},
      {"cancelled", {"cancelled"}},
      {"failed", {"failed"}},
      {"Active", {}},  // compared as given: no case folding
      {"active ", {}},
      {"", {}},
      {"done", {}},
  };
  // The streamed text names the failing query in quotes, so a trailing space or the empty text is
  // visible.
  for (const auto& q : queries) {
    EXPECT_EQ(sorted_ids(value_of(store.list_by_status(q.text))), q.ids) << "'" << q.text << "'";
  }
}

TEST_F(GoalStoreTest, IncrementAndAppendCountStampAndChangeNothingElse) {
  const GoalRecord before = *value_of(store.get("paused-r"));
  // The clock now reads 2,000 s plus 7 ns, so the check shows the change stamps updated_at with
  // the store's clock, nanoseconds included.
  clock.set(at(2'000, 7));
  ASSERT_TRUE(store.increment_count("paused-r"));

  // Starting from the copy taken before and changing only count and stamp proves that no other
  // field moved.
  GoalRecord expected = before;
  expected.count = 1;
  expected.updated_at = at(2'000, 7);
  EXPECT_EQ(value_of(store.get("paused-r")), expected);

  clock.set(at(3'000));
  ASSERT_TRUE(store.append_linked_id("paused-r", "x"));
  ASSERT_TRUE(store.append_linked_id("paused-r", "x"));
  // Each append also raised the count: 1 + 2 = 3.
  expected.count = 3;
  expected.linked_ids = {"first", "x", "x"};  // appended again, never searched or pruned
  expected.updated_at = at(3'000);
  EXPECT_EQ(value_of(store.get("paused-r")), expected);

  // An update replaces count, stamp and links with the caller's values.
  GoalRecord replacement = before;
  // update does not stamp. The stored record equals the replacement exactly, including count 42,
  // an updated_at still at 100, and only the "first" link.
  replacement.count = 42;
  ASSERT_TRUE(store.update(replacement));
  EXPECT_EQ(value_of(store.get("paused-r")), replacement);
}

TEST_F(GoalStoreTest, InPlaceChangesOfUnknownIdFailAndCreateNothing) {
  // The count is taken before the failing calls, so the test can show they add no record.
  const auto listed = value_of(store.list()).size();
  const ApdpError inc = error_of(store.increment_count("ghost"));
  EXPECT_EQ(inc.kind(), ApdpErrorKind::EntityNotFound);
  EXPECT_EQ(inc.message(), "Entity not found: Goal 'ghost' not found");
  const ApdpError app = error_of(store.append_linked_id("ghost", "x"));
  EXPECT_EQ(app.message(), "Entity not found: Goal 'ghost' not found");
  EXPECT_EQ(value_of(store.get("ghost")), std::nullopt);
  EXPECT_EQ(value_of(store.list()).size(), listed);
}

TEST_F(GoalStoreTest, CountSaturatesAtItsLargestValue) {
  GoalRecord full = goal("full", "r", GoalStatus::Active);
  // Starting one below the maximum: the first increment reaches it. The second increment and the
  // append's own increment then leave it there.
  full.count = std::numeric_limits<uint32_t>::max() - 1;
  ASSERT_TRUE(store.create(full));
  ASSERT_TRUE(store.increment_count("full"));
  ASSERT_TRUE(store.increment_count("full"));
  ASSERT_TRUE(store.append_linked_id("full", "y"));
  const GoalRecord after = *value_of(store.get("full"));
  EXPECT_EQ(after.count, std::numeric_limits<uint32_t>::max());  // never wraps to 0
  EXPECT_EQ(after.linked_ids.back(), "y");                       // the append itself happened
}

}  // namespace
}  // namespace qv::engine::storage
