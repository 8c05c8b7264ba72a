// The execution session store: sessions by id and an append-only event log, each behind its own
// lock; no operation holds both.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "engine/storage/memory.h"
#include "engine/storage/memory_ops.h"

namespace qv::engine::storage {

namespace {

constexpr std::string_view kTarget = "qv_apdp::storage::memory";

// A session counts as active only strictly before expires_at; at expires_at exactly it is
// inactive, the same instant sweep_expired treats as expired.
bool is_active(const ExecutionSession& s, UtcTime now) {
  return !is_terminal(s.status) && now < s.expires_at;
}

// Truncates to the first `limit` entries; no limit, or one at least the size, leaves the list
// whole, and a limit of 0 empties it. E.g. 5 sorted sessions with limit 3 keep the first 3. The
// cast cannot lose bits because the limit is below the size.
template <class T>
void keep_first(std::vector<T>& list, std::optional<uint64_t> limit) {
  if (limit && *limit < list.size()) list.resize(static_cast<std::size_t>(*limit));
}

}  // namespace

// The length is clamped to INT32_MAX because ICU's StringPiece takes an int32_t, so text beyond
// that many bytes is dropped; the root locale applies language-neutral lowercasing.
std::string unicode_lowercase(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(std::min<std::size_t>(
                                        text.size(), std::numeric_limits<int32_t>::max()))));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

InMemoryExecutionSessionRepository::InMemoryExecutionSessionRepository(Clock clock)
    : sessions_(detail::make_map<ExecutionSession>()),
      events_(std::make_shared<EventLog>()),
      clock_(std::move(clock)) {}

// Releases the session map before the event log.
InMemoryExecutionSessionRepository::~InMemoryExecutionSessionRepository() {
  sessions_.reset();
  events_.reset();
}

RepoResult<std::optional<ExecutionSession>> InMemoryExecutionSessionRepository::get(
    std::string_view session_id) const {
  return detail::get_copy(*sessions_, session_id, clone_execution_session);
}

// The clone is made before locking; on a duplicate the lock is dropped before the error string is
// built, and the stored session is untouched.
RepoResult<ExecutionSession> InMemoryExecutionSessionRepository::create(ExecutionSession session) {
  ExecutionSession copy = clone_execution_session(session);
  std::unique_lock lock(sessions_->mutex);
  if (sessions_->map.find(session.session_id) != sessions_->map.end()) {
    lock.unlock();
    return qv::unexpected(ApdpError::EntityAlreadyExists("Session " + session.session_id));
  }
  sessions_->map.emplace(session.session_id, std::move(copy));
  QV_LOG(log::Level::Debug, kTarget, {"message", log::DebugText{"Created execution session"}},
         {"session_id", log::DebugText{session.session_id}},
         {"agent_id", log::DebugText{session.agent_id}});
  return session;
}

RepoResult<ExecutionSession> InMemoryExecutionSessionRepository::update(ExecutionSession session) {
  if (!detail::replace_existing(*sessions_, session.session_id, session, clone_execution_session)) {
    return qv::unexpected(ApdpError::SessionNotFound(session.session_id));
  }
  return session;
}

RepoResult<std::vector<ExecutionSession>> InMemoryExecutionSessionRepository::list_active_for_agent(
    std::string_view agent_id) const {
  std::vector<ExecutionSession> out;
  std::shared_lock lock(sessions_->mutex);
  const UtcTime now = clock_();  // one reading judges every record
  for (const auto& [id, s] : sessions_->map) {
    if (s.agent_id == agent_id && is_active(s, now)) out.push_back(clone_execution_session(s));
  }
  return out;
}

// Lowercasing the query means callers' case is ignored, provided fmt_execution_session_status
// writes lowercase text.
RepoResult<std::vector<ExecutionSession>> InMemoryExecutionSessionRepository::list_by_status(
    std::string_view status) const {
  const std::string wanted = unicode_lowercase(status);  // once per call, not per record
  return detail::collect(*sessions_, clone_execution_session, [&](const ExecutionSession& s) {
    return fmt_execution_session_status(s.status) == wanted;
  });
}

// With no agent_id every session is listed; the copy is taken under the lock, then sorted newest
// first outside it, ties keeping the map's order, before the limit keeps the newest.
RepoResult<std::vector<ExecutionSession>> InMemoryExecutionSessionRepository::list_for_agent(
    std::optional<std::string_view> agent_id, std::optional<uint64_t> limit) const {
  std::vector<ExecutionSession> out = detail::collect(
      *sessions_, clone_execution_session,
      [&](const ExecutionSession& s) { return !agent_id || s.agent_id == *agent_id; });
  std::stable_sort(out.begin(), out.end(),
                   [](const ExecutionSession& a, const ExecutionSession& b) {
                     return a.created_at > b.created_at;
                   });
  keep_first(out, limit);
  return out;
}

// Expired sessions are marked, not removed: status becomes Expired and ended_at the sweep time.
// The exclusive lock is needed because records change in place, and the count covers only sessions
// changed in this pass.
RepoResult<uint64_t> InMemoryExecutionSessionRepository::sweep_expired() {
  uint64_t count = 0;
  std::unique_lock lock(sessions_->mutex);
  const UtcTime now = clock_();
  for (auto& [id, s] : sessions_->map) {
    if (!is_terminal(s.status) && s.expires_at <= now) {
      s.status = ExecutionSessionStatus::Expired;
      s.ended_at = now;
      ++count;
    }
  }
  if (count > 0) {
    QV_LOG(log::Level::Info, kTarget, {"message", log::DebugText{"Expired sessions in sweep"}},
           {"count", count});
  }
  return count;
}

// Returns the count after the raise, read before the lock is released.
RepoResult<uint32_t> InMemoryExecutionSessionRepository::increment_action_count(
    std::string_view session_id) {
  std::unique_lock lock(sessions_->mutex);
  auto it = sessions_->map.find(session_id);
  if (it == sessions_->map.end())
    return qv::unexpected(ApdpError::SessionNotFound(std::string(session_id)));
  uint32_t& used = it->second.actions_used;
  if (used < std::numeric_limits<uint32_t>::max()) ++used;  // saturates instead of wrapping to 0
  return used;
}

// The clone is made before taking the event lock so the hold covers only the push.
RepoResult<void> InMemoryExecutionSessionRepository::append_event(SessionEvent event) {
  SessionEvent copy = clone_session_event(event);
  std::unique_lock lock(events_->mutex);
  events_->events.push_back(std::move(copy));
  return {};
}

// Matching events are copied under the shared lock, then sorted oldest first outside it; equal
// occurred_at values keep append order, and the limit keeps the earliest events.
RepoResult<std::vector<SessionEvent>> InMemoryExecutionSessionRepository::list_events(
    std::string_view session_id, std::optional<uint64_t> limit) const {
  std::vector<SessionEvent> out;
  {
    std::shared_lock lock(events_->mutex);
    for (const SessionEvent& e : events_->events) {
      if (e.session_id == session_id) out.push_back(clone_session_event(e));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionEvent& a, const SessionEvent& b) {
    return a.occurred_at < b.occurred_at;
  });
  keep_first(out, limit);
  return out;
}

}  // namespace qv::engine::storage
