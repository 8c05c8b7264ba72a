#pragma once
// Cedar schemas read from Cedar's JSON schema format, with every name resolved: common types
// are inlined, entity type names and action uids are fully qualified.
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "cedar/value.h"

namespace cedar {

struct SchemaType;
using SchemaTypePtr = std::shared_ptr<const SchemaType>;

struct SchemaAttribute {
  SchemaTypePtr type;
  bool required = true;
};

// A resolved type. Common types do not survive reading: a reference to one is replaced by
// its definition.
struct SchemaType {
  enum class Kind { kString, kLong, kBool, kSet, kRecord, kEntity, kExtension };

  Kind kind = Kind::kString;
  SchemaTypePtr element;  // kSet
  // kRecord: attributes sorted by name.
  // Records are closed: `"additionalAttributes": true` is refused when reading.
  // Names as records hold them, so that a record is checked against them by quick comparisons.
  std::vector<std::pair<Str, SchemaAttribute>> attributes;
  // kEntity: the fully qualified entity type; kExtension: "ipaddr", "decimal", "datetime"
  // or "duration".
  std::string name;

  const SchemaAttribute* find(std::string_view attr) const;
  // Readable form for messages: "Long", "Set<String>", "Entity<NS::User>", "{a: Long, b?: String}";
  // records nested deeper than four levels show as "{...}".
  std::string to_string() const;
};

struct SchemaEntityType {
  std::string name;                          // fully qualified
  std::vector<std::string> member_of_types;  // fully qualified
  SchemaTypePtr shape;                       // always a record
  SchemaTypePtr tags;                        // null when the type allows no tags
  std::vector<std::string> enum_ids;         // non-empty for an enumerated entity type
  bool is_enum() const { return !enum_ids.empty(); }
  bool may_have_parent(std::string_view type) const;
};

struct SchemaAction {
  EntityUID uid;
  std::vector<EntityUID> member_of;  // direct action groups
  bool has_applies_to = false;
  std::vector<std::string> principal_types;  // fully qualified
  std::vector<std::string> resource_types;
  SchemaTypePtr context;  // always a record (empty when not declared)
};

class Schema {
 public:
  Schema() = default;

  // Reads a whole schema document: an object from namespace name to namespace definition.
  // Errors name the place in the document, e.g.
  // "namespace `NS`, entity type `User`, attribute `age`: unknown type `Lon`".
  static qv::Expected<Schema, std::string> from_json(const boost::json::value& doc);
  static qv::Expected<Schema, std::string> from_json_text(std::string_view text);

  const SchemaEntityType* entity_type(std::string_view name) const;
  const SchemaAction* action(const EntityUID& uid) const;
  // True when `type` is the action entity type of some namespace that declares actions.
  bool is_action_type(std::string_view type) const;

  const std::vector<SchemaEntityType>& entity_types() const { return entity_types_; }
  const std::vector<SchemaAction>& actions() const { return actions_; }

 private:
  friend class SchemaReader;
  std::vector<SchemaEntityType> entity_types_;
  std::vector<SchemaAction> actions_;
  std::unordered_map<std::string, std::size_t> entity_type_index_;
  std::unordered_map<EntityUID, std::size_t, EntityUIDHash> action_index_;
  std::vector<std::string> action_types_;
};

// True for a Cedar identifier that is not reserved (`if`, `true`, `__cedar`, ...).
bool is_cedar_identifier(std::string_view s);
// True for IDENT { "::" IDENT }.
bool is_cedar_name(std::string_view s);

}  // namespace cedar
