#pragma once
// Cedar values, contexts and entities from Cedar's JSON formats, and the entity set checked
// against a schema.
//
// Values: JSON booleans, strings, arrays (sets) and objects (records) map directly; a JSON
// number must be an integer in the signed 64-bit range (a fraction, an exponent or null is an
// error). An object whose only member is `__entity` ({"type", "id"}) is an entity reference,
// one whose only member is `__extn` ({"fn", "arg"} or {"fn", "args"}) is the result of that
// extension function. With a schema, the escapes may be left out where the schema gives the
// type: {"type", "id"} or the pair [type, id] for an entity (the pair also under `__entity`),
// {"fn", "arg"} or a bare string for an extension value; where it expects a record, an object is
// that record even if it looks like an escape.
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "cedar/entities.h"
#include "cedar/json/schema.h"
#include "cedar/value.h"

namespace cedar {

// One value. `expected`, when given, allows the implicit forms for that type; it does not
// check the value against the type (see value_conforms).
qv::Expected<Value, std::string> value_from_json(const boost::json::value& v,
                                                 const SchemaType* expected = nullptr);

// An entity uid: {"type": T, "id": I}, [T, I], or either under `__entity` (as where a schema
// expects an entity).
qv::Expected<EntityUID, std::string> entity_uid_from_json(const boost::json::value& v);

// A request context without a schema: a JSON object of values.
qv::Expected<Record, std::string> context_from_json(const boost::json::value& v);

// A request context for `action`, read with the types of that action's declared context (so
// the implicit forms apply) and checked for its structure: every record without undeclared and
// with all required attributes, and a set, record, entity or extension value wherever one is
// declared. As in the reference engine, scalar leaves and the type of an entity or extension
// value are not checked. An action the schema does not declare is an error.
qv::Expected<Record, std::string> context_from_json(const boost::json::value& v,
                                                    const Schema& schema, const EntityUID& action);

// The entities of Cedar's entity JSON format (an array of {uid, attrs, parents, tags?}).
// With a schema, attribute and tag values may use the implicit forms; nothing is checked
// against the schema here (see make_entities).
qv::Expected<std::vector<Entity>, std::string> entities_from_json(const boost::json::value& v,
                                                                  const Schema* schema = nullptr);

// Success when `v` has type `t`, else why not. `where` starts the message.
qv::Expected<void, std::string> value_conforms(const Value& v, const SchemaType& t,
                                               const std::string& where);

// Success when `e` conforms to the schema, else why not: an undeclared entity type or
// action, an undeclared attribute, an attribute or tag of another type than declared, a
// missing required attribute, a parent of a type that memberOfTypes does not allow, tags on a
// type without tags, an id outside an enumerated type. The message names the entity and the
// attribute.
qv::Expected<void, std::string> check_entity(const Entity& e, const Schema& schema);

// The entity set of a request. With a schema every entity is checked (check_entity) and the
// schema's actions join the set with their action groups as parents. The same entity listed
// twice counts once; two different entities with one uid and a cycle in the hierarchy are
// refused.
qv::Expected<Entities, std::string> make_entities(std::vector<Entity> entities,
                                                  const Schema* schema = nullptr);

// entities_from_json, then make_entities.
qv::Expected<Entities, std::string> entities_from_json_checked(const boost::json::value& v,
                                                               const Schema* schema = nullptr);

}  // namespace cedar
