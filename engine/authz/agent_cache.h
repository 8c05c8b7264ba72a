#pragma once
// The service's own copies of the agent records that decisions looked up. The trust check
// always asks the repository and refreshes the copy; the context enrichment answers from the
// copies first.
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/storage/keyed_hash.h"
#include "engine/storage/traits.h"

namespace qv::engine::authz {

using storage::AgentRecord;

class AgentCache {
 public:
  using Map = std::unordered_map<std::string, AgentRecord, storage::KeyedHash, std::equal_to<>>;

  AgentCache() : map_(0, storage::KeyedHash::random()) {}

  // Cache first (by key, then by alternate id), then the repository (`get`, then
  // `get_by_alternate_id`); a record fetched is stored under its own id. Repository errors
  // count as no record.
  std::optional<AgentRecord> cached(const storage::AgentRepository& repo, std::string_view id);
  // Repository first, always; a record found replaces the cached copy under its own id.
  std::optional<AgentRecord> fetch(const storage::AgentRepository& repo, std::string_view id);

  std::size_t size() const;
  std::optional<AgentRecord> peek(std::string_view id) const;  // the cached copy, if any

 private:
  void store(const AgentRecord& record);

  mutable std::shared_mutex mutex_;
  Map map_;
};

}  // namespace qv::engine::authz
