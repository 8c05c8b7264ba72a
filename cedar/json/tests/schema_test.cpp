/*
 * Tests the JSON schema reader in two ways. A table of small documents runs as parameterized
 * cases; each must either load, or be refused with a message that contains a given fragment.
 * Single tests then load fuller schemas and check several things: how names resolve across
 * namespaces, the counts read from the built-in schema, that a common type used many times stays
 * small and shared, that very long chains of common types are refused, and the rules of the name
 * checker. The single tests use load, which records a failure without stopping the test.
 */
#include "cedar/json/schema.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>

#include "cedar/json/tests/builtin_schema.h"

namespace cedar {
namespace {

// On refusal, load records a non-fatal failure carrying the reader's message and returns a default
// Schema. The caller's own ASSERT_NE on a looked-up type then ends the test.
Schema load(const std::string& text) {
  auto s = Schema::from_json_text(text);
  // The ternary keeps s.error() from being read on a success, which has no error.
  EXPECT_TRUE(s.has_value()) << (s.has_value() ? "" : s.error());
  return s.has_value() ? std::move(*s) : Schema();
}

// Documents the reference engine accepts or refuses; the refusal must name the culprit.
struct DocCase {
  // The generator passed to INSTANTIATE_TEST_SUITE_P turns this into the gtest case name. It must
  // therefore be a valid identifier and unique within kDocCases.
  const char* name;
  // The whole schema document handed to Schema::from_json_text.
  const char* doc;
  const char* error;  // nullptr: accepted; else a part of our message
};

class SchemaDocTest : public ::testing::TestWithParam<DocCase> {};

// An accepted case only checks has_value. A refused case checks that the fragment occurs anywhere
// in the message, so "unknown type `Lon`" still matches when the message has more text around it.
TEST_P(SchemaDocTest, AcceptsOrRefusesLikeTheReference) {
  const DocCase& c = GetParam();
  auto s = Schema::from_json_text(c.doc);
  if (c.error == nullptr) {
    EXPECT_TRUE(s.has_value()) << (s.has_value() ? "" : s.error());
  } else {
    // ASSERT rather than EXPECT, so that error() is never read from a value that loaded.
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
  }
}

// Wraps a body in the unnamed namespace "" by literal concatenation. For example, NS("\"actions\":
// {}") gives {"": {"actions": {}}}. The body must be a string literal.
#define NS(body) "{\"\": {" body "}}"
// Builds a whole document in which User's shape is a record with one attribute a of the given
// type. After attr, the four braces close attributes, shape, User and entityTypes; NS then closes
// the namespace and the document. For example, USER_ATTR(R"({"type": "Bool"})") puts {"type":
// "Bool"} as the value of a.
#define USER_ATTR(attr)                                                                  \
  NS(R"("entityTypes": {"User": {"shape": {"type": "Record", "attributes": {"a": )" attr \
     "}}}}, \"actions\": {}")

// Several cases come in pairs that differ in one member. Annotations are refused on "" but
// accepted on N, and additionalAttributes true is refused while false is accepted. Bare built-in
// names such as Bool, ipaddr and __cedar::Long work as types, but a bare entity type name such as
// User does not. A name declared in "" and declared again in N is refused as shadowing, while a
// name in "" can be used from B by its short name.
const DocCase kDocCases[] = {
    {"plain", NS(R"("entityTypes": {"User": {}}, "actions": {})"), nullptr},
    {"not_an_object", "[]", "expected a JSON object"},
    {"invalid_json", "{", "invalid JSON"},
    {"namespace_with_space", R"({"a b": {"entityTypes": {}, "actions": {}}})",
     "invalid namespace name"},
    {"namespace_reserved", R"({"if": {"entityTypes": {}, "actions": {}}})",
     "invalid namespace name"},
    {"namespace_cedar", R"({"__cedar": {"entityTypes": {}, "actions": {}}})",
     "invalid namespace name"},
    {"missing_actions", NS(R"("entityTypes": {})"), "missing member `actions`"},
    {"missing_entity_types", NS(R"("actions": {})"), "missing member `entityTypes`"},
    {"unknown_namespace_member", NS(R"("entityTypes": {}, "actions": {}, "foo": 1)"),
     "unexpected member `foo`"},
    {"annotations_on_unnamed", NS(R"("entityTypes": {}, "actions": {}, "annotations": {"a": "b"})"),
     "cannot have annotations"},
    {"annotations_on_named",
     R"({"N": {"entityTypes": {}, "actions": {}, "annotations": {"a": "b"}}})", nullptr},
    {"annotation_not_text",
     NS(R"("entityTypes": {"User": {"annotations": {"a": 1}}}, "actions": {})"), "annotation `a`"},
    {"qualified_entity_type", NS(R"("entityTypes": {"A::B": {}}, "actions": {})"),
     "invalid entity type name `A::B`"},
    {"reserved_entity_type", NS(R"("entityTypes": {"if": {}}, "actions": {})"),
     "invalid entity type name `if`"},
    {"entity_type_named_action", NS(R"("entityTypes": {"Action": {}}, "actions": {})"),
     "`Action` is the type of actions"},
    {"unknown_entity_type_member", NS(R"("entityTypes": {"User": {"foo": 1}}, "actions": {})"),
     "entity type `User`: unexpected member `foo`"},
    {"unknown_type", USER_ATTR(R"({"type": "Lon"})"), "attribute `a`: unknown type `Lon`"},
    {"undeclared_entity", USER_ATTR(R"({"type": "Entity", "name": "Nope"})"),
     "undeclared entity type `Nope`"},
    {"bad_extension", USER_ATTR(R"({"type": "Extension", "name": "ip"})"),
     "unknown extension type `ip`"},
    {"set_without_element", USER_ATTR(R"({"type": "Set"})"), "missing member `element`"},
    {"record_without_attributes", USER_ATTR(R"({"type": "Record"})"),
     "missing member `attributes`"},
    {"attributes_not_object", USER_ATTR(R"({"type": "Record", "attributes": []})"),
     "expected a JSON object"},
    {"required_not_bool", USER_ATTR(R"({"type": "Long", "required": "yes"})"),
     "expected true or false"},
    {"required_on_set_element",
     USER_ATTR(R"({"type": "Set", "element": {"type": "Long", "required": false}})"),
     "unexpected member `required`"},
    {"unknown_attribute_member", USER_ATTR(R"({"type": "Long", "foo": 1})"),
     "unexpected member `foo`"},
    {"open_record",
     USER_ATTR(R"({"type": "Record", "attributes": {}, "additionalAttributes": true})"),
     "open records are not supported"},
    {"closed_record",
     USER_ATTR(R"({"type": "Record", "attributes": {}, "additionalAttributes": false})"), nullptr},
    {"entity_or_common_bool", USER_ATTR(R"({"type": "EntityOrCommon", "name": "Bool"})"), nullptr},
    {"entity_or_common_cedar_long",
     USER_ATTR(R"({"type": "EntityOrCommon", "name": "__cedar::Long"})"), nullptr},
    {"entity_or_common_unknown", USER_ATTR(R"({"type": "EntityOrCommon", "name": "Nope"})"),
     "unknown type `Nope`"},
    {"bare_builtin_names", USER_ATTR(R"({"type": "Set", "element": {"type": "ipaddr"}})"), nullptr},
    {"bare_bool", USER_ATTR(R"({"type": "Bool"})"), nullptr},
    {"bare_cedar_long", USER_ATTR(R"({"type": "__cedar::Long"})"), nullptr},
    {"bare_entity_type_is_no_type", USER_ATTR(R"({"type": "User"})"), "unknown type `User`"},
    {"common_type_reserved_name",
     NS(R"("entityTypes": {}, "actions": {}, "commonTypes": {"Long": {"type": "String"}})"),
     "invalid common type name `Long`"},
    {"common_type_cycle",
     NS(R"("entityTypes": {}, "actions": {}, "commonTypes": {"A": {"type": "B"}, "B": {"type": "A"}})"),
     "refers to itself"},
    {"common_type_recursive_record", NS(R"("entityTypes": {}, "actions": {},
           "commonTypes": {"A": {"type": "Record", "attributes": {"x": {"type": "A"}}}})"),
     "refers to itself"},
    {"common_type_as_shape", NS(R"("entityTypes": {"User": {"shape": {"type": "P"}}}, "actions": {},
           "commonTypes": {"P": {"type": "Record", "attributes": {"age": {"type": "Long"}}}})"),
     nullptr},
    {"entity_and_common_same_name",
     NS(R"("entityTypes": {"User": {}}, "actions": {}, "commonTypes": {"User": {"type": "Long"}})"),
     nullptr},
    {"shape_not_record",
     NS(R"("entityTypes": {"User": {"shape": {"type": "Long"}}}, "actions": {})"),
     "expected a record type"},
    {"member_of_undeclared",
     NS(R"("entityTypes": {"User": {"memberOfTypes": ["G"]}}, "actions": {})"),
     "undeclared entity type `G`"},
    {"enum_empty", NS(R"("entityTypes": {"C": {"enum": []}}, "actions": {})"), "non-empty array"},
    {"enum_with_shape",
     NS(R"("entityTypes": {"C": {"enum": ["a"], "shape": {"type": "Record", "attributes": {}}}},
           "actions": {})"),
     "unexpected member `shape`"},
    {"enum_with_parents",
     NS(R"("entityTypes": {"C": {"enum": ["a"], "memberOfTypes": ["C"]}}, "actions": {})"),
     "unexpected member `memberOfTypes`"},
    {"enum", NS(R"("entityTypes": {"C": {"enum": ["a", "b"]}}, "actions": {})"), nullptr},
    {"tags",
     NS(R"("entityTypes": {"U": {"tags": {"type": "Set", "element": {"type": "String"}}}}, "actions": {})"),
     nullptr},
    {"applies_to_without_resources",
     NS(R"("entityTypes": {"User": {}}, "actions": {"a": {"appliesTo": {"principalTypes": ["User"]}}})"),
     "missing member `resourceTypes`"},
    {"applies_to_without_principals",
     NS(R"("entityTypes": {"User": {}}, "actions": {"a": {"appliesTo": {"resourceTypes": ["User"]}}})"),
     "missing member `principalTypes`"},
    {"applies_to_unknown_type", NS(R"("entityTypes": {"User": {}},
           "actions": {"a": {"appliesTo": {"principalTypes": ["X"], "resourceTypes": ["User"]}}})"),
     "undeclared entity type `X`"},
    {"applies_to_extra_member",
     NS(R"("entityTypes": {}, "actions": {"a": {"appliesTo": {"principalTypes": [], "resourceTypes": [], "foo": 1}}})"),
     "unexpected member `foo`"},
    {"applies_to_empty",
     NS(R"("entityTypes": {}, "actions": {"a": {"appliesTo": {"principalTypes": [], "resourceTypes": []}}})"),
     nullptr},
    {"context_not_record",
     NS(R"("entityTypes": {"User": {}}, "actions": {"a": {"appliesTo": {"principalTypes": ["User"],
           "resourceTypes": ["User"], "context": {"type": "Long"}}}})"),
     "expected a record type"},
    {"action_attributes", NS(R"("entityTypes": {}, "actions": {"a": {"attributes": {}}})"),
     "unexpected member `attributes`"},
    {"member_of_undeclared_action",
     NS(R"("entityTypes": {}, "actions": {"a": {"memberOf": [{"id": "b"}]}})"),
     "undeclared action Action::\"b\""},
    {"member_of_as_string",
     NS(R"("entityTypes": {}, "actions": {"a": {"memberOf": ["b"]}, "b": {}})"),
     "expected a JSON object"},
    {"member_of_with_type",
     NS(R"("entityTypes": {}, "actions": {"a": {"memberOf": [{"id": "b", "type": "Action"}]}, "b": {}})"),
     nullptr},
    {"action_cycle",
     NS(R"("entityTypes": {}, "actions": {"a": {"memberOf": [{"id": "b"}]}, "b": {"memberOf": [{"id": "a"}]}})"),
     "is its own action group"},
    {"action_in_itself", NS(R"("entityTypes": {}, "actions": {"a": {"memberOf": [{"id": "a"}]}})"),
     "is its own action group"},
    {"shadowed_entity_type",
     R"({"": {"entityTypes": {"User": {}}, "actions": {}}, "N": {"entityTypes": {"User": {}}, "actions": {}}})",
     "shadows a type"},
    {"shadowed_common_type",
     R"({"": {"entityTypes": {}, "actions": {}, "commonTypes": {"T": {"type": "Long"}}},
         "N": {"entityTypes": {}, "actions": {}, "commonTypes": {"T": {"type": "Long"}}}})",
     "shadows a type"},
    {"shadowed_action",
     R"({"": {"entityTypes": {}, "actions": {"a": {}}}, "N": {"entityTypes": {}, "actions": {"a": {}}}})",
     "shadows the action"},
    {"common_type_shadowing_entity_type",
     R"({"": {"entityTypes": {"G": {}}, "actions": {}},
         "N": {"entityTypes": {}, "actions": {}, "commonTypes": {"G": {"type": "Long"}}}})",
     "shadows a type"},
    {"other_namespace_by_full_name",
     R"({"A": {"entityTypes": {"U": {}}, "actions": {}},
         "B": {"entityTypes": {"V": {"memberOfTypes": ["A::U"]}}, "actions": {}}})",
     nullptr},
    {"unnamed_namespace_by_short_name",
     R"({"": {"entityTypes": {"G": {}}, "actions": {"g": {}}},
         "B": {"entityTypes": {"V": {"memberOfTypes": ["G"]}},
               "actions": {"a": {"memberOf": [{"id": "g", "type": "Action"}]}}}})",
     nullptr},
};

