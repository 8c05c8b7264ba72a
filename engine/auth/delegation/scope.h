#pragma once
// Delegation scopes: the authority one hop of a delegation chain grants, and the rules that
// compare and combine them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "engine/intent.h"

namespace qv::engine::delegation {

// An empty list, or one holding "*", restricts nothing; a resource entry ending in "::*" covers
// every resource text that begins with the entry less its final "*"; absent bounds bind nothing.
struct DelegationScope {
  std::vector<std::string> allowed_actions;
  std::vector<std::string> allowed_resources;
  std::vector<IntentCategory> allowed_intents;
  std::optional<uint32_t> max_actions;
  std::optional<UtcTime> valid_until;

  bool operator==(const DelegationScope&) const = default;
};

// Diagnostic text of a scope: DelegationScope { allowed_actions: ["read"], ... }.
std::string debug_delegation_scope(const DelegationScope& scope);
// None, or Some(<diagnostic text of the scope>).
std::string debug_optional_delegation_scope(const std::optional<DelegationScope>& scope);

// Whether the child grants nothing beyond the parent; logs the first rule that fails.
bool is_delegation_scope_subset(const DelegationScope& child, const DelegationScope& parent);

// What both scopes grant, as a new scope; `accumulated` first, `next` second. Each resource text
// of the result appears once, however many pairs of entries match it.
DelegationScope intersect_delegation_scopes(const DelegationScope& accumulated,
                                            const DelegationScope& next);

}  // namespace qv::engine::delegation
