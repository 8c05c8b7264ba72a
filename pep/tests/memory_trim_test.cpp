// Large bodies ask for the allocator's free pages to be returned once they are released.
#include "pep/memory_trim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qv::pep {
namespace {

TEST(MemoryTrim, ReleasingALargeBodyLeadsToATrimAndASmallOneDoesNot) {
  auto small = std::make_shared<const std::string>(kTrimBodyThreshold - 1, 'x');
  const std::string* small_raw = small.get();
  auto small_kept = trim_after_release(small);
  EXPECT_EQ(small_kept.get(), small_raw);
  EXPECT_EQ(small_kept.use_count(), 2) << "a small body is handed back as it is";

  auto large = std::make_shared<const std::string>(kTrimBodyThreshold, 'y');
  const std::string* large_raw = large.get();
  auto watched = trim_after_release(std::move(large));
  ASSERT_EQ(watched.get(), large_raw);
  EXPECT_EQ(*watched, std::string(kTrimBodyThreshold, 'y'));
  const uint64_t before = memory_trims();
  watched.reset();
  // The trim comes once releases have gone quiet; bounded so that a fault fails, not hangs.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (memory_trims() == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(memory_trims(), before);
}

}  // namespace
}  // namespace qv::pep
