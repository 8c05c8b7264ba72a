#pragma once
// Entities and the entity store that requests are evaluated against.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/expected.h"
#include "cedar/value.h"

namespace cedar {

class Entity {
 public:
  Entity() = default;
  explicit Entity(EntityUID uid, Record attrs = {}, std::vector<EntityUID> parents = {},
                  Record tags = {});

  const EntityUID& uid() const { return uid_; }
  const Record& attrs() const { return attrs_; }
  const Record& tags() const { return tags_; }
  const std::vector<EntityUID>& parents() const { return parents_; }
  // Every entity reachable through parents, filled in by Entities.
  const std::unordered_set<EntityUID, EntityUIDHash>& ancestors() const { return ancestors_; }

 private:
  friend class Entities;
  EntityUID uid_;
  Record attrs_;
  std::vector<EntityUID> parents_;
  Record tags_;
  std::unordered_set<EntityUID, EntityUIDHash> ancestors_;
};

// A type of actions: `Action` in any namespace (`Action`, `NS::Action`, `A::B::Action`).
bool is_action_entity_type(std::string_view type);

// An action's parents must be actions too, whether or not a schema applies. Fails naming the
// action and its first parent of another type.
qv::Expected<void, std::string> check_action_parents(const Entity& e);

class Entities {
 public:
  Entities() = default;

  // Fails when two entities share a uid, when an action has a parent that is not an action,
  // or when the hierarchy has a cycle (an entity among its own ancestors). Parents that are not themselves in the store still count as
  // ancestors (but contribute no ancestors of their own).
  static qv::Expected<Entities, std::string> create(std::vector<Entity> entities);

  const Entity* find(const EntityUID& uid) const {
    auto it = by_uid_.find(uid);
    return it == by_uid_.end() ? nullptr : &it->second;
  }
  // `child in ancestor` for two distinct uids: true when ancestor is in child's closure.
  bool is_descendant(const EntityUID& child, const EntityUID& ancestor) const {
    const Entity* e = find(child);
    return e != nullptr && e->ancestors_.count(ancestor) != 0;
  }
  std::size_t size() const { return by_uid_.size(); }

 private:
  std::unordered_map<EntityUID, Entity, EntityUIDHash> by_uid_;
};

}  // namespace cedar
