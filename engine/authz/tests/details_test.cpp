// Details built when first read are the object built before the response returns, byte for
// byte, whoever reads them and wherever: after the request is gone, after moves and copies,
// on another thread.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <boost/json/monotonic_resource.hpp>

#include <functional>
#include <thread>

#include "base/tests/telling_arena.h"
#include "base/uuid.h"
#include "engine/authz/details.h"
#include "engine/authz/tests/fixture.h"

namespace qv::engine::authz {
namespace {

using namespace testing;

// Builds a Cedar forbid that matches one MCP tool name. A non-empty effect adds an
// `@enforcement_effect` annotation in front, so `forbid("x", "observe")` gives
// `@enforcement_effect("observe") forbid(...) when { context.mcp.tool == "x" };`, while an empty
// effect gives a plain forbid.
std::string forbid(std::string_view tool, std::string_view effect) {
  std::string out;
  if (!effect.empty()) out = "@enforcement_effect(\"" + std::string(effect) + "\") ";
  return out + "forbid(principal, action, resource) when { context.mcp.tool == \"" +
         std::string(tool) + "\" };";
}

// The details text, with the random approval request id replaced: two decisions of the same
// request each file their own.
std::string comparable(const boost::json::object& details) {
  // Works on a copy, so the response's own details stay untouched. The id is replaced only when
  // the key exists; decisions with no approval keep their text exactly.
  boost::json::object copy = details;
  if (auto* id = copy.if_contains("approval_request_id")) *id = "<id>";
  return stable_details(copy);
}

// Every case runs against the same policy set. Each forbid targets its own tool name, so a case
// triggers only the policies meant for it.
class DeferredDetails : public ServiceFixture {
 protected:
  void SetUp() override {
    // A run-handle registry is supplied so the run-handle gate can act. The anomaly cache stays
    // absent.
    make(OptionalComponents{nullptr, std::make_shared<subagent::RunHandleRegistry>(),
                            ApprovalStore::kDefaultCapacity});
    // Permits every call, so any tool with no matching forbid is allowed. This is the plain
    // "allow" case.
    add("allow-all", "permit(principal, action, resource);");
    add("deny", forbid("deny_me", ""));
    for (const char* e : {"observe", "escalate", "require_approval", "terminate", "quarantine",
                          "sever_subtree", "revoke", "attenuate"}) {
      add(std::string("fx-") + e, forbid(std::string("fx_") + e, e));
    }
    // Two effects on one call: an Observe downgrade beside an escalation.
    add("watch", forbid("two_effects", "observe"));
    add("page", forbid("two_effects", "escalate"));
  }
};

// Each case is decided three times: eagerly for the expected text, deferred and read late on
// another thread, and deferred then copied before the first read.
TEST_F(DeferredDetails, ReadLaterIsTheEagerObject) {
  struct Case {
    std::string name;
    std::function<AuthorizationRequest()> request;
    bool through_cedar;  // a gate refuses before Cedar with details built at once
  };
  auto tool = [](std::string t) { return [t] { return call(t); }; };
  // Stored below as an Unverified agent. A principal naming it therefore meets the agent-trust
  // gate.
  const std::string untrusted = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const Case cases[] = {
      {"allow", tool("read_file"), true},
      {"deny", tool("deny_me"), true},
      {"observe downgrade", tool("fx_observe"), true},
      {"escalate", tool("fx_escalate"), true},
      {"approval gate effect", tool("fx_require_approval"), true},
      {"terminate", tool("fx_terminate"), true},
      {"quarantine", tool("fx_quarantine"), true},
      {"sever subtree", tool("fx_sever_subtree"), true},
      {"revoke", tool("fx_revoke"), true},
      {"attenuate without a handle", tool("fx_attenuate"), true},
      {"observe and escalate", tool("two_effects"), true},
      {"with an intent",
       [] {
         auto r = call();
         r.intent = intent("Read the report", IntentCategory::Kind::DataAnalysis, RiskLevel::Low);
         return r;
       },
       true},
      {"run-handle gate",
       [] {
         auto r = call();
         // Nothing in this test registers this handle id. The case expects the run-handle gate to
         // answer before Cedar.
         r.context.as_object()["run_handle_id"] = "7d1f8a4e-2c3b-4d5e-8f9a-0b1c2d3e4f5a";
         return r;
       },
       false},
      {"agent-trust gate",
       [untrusted] {
         auto r = call();
         r.principal = "Agent::\"" + untrusted + "\"";
         return r;
       },
       false},
      {"delegation gate",
       [] {
         auto r = call();
         // A chain with no delegations whose expiry is already past. The case expects the
         // delegation gate to refuse it before Cedar.
         r.context.as_object()["delegation_chain"] = boost::json::parse(
             R"({"root_user":{"id":"u1","idp":"okta","groups":[],"roles":[],"token_expires_at":"2099-01-01T00:00:00Z","claims":{}},"delegations":[],"created_at":"2020-01-01T00:00:00Z","expires_at":"2021-01-01T00:00:00Z","chain_id":"chain-7"})");
         return r;
       },
       false},
      {"intent approval gate",
       [] {
         auto r = call();
         // A financial operation at medium risk. The case expects the intent approval gate to
         // decide before Cedar.
         r.intent = intent("Pay invoice 42", IntentCategory::Kind::FinancialOperation,
                           RiskLevel::Medium);
         return r;
       },
       false},
  };
  // Created before the loop, since the agent-trust case reads it from the repository on every
  // pass.
  storage::AgentRecord record;
  record.id = untrusted;
  record.trust_state = TrustState::Unverified;
  ASSERT_TRUE(service_->repositories.agents->create(record).has_value());

  for (const auto& c : cases) {
    // The eager pass must build details before returning. Its text is the reference for both
    // deferred reads.
    service_->defer_details = false;
    const AuthorizationResponse eager = decide(c.request());
    ASSERT_TRUE(eager.details.built()) << c.name;
    const std::string expected = comparable(eager.details);

    service_->defer_details = true;
    // Held in an optional so the response can be destroyed before the moved details are read.
    std::optional<AuthorizationResponse> lazy;
    {
      // The request dies at the end of this block. A later read therefore shows the deferred build
      // keeps nothing borrowed from it.
      const AuthorizationRequest request = c.request();
      lazy = decide(request);
    }
    EXPECT_EQ(eager.decision, lazy->decision) << c.name;
    EXPECT_EQ(lazy->details.built(), !c.through_cedar) << c.name;
    // Moved on as the runtime hands it to the enforcement point, then read on another thread
    // after the response is gone.
    DeferredObject moved = std::move(lazy->details);
    lazy.reset();
    std::string read;
    std::thread([&] { read = comparable(moved); }).join();
    EXPECT_EQ(read, expected) << c.name;
    EXPECT_TRUE(moved.built());
    // A copy of an unread value reads the same.
    {
      // A fresh decision, because `moved` is already built. Both the copy and the original are
      // read, and each must give the reference text.
      service_->defer_details = true;
      const AuthorizationResponse again = decide(c.request());
      const DeferredObject copy = again.details;
      EXPECT_EQ(comparable(copy), expected) << c.name;
      EXPECT_EQ(comparable(again.details), expected) << c.name;
    }
  }
}

// The module's own pair: a table of hand-made decisions, eager against deferred.
TEST(DecisionDetails, DeferredBuildIsTheEagerBuild) {
  // Builds new inputs on every call, because each build takes its inputs by move. Strings and
  // context live in a monotonic arena, as the service makes them.
  auto inputs = [](auto&& shape) {
    const auto arena = boost::json::make_shared_resource<boost::json::monotonic_resource>();
    DecisionDetailsInputs in;
    in.principal = boost::json::string("User::\"alice\"", arena);
    in.action = boost::json::string("read_file", arena);
    in.resource = boost::json::string("mcp://files/read_file", arena);
    // The array holds an integer, a double and a null, so number and null output must agree
    // between the two builds.
    in.context = boost::json::value(boost::json::parse(R"({"mcp":{"tool":"read_file"},"n":[1,2.5,null]})"), arena);
    in.evaluation_time_ms = 3;
    in.evaluation.applicable_policies = {"p1", "p2"};
    policy::PolicyEvaluation e;
    e.policy_id = "p1";
    e.policy_name = "first";
    e.applicable = true;
    e.decision = Decision::Deny;
    e.reason = "forbid matched";
    e.enforcement_effect = EnforcementEffect::Observe;
    in.evaluation.policy_evaluations.push_back(e);
    // `e` is reused for a second evaluation with no name and no effect. This covers the absent
    // optional fields next to present ones.
    e.policy_id = "p2";
    e.policy_name.reset();
    e.enforcement_effect.reset();
    e.decision = Decision::Allow;
    in.evaluation.policy_evaluations.push_back(e);
    shape(in);
    return in;
  };
  // The first shape leaves the base inputs alone. The others add an intent, effects, an approval
  // gate with its id, a quarantine halt, a non-object context and engine keys.
  const std::function<void(DecisionDetailsInputs&)> shapes[] = {
      [](DecisionDetailsInputs&) {},
      [](DecisionDetailsInputs& in) {
        in.intent.emplace(DecisionDetailsInputs::Intent{
            "Read", IntentCategory::Kind::DataAnalysis, RiskLevel::Low, true, false});
      },
      [](DecisionDetailsInputs& in) {
        in.outcome.allow_downgrade = AppliedEffect{"p1", "observed", EnforcementEffect::Observe};
        in.outcome.observations.push_back(*in.outcome.allow_downgrade);
        in.outcome.escalations.push_back(AppliedEffect{"p2", "paged", EnforcementEffect::Escalate});
      },
      [](DecisionDetailsInputs& in) {
        in.outcome.approval_gate =
            AppliedEffect{"p1", "needs approval", EnforcementEffect::RequireApproval};
        in.approval_id = "apr-1";
      },
      [](DecisionDetailsInputs& in) {
        HaltDecision h;
        h.effect = EnforcementEffect::Quarantine;
        h.reason = "isolated";
        h.policy_id = "p1";
        h.quarantine = QuarantineEvidence{};
        h.quarantine->reason = "fired";
        in.outcome.halt_decision = std::move(h);
      },
      [](DecisionDetailsInputs& in) { in.context = boost::json::value("text", in.context.storage()); },
      [](DecisionDetailsInputs& in) {
        const auto& sp = in.context.storage();
        // Engine keys mix a normal string, an empty string, a null, a true flag, an absent
        // optional and text with quotes that need escaping.
        in.engine_keys = EngineContextKeys{boost::json::value("exec-1", sp),
                                           boost::json::value("", sp),
                                           boost::json::value(sp),
                                           boost::json::value("Elevated", sp),
                                           true,
                                           std::nullopt,
                                           boost::json::value("Read \"it\"", sp)};
      },
  };
  // Each build gets its own inputs. The deferred value must stay unbuilt until `get()`, and then
  // give the eager text.
  for (const auto& shape : shapes) {
    const std::string eager = json::to_string(decision_details(inputs(shape)));
    const DeferredObject deferred = deferred_decision_details(inputs(shape));
    EXPECT_FALSE(deferred.built());
    EXPECT_EQ(json::to_string(deferred.get()), eager);
    EXPECT_TRUE(deferred.built());
  }
}

// A decision's arena holds its context, a large argument with it, and goes with its details:
// nothing built on the thread keeps it, whether the decisions after it show the same policies
// or others.
TEST(DecisionDetails, ArenaGoesWithTheDetails) {
  // A 1 MiB argument, so an arena kept alive by mistake holds a large block.
  const std::string argument(1 << 20, 'a');
  auto details_in_arena = [&](bool* released, std::vector<std::string> policies) {
    // The callback sets `released` when the arena goes. The test expects that only after the
    // details built from it are destroyed.
    const auto arena =
        boost::json::make_shared_resource<qv::testing::TellingArena>([released] { *released = true; });
    boost::json::object arguments(arena);
    arguments["content"] = argument;
    boost::json::object mcp(arena);
    mcp["arguments"] = std::move(arguments);
    boost::json::object context(arena);
    context["mcp"] = std::move(mcp);
    // Every value in the arena, as the service makes them (an assignment would keep the
    // default storage of the member).
    DecisionDetailsInputs in{boost::json::string("User::\"alice\"", arena),
                             boost::json::string("write_file", arena),
                             boost::json::string("mcp://files/write_file", arena),
                             boost::json::value(std::move(context)),
                             std::nullopt,
                             0,
                             {},
                             std::nullopt,
                             {},
                             std::nullopt};
    for (const std::string& id : policies) {
      in.evaluation.applicable_policies.push_back(id);
      policy::PolicyEvaluation e;
      e.policy_id = id;
      e.decision = Decision::Allow;
      e.reason = "Policy evaluated";
      in.evaluation.policy_evaluations.push_back(std::move(e));
    }
    return decision_details(std::move(in));
  };
  // `{"p1","p2"}` recurs after other sets and after an empty one. Its results must match the first
  // decision's each time, and every arena must still be released.
  const std::vector<std::vector<std::string>> evaluations = {
      {"p1", "p2"}, {"p1", "p2"}, {"p3"}, {}, {"p1", "p2"}};
  std::string first;
  for (std::size_t i = 0; i < evaluations.size(); ++i) {
    bool released = false;
    {
      const boost::json::object details = details_in_arena(&released, evaluations[i]);
      EXPECT_EQ(details.at("policy_results").as_array().size(), evaluations[i].size()) << i;
      if (i == 0) first = json::to_string(details.at("policy_results"));
      // The same policies show the same results, whichever decision built them first.
      if (evaluations[i] == evaluations[0]) {
        EXPECT_EQ(json::to_string(details.at("policy_results")), first) << i;
      }
      // While the details live, the arena must live, since they may still point into it.
      EXPECT_FALSE(released) << i;
    }
    EXPECT_TRUE(released) << "decision " << i << "'s arena outlives its details";
  }
}

}  // namespace
}  // namespace qv::engine::authz
