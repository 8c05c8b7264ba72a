// The engine handle with the real engine: start, policy registration and authorization.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "runtime/quorvane_runtime.h"

namespace qv::runtime {
namespace {

using Kind = pep::EngineRuntimeError::Kind;

// Returns null after recording a non-fatal failure with the engine's message, so each test's
// ASSERT_TRUE(rt) then stops that test.
std::unique_ptr<QuorvaneRuntime> start() {
  auto created = QuorvaneRuntime::create();
  if (!created) {
    ADD_FAILURE() << created.error().display();
    return nullptr;
  }
  return std::move(created.value());
}

pep::PepAuthorizationRequest call_of(const std::string& tool) {
  pep::PepAuthorizationRequest r;
  r.principal = "Agent::\"unattributed\"";
  r.action = tool;
  r.resource = "mcp://example/" + tool;
  r.request_id.emplace("1");
  r.context = {{"mcp", {{"method", "tools/call"}}}};
  return r;
}

// On an engine error this records a failure and returns a default-constructed decision, so the
// test keeps running and its own expectations report the outcome.
pep::PepDecision decide(QuorvaneRuntime& rt, const std::string& tool) {
  auto d = rt.authorize(call_of(tool));
  if (!d) {
    ADD_FAILURE() << d.error().display();
    return {};
  }
  return std::move(d).value();
}

// Only this policy carries an explicit id, "permit-all", which the registration test registers a
// second time to get a duplicate-id failure.
constexpr const char* kPermitAll =
    R"({"id":"permit-all","name":"permit all","code":"permit(principal, action, resource);"})";
constexpr const char* kForbidDelete =
    R"({"name":"forbid delete_file",)"
    R"("code":"forbid(principal, action == Action::\"delete_file\", resource);"})";
// The observe annotation keeps the forbid's match but, as a test below checks, lets the call
// through with the effect named in the reason.
constexpr const char* kObserveAdd =
    R"({"name":"observe add","code":"@enforcement_effect(\"observe\")\n)"
    R"(forbid(principal, action == Action::\"add\", resource);"})";

// No policy is registered, so nothing permits the call and the answer is a deny.
TEST(QuorvaneRuntime, WithoutPoliciesEveryCallIsDenied) {
  auto rt = start();
  ASSERT_TRUE(rt);
  EXPECT_EQ(decide(*rt, "echo").decision, Decision::Deny);
}

TEST(QuorvaneRuntime, RegisteredPoliciesDecideGovernedCalls) {
  auto rt = start();
  ASSERT_TRUE(rt);
  // With permit-all in force, delete_file is still denied because a matching forbid overrides a
  // permit, while echo matches only the permit.
  for (const char* text : {kPermitAll, kForbidDelete, kObserveAdd}) {
    auto e = rt->register_policy(text);
    ASSERT_TRUE(e) << e.error().display();
  }
  const auto echo = decide(*rt, "echo");
  EXPECT_EQ(echo.decision, Decision::Allow) << echo.reason;
  EXPECT_FALSE(echo.details.empty()) << "the engine's details pass through";

  const auto del = decide(*rt, "delete_file");
  EXPECT_EQ(del.decision, Decision::Deny);
  EXPECT_FALSE(del.reason.empty());

  // Observe turns the deny into a monitored allow.
  const auto add = decide(*rt, "add");
  EXPECT_EQ(add.decision, Decision::Allow) << add.reason;
  EXPECT_NE(add.reason.find("enforcement_effect=observe"), std::string::npos) << add.reason;
}

// A halting effect's decision reaches the enforcement point as itself, not as a plain deny.
TEST(QuorvaneRuntime, HaltDecisionsArriveAsThemselves) {
  auto rt = start();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->register_policy(kPermitAll));
  ASSERT_TRUE(rt->register_policy(
                    R"({"id":"stop","name":"stop","code":"@enforcement_effect(\"terminate\")\n)"
                    R"(forbid(principal, action == Action::\"stop\", resource);"})")
                  .has_value());
  const auto stop = decide(*rt, "stop");
  EXPECT_EQ(stop.decision, Decision::Terminate) << stop.reason;
  // The reason names the policy by the id given in its JSON, "stop".
  EXPECT_EQ(stop.reason, "Execution terminated by policy stop");
}

