// The built-in schema: read by the schema reader, and the entity checks it imposes on request
// entities.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cedar/json/entity_json.h"
#include "cedar/json/schema.h"
#include "engine/policy/policy_engine.h"
#include "engine/policy/schema.h"
#include "engine/policy/tests/test_util.h"
#include "engine/tests/log_capture.h"

namespace qv::engine::policy {
namespace {

using testing::json;

TEST(BuiltinSchema, DeclaresTwentyFourTypesAndTwentySixActionsInDocumentOrder) {
  // The schema is parsed straight from the built-in text, and on failure the reader's error
  // message is printed with the assertion.
  auto schema = cedar::Schema::from_json_text(kBuiltinCedarSchema);
  ASSERT_TRUE(schema) << schema.error();
  std::vector<std::string> types;
  // Names are copied in declaration order, so the vector comparison below checks both the set of
  // types and their order.
  for (const auto& t : schema->entity_types()) types.push_back(t.name);
  EXPECT_EQ(types,
            (std::vector<std::string>{
                "User",     "Group",  "Role",         "Agent",    "Service",  "Bot",
                "Resource", "Tool",   "API",          "Document", "File",     "Database",
                "Model",    "Memory", "Conversation", "Prompt",   "Workflow", "Secret",
                "Webhook",  "Photo",  "Album",        "Connect",  "Intent",   "IntentCategory"}));
  // This is an ASSERT rather than an EXPECT so that front() and back() below are never called on
  // an empty list.
  ASSERT_EQ(schema->actions().size(), 26u);
  EXPECT_EQ(schema->actions().front().uid.id(), "create");
  EXPECT_EQ(schema->actions().back().uid.id(), "execute_with_intent");
  // The lookup returns nullptr for an undeclared action, and the ASSERT_NE stops the test before
  // that pointer is dereferenced.
  const cedar::SchemaAction* tunnel = schema->action(cedar::EntityUID("Action", "tunnel"));
  ASSERT_NE(tunnel, nullptr);
  EXPECT_EQ(tunnel->principal_types, (std::vector<std::string>{"Agent", "Service", "Bot"}));
  EXPECT_EQ(tunnel->resource_types, (std::vector<std::string>{"Connect"}));
}

// What the schema check admits: one entity per row, as JSON attributes.
TEST(BuiltinSchema, EntityChecks) {
  // This test uses the schema held by a created engine rather than a fresh parse, so it checks
  // what the engine actually enforces.
  auto engine = PolicyEngine::create();
  ASSERT_TRUE(engine.has_value());
  // This is a reference into the engine's own schema, so the engine must stay alive for the whole
  // loop.
  const cedar::Schema& schema = *engine.value().schema;
  struct Case {
    const char* type;
    const char* attrs;
    bool passes;
  };
  // Each row is judged on its own. For example, Tool fails with the string "1" as risk_level but
  // passes with the number 1 plus requires_approval, and Robot fails because it is not a declared
  // type.
  const Case cases[] = {
      {"Agent", R"({})", false},  // authority_class is required
      {"Agent", R"({"authority_class": "Constrained"})", true},
      {"Agent", R"({"authority_class": "Constrained", "capabilities": []})", true},
      {"Connect", R"({"host": "h"})", false},
      {"Connect", R"({"port": 1})", false},
      {"Connect", R"({"host": "h", "port": 1})", true},
      {"Intent", R"({"objective": "o"})", false},
      {"Intent", R"({"objective": "o", "category": "c"})", true},
      {"IntentCategory", R"({})", false},
      {"IntentCategory", R"({"name": "n"})", true},
      {"Group", R"({"tenant_id": "t"})", false},
      {"Role", R"({"tenant_id": "t"})", false},
      {"Photo", R"({"tenant_id": "t"})", false},
      {"Album", R"({"tenant_id": "t"})", false},
      {"API", R"({"name": "n"})", false},
      {"File", R"({"name": "n"})", false},
      {"Bot", R"({"name": "n"})", false},
      {"Service", R"({"name": "n"})", false},
      {"Model", R"({"max_tokens": 1})", false},
      {"Tool", R"({"risk_level": "1"})", false},
      {"Tool", R"({"risk_level": 1, "requires_approval": false})", true},
      {"Robot", R"({})", false},
  };
  for (const Case& c : cases) {
    // Any failure inside the loop is labelled with the row's type and attribute text.
    SCOPED_TRACE(std::string(c.type) + " " + c.attrs);
    auto value = cedar::value_from_json(json(c.attrs));
    ASSERT_TRUE(value);
    std::vector<cedar::Entity> list{
        cedar::Entity(cedar::EntityUID(c.type, "x"), value->as_record())};
    // Passing the schema makes the entity set check each entity, and the result's truth value
    // records whether that check passed.
    auto entities = cedar::make_entities(std::move(list), &schema);
    EXPECT_EQ(static_cast<bool>(entities), c.passes);
  }
}

TEST(PolicyEngineCreate, StartsEmptyIndependentAndSilent) {
  // The capture is taken before either create call, so anything those calls log would be collected
  // here.
  auto& capture = engine::testing::log_capture();
  auto a = PolicyEngine::create();
  auto b = PolicyEngine::create();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(capture.take().empty());
  PolicyEngine& first = a.value();
  PolicyEngine& second = b.value();
  EXPECT_TRUE(first.policies->value.empty());
  EXPECT_TRUE(first.policy_analyses->value.empty());
  EXPECT_TRUE(first.policy_set->value.empty());

  // The policy is added to the first engine only, so the empty containers of the second show that
  // the two engines share no state.
  ASSERT_TRUE((first.add_policy(testing::make_policy("p", "permit(principal, action, resource);")))
                  .has_value());
  EXPECT_EQ(first.policies->value.size(), 1u);
  EXPECT_TRUE(second.policies->value.empty());
  EXPECT_TRUE(second.policy_analyses->value.empty());
  EXPECT_TRUE(second.policy_set->value.empty());
}

}  // namespace
}  // namespace qv::engine::policy
