// What counts in the request budget (leases, held bodies, parsed trees as the allocator takes
// them) and how a body's buffer grows.
#include "pep/limits/request_budget.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace qv::pep {
namespace {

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

// A tree counts its nodes as the allocator takes them, not as the sizes they ask for: an array
// of one element asks for 32 bytes and takes a chunk of 48, so a deep chain of arrays would
// otherwise count a third less than it holds. What the tree holds is read as it is counted.
TEST(RequestBudget, ATreeOfSmallNodesCountsTheAllocatorsChunks) {
  struct Case {
    const char* label;
    std::string text;
    size_t least;  // what its nodes take at the least
  };
  std::string chains = "[";
  std::string integers = "[";
  constexpr size_t kChains = 2000;
  constexpr size_t kDepth = 100;
  for (size_t i = 0; i < kChains; ++i) {
    if (i > 0) chains += ',';
    chains += std::string(kDepth, '[') + "1" + std::string(kDepth, ']');
  }
  chains += "]";
  constexpr size_t kIntegers = 200'000;
  for (size_t i = 0; i < kIntegers; ++i) integers += i > 0 ? ",1" : "1";
  integers += "]";
  const Case cases[] = {
      // Each array of one element: a table of 32 bytes, a chunk of 48.
      {"chains of arrays", chains, kChains * kDepth * 48},
      // One table: its 16-byte values, with its size words.
      {"one array of integers", integers, kIntegers * 16},
  };
  boost::json::parse_options deep;
  deep.max_depth = kDepth + 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto budget = std::make_shared<RequestBudget>();
    RequestBudget::CountedBytes bytes;
    auto tree = std::make_unique<boost::json::value>(
        boost::json::parse(c.text, budget->counted_storage(&bytes), deep));
    EXPECT_GE(bytes(), c.least);
    // The budget is touched in whole granules of what the tree holds.
    EXPECT_LE(budget->held(), bytes());
    EXPECT_GT(budget->held() + 64 * 1024, bytes());
    std::thread([t = std::move(tree)]() mutable { t.reset(); }).join();
    EXPECT_EQ(budget->held(), 0u);
    EXPECT_EQ(bytes(), 0u);
  }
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

}  // namespace
}  // namespace qv::pep
