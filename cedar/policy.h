#pragma once
// Policies, their scope and conditions, and policy sets.
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/expected.h"
#include "cedar/ast.h"
#include "cedar/value.h"

namespace cedar {

class Entities;
struct Request;

class PolicyId {
 public:
  PolicyId() = default;
  explicit PolicyId(std::string id) : id_(std::move(id)) {}
  const std::string& str() const { return id_; }
  std::string to_string() const { return id_; }
  friend bool operator==(const PolicyId&, const PolicyId&) = default;
  friend auto operator<=>(const PolicyId&, const PolicyId&) = default;

 private:
  std::string id_;
};

std::ostream& operator<<(std::ostream& os, const PolicyId& id);

enum class Effect : uint8_t { kPermit, kForbid };

// Constraint on principal or resource in the policy scope.
struct EntityScope {
  enum class Op : uint8_t {
    kAny,   // `principal`
    kEq,    // `principal == E`
    kIn,    // `principal in E`
    kIs,    // `principal is T`
    kIsIn,  // `principal is T in E`
  };
  Op op = Op::kAny;
  // The entity E; empty when the scope uses a template slot (`?principal`, `?resource`).
  std::optional<EntityUID> entity;
  bool slot = false;
  std::string type;  // T for kIs and kIsIn

  bool matches(const EntityUID& uid, const Entities& entities) const;
};

// Constraint on the action in the policy scope.
struct ActionScope {
  enum class Op : uint8_t {
    kAny,  // `action`
    kEq,   // `action == E`
    kIn,   // `action in E` or `action in [E1, ...]`
  };
  Op op = Op::kAny;
  bool list = false;  // written with brackets
  std::vector<EntityUID> entities;

  bool matches(const EntityUID& uid, const Entities& entities) const;
};

struct Annotation {
  std::string key;
  std::string value;
};

struct Condition {
  bool is_when = true;  // `when`; false for `unless`
  std::shared_ptr<const Expr> expr;
};

class Policy {
 public:
  const PolicyId& id() const { return id_; }
  Effect effect() const { return effect_; }
  const std::vector<Annotation>& annotations() const { return annotations_; }
  // Value of the annotation with that key ("" for a valueless one), if present.
  std::optional<std::string_view> annotation(std::string_view key) const;
  const EntityScope& principal_scope() const { return principal_; }
  const ActionScope& action_scope() const { return action_; }
  const EntityScope& resource_scope() const { return resource_; }
  const std::vector<Condition>& conditions() const { return conditions_; }
  // True when the scope uses `?principal` or `?resource`.
  bool is_template() const { return principal_.slot || resource_.slot; }
  // The policy as written, from its first annotation to its semicolon.
  const std::string& text() const { return text_; }

  // Same policy under another id.
  Policy with_id(PolicyId id) const;

  // The static policy this template stands for once ?principal and ?resource are bound.
  // A value must be given exactly for the slots the template uses.
  qv::Expected<Policy, std::string> link(PolicyId id, std::optional<EntityUID> principal,
                                         std::optional<EntityUID> resource) const;

  bool scope_matches(const Request& request, const Entities& entities) const;

 private:
  friend class Parser;
  PolicyId id_;
  Effect effect_ = Effect::kPermit;
  std::vector<Annotation> annotations_;
  EntityScope principal_;
  ActionScope action_;
  EntityScope resource_;
  std::vector<Condition> conditions_;
  std::string text_;
};

// Policies keyed by id, with an index from scope entities to policies so that a request only
// looks at policies whose scope can match it.
class PolicySet {
 public:
  PolicySet() = default;

  // Adds a static policy. Refuses, with a message, a policy whose id is already used or that
  // is a template (templates go through add_template).
  qv::Expected<void, std::string> add(Policy policy);
  // What add would refuse the policy with, without adding it.
  qv::Expected<void, std::string> check_add(const Policy& policy) const;
  // Keeps a template; unlinked templates never take part in authorization.
  qv::Expected<void, std::string> add_template(Policy policy);

  const Policy* find(const PolicyId& id) const;
  const Policy* find_template(const PolicyId& id) const;
  // Static policies in the order they were added.
  const std::vector<std::shared_ptr<const Policy>>& policies() const { return policies_; }
  const std::vector<std::shared_ptr<const Policy>>& templates() const { return templates_; }
  std::size_t size() const { return policies_.size(); }
  bool empty() const { return policies_.empty(); }

  // Positions in policies() of every policy whose scope might match, ascending, no
  // duplicates. A superset of the matching ones; the scope check still has to run.
  void candidates(const Request& request, const Entities& entities,
                  std::vector<uint32_t>& out) const;

 private:
  bool id_taken(const std::string& id) const;
  std::vector<std::shared_ptr<const Policy>> policies_;
  std::vector<std::shared_ptr<const Policy>> templates_;
  std::unordered_map<std::string, uint32_t> by_id_;
  std::unordered_map<std::string, uint32_t> template_by_id_;
  // Policies filed under the entity their principal (or else resource) scope names.
  std::unordered_map<EntityUID, std::vector<uint32_t>, EntityUIDHash> by_principal_;
  std::unordered_map<EntityUID, std::vector<uint32_t>, EntityUIDHash> by_resource_;
  // Policies that name neither, filed under the actions their action scope names.
  std::unordered_map<EntityUID, std::vector<uint32_t>, EntityUIDHash> by_action_;
  std::vector<uint32_t> unindexed_;
};

}  // namespace cedar
