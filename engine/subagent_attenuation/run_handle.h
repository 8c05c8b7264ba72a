#pragma once
// The registry of sub-agent runs: who spawned which child agent, for which tenant, within which
// granted scope; lookups, invalidation and narrowing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/time.h"
#include "base/uuid.h"
#include "engine/sharded_map.h"
#include "lineage/granted_scope.h"

namespace qv::engine::subagent {

using lineage::GrantedScope;

struct RunHandle {
  std::string tenant_id;
  GrantedScope granted_scope;
  std::optional<std::string> description;  // carried, not interpreted
  UuidBytes run_handle_id{};
  UuidBytes child_agent_id{};    // the only agent that may present the handle
  UuidBytes parent_agent_id{};   // the spawning agent
  UuidBytes parent_handle_id{};  // the spawning run's handle; a root handle may name itself
  UtcTime created_at;            // carried, not interpreted

  bool operator==(const RunHandle&) const = default;
};

enum class RunHandleInvalidationReason : uint8_t {
  ScopeAttenuationViolation = 0,
  OutOfScopeToolCall = 1,
  TimeBudgetExceeded = 2,
  ParentHandleInvalidated = 3,
  CrossTenantSpawnForbidden = 4,
  OperatorKill = 5,
};

// "scope_attenuation_violation", "out_of_scope_tool_call", ...
std::string_view fmt_invalidation_reason(RunHandleInvalidationReason reason);

struct InvalidatedHandle {
  UtcTime invalidated_at;
  RunHandleInvalidationReason reason;

  bool operator==(const InvalidatedHandle&) const = default;
};

struct RunHandleActive {
  RunHandle handle;
};
struct RunHandleNotFound {};
using RunHandleLookup = std::variant<RunHandleActive, InvalidatedHandle, RunHandleNotFound>;

struct RunHandleNarrowed {
  GrantedScope scope;             // the grant now in force
  uint64_t descendants_affected;  // descendant grants changed or ended; saturates
  uint64_t descendants_invalidated = 0;  // of those, the runs ended with their subtrees
};
struct RunHandleNarrowingNotFound {};
struct RunHandleNarrowingRefused {};
using RunHandleNarrowing =
    std::variant<RunHandleNarrowed, RunHandleNarrowingNotFound, RunHandleNarrowingRefused>;

using HandleIdSet = std::unordered_set<UuidBytes, UuidHash>;

class RunHandleRegistry {
 public:
  using ActiveMap = ShardedMap<UuidBytes, RunHandle, UuidHash>;
  using HandleAccess = ActiveMap::ReadAccess;

  // Records a spawned run: the handle into the active map, its id into the child agent's set and
  // into the known ids.
  void add_run_handle(RunHandle handle);

  bool contains_run_handle_id(const UuidBytes& id) const;
  bool contains_run_handle_entry(const UuidBytes& id) const;
  bool is_spawned_subagent(const UuidBytes& agent_id) const;
  RunHandleLookup lookup_run_handle(const UuidBytes& id) const;
  // Holds the shard's read lock until the access is released; release it before any write.
  std::optional<HandleAccess> get_run_handle(const UuidBytes& id) const;
  // The last grant a narrowing recorded for the id.
  std::optional<GrantedScope> narrowed_scope(const UuidBytes& id) const;

  // Ends a handle for good; the first invalidation's time and reason stay.
  void invalidate_run_handle(const UuidBytes& id, RunHandleInvalidationReason reason);
  // Replaces an active handle's grant and records it as narrowed; makes no check.
  void narrow_run_handle(const UuidBytes& id, const GrantedScope& scope);
  // Narrows a handle to `requested` when it lies within the current grant, then re-narrows
  // every descendant. The subset test and the write happen under one hold of the handle's
  // write lock, so two concurrent narrowings cannot widen each other. The installed deadline is
  // the earlier of the requested and the current one. The walk over descendants never ends the
  // narrowed handle itself (parents may form a cycle); a handle that is no longer active when
  // the walk is done reports NotFound.
  RunHandleNarrowing attenuate_run_handle(const UuidBytes& id, const GrantedScope& requested);
  // Re-narrows the descendants of `parent_id` to `parent_scope`; gives the number of descendant
  // grants changed (saturating).
  uint64_t apply_run_handle_attenuation(const UuidBytes& parent_id,
                                        const GrantedScope& parent_scope, HandleIdSet& seen);
  // Invalidates every descendant of the handle (deepest first), not the handle itself.
  void invalidate_run_handle_subtree(const UuidBytes& id, RunHandleInvalidationReason reason);

  // A scan of the active map that continues across calls, one shard at a time.
  class DescendantCursor {
   public:
    DescendantCursor() = default;

   private:
    friend class RunHandleRegistry;
    std::size_t next_shard_ = 0;
    std::vector<UuidBytes> pending_;
    std::size_t pos_ = 0;
  };
  // The next active handle whose parent is `parent_id`, that is not its own parent and is not in
  // `seen`; nothing when the scan is exhausted.
  std::optional<UuidBytes> collect_descendant_handles(const UuidBytes& parent_id,
                                                      const HandleIdSet& seen,
                                                      DescendantCursor& cursor) const;

 private:
  std::vector<UuidBytes> collect_children(const UuidBytes& parent_id,
                                          const HandleIdSet& seen) const;
  void record_narrowed(const UuidBytes& id, const GrantedScope& scope);
  uint64_t attenuate_descendants(const UuidBytes& parent_id, const GrantedScope& parent_scope,
                                 HandleIdSet& seen, uint64_t* invalidated);
  void invalidate_subtree_except(const UuidBytes& id, const UuidBytes& keep,
                                 RunHandleInvalidationReason reason);

  ActiveMap active_;
  ShardedMap<UuidBytes, HandleIdSet, UuidHash> by_child_agent_;
  ShardedMap<UuidBytes, InvalidatedHandle, UuidHash> invalidated_;
  ShardedMap<UuidBytes, GrantedScope, UuidHash> narrowed_;
  ShardedMap<UuidBytes, bool, UuidHash> known_ids_;
};

HandleIdSet single_id_set(const UuidBytes& id);

}  // namespace qv::engine::subagent
