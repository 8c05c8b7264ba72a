/*
 * Keeps cloned agent records under a shared mutex: lookups take the shared lock and return clones,
 * while store takes the exclusive lock. cached answers from the map by id, then by alternate id,
 * and only then asks the repository. fetch always asks the repository, and any record found is
 * stored under its own id.
 */
#include "engine/authz/agent_cache.h"

#include <mutex>
#include <utility>

namespace qv::engine::authz {

namespace {

// An error or an empty result from get falls through to get_by_alternate_id. Failing both gives
// nullopt.
std::optional<AgentRecord> from_repository(const storage::AgentRepository& repo,
                                           std::string_view id) {
  auto by_id = repo.get(id);
  if (by_id && *by_id) return std::move(*by_id);
  auto by_alternate = repo.get_by_alternate_id(id);
  if (by_alternate && *by_alternate) return std::move(*by_alternate);
  return std::nullopt;
}

}  // namespace

void AgentCache::store(const AgentRecord& record) {
  AgentRecord copy = clone_agent_record(record);
  // Any displaced record is destroyed after the lock is released.
  std::optional<AgentRecord> replaced;  // released after the lock is dropped
  {
    std::unique_lock lock(mutex_);
    // The key is the record's own id, which may differ from the id the caller looked up.
    auto it = map_.find(std::string_view(copy.id));
    if (it != map_.end()) {
      replaced = std::exchange(it->second, std::move(copy));
    } else {
      std::string key = copy.id;
      map_.emplace(std::move(key), std::move(copy));
    }
  }
}

std::optional<AgentRecord> AgentCache::cached(const storage::AgentRepository& repo,
                                              std::string_view id) {
  {
    std::shared_lock lock(mutex_);
    if (!map_.empty()) {
      auto it = map_.find(id);
      if (it != map_.end()) return clone_agent_record(it->second);
      // The map is keyed by id, so an alternate-id lookup scans every entry.
      for (const auto& [key, record] : map_) {
        if (record.alternate_id == id) return clone_agent_record(record);
      }
    }
  }
  // The shared lock has ended here, because store takes the exclusive lock on the same mutex.
  std::optional<AgentRecord> record = from_repository(repo, id);
  if (record) store(*record);
  return record;
}

std::optional<AgentRecord> AgentCache::fetch(const storage::AgentRepository& repo,
                                             std::string_view id) {
  std::optional<AgentRecord> record = from_repository(repo, id);
  if (record) store(*record);
  return record;
}

std::size_t AgentCache::size() const {
  std::shared_lock lock(mutex_);
  return map_.size();
}

std::optional<AgentRecord> AgentCache::peek(std::string_view id) const {
  std::shared_lock lock(mutex_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  return clone_agent_record(it->second);
}

}  // namespace qv::engine::authz
