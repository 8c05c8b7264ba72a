// PolicyEngine: evaluation with the fail-closed rule and the applicable flags, the selection and
// its priority order, entity-creation errors, and adding and removing policies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "cedar/json/entity_json.h"
#include "engine/policy/policy_engine.h"
#include "engine/policy/tests/test_util.h"
#include "engine/tests/log_capture.h"

namespace qv::engine::policy {
namespace {

using engine::testing::CapturedEvent;
using testing::json;
using testing::make_policy;
using Strings = std::vector<std::string>;

// The log target every engine event below is expected to carry.
constexpr const char* kTarget = "qv_apdp::policy";

// Each test gets a fresh engine from PolicyEngine::create(). Tests that loop over cases call
// SetUp() again to start each case with a new engine and an empty log.
class PolicyEngineTest : public ::testing::Test {
 protected:
  // The engine is moved out of the expected value into a unique_ptr, so helpers and tests can
  // reach its locked stores through engine_.
  void SetUp() override {
    auto created = PolicyEngine::create();
    ASSERT_TRUE(created.has_value());
    engine_ = std::make_unique<PolicyEngine>(std::move(created).value());
    capture_ = &engine::testing::log_capture();  // drains earlier events
  }

  // ASSERT_TRUE inside a void helper returns only from the helper. The test goes on, but the
  // failure is recorded with the parse or add error message.
  void add(const std::string& id, const std::string& code) {
    auto r = engine_->add_policy(make_policy(id, code));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // On an evaluation error the failure is recorded and a default result is returned. The test's
  // later expectations then fail on its empty fields instead of the test crashing on value().
  PolicyEvaluationResult evaluate(std::string_view principal, std::string_view action,
                                  std::string_view resource, const char* context) {
    auto r = engine_->evaluate(principal, action, resource, json(context));
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    return std::move(r).value();
  }

  // The "<no error>" text makes a starts_with check on an expected error prefix fail visibly when
  // evaluation unexpectedly succeeds.
  std::string evaluate_error(std::string_view principal, std::string_view action,
                             std::string_view resource, const char* context) {
    auto r = engine_->evaluate(principal, action, resource, json(context));
    if (r.has_value()) return "<no error>";
    return r.error().message();
  }

  // take() hands over and clears the captured events. Tests call events() before an action to
  // discard earlier lines, and again after it to read only that action's lines.
  std::vector<CapturedEvent> events() { return capture_->take(); }

  // The Cedar policy set, the record map and the analysis map are each a locked holder with a
  // `value`. These three views list ids in stored order so a test can check that all three stay in
  // step.
  static Strings set_ids(const PolicyEngine& e) {
    Strings ids;
    for (const auto& p : e.policy_set->value.policies()) ids.push_back(p->id().str());
    return ids;
  }
  static Strings map_ids(const PolicyEngine& e) {
    Strings ids;
    for (const auto& [id, p] : e.policies->value) ids.push_back(id);
    return ids;
  }
  static Strings analysis_ids(const PolicyEngine& e) {
    Strings ids;
    for (const auto& [id, a] : e.policy_analyses->value) ids.push_back(id);
    return ids;
  }

  std::unique_ptr<PolicyEngine> engine_;
  engine::testing::CaptureSubscriber* capture_ = nullptr;
};

// A governed call as the enforcement point shapes it.
constexpr const char* kAgent = R"(Agent::"a1")";
// The action id as the enforcement point passes it: a bare name that takes the "Action" type.
constexpr const char* kTool = "read_file";
constexpr const char* kResource = "mcp://fs/read_file";
// This context satisfies allow_read's `trust_level >= 2` through the Agent row: trust_level 3 and
// Delegated authority.
constexpr const char* kContext =
    R"({"agent_name": "a1", "trust_level": 3, "authority_class": "Delegated", "tool_name": "read_file"})";

// The principal type is not in the schema and the context is an array rather than an object. Both
// would fail if any policy existed, as EntityAndContextErrors shows. With no policies the engine
// returns Deny after one selection line and one completion line.
TEST_F(PolicyEngineTest, NoPoliciesDeniesWithoutBuildingEntities) {
  // An undeclared principal type would fail the entity check, but nothing is built.
  const auto r = evaluate(R"(Robot::"r1")", kTool, kResource, "[]");
  EXPECT_EQ(r.decision, "Deny");
  EXPECT_TRUE(r.applicable_policies.empty());
  EXPECT_TRUE(r.policy_evaluations.empty());
  const auto logged = events();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, log::Level::Debug);
  EXPECT_EQ(logged[0].message(), "Selected 0 applicable policies out of 0 total policies");
  EXPECT_EQ(logged[1].level, log::Level::Debug);
  EXPECT_EQ(logged[1].target, kTarget);
  EXPECT_TRUE(logged[1].message().starts_with("Policy evaluation completed in "));
  EXPECT_TRUE(logged[1].message().ends_with(
      "ms: Deny - Request denied by Cedar policy (evaluated 0 applicable policies)"))
      << logged[1].message();
}

// The observe annotation on allow_read must come back as EnforcementEffect::Observe on its
// evaluation entry.
TEST_F(PolicyEngineTest, AllowAndDenyWithApplicableFlags) {
  add("allow_read",
      "@enforcement_effect(\"observe\") permit(principal is Agent, action == "
      "Action::\"read_file\", "
      "resource) when { principal.trust_level >= 2 };");
  add("deny_delete", "forbid(principal, action == Action::\"delete_file\", resource);");
  // Discards the two add lines so the first evaluation's log can be counted exactly.
  events();

  auto r = evaluate(kAgent, kTool, kResource, kContext);
  EXPECT_EQ(r.decision, "Allow");
  // Both are applicable on the text level (priority 3 before 4); only the permit decided.
  EXPECT_EQ(r.applicable_policies, (Strings{"deny_delete", "allow_read"}));
  // policy_evaluations follows applicable_policies order, so index 1 is allow_read and index 0 is
  // deny_delete.
  ASSERT_EQ(r.policy_evaluations.size(), 2u);
  const PolicyEvaluation& allow = r.policy_evaluations[1];
  EXPECT_EQ(allow.policy_id, "allow_read");
  EXPECT_EQ(allow.policy_name, "name of allow_read");
  EXPECT_EQ(allow.decision, "Allow");
  EXPECT_EQ(allow.reason, "Policy evaluated");
  EXPECT_TRUE(allow.applicable);
  EXPECT_EQ(allow.enforcement_effect, EnforcementEffect::Observe);
  // Every entry carries the overall decision, even a policy that did not decide. Only the
  // applicable flag tells which one did.
  EXPECT_FALSE(r.policy_evaluations[0].applicable);
  EXPECT_EQ(r.policy_evaluations[0].decision, "Allow");
  auto logged = events();
  // With policies present, one evaluation logs the selection line twice before the completion
  // line. Without policies, in the test above, it logged the selection once.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].message(), "Selected 2 applicable policies out of 2 total policies");
  EXPECT_EQ(logged[1].message(), "Selected 2 applicable policies out of 2 total policies");
  EXPECT_TRUE(logged[2].message().ends_with(
      "ms: Allow - Request allowed by Cedar policy (evaluated 2 applicable policies)"));

  // Now the forbid matches the action and decides, and the permit, which does not match
  // delete_file, is not applicable.
  r = evaluate(kAgent, "delete_file", kResource, kContext);
  EXPECT_EQ(r.decision, "Deny");
  ASSERT_EQ(r.policy_evaluations.size(), 2u);
  EXPECT_TRUE(r.policy_evaluations[0].applicable);
  EXPECT_FALSE(r.policy_evaluations[1].applicable);
  EXPECT_EQ(r.policy_evaluations[1].decision, "Deny");

  // Too little trust: no permit holds, nothing decided.
  r = evaluate(kAgent, kTool, kResource, R"({"trust_level": 1})");
  EXPECT_EQ(r.decision, "Deny");
  for (const auto& e : r.policy_evaluations) EXPECT_FALSE(e.applicable);
}

// If applicable were found by substring search, "p1" would be marked through "p10". The
// expectation requires an exact id match.
TEST_F(PolicyEngineTest, ApplicableMeansTheExactIdDecided) {
  // "p1" is contained in "p10"; only "p10" determines the decision.
  add("p1", "permit(principal, action, resource) when { context.flag == \"no\" };");
  add("p10", "permit(principal, action, resource);");
  const auto r = evaluate(kAgent, kTool, kResource, R"({"flag": "yes"})");
  EXPECT_EQ(r.decision, "Allow");
  ASSERT_EQ(r.policy_evaluations.size(), 2u);
  for (const auto& e : r.policy_evaluations) {
    SCOPED_TRACE(e.policy_id);
    EXPECT_EQ(e.applicable, e.policy_id == "p10");
  }
}

// An allow-all permit sits beside a forbid guarded on context.risk. Without "risk", Cedar skips
// the erroring forbid and would allow. The engine instead denies, marks the forbid as the deciding
// policy and logs one warning that names it.
TEST_F(PolicyEngineTest, FailClosedWhenAForbidCannotBeEvaluated) {
  struct Case {
    const char* name;
    std::string forbid_id;
    const char* context;
    std::string decision;
    bool warns;
  };
  const Case cases[] = {
      {"attribute missing", "guard", R"({})", "Deny", true},
      {"attribute present, guard holds", "guard", R"({"risk": 9})", "Deny", false},
      {"attribute present, guard does not hold", "guard", R"({"risk": 1})", "Allow", false},
      // An id that Cedar would show escaped still matches exactly.
      {"id with quote and backslash", "guard\"\\x", R"({})", "Deny", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts on a new engine so the previous case's forbid id is not registered twice.
    SetUp();
    add("allow_all", "permit(principal, action, resource);");
    add(c.forbid_id, "forbid(principal, action, resource) when { context.risk > 5 };");
    events();
    const auto r = evaluate(kAgent, kTool, kResource, c.context);
    EXPECT_EQ(r.decision, c.decision);
    ASSERT_EQ(r.policy_evaluations.size(), 2u);
    for (const auto& e : r.policy_evaluations) {
      EXPECT_EQ(e.decision, c.decision);
      // In a Deny case the forbid counts as deciding even when it only errored (the
      // missing-attribute rows). In the Allow case only the permit does.
      const bool decided =
          c.decision == "Allow" ? e.policy_id == "allow_all" : e.policy_id == c.forbid_id;
      EXPECT_EQ(e.applicable, decided) << e.policy_id;
    }
    std::vector<CapturedEvent> warns;
    for (auto& e : events()) {
      if (e.level == log::Level::Warn) warns.push_back(std::move(e));
    }
    if (!c.warns) {
      EXPECT_TRUE(warns.empty());
      continue;
    }
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].target, kTarget);
    EXPECT_EQ(warns[0].message(),
              "fail-closed: a forbid guardrail could not be evaluated (missing context attribute); "
              "denying instead of allowing the request");
    // The forbid_policies field is a JSON array of ids, so the quote and backslash in the second
    // id appear escaped.
    EXPECT_EQ(warns[0].field("forbid_policies"),
              c.forbid_id == "guard" ? R"(["guard"])" : R"(["guard\"\\x"])");
  }
}

