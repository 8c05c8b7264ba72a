/*
 * Checks the JSON readers for Cedar data (value_from_json, entity_uid_from_json, context_from_json
 * and entities_from_json_checked) against expected values or fragments of expected error messages,
 * mostly through parameterized tables. Without a schema, the JSON form alone decides what a value
 * is. With a Schema, the expected SchemaType (found in an entity shape or in an action's context)
 * lets escapes share their object, turns on the implicit entity and extension forms, and makes a
 * [type, id] pair an entity reference. Schemas are built from JSON text and dereferenced at once,
 * so each test relies on its schema text being accepted. Entity lists are also checked for
 * duplicates, cycles and action parents, and, given a schema, for declared attributes, tags,
 * parents, enumerated ids and actions.
 */
#include "cedar/json/entity_json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "cedar/cedar.h"
#include "cedar/ext/datetime.h"
#include "cedar/ext/decimal.h"
#include "cedar/ext/ipaddr.h"
#include "cedar/json/tests/builtin_schema.h"

namespace cedar {
namespace {

// boost::json::parse without an error code throws on malformed text. Every literal passed here
// must therefore be well-formed JSON, or the test fails before the reader runs.
boost::json::value J(std::string_view text) {
  return boost::json::parse(text);
}

// Builds expected extension values by dereferencing the parse result unchecked, so only valid
// literals may be passed to ip and dec.
Value ip(std::string_view s) {
  return Value(*ext::parse_ip(s));
}
Value dec(std::string_view s) {
  return Value(*ext::parse_decimal(s));
}

// Values as the reference engine reads them (each row checked against it). `want` empty
// means an error whose message contains `error`.
struct ValueCase {
  // Becomes the test's name through the generator lambda at the instantiation. Names must be
  // unique within the table and consist only of letters, digits and underscores.
  const char* name;
  const char* json;
  std::optional<Value> want;
  const char* error = "";
};

// `v` is `want`, or, without `want`, an error whose message contains `error`.
void expect_read(const qv::Expected<Value, std::string>& v, const std::optional<Value>& want,
                 const char* error) {
  // The streamed message is evaluated only when the assertion fails. So v.error() is reached only
  // when v holds no value, and ASSERT returns before *v is dereferenced.
  if (want) {
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(*v, *want) << v->to_string();
  } else {
    // The reverse guard applies here: to_string runs only if a value was read where an error was
    // expected. The error is matched by fragment, so the text around the fragment may change
    // without breaking the row.
    ASSERT_FALSE(v.has_value()) << v->to_string();
    EXPECT_NE(v.error().find(error), std::string::npos) << v.error();
  }
}

// Each row of kValueCases becomes one test instance.
class ValueFromJsonTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueFromJsonTest, ReadsLikeTheReference) {
  const ValueCase& c = GetParam();
  // Reads with no schema type, so no implicit forms and no pairs are in play.
  expect_read(value_from_json(J(c.json)), c.want, c.error);
}

// The rows cover these rules. Longs span exactly the int64 range, and one above the maximum is
// refused. Any fraction or exponent is refused, even 1.0. A null is refused at any depth, with the
// attribute path in the message. Sets drop duplicates, so [1, 1, 2] reads as {1, 2}. An escape
// counts only as the sole member of its object and with the right inner shape; otherwise it is a
// plain record. An extension call takes string arguments, except that method and offset rows take
// extension values.
const ValueCase kValueCases[] = {
    {"bool", "true", Value(true)},
    {"long", "-7", Value(int64_t{-7})},
    {"long_max", "9223372036854775807", Value(INT64_MAX)},
    {"long_min", "-9223372036854775808", Value(INT64_MIN)},
    {"long_above_max", "9223372036854775808", std::nullopt, "outside the range"},
    {"fraction", "1.5", std::nullopt, "fraction"},
    {"integral_fraction", "1.0", std::nullopt, "fraction"},
    {"exponent", "1e3", std::nullopt, "exponent"},
    {"null", "null", std::nullopt, "null"},
    {"null_in_set", "[1, [null]]", std::nullopt, "null"},
    {"null_in_record", R"({"a": {"b": null}})", std::nullopt, "in attribute `a`"},
    {"string", R"("x")", Value("x")},
    {"set_dedups", "[1, 1, 2]", Value(Set{Value(1), Value(2)})},
    {"record", R"({"a": 1, "b": [true]})",
     Value(Record{{"a", Value(1)}, {"b", Value(Set{Value(true)})}})},
    {"entity", R"({"__entity": {"type": "A::User", "id": "x"}})", Value(EntityUID("A::User", "x"))},
    {"entity_extra_member_ignored", R"({"__entity": {"type": "User", "id": "x", "z": 1}})",
     Value(EntityUID("User", "x"))},
    {"entity_type_with_space", R"({"__entity": {"type": " User", "id": "x"}})", std::nullopt,
     "invalid entity type name"},
    {"entity_type_reserved", R"({"__entity": {"type": "if", "id": "x"}})", std::nullopt,
     "invalid entity type name"},
    {"entity_type_cedar", R"({"__entity": {"type": "__cedar::X", "id": "x"}})", std::nullopt,
     "invalid entity type name"},
    // An escape is only an object with that single member; anything else is a record.
    {"entity_beside_other_member", R"({"__entity": {"type": "User", "id": "x"}, "b": 1})",
     Value(Record{{"__entity", Value(Record{{"type", Value("User")}, {"id", Value("x")}})},
                  {"b", Value(1)}})},
    {"entity_without_string_id", R"({"__entity": {"type": "User", "id": 7}})",
     Value(Record{{"__entity", Value(Record{{"type", Value("User")}, {"id", Value(7)}})}})},
    {"type_and_id_without_schema", R"({"type": "User", "id": "x"})",
     Value(Record{{"type", Value("User")}, {"id", Value("x")}})},
    {"extension", R"({"__extn": {"fn": "ip", "arg": "10.0.0.1"}})", ip("10.0.0.1")},
    {"extension_args", R"({"__extn": {"fn": "ip", "args": ["10.0.0.1"]}})", ip("10.0.0.1")},
    {"extension_arg_wins_over_args", R"({"__extn": {"fn": "decimal", "arg": "1.5", "args": []}})",
     dec("1.5")},
    {"extension_without_arg", R"({"__extn": {"fn": "ip"}})",
     Value(Record{{"__extn", Value(Record{{"fn", Value("ip")}})}})},
    {"extension_method", R"({"__extn": {"fn": "lessThan", "args": [
         {"__extn": {"fn": "decimal", "arg": "1.0"}}, {"__extn": {"fn": "decimal", "arg": "2.0"}}]}})",
     Value(true)},
    {"extension_offset", R"({"__extn": {"fn": "offset", "args": [
         {"__extn": {"fn": "datetime", "arg": "2024-01-01"}}, {"__extn": {"fn": "duration", "arg": "1h"}}]}})",
     Value(*ext::parse_datetime("2024-01-01T01:00:00Z"))},
    {"extension_arg_not_string", R"({"__extn": {"fn": "ip", "arg": 7}})", std::nullopt,
     "must be string"},
    {"extension_nested_arg",
     R"({"__extn": {"fn": "decimal", "arg": {"__extn": {"fn": "decimal", "arg": "1.0"}}}})",
     std::nullopt, "must be string"},
    {"extension_arity", R"({"__extn": {"fn": "decimal", "args": ["1.0", "2.0"]}})", std::nullopt,
     "takes 1 argument"},
    {"extension_unknown", R"({"__extn": {"fn": "ipaddr", "arg": "1.2.3.4"}})", std::nullopt,
     "unknown extension function `ipaddr`"},
    {"extension_bad_argument", R"({"__extn": {"fn": "decimal", "arg": "1.23456"}})", std::nullopt,
     "`decimal`"},
    {"expr_escape", R"({"__expr": "1"})", std::nullopt, "`__expr`"},
    {"expr_member_not_text", R"({"__expr": 7})", Value(Record{{"__expr", Value(7)}})},
};

