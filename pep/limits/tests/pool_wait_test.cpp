// The room where large bodies wait for a pool thread: its count and its bodies' bytes.
#include "pep/limits/request_budget.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace qv::pep {
namespace {

TEST(RequestBudget, APlaceInThePoolsWaitingRoomIsGivenBackWhenItGoes) {
  RequestBudget budget(1000, 2);
  {
    RequestBudget::PoolPlace a = budget.enter_pool_wait(0, false);
    RequestBudget::PoolPlace b = budget.enter_pool_wait(0, false);
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(budget.enter_pool_wait(0, false)) << "the room is full";
    RequestBudget::PoolPlace moved = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(budget.pool_waiting(), 2u) << "a move neither takes nor gives";
    moved.reset();
    moved.reset();
    EXPECT_EQ(budget.pool_waiting(), 1u);
    moved = budget.enter_pool_wait(0, false);
    EXPECT_TRUE(moved);
    moved = budget.enter_pool_wait(0, false);  // the full room refuses; the old place goes back
    EXPECT_FALSE(moved);
    EXPECT_EQ(budget.pool_waiting(), 1u);
  }
  EXPECT_EQ(budget.pool_waiting(), 0u);
  // Their bodies hold at most a quarter of the budget.
  RequestBudget large(1000, 8);
  RequestBudget::PoolPlace a = large.enter_pool_wait(200, false);
  EXPECT_TRUE(a);
  EXPECT_FALSE(large.enter_pool_wait(51, false)) << "the bodies' part is full";
  RequestBudget::PoolPlace b = large.enter_pool_wait(50, false);
  EXPECT_TRUE(b) << "a body that fits";
  EXPECT_FALSE(large.enter_pool_wait(200, false));
  a.reset();
  EXPECT_TRUE(large.enter_pool_wait(200, false)) << "a place given back gives its bytes back";
  RequestBudget empty(1000, 8);
  EXPECT_TRUE(empty.enter_pool_wait(900, false)) << "an empty room takes any one body";
}

// Costly bodies (chains of nested arrays, arrays of numbers) take at most three quarters of the
// room, by count and by bytes: the rest is kept for bodies that build little for their size.
TEST(RequestBudget, CostlyBodiesLeaveAQuarterOfThePoolsWaitingRoomToOthers) {
  RequestBudget by_count(1'000'000, 8);
  std::vector<RequestBudget::PoolPlace> places;
  for (int i = 0; i < 6; ++i) {
    places.push_back(by_count.enter_pool_wait(10, true));
    EXPECT_TRUE(places.back()) << i;
  }
  EXPECT_FALSE(by_count.enter_pool_wait(10, true)) << "six of eight places are the costly ones'";
  places.push_back(by_count.enter_pool_wait(10, false));
  places.push_back(by_count.enter_pool_wait(10, false));
  EXPECT_TRUE(places[6] && places[7]);
  EXPECT_FALSE(by_count.enter_pool_wait(10, false)) << "the room is full";
  places[0].reset();
  EXPECT_TRUE(by_count.enter_pool_wait(10, true)) << "a costly place given back is one's again";

  // A quarter of 1,000 bytes for the bodies, three quarters of it (186) for costly ones.
  RequestBudget by_bytes(1000, 8);
  RequestBudget::PoolPlace a = by_bytes.enter_pool_wait(100, true);
  RequestBudget::PoolPlace b = by_bytes.enter_pool_wait(80, true);
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(by_bytes.enter_pool_wait(10, true)) << "190 bytes of costly bodies";
  RequestBudget::PoolPlace c = by_bytes.enter_pool_wait(60, false);
  EXPECT_TRUE(c);
  RequestBudget empty(1000, 8);
  EXPECT_TRUE(empty.enter_pool_wait(900, true)) << "an empty room takes any one body";
}

}  // namespace
}  // namespace qv::pep
