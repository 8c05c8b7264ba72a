#pragma once
// Comparing and narrowing granted scopes. Tools: an empty list allows nothing. Resources and
// intents: an empty list restricts nothing, so it counts as the whole set.
#include "lineage/granted_scope.h"

namespace qv::engine::subagent {

using lineage::GrantedScope;
using lineage::ResourceMatcher;

// Whether `requested` lies within `current`: lists by exact text, max_depth and
// time_budget_seconds not above the current values; deadline, parent_run_handle_id and depth are
// not compared.
bool is_scope_subset(const GrantedScope& requested, const GrantedScope& current);

// The child's grant cut down to what `parent` allows: list entries the parent also holds (child
// order and repetitions kept; an unrestricted side takes the other side's list), the smaller
// max_depth and time_budget_seconds; the child's deadline, parent_run_handle_id and depth stay.
// When two restricting resource or intent lists share nothing, the result's list is empty, which
// reads as unrestricted: such a result is not within the child's grant (is_scope_subset), and
// callers must not install it.
GrantedScope narrow_scope_within(const GrantedScope& child, const GrantedScope& parent);

}  // namespace qv::engine::subagent