// permit_satisfied, satisfied_forbids and errored_forbids come from Cedar's evaluation of the
// whole set, not from the text-level selection. That is why the hidden forbid is still listed when
// it holds.
TEST_F(PolicyEngineTest, ReportsCedarsOwnReadingOfTheWholeSet) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> policies;
    std::string decision;
    bool permit_satisfied;
    Strings satisfied_forbids, errored_forbids;
  };
  const std::string permit = "permit(principal, action, resource);";
  const std::string forbid = "forbid(principal, action, resource);";
  // Missed by the text-level selection: its token reads as a principal reference.
  const std::string hidden =
      R"(forbid(principal, action, resource) when { "principal::nope" != "" };)";
  const std::string guard = "forbid(principal, action, resource) when { context.risk > 5 };";
  const std::string broken = "permit(principal, action, resource) when { context.risk > 5 };";
  // In the last case the broken permit errors too, so no permit is satisfied. errored_forbids
  // lists only g: erroring permits are not reported there.
  const Case cases[] = {
      {"permit only", {{"p", permit}}, "Allow", true, {}, {}},
      {"forbid overrides permit", {{"p", permit}, {"f", forbid}, {"h", hidden}}, "Deny", true,
       {"f", "h"}, {}},
      {"forbid alone", {{"h", hidden}}, "Deny", false, {"h"}, {}},
      {"errored guard, fail-closed", {{"p", permit}, {"g", guard}}, "Deny", true, {}, {"g"}},
      {"errored guard beside a forbid", {{"g", guard}, {"f", forbid}, {"b", broken}}, "Deny",
       false, {"f"}, {"g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const auto& [id, code] : c.policies) add(id, code);
    // An empty context leaves context.risk missing, so the guard and the broken permit error in
    // every case that includes them.
    const auto r = evaluate(kAgent, kTool, kResource, "{}");
    EXPECT_EQ(r.decision, c.decision);
    EXPECT_EQ(r.permit_satisfied, c.permit_satisfied);
    EXPECT_EQ(r.satisfied_forbids, c.satisfied_forbids);
    EXPECT_EQ(r.errored_forbids, c.errored_forbids);
  }
  // The hidden forbid is in no reported entry, yet Cedar's reading names it.
  SetUp();
  add("p", permit);
  add("h", hidden);
  // The applicable list leaves out "h", but satisfied_forbids still reports it, because the two
  // fields come from different readings of the set.
  const auto r = evaluate(kAgent, kTool, kResource, "{}");
  EXPECT_EQ(r.applicable_policies, Strings{"p"});
  EXPECT_EQ(r.satisfied_forbids, Strings{"h"});
}

// The fail-closed warning is expected only when an errored forbid is all that stands between the
// request and an Allow. In both halves here that is not so.
TEST_F(PolicyEngineTest, ErrorsThatDoNotReachAForbidChangeNothing) {
  // A failing permit next to an allowing one: Allow, nothing logged at WARN.
  add("allow_all", "permit(principal, action, resource);");
  add("broken_permit", "permit(principal, action, resource) when { context.missing > 1 };");
  events();
  // The broken permit's error is ignored by Cedar, and allow_all still allows, so the fail-closed
  // rule has nothing to override.
  EXPECT_EQ(evaluate(kAgent, kTool, kResource, "{}").decision, "Allow");
  for (const auto& e : events()) EXPECT_NE(e.level, log::Level::Warn);

  // A failing forbid when Cedar denies anyway: Deny without the WARN line.
  SetUp();
  add("guard", "forbid(principal, action, resource) when { context.risk > 5 };");
  events();
  // With no permit at all Cedar already denies, so the errored forbid needs no warning.
  EXPECT_EQ(evaluate(kAgent, kTool, kResource, "{}").decision, "Deny");
  for (const auto& e : events()) EXPECT_NE(e.level, log::Level::Warn);
}

// A bare principal "a1" and the bare resource URI get their entity types from the applicable
// policies' `is` constraints. A typed reference is not retyped.
TEST_F(PolicyEngineTest, BareReferencesTakeTheTypesOfTheLowestPriorityApplicablePolicy) {
  add("agents_on_tools", "permit(principal is Agent, action, resource is Tool);");
  // A bare principal and resource become Agent and Tool entities, so the policy holds.
  auto r = evaluate("a1", kTool, kResource, "{}");
  EXPECT_EQ(r.decision, "Allow");
  // A typed principal keeps its own type.
  r = evaluate(R"(User::"a1")", kTool, kResource, "{}");
  // `User::"a1"` keeps its User type, so `principal is Agent` fails and nothing else permits.
  EXPECT_EQ(r.decision, "Deny");

  // A lower-priority policy that infers the default types comes first and decides the types.
  add("anyone", "permit(principal, action, resource) when { resource.name == \"read_file\" };");
  add("plain", "permit(principal, action, resource) when { context.never == 1 };");
  r = evaluate("a1", kTool, kResource, "{}");
  // "plain" is not applicable (no "never" key); "anyone" (priority 3) ranks after
  // "agents_on_tools" (priority 2), so Agent and Tool stand and the Tool's name is its id.
  EXPECT_EQ(r.applicable_policies, (Strings{"agents_on_tools", "anyone"}));
  EXPECT_EQ(r.decision, "Allow");
  ASSERT_EQ(r.policy_evaluations.size(), 2u);
  EXPECT_TRUE(r.policy_evaluations[0].applicable);
  // A Tool's name attribute defaults to its id, the full URI. So `resource.name == "read_file"` is
  // false and "anyone" does not decide.
  EXPECT_FALSE(r.policy_evaluations[1].applicable);  // resource.name is "mcp://fs/read_file"
}

// Each case must fail with the given message prefix plus some detail. Principal and resource type
// errors wrap the build_entity message inside a second prefix. Entities that build but fail the
// schema report the collection error. A non-object context fails under the policy-evaluation kind.
TEST_F(PolicyEngineTest, EntityAndContextErrors) {
  add("allow_all", "permit(principal, action, resource);");
  struct Case {
    const char* principal;
    const char* action;
    const char* resource;
    const char* context;
    std::string prefix;
  };
  const Case cases[] = {
      {R"(Robot::"r1")", kTool, kResource, "{}",
       "Cedar entity creation error: Failed to create entities collection: "},
      {kAgent, kTool, R"(Model::"m")", R"({"model_max_tokens": 5})",
       "Cedar entity creation error: Failed to create entities collection: "},
      {R"(Bot::"b")", kTool, kResource, "{}",
       "Cedar entity creation error: Failed to create entities collection: "},
      {R"(Bad Type::"x")", kTool, kResource, "{}",
       "Cedar entity creation error: Principal entity creation failed: Cedar entity creation "
       "error: Invalid entity type 'Bad Type': "},
      {kAgent, kTool, R"(9x::"r")", "{}",
       "Cedar entity creation error: Resource entity creation failed: Cedar entity creation "
       "error: Invalid entity type '9x': "},
      {kAgent, R"(bad type::"a")", kResource, "{}",
       "Cedar entity creation error: Invalid action type 'bad type': "},
      {kAgent, kTool, kResource, R"(["not", "an", "object"])",
       "Cedar policy evaluation error: Context creation error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.principal) + " " + c.action + " " + c.resource);
    events();
    // events() was drained just before, so the following check counts only this evaluation's
    // lines.
    const std::string message = evaluate_error(c.principal, c.action, c.resource, c.context);
    EXPECT_TRUE(message.starts_with(c.prefix)) << message;
    EXPECT_GT(message.size(), c.prefix.size());
    // The first selection ran and logged its line; nothing after the failure did.
    const auto logged = events();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message(), "Selected 1 applicable policies out of 1 total policies");
  }
  // An action outside the schema is still evaluated: the request is not validated.
  EXPECT_EQ(evaluate(kAgent, "some_tool_name", kResource, "{}").decision, "Allow");
}

// Each request is decided for its own action, over more actions than a thread keeps the uids
// of, and over ids too long to be kept.
TEST_F(PolicyEngineTest, EachRequestIsDecidedForItsOwnAction) {
  // The long id is 305 characters. long_id + "y" shares its whole prefix, so reusing any cached
  // action would show up as a wrong Deny.
  const std::string long_id = "tool_" + std::string(300, 'x');
  add("all", "permit(principal, action, resource);");
  add("no_3", R"(forbid(principal, action == Action::"tool_3", resource);)");
  add("no_long", "forbid(principal, action == Action::\"" + long_id + "\", resource);");
  const std::string_view deny = "Deny";
  const std::string_view allow = "Allow";
  // Three rounds over 20 actions repeat every action many times. Each request is interleaved with
  // the two long ids, so a cached action from one request is always followed by a different one.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      const std::string id = "tool_" + std::to_string(i);
      // Only tool_3 meets the forbid no_3; every other tool_i is allowed by "all".
      EXPECT_EQ(evaluate(kAgent, id, kResource, "{}").decision, i == 3 ? deny : allow);
      EXPECT_EQ(evaluate(kAgent, long_id, kResource, "{}").decision, deny);
      EXPECT_EQ(evaluate(kAgent, long_id + "y", kResource, "{}").decision, allow);
    }
  }
}

