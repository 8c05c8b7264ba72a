#pragma once
// A map from text keys that iterates in insertion order, so that everything derived from a
// walk over it (the order of applicable policies of equal priority, the entity types taken
// from the first of them, the order of a rebuilt policy set) is the same in every process.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv::engine::policy {

template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;

  const V* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  // The same, looked at `hint` first: a position the key is likely to hold (one it held, or
  // the one it holds in a map filled alongside this one).
  const V* find(std::string_view key, std::size_t hint) const {
    if (hint < entries_.size() && entries_[hint].first == key) return &entries_[hint].second;
    return find(key);
  }
  bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }
  // The position of one of this map's entries.
  std::size_t position(const Entry& entry) const {
    return static_cast<std::size_t>(&entry - entries_.data());
  }

  // A new key goes last; an existing key keeps its place and takes the new value.
  void insert_or_assign(std::string key, V value) {
    auto it = index_.find(std::string_view(key));
    if (it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
  }

  // A removed entry and the place it held.
  struct Extracted {
    std::size_t position;
    V value;
  };

  // Removes the key and returns its entry, if it was present. Linear in the map's size.
  std::optional<Extracted> extract(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    const std::size_t pos = it->second;
    index_.erase(it);
    Extracted out{pos, std::move(entries_[pos].second)};
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
    reindex_from(pos);
    return out;
  }

  // Removes the key and returns its value, if it was present.
  std::optional<V> erase(std::string_view key) {
    std::optional<Extracted> removed = extract(key);
    if (!removed) return std::nullopt;
    return std::move(removed->value);
  }

  // Puts an extracted entry back at its place (a key that is not present).
  void restore(std::string key, Extracted entry) {
    const std::size_t pos = std::min(entry.position, entries_.size());
    entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(key),
                     std::move(entry.value));
    reindex_from(pos);
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  typename std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  typename std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  void reindex_from(std::size_t pos) {
    for (std::size_t i = pos; i < entries_.size(); ++i)
      index_.insert_or_assign(entries_[i].first, i);
  }

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

}  // namespace qv::engine::policy