#undef USER_ATTR
#undef NS

// Names each case after its name field, so a failure reads, for example,
// Docs/SchemaDocTest.AcceptsOrRefusesLikeTheReference/enum_empty.
INSTANTIATE_TEST_SUITE_P(Docs, SchemaDocTest, ::testing::ValuesIn(kDocCases),
                         [](const auto& info) { return std::string(info.param.name); });

// App declares Team both as a common type (Long) and as an entity type, and Group and Who live
// only in "". The test checks which of these each kind of reference picks.
TEST(SchemaTest, ResolvesNamesInTheirNamespace) {
  Schema s = load(R"({
    "": {"entityTypes": {"Group": {}}, "actions": {"all": {}},
         "commonTypes": {"Who": {"type": "String"}}},
    "App": {
      "commonTypes": {"Addr": {"type": "Record", "attributes": {
                         "ip": {"type": "Extension", "name": "ipaddr"},
                         "port": {"type": "Long", "required": false}}},
                      "Team": {"type": "Long"}},
      "entityTypes": {
        "User": {"memberOfTypes": ["Team", "Group"],
                 "shape": {"type": "Record", "attributes": {
                   "home": {"type": "Addr"},
                   "boss": {"type": "EntityOrCommon", "name": "User"},
                   "g": {"type": "EntityOrCommon", "name": "Team"},
                   "group": {"type": "EntityOrCommon", "name": "Group"},
                   "who": {"type": "Who"},
                   "teams": {"type": "Set", "element": {"type": "Entity", "name": "Team"}}}},
                 "tags": {"type": "EntityOrCommon", "name": "Bool"}},
        "Team": {}},
      "actions": {"read": {"memberOf": [{"id": "all", "type": "Action"}],
                           "appliesTo": {"principalTypes": ["User"], "resourceTypes": ["Team"],
                                         "context": {"type": "Addr"}}}}}
  })");
  // Lookups take the full name; User was declared only in App, so the short name finds nothing.
  const SchemaEntityType* user = s.entity_type("App::User");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(s.entity_type("User"), nullptr);
  // memberOfTypes takes entity types: Team resolves to the App entity App::Team, not to the common
  // type. Group exists only in "" and keeps its bare name.
  EXPECT_EQ(user->member_of_types, (std::vector<std::string>{"App::Team", "Group"}));
  // The expected text lists attributes in name order, not in declared order (home was declared
  // first). It writes common types such as Addr out in place and marks the optional port with ?.
  // It shows g as Long, because for EntityOrCommon the common type Team is chosen over the entity
  // type Team.
  EXPECT_EQ(
      user->shape->to_string(),
      "{boss: Entity<App::User>, g: Long, group: Entity<Group>, home: {ip: ipaddr, port?: Long}, "
      "teams: Set<Entity<App::Team>>, who: String}");
  ASSERT_NE(user->tags, nullptr);
  EXPECT_EQ(user->tags->to_string(), "Bool");
  // App's actions get the action type App::Action. read's memberOf gives type "Action", which
  // names all in "", so it stays Action::"all".
  const SchemaAction* read = s.action(EntityUID("App::Action", "read"));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->member_of, (std::vector<EntityUID>{EntityUID("Action", "all")}));
  EXPECT_EQ(read->principal_types, (std::vector<std::string>{"App::User"}));
  EXPECT_EQ(read->context->to_string(), "{ip: ipaddr, port?: Long}");
  // The check is true for the action type of each namespace declared in the document, and false
  // for a namespace that is absent.
  EXPECT_TRUE(s.is_action_type("App::Action"));
  EXPECT_TRUE(s.is_action_type("Action"));
  EXPECT_FALSE(s.is_action_type("Other::Action"));
}