// The lambda names each instance after its row's name field.
INSTANTIATE_TEST_SUITE_P(Values, ValueFromJsonTest, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Where a schema gives the type, the escapes may share their object with other members and
// the implicit forms apply; where it expects a record, escape-like members are attributes.
TEST(ValueFromJsonTest, FormsAllowedByTheExpectedType) {
  // The three attributes of User supply the expected types for the rows below: an entity, an
  // ipaddr extension, and a record whose one attribute is literally named __entity.
  Schema schema =
      *Schema::from_json_text(R"({"": {"entityTypes": {"User": {"shape": {"type": "Record",
      "attributes": {"who": {"type": "Entity", "name": "User"}, "ip": {"type": "Extension", "name": "ipaddr"},
                     "r": {"type": "Record", "attributes": {"__entity": {"type": "Entity", "name": "User"}}}}}}},
      "actions": {}}})");
  // find returns a pointer that is dereferenced without a check, so each attribute name used here
  // must be declared in the schema text above.
  const SchemaType& shape = *schema.entity_type("User")->shape;
  const SchemaType& who = *shape.find("who")->type;
  const SchemaType& addr = *shape.find("ip")->type;
  const SchemaType& rec = *shape.find("r")->type;
  // Rows carry no error fragment. A failing row only asserts that nothing was read.
  struct Row {
    const SchemaType* type;
    const char* json;
    std::optional<Value> want;
  };
  const Row rows[] = {
      {&who, R"({"type": "User", "id": "a"})", Value(EntityUID("User", "a"))},
      {&who, R"({"__entity": {"type": "User", "id": "a"}, "type": "User", "id": "b"})",
       Value(EntityUID("User", "a"))},
      {&who, R"({"__entity": 7, "type": "User", "id": "b"})", Value(EntityUID("User", "b"))},
      {&who, R"({"x": 1})", std::nullopt},
      {&who, R"({"__expr": "x", "type": "User", "id": "a"})", std::nullopt},
      {&addr, R"("10.0.0.1")", ip("10.0.0.1")},
      {&addr, R"({"fn": "ip", "arg": "10.0.0.1"})", ip("10.0.0.1")},
      {&addr, R"({"__extn": {"fn": "ip", "arg": "10.0.0.1"}, "fn": "ip", "arg": "10.0.0.2"})",
       ip("10.0.0.1")},
      {&addr, R"({"x": 1})", std::nullopt},
      {&addr, R"("nope")", std::nullopt},
      {&rec, R"({"__entity": {"type": "User", "id": "a"}})",
       Value(Record{{"__entity", Value(EntityUID("User", "a"))}})},
  };
  for (const Row& r : rows) {
    // The raw type pointer belongs to `schema`, which outlives the loop.
    auto v = value_from_json(J(r.json), r.type);
    if (r.want) {
      ASSERT_TRUE(v.has_value()) << r.json << ": " << v.error();
      EXPECT_EQ(*v, *r.want) << r.json << ": " << v->to_string();
    } else {
      // Streams v->to_string() only when a value was read where a failure was expected.
      EXPECT_FALSE(v.has_value()) << r.json << ": " << v->to_string();
    }
  }
}

// The pair [type, id] is an entity reference, bare or under `__entity`, wherever an entity is
// known to be meant: a type the schema declares as an entity, a uid or a parent. Elsewhere it
// is a set of two strings. Each row was checked against the reference engine.
class EntityPairTest : public ::testing::Test {
 protected:
  // Chooses the entry point that reads a row: the declared type of User.boss, a value with no
  // schema, an entity uid, or the context of Action::"view".
  enum class Reader { kDeclaredEntity, kNoSchema, kUid, kContext };
  struct Row {
    Reader reader;
    const char* json;
    std::optional<Value> want;
    const char* error = "";
  };

