// Reading policy file texts and mapping the enforcement point's request for the engine.
#include "runtime/mapping.h"

#include <gtest/gtest.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <memory>
#include <tuple>
#include <utility>

#include "base/json_write.h"

namespace qv::runtime {
namespace {

using Kind = pep::EngineRuntimeError::Kind;

constexpr UtcTime kNow{1'700'000'000, 0};

std::string error_of(std::string_view text) {
  auto r = read_policy_text(text, kNow);
  if (r) return "<policy>";
  const auto& e = r.error();
  EXPECT_EQ(e.kind, Kind::PolicyLoad);
  return e.message;
}

engine::Policy policy_of(std::string_view text, UtcTime now = kNow) {
  auto r = read_policy_text(text, now);
  if (!r) {
    ADD_FAILURE() << r.error().display();
    return {};
  }
  return std::move(r).value();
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

// The engine's request is the one its record reader makes of the request object: the eight keys
// in order, null for an absent text, no task id, no timestamp and no intent.
engine::AuthorizationRequest read_request_object(const pep::PepAuthorizationRequest& r) {
  const auto text = [](const std::optional<std::string>& t) {
    return t ? boost::json::value(*t) : boost::json::value(nullptr);
  };
  boost::json::object o;
  o["principal"] = r.principal;
  o["action"] = r.action;
  o["resource"] = r.resource;
  o["context"] = r.context;
  o["request_id"] = text(r.request_id);
  o["execution_id"] = text(r.execution_id);
  o["parent_execution_id"] = text(r.parent_execution_id);
  o["session_id"] = text(r.session_id);
  auto read = engine::read_authorization_request(o);
  if (!read) {
    ADD_FAILURE() << read.error().message;
    return {};
  }
  return std::move(read).value();
}

// The requests the mapping tests run over: every field set (a principal long enough to live
// outside the string itself, a context with nesting and a null), the bare request of an
// unattributed call, and an empty one the enforcement point never makes.
std::vector<pep::PepAuthorizationRequest> request_shapes() {
  pep::PepAuthorizationRequest full;
  full.principal = "Agent::\"a \\\" long enough to live outside the string itself\"";
  full.action = "echo";
  full.resource = "mcp://up/echo";
  full.request_id = "7";
  full.execution_id = "e1";
  full.parent_execution_id = "p1";
  full.session_id = "s1";
  full.task_id = "t1";
  full.context = boost::json::parse(R"({"mcp":{"server":"up","tool":"echo","arg_keys":["b","a"],)"
                                    R"("arguments":{"b":[1,{"x":null}],"a":"t"}},"task_id":"t1"})")
                     .as_object();
  pep::PepAuthorizationRequest bare;
  bare.principal = "Agent::\"unattributed\"";
  bare.action = "add";
  bare.resource = "mcp://up/add";
  bare.task_id = "t1";
  return {full, bare, pep::PepAuthorizationRequest{}};
}

TEST(MapAuthorizationRequest, GivesWhatTheRecordReaderMakesOfTheRequestObject) {
  for (const auto& shape : request_shapes()) {
    const auto* r = &shape;
    SCOPED_TRACE(r->action);
    const UtcTime before = UtcTime::now();
    auto copied = map_authorization_request(*r);
    auto moved = map_authorization_request(pep::PepAuthorizationRequest(*r));
    const UtcTime after = UtcTime::now();
    auto expected = read_request_object(*r);
    EXPECT_FALSE(copied.intent.has_value());
    for (auto* m : {&copied, &moved}) {
      EXPECT_LE(before, m->timestamp);
      EXPECT_LE(m->timestamp, after);
      m->timestamp = expected.timestamp;  // each is its own reading time
      EXPECT_EQ(*m, expected);
      EXPECT_EQ(json::to_string(m->context), json::to_string(expected.context));
    }
  }
}

// Handing a mapped request back gives the request it was mapped from, field by field, with the
// context's storage moved rather than copied, whichever storage the context was built in (the
// enforcement point builds it in an arena of the call's own).
TEST(HandBackRequest, GivesBackTheRequestItWasMappedFrom) {
  const auto fields = [](const pep::PepAuthorizationRequest& r) {
    return std::tuple(r.principal, r.action, r.resource, r.request_id, r.execution_id,
                      r.parent_execution_id, r.session_id, r.task_id, json::to_string(r.context));
  };
  const boost::json::storage_ptr storages[] = {
      {}, boost::json::make_shared_resource<boost::json::monotonic_resource>()};
  for (const auto& sp : storages) {
    for (const auto& shape : request_shapes()) {
      const auto* r = &shape;
      SCOPED_TRACE(r->action);
      pep::PepAuthorizationRequest shell(*r);
      std::destroy_at(&shell.context);
      std::construct_at(&shell.context, r->context, sp);
      const void* context_table = shell.context.empty() ? nullptr : &*shell.context.begin();
      auto mapped = map_authorization_request(std::move(shell));
      EXPECT_EQ(mapped.context.storage().get(), sp.get());
      if (context_table != nullptr) {
        EXPECT_EQ(&*mapped.context.as_object().begin(), context_table);
      }
      auto back = hand_back_request(std::move(mapped), std::move(shell));
      EXPECT_EQ(fields(back), fields(*r));
      EXPECT_EQ(back.context.storage().get(), sp.get());
      if (context_table != nullptr) {
        EXPECT_EQ(&*back.context.begin(), context_table);
      }
    }
  }
}

}  // namespace
}  // namespace qv::runtime
