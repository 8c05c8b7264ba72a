#include "cedar/entities.h"

namespace cedar {

Entity::Entity(EntityUID uid, Record attrs, std::vector<EntityUID> parents, Record tags)
    : uid_(std::move(uid)),
      attrs_(std::move(attrs)),
      parents_(std::move(parents)),
      tags_(std::move(tags)) {}

qv::Expected<Entities, std::string> Entities::create(std::vector<Entity> entities) {
  Entities out;
  out.by_uid_.reserve(entities.size());
  for (auto& e : entities) {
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
