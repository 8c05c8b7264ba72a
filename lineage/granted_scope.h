#pragma once
// What one sub-agent run may do, and the ways a request or a spawn can break that grant.
// Kept with the lineage records because two event payloads carry them; the engine builds on
// these types rather than the other way round.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace qv::lineage {

// One resource a run may touch; matched by exact text equality.
struct ResourceMatcher {
  std::string matcher{};

  bool operator==(const ResourceMatcher&) const = default;
};

// Field order is also the JSON key order of the lineage payloads.
struct GrantedScope {
  // Tool names, raw action texts or resource texts; an empty list allows nothing.
  std::vector<std::string> allowed_tools{};
  // An empty list means no resource restriction.
  std::vector<ResourceMatcher> allowed_resources{};
  // Intent objectives or category texts; an empty list means no intent restriction.
  std::vector<std::string> allowed_intents{};
  uint32_t max_depth = 0;
  uint32_t time_budget_seconds = 0;
  // A scope without a deadline fails every membership check.
  std::optional<UtcTime> deadline{};
  std::optional<std::string> parent_run_handle_id{};
  uint32_t depth = 0;

  bool operator==(const GrantedScope&) const = default;
};

// A deep copy of all eight fields.
inline GrantedScope clone_granted_scope(const GrantedScope& scope) {
  return scope;
}

enum class ScopeViolationKind : uint8_t {
  AllowedTools = 0,
  AllowedResources = 1,
  AllowedIntents = 2,
  MaxDepth = 3,
  TimeBudget = 4,
  CrossTenant = 5,
};

// "allowed_tools", "allowed_resources", "allowed_intents", "max_depth", "time_budget",
// "cross_tenant"; the empty text for a value outside the enumeration.
std::string_view fmt_scope_violation_kind(ScopeViolationKind kind);

}  // namespace qv::lineage
