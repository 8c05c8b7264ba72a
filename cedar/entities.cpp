#include "cedar/entities.h"

namespace cedar {

Entity::Entity(EntityUID uid, Record attrs, std::vector<EntityUID> parents, Record tags)
    : uid_(std::move(uid)),
      attrs_(std::move(attrs)),
      parents_(std::move(parents)),
      tags_(std::move(tags)) {}

bool is_action_entity_type(std::string_view type) {
  constexpr std::string_view kAction = "Action";
  if (type.size() < kAction.size() || type.substr(type.size() - kAction.size()) != kAction)
    return false;
  return type.size() == kAction.size() ||
         type.substr(0, type.size() - kAction.size()).ends_with("::");
}

qv::Expected<void, std::string> check_action_parents(const Entity& e) {
  if (!is_action_entity_type(e.uid().type())) return {};
  for (const EntityUID& p : e.parents())
    if (!is_action_entity_type(p.type()))
      return qv::unexpected("action " + e.uid().to_string() + " is in " + p.to_string() +
                            ", which is not an action: an action's parents must be actions");
  return {};
}

qv::Expected<Entities, std::string> Entities::create(std::vector<Entity> entities) {
  Entities out;
  out.by_uid_.reserve(entities.size());
  for (auto& e : entities) {
    if (auto ok = check_action_parents(e); !ok) return qv::unexpected(std::move(ok).error());
    EntityUID uid = e.uid();
    if (!out.by_uid_.emplace(uid, std::move(e)).second) {
      return qv::unexpected("duplicate entity " + uid.to_string());
    }
  }
  // Transitive closure by a walk from each entity; the walk stops at visited nodes, so it
  // ends on a cycle too. The hierarchy must be acyclic, as in the reference engine: an entity
  // on a cycle (an entity that lists itself as a parent included) is its own ancestor.
  std::vector<const EntityUID*> stack;
  for (auto& [uid, entity] : out.by_uid_) {
    auto& seen = entity.ancestors_;
    stack.clear();
    for (const auto& p : entity.parents_) stack.push_back(&p);
    while (!stack.empty()) {
      const EntityUID* cur = stack.back();
      stack.pop_back();
      if (!seen.insert(*cur).second) continue;
      if (const Entity* pe = out.find(*cur)) {
        for (const auto& p : pe->parents_) stack.push_back(&p);
      }
    }
    if (seen.count(uid) != 0) {
      return qv::unexpected("cycle in the entity hierarchy: " + uid.to_string() +
                            " is its own ancestor");
    }
  }
  return out;
}

}  // namespace cedar
