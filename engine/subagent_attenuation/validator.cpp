/*
 * Compares and intersects GrantedScope values, matching list entries by exact equality with linear
 * scans. is_scope_subset checks whether one scope fits within another. narrow_scope_within builds
 * the part of a child's scope that its parent also allows. Tools use the closed rule: keep_held
 * and all_within treat an empty list as nothing allowed. Resources and intents go through the
 * open_list_ and narrow_open_list helpers, where an empty list is unrestricted.
 */
#include "engine/subagent_attenuation/validator.h"

#include <algorithm>
#include <string>
#include <vector>

namespace qv::engine::subagent {

namespace {

bool holds(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool holds(const std::vector<ResourceMatcher>& list, const ResourceMatcher& m) {
  return std::find(list.begin(), list.end(), m) != list.end();
}

template <class T>
bool all_within(const std::vector<T>& requested, const std::vector<T>& current) {
  return std::all_of(requested.begin(), requested.end(),
                     [&](const T& e) { return holds(current, e); });
}

// For lists where empty means "no restriction": an unrestricted current list admits anything;
// an unrestricted requested list fits only an unrestricted current list.
template <class T>
bool open_list_within(const std::vector<T>& requested, const std::vector<T>& current) {
  if (current.empty()) return true;
  if (requested.empty()) return false;
  return all_within(requested, current);
}

template <class T>
std::vector<T> keep_held(const std::vector<T>& child, const std::vector<T>& parent) {
  std::vector<T> out;
  // Each child entry is checked against the whole parent list, so the cost is child size times
  // parent size. Child order and duplicates survive.
  for (const auto& e : child) {
    if (holds(parent, e)) out.push_back(e);
  }
  return out;
}

// Intersection for lists where empty means "no restriction".
template <class T>
std::vector<T> narrow_open_list(const std::vector<T>& child, const std::vector<T>& parent) {
  if (parent.empty()) return child;
  if (child.empty()) return parent;
  return keep_held(child, parent);
}

}  // namespace

bool is_scope_subset(const GrantedScope& requested, const GrantedScope& current) {
  // Every clause must hold. For example, requested {a} with depth 4 against current {a,b} with
  // depth 3 fails only on depth.
  return all_within(requested.allowed_tools, current.allowed_tools) &&
         open_list_within(requested.allowed_resources, current.allowed_resources) &&
         open_list_within(requested.allowed_intents, current.allowed_intents) &&
         requested.max_depth <= current.max_depth &&
         requested.time_budget_seconds <= current.time_budget_seconds;
}

GrantedScope narrow_scope_within(const GrantedScope& child, const GrantedScope& parent) {
  GrantedScope out = child;
  // Tools take keep_held, not narrow_open_list: an empty tool list already means nothing allowed,
  // so the intersection is used as is.
  out.allowed_tools = keep_held(child.allowed_tools, parent.allowed_tools);
  out.allowed_resources = narrow_open_list(child.allowed_resources, parent.allowed_resources);
  out.allowed_intents = narrow_open_list(child.allowed_intents, parent.allowed_intents);
  // Numeric limits take the smaller value, so a child can never exceed its parent on either limit.
  out.max_depth = std::min(child.max_depth, parent.max_depth);
  out.time_budget_seconds = std::min(child.time_budget_seconds, parent.time_budget_seconds);
  return out;
}

}  // namespace qv::engine::subagent
