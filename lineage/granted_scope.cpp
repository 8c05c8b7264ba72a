/*
 * Maps each scope violation kind to its snake_case text, the form the lineage payloads write in
 * their violations lists.
 */
#include "lineage/granted_scope.h"

namespace qv::lineage {

std::string_view fmt_scope_violation_kind(ScopeViolationKind kind) {
  switch (kind) {
    case ScopeViolationKind::AllowedTools:
      return "allowed_tools";
    case ScopeViolationKind::AllowedResources:
      return "allowed_resources";
    case ScopeViolationKind::AllowedIntents:
      return "allowed_intents";
    case ScopeViolationKind::MaxDepth:
      return "max_depth";
    case ScopeViolationKind::TimeBudget:
      return "time_budget";
    case ScopeViolationKind::CrossTenant:
      return "cross_tenant";
  }
  // Reached only for a value outside the enumeration, which gets the empty text.
  return {};
}

}  // namespace qv::lineage
