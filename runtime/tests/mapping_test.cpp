// Reading policy file texts and mapping the enforcement point's request for the engine.
#include "runtime/mapping.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <utility>

#include "base/json_write.h"

namespace qv::runtime {
namespace {

using Kind = pep::EngineRuntimeError::Kind;

constexpr UtcTime kNow{1'700'000'000, 0};

std::string error_of(std::string_view text) {
  auto r = read_policy_text(text, kNow);
  if (!std::holds_alternative<pep::EngineRuntimeError>(r)) return "<policy>";
  const auto& e = std::get<pep::EngineRuntimeError>(r);
  EXPECT_EQ(e.kind, Kind::PolicyLoad);
  return e.message;
}

engine::Policy policy_of(std::string_view text, UtcTime now = kNow) {
  auto r = read_policy_text(text, now);
  if (auto* e = std::get_if<pep::EngineRuntimeError>(&r)) {
    ADD_FAILURE() << e->display();
    return {};
  }
  return std::get<engine::Policy>(std::move(r));
}

TEST(ReadPolicyText, RefusesTextsThatAreNotOneJsonValueOrNotAPolicy) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "invalid policy JSON: EOF while parsing a value at line 1 column 0"},
      {" \t\r\n", "invalid policy JSON: EOF while parsing a value at line 2 column 0"},
      {"{} {}", "invalid policy JSON: trailing characters at line 1 column 4"},
      {"{}x", "invalid policy JSON: trailing characters at line 1 column 3"},
      {"{\"name\": }", "invalid policy JSON: expected value at line 1 column 10"},
      {std::string(128, '[') + std::string(128, ']'),
       "invalid policy JSON: recursion limit exceeded at line 1 column 128"},
      // "{}" gains the three defaulted keys and an id, then lacks a name.
      {"{}", "policy does not match schema: missing field `name`"},
      {"\"a policy\"",
       "policy does not match schema: invalid type: string \"a policy\", expected struct Policy"},
      {"42", "policy does not match schema: invalid type: integer `42`, expected struct Policy"},
      {"true",
       "policy does not match schema: invalid type: boolean `true`, expected struct Policy"},
      {"null", "policy does not match schema: invalid type: null, expected struct Policy"},
      // An existing created_at is left as it is, whatever its type.
      {R"({"name":"n","code":"permit(principal,action,resource);","created_at":5})",
       "policy does not match schema: invalid type: integer `5`, expected an RFC 3339 formatted "
       "date and time string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.message);
  }
}

TEST(ReadPolicyText, FillsTimesActiveAndIdWhereAbsent) {
  const auto p = policy_of(R"({"name":"allow echo","code":"permit(principal,action,resource);"})");
  EXPECT_EQ(p.name, "allow echo");
  EXPECT_TRUE(p.active);
  EXPECT_EQ(p.created_at, kNow);
  EXPECT_EQ(p.updated_at, kNow);
  ASSERT_EQ(p.id.size(), 36u);
  EXPECT_EQ(p.id[14], '4');
  EXPECT_TRUE(p.metadata.is_null());
  EXPECT_FALSE(p.description.has_value());

  // The same text twice: each reading gets its own id.
  EXPECT_NE(policy_of(R"({"name":"a","code":"c"})").id, policy_of(R"({"name":"a","code":"c"})").id);
}

TEST(ReadPolicyText, KeepsWhatTheFileGives) {
  const auto p = policy_of(R"({"id":"p1","name":"first","code":"c","active":false,
      "created_at":"2024-01-02T03:04:05Z","name":"second","metadata":{"intent_required":true}})");
  EXPECT_EQ(p.id, "p1");
  EXPECT_EQ(p.name, "second") << "a repeated key gives its last value";
  EXPECT_FALSE(p.active);
  EXPECT_EQ(rfc3339(p.created_at, UtcSuffix::Z), "2024-01-02T03:04:05Z");
  EXPECT_EQ(p.updated_at, kNow);
  EXPECT_EQ(json::to_string(p.metadata), R"({"intent_required":true})");
}

TEST(ReadPolicyText, AnArrayIsReadByPositionWithNothingFilledIn) {
  const auto p = policy_of(
      R"(["p2","by position","c",null,true,"2024-01-02T03:04:05Z","2024-01-02T03:04:06Z",null])");
  EXPECT_EQ(p.id, "p2");
  EXPECT_EQ(p.name, "by position");
  EXPECT_EQ(rfc3339(p.updated_at, UtcSuffix::Z), "2024-01-02T03:04:06Z");
  EXPECT_EQ(error_of(R"(["p2","n","c"])").rfind("policy does not match schema: ", 0), 0u);
}

