// The insertion-ordered map under the engine's policy maps: walk order, replacement in place,
// and removal with its exact undo.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/policy/ordered_map.h"

namespace qv::engine::policy {
namespace {

std::vector<std::string> keys(const OrderedMap<int>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k + "=" + std::to_string(v));
  return out;
}

TEST(OrderedMap, WalksInInsertionOrderAndUndoesARemoval) {
  OrderedMap<int> m;
  for (const char* k : {"c", "a", "b", "d"}) m.insert_or_assign(k, static_cast<int>(m.size()));
  m.insert_or_assign("a", 9);  // keeps its place
  EXPECT_EQ(keys(m), (std::vector<std::string>{"c=0", "a=9", "b=2", "d=3"}));

  auto removed = m.extract("a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->position, 1u);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"c=0", "b=2", "d=3"}));
  // Lookups still find every remaining key after the shift.
  ASSERT_NE(m.find("d"), nullptr);
  EXPECT_EQ(*m.find("d"), 3);
  EXPECT_EQ(m.find("a"), nullptr);

  m.restore("a", std::move(*removed));
  EXPECT_EQ(keys(m), (std::vector<std::string>{"c=0", "a=9", "b=2", "d=3"}));
  EXPECT_EQ(*m.find("b"), 2);
  EXPECT_EQ(*m.find("a"), 9);

  EXPECT_FALSE(m.extract("zz"));
  EXPECT_EQ(m.erase("c"), 0);
  EXPECT_FALSE(m.erase("c"));
  EXPECT_EQ(keys(m), (std::vector<std::string>{"a=9", "b=2", "d=3"}));
  m.insert_or_assign("c", 5);  // a new key goes last
  EXPECT_EQ(keys(m), (std::vector<std::string>{"a=9", "b=2", "d=3", "c=5"}));
}

// A lookup with a position hint finds what the plain lookup finds, whether the hint is right,
// stale after a removal, another key's, or past the end.
TEST(OrderedMap, HintedLookupIsThePlainLookup) {
  OrderedMap<int> m;
  for (const char* k : {"p0", "p1", "p2", "p3"}) m.insert_or_assign(k, static_cast<int>(m.size()));
  std::vector<std::size_t> held;
  for (const auto& entry : m) held.push_back(m.position(entry));
  EXPECT_EQ(held, (std::vector<std::size_t>{0, 1, 2, 3}));
  m.extract("p1");  // p2 and p3 move down: their held positions are stale
  const char* names[] = {"p0", "p1", "p2", "p3", "absent"};
  for (const char* key : names) {
    for (std::size_t hint : {0u, 1u, 2u, 3u, 4u, 100u}) {
      EXPECT_EQ(m.find(key, hint), m.find(key)) << key << " at " << hint;
    }
  }
  EXPECT_EQ(*m.find("p3", 3), 3);
  EXPECT_EQ(m.find("p1", 1), nullptr);
}

}  // namespace
}  // namespace qv::engine::policy