  // User may be in Group, and its boss attribute and its tags are declared as User entities.
  // view's context declares optional `who` (entity), `ws` (set of entities), `rec` (record holding
  // an entity) and `names` (set of String). `names` shows that a pair where strings are declared
  // stays a set of two strings.
  static constexpr const char* kSchema = R"({"": {
    "entityTypes": {
      "User": {"memberOfTypes": ["Group"],
               "shape": {"type": "Record", "attributes": {"boss": {"type": "Entity", "name": "User"}}},
               "tags": {"type": "Entity", "name": "User"}},
      "Group": {}},
    "actions": {"view": {"appliesTo": {"principalTypes": ["User"], "resourceTypes": ["Group"],
      "context": {"type": "Record", "attributes": {
        "who": {"type": "Entity", "name": "User", "required": false},
        "ws": {"type": "Set", "element": {"type": "Entity", "name": "User"}, "required": false},
        "rec": {"type": "Record", "attributes": {"who": {"type": "Entity", "name": "User"}},
                "required": false},
        "names": {"type": "Set", "element": {"type": "String"}, "required": false}}}}}}}})";

  // Adapts every reader to Expected<Value>. A uid or a context record is wrapped in a Value, and
  // errors pass through unchanged, so one expect_read call serves all readers.
  static qv::Expected<Value, std::string> read(const Schema& schema, const Row& r) {
    const EntityUID view("Action", "view");
    switch (r.reader) {
      case Reader::kDeclaredEntity:
        // The declared type of User.boss makes the reader expect an entity. This is what turns a
        // bare pair into a reference.
        return value_from_json(J(r.json),
                               schema.entity_type("User")->shape->find("boss")->type.get());
      case Reader::kNoSchema:
        return value_from_json(J(r.json));
      case Reader::kUid: {
        auto uid = entity_uid_from_json(J(r.json));
        if (!uid) return qv::unexpected(uid.error());
        return Value(*uid);
      }
      case Reader::kContext: {
        // Reads with the schema and the action, so the action's declared context supplies the
        // expected types.
        auto ctx = context_from_json(J(r.json), schema, view);
        if (!ctx) return qv::unexpected(ctx.error());
        return Value(*ctx);
      }
    }
    // Reached only for a Reader value outside the enumerators. It keeps every path of the function
    // returning.
    return qv::unexpected(std::string("no reader"));
  }
};

TEST_F(EntityPairTest, ReadsLikeTheReference) {
  using R = Reader;
  const Value a(EntityUID("User", "a"));
  const Value b(EntityUID("User", "b"));
  // A reference pair is exactly two strings: ["User"], three elements, a number or a nested array
  // is refused. An escape with three elements lacks a reference's shape, so type and id beside it
  // decide, giving b. The escape still wins over an unrelated member. Without a schema, the same
  // pair is a set of two strings. In the context row, `who` keeps Group::"g" although User is
  // declared, while `names` stays strings. A bare pair given where a set of entities is declared
  // is refused as "expected an entity".
  const Row rows[] = {
      {R::kDeclaredEntity, R"(["User", "a"])", a},
      {R::kDeclaredEntity, R"({"__entity": ["User", "a"]})", a},
      // The escape wins over a type and id beside it, unless it has no reference's shape.
      {R::kDeclaredEntity, R"({"__entity": ["User", "a"], "type": "User", "id": "b"})", a},
      {R::kDeclaredEntity, R"({"__entity": ["User", "a", "x"], "type": "User", "id": "b"})", b},
      {R::kDeclaredEntity, R"({"__entity": ["User", "a"], "x": 1})", a},
      {R::kDeclaredEntity, R"(["User"])", std::nullopt, "expected an entity reference"},
      {R::kDeclaredEntity, R"(["User", "a", "b"])", std::nullopt, "expected an entity reference"},
      {R::kDeclaredEntity, R"(["User", 7])", std::nullopt, "expected an entity reference"},
      {R::kDeclaredEntity, R"([["User"], "a"])", std::nullopt, "expected an entity reference"},
      {R::kDeclaredEntity, "[]", std::nullopt, "expected an entity reference"},
      {R::kDeclaredEntity, R"({"__entity": ["User", "a", "b"]})", std::nullopt,
       "expected an entity reference"},
      {R::kDeclaredEntity, R"(["User ", "a"])", std::nullopt, "invalid entity type name"},
      {R::kDeclaredEntity, R"({"__entity": ["__cedar::X", "a"]})", std::nullopt,
       "invalid entity type name"},
      {R::kDeclaredEntity, R"({"__entity": ["User", "a"], "__expr": "x"})", std::nullopt,
       "`__expr`"},
      {R::kNoSchema, R"(["User", "a"])", Value(Set{Value("User"), Value("a")})},
      {R::kNoSchema, R"({"__entity": ["User", "a"]})",
       Value(Record{{"__entity", Value(Set{Value("User"), Value("a")})}})},
      {R::kUid, R"(["User", "a"])", a},
      {R::kUid, R"({"__entity": ["User", "a"]})", a},
      {R::kUid, R"({"__entity": {"type": "User", "id": "a"}, "x": 1})", a},
      {R::kUid, R"({"__entity": {"type": "User", "id": "a"}, "type": "User", "id": "b"})", a},
      {R::kUid, R"({"__entity": ["if", "a"], "type": "User", "id": "b"})", std::nullopt,
       "invalid entity type name"},
      {R::kUid, R"({"__expr": "x", "type": "User", "id": "b"})", std::nullopt, "`__expr`"},
      {R::kUid, R"(["User", "a", "b"])", std::nullopt, "expected an entity reference"},
      {R::kUid, R"({"__entity": 7})", std::nullopt, "expected an entity reference"},
      // Sets and records of the context carry their declared entities down to the pairs.
      {R::kContext,
       R"({"who": {"__entity": ["Group", "g"]}, "ws": [["User", "a"], {"__entity": ["User", "b"]}],
           "rec": {"who": ["User", "a"]}, "names": ["User", "a"]})",
       Value(Record{{"who", Value(EntityUID("Group", "g"))},
                    {"ws", Value(Set{a, b})},
                    {"rec", Value(Record{{"who", a}})},
                    {"names", Value(Set{Value("User"), Value("a")})}})},
      {R::kContext, R"({"ws": [["User", "a", "b"]]})", std::nullopt,
       "expected an entity reference"},
      {R::kContext, R"({"ws": ["User", "a"]})", std::nullopt, "expected an entity"},
  };
  // Parsed once for all rows; the dereference assumes kSchema is accepted.
  Schema schema = *Schema::from_json_text(kSchema);
  for (const Row& r : rows) {
    // Adds the row's JSON to every failure reported inside this loop iteration.
    SCOPED_TRACE(r.json);
    expect_read(read(schema, r), r.want, r.error);
  }
}

