// Released request memory asks for the allocator's free pages to be returned once it adds up.
#include "pep/limits/memory_trim.h"
#include "pep/tests/support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qv::pep {
namespace {

TEST(MemoryTrim, ReleasedRequestBytesLeadToATrimOnceTheyAddUpToALargeAmount) {
  const uint64_t before = memory_trims();
  // Many releases that are each small, such as the unfinished bodies of a closed connection.
  for (int i = 0; i < 4; ++i) request_bytes_released(kTrimBodyThreshold / 4);
  // The trim comes once releases have gone quiet; bounded so that a fault fails, not hangs.
  EXPECT_TRUE(
      testing::eventually([&] { return memory_trims() > before; }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace qv::pep
