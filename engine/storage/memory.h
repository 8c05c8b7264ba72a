/*
 * Declares one in-memory store per repository interface, each built from detail::LockedMap
 * instances held through shared pointers. A LockedMap pairs a string-keyed unordered_map with its
 * own shared_mutex. The map uses the transparent KeyedHash and std::equal_to<>, so it can be
 * searched with a string_view without building a string. Stores that judge expiry also keep a
 * Clock. The grant store adds two id-list indexes, and the session store adds an event log behind
 * a separate lock.
 */
#pragma once
// In-memory implementations of the nine repositories: hash maps behind reader-writer locks.
//
// A store holds its maps through shared pointers, so copies of a store object share one set of
// maps. A lock is held only while a map is read or changed and its records copied; no store
// waits on anything else while it holds one. Stores that judge expiry read the clock they were
// built with (the system wall clock unless a test supplies another).
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "engine/storage/keyed_hash.h"
#include "engine/storage/traits.h"

namespace qv::engine::storage {

using Clock = std::function<UtcTime()>;

// The wall clock in UTC.
Clock system_clock();

namespace detail {

// One store map and its lock.
template <class V>
struct LockedMap {
  using Map = std::unordered_map<std::string, V, KeyedHash, std::equal_to<>>;

  // Mutable so that const store methods can still take a shared lock on it.
  mutable std::shared_mutex mutex;
  // Bucket count 0 leaves sizing to the map. Each LockedMap draws its own random key at
  // construction, so two maps, even in one store, hash the same key differently.
  Map map{0, KeyedHash::random()};
};

// Copying this pointer shares both the map and its lock; a new map only comes from make_map.
template <class V>
using SharedMap = std::shared_ptr<LockedMap<V>>;

// Each call gives a new empty map with a freshly drawn hash key.
template <class V>
SharedMap<V> make_map() {
  return std::make_shared<LockedMap<V>>();
}

}  // namespace detail

// Stores policies in one locked map; there is no secondary index.
class InMemoryPolicyRepository final : public PolicyRepository {
 public:
  InMemoryPolicyRepository();
  RepoResult<std::optional<Policy>> get(std::string_view id) const override;
  RepoResult<std::vector<Policy>> list() const override;
  RepoResult<Policy> create(Policy policy) override;
  RepoResult<Policy> update(Policy policy) override;
  RepoResult<bool> remove(std::string_view id) override;

 private:
  // The only state of this store.
  detail::SharedMap<Policy> policies_;
};

class InMemoryUserRepository final : public UserRepository {
 public:
  // Builds the store over a new map with no clock, so nothing here depends on the time.
  InMemoryUserRepository();
  RepoResult<std::optional<UserRecord>> get(std::string_view id) const override;
  RepoResult<std::vector<UserRecord>> list() const override;
  RepoResult<UserRecord> create(UserRecord record) override;
  RepoResult<UserRecord> update(UserRecord record) override;
  RepoResult<bool> remove(std::string_view id) override;
  RepoResult<std::vector<UserRecord>> list_by_optional_ref(std::string_view ref) const override;

 private:
  // The only state of this store.
  detail::SharedMap<UserRecord> users_;
};

class InMemoryAgentRepository final : public AgentRepository {
 public:
  InMemoryAgentRepository();
  RepoResult<std::optional<AgentRecord>> get(std::string_view id) const override;
  RepoResult<std::optional<AgentRecord>> get_by_alternate_id(
      std::string_view alternate_id) const override;
  RepoResult<std::vector<AgentRecord>> list() const override;
  RepoResult<AgentRecord> create(AgentRecord record) override;
  RepoResult<AgentRecord> update(AgentRecord record) override;
  RepoResult<bool> remove(std::string_view id) override;
  RepoResult<std::vector<AgentRecord>> list_by_first_optional_ref(
      std::string_view ref) const override;
  RepoResult<std::vector<AgentRecord>> list_by_second_optional_ref(
      std::string_view ref) const override;