// In the entity format the pair serves for the uid, the parents, and attributes and tags
// declared as entities.
TEST_F(EntityPairTest, EntitiesMayUsePairs) {
  Schema schema = *Schema::from_json_text(kSchema);
  // Uses the pair form for the uid, for the boss attribute, for one parent bare and one under
  // __entity, and for a tag under __entity.
  const char* pairs = R"([{"uid": ["User", "a"], "attrs": {"boss": ["User", "b"]},
      "parents": [["Group", "g"], {"__entity": ["Group", "h"]}],
      "tags": {"t": {"__entity": ["User", "c"]}}}])";
  auto set = entities_from_json_checked(J(pairs), &schema);
  ASSERT_TRUE(set.has_value()) << set.error();
  const Entity* a = set->find(EntityUID("User", "a"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Value(a->attrs()), Value(Record{{"boss", Value(EntityUID("User", "b"))}}));
  EXPECT_EQ(Value(a->tags()), Value(Record{{"t", Value(EntityUID("User", "c"))}}));
  // Both parent forms must end up recorded as ancestors of User::"a".
  EXPECT_TRUE(set->is_descendant(EntityUID("User", "a"), EntityUID("Group", "g")));
  EXPECT_TRUE(set->is_descendant(EntityUID("User", "a"), EntityUID("Group", "h")));
  // A pair of another type is read, then refused by the schema's check.
  auto other = entities_from_json_checked(
      J(R"([{"uid": ["User", "a"], "attrs": {"boss": ["Group", "g"]}, "parents": []}])"), &schema);
  // Reading produces Group::"g", and the schema check then refuses it. The message names the
  // attribute and the declared type.
  ASSERT_FALSE(other.has_value());
  EXPECT_NE(other.error().find("attribute `boss`: expected Entity<User>"), std::string::npos)
      << other.error();
  auto three = entities_from_json_checked(
      J(R"([{"uid": ["User", "a"], "attrs": {"boss": ["User", "b"]}, "parents": [["Group", "g", "x"]]}])"),
      &schema);
  ASSERT_FALSE(three.has_value());
  // A three-element parent is a read error, reported under a "parent:" prefix.
  EXPECT_NE(three.error().find("parent: expected an entity reference"), std::string::npos)
      << three.error();
}

// Entity lists without a schema.
struct EntitiesCase {
  const char* name;
  const char* json;
  // When error is nullptr the list must load, and size gives the expected entity count. Size is
  // ignored for refused rows.
  const char* error;  // nullptr: accepted
  std::size_t size = 0;
};

class EntitiesFromJsonTest : public ::testing::TestWithParam<EntitiesCase> {};

TEST_P(EntitiesFromJsonTest, LoadsLikeTheReference) {
  const EntitiesCase& c = GetParam();
  // Without a schema only structural rules apply: member presence, value forms, duplicates, cycles
  // and action parents.
  auto set = entities_from_json_checked(J(c.json));
  if (c.error == nullptr) {
    ASSERT_TRUE(set.has_value()) << set.error();
    EXPECT_EQ(set->size(), c.size);
  } else {
    ASSERT_FALSE(set.has_value());
    EXPECT_NE(set.error().find(c.error), std::string::npos) << set.error();
  }
}

// uid, attrs and parents are required, but unknown members are ignored and tags are optional. A
// null attrs or a null tag is refused. An identical entity given twice collapses to one (size 1).
// Two different entities with one uid are refused, naming the uid. Cycles are refused, including
// an entity that is its own parent. A parent never defined in the list is accepted. A type whose
// last name part is Action must have only action parents, while "Action::G" and "Actions" are
// ordinary types.
const EntitiesCase kEntitiesCases[] = {
    {"not_an_array", "{}", "JSON array"},
    {"empty", "[]", nullptr, 0},
    {"escaped_uids", R"([{"uid": {"__entity": {"type": "U", "id": "a"}}, "attrs": {},
                         "parents": [{"__entity": {"type": "G", "id": "g"}}]}])",
     nullptr, 1},
    {"extra_member_ignored",
     R"([{"uid": {"type": "U", "id": "a"}, "attrs": {}, "parents": [], "x": 1}])", nullptr, 1},
    {"missing_attrs", R"([{"uid": {"type": "U", "id": "a"}, "parents": []}])",
     "missing member `attrs`"},
    {"missing_parents", R"([{"uid": {"type": "U", "id": "a"}, "attrs": {}}])",
     "missing member `parents`"},
    {"missing_uid", R"([{"attrs": {}, "parents": []}])", "missing member `uid`"},
    {"attrs_null", R"([{"uid": {"type": "U", "id": "a"}, "attrs": null, "parents": []}])",
     "attrs must be a JSON object"},
    {"null_tag",
     R"([{"uid": {"type": "U", "id": "a"}, "attrs": {}, "parents": [], "tags": {"t": null}}])",
     "tag `t`"},
    {"bad_attribute_names_entity",
     R"([{"uid": {"type": "U", "id": "a"}, "attrs": {"n": 1.5}, "parents": []}])",
     "entity U::\"a\""},
    {"reserved_type", R"([{"uid": {"type": "__cedar::X", "id": "a"}, "attrs": {}, "parents": []}])",
     "invalid entity type name"},
    {"same_entity_twice",
     R"([{"uid": {"type": "U", "id": "a"}, "attrs": {"n": 1}, "parents": [{"type": "G", "id": "g"}]},
         {"uid": {"type": "U", "id": "a"}, "attrs": {"n": 1}, "parents": [{"type": "G", "id": "g"}]}])",
     nullptr, 1},
    {"two_entities_one_uid",
     R"([{"uid": {"type": "U", "id": "a"}, "attrs": {"n": 1}, "parents": []},
         {"uid": {"type": "U", "id": "a"}, "attrs": {"n": 2}, "parents": []}])",
     "U::\"a\""},
    {"cycle",
     R"([{"uid": {"type": "A::B", "id": "a"}, "attrs": {}, "parents": [{"type": "A::B", "id": "b"}]},
         {"uid": {"type": "A::B", "id": "b"}, "attrs": {}, "parents": [{"type": "A::B", "id": "a"}]}])",
     "cycle"},
    {"own_parent",
     R"([{"uid": {"type": "U", "id": "a"}, "attrs": {}, "parents": [{"type": "U", "id": "a"}]}])",
     "cycle"},
    {"undefined_parent_is_fine",
     R"([{"uid": {"type": "U", "id": "a"}, "attrs": {}, "parents": [{"type": "G", "id": "nowhere"}]}])",
     nullptr, 1},
    // An action's parents are actions, of any namespace; `Action` is the last name part.
    {"action_in_group",
     R"([{"uid": {"type": "Action", "id": "view"}, "attrs": {}, "parents": [{"type": "Group", "id": "g"}]}])",
     "action Action::\"view\" is in Group::\"g\", which is not an action"},
    {"namespaced_action_in_group",
     R"([{"uid": {"type": "A::B::Action", "id": "v"}, "attrs": {}, "parents": [["Action", "all"], ["Group", "g"]]}])",
     "action A::B::Action::\"v\" is in Group::\"g\""},
    {"action_type_as_namespace_is_no_action",
     R"([{"uid": {"type": "Action::G", "id": "g"}, "attrs": {}, "parents": [{"type": "Group", "id": "g"}]},
         {"uid": {"type": "Actions", "id": "v"}, "attrs": {}, "parents": [{"type": "Group", "id": "g"}]}])",
     nullptr, 2},
    {"actions_in_actions_of_any_namespace",
     R"([{"uid": {"type": "Action", "id": "view"}, "attrs": {}, "parents": [{"type": "NS::Action", "id": "all"}]},
         {"uid": {"type": "NS::Action", "id": "all"}, "attrs": {}, "parents": [{"type": "Action", "id": "top"}]}])",
     nullptr, 2},
    {"non_action_in_action",
     R"([{"uid": {"type": "Group", "id": "g"}, "attrs": {}, "parents": [{"type": "Action", "id": "all"}]}])",
     nullptr, 1},
};

