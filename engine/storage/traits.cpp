/*
 * Implements the storage helpers declared in traits.h: record cloning, saturating time addition,
 * status text and the default repository operations. Each clone_* function first copies the record
 * by value and then rebuilds the JSON members it names on a default storage_ptr, so the copy holds
 * no memory from the caller's resource. The exists and count defaults call the interface's own
 * get, get_by_alternate_id or list and pass any error through unchanged.
 */
#include "engine/storage/traits.h"

#include <boost/json/object.hpp>

#include <limits>
#include <memory>
#include <utility>

namespace qv::engine::storage {

namespace {

// A struct copy keeps the source's JSON allocator; this swaps in a copy on the default one.
template <class J>
void rehome(J& dst, const J& src) {
  // Copy-constructing with a default storage_ptr deep-copies src onto the default memory resource.
  J fresh(src, boost::json::storage_ptr());
  // The value is destroyed and rebuilt in place rather than assigned, because assigning to a
  // boost::json value keeps the destination's existing storage, which the struct copy inherited
  // from the source.
  std::destroy_at(&dst);
  std::construct_at(&dst, std::move(fresh));  // the move keeps the default allocator
}

}  // namespace

boost::json::value clone_json(const boost::json::value& v) {
  return boost::json::value(v, boost::json::storage_ptr());
}

Policy clone_policy(const Policy& p) {
  Policy out = p;
  rehome(out.metadata, p.metadata);
  return out;
}

UserIdentity clone_user_identity(const UserIdentity& u) {
  UserIdentity out = u;
  rehome(out.claims, u.claims);
  return out;
}

UserRecord clone_user_record(const UserRecord& r) {
  UserRecord out = r;
  rehome(out.data, r.data);
  return out;
}

AgentRecord clone_agent_record(const AgentRecord& r) {
  AgentRecord out = r;
  rehome(out.metadata, r.metadata);
  return out;
}

GoalRecord clone_goal_record(const GoalRecord& r) {
  GoalRecord out = r;
  // The intent category list is replaced by its own clone, in addition to the JSON data.
  out.categories = clone_intent_categories(r.categories);
  rehome(out.data, r.data);
  return out;
}

DelegationGrant clone_delegation_grant(const DelegationGrant& g) {
  DelegationGrant out = g;
  // The grant's members are nested, so the user's claims and the scope's allowed_intents are
  // rebuilt inside them.
  rehome(out.user.claims, g.user.claims);
  out.scope.allowed_intents = clone_intent_categories(g.scope.allowed_intents);
  return out;
}

ExecutionSession clone_execution_session(const ExecutionSession& s) {
  ExecutionSession out = s;
  // optional_data is rebuilt only when present; an empty optional stays empty.
  if (s.optional_data) rehome(*out.optional_data, *s.optional_data);
  rehome(out.data, s.data);
  return out;
}

SessionEvent clone_session_event(const SessionEvent& e) {
  SessionEvent out = e;
  rehome(out.data, e.data);
  return out;
}

UtcTime add_duration(UtcTime t, Duration d) {
  constexpr uint32_t kNanosPerSecond = 1'000'000'000;
  // d.nanos is not bounded by the type, so only its remainder below one second is added here, and
  // its whole seconds are carried into seconds below.
  const uint32_t nanos = t.nanos + d.nanos % kNanosPerSecond;  // both below 1e9: no overflow
  // The sum is taken in 128 bits, so the two int64 inputs and both carries cannot overflow before
  // the range check. Worked example: t = {5, 700'000'000} plus d = {1, 600'000'000} gives nanos
  // 1'300'000'000 and seconds 5 + 1 + 0 + 1 = 7, so the result is {7, 300'000'000}.
  const __int128 seconds = static_cast<__int128>(t.seconds) + d.seconds +
                           d.nanos / kNanosPerSecond + nanos / kNanosPerSecond;
  // Above the top of the range the result saturates at the last nanosecond of INT64_MAX seconds;
  // below the bottom it saturates at INT64_MIN seconds with zero nanoseconds.
  if (seconds > std::numeric_limits<int64_t>::max()) {
    return UtcTime{std::numeric_limits<int64_t>::max(), kNanosPerSecond - 1};
  }
  if (seconds < std::numeric_limits<int64_t>::min()) {
    return UtcTime{std::numeric_limits<int64_t>::min(), 0};
  }
  return UtcTime{static_cast<int64_t>(seconds), nanos % kNanosPerSecond};
}

// The empty string after the switch is reached only for a byte that names no GoalStatus member.
std::string_view fmt_goal_status(GoalStatus s) {
  switch (s) {
    case GoalStatus::Pending:
      return "pending";
    case GoalStatus::Active:
      return "active";
    case GoalStatus::Completed:
      return "completed";
    case GoalStatus::Cancelled:
      return "cancelled";
    case GoalStatus::Failed:
      return "failed";
    case GoalStatus::Paused:
      return "paused";
  }
  return "";
}

std::string_view fmt_execution_session_status(ExecutionSessionStatus s) {
  switch (s) {
    case ExecutionSessionStatus::Created:
      return "created";
    case ExecutionSessionStatus::Planning:
      return "planning";
    case ExecutionSessionStatus::Active:
      return "active";
    case ExecutionSessionStatus::Completed:
      return "completed";
    case ExecutionSessionStatus::Terminated:
      return "terminated";
    case ExecutionSessionStatus::Expired:
      return "expired";
    case ExecutionSessionStatus::Paused:
      return "paused";
  }
  return "";
}

bool is_terminal(ExecutionSessionStatus s) {
  return s == ExecutionSessionStatus::Completed || s == ExecutionSessionStatus::Terminated ||
         s == ExecutionSessionStatus::Expired;
}

// Default operations: each is defined through another operation of its own interface.

RepoResult<bool> PolicyRepository::exists(std::string_view id) const {
  // A lookup error is passed through. Otherwise the answer is whether get found a record, and a
  // store may override this with a cheaper check.
  auto r = get(id);
  if (!r) return qv::unexpected(std::move(r).error());
  return r->has_value();
}

// Counts by listing every policy and taking the list's size. A list error is passed through.
RepoResult<uint64_t> PolicyRepository::count() const {
  auto r = list();
  if (!r) return qv::unexpected(std::move(r).error());
  return static_cast<uint64_t>(r->size());
}

RepoResult<bool> UserRepository::exists(std::string_view id) const {
  auto r = get(id);
  if (!r) return qv::unexpected(std::move(r).error());
  return r->has_value();
}

RepoResult<bool> AgentRepository::exists_by_alternate_id(std::string_view alternate_id) const {
  auto r = get_by_alternate_id(alternate_id);
  if (!r) return qv::unexpected(std::move(r).error());
  return r->has_value();
}

RepoResult<bool> AgentRepository::exists(std::string_view id) const {
  auto r = get(id);
  if (!r) return qv::unexpected(std::move(r).error());
  return r->has_value();
}

RepoResult<bool> GoalRepository::exists(std::string_view id) const {
  auto r = get(id);
  if (!r) return qv::unexpected(std::move(r).error());
  return r->has_value();
}

}  // namespace qv::engine::storage