TEST(QuorvaneRuntime, RegistrationFailuresArePolicyLoadErrors) {
  auto rt = start();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->register_policy(kPermitAll));
  // The first three texts fail while being read or parsed; the last is valid JSON and valid policy
  // text and fails only when the engine adds it.
  const struct {
    const char* text;
    std::string prefix;
  } cases[] = {
      {"", "invalid policy JSON: EOF while parsing a value at line 1 column 0"},
      {"{}", "policy does not match schema: missing field `name`"},
      {R"({"name":"broken","code":"permit(principal"})",
       "add_policy failed: Policy syntax error: "},
      {kPermitAll, "add_policy failed: "},  // the id is taken
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = rt->register_policy(c.text);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, Kind::PolicyLoad);
    // rfind with start position 0 returns 0 only when the message begins with the prefix, so this
    // is a starts-with test.
    EXPECT_EQ(e.error().message.rfind(c.prefix, 0), 0u) << e.error().message;
    // display() puts the kind's label in front of the message, and for PolicyLoad that label is
    // checked here.
    EXPECT_EQ(e.error().display().rfind("policy load failed: ", 0), 0u);
  }
  // A failed registration leaves the handle usable and the earlier policy in force.
  EXPECT_EQ(decide(*rt, "echo").decision, Decision::Allow);
}

TEST(QuorvaneRuntime, ConcurrentCallersGetTheirOwnDecisions) {
  auto rt = start();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->register_policy(kPermitAll));
  ASSERT_TRUE(rt->register_policy(kForbidDelete));
  std::vector<std::future<Decision>> calls;
  // Even indices ask for echo and odd ones for delete_file, so each future's expected decision
  // follows from its index; the lambda holds rt by reference, which stays valid because every
  // future is read below before the test returns.
  for (int i = 0; i < 32; ++i) {
    calls.push_back(std::async(std::launch::async, [&rt, i] {
      const auto d = rt->authorize(call_of(i % 2 == 0 ? "echo" : "delete_file"));
      return d.value().decision;
    }));
  }
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(calls[i].get(), i % 2 == 1 ? Decision::Deny : Decision::Allow) << i;
  }
}

TEST(QuorvaneRuntime, TheAsynchronousFormGivesTheSameResultsAsTheBlockingOne) {
  auto rt = start();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->register_policy(kPermitAll));
  ASSERT_TRUE(rt->register_policy(kForbidDelete));
  // The empty-principal request yields an engine error rather than a decision, so the comparison
  // below also covers the error branch.
  auto empty_principal = call_of("echo");
  empty_principal.principal.clear();
  const pep::PepAuthorizationRequest requests[] = {call_of("echo"), call_of("delete_file"),
                                                  empty_principal};
  for (const auto& request : requests) {
    SCOPED_TRACE(request.action + " by '" + request.principal + "'");
    const auto blocking = rt->authorize(request);
    std::promise<pep::AuthorizationResult> reply;
    auto future = reply.get_future();
    const auto before = std::chrono::steady_clock::now();
    // The returned deadline must lie at least kEngineCallTimeout after the call began; the
    // callback fulfils the promise, and the ten-second wait makes a missing callback fail the test
    // instead of hanging it.
    const auto deadline = rt->authorize_async(
        request, [&reply](pep::AuthorizationResult r) { reply.set_value(std::move(r)); }, {});
    EXPECT_GE(deadline, before + kEngineCallTimeout);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto async = future.get();
    ASSERT_EQ(async.has_value(), blocking.has_value());
    // Points at the decision only when the asynchronous result holds one; otherwise the error kind
    // and message must equal the blocking call's.
    if (const auto* d = async ? &*async : nullptr) {
      EXPECT_EQ(d->decision, blocking.value().decision);
      EXPECT_EQ(d->reason, blocking.value().reason);
    } else {
      const auto& e = async.error();
      EXPECT_EQ(e.kind, blocking.error().kind);
      EXPECT_EQ(e.message, blocking.error().message);
    }
  }
}

// Unlike a call that no policy permits, which gives Deny, an empty principal fails inside the
// engine's evaluation and comes back as an Internal error.
TEST(QuorvaneRuntime, AnEmptyPrincipalIsAnEngineErrorNotADecision) {
  auto rt = start();
  ASSERT_TRUE(rt);
  auto request = call_of("echo");
  request.principal.clear();
  auto d = rt->authorize(request);
  ASSERT_FALSE(d.has_value());
  const auto& e = d.error();
  EXPECT_EQ(e.kind, Kind::Internal);
  EXPECT_EQ(e.message.rfind("evaluate_request: ", 0), 0u) << e.message;
}

}  // namespace
}  // namespace qv::runtime