INSTANTIATE_TEST_SUITE_P(Lists, EntitiesFromJsonTest, ::testing::ValuesIn(kEntitiesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// U::"a" is in G::"g", which is in G::"top". The last check shows that ancestors are followed
// transitively, not only direct parents.
TEST(EntitiesFromJsonTest, KeepsAttributesParentsTagsAndAncestors) {
  auto set = entities_from_json_checked(J(R"([
    {"uid": {"type": "U", "id": "a"}, "attrs": {"age": 3, "home": {"__extn": {"fn": "ip", "arg": "10.0.0.1"}}},
     "parents": [{"type": "G", "id": "g"}], "tags": {"t": "x"}},
    {"uid": {"type": "G", "id": "g"}, "attrs": {}, "parents": [{"type": "G", "id": "top"}]}])"));
  ASSERT_TRUE(set.has_value()) << set.error();
  const Entity* a = set->find(EntityUID("U", "a"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Value(a->attrs()), Value(Record{{"age", Value(3)}, {"home", ip("10.0.0.1")}}));
  EXPECT_EQ(Value(a->tags()), Value(Record{{"t", Value("x")}}));
  EXPECT_TRUE(set->is_descendant(EntityUID("U", "a"), EntityUID("G", "top")));
}

TEST(ContextFromJsonTest, WithoutSchema) {
  auto ctx = context_from_json(J(R"({"ip": "10.0.0.1", "n": 2})"));
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  EXPECT_EQ(Value(*ctx), Value(Record{{"ip", Value("10.0.0.1")}, {"n", Value(2)}}));
  // The context is one value: an escape at its top makes it something other than a record.
  for (const char* bad : {"[]", "null", "\"x\"", R"({"a": null})", R"({"a": 2.5})",
                          R"({"__entity": {"type": "User", "id": "x"}})", R"({"__expr": "x"})",
                          R"({"__extn": {"fn": "ip", "arg": "10.0.0.1"}})"})
    EXPECT_FALSE(context_from_json(J(bad)).has_value()) << bad;
}

// A record read from JSON is the record of its members, whatever their names: sharing their
// first eight bytes, with zero or high bytes, empty, long, or more than fit on the stack. Its
// fields come in name order and each is found by name. A bad member names the first bad one
// in the object's order.
TEST(ContextFromJsonTest, RecordsAreTheirMembersInNameOrder) {
  // The record as the general constructor makes it from the members in the object's order.
  std::function<Value(const boost::json::value&)> reference = [&](const boost::json::value& v) {
    // Uses value_from_json itself for non-objects and for single-member objects, which may be
    // escapes. Larger objects are rebuilt field by field in JSON order through Record's general
    // constructor. The comparison therefore tests the reader's own ordering against Record's. The
    // std::function is captured by reference so that the lambda can call itself.
    if (!v.is_object() || v.get_object().size() == 1) return value_from_json(v).value();
    std::vector<Record::Field> fields;
    for (const auto& kv : v.get_object()) {
      fields.emplace_back(Str(std::string_view(kv.key().data(), kv.key().size())),
                          reference(kv.value()));
    }
    return Value(Record(std::move(fields)));
  };
  // Builds 40 members in descending order named "k<i%7>_<i>". For example, i = 40 gives "k5_40":
  // 40 and i = 39 gives "k4_39": 39, so names share prefixes and arrive out of order.
  std::string many = "{";
  for (int i = 40; i > 0; --i) {
    if (i != 40) many += ",";
    many += "\"k" + std::to_string(i % 7) + "_" + std::to_string(i) + "\":" + std::to_string(i);
  }
  many += "}";
  // Covers shared prefixes with nested records, embedded NUL bytes and the empty name, non-ASCII
  // and high bytes, names over fifteen bytes that share a prefix, deeper nesting, and the
  // 40-member object.
  const std::string cases[] = {
      R"({"b":1,"a":2})",
      R"({"execution_id":"x","execution":{"z":1,"y":[1,2]},"execution_depth":1,"exec":true})",
      R"({"intent_enforcement_mode":"m","intent_declared":false,"intent_objective":"o","intent":1})",
      R"({"ab\u0000c":1,"ab":2,"ab\u0000":3,"":4})",
      R"({"\u00e9t\u00e9":1,"zz":2,"\u00ff":3,"a\u007f":4,"A":5})",
      R"({"same_prefix_but_longer_than_fifteen_a":1,"same_prefix_but_longer_than_fifteen":2,"same_prefix":3})",
      R"({"mcp":{"server":"fs","tool":"t","arg_keys":["p"],"arguments":{"path":"/x"}},"task_id":"t","agent":{"anomaly_score":0,"quarantined":false,"last_anomaly_at":"1970","anomaly_override":false,"authority_class":"C","intent_enforcement_mode":"b"}})",
      many,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const boost::json::value json = J(text);
    auto read = context_from_json(json);
    ASSERT_TRUE(read.has_value()) << read.error();
    const Value want = reference(json);
    EXPECT_EQ(Value(*read), want);
    std::vector<std::string> names;
    for (const auto& [name, value] : *read) names.push_back(name.str());
    std::vector<std::string> sorted;
    for (const auto& kv : json.get_object()) sorted.emplace_back(kv.key());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names, sorted);
    for (const auto& kv : json.get_object()) {
      // Every member must be found by its exact bytes, including names with a NUL byte or an empty
      // name.
      const Value* found = read->find(std::string_view(kv.key().data(), kv.key().size()));
      ASSERT_NE(found, nullptr) << kv.key();
      EXPECT_EQ(*found, reference(kv.value())) << kv.key();
    }
  }
  // Each fragment must be the start of the message. The member named is the first bad one in
  // object order, even when a later bad member sorts earlier: "z" before "a", "m" before "b", then
  // "y" inside "m".
  const std::pair<const char*, const char*> bad[] = {
      {R"({"z":1.5,"a":null})", "context: in attribute `z`: "},
      {R"({"a":1,"m":{"y":null,"b":2.5},"b":null})", "context: in attribute `m`: in attribute `y`: "},
      {R"({"b":[1,2.5],"a":{"__entity":{"type":"User"}}})", "context: in attribute `b`: "},
  };
  for (const auto& [text, error] : bad) {
    auto read = context_from_json(J(text));
    ASSERT_FALSE(read.has_value()) << text;
    // rfind(error, 0) returns 0 only when the message begins with `error`.
    EXPECT_EQ(read.error().rfind(error, 0), 0u) << read.error();
  }
}

// Longs over the whole 64-bit range reach policies unchanged (the differential test cannot
// carry them: they do not survive the JavaScript bridge).
TEST(ContextFromJsonTest, FullRangeLongsReachPolicies) {
  // policy0 and policy1 compare context values with the int64 extremes. policy2 and policy3 step
  // past those extremes. policy4 doubles near = 2^62, which reaches 2^63 and so lies outside the
  // Long range.
  auto policies = parse_policy_set(
      "permit (principal, action, resource) when { context.max == 9223372036854775807 };\n"
      "permit (principal, action, resource) when { context.min == -9223372036854775808 };\n"
      "permit (principal, action, resource) when { context.max + 1 > 0 };\n"
      "permit (principal, action, resource) when { context.min - 1 < 0 };\n"
      "permit (principal, action, resource) when { context.near * 2 > 0 };\n");
  ASSERT_TRUE(policies.has_value()) << policies.error().to_string();
  auto ctx = context_from_json(J(
      R"({"max": 9223372036854775807, "min": -9223372036854775808, "near": 4611686018427387904})"));
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  auto entities = entities_from_json_checked(J("[]"));
  ASSERT_TRUE(entities.has_value());
  // The request's entities need not exist in the empty set, because no policy reads them.
  Request req{EntityUID("U", "a"), EntityUID("Action", "x"), EntityUID("R", "r"), *ctx};
  Response r = is_authorized(req, *policies, *entities);
  EXPECT_EQ(r.decision, Decision::kAllow);
  // Only the two equality policies decide the Allow. The other three are reported as errors
  // instead.
  EXPECT_EQ(r.determining, (std::vector<PolicyId>{PolicyId("policy0"), PolicyId("policy1")}));
  std::vector<std::string> failed;
  for (const PolicyError& e : r.errors) failed.push_back(e.policy.to_string());
  // Sorted before comparing, so the order in which errors are reported is not part of what is
  // tested.
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{"policy2", "policy3", "policy4"}));
}