// These fixed counts pin the reader to the contents of kBuiltinSchemaJson; editing that schema
// means updating them.
TEST(SchemaTest, ReadsTheBuiltInSchema) {
  Schema s = load(testing::kBuiltinSchemaJson);
  EXPECT_EQ(s.entity_types().size(), 24u);
  EXPECT_EQ(s.actions().size(), 26u);
  std::size_t attributes = 0, required = 0;
  for (const SchemaEntityType& t : s.entity_types()) {
    EXPECT_TRUE(t.member_of_types.empty()) << t.name;
    EXPECT_EQ(t.tags, nullptr) << t.name;
    // Counts attributes over every entity type's shape, and separately how many of them are
    // required.
    for (const auto& [name, a] : t.shape->attributes) {
      ++attributes;
      required += a.required ? 1 : 0;
    }
  }
  EXPECT_EQ(attributes, 119u);
  EXPECT_EQ(required, 6u);
  const SchemaEntityType* agent = s.entity_type("Agent");
  ASSERT_NE(agent, nullptr);
  ASSERT_NE(agent->shape->find("authority_class"), nullptr);
  EXPECT_TRUE(agent->shape->find("authority_class")->required);
  EXPECT_EQ(agent->shape->find("capabilities")->type->to_string(), "Set<String>");
  // The expected order, Agent, Service, Bot, is not name order, so the principal types keep the
  // order they are written in.
  const SchemaAction* tunnel = s.action(EntityUID("Action", "tunnel"));
  ASSERT_NE(tunnel, nullptr);
  EXPECT_EQ(tunnel->principal_types, (std::vector<std::string>{"Agent", "Service", "Bot"}));
  EXPECT_EQ(tunnel->resource_types, (std::vector<std::string>{"Connect"}));
}