// Entities are kept from one request to the next: a request whose entity inputs differ in any
// way that changes an attribute (value, JSON kind, how a set's strings split, the row a text
// sits in, the type the policies give a bare reference) must never see the entities of another.
TEST_F(PolicyEngineTest, EntitiesOfAnEarlierRequestServeOnlyTheSameInputs) {
  // The permit reads four principal attributes and one resource attribute. Each denied case
  // changes only one input that feeds them, so a reused entity set would wrongly Allow.
  add("all_four", R"(permit(principal is Agent, action, resource is Tool) when {
        principal.trust_level >= 4 && principal.capabilities.contains("admin") &&
        principal.name == "bob" && principal.provider == "p" && !resource.requires_approval };)");
  constexpr const char* kAllowed =
      R"({"agent_name":"bob","provider":"p","trust_level":5,"capabilities":["admin"]})";
  struct Case {
    const char* name;
    const char* principal;
    const char* context;
  };
  // For example, "text in another row" puts "bobp" in agent_name and no provider. The same
  // characters as "bob" then "p" now sit in one field, so the entity inputs must keep field
  // boundaries. "name from the id" drops agent_name, so the name falls back to "a1".
  const Case denied[] = {
      {"lower trust", "a1", R"({"agent_name":"bob","provider":"p","trust_level":3,"capabilities":["admin"]})"},
      {"trust as a string", "a1", R"({"agent_name":"bob","provider":"p","trust_level":"5","capabilities":["admin"]})"},
      {"set split otherwise", "a1", R"({"agent_name":"bob","provider":"p","trust_level":5,"capabilities":["ad","min"]})"},
      {"set with a non-string", "a1", R"({"agent_name":"bob","provider":"p","trust_level":5,"capabilities":[1,"admi"]})"},
      {"text in another row", "a1", R"({"agent_name":"bobp","trust_level":5,"capabilities":["admin"]})"},
      {"name from the id", "a1", R"({"provider":"p","trust_level":5,"capabilities":["admin"]})"},
      {"tool needs approval", "a1", R"({"agent_name":"bob","provider":"p","trust_level":5,"capabilities":["admin"],"requires_approval":true})"},
  };
  EXPECT_EQ(evaluate("a1", kTool, kResource, kAllowed).decision, "Allow");
  for (const Case& c : denied) {
    SCOPED_TRACE(c.name);
    // Each denied input is evaluated twice, so the second run meets whatever the first left
    // behind. kAllowed is then evaluated again to check its own entities still come back.
    EXPECT_EQ(evaluate(c.principal, kTool, kResource, c.context).decision, "Deny");
    EXPECT_EQ(evaluate(c.principal, kTool, kResource, c.context).decision, "Deny");
    EXPECT_EQ(evaluate("a1", kTool, kResource, kAllowed).decision, "Allow");
  }
  // The id alone tells apart two principals whose name falls back to it.
  constexpr const char* kNameless = R"({"provider":"p","trust_level":5,"capabilities":["admin"]})";
  // With no agent_name the name comes from the id: "bob" satisfies `principal.name == "bob"` and
  // "a1" does not.
  EXPECT_EQ(evaluate("bob", kTool, kResource, kNameless).decision, "Allow");
  EXPECT_EQ(evaluate("a1", kTool, kResource, kNameless).decision, "Deny");
  // The same inputs with the principal's type named rather than taken from the policy.
  EXPECT_EQ(evaluate(R"(Agent::"a1")", kTool, kResource, kAllowed).decision, "Allow");
  EXPECT_EQ(evaluate(R"(User::"a1")", kTool, kResource, kAllowed).decision, "Deny");
}

