/*
 * Tests the intent rules: how categories compare and turn into text and JSON, how a declaration is
 * written as JSON, and how validate_intent_at judges a declaration against a request. The helpers
 * build a minimal request and declaration, and each test changes only the fields its case is
 * about. Passing the fixed kNow as the clock makes every expiry comparison repeatable. Many cases
 * sit in tables, and each one is checked with its name attached, so a failure points at its row.
 */
#include "engine/intent.h"

#include <gtest/gtest.h>

#include "base/json_write.h"
#include "engine/records.h"
#include "engine/tests/log_capture.h"

namespace qv::engine {
namespace {

using Kind = IntentCategory::Kind;

// A fixed instant passed as the current time to every validation, so expiry is judged against a
// known value and not the wall clock.
const UtcTime kNow{1'800'000'000, 0};

// Every request has the same principal; only the action and resource texts vary between cases.
AuthorizationRequest request(std::string action, std::string resource) {
  AuthorizationRequest r;
  r.principal = "Agent::\"a1\"";
  r.action = std::move(action);
  r.resource = std::move(resource);
  return r;
}

// Only the objective and category are set; the JSON test shows what the rest default to, for
// example risk level medium and human_approved false.
IntentDeclaration intent(IntentCategory category, std::string objective = "summarise tickets") {
  IntentDeclaration d;
  d.objective = std::move(objective);
  d.category = std::move(category);
  return d;
}

// A custom category is never equal to a fixed kind, even when it carries the same name, and a set
// built from a kind does not contain it; custom texts are quoted and escaped in the debug form.
TEST(IntentCategoryTest, EqualityHashingAndTexts) {
  const IntentCategory custom_research = IntentCategory::custom("research");
  EXPECT_NE(custom_research, IntentCategory(Kind::Research));
  EXPECT_EQ(IntentCategory::custom("x"), IntentCategory::custom("x"));
  EXPECT_NE(IntentCategory::custom("x"), IntentCategory::custom("y"));
  IntentCategorySet set = {Kind::Research};
  EXPECT_FALSE(set.contains(custom_research));
  EXPECT_TRUE(set.contains(Kind::Research));

  EXPECT_EQ(fmt_intent_category(Kind::FinancialOperation), "financial_operation");
  EXPECT_EQ(fmt_intent_category(IntentCategory::custom("billing")), "custom:billing");
  EXPECT_EQ(debug_intent_categories({Kind::Research, IntentCategory::custom("a\"b")}),
            "[Research, Custom(\"a\\\"b\")]");
  EXPECT_EQ(json::to_string(intent_category_to_json(IntentCategory::custom("billing"))),
            "{\"custom\":\"billing\"}");
  EXPECT_EQ(json::to_string(intent_category_to_json(Kind::DataAnalysis)), "\"data_analysis\"");
}

TEST(IntentToJsonTest, WritesAllFourteenKeysInOrder) {
  IntentDeclaration d = intent(IntentCategory::custom("billing"), "pay");
  // Built from parts: the days to 2030-01-15 times 86400, plus 10 hours and 30 minutes, plus
  // 250,000,000 nanoseconds, which is written as "2030-01-15T10:30:00.250Z".
  d.expires_at = UtcTime{days_from_civil(2030, 1, 15) * 86400 + 10 * 3600 + 30 * 60, 250'000'000};
  d.expected_resources = {"Document::x"};
  EXPECT_EQ(
      json::to_string(intent_to_json(d)),
      "{\"objective\":\"pay\",\"category\":{\"custom\":\"billing\"},\"risk_level\":\"medium\","
      "\"justification\":null,\"parent_intent_id\":null,\"goal_id\":null,"
      "\"expires_at\":\"2030-01-15T10:30:00.250Z\",\"risk_acknowledgment\":null,"
      "\"expected_actions\":[],\"expected_resources\":[\"Document::x\"],"
      "\"human_approved\":false,\"approved_by\":null,\"approval_token\":null,"
      "\"metadata\":null}");
}

// One row of the alignment table: the category and expected actions to declare, the request texts,
// and the two flags validation must report.
struct AlignmentCase {
  const char* name;
  IntentCategory category;
  std::vector<std::string> expected_actions;
  std::string action;
  std::string resource;
  bool action_aligned;
  bool resource_aligned;
};

// The rows show the matching rules: an entity text aligns by its last quoted piece, entries of
// expected_actions are compared as given, the resource type is matched case-sensitively, empty
// texts never align, and system administration and custom categories accept any text.
TEST(ValidateIntentTest, AlignmentTable) {
  const std::vector<AlignmentCase> cases = {
      {"entity texts", Kind::Research, {}, "Action::\"read\"", "Document::report1", true, true},
      {"plain verb", Kind::Research, {}, "delete", "Document::r", false, true},
      {"raw expected list", Kind::Research, {"Action::\"read\""}, "read", "Memory::m", false, true},
      {"expected list hit", Kind::Research, {"read"}, "read", "Memory::m", true, true},
      {"inner quote kept", Kind::Research, {}, "Action::\"re\"ad\"", "File::f", false, true},
      {"triple colon", Kind::Research, {}, "a:::read", "File::f", false, true},
      {"quotes kept without ::", Kind::Research, {}, "\"read\"", "File::f", false, true},
      {"last piece wins", Kind::Research, {}, "x::y::\"search\"", "Model::m", true, true},
      {"resource type case", Kind::Research, {}, "read", "document::r", true, false},
      {"empty texts", Kind::Research, {}, "", "", false, false},
      {"sysadmin any resource", Kind::SystemAdministration, {}, "delete", "", true, true},
      {"custom any text", IntentCategory::custom("x"), {}, "", "", true, true},
  };
  const IntentPolicy policy = IntentPolicy::defaults();
  for (const auto& c : cases) {
    IntentDeclaration d = intent(c.category);
    d.expected_actions = c.expected_actions;
    // A justification and human approval keep the error rules quiet, so each row tests alignment
    // alone, and is_valid must stay true.
    d.justification = "because";
    d.human_approved = true;
    const auto r = validate_intent_at(policy, d, request(c.action, c.resource), kNow);
    EXPECT_EQ(r.action_aligned, c.action_aligned) << c.name;
    EXPECT_EQ(r.resource_aligned, c.resource_aligned) << c.name;
    EXPECT_TRUE(r.is_valid) << c.name;
    // Each flag that is false adds exactly one warning: two misses give two warnings and full
    // alignment gives none.
    EXPECT_EQ(r.warnings.size(), (c.action_aligned ? 0u : 1u) + (c.resource_aligned ? 0u : 1u))
        << c.name;
  }
}

// With both checks missed, the action warning comes first and quotes the declared objective; the
// resource warning follows. Warnings leave the result valid.
TEST(ValidateIntentTest, WarningTexts) {
  const auto r = validate_intent_at(IntentPolicy::defaults(), intent(Kind::Research, "dig"),
                                    request("delete", "Secret::s"), kNow);
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_EQ(r.warnings[0], "Action 'delete' may not align with declared intent objective: 'dig'");
  EXPECT_EQ(r.warnings[1], "Resource 'Secret::s' may not align with declared intent");
  EXPECT_TRUE(r.is_valid);
}

// An intent expiring exactly now is still live; one second earlier it has expired. The blank
// objective and finance category would raise errors of their own, yet an expired intent reports
// only the expiry error and default flags, so validation stops at that check.
TEST(ValidateIntentTest, ExpiryEndsValidationAtOnce) {
  IntentDeclaration d = intent(Kind::FinancialOperation, " \t ");
  d.expires_at = kNow;
  auto at_expiry = validate_intent_at(IntentPolicy::defaults(), d, request("zap", "X::y"), kNow);
  EXPECT_FALSE(at_expiry.expired);

  d.expires_at = add_seconds(kNow, -1);
  const auto r = validate_intent_at(IntentPolicy::defaults(), d, request("zap", "X::y"), kNow);
  EXPECT_TRUE(r.expired);
  EXPECT_FALSE(r.is_valid);
  EXPECT_EQ(r.errors, std::vector<std::string>{"Intent has expired"});
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(r.action_aligned);
  EXPECT_TRUE(r.resource_aligned);
  EXPECT_FALSE(r.requires_approval);
}

struct ErrorCase {
  const char* name;
  IntentDeclaration declaration;
  std::vector<std::string> errors;
  bool requires_approval;
};

TEST(ValidateIntentTest, ErrorRules) {
  // Copies the declaration, lets the case change it, and returns the copy, so each row can be
  // written as one expression.
  auto with = [](IntentDeclaration d, auto f) {
    f(d);
    return d;
  };
  // The rows show that a blank objective (whitespace including U+3000) is an error that does not
  // stop later checks, that an empty justification counts as given, that critical risk needs
  // approval while high does not, that approval clears the error but requires_approval stays true,
  // and that a custom category named after a fixed one needs nothing.
  const std::vector<ErrorCase> cases = {
      {"blank objective, other checks still run",
       with(intent(Kind::Research, " \t\u3000"), [](auto&) {}),
       {"Intent objective cannot be empty"},
       false},
      {"blank objective does not stop the later checks",
       intent(Kind::FinancialOperation, " \t"),
       {"Intent objective cannot be empty", "Category 'financial_operation' requires justification",
        "Intent with category 'financial_operation' and risk level 'Medium' requires human "
        "approval"},
       true},
      {"finance without justification or approval",
       intent(Kind::FinancialOperation),
       {"Category 'financial_operation' requires justification",
        "Intent with category 'financial_operation' and risk level 'Medium' requires human "
        "approval"},
       true},
      {"empty justification satisfies",
       with(intent(Kind::SystemAdministration), [](auto& d) { d.justification = ""; }),
       {},
       false},
      {"critical risk needs approval",
       with(intent(Kind::CodeGeneration), [](auto& d) { d.risk_level = RiskLevel::Critical; }),
       {"Intent with category 'code_generation' and risk level 'Critical' requires human "
        "approval"},
       true},
      {"high risk does not",
       with(intent(Kind::CodeGeneration), [](auto& d) { d.risk_level = RiskLevel::High; }),
       {},
       false},
      {"approved critical",
       with(intent(Kind::CodeGeneration),
            [](auto& d) {
              d.risk_level = RiskLevel::Critical;
              d.human_approved = true;
            }),
       {},
       true},
      {"custom named like a fixed category needs nothing",
       intent(IntentCategory::custom("financial_operation")),
       {},
       false},
      {"blank parent intent",
       with(intent(Kind::Research), [](auto& d) { d.parent_intent_id = "  "; }),
       {"Parent intent ID cannot be empty when specified"},
       false},
  };
  // Every row uses one request that aligns with a research intent, so only the declaration decides
  // the errors.
  for (const auto& c : cases) {
    const auto r = validate_intent_at(IntentPolicy::defaults(), c.declaration,
                                      request("read", "Document::d"), kNow);
    EXPECT_EQ(r.errors, c.errors) << c.name;
    EXPECT_EQ(r.is_valid, c.errors.empty()) << c.name;
    EXPECT_EQ(r.requires_approval, c.requires_approval) << c.name;
    // The default policy allows every category these rows use.
    EXPECT_TRUE(r.category_allowed) << c.name;
  }
}

// Calling log_capture drops events logged earlier, so only this validation's events are counted;
// the single-space parent id appears unchanged after the message's own trailing space.
TEST(ValidateIntentTest, ParentIntentIsLoggedUntrimmed) {
  auto& capture = testing::log_capture();
  IntentDeclaration d = intent(Kind::Research);
  d.parent_intent_id = " ";
  validate_intent_at(IntentPolicy::defaults(), d, request("read", "Document::d"), kNow);
  const auto events = capture.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].target, "qv_apdp::intent");
  EXPECT_EQ(events[0].message(), "Intent delegated from parent:  ");
}

}  // namespace
}  // namespace qv::engine
