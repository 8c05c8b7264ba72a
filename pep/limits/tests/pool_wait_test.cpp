// The room where large bodies wait for a pool thread: its count and its bodies' bytes.
#include "pep/limits/request_budget.h"

#include <gtest/gtest.h>

#include <utility>

namespace qv::pep {
namespace {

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
  // Their bodies hold at most a quarter of the budget.
  RequestBudget large(1000, 8);
  RequestBudget::PoolPlace a = large.enter_pool_wait(200);
  EXPECT_TRUE(a);
  EXPECT_FALSE(large.enter_pool_wait(51)) << "the bodies' part is full";
  RequestBudget::PoolPlace b = large.enter_pool_wait(50);
  EXPECT_TRUE(b) << "a body that fits";
  EXPECT_FALSE(large.enter_pool_wait(200));
  a.reset();
  EXPECT_TRUE(large.enter_pool_wait(200)) << "a place given back gives its bytes back";
  RequestBudget empty(1000, 8);
  EXPECT_TRUE(empty.enter_pool_wait(900)) << "an empty room takes any one body";
}

}  // namespace
}  // namespace qv::pep
