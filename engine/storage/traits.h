/*
 * Declares the records each repository holds, their clone helpers, the two status enums with their
 * text forms and one abstract interface per store, gathered as shared pointers in RepositorySet.
 * Every record with a JSON member has a clone_* function that rebuilds that member on the default
 * allocator. The non-pure exists and count members have default bodies in traits.cpp built on the
 * pure get, get_by_alternate_id and list, so a store needs to supply only the pure members.
 * Callers test each RepoResult before reading its value.
 */
#pragma once
// The engine's nine repository interfaces and the records that only they hold.
//
// Every operation yields its value or an `ApdpError`, so that a store that can fail (a remote one,
// say) fits behind the same interface; the in-memory stores fail only where a create or update
// names an id that is taken or missing. Records go in by value and come out as deep copies: no
// reference into a store ever leaves it.
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "base/time.h"
#include "engine/auth/delegation/chain.h"
#include "engine/auth/delegation/scope.h"
#include "engine/error.h"
#include "engine/intent.h"
#include "engine/records.h"
#include "engine/trust.h"

namespace qv::engine::storage {

// A success holds a T and a failure holds an ApdpError. RepoResult<void> carries no value, only
// success or the error.
template <class T>
using RepoResult = qv::Expected<T, ApdpError>;

// A deep copy of a JSON value whose memory belongs to the default allocator, so that a stored or
// returned copy never depends on the lifetime of the caller's memory resource.
boost::json::value clone_json(const boost::json::value& v);

// Both copy the whole struct and then rebuild one JSON member on the default allocator: metadata
// for a Policy, claims for a UserIdentity.
Policy clone_policy(const Policy& p);
UserIdentity clone_user_identity(const UserIdentity& u);

// ---------------------------------------------------------------------------------------------
// Users

struct UserRecord {
  std::string id;
  std::string text_a;
  std::optional<std::string> optional_text_a;
  std::optional<std::string> optional_text_b;
  std::vector<std::string> list_a;
  std::optional<std::string> optional_ref;  // matched by list_by_optional_ref
  // The record's only JSON member, which clone_user_record rebuilds on the default allocator.
  boost::json::value data;
  int64_t number = 0;
  UtcTime time_a;
  UtcTime time_b;
  bool flag = false;

  // Defaulted equality compares every member in declaration order and compares the JSON data by
  // content, not by allocator.
  bool operator==(const UserRecord&) const = default;
};

// A copy of the record with data rebuilt on the default allocator. Every other member is a plain
// value copied as it stands.
UserRecord clone_user_record(const UserRecord& r);

// ---------------------------------------------------------------------------------------------
// Agents

struct AgentTextTriple {
  std::string first;
  std::optional<std::string> second;
  std::string third;

  bool operator==(const AgentTextTriple&) const = default;
};

struct AgentTextQuintuple {
  std::string first;
  std::string second;
  std::optional<std::string> third;
  std::optional<std::string> fourth;
  std::optional<std::string> fifth;

  bool operator==(const AgentTextQuintuple&) const = default;
};

struct AgentNestedPart {
  std::optional<std::string> first;
  std::vector<std::string> second;
  std::vector<std::string> third;
  std::optional<std::string> fourth;
  std::optional<std::string> fifth;

  bool operator==(const AgentNestedPart&) const = default;
};

struct AgentSubEntry {
  std::string first;
  std::string second;
  std::optional<std::string> third;

  bool operator==(const AgentSubEntry&) const = default;
};

struct AgentCompoundEntry {
  std::string first;
  std::vector<std::string> second;
  std::vector<AgentSubEntry> third;
  std::vector<std::string> fourth;
  std::string fifth;
  std::string sixth;
  uint8_t value = 0;

  bool operator==(const AgentCompoundEntry&) const = default;
};

// Every nested entry type below holds only strings, string lists, optionals of strings and small
// integers, so metadata is the one member clone_agent_record has to rebuild.
struct AgentRecord {
  std::string id;            // the store's key
  std::string alternate_id;  // matched by get_by_alternate_id
  std::string text_a;
  std::optional<std::string> optional_text_a;
  std::optional<std::string> optional_text_b;
  std::optional<std::string> optional_text_c;
  std::vector<std::string> list_a;
  int64_t value_a = 0;
  std::optional<std::string> first_optional_ref;
  std::optional<std::string> second_optional_ref;
  std::optional<uint32_t> value_b;
  int64_t value_c = 0;
  std::vector<std::string> list_b;
  uint8_t value_d = 0;
  TrustState trust_state = TrustState::Unverified;
  boost::json::value metadata;
  std::vector<AgentTextTriple> entries_a;
  std::vector<AgentTextQuintuple> entries_b;
  std::optional<AgentNestedPart> optional_part;
  std::vector<AgentCompoundEntry> entries_c;
  std::optional<std::string> optional_text_d;
  UtcTime time_a;
  UtcTime time_b;
  uint8_t value_e = 0;
  uint32_t value_f = 0;
  uint32_t value_g = 0;
  int64_t value_h = 0;
  int64_t value_i = 0;
  // Read by the decision pipeline's context enrichment.
  std::optional<std::string> authority_class;
  std::optional<bool> greenfield;