// For i from 0 to 39, Ti is a record whose a and b are both T(i+1), and T40 is Long. The test
// expects the printed shape to stay under 1000 characters and a and b to hold the same type.
TEST(SchemaTest, SharedCommonTypesStaySmall) {
  // Each level refers to the next twice: written out in full the last type would have 2^40
  // leaves.
  std::string common;
  for (int i = 0; i < 40; ++i)
    common += "\"T" + std::to_string(i) +
              "\": {\"type\": \"Record\", \"attributes\": {\"a\": {\"type\": \"T" +
              std::to_string(i + 1) + "\"}, \"b\": {\"type\": \"T" + std::to_string(i + 1) +
              "\"}}},";
  // T40 is the last member of commonTypes, so it has no trailing comma; every entry before it
  // carries one.
  common += "\"T40\": {\"type\": \"Long\"}";
  Schema s = load(
      R"({"": {"entityTypes": {"E": {"shape": {"type": "T0"}}}, "actions": {}, "commonTypes": {)" +
      common + "}}}");
  const SchemaEntityType* e = s.entity_type("E");
  ASSERT_NE(e, nullptr);
  EXPECT_LT(e->shape->to_string().size(), 1000u);
  EXPECT_EQ(e->shape->find("a")->type, e->shape->find("b")->type);
}