// A schema with every kind of declaration the entity check looks at.
constexpr const char* kAppSchema = R"({"": {
  "entityTypes": {
    "User": {"memberOfTypes": ["Group"],
             "shape": {"type": "Record", "attributes": {
               "age": {"type": "Long"},
               "nick": {"type": "String", "required": false},
               "boss": {"type": "Entity", "name": "User", "required": false},
               "ip": {"type": "Extension", "name": "ipaddr", "required": false},
               "rec": {"type": "Record", "required": false, "attributes": {"x": {"type": "Long"}}},
               "s": {"type": "Set", "required": false, "element": {"type": "Entity", "name": "Group"}}}},
             "tags": {"type": "String"}},
    "Group": {},
    "Color": {"enum": ["red", "green"]}},
  "actions": {
    "view": {"appliesTo": {"principalTypes": ["User"], "resourceTypes": ["Group"],
             "context": {"type": "Record", "attributes": {"src": {"type": "Extension", "name": "ipaddr"},
                                                          "mfa": {"type": "Boolean", "required": false}}}}},
    "all": {},
    "edit": {"memberOf": [{"id": "all"}]}}}})";

struct CheckCase {
  const char* name;
  const char* entities;
  // The fragment names the entity and, where one applies, the attribute path.
  const char* error;  // nullptr: conforms; else part of the message (entity and attribute)
};

class SchemaEntityCheckTest : public ::testing::TestWithParam<CheckCase> {
 protected:
  // Parses the schema once for the whole suite and frees it after the last row. Every row shares
  // the same pointer.
  static void SetUpTestSuite() { schema_ = new Schema(*Schema::from_json_text(kAppSchema)); }
  static void TearDownTestSuite() { delete schema_; }
  static Schema* schema_;
};
Schema* SchemaEntityCheckTest::schema_ = nullptr;

TEST_P(SchemaEntityCheckTest, ChecksLikeTheReference) {
  const CheckCase& c = GetParam();
  // Passing the schema adds the conformance check to reading.
  auto set = entities_from_json_checked(J(c.entities), schema_);
  if (c.error == nullptr) {
    EXPECT_TRUE(set.has_value()) << set.error();
  } else {
    ASSERT_FALSE(set.has_value());
    EXPECT_NE(set.error().find(c.error), std::string::npos) << set.error();
  }
}

// Builds a list with one User "u". `rest` is spliced after parents, so it may append `, "tags":
// ...`. Both arguments must be string literals, since they are joined by literal concatenation.
#define USER(attrs, rest) \
  "[{\"uid\": {\"type\": \"User\", \"id\": \"u\"}, \"attrs\": " attrs ", \"parents\": [] " rest "}]"

