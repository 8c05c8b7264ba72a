// Blocks made on one thread and released on another go back to their maker, each thread keeps
// a bounded cache, every size gets a block that holds it, and a pool outlives its thread.
#include "base/handoff_pool.h"
#include "base/pooled_arena.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace qv::handoff {
namespace {

TEST(HandoffPool, EverySizeGetsABlockThatHoldsIt) {
  // Each size is written to its last byte: a block too small for it shows under the sanitizers.
  for (std::size_t size :
       {std::size_t{1}, std::size_t{47}, std::size_t{48}, std::size_t{49}, std::size_t{112},
        std::size_t{113}, std::size_t{500}, std::size_t{1008}, std::size_t{1009}, kMaxPooledSize,
        kMaxPooledSize + 1, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    void* p = allocate(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
    std::memset(p, 0xab, size);
    deallocate(p, size);
  }
}

TEST(HandoffPool, ABlockReleasedElsewhereComesBackToItsMaker) {
  constexpr std::size_t kSize = 200;
  std::thread([&] {
    // Whatever this thread's pool holds of the size is taken first, so that the next block is
    // a fresh one.
    std::vector<void*> held;
    for (std::size_t i = 0; i <= max_cached(kSize); ++i) held.push_back(allocate(kSize));
    void* p = allocate(kSize);
    std::thread([&] { deallocate(p, kSize); }).join();
    // The other thread kept nothing of it: the maker's next block of that size is the same one.
    void* again = allocate(kSize);
    EXPECT_EQ(again, p);
    // A block released by its maker is reused by it too.
    deallocate(again, kSize);
    void* third = allocate(kSize);
    EXPECT_EQ(third, p);
    deallocate(third, kSize);
    for (void* h : held) deallocate(h, kSize);
  }).join();
}

// The cap bounds the bytes a thread keeps: fewer blocks of a larger size.
TEST(HandoffPool, EachThreadCachesAtMostTheCapPerSize) {
  EXPECT_GE(max_cached(700), 64u);
  EXPECT_LE(max_cached(16000) * 16000, 128u * 1024);
  EXPECT_GE(max_cached(kMaxPooledSize), 1u);
  EXPECT_EQ(max_cached(kMaxPooledSize + 1), 0u);
  for (std::size_t size : {std::size_t{700}, std::size_t{16000}}) {
    SCOPED_TRACE(size);
    const std::size_t n = max_cached(size) + 40;
    auto fill = [&] {
      std::vector<void*> blocks;
      for (std::size_t i = 0; i < n; ++i) blocks.push_back(allocate(size));
      return blocks;
    };
    // Released here.
    std::thread([&] {
      auto blocks = fill();
      for (void* p : blocks) deallocate(p, size);
      EXPECT_EQ(cached(size), max_cached(size));
    }).join();
    // Released elsewhere, then taken back by the maker when it next needs one.
    std::thread([&] {
      auto blocks = fill();
      std::thread([&] {
        for (void* p : blocks) deallocate(p, size);
      }).join();
      EXPECT_EQ(cached(size), 0u);
      void* p = allocate(size);
      EXPECT_EQ(cached(size), max_cached(size) - 1);
      deallocate(p, size);
    }).join();
  }
}

// A thread's pool is given up with the thread; blocks released after it ended still go back to
// it, and the next thread to start takes it over and finds them there. (No other thread of this
// process ends in between, so that next thread adopts this pool and not another one.)
TEST(HandoffPool, BlocksOutliveTheThreadThatMadeThem) {
  constexpr std::size_t kSize = 96;
  constexpr std::size_t kBlocks = 50;
  ASSERT_GE(max_cached(kSize), kBlocks);
  std::vector<void*> blocks;
  std::thread([&] {
    for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back(allocate(kSize));
  }).join();
  const std::set<void*> made(blocks.begin(), blocks.end());
  ASSERT_EQ(made.size(), kBlocks);
  for (void* p : blocks) {
    std::memset(p, 1, kSize);
    deallocate(p, kSize);
  }
  std::thread([&] {
    std::vector<void*> mine{allocate(kSize)};
    // The first allocation took every returned block into this thread's own cache.
    EXPECT_EQ(cached(kSize), kBlocks - 1);
    while (mine.size() < kBlocks) mine.push_back(allocate(kSize));
    EXPECT_EQ(std::set<void*>(mine.begin(), mine.end()), made);
    for (void* p : mine) {
      std::memset(p, 2, kSize);
      deallocate(p, kSize);
    }
    EXPECT_EQ(cached(kSize), kBlocks);
  }).join();
}

// Producers make blocks stamped with their own id and sequence; consumers check each stamp,
// overwrite it and release the block. A block handed out twice at once shows as a torn stamp.
TEST(HandoffPool, ManyThreadsPassingBlocksKeepEachWhole) {
  struct Stamp {
    uint64_t producer;
    uint64_t seq;
    uint64_t check;
  };
  constexpr int kProducers = 3;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 20000;
  std::mutex mutex;
  std::condition_variable cv;
  struct Item {
    void* p;
    std::size_t size;
  };
  std::deque<Item> queue;
  std::atomic<int> producers_left{kProducers};
  std::atomic<uint64_t> torn{0};
  std::atomic<uint64_t> received{0};

  std::vector<std::thread> threads;
  for (int id = 0; id < kProducers; ++id) {
    threads.emplace_back([&, id] {
      for (int i = 0; i < kPerProducer; ++i) {
        const std::size_t size = sizeof(Stamp) + static_cast<std::size_t>((i * 37) % 1500);
        auto* s = static_cast<Stamp*>(allocate(size));
        *s = Stamp{static_cast<uint64_t>(id), static_cast<uint64_t>(i),
                   static_cast<uint64_t>(id) * 1000003u ^ static_cast<uint64_t>(i)};
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return queue.size() < 512; });  // bounded
        queue.push_back({s, size});
        cv.notify_all();
      }
      if (--producers_left == 0) {
        std::lock_guard lock(mutex);
        cv.notify_all();
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        Item item{};
        {
          std::unique_lock lock(mutex);
          cv.wait(lock, [&] { return !queue.empty() || producers_left.load() == 0; });
          if (queue.empty()) return;
          item = queue.front();
          queue.pop_front();
          cv.notify_all();
        }
        auto* s = static_cast<Stamp*>(item.p);
        if ((s->producer * 1000003u ^ s->seq) != s->check) ++torn;
        std::memset(item.p, 0xee, item.size);
        ++received;
        deallocate(item.p, item.size);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(received.load(), static_cast<uint64_t>(kProducers) * kPerProducer);
}

TEST(HandoffPool, AllocatorServesSharedObjects) {
  struct Payload {
    std::vector<int> values;
  };
  std::shared_ptr<Payload> shared;
  std::thread([&] {
    shared = std::allocate_shared<Payload>(Allocator<Payload>{}, Payload{{1, 2, 3}});
  }).join();
  ASSERT_EQ(shared->values.size(), 3u);
  EXPECT_EQ(shared->values[2], 3);
  shared.reset();  // released away from its maker, into a pool whose thread has ended
}

// An arena's first block comes from the pool: the next arena of the thread starts in the block
// the last one gave back, even when that one was released elsewhere; values past the first
// block spill into blocks of their own.
TEST(PooledArena, StartsInThePoolsBlockAndSpillsPastIt) {
  std::thread([] {
    auto first_address = [](const boost::json::storage_ptr& sp) {
      return static_cast<const void*>(sp->allocate(64));
    };
    constexpr std::size_t kBlock = 4000;
    // Whatever the thread's pool holds of the size is taken first.
    std::vector<void*> held;
    for (std::size_t i = 0; i <= max_cached(kBlock); ++i) held.push_back(allocate(kBlock));
    boost::json::storage_ptr arena = make_pooled_arena(kBlock);
    const void* started_at = first_address(arena);
    std::optional<boost::json::array> big(std::in_place, arena);
    for (int i = 0; i < 2000; ++i)
      big->emplace_back(std::string(40, static_cast<char>('a' + i % 26)));
    std::thread([&] {
      big.reset();
      arena = boost::json::storage_ptr();
    }).join();
    boost::json::storage_ptr next = make_pooled_arena(kBlock);
    EXPECT_EQ(first_address(next), started_at);
    for (void* h : held) deallocate(h, kBlock);
  }).join();
}

}  // namespace
}  // namespace qv::handoff