// Inserting kMaxEntries + 1 distinct keys must never leave more than kMaxEntries entries. The
// newest key must still be found, so a full cache makes room for it rather than refusing it.
TEST(EntityCacheTest, BoundedInEntriesAndKeySize) {
  EntityCache cache;
  auto entities = std::make_shared<const RequestEntities>();
  for (std::size_t i = 0; i <= EntityCache::kMaxEntries; ++i) {
    cache.insert("key " + std::to_string(i), entities);
    ASSERT_LE(cache.size(), EntityCache::kMaxEntries);
  }
  // The entry that found the cache full is kept.
  EXPECT_EQ(cache.find("key " + std::to_string(EntityCache::kMaxEntries)), entities);
  // A key one byte over kMaxKeyBytes is not stored, so a later lookup finds nothing.
  const std::string long_key(EntityCache::kMaxKeyBytes + 1, 'k');
  cache.insert(long_key, entities);
  EXPECT_EQ(cache.find(long_key), nullptr);
}

// Priorities rise with the conditions a policy needs: two conditions give 5, and one principal
// condition gives 2. The forbid sits at 3. needs_emergency and scoped rank with "two", in
// registration order.
TEST_F(PolicyEngineTest, SelectionConditionsAndPriorityOrder) {
  // Priorities 5, 2, 5; equal priorities keep registration order.
  const std::string five =
      "permit(principal, action, resource) when { principal.x == 1 && context.y >= 1 };";
  add("five_a", five);
  add("two", "permit(principal, action, resource) when { principal.x };");
  add("five_b", five);
  add("needs_emergency", "permit(principal, action, resource) when { context.emergency };");
  add("forbid_needs_z", "forbid(principal, action, resource) when { context.z };");
  add("scoped", "permit(principal, action, resource) when { resource == Tool::\"x\" };");
  // The analysis map is read directly to pin two priorities before the order checks.
  EXPECT_EQ(engine_->policy_analyses->value.find("two")->priority, 2u);
  EXPECT_EQ(engine_->policy_analyses->value.find("five_a")->priority, 5u);
  events();

  struct Case {
    const char* context;
    Strings selected;
  };
  // A key present with null counts as present. Without "emergency", needs_emergency drops out. A
  // non-object context drops every permit that needs a context key. The forbid stays in all three
  // cases though "z" is never given, so a missing context key never drops a forbid.
  const Case cases[] = {
      // Priority 2 (registration order), then the forbid's 3, then the two of 5.
      {R"({"y": null, "emergency": null})",
       {"two", "needs_emergency", "scoped", "forbid_needs_z", "five_a", "five_b"}},
      {R"({"y": 1})", {"two", "scoped", "forbid_needs_z", "five_a", "five_b"}},
      {R"("text")", {"two", "scoped", "forbid_needs_z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    // Each call logs exactly one selection line, with the total always 6.
    EXPECT_EQ(engine_->select_applicable_policies("a1", "read", "r", json(c.context)), c.selected);
    const auto logged = events();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message(), "Selected " + std::to_string(c.selected.size()) +
                                       " applicable policies out of 6 total policies");
  }
  // compare_policy_priority is true only when the first id ranks strictly before the second. Equal
  // priorities give false both ways. An unknown id ranks before a known one.
  EXPECT_TRUE(compare_policy_priority(engine_->policy_analyses->value, "two", "five_a"));
  EXPECT_FALSE(compare_policy_priority(engine_->policy_analyses->value, "five_a", "five_b"));
  EXPECT_TRUE(compare_policy_priority(engine_->policy_analyses->value, "unknown", "two"));
  EXPECT_FALSE(compare_policy_priority(engine_->policy_analyses->value, "two", "unknown"));
}

// The refused texts are an unterminated policy, an empty text, a template with a slot, and two
// policies in one text. Each must leave the three stores holding only "kept" and log nothing.
TEST_F(PolicyEngineTest, AddRefusesTextsThatAreNotOneStaticPolicy) {
  add("kept", "permit(principal, action, resource);");
  events();
  const char* texts[] = {
      "permit(principal, action, resource",
      "",
      "permit(principal == ?principal, action, resource);",
      "permit(principal, action, resource); forbid(principal, action, resource);",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto r = engine_->add_policy(make_policy("new", text));
    ASSERT_FALSE(r.has_value());
    const ApdpError& e = r.error();
    EXPECT_EQ(e.kind(), ApdpErrorKind::PolicySyntax);
    // The doubled "Policy syntax error: " prefix is part of the expected message: the outer error
    // wraps the parser's own text.
    EXPECT_TRUE(e.message().starts_with("Policy syntax error: Policy syntax error: "))
        << e.message();
    EXPECT_EQ(map_ids(*engine_), Strings{"kept"});
    EXPECT_EQ(analysis_ids(*engine_), Strings{"kept"});
    EXPECT_EQ(set_ids(*engine_), Strings{"kept"});
    EXPECT_TRUE(events().empty());
  }
}

// An inactive policy with an undeclared principal type and attribute is still accepted. It is
// stored unchanged in the record map, and its stored analysis equals a fresh analyze_policy of the
// same record.
TEST_F(PolicyEngineTest, AddStoresRecordAnalysisAndCedarPolicy) {
  Policy inactive = make_policy(
      "odd_names", "permit(principal is Spaceship, action, resource) when { principal.warp > 9 };");
  inactive.active = false;
  ASSERT_TRUE(engine_->add_policy(inactive).has_value());
  EXPECT_EQ(*engine_->policies->value.find("odd_names"), inactive);
  EXPECT_EQ(*engine_->policy_analyses->value.find("odd_names"), analyze_policy(inactive));
  EXPECT_EQ(set_ids(*engine_), Strings{"odd_names"});
  const auto logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::Info);
  EXPECT_EQ(logged[0].target, kTarget);
  EXPECT_EQ(logged[0].message(), "Added validated Cedar policy: odd_names");
}