// Errors name the entity, then the attribute path. Implicit entity and extension forms are
// accepted where the schema declares those types, and an extension call of another function is
// refused. Records are closed, and required attributes must be present. Tags must match their
// declared type and are refused on types without tags. Parents must be allowed by memberOfTypes,
// and Color is not among them. An enumerated type accepts only its listed ids. An action must
// match its declaration exactly: the same groups and no attributes.
const CheckCase kCheckCases[] = {
    {"conforms", USER(R"({"age": 1})", ""), nullptr},
    {"missing_required", USER("{}", ""), "entity User::\"u\": required attribute `age` is missing"},
    {"wrong_type", USER(R"({"age": "1"})", ""),
     "entity User::\"u\", attribute `age`: expected Long"},
    {"undeclared_attribute", USER(R"({"age": 1, "zzz": 1})", ""),
     "entity User::\"u\": attribute `zzz` is not declared"},
    {"implicit_entity", USER(R"({"age": 1, "boss": {"type": "User", "id": "b"}})", ""), nullptr},
    {"explicit_entity",
     USER(R"({"age": 1, "boss": {"__entity": {"type": "User", "id": "b"}}})", ""), nullptr},
    {"entity_of_other_type", USER(R"({"age": 1, "boss": {"type": "Group", "id": "b"}})", ""),
     "attribute `boss`: expected Entity<User>"},
    {"implicit_extension_string", USER(R"({"age": 1, "ip": "1.2.3.4"})", ""), nullptr},
    {"implicit_extension_call", USER(R"({"age": 1, "ip": {"fn": "ip", "arg": "1.2.3.4"}})", ""),
     nullptr},
    {"explicit_extension",
     USER(R"({"age": 1, "ip": {"__extn": {"fn": "ip", "arg": "1.2.3.4"}}})", ""), nullptr},
    {"extension_of_other_type", USER(R"({"age": 1, "ip": {"fn": "decimal", "arg": "1.0"}})", ""),
     "attribute `ip`: expected ipaddr"},
    {"bad_implicit_extension", USER(R"({"age": 1, "ip": "zz"})", ""), "`ip`"},
    {"extension_where_string_declared",
     USER(R"({"age": 1, "nick": {"__extn": {"fn": "ip", "arg": "1.2.3.4"}}})", ""),
     "attribute `nick`: expected String"},
    {"record_extra_attribute", USER(R"({"age": 1, "rec": {"x": 1, "y": 2}})", ""),
     "attribute `rec`: attribute `y` is not declared"},
    {"record_missing_attribute", USER(R"({"age": 1, "rec": {}})", ""),
     "attribute `rec`: required attribute `x` is missing"},
    {"implicit_entities_in_set", USER(R"({"age": 1, "s": [{"type": "Group", "id": "g"}]})", ""),
     nullptr},
    {"empty_set", USER(R"({"age": 1, "s": []})", ""), nullptr},
    {"tags", USER(R"({"age": 1})", R"(, "tags": {"a": "x"})"), nullptr},
    {"tag_of_wrong_type", USER(R"({"age": 1})", R"(, "tags": {"a": 1})"),
     "tag `a`: expected String"},
    {"tags_not_declared",
     R"([{"uid": {"type": "Group", "id": "g"}, "attrs": {}, "parents": [], "tags": {"a": "x"}}])",
     "entity Group::\"g\": tags on a type that declares none"},
    {"allowed_parent",
     R"([{"uid": {"type": "User", "id": "u"}, "attrs": {"age": 1}, "parents": [{"type": "Group", "id": "g"}]}])",
     nullptr},
    {"parent_type_not_allowed",
     R"([{"uid": {"type": "User", "id": "u"}, "attrs": {"age": 1}, "parents": [{"type": "User", "id": "g"}]}])",
     "entity User::\"u\": parent User::\"g\" has a type that memberOfTypes of `User` does not "
     "allow"},
    {"parent_of_enum_type",
     R"([{"uid": {"type": "User", "id": "u"}, "attrs": {"age": 1}, "parents": [{"type": "Color", "id": "red"}]}])",
     "parent Color::\"red\""},
    {"undeclared_type", R"([{"uid": {"type": "Zed", "id": "z"}, "attrs": {}, "parents": []}])",
     "entity Zed::\"z\": entity type `Zed` is not declared"},
    {"enum_member", R"([{"uid": {"type": "Color", "id": "red"}, "attrs": {}, "parents": []}])",
     nullptr},
    {"enum_outsider", R"([{"uid": {"type": "Color", "id": "blue"}, "attrs": {}, "parents": []}])",
     "entity Color::\"blue\": id not among the enumerated ids"},
    {"enum_with_attribute",
     R"([{"uid": {"type": "Color", "id": "red"}, "attrs": {"a": 1}, "parents": []}])",
     "attribute `a` is not declared"},
    {"declared_action",
     R"([{"uid": {"type": "Action", "id": "view"}, "attrs": {}, "parents": []}])", nullptr},
    {"action_with_its_groups",
     R"([{"uid": {"type": "Action", "id": "edit"}, "attrs": {}, "parents": [{"type": "Action", "id": "all"}]}])",
     nullptr},
    {"undeclared_action",
     R"([{"uid": {"type": "Action", "id": "nope"}, "attrs": {}, "parents": []}])",
     "entity Action::\"nope\": action not declared"},
    {"action_with_other_groups",
     R"([{"uid": {"type": "Action", "id": "view"}, "attrs": {}, "parents": [{"type": "Action", "id": "all"}]}])",
     "differs from the action declared"},
    {"action_without_its_groups",
     R"([{"uid": {"type": "Action", "id": "edit"}, "attrs": {}, "parents": []}])",
     "differs from the action declared"},
    {"action_in_non_action",  // refused for the parent before the schema is consulted
     R"([{"uid": {"type": "Action", "id": "view"}, "attrs": {}, "parents": [{"type": "Group", "id": "g"}]}])",
     "action Action::\"view\" is in Group::\"g\", which is not an action"},
    {"undeclared_action_in_non_action",
     R"([{"uid": {"type": "Action", "id": "nope"}, "attrs": {}, "parents": [{"type": "Group", "id": "g"}]}])",
     "action Action::\"nope\" is in Group::\"g\""},
    {"action_with_attributes",
     R"([{"uid": {"type": "Action", "id": "edit"}, "attrs": {"x": 1}, "parents": [{"type": "Action", "id": "all"}]}])",
     "differs from the action declared"},
};

#undef USER

INSTANTIATE_TEST_SUITE_P(Entities, SchemaEntityCheckTest, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SchemaEntitySetTest, AddsTheSchemaActionsWithTheirGroups) {
  Schema schema = *Schema::from_json_text(kAppSchema);
  // Even an empty input gets the schema's actions, with edit placed under `all` and view placed in
  // no group.
  auto set = entities_from_json_checked(J("[]"), &schema);
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_TRUE(set->is_descendant(EntityUID("Action", "edit"), EntityUID("Action", "all")));
  EXPECT_FALSE(set->is_descendant(EntityUID("Action", "view"), EntityUID("Action", "all")));
  // Given in the input as declared, an action is not added a second time.
  auto given = entities_from_json_checked(
      J(R"([{"uid": {"type": "Action", "id": "edit"}, "attrs": {}, "parents": [{"type": "Action", "id": "all"}]}])"),
      &schema);
  ASSERT_TRUE(given.has_value()) << given.error();
  // The given edit matches its declaration, so it is accepted rather than refused as a duplicate
  // of the added one.
  EXPECT_TRUE(given->is_descendant(EntityUID("Action", "edit"), EntityUID("Action", "all")));
}

