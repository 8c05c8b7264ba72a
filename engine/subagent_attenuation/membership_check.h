#pragma once
// Whether one request stays within a run's granted scope, and the lineage event raised when it
// does not.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "engine/subagent_attenuation/run_handle.h"
#include "lineage/events.h"
#include "lineage/granted_scope.h"
#include "lineage/publisher.h"

namespace qv::engine::subagent {

using lineage::ScopeViolationKind;

inline constexpr std::string_view kScopeViolationSource = "qv-apdp.spawn_handler";
// Longest report message and event reason, in bytes (cut on a character boundary).
inline constexpr std::size_t kScopeViolationMessageMax = 512;

struct ScopeViolationReport {
  std::vector<ScopeViolationKind> violations;  // in the order found; never empty
  std::string message;                         // at most 512 bytes

  bool operator==(const ScopeViolationReport&) const = default;
};

// The tool name of an action text: the text between the quotes of Action::"name", else the
// whole text.
std::string_view derive_tool_name(std::string_view action);
// The id of a resource text Type::"id", else the whole text.
std::string_view derive_resource_id(std::string_view resource);

// All four checks (tools, resources, intents, deadline) run; nothing when the request is within
// the grant.
std::optional<ScopeViolationReport> check_scope_membership(
    const GrantedScope& granted, UtcTime now, std::string_view action, std::string_view resource,
    const std::optional<std::string>& objective, const std::optional<std::string>& category);

// The scope_violation_observed event for a request that broke the handle's grant.
lineage::ExecutionEvent build_scope_violation_event(const RunHandle& handle,
                                                    lineage::AttemptedScope attempted,
                                                    const ScopeViolationReport& report,
                                                    const std::optional<std::string>& tenant_id,
                                                    std::string_view execution_id);

// A run-handle refusal: the denial code, the violation kinds (empty unless the scope was broken)
// and whether the handle is invalidated, already or by this refusal.
struct RunHandleDenial {
  std::string reason;
  std::vector<ScopeViolationKind> violations;
  bool invalidated = false;

  bool operator==(const RunHandleDenial&) const = default;
};

// What the membership stage knows of one request that names a run handle.
struct MembershipRequest {
  UuidBytes handle_id{};
  std::optional<UuidBytes> agent_id;  // the principal's agent, when it names one
  std::string_view action;
  std::string_view resource;
  std::optional<std::string> tenant_id;  // the context's "tenant_id" when it is a string
  std::optional<std::string> objective;  // declared intent's objective, when non-empty
  std::optional<std::string> category;   // declared intent's category display text
  std::string execution_id;              // the request's, or "exec_unknown"
};

// The resource text an attempted scope records: the text itself, or "oversize_resource" when it
// is longer than 128 bytes.
std::string attempted_resource(std::string_view resource);

// Holds one request to the run handle it names: refuses an unknown handle, an invalidated handle
// and a handle of another child agent; otherwise checks the grant at `now`, and on a violation
// invalidates the handle, publishes the scope_violation_observed event and refuses.
std::optional<RunHandleDenial> enforce_run_handle_scope(RunHandleRegistry& registry,
                                                        lineage::LineagePublisher& publisher,
                                                        const MembershipRequest& request,
                                                        UtcTime now);

}  // namespace qv::engine::subagent