 private:
  // The single map behind the id, alternate-id and reference lookups; there are no separate index
  // maps.
  detail::SharedMap<AgentRecord> agents_;
};

class InMemoryGoalRepository final : public GoalRepository {
 public:
  // The default argument is evaluated at each construction, so every store gets its own
  // system_clock() object. Tests pass a fixed clock to control expiry.
  explicit InMemoryGoalRepository(Clock clock = system_clock());
  RepoResult<std::optional<GoalRecord>> get(std::string_view id) const override;
  RepoResult<std::vector<GoalRecord>> list() const override;
  RepoResult<GoalRecord> create(GoalRecord record) override;
  RepoResult<GoalRecord> update(GoalRecord record) override;
  RepoResult<bool> remove(std::string_view id) override;
  RepoResult<std::vector<GoalRecord>> list_by_ref(std::string_view ref) const override;
  RepoResult<std::vector<GoalRecord>> list_by_status(std::string_view status) const override;
  RepoResult<std::vector<GoalRecord>> list_active_by_ref(std::string_view ref) const override;
  RepoResult<void> increment_count(std::string_view id) override;
  RepoResult<void> append_linked_id(std::string_view id, std::string linked_id) override;

 private:
  detail::SharedMap<GoalRecord> goals_;
  // Read by the methods that judge expiry, such as list_active_by_ref, in place of the wall clock.
  Clock clock_;
};

class InMemoryRevocableRecordRepository final : public RevocableRecordRepository {
 public:
  // The clock has the same role here as in the goal store.
  explicit InMemoryRevocableRecordRepository(Clock clock = system_clock());
  RepoResult<std::optional<RevocableRecord>> get(std::string_view id) const override;
  RepoResult<std::vector<RevocableRecord>> list_valid_by_second_ref(
      std::string_view second_ref) const override;
  RepoResult<std::vector<RevocableRecord>> list_by_ref(std::string_view ref) const override;
  RepoResult<std::vector<RevocableRecord>> list_valid_by_ref(std::string_view ref) const override;
  RepoResult<RevocableRecord> create(RevocableRecord record) override;
  RepoResult<bool> revoke(std::string_view id, std::string_view reason) override;
  RepoResult<void> touch(std::string_view id) override;
  RepoResult<uint64_t> delete_all_by_ref(std::string_view ref) override;
  RepoResult<std::vector<RevocableRecord>> list_valid() const override;

 private:
  // Judges one record against clock_, so a test's fixed clock decides which records count as
  // valid.
  bool is_valid(const RevocableRecord& r) const;

  detail::SharedMap<RevocableRecord> records_;
  Clock clock_;
};

class InMemoryActivatableRecordRepository final : public ActivatableRecordRepository {
 public:
  explicit InMemoryActivatableRecordRepository(Clock clock = system_clock());
  RepoResult<ActivatableRecord> create(ActivatableRecord record) override;
  RepoResult<std::vector<ActivatableRecord>> list_valid_by_ref(std::string_view ref) const override;
  RepoResult<std::vector<ActivatableRecord>> list() const override;
  RepoResult<std::vector<ActivatableRecord>> list_valid() const override;
  RepoResult<std::optional<ActivatableRecord>> find_by_lookup_key(
      std::string_view lookup_key) const override;
  RepoResult<bool> deactivate(std::string_view id, std::string_view reason) override;
  RepoResult<void> touch(std::string_view id) override;

 private:
  // The validity test for one record, reading clock_ as in the revocable store.
  bool is_valid(const ActivatableRecord& r) const;

  detail::SharedMap<ActivatableRecord> records_;
  Clock clock_;
};

class InMemoryDelegationGrantRepository final : public DelegationGrantRepository {
 public:
  // Starts with three empty maps (grants, user index, delegate index), each with its own hash key.
  explicit InMemoryDelegationGrantRepository(Clock clock = system_clock());
  RepoResult<std::optional<DelegationGrant>> get(std::string_view grant_id) const override;
  RepoResult<std::vector<DelegationGrant>> list() const override;
  RepoResult<DelegationGrant> create(UserIdentity user, std::string delegate_id,
                                     std::string delegate_type, delegation::DelegationScope scope,
                                     std::optional<int64_t> lifetime_seconds,
                                     std::optional<std::string> optional_ref,
                                     std::optional<std::string> optional_text) override;
  RepoResult<bool> revoke(std::string_view grant_id) override;
  RepoResult<std::vector<DelegationGrant>> list_active_for_user(
      std::string_view user_id) const override;
  RepoResult<std::vector<DelegationGrant>> list_usable_for_delegate(
      std::string_view delegate_id) const override;
  RepoResult<std::vector<DelegationGrant>> list_active_by_optional_ref(
      std::string_view ref) const override;
  RepoResult<bool> mark_used(std::string_view grant_id) override;
  RepoResult<uint64_t> revoke_all_for_user(std::string_view user_id) override;
  RepoResult<uint64_t> revoke_all_for_delegate(std::string_view delegate_id) override;
  RepoResult<uint64_t> cleanup_expired() override;
  RepoResult<DelegationGrantStats> stats() const override;