TEST(EntitiesFromJsonTest, ManyEntitiesWithRepeats) {
  // Beyond the size where duplicates are found by scanning.
  std::string json = "[";
  // Writes 40 entities with ids i % 20, so each of the 20 ids appears twice with identical
  // content. Each U::"n" has parent U::"n+1", forming a chain that ends at the undefined U::"20".
  for (int i = 0; i < 40; ++i) {
    std::string e = R"({"uid": {"type": "U", "id": ")" + std::to_string(i % 20) +
                    R"("}, "attrs": {}, "parents": [{"type": "U", "id": ")" +
                    std::to_string(i % 20 + 1) + R"("}]})";
    json += (i ? "," : "") + e;
  }
  auto set = entities_from_json_checked(J(json + "]"));
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(set->size(), 20u);
  // Follows the whole chain, U::"0" through U::"19" to U::"20".
  EXPECT_TRUE(set->is_descendant(EntityUID("U", "0"), EntityUID("U", "20")));
  auto differing = entities_from_json_checked(
      J(json + R"(, {"uid": {"type": "U", "id": "3"}, "attrs": {"x": 1}, "parents": []}])"));
  // The appended U::"3" has other attrs and no parents, so it conflicts with the earlier U::"3"
  // and the list is refused.
  EXPECT_FALSE(differing.has_value());
}

TEST(SchemaContextTest, ReadsAndChecksTheDeclaredContext) {
  Schema schema = *Schema::from_json_text(kAppSchema);
  const EntityUID view("Action", "view");
  // `src` is declared ipaddr, so its string is read as an address, as the expected record shows.
  auto ctx = context_from_json(J(R"({"src": "10.0.0.1", "mfa": true})"), schema, view);
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  EXPECT_EQ(Value(*ctx), Value(Record{{"src", ip("10.0.0.1")}, {"mfa", Value(true)}}));
  auto missing = context_from_json(J(R"({"mfa": true})"), schema, view);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("required attribute `src` is missing"), std::string::npos);
  // Refused because the context record is closed and `x` is not declared.
  EXPECT_FALSE(context_from_json(J(R"({"src": "10.0.0.1", "x": 1})"), schema, view).has_value());
  // An undeclared action has no context to check against and is refused.
  EXPECT_FALSE(context_from_json(J("{}"), schema, EntityUID("Action", "nope")).has_value());
}

// The entity check of the system's built-in schema.
struct BuiltinCase {
  const char* name;
  const char* type;
  const char* attrs;
  bool conforms;
};

class BuiltinSchemaCheckTest : public ::testing::TestWithParam<BuiltinCase> {};

TEST_P(BuiltinSchemaCheckTest, Checks) {
  // The static local parses the built-in schema once, on the first row, and all later rows reuse
  // it.
  static const Schema schema = *Schema::from_json_text(testing::kBuiltinSchemaJson);
  const BuiltinCase& c = GetParam();
  // Builds one entity of c.type with id "x". The attrs text is spliced in raw, so it must be JSON
  // object text.
  std::string json = std::string(R"([{"uid": {"type": ")") + c.type +
                     R"(", "id": "x"}, "attrs": )" + c.attrs + R"(, "parents": []}])";
  auto set = entities_from_json_checked(J(json), &schema);
  EXPECT_EQ(set.has_value(), c.conforms) << (set.has_value() ? "accepted" : set.error());
}

// Each row checks one type's shape. Rows that omit an attribute show it is required. Rows refused
// for a single extra attribute show that the type does not declare it. Other rows check value
// types, such as a numeric risk_level and String capabilities, and an undeclared type is refused.
const BuiltinCase kBuiltinCases[] = {
    {"agent_minimal", "Agent", R"({"authority_class": "Constrained"})", true},
    {"agent_without_authority_class", "Agent", R"({"name": "a"})", false},
    {"agent_empty_capabilities", "Agent", R"({"authority_class": "C", "capabilities": []})", true},
    {"agent_capability_not_text", "Agent", R"({"authority_class": "C", "capabilities": [1]})",
     false},
    {"connect_minimal", "Connect", R"({"host": "h", "port": 443})", true},
    {"connect_without_port", "Connect", R"({"host": "h"})", false},
    {"connect_without_host", "Connect", R"({"port": 443})", false},
    {"intent_minimal", "Intent", R"({"objective": "o", "category": "c"})", true},
    {"intent_without_category", "Intent", R"({"objective": "o"})", false},
    {"intent_category_minimal", "IntentCategory", R"({"name": "n"})", true},
    {"intent_category_without_name", "IntentCategory", "{}", false},
    {"group_with_tenant", "Group", R"({"tenant_id": "t"})", false},
    {"role_with_tenant", "Role", R"({"tenant_id": "t"})", false},
    {"photo_with_tenant", "Photo", R"({"tenant_id": "t"})", false},
    {"album_with_tenant", "Album", R"({"tenant_id": "t"})", false},
    {"api_with_name", "API", R"({"name": "n"})", false},
    {"file_with_name", "File", R"({"name": "n"})", false},
    {"bot_with_name", "Bot", R"({"name": "n"})", false},
    {"service_with_name", "Service", R"({"name": "n"})", false},
    {"model_with_max_tokens", "Model", R"({"max_tokens": 5})", false},
    {"tool_risk_level_text", "Tool", R"({"risk_level": "1"})", false},
    {"tool", "Tool", R"({"risk_level": 1, "requires_approval": false})", true},
    {"undeclared_type", "Robot", "{}", false},
    {"resource_empty", "Resource", "{}", true},
};

INSTANTIATE_TEST_SUITE_P(Builtin, BuiltinSchemaCheckTest, ::testing::ValuesIn(kBuiltinCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BuiltinSchemaCheckTest, NoEntityMayHaveParents) {
  // Parsed locally here, independent of the static schema in the parameterized test.
  const Schema schema = *Schema::from_json_text(testing::kBuiltinSchemaJson);
  auto set = entities_from_json_checked(
      J(R"([{"uid": {"type": "User", "id": "u"}, "attrs": {}, "parents": [{"type": "Group", "id": "g"}]}])"),
      &schema);
  ASSERT_FALSE(set.has_value());
  // Group is not among the allowed parent types of User in the built-in schema, so the message
  // names that parent.
  EXPECT_NE(set.error().find("parent Group::\"g\""), std::string::npos) << set.error();
}

}  // namespace
}  // namespace cedar
