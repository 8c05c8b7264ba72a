// Released request memory asks for the allocator's free pages to be returned once it adds up,
// and what a thread frees of a large block does not stay with the allocator.
#include "pep/limits/memory_trim.h"
#include "pep/tests/support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
// What the allocator holds from the system, in its arenas and mapped on their own.
size_t held_by_allocator() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.arena + m.hblkhd;
}

// A thread, as a server's loop or pool thread does, frees a block as large as a large call's
// table again and again. Left to itself the allocator maps the first, then raises its thresholds
// past that size, and every later one stays at the top of the thread's arena, where no trim
// reaches: each must go back as it is freed.
TEST(MemoryTrim, ALargeBlockAThreadFreesGoesBackToTheSystem) {
  fix_allocator_thresholds();
  constexpr size_t kBlock = 24 * 1024 * 1024;  // below the fixed mmap threshold
  constexpr size_t kSlack = 2 * 1024 * 1024;   // what the thread's own arena may take
  std::thread([&] {
    for (int i = 0; i < 3; ++i) {
      const size_t before = held_by_allocator();
      void* p = std::malloc(kBlock);
      ASSERT_NE(p, nullptr);
      std::memset(p, 1, kBlock);
      asm volatile("" : : "r"(p) : "memory");  // the block is made and touched, not elided
      std::free(p);
      EXPECT_LE(held_by_allocator(), before + kSlack) << "block " << i;
    }
  }).join();
}
#endif

}  // namespace
}  // namespace qv::pep
