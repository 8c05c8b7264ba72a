/*
 * Keeps the registry of sub-agent runs in five sharded maps: active handles, the handle ids of
 * each child agent, invalidation records, the last narrowed grant recorded per id, and every id
 * added. Invalidation moves a handle out of the active map into the invalidated map, where the
 * first record stays. Narrowing rewrites an active handle's grant under that handle's write lock.
 * It then walks the descendants, found by scanning the active map for handles whose
 * parent_handle_id points back, and derives each child's grant from its parent's new one. Both
 * walks use explicit stacks and seen sets, so cycles and deep chains end.
 */
#include "engine/subagent_attenuation/run_handle.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/log.h"
#include "engine/subagent_attenuation/validator.h"

namespace qv::engine::subagent {

namespace {

// Log target shared by every event written from this file.
constexpr std::string_view kTarget = "qv_apdp::subagent_attenuation::run_handle";

// Adds without wrapping: when the builtin reports overflow the sum pins at the largest uint64_t,
// so max + 1 stays max rather than becoming 0. The descendant counters use it so that a huge walk
// cannot report a small count.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// Converts the id to text only when the level is enabled, so disabled logging skips the
// formatting.
void log_handle(log::Level level, std::string_view message, const UuidBytes& id) {
  if (!log::level_enabled(level)) return;
  const std::string text = uuid_text(id);
  log::event(level, kTarget, {{"message", log::DebugText{message}}, {"handle_id", text}});
}

// The earlier of two deadlines; a missing deadline already fails every membership check, so it
// counts as the earliest.
std::optional<UtcTime> earlier_deadline(const std::optional<UtcTime>& a,
                                        const std::optional<UtcTime>& b) {
  // Either side missing gives nullopt, so narrowing a handle that has no deadline installs none,
  // and its run still fails every later membership check.
  if (!a || !b) return std::nullopt;
  return std::min(*a, *b);
}

}  // namespace

std::string_view fmt_invalidation_reason(RunHandleInvalidationReason reason) {
  switch (reason) {
    case RunHandleInvalidationReason::ScopeAttenuationViolation:
      return "scope_attenuation_violation";
    case RunHandleInvalidationReason::OutOfScopeToolCall:
      return "out_of_scope_tool_call";
    case RunHandleInvalidationReason::TimeBudgetExceeded:
      return "time_budget_exceeded";
    case RunHandleInvalidationReason::ParentHandleInvalidated:
      return "parent_handle_invalidated";
    case RunHandleInvalidationReason::CrossTenantSpawnForbidden:
      return "cross_tenant_spawn_forbidden";
    case RunHandleInvalidationReason::OperatorKill:
      return "operator_kill";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an unlisted
  // integer; the log then shows an empty reason.
  return "";
}

// Seeds the seen and visited sets of the walks with their starting handle.
HandleIdSet single_id_set(const UuidBytes& id) {
  return HandleIdSet{id};
}

// The ids are copied before the handle is moved into the active map, because the two later writes
// still need them. Re-adding an id replaces its active entry, and a duplicate id in the child's
// set is ignored. The invalidated map is left alone, so a re-added invalidated id still looks up
// as invalidated.
void RunHandleRegistry::add_run_handle(RunHandle handle) {
  const UuidBytes id = handle.run_handle_id;
  const UuidBytes child = handle.child_agent_id;
  active_.write(id, [&](ActiveMap::Map& m) { m.insert_or_assign(id, std::move(handle)); });
  by_child_agent_.write(child, [&](auto& m) { m[child].insert(id); });
  known_ids_.write(id, [&](auto& m) { m.insert_or_assign(id, true); });
}

// Reads known_ids_, which nothing in this file erases, so it stays true after invalidation.
bool RunHandleRegistry::contains_run_handle_id(const UuidBytes& id) const {
  return known_ids_.contains(id);
}

// Reads narrowed_, so it is true only once a narrowing has recorded a grant for the id.
bool RunHandleRegistry::contains_run_handle_entry(const UuidBytes& id) const {
  return narrowed_.contains(id);
}

// By_child_agent_ is never pruned here, so an agent stays a spawned sub-agent after all its runs
// are invalidated.
bool RunHandleRegistry::is_spawned_subagent(const UuidBytes& agent_id) const {
  return by_child_agent_.read(agent_id,
                              [](const HandleIdSet* s) { return s != nullptr && !s->empty(); });
}

// The invalidated map is checked first, so an id that is both invalidated and active reports as
// invalidated.
RunHandleLookup RunHandleRegistry::lookup_run_handle(const UuidBytes& id) const {
  if (auto inv = invalidated_.get(id)) return *inv;
  if (auto handle = active_.get(id)) return RunHandleActive{std::move(*handle)};
  return RunHandleNotFound{};
}

std::optional<RunHandleRegistry::HandleAccess> RunHandleRegistry::get_run_handle(
    const UuidBytes& id) const {
  return active_.access(id);
}

std::optional<GrantedScope> RunHandleRegistry::narrowed_scope(const UuidBytes& id) const {
  return narrowed_.get(id);
}

void RunHandleRegistry::invalidate_run_handle(const UuidBytes& id,
                                              RunHandleInvalidationReason reason) {
  // Taken before any lock; it is stored only if this is the id's first invalidation.
  const UtcTime now = UtcTime::now();
  std::optional<RunHandle> removed;  // released after the lock is dropped
  active_.write(id, [&](ActiveMap::Map& m) {
    auto it = m.find(id);
    if (it != m.end()) {
      removed = std::move(it->second);
      m.erase(it);
    }
  });
  removed.reset();
  // Try_emplace leaves an earlier record untouched, and the log shows the recorded reason rather
  // than the argument. For example, OutOfScopeToolCall followed by TimeBudgetExceeded logs
  // out_of_scope_tool_call both times.
  const RunHandleInvalidationReason recorded = invalidated_.write(id, [&](auto& m) {
    auto [it, inserted] = m.try_emplace(id, InvalidatedHandle{now, reason});
    (void)inserted;
    return it->second.reason;
  });
  if (log::level_enabled(log::Level::Debug)) {
    const std::string text = uuid_text(id);
    log::event(log::Level::Debug, kTarget,
               {{"message", log::DebugText{"invalidated RunHandle"}},
                {"handle_id", text},
                {"reason", fmt_invalidation_reason(recorded)}});
  }
}

// Insert_or_assign keeps only the latest grant per id, and the log names just the handle, not the
// grant.
void RunHandleRegistry::record_narrowed(const UuidBytes& id, const GrantedScope& scope) {
  narrowed_.write(id, [&](auto& m) { m.insert_or_assign(id, scope); });
  log_handle(log::Level::Debug, "narrowed RunHandle granted scope", id);
}

void RunHandleRegistry::narrow_run_handle(const UuidBytes& id, const GrantedScope& scope) {
  std::optional<GrantedScope> old;  // released after the lock is dropped
  active_.write(id, [&](ActiveMap::Map& m) {
    auto it = m.find(id);
    if (it != m.end()) old = std::exchange(it->second.granted_scope, scope);
  });
  old.reset();
  // Runs even when no active handle had the id, so narrowed_scope can report a grant that no live
  // handle holds.
  record_narrowed(id, scope);
}

RunHandleNarrowing RunHandleRegistry::attenuate_run_handle(const UuidBytes& id,
                                                           const GrantedScope& requested) {
  enum class Step { NotFound, Refused, Narrowed };
  std::optional<GrantedScope> old;
  GrantedScope installed;
  const Step step = active_.write(id, [&](ActiveMap::Map& m) {
    auto it = m.find(id);
    if (it == m.end()) return Step::NotFound;
    const GrantedScope& current = it->second.granted_scope;
    if (!is_scope_subset(requested, current)) return Step::Refused;
    // The subset test leaves deadlines alone; a narrowing may shorten a run, never lengthen it.
    installed = requested;
    // Example: a requested deadline of t=200 against a current t=150 installs t=150. The request
    // still passes the subset test, but it cannot extend the run.
    installed.deadline = earlier_deadline(requested.deadline, current.deadline);
    old = std::exchange(it->second.granted_scope, installed);
    return Step::Narrowed;
  });
  old.reset();
  if (step == Step::NotFound) return RunHandleNarrowingNotFound{};
  if (step == Step::Refused) {
    log_handle(log::Level::Warn,
               "narrow refused: requested scope is not a strict subset of the current grant "
               "(fail-closed, never widen)",
               id);
    return RunHandleNarrowingRefused{};
  }
  record_narrowed(id, installed);
  // The narrowed handle starts in `seen`, so the walk never lists it as a child, even when a chain
  // of parents loops back to it.
  HandleIdSet seen = single_id_set(id);
  uint64_t invalidated = 0;
  // `affected` counts both narrowed and ended descendants; `invalidated` counts only the ended
  // ones.
  const uint64_t affected = attenuate_descendants(id, installed, seen, &invalidated);
  // Report Narrowed only for a handle that is still live: another request may have ended it
  // while its descendants were being walked.
  if (!active_.contains(id)) return RunHandleNarrowingNotFound{};
  return RunHandleNarrowed{std::move(installed), affected, invalidated};
}

std::optional<UuidBytes> RunHandleRegistry::collect_descendant_handles(
    const UuidBytes& parent_id, const HandleIdSet& seen, DescendantCursor& cursor) const {
  while (true) {
    // Hands out the buffered keys one per call before reading the next shard.
    if (cursor.pos_ < cursor.pending_.size()) return cursor.pending_[cursor.pos_++];
    // Every shard has been read and the buffer is drained, so this cursor yields nothing from now
    // on.
    if (cursor.next_shard_ >= ActiveMap::kShards) return std::nullopt;
    cursor.pending_.clear();
    cursor.pos_ = 0;
    // Each shard is read once under its own lock, so a handle added to a shard already read is
    // missed by this cursor. The self-parent test skips root handles that name themselves.
    active_.for_each_in_shard(cursor.next_shard_++, [&](const UuidBytes& key, const RunHandle& h) {
      if (h.parent_handle_id == parent_id && h.run_handle_id != h.parent_handle_id &&
          !seen.contains(key)) {
        cursor.pending_.push_back(key);
      }
    });
  }
}

// Drains a fresh cursor into a list, so a frame's children are a snapshot taken before any of them
// is changed.
std::vector<UuidBytes> RunHandleRegistry::collect_children(const UuidBytes& parent_id,
                                                           const HandleIdSet& seen) const {
  std::vector<UuidBytes> children;
  DescendantCursor cursor;
  while (auto child = collect_descendant_handles(parent_id, seen, cursor)) {
    children.push_back(*child);
  }
  return children;
}

uint64_t RunHandleRegistry::apply_run_handle_attenuation(const UuidBytes& parent_id,
                                                         const GrantedScope& parent_scope,
                                                         HandleIdSet& seen) {
  // Passes no invalidated counter, so the result counts narrowed and ended descendants together.
  return attenuate_descendants(parent_id, parent_scope, seen, nullptr);
}

uint64_t RunHandleRegistry::attenuate_descendants(const UuidBytes& parent_id,
                                                  const GrantedScope& parent_scope,
                                                  HandleIdSet& seen, uint64_t* invalidated) {
  // Depth first, with an explicit stack so that a deep chain of runs cannot exhaust the
  // thread's stack.
  struct Frame {
    GrantedScope scope;
    std::vector<UuidBytes> children;
    std::size_t next = 0;
  };
  uint64_t count = 0;
  std::vector<Frame> stack;
  // The root frame carries the parent's new grant. Each child frame carries that child's derived
  // grant, so grandchildren are narrowed within their own parent, not the root.
  stack.push_back(Frame{parent_scope, collect_children(parent_id, seen)});
  while (!stack.empty()) {
    // The reference is taken afresh on each pass, because the push_back at the end of the loop may
    // reallocate the vector.
    Frame& top = stack.back();
    if (top.next >= top.children.size()) {
      stack.pop_back();
      continue;
    }
    const UuidBytes child = top.children[top.next++];
    // Marked seen before its own children are collected, so a cycle through this child cannot
    // bring it back onto the stack.
    seen.insert(child);
    const GrantedScope parent_grant = top.scope;

    // Read, derive and write under one hold of the child's write lock, so a concurrent narrowing
    // of the child is never overwritten by a grant derived from an older copy.
    enum class Step { Gone, Unchanged, Narrowed, Emptied };
    GrantedScope narrowed;
    std::optional<GrantedScope> old;
    const Step step = active_.write(child, [&](ActiveMap::Map& m) {
      auto it = m.find(child);
      if (it == m.end()) return Step::Gone;
      const GrantedScope& current = it->second.granted_scope;
      narrowed = narrow_scope_within(current, parent_grant);
      // An unchanged child adds nothing to the count, but its subtree is still walked below, since
      // a grandchild may hold more than the child.
      if (narrowed == current) return Step::Unchanged;
      if (!is_scope_subset(narrowed, current)) return Step::Emptied;
      old = std::exchange(it->second.granted_scope, narrowed);
      return Step::Narrowed;
    });
    old.reset();
    if (step == Step::Gone) continue;
    if (step == Step::Emptied) {
      // The parent's new grant shares no resource or intent with the child's restricted list;
      // an empty list would read as unrestricted, so the child's run ends instead.
      // Parents may form a cycle, so the child's subtree can lead back to the handle being
      // narrowed; that one keeps running under its new grant.
      invalidate_subtree_except(child, parent_id,
                                RunHandleInvalidationReason::ParentHandleInvalidated);
      invalidate_run_handle(child, RunHandleInvalidationReason::ParentHandleInvalidated);
      // The ended child counts once toward both totals; the descendants ended with it are not
      // counted.
      count = saturating_add(count, 1);
      if (invalidated != nullptr) *invalidated = saturating_add(*invalidated, 1);
      continue;
    }
    if (step == Step::Narrowed) {
      record_narrowed(child, narrowed);
      count = saturating_add(count, 1);
    }
    // Collected after the child's grant is written, leaving out everything already seen; the new
    // frame carries the child's derived grant.
    std::vector<UuidBytes> grandchildren = collect_children(child, seen);
    stack.push_back(Frame{std::move(narrowed), std::move(grandchildren)});
  }
  return count;
}

void RunHandleRegistry::invalidate_run_handle_subtree(const UuidBytes& id,
                                                      RunHandleInvalidationReason reason) {
  // Passing the root as `keep` as well means it is only ever the bottom frame, which is never
  // invalidated, so only its descendants end.
  invalidate_subtree_except(id, id, reason);
}

void RunHandleRegistry::invalidate_subtree_except(const UuidBytes& id, const UuidBytes& keep,
                                                  RunHandleInvalidationReason reason) {
  // Post-order with an explicit stack: descendants are invalidated after their own descendants.
  // `keep` is neither invalidated nor walked through.
  struct Frame {
    UuidBytes id;
    std::vector<UuidBytes> children;
    std::size_t next = 0;
  };
  // Both the root and `keep` start visited, so neither can be listed as anyone's child.
  HandleIdSet visited = single_id_set(id);
  visited.insert(keep);
  std::vector<Frame> stack;
  stack.push_back(Frame{id, collect_children(id, visited)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.children.size()) {
      const UuidBytes child = top.children[top.next++];
      visited.insert(child);
      std::vector<UuidBytes> grandchildren = collect_children(child, visited);
      stack.push_back(Frame{child, std::move(grandchildren)});
      continue;
    }
    const UuidBytes done = top.id;
    stack.pop_back();
    // The root frame is popped last and leaves the stack empty, so the root is skipped.
    // Attenuate_descendants invalidates that child separately right after this call.
    if (!stack.empty()) invalidate_run_handle(done, reason);
  }
}

}  // namespace qv::engine::subagent