  bool operator==(const AgentRecord&) const = default;
};

AgentRecord clone_agent_record(const AgentRecord& r);

// ---------------------------------------------------------------------------------------------
// Goals

enum class GoalStatus : uint8_t {
  // Each status is pinned to a number, so its byte value does not depend on declaration order.
  Pending = 0,
  Active = 1,
  Completed = 2,
  Cancelled = 3,
  Failed = 4,
  Paused = 5,
};

// "pending", "active", "completed", "cancelled", "failed", "paused".
std::string_view fmt_goal_status(GoalStatus s);

// Unlike the other records, a goal can be changed in place: increment_count and append_linked_id
// change one goal by id, with no whole-record update needed.
struct GoalRecord {
  std::string id;
  std::string text_a;
  std::optional<IntentCategory> category;
  std::string ref;  // matched by list_by_ref and list_active_by_ref
  // clone_goal_record copies this list through clone_intent_categories, separately from the single
  // optional category above.
  std::vector<IntentCategory> categories;
  std::optional<std::string> optional_text_a;
  std::optional<std::string> optional_text_b;
  std::optional<std::string> optional_text_c;
  std::optional<std::string> optional_text_d;
  std::vector<std::string> linked_ids;  // append_linked_id appends here
  boost::json::value data;
  std::optional<int32_t> optional_number;
  UtcTime time_a;
  UtcTime updated_at;  // stamped by increment_count and append_linked_id
  uint32_t count = 0;  // raised by increment_count and append_linked_id
  std::optional<UtcTime> optional_time;
  bool flag = false;
  GoalStatus status = GoalStatus::Pending;

  bool operator==(const GoalRecord&) const = default;
};

GoalRecord clone_goal_record(const GoalRecord& r);

// ---------------------------------------------------------------------------------------------
// Revocable and activatable records

struct RevocableRecord {
  // Among the records in this header, this kind is revoked through revoke(id, reason) rather than
  // removed. The repository offers no update, only create, revoke, touch and a bulk delete by ref.
  std::string id;
  std::string ref;
  std::string second_ref;
  std::string text_a;
  std::string text_b;
  std::vector<std::string> list_a;
  std::vector<std::string> list_b;
  std::optional<UtcTime> expires_at;  // absent: never expires
  std::optional<UtcTime> last_used_at;
  bool revoked = false;
  std::optional<UtcTime> revoked_at;
  std::optional<std::string> revocation_reason;
  std::string text_c;
  std::optional<std::string> optional_text;
  UtcTime time_a;
  UtcTime time_b;

  bool operator==(const RevocableRecord&) const = default;
};

// Switched off through deactivate(id, reason) rather than deleted. The repository has no remove at
// all, and it has a lookup by lookup_key.
struct ActivatableRecord {
  std::string id;
  std::string lookup_key;
  std::string ref;
  std::string text_a;
  std::string text_b;
  std::string text_c;
  std::vector<std::string> list_a;
  std::vector<std::string> list_b;
  std::string text_d;
  bool active = false;
  std::optional<UtcTime> expires_at;  // absent: never expires
  std::optional<std::string> optional_text_a;
  std::optional<UtcTime> last_used_at;
  std::optional<std::string> optional_text_b;
  std::optional<UtcTime> deactivated_at;
  std::optional<std::string> deactivation_reason;
  UtcTime created_at;  // list sorts by it, newest first