// A second add of "p" as a forbid is refused at insertion into the Cedar set. The record, the
// analysis, the ids in all three stores and the set's permit effect must all stay exactly as
// before, with no log line.
TEST_F(PolicyEngineTest, DuplicateIdIsRefusedAndLeavesEverythingAsItWas) {
  add("p", "@enforcement_effect(\"observe\") permit(principal, action, resource);");
  add("q", "forbid(principal, action, resource) when { context.x };");
  const Policy first = *engine_->policies->value.find("p");
  const PolicyAnalysis first_analysis = *engine_->policy_analyses->value.find("p");
  events();

  auto r = engine_->add_policy(make_policy("p", "forbid(principal, action, resource);"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Policy syntax error: Failed to add policy to set: "))
      << r.error().message();
  EXPECT_EQ(*engine_->policies->value.find("p"), first);
  EXPECT_EQ(*engine_->policy_analyses->value.find("p"), first_analysis);
  EXPECT_EQ(map_ids(*engine_), (Strings{"p", "q"}));
  EXPECT_EQ(analysis_ids(*engine_), (Strings{"p", "q"}));
  EXPECT_EQ(set_ids(*engine_), (Strings{"p", "q"}));
  EXPECT_EQ(engine_->policy_set->value.find(cedar::PolicyId("p"))->effect(),
            cedar::Effect::kPermit);
  EXPECT_TRUE(events().empty());
}

// Holding a shared lock on the Cedar set blocks the add at the point where it needs the set
// exclusively. Meanwhile the maps are sampled under their own shared locks, so any write the add
// makes before reaching the set would be seen.
TEST_F(PolicyEngineTest, RefusedDuplicateNeverShowsInTheMaps) {
  add("guard", "forbid(principal, action, resource) when { context.risk > 5 };");
  const PolicyAnalysis guard = *engine_->policy_analyses->value.find("guard");
  const Policy record = *engine_->policies->value.find("guard");
  events();

  // A reader of the Cedar set holds it while a duplicate add runs: whatever the add writes
  // before it needs the set is what a concurrent evaluation would read.
  std::shared_lock reader(engine_->policy_set->mutex);
  auto adding = std::async(std::launch::async, [&] {
    return engine_->add_policy(make_policy("guard", "permit(principal, action, resource);"));
  });
  auto maps_unchanged = [&] {
    std::shared_lock analyses(engine_->policy_analyses->mutex);
    std::shared_lock policies(engine_->policies->mutex);
    return *engine_->policy_analyses->value.find("guard") == guard &&
           *engine_->policies->value.find("guard") == record;
  };
  // Until the add is over or has changed a map; an add that waits for the set has changed them.
  bool unchanged = true;
  // The loop stops when the add finishes or a sample shows a change. A change already observed is
  // kept by the final check, which also samples once more.
  while (unchanged && adding.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    unchanged = maps_unchanged();
  }
  EXPECT_TRUE(unchanged && maps_unchanged());
  // Releasing the reader lets the blocked add reach the set, see the duplicate and fail.
  reader.unlock();
  const auto r = adding.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Policy syntax error: Failed to add policy to set: duplicate policy id guard");
  // The analysis still marks "guard" as a forbid, not the permit the refused add carried.
  EXPECT_TRUE(engine_->policy_analyses->value.find("guard")->is_forbid);
  EXPECT_TRUE(events().empty());
}

// Two reader threads evaluate the guarded request in a loop while the main thread makes 100 rounds
// of changes. Each round tries a duplicate "guard" add that must fail, then adds and removes
// "extra". No reader may ever see an error or anything but Deny.
TEST_F(PolicyEngineTest, EvaluationsBesideAddsAndRemovesKeepTheGuard) {
  // The guard cannot be evaluated without "emergency", so only the fail-closed rule denies.
  add("allow_all", "permit(principal, action, resource);");
  add("guard", "forbid(principal, action, resource) when { context.emergency == true };");
  std::atomic<bool> done{false};
  std::atomic<int> allowed{0};
  std::atomic<int> evaluated{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      const boost::json::value context = json("{}");
      // Readers keep going until the writer is done and at least 50 evaluations have run in total,
      // so some evaluations always overlap the changes.
      while (!done.load() || evaluated.load() < 50) {
        auto r = engine_->evaluate(kAgent, kTool, kResource, context);
        const auto* result = r ? &*r : nullptr;
        // An evaluation error counts as allowed, so the test fails if an update ever makes
        // evaluation fail instead of deny.
        if (result == nullptr || result->decision != "Deny") allowed.fetch_add(1);
        evaluated.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    // The duplicate add must fail each time; a success would replace the guard with a permit.
    EXPECT_TRUE(!(engine_->add_policy(make_policy("guard", "permit(principal, action, resource);")))
                     .has_value());
    EXPECT_TRUE((engine_->add_policy(make_policy("extra", "permit(principal, action, resource);")))
                    .has_value());
    EXPECT_TRUE(engine_->remove_policy("extra").has_value());
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(allowed.load(), 0) << "of " << evaluated.load();
}

// Removing "b" takes it out of the record map, the analyses and the Cedar set, and keeps the
// others' order. It logs one Info line.
TEST_F(PolicyEngineTest, RemoveTakesThePolicyOutOfAllThree) {
  add("a", "permit(principal, action, resource);");
  add("b", "forbid(principal, action, resource) when { context.x };");
  add("c", "permit(principal, action == Action::\"read\", resource);");
  events();

  ASSERT_TRUE(engine_->remove_policy("b").has_value());
  EXPECT_EQ(map_ids(*engine_), (Strings{"a", "c"}));
  EXPECT_EQ(analysis_ids(*engine_), (Strings{"a", "c"}));
  EXPECT_EQ(set_ids(*engine_), (Strings{"a", "c"}));
  auto logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::Info);
  EXPECT_EQ(logged[0].message(), "Removed policy: b");

  // An absent id: nothing changes, the line is still logged.
  ASSERT_TRUE(engine_->remove_policy("zz").has_value());
  EXPECT_EQ(set_ids(*engine_), (Strings{"a", "c"}));
  logged = events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message(), "Removed policy: zz");

  // The removed id can be registered again.
  add("b", "permit(principal, action, resource);");
  EXPECT_EQ(set_ids(*engine_), (Strings{"a", "c", "b"}));
}

// A remove whose rebuild fails must put the extracted analysis back at its old position. It must
// also leave the record map and the set untouched and log nothing.
TEST_F(PolicyEngineTest, FailedRemoveRestoresTheAnalysisInPlace) {
  add("a", "permit(principal, action, resource);");
  add("b", "permit(principal, action, resource);");
  add("c", "permit(principal, action, resource);");
  // A stored record whose text no longer parses makes the rebuild fail.
  engine_->policies->value.insert_or_assign("c", make_policy("c", "permit(principal"));
  // A copy of the whole analysis map to compare the restored entry against.
  const auto analyses_before = engine_->policy_analyses->value;
  events();

  auto r = engine_->remove_policy("a");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Policy syntax error: Policy parse error: "));
  EXPECT_EQ(analysis_ids(*engine_), (Strings{"a", "b", "c"}));
  EXPECT_EQ(*engine_->policy_analyses->value.find("a"), *analyses_before.find("a"));
  EXPECT_EQ(map_ids(*engine_), (Strings{"a", "b", "c"}));
  EXPECT_EQ(set_ids(*engine_), (Strings{"a", "b", "c"}));
  EXPECT_TRUE(events().empty());
}

// A context given in parts is read exactly as the object it makes: the object's erase order
// (the last member moves into a freed place) decides which bad attribute Cedar names, a key
// added where one is kept keeps its place, and a one-member result can be an escape.
// A context given in parts must be read as the whole object it makes: the same error text (one
// that names `error`), or the same result.
template <class R>
void expect_same_evaluation(const R& from_whole, const R& from_parts, const char* error) {
  // Both paths must agree on success before anything else is compared.
  ASSERT_EQ(from_whole.has_value(), from_parts.has_value());
  // In the error case, both messages must be identical and contain the given fragment. Only the
  // fragment is checked, because the rest of the message detail is Cedar's.
  if (error != nullptr) {
    ASSERT_FALSE(from_parts.has_value());
    const std::string message = from_parts.error().message();
    EXPECT_EQ(message, from_whole.error().message());
    EXPECT_NE(message.find(error), std::string::npos) << message;
    return;
  }
  ASSERT_TRUE(from_parts.has_value()) << from_parts.error().message();
  const auto& w = from_whole.value();
  const auto& p = from_parts.value();
  EXPECT_EQ(p.decision, w.decision);
  EXPECT_EQ(p.applicable_policies, w.applicable_policies);
  EXPECT_EQ(p.satisfied_forbids, w.satisfied_forbids);
  EXPECT_EQ(p.errored_forbids, w.errored_forbids);
  EXPECT_EQ(p.permit_satisfied, w.permit_satisfied);
  EXPECT_EQ(p.principal_type, w.principal_type);
}

// ContextParts gives a base object, keys to drop and an added object. The whole object is built
// the same way: erase the dropped keys, then assign the added members, so an added key overwrites
// one already kept.
TEST_F(PolicyEngineTest, ContextInPartsReadsAsTheObjectItMakes) {
  add("p", R"(permit(principal, action, resource) when { context.ok == 1 };)");
  add("f", R"(forbid(principal, action, resource) when { context.flag == "x" };)");
  struct Case {
    const char* name;
    const char* base;
    std::vector<std::string_view> dropped;
    const char* added;
    const char* error;  // expected, or null
  };
  // Worked example for the erase-order case: base `execution_id, bad1, ok, bad2`. Erasing
  // execution_id moves bad2 into slot 0, giving `bad2, bad1, ok`, so Cedar meets and names bad2
  // first. The large cases repeat this with more members.
  const Case cases[] = {
      {"plain", R"({"ok":1,"flag":"y"})", {}, R"({})", nullptr},
      {"dropped and added", R"({"ok":1,"flag":"x","e":2})", {"flag"}, R"({"e2":3})", nullptr},
      {"added over a kept key", R"({"ok":2,"flag":"y"})", {}, R"({"ok":1})", nullptr},
      {"added over a dropped key", R"({"flag":"y","ok":2})", {"ok"}, R"({"ok":1})", nullptr},
      {"absent dropped key", R"({"ok":1})", {"nope"}, R"({"flag":"x"})", nullptr},
      {"erase order names the bad one", R"({"execution_id":"x","bad1":null,"ok":1,"bad2":1.5})",
       {"execution_id"}, R"({})",
       "Context creation error: context: in attribute `bad2`: "},
      {"bad added member", R"({"ok":1})", {}, R"({"late":2.5})",
       "Context creation error: context: in attribute `late`: "},
      {"one member left is an escape", R"({"__entity":{"type":"User","id":"a"},"e":1})", {"e"},
       R"({})", "Context creation error: context must be a record"},
      {"large, erase order names the bad one",
       R"({"execution_id":"x","bad1":null,"ok":1,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"bad2":1.5})",
       {"execution_id"}, R"({})", "Context creation error: context: in attribute `bad2`: "},
      {"large, nothing dropped present",
       R"({"ok":1,"flag":"x","k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15})",
       {"nope", "other"}, R"({"e2":3})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parsed values outlive both evaluations, since ContextParts refers to their objects.
    const boost::json::value base = json(c.base);
    const boost::json::value added = json(c.added);
    boost::json::object whole = base.get_object();
    for (std::string_view key : c.dropped) whole.erase(key);
    for (const auto& m : added.get_object()) whole[m.key()] = m.value();
    // The whole object is evaluated as a plain JSON value, giving the reference result for the
    // parts to match.
    auto from_whole =
        engine_->evaluate(kAgent, kTool, kResource, boost::json::value(whole));
    auto from_parts = engine_->evaluate(
        kAgent, kTool, kResource,
        PolicyEngine::ContextParts{base.get_object(), c.dropped, added.get_object()});
    expect_same_evaluation(from_whole, from_parts, c.error);
  }
  // The cases reach each outcome: an allow, a deny by the forbid, a fail-closed deny.
  auto decided = [&](const char* base, std::vector<std::string_view> dropped, const char* added) {
    const boost::json::value b = json(base);
    const boost::json::value a = json(added);
    auto r = engine_->evaluate(kAgent, kTool, kResource,
                               PolicyEngine::ContextParts{b.get_object(), dropped, a.get_object()});
    return r.value();
  };
  // The added "ok" replaces the base's 2, so the permit holds.
  EXPECT_EQ(decided(R"({"ok":2,"flag":"y"})", {}, R"({"ok":1})").decision, Decision::Allow);
  // Dropping an absent key changes nothing, and the added flag "x" makes the forbid hold.
  EXPECT_EQ(decided(R"({"ok":1})", {"nope"}, R"({"flag":"x"})").satisfied_forbids,
            Strings{"f"});
  // The dropped flag leaves the forbid without its attribute, so it errors and is reported.
  EXPECT_EQ(decided(R"({"ok":1,"flag":"x","e":2})", {"flag"}, R"({"e2":3})").errored_forbids,
            Strings{"f"});
}

// Members added in Cedar form read as the object with their JSON: a record given without its
// JSON still counts as present for a policy that requires it, a scalar's JSON still feeds the
// entity attributes, a kept key keeps its place (which decides the bad attribute named), and a
// one-member context is still read as the object would be.
TEST_F(PolicyEngineTest, AddedMembersInCedarFormReadAsTheObject) {
  // Three policies check three paths: a required record in the context, an Agent attribute fed
  // from a context scalar, and a context forbid.
  add("needs-rec", R"(permit(principal, action, resource) when { context.rec.k == 1 };)");
  add("admin", R"(forbid(principal, action, resource) when { principal.authority_class == "Admin" };)");
  add("flag", R"(forbid(principal, action, resource) when { context.flag == "x" };)");
  struct Case {
    const char* name;
    const char* base;
    std::vector<std::string_view> dropped;
    // Each AddedMember gives a key, the member's JSON or null, and a Cedar field.
    const char* more;  // each member given in Cedar form; "rec*" keys without their JSON
    const char* error;  // expected, or null
  };
  const Case cases[] = {
      {"record without JSON", R"({"flag":"y"})", {}, R"({"rec":{"k":1}})", nullptr},
      {"record over a dropped key", R"({"rec":2,"flag":"y"})", {"rec"}, R"({"rec":{"k":1}})",
       nullptr},
      {"scalar feeds an attribute", R"({"flag":"y"})", {}, R"({"rec":{"k":1},"authority_class":"Admin"})",
       nullptr},
      {"scalar over a kept key", R"({"flag":"y","bad":1.5})", {},
       R"({"flag":"x","rec":{"k":1}})", "Context creation error: context: in attribute `bad`: "},
      {"bad base member named first", R"({"bad1":null,"ok":1,"bad2":1.5})", {"ok"},
       R"({"rec":{"k":2}})", "Context creation error: context: in attribute `bad1`: "},
      {"one scalar member", R"({"x":1})", {"x"}, R"({"__expr":"e"})",
       "Context creation error: context: "},
      {"one record member", R"({})", {}, R"({"rec":{"k":1}})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const boost::json::value base = json(c.base);
    const boost::json::value more = json(c.more);
    std::vector<cedar::Record::Field> fields;
    // Reserving the full size keeps the vector from reallocating. Otherwise the `&fields.back()`
    // pointers stored in members would dangle after a later emplace_back.
    fields.reserve(more.get_object().size());
    std::vector<PolicyEngine::AddedMember> members;
    boost::json::object whole = base.get_object();
    for (std::string_view key : c.dropped) whole.erase(key);
    for (const auto& m : more.get_object()) {
      const std::string_view key(m.key().data(), m.key().size());
      fields.emplace_back(cedar::Str(key), cedar::value_from_json(m.value()).value());
      // Members whose key starts with "rec" pass a null JSON pointer, so the engine has only their
      // Cedar value. Every other member passes both.
      const bool record = key.rfind("rec", 0) == 0;
      members.push_back({key, record ? nullptr : &m.value(), &fields.back()});
      // The whole object still gets every member's JSON, so the two paths differ only in how the
      // members are given.
      whole[m.key()] = m.value();
    }
    // An empty added object, so every addition comes through members.
    const boost::json::object none;
    auto from_whole = engine_->evaluate(kAgent, kTool, kResource, boost::json::value(whole));
    auto from_parts = engine_->evaluate(
        kAgent, kTool, kResource,
        PolicyEngine::ContextParts{base.get_object(), c.dropped, none, members});
    expect_same_evaluation(from_whole, from_parts, c.error);
    // Later checks need a successful parts evaluation; error cases were fully compared above.
    if (c.error != nullptr || !from_parts) continue;
    const auto& p = from_parts.value();
    // The cases reach both outcomes of the required record and of the attribute.
    if (std::string_view(c.name) == "record without JSON") {
      EXPECT_EQ(p.decision, Decision::Allow);
      EXPECT_EQ(p.applicable_policies, (Strings{"needs-rec", "admin", "flag"}));
    }
    // authority_class "Admin" from a scalar member reaches the Agent entity, so the admin forbid
    // holds.
    if (std::string_view(c.name) == "scalar feeds an attribute") {
      EXPECT_EQ(p.satisfied_forbids, Strings{"admin"});
    }
  }
}

}  // namespace
}  // namespace qv::engine::policy
