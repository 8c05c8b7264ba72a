/*
 * Tests the readers that build requests, policies, user identities and intent declarations from
 * parsed JSON. Each reader takes either an object with named fields or an array of fields by
 * position, fills absent optional fields with defaults, and reports the first problem as one
 * message text. The tables fix those message texts exactly, and the other tests check the defaults
 * and the date handling.
 */
#include "engine/records.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace qv::engine {
namespace {

// Gives the error message, or "<ok>" when reading succeeded, so that an error row which
// unexpectedly reads shows up as a mismatch in the comparison.
template <class T>
std::string error_of(const ReadResult<T>& r) {
  return r ? "<ok>" : r.error().message;
}

struct ErrorCase {
  const char* json;
  const char* error;
};

// A missing required field is reported by name; an array form must hold enough positions for the
// ten fields and no more; a value that is neither an object nor an array is rejected together with
// its type.
TEST(ReadAuthorizationRequestTest, Errors) {
  const std::vector<ErrorCase> cases = {
      {R"({"action":"a","resource":"r"})", "missing field `principal`"},
      {R"({"principal":"p"})", "missing field `action`"},
      {R"({"principal":"p","action":"a","resource":"r","timestamp":null})",
       "invalid type: null, expected an RFC 3339 formatted date and time string"},
      // A wrong type fails at once, before absent fields are looked at.
      {R"({"principal":5})", "invalid type: integer `5`, expected a string"},
      {R"({"principal":"p","action":true,"resource":"r"})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"principal":"p","action":"a","resource":"r","request_id":1.5})",
       "invalid type: floating point `1.5`, expected a string"},
      {R"({"principal":"p","action":"a","resource":"r","session_id":["x"]})",
       "invalid type: sequence, expected a string"},
      {R"({"principal":"p","action":"a","resource":"r","intent":{"objective":"o"}})",
       "missing field `category`"},
      {R"(["p","a"])", "invalid length 2, expected struct AuthorizationRequest with 10 elements"},
      {R"(["p","a","r",null,null,"2026-01-01T00:00:00Z",null,null,null,null,1])",
       "invalid length 11, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct AuthorizationRequest"},
      {R"(null)", "invalid type: null, expected struct AuthorizationRequest"},
      {R"(-3)", "invalid type: integer `-3`, expected struct AuthorizationRequest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(read_authorization_request(boost::json::parse(c.json))), c.error) << c.json;
  }
}

// The object's keys may come in any order, and a key the reader does not know, here with a nested
// value, causes no error. When no timestamp is given it is set to the current time, so it must
// fall between the two clock readings.
TEST(ReadAuthorizationRequestTest, DefaultsAndForms) {
  const UtcTime before = UtcTime::now();
  const auto r = read_authorization_request(
      boost::json::parse(R"({"task_id":[1,{"x":2}],"resource":"r","action":"a","principal":"p"})"));
  ASSERT_TRUE(r.has_value()) << error_of(r);
  const auto& req = *r;
  EXPECT_EQ(req.principal, "p");
  EXPECT_TRUE(req.context.is_null());
  EXPECT_GE(req.timestamp, before);
  EXPECT_LE(req.timestamp, UtcTime::now());
  EXPECT_FALSE(req.request_id || req.intent || req.execution_id || req.parent_execution_id ||
               req.session_id);

  // The array form is positional: principal, action, resource, context, request_id, timestamp; the
  // later positions may be left off. The timestamp uses a space instead of "T" and an offset.
  const auto arr = read_authorization_request(
      boost::json::parse(R"(["p","a","r",{"k":1},"req-1","2026-01-01 10:00:00+02:00"])"));
  ASSERT_TRUE(arr.has_value()) << error_of(arr);
  const auto& a = *arr;
  EXPECT_EQ(a.request_id, std::optional<std::string>("req-1"));
  EXPECT_EQ(a.context, boost::json::parse(R"({"k":1})"));
  // 10:00 at +02:00 is 08:00 UTC, hence 8 hours added to the start of the day.
  EXPECT_EQ(a.timestamp, (UtcTime{days_from_civil(2026, 1, 1) * 86400 + 8 * 3600, 0}));
}

// When the id is absent a new one of 36 characters is made on each read, so two reads of one text
// differ; a fraction of ".5" seconds becomes 500,000,000 nanoseconds.
TEST(ReadPolicyTest, IdDefaultAndErrors) {
  const auto text = boost::json::parse(
      R"({"name":"n","code":"permit(principal,action,resource);","active":true,)"
      R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00.5Z"})");
  const auto first = read_policy(text);
  const auto second = read_policy(text);
  ASSERT_TRUE(first.has_value()) << error_of(first);
  ASSERT_TRUE(second.has_value());
  const Policy& p = *first;
  EXPECT_EQ(p.id.size(), 36u);
  EXPECT_NE(p.id, second->id);
  EXPECT_TRUE(p.metadata.is_null());
  EXPECT_FALSE(p.description);
  EXPECT_EQ(p.updated_at.nanos, 500'000'000u);

  // A wrong type is reported with the type expected, a missing updated_at by name, and a short
  // array form with the eight fields a policy needs.
  const std::vector<ErrorCase> cases = {
      {R"({"name":"n","code":"c","active":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"name":"n","code":"c","active":true,"created_at":"2026-01-01T00:00:00Z"})",
       "missing field `updated_at`"},
      {R"(["id","n"])", "invalid length 2, expected struct Policy with 8 elements"},
      {R"([])", "invalid length 1, expected struct Policy with 8 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(read_policy(boost::json::parse(c.json))), c.error) << c.json;
  }
}

// A null email reads as absent; the offset time is turned into UTC as in the request test; claims
// keep their written order, so "b" stays first even though "a" sorts before it.
TEST(ReadUserIdentityTest, OptionalsAndDates) {
  const auto u = read_user_identity(boost::json::parse(
      R"({"id":"u1","idp":"x","email":null,"token_expires_at":"2026-01-01T10:00:00+02:00",)"
      R"("claims":{"b":1,"a":[2]}})"));
  ASSERT_TRUE(u.has_value()) << error_of(u);
  const auto& user = *u;
  EXPECT_FALSE(user.email);
  EXPECT_EQ(user.token_expires_at, (UtcTime{days_from_civil(2026, 1, 1) * 86400 + 8 * 3600, 0}));
  EXPECT_EQ(user.claims.begin()->key(), "b");

  // A null date, a month of 13, a null or mistyped list element, and an array where a map of
  // claims is wanted each give their own message.
  const std::vector<ErrorCase> cases = {
      {R"({"id":"u1","idp":"x","token_expires_at":null})",
       "invalid type: null, expected an RFC 3339 formatted date and time string"},
      {R"({"id":"u1","idp":"x","token_expires_at":"2026-13-01T00:00:00Z"})",
       "input is out of range"},
      {R"({"id":"u1","idp":"x","groups":null,"token_expires_at":"2026-01-01T00:00:00Z"})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"u1","idp":"x","roles":["a",1],"token_expires_at":"2026-01-01T00:00:00Z"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"id":"u1","idp":"x","claims":[],"token_expires_at":"2026-01-01T00:00:00Z"})",
       "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(read_user_identity(boost::json::parse(c.json))), c.error) << c.json;
  }
}

// A category is a lower snake_case name or a map with one key; "custom" alone fails because it
// needs a text, and a capitalised name is rejected with the full list of accepted names.
TEST(ReadIntentDeclarationTest, CategoriesRiskAndNulls) {
  struct Case {
    const char* json;
    std::optional<IntentCategory> category;
    const char* error;
  };
  // Each row holds either the category expected or the error text expected; a non-null error marks
  // the row as one that must fail.
  const std::vector<Case> cases = {
      {R"({"objective":"o","category":"research"})", IntentCategory::Kind::Research, nullptr},
      {R"({"objective":"o","category":{"research":null}})", IntentCategory::Kind::Research,
       nullptr},
      {R"({"objective":"o","category":{"custom":"billing"}})", IntentCategory::custom("billing"),
       nullptr},
      {R"({"objective":"o","category":"custom"})", std::nullopt,
       "invalid type: unit variant, expected newtype variant"},
      {R"({"objective":"o","category":"Research"})", std::nullopt,
       "unknown variant `Research`, expected one of `customer_support`, `data_analysis`, "
       "`content_generation`, `system_administration`, `financial_operation`, "
       "`external_integration`, `research`, `code_generation`, `security_compliance`, `custom`"},
      {R"({"objective":"o","category":5})", std::nullopt,
       "invalid type: integer `5`, expected string or map"},
      {R"({"objective":"o","category":{"a":null,"b":null}})", std::nullopt,
       "invalid value: map, expected map with a single key"},
      {R"({"objective":"o","category":{"research":1}})", std::nullopt,
       "invalid type: integer `1`, expected unit"},
      {R"({"objective":"o","category":{"custom":1}})", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {R"({"objective":"o","category":null})", std::nullopt,
       "invalid type: null, expected string or map"},
      {R"({"objective":"o","category":"research","risk_level":null})", std::nullopt,
       "invalid type: null, expected string or map"},
      {R"({"objective":"o","category":"research","risk_level":"severe"})", std::nullopt,
       "unknown variant `severe`, expected one of `low`, `medium`, `high`, `critical`"},
      {R"({"objective":"o","category":"research","human_approved":null})", std::nullopt,
       "invalid type: null, expected a boolean"},
      {R"({"objective":"o","category":"research","expected_actions":null})", std::nullopt,
       "invalid type: null, expected a sequence"},
      {R"(["o"])", std::nullopt,
       "invalid length 1, expected struct IntentDeclaration with 14 elements"},
  };
  for (const auto& c : cases) {
    const auto r = read_intent_declaration(boost::json::parse(c.json));
    if (c.error) {
      EXPECT_EQ(error_of(r), c.error) << c.json;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.json << error_of(r);
    EXPECT_EQ(r->category, *c.category) << c.json;
  }

  // Risk accepts the map form too, and null for an optional such as expires_at or justification
  // reads as absent.
  const auto full = read_intent_declaration(
      boost::json::parse(R"({"objective":"o","category":"research","risk_level":{"critical":null},)"
                         R"("expires_at":null,"justification":null})"));
  ASSERT_TRUE(full.has_value()) << error_of(full);
  EXPECT_EQ(full->risk_level, RiskLevel::Critical);
  EXPECT_FALSE(full->expires_at);

  // An array of just objective and category reads, leaving the risk level at Medium and approval
  // off.
  const auto defaults = read_intent_declaration(boost::json::parse(R"(["o","data_analysis"])"));
  ASSERT_TRUE(defaults.has_value()) << error_of(defaults);
  EXPECT_EQ(defaults->risk_level, RiskLevel::Medium);
  EXPECT_FALSE(defaults->human_approved);
}

}  // namespace
}  // namespace qv::engine