  // Used by create when no lifetime_seconds is given. It starts as kDefaultGrantLifetime, and
  // nothing shown changes it.
  Duration default_lifetime() const { return default_lifetime_; }

 private:
  using IdList = std::vector<std::string>;

  // Takes the index's shared lock, then the grants lock, keeping the file's lock order. With
  // usable_only, grants already marked used are dropped too.
  std::vector<DelegationGrant> list_indexed(const detail::LockedMap<IdList>& index,
                                            std::string_view key, bool usable_only) const;
  // Removes the grants listed under `key`; `on_removed` logs the count while `grants` is held.
  uint64_t revoke_indexed(const detail::LockedMap<IdList>& index, std::string_view key,
                          void (*on_removed)(std::string_view, uint64_t));

  // Grant id to grant; the only map whose removal makes a grant unreachable.
  detail::SharedMap<DelegationGrant> grants_;
  // User id to grant ids in creation order. Ids of revoked grants stay here, and readers skip ids
  // missing from grants_.
  detail::SharedMap<IdList> by_user_;
  // Delegate id to grant ids, kept in the same way as by_user_.
  detail::SharedMap<IdList> by_delegate_;
  Duration default_lifetime_ = kDefaultGrantLifetime;
  Clock clock_;
};

class InMemoryKeyValueRepository final : public KeyValueRepository {
 public:
  InMemoryKeyValueRepository();
  RepoResult<std::optional<boost::json::value>> get(std::string_view key) const override;
  RepoResult<void> set(std::string_view key, boost::json::value value) override;

 private:
  // JSON values by key in one locked map.
  detail::SharedMap<boost::json::value> entries_;
};

class InMemoryExecutionSessionRepository final : public ExecutionSessionRepository {
 public:
  explicit InMemoryExecutionSessionRepository(Clock clock = system_clock());
  // A copy shares the session map and event log through the shared pointers, and gets its own copy
  // of the clock.
  InMemoryExecutionSessionRepository(const InMemoryExecutionSessionRepository&) = default;
  // Lets go of the session map first, then of the event log.
  ~InMemoryExecutionSessionRepository() override;
  RepoResult<std::optional<ExecutionSession>> get(std::string_view session_id) const override;
  RepoResult<ExecutionSession> create(ExecutionSession session) override;
  RepoResult<ExecutionSession> update(ExecutionSession session) override;
  RepoResult<std::vector<ExecutionSession>> list_active_for_agent(
      std::string_view agent_id) const override;
  RepoResult<std::vector<ExecutionSession>> list_by_status(std::string_view status) const override;
  RepoResult<std::vector<ExecutionSession>> list_for_agent(
      std::optional<std::string_view> agent_id, std::optional<uint64_t> limit) const override;
  RepoResult<uint64_t> sweep_expired() override;
  RepoResult<uint32_t> increment_action_count(std::string_view session_id) override;
  RepoResult<void> append_event(SessionEvent event) override;
  RepoResult<std::vector<SessionEvent>> list_events(std::string_view session_id,
                                                    std::optional<uint64_t> limit) const override;

 private:
  // One list of events for all sessions, behind its own lock, separate from the session map's
  // lock.
  struct EventLog {
    mutable std::shared_mutex mutex;
    std::vector<SessionEvent> events;
  };

  detail::SharedMap<ExecutionSession> sessions_;
  // Shared like the maps, so copies of the store append to the same log.
  std::shared_ptr<EventLog> events_;
  Clock clock_;
};

// Full Unicode lower-casing of UTF-8 text (no locale tailoring); ill-formed bytes become U+FFFD.
std::string unicode_lowercase(std::string_view text);

}  // namespace qv::engine::storage
