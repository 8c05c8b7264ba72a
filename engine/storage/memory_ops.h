#pragma once
// The steps every simple store shares: get, filtered walks, create, update and delete over one
// locked map, with the record copied on the way in and out.
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/storage/memory.h"

namespace qv::engine::storage::detail {

template <class V, class Clone>
std::optional<V> get_copy(const LockedMap<V>& m, std::string_view key, Clone clone) {
  std::shared_lock lock(m.mutex);
  auto it = m.map.find(key);
  if (it == m.map.end()) return std::nullopt;
  return clone(it->second);
}

// Copies of every record the predicate accepts, in the map's iteration order.
template <class V, class Clone, class Pred>
std::vector<V> collect(const LockedMap<V>& m, Clone clone, Pred pred) {
  std::vector<V> out;
  std::shared_lock lock(m.mutex);
  for (const auto& [key, value] : m.map) {
    if (pred(value)) out.push_back(clone(value));
  }
  return out;
}

// Stores a copy under `key` unless the key is taken; false leaves the stored record untouched.
template <class V, class Clone>
bool insert_new(LockedMap<V>& m, const std::string& key, const V& value, Clone clone) {
  std::unique_lock lock(m.mutex);
  if (m.map.find(key) != m.map.end()) return false;
  m.map.emplace(key, clone(value));
  return true;
}

// Replaces the record under `key` whole; false when there is none.
template <class V, class Clone>
bool replace_existing(LockedMap<V>& m, const std::string& key, const V& value, Clone clone) {
  V copy = clone(value);  // copied before the lock: the hold stays as short as the swap
  {
    std::unique_lock lock(m.mutex);
    auto it = m.map.find(key);
    if (it == m.map.end()) return false;
    std::swap(it->second, copy);
  }
  return true;  // `copy` now holds the old record and is freed outside the lock
}

// Upsert: stores a copy under `key`, replacing any record there.
template <class V, class Clone>
void upsert(LockedMap<V>& m, const std::string& key, const V& value, Clone clone) {
  V copy = clone(value);
  std::unique_lock lock(m.mutex);
  auto it = m.map.find(key);
  if (it == m.map.end()) {
    m.map.emplace(key, std::move(copy));
  } else {
    std::swap(it->second, copy);
  }
}

template <class V>
bool erase(LockedMap<V>& m, std::string_view key) {
  std::unique_lock lock(m.mutex);
  auto it = m.map.find(key);
  if (it == m.map.end()) return false;
  m.map.erase(it);
  return true;
}

}  // namespace qv::engine::storage::detail
