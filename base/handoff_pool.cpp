#include "base/handoff_pool.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qv::handoff {

namespace {

// Block sizes, header included: 64, 128, ..., up to the largest pooled request plus its header.
// A thread keeps about this much of each size, and at least a few blocks of the largest.
constexpr std::size_t kCachedBytesPerClass = 128 * 1024;
constexpr std::size_t kMostCachedPerClass = 256;
constexpr std::size_t kClasses = 10;
constexpr std::size_t kHeader = alignof(std::max_align_t);
constexpr std::size_t kSmallest = 64;
static_assert((kSmallest << (kClasses - 1)) == kMaxPooledSize + kHeader,
              "the largest class holds the largest pooled request");

struct Pool;

struct Block {
  Pool* owner;  // the pool it returns to; nothing for an unpooled block
  Block* next;  // on a free list
};
static_assert(sizeof(Block) <= kHeader);

std::size_t class_of(std::size_t size) {
  std::size_t cls = 0;
  std::size_t block = kSmallest;
  while (block < size + kHeader) {
    block <<= 1;
    ++cls;
  }
  return cls;
}

constexpr std::size_t block_size(std::size_t cls) {
  return kSmallest << cls;
}

constexpr std::size_t cap_of(std::size_t cls) {
  const std::size_t by_bytes = kCachedBytesPerClass / block_size(cls);
  return by_bytes < kMostCachedPerClass ? by_bytes : kMostCachedPerClass;
}
static_assert(cap_of(kClasses - 1) >= 4);

struct FreeList {
  Block* head = nullptr;
  std::size_t count = 0;
};

struct Pool {
  std::array<FreeList, kClasses> local;
  // Blocks released by other threads, pushed without a lock; the owner takes them all at once.
  std::array<std::atomic<Block*>, kClasses> returned{};
  bool in_use = false;  // guarded by the registry's mutex

  void give_back_local() {
    for (auto& list : local) {
      while (list.head != nullptr) {
        Block* b = list.head;
        list.head = b->next;
        ::operator delete(b);
      }
      list.count = 0;
    }
  }
};

// Every pool ever made, so that one whose thread has ended can be taken over; pools are never
// destroyed, their number is bounded by the most threads alive at once.
struct Registry {
  std::mutex mutex;
  std::vector<Pool*> pools;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives as long as blocks may come back
  return *r;
}

Pool* adopt_pool() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (Pool* p : r.pools) {
    if (!p->in_use) {
      p->in_use = true;
      return p;
    }
  }
  r.pools.push_back(new Pool);
  r.pools.back()->in_use = true;
  return r.pools.back();
}

// This thread's pool: nothing before its first pooled allocation and after the thread has
// begun to end.
thread_local Pool* t_pool = nullptr;

thread_local bool t_ended = false;

struct PoolHolder {
  Pool* pool = nullptr;
  ~PoolHolder() {
    t_ended = true;  // what this thread still allocates comes from the system
    t_pool = nullptr;
    if (pool == nullptr) return;
    pool->give_back_local();
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    pool->in_use = false;  // blocks on their way back stay on its returned lists
  }
};
thread_local PoolHolder t_holder;

Pool* this_thread_pool() {
  if (t_pool != nullptr) return t_pool;
  if (t_ended) return nullptr;
  t_holder.pool = adopt_pool();
  t_pool = t_holder.pool;
  return t_pool;
}

// Takes the blocks other threads gave back; those beyond the cap go back to the system.
void take_returned(Pool& pool, std::size_t cls) {
  FreeList& list = pool.local[cls];
  Block* b = pool.returned[cls].exchange(nullptr, std::memory_order_acquire);
  while (b != nullptr) {
    Block* next = b->next;
    if (list.count < cap_of(cls)) {
      b->next = list.head;
      list.head = b;
      ++list.count;
    } else {
      ::operator delete(b);
    }
    b = next;
  }
}

}  // namespace

void* allocate(std::size_t size) {
  if (size > kMaxPooledSize) return ::operator new(size);
  const std::size_t cls = class_of(size);
  Pool* pool = this_thread_pool();
  Block* b = nullptr;
  if (pool != nullptr) {
    FreeList& list = pool->local[cls];
    if (list.head == nullptr) take_returned(*pool, cls);
    if (list.head != nullptr) {
      b = list.head;
      list.head = b->next;
      --list.count;
    }
  }
  if (b == nullptr) b = static_cast<Block*>(::operator new(block_size(cls)));
  b->owner = pool;
  return reinterpret_cast<std::byte*>(b) + kHeader;
}

void deallocate(void* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  if (size > kMaxPooledSize) {
    ::operator delete(p);
    return;
  }
  auto* b = reinterpret_cast<Block*>(static_cast<std::byte*>(p) - kHeader);
  Pool* owner = b->owner;
  const std::size_t cls = class_of(size);
  if (owner == nullptr) {
    ::operator delete(b);
    return;
  }
  if (owner == t_pool) {
    FreeList& list = owner->local[cls];
    if (list.count >= cap_of(cls)) {
      ::operator delete(b);
      return;
    }
    b->next = list.head;
    list.head = b;
    ++list.count;
    return;
  }
  std::atomic<Block*>& head = owner->returned[cls];
  b->next = head.load(std::memory_order_relaxed);
  while (!head.compare_exchange_weak(b->next, b, std::memory_order_release,
                                     std::memory_order_relaxed)) {
  }
}

std::size_t max_cached(std::size_t size) {
  return size > kMaxPooledSize ? 0 : cap_of(class_of(size));
}

std::size_t cached(std::size_t size) {
  if (size > kMaxPooledSize || t_pool == nullptr) return 0;
  return t_pool->local[class_of(size)].count;
}

}  // namespace qv::handoff
