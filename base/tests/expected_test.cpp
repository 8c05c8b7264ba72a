#include "base/expected.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qv {
namespace {

Expected<std::unique_ptr<int>, std::string> make(bool ok) {
  if (!ok) return unexpected("refused");  // a literal for a std::string error
  return std::make_unique<int>(7);
}

TEST(ExpectedTest, HoldsOneSideAndMovesItOut) {
  auto good = make(true);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(**good, 7);
  std::unique_ptr<int> taken = std::move(good).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);

  auto bad = make(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "refused");
  std::string why = std::move(bad).error();
  EXPECT_EQ(why, "refused");
}

// The same type on both sides stays unambiguous: the return statement says which side.
TEST(ExpectedTest, SameTypeOnBothSides) {
  auto pick = [](bool ok) -> Expected<std::string, std::string> {
    if (!ok) return unexpected(std::string("error"));
    return std::string("value");
  };
  ASSERT_TRUE(pick(true));
  EXPECT_EQ(*pick(true), "value");
  ASSERT_FALSE(pick(false));
  EXPECT_EQ(pick(false).error(), "error");
  EXPECT_EQ(pick(false).value_or("fallback"), "fallback");
}

TEST(ExpectedTest, VoidCarriesOnlyTheError) {
  Expected<void, std::string> fine;
  EXPECT_TRUE(fine.has_value());
  const auto failed = unexpected(std::string("no"));
  Expected<void, std::string> not_fine = failed;  // copied, not moved, from a named error
  ASSERT_FALSE(not_fine);
  EXPECT_EQ(not_fine.error(), "no");
  EXPECT_EQ(failed.error(), "no");
}

}  // namespace
}  // namespace qv