  bool operator==(const ActivatableRecord&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Delegation grants

// A span of time: whole seconds (either sign) and nanoseconds 0..999'999'999 added to them.
struct Duration {
  // A negative span uses negative seconds with non-negative nanos; for example, -1.5 seconds is
  // {-2, 500'000'000}.
  int64_t seconds = 0;
  uint32_t nanos = 0;

  bool operator==(const Duration&) const = default;
};

// The lifetime of a grant created without one: 8 hours.
inline constexpr Duration kDefaultGrantLifetime{28'800, 0};

// The largest lifetime magnitude, in seconds, a grant may be given; longer ones are cut to it.
inline constexpr int64_t kMaxGrantLifetimeSeconds = INT64_MAX / 1000;

// `t` plus `d`, nanoseconds carried; clamped to the range of UtcTime instead of wrapping.
UtcTime add_duration(UtcTime t, Duration d);

// A grant is not passed to create whole. Create takes the user, delegate id and type, scope, an
// optional lifetime in seconds and the two optional texts, and returns the grant it built.
struct DelegationGrant {
  std::string grant_id;  // random UUID v4 text, made by create
  UserIdentity user;     // its id is the grant's user index key
  delegation::PrincipalRef delegate;
  delegation::DelegationScope scope;  // kept as given, never read by the store
  std::optional<std::string> optional_ref;
  std::optional<std::string> optional_text;
  UtcTime created_at;
  UtcTime expires_at;  // live while strictly later than now
  bool used = false;

  bool operator==(const DelegationGrant&) const = default;
};

DelegationGrant clone_delegation_grant(const DelegationGrant& g);

// The counts overlap rather than partition. For example, one live unused grant, one live used
// grant and one expired used grant give active 1, used 2 and expired 1.
struct DelegationGrantStats {
  uint64_t total = 0;
  uint64_t active = 0;   // live and not used
  uint64_t used = 0;     // used, expired or not
  uint64_t expired = 0;  // expired, used or not

  bool operator==(const DelegationGrantStats&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Execution sessions

enum class ExecutionSessionStatus : uint8_t {
  // Each status is pinned to a number, so its byte value does not depend on declaration order.
  Created = 0,
  Planning = 1,
  Active = 2,
  Completed = 3,
  Terminated = 4,
  Expired = 5,
  Paused = 6,
};

// "created", "planning", "active", "completed", "terminated", "expired", "paused".
std::string_view fmt_execution_session_status(ExecutionSessionStatus s);
// Completed, Terminated and Expired end a session; Paused does not.
bool is_terminal(ExecutionSessionStatus s);

// Holds two JSON members, the optional optional_data and data, and clone_execution_session
// rebuilds both. The session is looked up by session_id.
struct ExecutionSession {
  std::string session_id;
  std::string agent_id;
  ExecutionSessionStatus status = ExecutionSessionStatus::Created;
  std::optional<std::string> optional_text_a;
  std::optional<std::string> optional_text_b;
  std::string text_a;
  std::string text_b;
  uint32_t word_a = 0;  // the two halves of one 64-bit value
  uint32_t word_b = 0;
  uint32_t actions_used = 0;
  int64_t value_a = 0;
  // Absent unless set; when present it is rebuilt like data in clone_execution_session.
  std::optional<boost::json::value> optional_data;
  std::optional<std::string> optional_text_c;
  UtcTime created_at;
  UtcTime expires_at;
  int32_t value_b = 0;
  std::optional<UtcTime> ended_at;
  uint8_t value_c = 0;
  boost::json::value data;

  bool operator==(const ExecutionSession&) const = default;
};

ExecutionSession clone_execution_session(const ExecutionSession& s);

// ExecutionSessionRepository::append_event takes one of these, and list_events returns them for a
// session id, with an optional limit.
struct SessionEvent {
  std::string text_a;
  std::string session_id;
  uint8_t value_a = 0;
  std::string text_b;
  boost::json::value data;
  std::optional<std::string> optional_text;
  UtcTime occurred_at;

  bool operator==(const SessionEvent&) const = default;
};

SessionEvent clone_session_event(const SessionEvent& e);

// ---------------------------------------------------------------------------------------------
// Interfaces. `remove` is the delete operation (a keyword in C++).

class PolicyRepository {
 public:
  virtual ~PolicyRepository() = default;
  // A missing id is reported as an empty optional, not as an error. An error means the lookup
  // itself failed.
  virtual RepoResult<std::optional<Policy>> get(std::string_view id) const = 0;
  virtual RepoResult<std::vector<Policy>> list() const = 0;
  virtual RepoResult<Policy> create(Policy policy) = 0;
  virtual RepoResult<Policy> update(Policy policy) = 0;
  virtual RepoResult<bool> remove(std::string_view id) = 0;
  // Virtual with a default body, so a store can replace the get-based check with a direct one.
  virtual RepoResult<bool> exists(std::string_view id) const;
  virtual RepoResult<uint64_t> count() const;
};

class UserRepository {
 public:
  virtual ~UserRepository() = default;
  virtual RepoResult<std::optional<UserRecord>> get(std::string_view id) const = 0;
  virtual RepoResult<std::vector<UserRecord>> list() const = 0;
  virtual RepoResult<UserRecord> create(UserRecord record) = 0;
  virtual RepoResult<UserRecord> update(UserRecord record) = 0;
  virtual RepoResult<bool> remove(std::string_view id) = 0;
  virtual RepoResult<std::vector<UserRecord>> list_by_optional_ref(std::string_view ref) const = 0;
  virtual RepoResult<bool> exists(std::string_view id) const;
};

class AgentRepository {
 public:
  virtual ~AgentRepository() = default;
  virtual RepoResult<std::optional<AgentRecord>> get(std::string_view id) const = 0;
  virtual RepoResult<std::optional<AgentRecord>> get_by_alternate_id(
      std::string_view alternate_id) const = 0;
  virtual RepoResult<std::vector<AgentRecord>> list() const = 0;
  virtual RepoResult<AgentRecord> create(AgentRecord record) = 0;
  virtual RepoResult<AgentRecord> update(AgentRecord record) = 0;
  virtual RepoResult<bool> remove(std::string_view id) = 0;
  virtual RepoResult<std::vector<AgentRecord>> list_by_first_optional_ref(
      std::string_view ref) const = 0;
  virtual RepoResult<std::vector<AgentRecord>> list_by_second_optional_ref(
      std::string_view ref) const = 0;
  // Both defaults go through get_by_alternate_id or get, so any error they return is that lookup's
  // error.
  virtual RepoResult<bool> exists_by_alternate_id(std::string_view alternate_id) const;
  virtual RepoResult<bool> exists(std::string_view id) const;
};

class GoalRepository {
 public:
  virtual ~GoalRepository() = default;
  virtual RepoResult<std::optional<GoalRecord>> get(std::string_view id) const = 0;
  virtual RepoResult<std::vector<GoalRecord>> list() const = 0;
  virtual RepoResult<GoalRecord> create(GoalRecord record) = 0;
  virtual RepoResult<GoalRecord> update(GoalRecord record) = 0;
  virtual RepoResult<bool> remove(std::string_view id) = 0;
  virtual RepoResult<std::vector<GoalRecord>> list_by_ref(std::string_view ref) const = 0;
  // The status is given as text, not as a GoalStatus value.
  virtual RepoResult<std::vector<GoalRecord>> list_by_status(std::string_view status) const = 0;
  virtual RepoResult<std::vector<GoalRecord>> list_active_by_ref(std::string_view ref) const = 0;
  virtual RepoResult<void> increment_count(std::string_view id) = 0;
  virtual RepoResult<void> append_linked_id(std::string_view id, std::string linked_id) = 0;
  virtual RepoResult<bool> exists(std::string_view id) const;
};

class RevocableRecordRepository {
 public:
  virtual ~RevocableRecordRepository() = default;
  virtual RepoResult<std::optional<RevocableRecord>> get(std::string_view id) const = 0;
  virtual RepoResult<std::vector<RevocableRecord>> list_valid_by_second_ref(
      std::string_view second_ref) const = 0;
  virtual RepoResult<std::vector<RevocableRecord>> list_by_ref(std::string_view ref) const = 0;
  virtual RepoResult<std::vector<RevocableRecord>> list_valid_by_ref(
      std::string_view ref) const = 0;
  virtual RepoResult<RevocableRecord> create(RevocableRecord record) = 0;
  virtual RepoResult<bool> revoke(std::string_view id, std::string_view reason) = 0;
  virtual RepoResult<void> touch(std::string_view id) = 0;
  // Returns how many records were deleted, not a flag.
  virtual RepoResult<uint64_t> delete_all_by_ref(std::string_view ref) = 0;
  virtual RepoResult<std::vector<RevocableRecord>> list_valid() const = 0;
};

class ActivatableRecordRepository {
 public:
  virtual ~ActivatableRecordRepository() = default;
  virtual RepoResult<ActivatableRecord> create(ActivatableRecord record) = 0;
  virtual RepoResult<std::vector<ActivatableRecord>> list_valid_by_ref(
      std::string_view ref) const = 0;
  virtual RepoResult<std::vector<ActivatableRecord>> list() const = 0;
  virtual RepoResult<std::vector<ActivatableRecord>> list_valid() const = 0;
  virtual RepoResult<std::optional<ActivatableRecord>> find_by_lookup_key(
      std::string_view lookup_key) const = 0;
  virtual RepoResult<bool> deactivate(std::string_view id, std::string_view reason) = 0;
  virtual RepoResult<void> touch(std::string_view id) = 0;
};

class DelegationGrantRepository {
 public:
  virtual ~DelegationGrantRepository() = default;
  virtual RepoResult<std::optional<DelegationGrant>> get(std::string_view grant_id) const = 0;
  virtual RepoResult<std::vector<DelegationGrant>> list() const = 0;
  // The lifetime is in seconds: when it is absent the grant gets kDefaultGrantLifetime (28'800 s),
  // and larger magnitudes are capped at kMaxGrantLifetimeSeconds, which is INT64_MAX / 1000, about
  // 9.22e15 s.
  virtual RepoResult<DelegationGrant> create(UserIdentity user, std::string delegate_id,
                                             std::string delegate_type,
                                             delegation::DelegationScope scope,
                                             std::optional<int64_t> lifetime_seconds,
                                             std::optional<std::string> optional_ref,
                                             std::optional<std::string> optional_text) = 0;
  virtual RepoResult<bool> revoke(std::string_view grant_id) = 0;
  virtual RepoResult<std::vector<DelegationGrant>> list_active_for_user(
      std::string_view user_id) const = 0;
  virtual RepoResult<std::vector<DelegationGrant>> list_usable_for_delegate(
      std::string_view delegate_id) const = 0;
  virtual RepoResult<std::vector<DelegationGrant>> list_active_by_optional_ref(
      std::string_view ref) const = 0;
  virtual RepoResult<bool> mark_used(std::string_view grant_id) = 0;
  // These bulk operations return a count of affected grants rather than a flag.
  virtual RepoResult<uint64_t> revoke_all_for_user(std::string_view user_id) = 0;
  virtual RepoResult<uint64_t> revoke_all_for_delegate(std::string_view delegate_id) = 0;
  virtual RepoResult<uint64_t> cleanup_expired() = 0;
  virtual RepoResult<DelegationGrantStats> stats() const = 0;
};

class KeyValueRepository {
 public:
  virtual ~KeyValueRepository() = default;
  virtual RepoResult<std::optional<boost::json::value>> get(std::string_view key) const = 0;
  // The value is taken by value; clone_json gives a copy on the default allocator for a store that
  // keeps it.
  virtual RepoResult<void> set(std::string_view key, boost::json::value value) = 0;
};

class ExecutionSessionRepository {
 public:
  virtual ~ExecutionSessionRepository() = default;
  virtual RepoResult<std::optional<ExecutionSession>> get(std::string_view session_id) const = 0;
  virtual RepoResult<ExecutionSession> create(ExecutionSession session) = 0;
  virtual RepoResult<ExecutionSession> update(ExecutionSession session) = 0;
  virtual RepoResult<std::vector<ExecutionSession>> list_active_for_agent(
      std::string_view agent_id) const = 0;
  virtual RepoResult<std::vector<ExecutionSession>> list_by_status(
      std::string_view status) const = 0;
  virtual RepoResult<std::vector<ExecutionSession>> list_for_agent(
      std::optional<std::string_view> agent_id, std::optional<uint64_t> limit) const = 0;
  virtual RepoResult<uint64_t> sweep_expired() = 0;
  // Unlike increment_count on goals, this returns a number on success.
  virtual RepoResult<uint32_t> increment_action_count(std::string_view session_id) = 0;
  virtual RepoResult<void> append_event(SessionEvent event) = 0;
  virtual RepoResult<std::vector<SessionEvent>> list_events(
      std::string_view session_id, std::optional<uint64_t> limit) const = 0;
};

// The engine's nine repositories, in the order the engine start builds them.
struct RepositorySet {
  // Each slot holds a store through its interface by shared_ptr, so any implementation fits behind
  // it and all holders share the same store object.
  std::shared_ptr<PolicyRepository> policies;
  std::shared_ptr<UserRepository> users;
  std::shared_ptr<AgentRepository> agents;
  std::shared_ptr<GoalRepository> goals;
  std::shared_ptr<RevocableRecordRepository> revocable_records;
  std::shared_ptr<ActivatableRecordRepository> activatable_records;
  std::shared_ptr<DelegationGrantRepository> delegation_grants;
  std::shared_ptr<KeyValueRepository> settings;
  std::shared_ptr<ExecutionSessionRepository> sessions;
};

}  // namespace qv::engine::storage