// chain(n) makes T0 alias T1, and so on up to Tn, which is Long. 200 links must load, while 100000
// must be refused with a message containing "too deeply". Some limit therefore lies between the
// two.
TEST(SchemaTest, RefusesOverlyDeepChainsOfCommonTypes) {
  auto chain = [](int n) {
    std::string common;
    for (int i = 0; i < n; ++i)
      common += "\"T" + std::to_string(i) + "\": {\"type\": \"T" + std::to_string(i + 1) + "\"},";
    common += "\"T" + std::to_string(n) + "\": {\"type\": \"Long\"}";
    return R"({"": {"entityTypes": {}, "actions": {}, "commonTypes": {)" + common + "}}}";
  };
  EXPECT_TRUE(Schema::from_json_text(chain(200)).has_value());
  auto deep = Schema::from_json_text(chain(100000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().find("too deeply"), std::string::npos) << deep.error();
}

TEST(SchemaTest, ReadsDeeplyNestedRecords) {
  std::string type = R"({"type": "Long"})";
  // Builds the type inside out, so after 20 rounds the shape is a, a, ... nested 20 records deep
  // around a Long.
  for (int i = 0; i < 20; ++i) type = R"({"type": "Record", "attributes": {"a": )" + type + "}}";
  Schema s = load(R"({"": {"entityTypes": {"E": {"shape": )" + type + R"(}}, "actions": {}}})");
  ASSERT_NE(s.entity_type("E"), nullptr);
}

// A name is identifiers joined by ::. It has no empty part ("A::", "::A") and no spaces, and no
// part may start with a digit or be __cedar or is. The empty string is refused.
TEST(SchemaTest, NameChecks) {
  EXPECT_TRUE(is_cedar_name("A::B_2::c"));
  EXPECT_FALSE(is_cedar_name("A::"));
  EXPECT_FALSE(is_cedar_name("::A"));
  EXPECT_FALSE(is_cedar_name("A:: B"));
  EXPECT_FALSE(is_cedar_name("2A"));
  EXPECT_FALSE(is_cedar_name("A::__cedar"));
  EXPECT_FALSE(is_cedar_name("A::is"));
  EXPECT_FALSE(is_cedar_name(""));
}

}  // namespace
}  // namespace cedar
