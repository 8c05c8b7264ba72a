#pragma once
// A concurrent hash map split into a fixed number of shards, each an unordered_map behind its own
// reader-writer lock. No operation holds the locks of two shards at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/uuid.h"

namespace qv::engine {

// Hash of a 16-byte UUID: its two 64-bit halves mixed (random ids are already well spread).
struct UuidHash {
  std::size_t operator()(const UuidBytes& u) const {
    uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | u[static_cast<std::size_t>(i)];
    for (int i = 8; i < 16; ++i) b = (b << 8) | u[static_cast<std::size_t>(i)];
    uint64_t h = a ^ (b * 0x9E3779B97F4A7C15ULL);
    h ^= h >> 31;
    return static_cast<std::size_t>(h);
  }
};

template <class K, class V, class Hash = std::hash<K>, std::size_t N = 16>
class ShardedMap {
 public:
  using Map = std::unordered_map<K, V, Hash>;
  static constexpr std::size_t kShards = N;

  // Shared read access to one value; holds the shard's read lock until released or destroyed.
  class ReadAccess {
   public:
    ReadAccess(std::shared_lock<std::shared_mutex> lock, const V* value)
        : lock_(std::move(lock)), value_(value) {}
    const V& operator*() const { return *value_; }
    const V* operator->() const { return value_; }
    void release() {
      value_ = nullptr;
      if (lock_.owns_lock()) lock_.unlock();
    }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    const V* value_;
  };

  std::size_t shard_of(const K& key) const {
    // Mix again so that shard choice does not reuse the bucket's low bits.
    const std::size_t h = Hash{}(key);
    return (h ^ (h >> 17) ^ (h >> 41)) % N;
  }

  // Calls `f(const V*)` (null when the key is absent) under the key's shard read lock.
  template <class F>
  auto read(const K& key, F&& f) const {
    const Shard& s = shards_[shard_of(key)];
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    return f(it == s.map.end() ? static_cast<const V*>(nullptr) : &it->second);
  }

  // A copy of the value, taken under the shard's read lock.
  std::optional<V> get(const K& key) const {
    return read(key, [](const V* v) { return v ? std::optional<V>(*v) : std::nullopt; });
  }

  bool contains(const K& key) const {
    return read(key, [](const V* v) { return v != nullptr; });
  }

  // Read access that outlives the call; nothing when the key is absent.
  std::optional<ReadAccess> access(const K& key) const {
    const Shard& s = shards_[shard_of(key)];
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return ReadAccess(std::move(lock), &it->second);
  }

  // Calls `f(Map&)` with the key's shard under its write lock.
  template <class F>
  auto write(const K& key, F&& f) {
    Shard& s = shards_[shard_of(key)];
    std::unique_lock lock(s.mutex);
    return f(s.map);
  }

  // Calls `f(const K&, const V&)` for every entry of one shard under that shard's read lock.
  template <class F>
  void for_each_in_shard(std::size_t shard, F&& f) const {
    const Shard& s = shards_[shard];
    std::shared_lock lock(s.mutex);
    for (const auto& [k, v] : s.map) f(k, v);
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    Map map;
  };
  std::array<Shard, N> shards_;
};

}  // namespace qv::engine