TEST(ReadPolicyText, WritesTheClockReadingWithoutLosingPrecision) {
  // 120 ms, 250 us and a whole second: the appended text reads back as the same instant.
  for (uint32_t nanos : {120'000'000u, 250'000u, 0u, 1u}) {
    const UtcTime now{1'700'000'000, nanos};
    const auto p = policy_of(R"({"name":"n","code":"c"})", now);
    EXPECT_EQ(p.created_at, now) << nanos;
    EXPECT_EQ(p.updated_at, now) << nanos;
  }
}

TEST(AuthorizationRequestObject, HasTheEightKeysInOrderWithNullsAndNoTaskId) {
  pep::PepAuthorizationRequest r;
  r.principal = "Agent::\"a1\"";
  r.action = "echo";
  r.resource = "mcp://up/echo";
  r.request_id = "7";
  r.session_id = "s1";
  r.task_id = "t1";
  r.context = {{"tool_name", "echo"}};
  EXPECT_EQ(json::to_string(boost::json::value(authorization_request_object(r))),
            R"({"principal":"Agent::\"a1\"","action":"echo","resource":"mcp://up/echo",)"
            R"("context":{"tool_name":"echo"},"request_id":"7","execution_id":null,)"
            R"("parent_execution_id":null,"session_id":"s1"})");
}

TEST(MapAuthorizationRequest, ReadsTheRequestWithTheReadingTimeAndNoIntent) {
  pep::PepAuthorizationRequest r;
  r.principal = "Agent::\"unattributed\"";
  r.action = "add";
  r.resource = "mcp://up/add";
  r.task_id = "t1";
  const UtcTime before = UtcTime::now();
  auto mapped = map_authorization_request(r);
  const UtcTime after = UtcTime::now();
  ASSERT_TRUE(std::holds_alternative<engine::AuthorizationRequest>(mapped));
  const auto& m = std::get<engine::AuthorizationRequest>(mapped);
  EXPECT_EQ(m.principal, r.principal);
  EXPECT_EQ(m.action, "add");
  EXPECT_EQ(m.resource, "mcp://up/add");
  EXPECT_TRUE(m.context.is_object());
  EXPECT_FALSE(m.request_id || m.execution_id || m.parent_execution_id || m.session_id);
  EXPECT_FALSE(m.intent.has_value());
  EXPECT_LE(before, m.timestamp);
  EXPECT_LE(m.timestamp, after);
}

TEST(MapAuthorizationRequest, ARequestHandedOverWholeMapsAsACopiedOneDoes) {
  pep::PepAuthorizationRequest r;
  r.principal = "Agent::\"a1\"";
  r.action = "echo";
  r.resource = "mcp://up/echo";
  r.request_id = "7";
  r.execution_id = "e1";
  r.parent_execution_id = "p1";
  r.session_id = "s1";
  r.context = boost::json::parse(
                  R"({"mcp":{"server":"up","tool":"echo","arg_keys":["b","a"],)"
                  R"("arguments":{"b":[1,{"x":null}],"a":"t"}},"task_id":"t1"})")
                  .as_object();
  auto copied = map_authorization_request(std::as_const(r));
  auto moved = map_authorization_request(pep::PepAuthorizationRequest(r));
  ASSERT_TRUE(std::holds_alternative<engine::AuthorizationRequest>(copied));
  ASSERT_TRUE(std::holds_alternative<engine::AuthorizationRequest>(moved));
  auto& c = std::get<engine::AuthorizationRequest>(copied);
  auto& m = std::get<engine::AuthorizationRequest>(moved);
  EXPECT_EQ(json::to_string(m.context), json::to_string(c.context));
  EXPECT_EQ(m.context, boost::json::value(r.context));
  m.timestamp = c.timestamp;  // each is its own reading time
  EXPECT_EQ(m, c);

  // A request that does not read fails the same way, whole or copied.
  r.principal.clear();
  r.action.clear();
  auto bad_copied = map_authorization_request(std::as_const(r));
  auto bad_moved = map_authorization_request(pep::PepAuthorizationRequest(r));
  EXPECT_EQ(bad_copied.index(), bad_moved.index());
}

TEST(DecisionDenies, OnlyTheExactTextAllowPermits) {
  EXPECT_FALSE(decision_denies("Allow"));
  for (std::string_view d : {"allow", "Allow ", "ALLOW", "", "Deny", "Terminate", "Quarantine",
                             "SeverSubtree", "Revoke"}) {
    EXPECT_TRUE(decision_denies(d)) << d;
  }
}

}  // namespace
}  // namespace qv::runtime
