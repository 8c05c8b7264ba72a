// The stores of the plain pattern: policies, users, agents, goals and key-value entries.
#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <utility>

#include "engine/storage/memory.h"
#include "engine/storage/memory_ops.h"

namespace qv::engine::storage {

// Each call of the returned clock reads the current time, so a store built with it stamps the
// moment of each change rather than the moment it was constructed.
Clock system_clock() {
  return [] { return UtcTime::now(); };
}

namespace {

// An absent field never matches, not even an empty `ref`; a present one must equal `ref` exactly.
bool ref_matches(const std::optional<std::string>& field, std::string_view ref) {
  return field.has_value() && *field == ref;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Policies

InMemoryPolicyRepository::InMemoryPolicyRepository() : policies_(detail::make_map<Policy>()) {}

// Hands back a copy made by clone_policy under a shared lock, so later writes to the store do not
// reach the caller's value; an unknown id gives an empty optional, not an error.
RepoResult<std::optional<Policy>> InMemoryPolicyRepository::get(std::string_view id) const {
  return detail::get_copy(*policies_, id, clone_policy);
}

// The always-true filter makes this a copy of every policy, in the map's iteration order.
RepoResult<std::vector<Policy>> InMemoryPolicyRepository::list() const {
  return detail::collect(*policies_, clone_policy, [](const Policy&) { return true; });
}

// On a duplicate id the stored policy is left as it was and the error names the id; on success the
// caller's own value is returned while the store keeps a separate clone.
RepoResult<Policy> InMemoryPolicyRepository::create(Policy policy) {
  if (!detail::insert_new(*policies_, policy.id, policy, clone_policy)) {
    return qv::unexpected(
        ApdpError::EntityAlreadyExists(fmt::format("Policy '{}' already exists", policy.id)));
  }
  return policy;
}

// The record is replaced whole, not merged; a missing id yields PolicyNotFound, while the other
// stores in this file report EntityNotFound.
RepoResult<Policy> InMemoryPolicyRepository::update(Policy policy) {
  if (!detail::replace_existing(*policies_, policy.id, policy, clone_policy)) {
    return qv::unexpected(ApdpError::PolicyNotFound(policy.id));
  }
  return policy;
}

// True when a record was removed, false when the id was absent; absence is not an error.
RepoResult<bool> InMemoryPolicyRepository::remove(std::string_view id) {
  return detail::erase(*policies_, id);
}

// ---------------------------------------------------------------------------------------------
// Users

InMemoryUserRepository::InMemoryUserRepository() : users_(detail::make_map<UserRecord>()) {}

RepoResult<std::optional<UserRecord>> InMemoryUserRepository::get(std::string_view id) const {
  return detail::get_copy(*users_, id, clone_user_record);
}

RepoResult<std::vector<UserRecord>> InMemoryUserRepository::list() const {
  return detail::collect(*users_, clone_user_record, [](const UserRecord&) { return true; });
}

// Same duplicate rule as policies: an existing user id keeps its record and the call fails with
// EntityAlreadyExists.
RepoResult<UserRecord> InMemoryUserRepository::create(UserRecord record) {
  if (!detail::insert_new(*users_, record.id, record, clone_user_record)) {
    return qv::unexpected(
        ApdpError::EntityAlreadyExists(fmt::format("User '{}' already exists", record.id)));
  }
  return record;
}

RepoResult<UserRecord> InMemoryUserRepository::update(UserRecord record) {
  if (!detail::replace_existing(*users_, record.id, record, clone_user_record)) {
    return qv::unexpected(ApdpError::EntityNotFound(fmt::format("User '{}' not found", record.id)));
  }
  return record;
}

RepoResult<bool> InMemoryUserRepository::remove(std::string_view id) {
  return detail::erase(*users_, id);
}

// Users without an optional_ref are never listed, because ref_matches rejects an absent field.
RepoResult<std::vector<UserRecord>> InMemoryUserRepository::list_by_optional_ref(
    std::string_view ref) const {
  return detail::collect(*users_, clone_user_record,
                         [ref](const UserRecord& r) { return ref_matches(r.optional_ref, ref); });
}

// ---------------------------------------------------------------------------------------------
// Agents

InMemoryAgentRepository::InMemoryAgentRepository() : agents_(detail::make_map<AgentRecord>()) {}

RepoResult<std::optional<AgentRecord>> InMemoryAgentRepository::get(std::string_view id) const {
  return detail::get_copy(*agents_, id, clone_agent_record);
}

// A linear walk under the shared lock, since the map is keyed by id; if several records share the
// alternate id, the first in the map's iteration order wins.
RepoResult<std::optional<AgentRecord>> InMemoryAgentRepository::get_by_alternate_id(
    std::string_view alternate_id) const {
  std::shared_lock lock(agents_->mutex);
  for (const auto& [key, record] : agents_->map) {
    if (record.alternate_id == alternate_id) return clone_agent_record(record);
  }
  return std::optional<AgentRecord>();
}

RepoResult<std::vector<AgentRecord>> InMemoryAgentRepository::list() const {
  return detail::collect(*agents_, clone_agent_record, [](const AgentRecord&) { return true; });
}

RepoResult<AgentRecord> InMemoryAgentRepository::create(AgentRecord record) {
  if (!detail::insert_new(*agents_, record.id, record, clone_agent_record)) {
    return qv::unexpected(
        ApdpError::EntityAlreadyExists(fmt::format("Agent '{}' already exists", record.id)));
  }
  return record;
}

RepoResult<AgentRecord> InMemoryAgentRepository::update(AgentRecord record) {
  if (!detail::replace_existing(*agents_, record.id, record, clone_agent_record)) {
    return qv::unexpected(
        ApdpError::EntityNotFound(fmt::format("Agent '{}' not found", record.id)));
  }
  return record;
}

RepoResult<bool> InMemoryAgentRepository::remove(std::string_view id) {
  return detail::erase(*agents_, id);
}

// Both ref listings filter on a different optional field but follow the same rule: records lacking
// that field are skipped.
RepoResult<std::vector<AgentRecord>> InMemoryAgentRepository::list_by_first_optional_ref(
    std::string_view ref) const {
  return detail::collect(*agents_, clone_agent_record, [ref](const AgentRecord& r) {
    return ref_matches(r.first_optional_ref, ref);
  });
}

RepoResult<std::vector<AgentRecord>> InMemoryAgentRepository::list_by_second_optional_ref(
    std::string_view ref) const {
  return detail::collect(*agents_, clone_agent_record, [ref](const AgentRecord& r) {
    return ref_matches(r.second_optional_ref, ref);
  });
}

// ---------------------------------------------------------------------------------------------
// Goals

namespace {

// Shared by update, increment_count and append_linked_id so each not-found error carries the same
// text.
std::string goal_not_found(std::string_view id) {
  return fmt::format("Goal '{}' not found", id);
}

// The count never wraps: at its largest value it stays there.
void raise_count(uint32_t& count) {
  // Example: at 4294967295 the count stays 4294967295 instead of wrapping to 0.
  if (count < std::numeric_limits<uint32_t>::max()) ++count;
}

}  // namespace

// The clock is stored and read only when a count is raised, to stamp updated_at.
InMemoryGoalRepository::InMemoryGoalRepository(Clock clock)
    : goals_(detail::make_map<GoalRecord>()), clock_(std::move(clock)) {}

RepoResult<std::optional<GoalRecord>> InMemoryGoalRepository::get(std::string_view id) const {
  return detail::get_copy(*goals_, id, clone_goal_record);
}

RepoResult<std::vector<GoalRecord>> InMemoryGoalRepository::list() const {
  return detail::collect(*goals_, clone_goal_record, [](const GoalRecord&) { return true; });
}

RepoResult<GoalRecord> InMemoryGoalRepository::create(GoalRecord record) {
  if (!detail::insert_new(*goals_, record.id, record, clone_goal_record)) {
    return qv::unexpected(
        ApdpError::EntityAlreadyExists(fmt::format("Goal '{}' already exists", record.id)));
  }
  return record;
}

// Replacing a goal whole also replaces its count, linked_ids and updated_at with the caller's
// values.
RepoResult<GoalRecord> InMemoryGoalRepository::update(GoalRecord record) {
  if (!detail::replace_existing(*goals_, record.id, record, clone_goal_record)) {
    return qv::unexpected(ApdpError::EntityNotFound(goal_not_found(record.id)));
  }
  return record;
}

RepoResult<bool> InMemoryGoalRepository::remove(std::string_view id) {
  return detail::erase(*goals_, id);
}

RepoResult<std::vector<GoalRecord>> InMemoryGoalRepository::list_by_ref(
    std::string_view ref) const {
  return detail::collect(*goals_, clone_goal_record,
                         [ref](const GoalRecord& g) { return g.ref == ref; });
}

// Matches on the text fmt_goal_status gives, compared exactly, so `status` must be spelled and
// cased as that function writes it.
RepoResult<std::vector<GoalRecord>> InMemoryGoalRepository::list_by_status(
    std::string_view status) const {
  return detail::collect(*goals_, clone_goal_record, [status](const GoalRecord& g) {
    return fmt_goal_status(g.status) == status;
  });
}

// Compares the enum directly rather than its text, so no formatting is done per record.
RepoResult<std::vector<GoalRecord>> InMemoryGoalRepository::list_active_by_ref(
    std::string_view ref) const {
  return detail::collect(*goals_, clone_goal_record, [ref](const GoalRecord& g) {
    return g.status == GoalStatus::Active && g.ref == ref;
  });
}

// The lookup, the raise and the timestamp all happen under one exclusive lock, so a concurrent
// reader sees either the old count and time or both new ones.
RepoResult<void> InMemoryGoalRepository::increment_count(std::string_view id) {
  std::unique_lock lock(goals_->mutex);
  auto it = goals_->map.find(id);
  if (it == goals_->map.end()) return qv::unexpected(ApdpError::EntityNotFound(goal_not_found(id)));
  raise_count(it->second.count);
  it->second.updated_at = clock_();
  return {};
}

// Linked ids are appended without a duplicate check, so the same id can appear twice; each append
// also raises the count by one and restamps updated_at.
RepoResult<void> InMemoryGoalRepository::append_linked_id(std::string_view id,
                                                          std::string linked_id) {
  std::unique_lock lock(goals_->mutex);
  auto it = goals_->map.find(id);
  if (it == goals_->map.end()) return qv::unexpected(ApdpError::EntityNotFound(goal_not_found(id)));
  it->second.linked_ids.push_back(std::move(linked_id));
  raise_count(it->second.count);
  it->second.updated_at = clock_();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Key-value entries

InMemoryKeyValueRepository::InMemoryKeyValueRepository()
    : entries_(detail::make_map<boost::json::value>()) {}

RepoResult<std::optional<boost::json::value>> InMemoryKeyValueRepository::get(
    std::string_view key) const {
  return detail::get_copy(*entries_, key, clone_json);
}

// Creates or replaces the entry; the key is turned into an owned std::string because upsert takes
// the key as a string, and the call reports success whether it created or replaced.
RepoResult<void> InMemoryKeyValueRepository::set(std::string_view key, boost::json::value value) {
  detail::upsert(*entries_, std::string(key), value, clone_json);
  return {};
}

}  // namespace qv::engine::storage
