/*
 * Builds one of each in-memory store, with every store constructed as a new object and its own
 * fresh maps, so no two repositories share data. The stores that judge expiry get the system wall
 * clock through their constructors' default argument. The log line is written before any store is
 * made.
 */
#include "engine/storage/factory.h"

#include <memory>

#include "base/log.h"
#include "engine/storage/memory.h"

namespace qv::engine::storage {

RepositorySet create_in_memory_repositories() {
  QV_LOG(log::Level::Info, "qv_apdp::storage::factory",
         {"message", log::DebugText{"Initializing in-memory storage repositories"}});
  // Each member is an owning shared pointer to its store's interface, so callers may copy the set
  // and still reach the same stores.
  RepositorySet set;
  set.policies = std::make_shared<InMemoryPolicyRepository>();
  set.users = std::make_shared<InMemoryUserRepository>();
  set.agents = std::make_shared<InMemoryAgentRepository>();
  set.goals = std::make_shared<InMemoryGoalRepository>();
  set.revocable_records = std::make_shared<InMemoryRevocableRecordRepository>();
  set.activatable_records = std::make_shared<InMemoryActivatableRecordRepository>();
  set.delegation_grants = std::make_shared<InMemoryDelegationGrantRepository>();
  set.settings = std::make_shared<InMemoryKeyValueRepository>();
  set.sessions = std::make_shared<InMemoryExecutionSessionRepository>();
  return set;
}

}  // namespace qv::engine::storage
