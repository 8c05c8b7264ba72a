/*
 * Decides whether a request's principal, action and resource satisfy a policy's scope, binds
 * template slots, and keeps static policies in a set indexed for fast candidate lookup. For
 * scopes, `in` means equal to the named entity or a descendant of it in Entities. PolicySet::add
 * files each static policy under its principal entity, or else its resource entity, or else each
 * listed action, or else in the unindexed list. candidates then reads those buckets using the
 * request's entities and their ancestors. The result can be too wide, so scope_matches must still
 * run on it. Templates are stored apart but share the id namespace with static policies.
 */
#include "cedar/policy.h"

#include <algorithm>

#include "cedar/entities.h"
#include "cedar/request.h"

namespace cedar {

std::ostream& operator<<(std::ostream& os, const PolicyId& id) {
  return os << id.str();
}

namespace {

bool in_entity(const EntityUID& uid, const EntityUID& target, const Entities& entities) {
  return uid == target || entities.is_descendant(uid, target);
}

}  // namespace

bool EntityScope::matches(const EntityUID& uid, const Entities& entities) const {
  switch (op) {
    case Op::kAny:
      return true;
    case Op::kEq:
      // An unlinked slot leaves entity empty, so `== ?principal` matches nothing until linked.
      return entity && uid == *entity;
    case Op::kIn:
      return entity && in_entity(uid, *entity, entities);
    case Op::kIs:
      // Compares the type name only; the hierarchy plays no part.
      return uid.type() == type;
    case Op::kIsIn:
      return entity && uid.type() == type && in_entity(uid, *entity, entities);
  }
  return false;
}

bool ActionScope::matches(const EntityUID& uid, const Entities& entities) const {
  switch (op) {
    case Op::kAny:
      return true;
    case Op::kEq:
      // Only the first listed entity counts, and an empty list matches nothing.
      return !this->entities.empty() && uid == this->entities.front();
    case Op::kIn:
      // True if uid is, or descends from, any listed action; `in []` is always false.
      for (const auto& e : this->entities) {
        if (in_entity(uid, e, entities)) return true;
      }
      return false;
  }
  return false;
}

std::optional<std::string_view> Policy::annotation(std::string_view key) const {
  // Linear scan; with duplicate keys the first annotation wins.
  for (const auto& a : annotations_) {
    if (a.key == key) return std::string_view(a.value);
  }
  return std::nullopt;
}

Policy Policy::with_id(PolicyId id) const {
  Policy p = *this;
  p.id_ = std::move(id);
  return p;
}

qv::Expected<Policy, std::string> Policy::link(PolicyId id, std::optional<EntityUID> principal,
                                               std::optional<EntityUID> resource) const {
  if (!is_template()) return qv::unexpected("policy " + id_.str() + " is not a template");
  // A value must be given exactly when the scope uses the slot. A template with only ?principal,
  // given a resource value, fails with "no slot ?resource in this template". Clearing slot makes
  // the result static, so linking it again is refused as not a template.
  auto bind = [](EntityScope& s, std::optional<EntityUID>& value,
                 const char* slot) -> qv::Expected<void, std::string> {
    if (s.slot != value.has_value()) {
      return qv::unexpected(std::string(s.slot ? "a value for ?" : "no slot ?") + slot +
                            (s.slot ? " is required" : " in this template"));
    }
    if (s.slot) {
      s.entity = std::move(value);
      s.slot = false;
    }
    return {};
  };
  // Binding works on a copy, so the template itself is never changed, even when a bind fails.
  Policy p = *this;
  p.id_ = std::move(id);
  if (auto ok = bind(p.principal_, principal, "principal"); !ok)
    return qv::unexpected(std::move(ok).error());
  if (auto ok = bind(p.resource_, resource, "resource"); !ok)
    return qv::unexpected(std::move(ok).error());
  return p;
}

bool Policy::scope_matches(const Request& request, const Entities& entities) const {
  return principal_.matches(request.principal, entities) &&
         action_.matches(request.action, entities) && resource_.matches(request.resource, entities);
}

bool PolicySet::id_taken(const std::string& id) const {
  // Static policies and templates share one id space, so an id cannot name both.
  return by_id_.count(id) != 0 || template_by_id_.count(id) != 0;
}

qv::Expected<void, std::string> PolicySet::check_add(const Policy& policy) const {
  if (policy.is_template()) {
    return qv::unexpected("policy " + policy.id().str() + " is a template, not a static policy");
  }
  if (id_taken(policy.id().str()))
    return qv::unexpected("duplicate policy id " + policy.id().str());
  return {};
}

qv::Expected<void, std::string> PolicySet::add(Policy policy) {
  if (auto ok = check_add(policy); !ok) return ok;
  // Position the policy will take at the push below; by_id_ and the buckets record it before that
  // push.
  auto idx = static_cast<uint32_t>(policies_.size());
  by_id_.emplace(policy.id().str(), idx);
  auto p = std::make_shared<const Policy>(std::move(policy));
  auto indexable = [](const EntityScope& s) {
    // kIs carries no entity, and kAny names none, so neither can be looked up by entity.
    return s.entity && (s.op == EntityScope::Op::kEq || s.op == EntityScope::Op::kIn ||
                        s.op == EntityScope::Op::kIsIn);
  };
  // One filing is enough because candidates reads all three maps. For example, `principal ==
  // User::"alice"` with `resource in Album::"trip"` goes only into by_principal_[User::"alice"].
  if (indexable(p->principal_scope())) {
    by_principal_[*p->principal_scope().entity].push_back(idx);
  } else if (indexable(p->resource_scope())) {
    by_resource_[*p->resource_scope().entity].push_back(idx);
  } else if (p->action_scope().op != ActionScope::Op::kAny) {
    // Under each listed action; an empty list matches nothing and is filed nowhere.
    for (const auto& a : p->action_scope().entities) {
      auto& bucket = by_action_[a];
      // idx is the newest index, so back() == idx means this policy is already in the bucket. This
      // happens for a list such as [A, A].
      if (bucket.empty() || bucket.back() != idx) bucket.push_back(idx);
    }
  } else {
    // All three scopes are kAny or kIs, so the policy can apply to any request and must always be
    // checked.
    unindexed_.push_back(idx);
  }
  policies_.push_back(std::move(p));
  return {};
}

qv::Expected<void, std::string> PolicySet::add_template(Policy policy) {
  if (!policy.is_template()) {
    return qv::unexpected("policy " + policy.id().str() + " is not a template");
  }
  if (id_taken(policy.id().str()))
    return qv::unexpected("duplicate policy id " + policy.id().str());
  template_by_id_.emplace(policy.id().str(), static_cast<uint32_t>(templates_.size()));
  templates_.push_back(std::make_shared<const Policy>(std::move(policy)));
  return {};
}

const Policy* PolicySet::find(const PolicyId& id) const {
  auto it = by_id_.find(id.str());
  return it == by_id_.end() ? nullptr : policies_[it->second].get();
}

const Policy* PolicySet::find_template(const PolicyId& id) const {
  auto it = template_by_id_.find(id.str());
  return it == template_by_id_.end() ? nullptr : templates_[it->second].get();
}

namespace {

// Appends the policies filed under `uid` or any of its ancestors.
void collect(const std::unordered_map<EntityUID, std::vector<uint32_t>, EntityUIDHash>& index,
             const EntityUID& uid, const Entities& entities, std::vector<uint32_t>& out) {
  // Skips the entity lookup when no policy was filed in this map.
  if (index.empty()) return;
  auto add = [&](const EntityUID& key) {
    auto it = index.find(key);
    if (it != index.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  };
  add(uid);
  // An entity missing from `entities` is looked up only under its own uid.
  if (const Entity* e = entities.find(uid)) {
    for (const auto& anc : e->ancestors()) {
      if (!(anc == uid)) add(anc);
    }
  }
}

}  // namespace

void PolicySet::candidates(const Request& request, const Entities& entities,
                           std::vector<uint32_t>& out) const {
  out.clear();
  // Unindexed policies can match any request, so they are always candidates.
  out.insert(out.end(), unindexed_.begin(), unindexed_.end());
  collect(by_principal_, request.principal, entities, out);
  collect(by_resource_, request.resource, entities, out);
  collect(by_action_, request.action, entities, out);
  // The buckets are appended one after another, so the list is out of order until sorted. Sorting
  // restores policy order, which makes the unique step below remove every duplicate.
  std::sort(out.begin(), out.end());
  // A policy listing several actions can be reached through more than one of them.
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace cedar
