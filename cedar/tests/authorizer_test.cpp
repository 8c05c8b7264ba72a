// Authorization decisions, diagnostics, and the scope index that picks candidate policies.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cedar/tests/test_util.h"

namespace cedar {
namespace {

// A parse failure is recorded as a non-fatal test failure. An empty set is returned, so the case
// still runs and expects deny.
PolicySet policies(const std::string& text) {
  auto set = parse_policy_set(text);
  EXPECT_TRUE(set) << set.error().to_string();
  return set ? std::move(*set) : PolicySet{};
}

// Keeps the order of the ids, so comparisons against the expected lists also check their order.
std::vector<std::string> ids(const std::vector<PolicyId>& v) {
  std::vector<std::string> out;
  for (const auto& id : v) out.push_back(id.str());
  return out;
}

// determining holds the expected ids, in position order, of the policies that decided the outcome.
// errors holds the ids of policies whose evaluation failed.
struct Scenario {
  std::string name;
  std::string text;
  Decision decision;
  std::vector<std::string> determining;
  std::vector<std::string> errors;
};

// Each case is parsed into a fresh set, so policy ids are positions in that text (policy0,
// policy1, ...). The expectations depend on the sample request and entities from test_util.
TEST(Authorizer, Decisions) {
  const std::vector<Scenario> cases = {
      {"no policies: deny", "", Decision::kDeny, {}, {}},
      {"matching permit",
       "permit(principal == User::\"alice\", action, resource);",
       Decision::kAllow,
       {"policy0"},
       {}},
      {"permit for someone else",
       "permit(principal == User::\"bob\", action, resource);",
       Decision::kDeny,
       {},
       {}},
      {"forbid overrides permit",
       "permit(principal, action, resource);\nforbid(principal in Group::\"all\", action, "
       "resource);\npermit(principal, action == Action::\"view\", resource);",
       Decision::kDeny,
       {"policy1"},
       {}},
      {"all satisfied permits are determining",
       "permit(principal, action in Action::\"read\", resource);\n"
       "permit(principal, action, resource in Album::\"trip\");\n"
       "permit(principal, action, resource) when { false };",
       Decision::kAllow,
       {"policy0", "policy1"},
       {}},
      {"failing permit is skipped and reported",
       "permit(principal, action, resource) when { principal.nope };\n"
       "permit(principal, action, resource) when { principal.age >= 21 };",
       Decision::kAllow,
       {"policy1"},
       {"policy0"}},
      {"failing forbid does not deny",
       "forbid(principal, action, resource) when { context.n + \"x\" == 1 };\n"
       "permit(principal, action, resource);",
       Decision::kAllow,
       {"policy1"},
       {"policy0"}},
      {"only errors: deny with diagnostics",
       "permit(principal, action, resource) when { 1 };\n"
       "forbid(principal, action, resource) unless { \"x\" };",
       Decision::kDeny,
       {},
       {"policy0", "policy1"}},
      {"conditions stop at the first failing clause",
       "permit(principal, action, resource) when { false } when { principal.nope };",
       Decision::kDeny,
       {},
       {}},
      {"unless must be false",
       "permit(principal, action, resource) unless { principal.age < 18 };",
       Decision::kAllow,
       {"policy0"},
       {}},
      {"scope mismatch skips conditions",
       "permit(principal, action == Action::\"edit\", resource) when { principal.nope };",
       Decision::kDeny,
       {},
       {}},
      {"is scope",
       "permit(principal is User, action, resource is Photo in Album::\"trip\");\n"
       "permit(principal is Group, action, resource);",
       Decision::kAllow,
       {"policy0"},
       {}},
      {"action list scope",
       "permit(principal, action in [Action::\"edit\", Action::\"read\"], resource);",
       Decision::kAllow,
       {"policy0"},
       {}},
      {"context condition",
       "permit(principal, action, resource) when { context.mcp.tool == \"search\" && "
       "context.role.contains(\"admin\") };",
       Decision::kAllow,
       {"policy0"},
       {}},
      {"templates never apply",
       "permit(principal == ?principal, action, resource);",
       Decision::kDeny,
       {},
       {}},
  };
  Entities entities = testing::sample_entities();
  Request request = testing::sample_request();
  // Cases share the request and entities but nothing else, so one case's policies never affect
  // another's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicySet set = policies(c.text);
    Response r = is_authorized(request, set, entities);
    EXPECT_EQ(r.decision, c.decision);
    EXPECT_EQ(ids(r.determining), c.determining);
    std::vector<std::string> errs;
    for (const auto& e : r.errors) {
      // Every reported error must say something, not only name the policy.
      errs.push_back(e.policy.str());
      EXPECT_FALSE(e.message.empty());
    }
    EXPECT_EQ(errs, c.errors);
  }
}

TEST(Authorizer, RequestForUnknownEntities) {
  // The request names entities absent from sample_entities, so only equality scopes can match
  // them. `in Group::"all"` fails because there is no hierarchy to follow. `principal.age` is the
  // only condition the test expects to fail, so policy3 alone is reported.
  PolicySet set = policies(
      "permit(principal == User::\"ghost\", action, resource);\n"
      "permit(principal in Group::\"all\", action, resource);\n"
      "forbid(principal, action, resource) when { principal has age };\n"
      "permit(principal, action, resource) when { principal.age > 1 };");
  Request r{EntityUID("User", "ghost"), EntityUID("Action", "none"), EntityUID("X", "y"), {}};
  Response resp = is_authorized(r, set, testing::sample_entities());
  EXPECT_EQ(resp.decision, Decision::kAllow);
  EXPECT_EQ(ids(resp.determining), std::vector<std::string>{"policy0"});
  ASSERT_EQ(resp.errors.size(), 1u);
  EXPECT_EQ(resp.errors[0].policy.str(), "policy3");
}

// The index must never lose a policy: compare with checking every policy's scope directly.
TEST(Authorizer, IndexAgreesWithFullScan) {
  // A fixed seed makes the 400 generated policies the same on every run.
  std::mt19937 rng(7);
  const std::vector<std::string> users = {"User::\"u0\"", "User::\"u1\"", "User::\"u2\"",
                                          "Group::\"g0\"", "Group::\"g1\""};
  const std::vector<std::string> res = {"Doc::\"d0\"", "Doc::\"d1\"", "Folder::\"f0\""};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  std::string text;
  // The mix of scopes fills every kind of bucket. `principal is User` and `resource` fall through
  // to the action or unindexed filing, and `action in []` is filed nowhere.
  for (int i = 0; i < 400; ++i) {
    std::string p, r;
    switch (rng() % 5) {
      case 0:
        p = "principal";
        break;
      case 1:
        p = "principal == " + pick(users);
        break;
      case 2:
        p = "principal in " + pick(users);
        break;
      case 3:
        p = "principal is User";
        break;
      default:
        p = "principal is User in " + pick(users);
        break;
    }
    switch (rng() % 4) {
      case 0:
        r = "resource";
        break;
      case 1:
        r = "resource == " + pick(res);
        break;
      case 2:
        r = "resource in " + pick(res);
        break;
      default:
        r = "resource is Doc in " + pick(res);
        break;
    }
    const std::vector<std::string> actions = {
        "action", "action == Action::\"a\"", "action in Action::\"grp\"",
        "action in [Action::\"a\", Action::\"b\"]", "action in []"};
    // About one policy in three is a forbid, so forbid-overrides is exercised often.
    text += std::string(rng() % 3 == 0 ? "forbid" : "permit") + "(" + p + ", " + pick(actions) +
            ", " + r + ")";
    // Half the policies get a condition on context.k with a value 0 to 2, the same range as k % 3
    // below.
    if (rng() % 2) text += " when { context.k == " + std::to_string(rng() % 3) + " }";
    text += ";\n";
  }
  PolicySet set = policies(text);
  // u0 reaches Group::"g1" only through Group::"g0", so a policy filed under g1 has to be found
  // for u0 through its ancestors. Group::"top" is a parent that is never defined.
  auto entities = Entities::create({
      Entity(EntityUID("User", "u0"), {}, {EntityUID("Group", "g0")}),
      Entity(EntityUID("User", "u1"), {}, {EntityUID("Group", "g1")}),
      Entity(EntityUID("Group", "g0"), {}, {EntityUID("Group", "g1")}),
      Entity(EntityUID("Group", "g1"), {}, {EntityUID("Group", "top")}),  // absent parent
      Entity(EntityUID("Doc", "d0"), {}, {EntityUID("Folder", "f0")}),
      Entity(EntityUID("Action", "a"), {}, {EntityUID("Action", "grp")}),
      Entity(EntityUID("Action", "c"), {}, {EntityUID("Action", "grp")}),
  });
  ASSERT_TRUE(entities);
  // User::"u2" and User::"zz" have no entity, so for them only the uid itself can be looked up in
  // the index.
  const std::vector<EntityUID> principals = {EntityUID("User", "u0"), EntityUID("User", "u1"),
                                             EntityUID("User", "u2"), EntityUID("Group", "g0"),
                                             EntityUID("User", "zz")};
  const std::vector<EntityUID> resources = {EntityUID("Doc", "d0"), EntityUID("Doc", "d1"),
                                            EntityUID("Folder", "f0")};
  for (const auto& pr : principals) {
    for (const auto& rs : resources) {
      // k runs through all nine pairs of action letter "abc"[k / 3] and context value k % 3. For
      // example, k = 4 gives Action::"b" with k = 1. Action::"c" reaches "grp" through the
      // hierarchy, and "b" does not.
      for (int k = 0; k < 9; ++k) {
        Request req{pr, EntityUID("Action", std::string(1, "abc"[k / 3])), rs,
                    Record{{"k", Value(k % 3)}}};
        std::vector<std::string> permits, forbids;
        // The reference result comes from checking every policy's scope and conditions directly,
        // without the index.
        for (const auto& pol : set.policies()) {
          if (!pol->scope_matches(req, *entities)) continue;
          auto held = Evaluator(req, *entities).conditions_hold(*pol);
          // context.k is always present and an integer, so no condition should fail with an error.
          ASSERT_TRUE(held);
          if (*held)
            (pol->effect() == Effect::kForbid ? forbids : permits).push_back(pol->id().str());
        }
        Response resp = is_authorized(req, set, *entities);
        SCOPED_TRACE(pr.to_string() + " " + rs.to_string() + " k=" + std::to_string(k));
        // permit_satisfied reports whether any permit held, even when a forbid wins.
        EXPECT_EQ(resp.permit_satisfied, !permits.empty());
        // Compared as ordered lists: forbids when any forbid held, otherwise permits. Both sides
        // follow policy position.
        if (!forbids.empty()) {
          EXPECT_EQ(resp.decision, Decision::kDeny);
          EXPECT_EQ(ids(resp.determining), forbids);
        } else {
          EXPECT_EQ(resp.decision, permits.empty() ? Decision::kDeny : Decision::kAllow);
          EXPECT_EQ(ids(resp.determining), permits);
        }
      }
    }
  }
}

TEST(Authorizer, LinkedTemplatesActLikeStaticPolicies) {
  // The template is kept in templates(), not policies(). Linking it twice with different groups
  // shows that only the binding the sample request falls under (l0) decides.
  auto set = parse_policy_set(
      "permit(principal in ?principal, action, resource is Photo in ?resource) "
      "when { principal.age >= 18 };");
  ASSERT_TRUE(set);
  const Policy& tmpl = *set->templates()[0];
  PolicySet linked;
  auto ok = tmpl.link(PolicyId("l0"), EntityUID("Group", "all"), EntityUID("Album", "trip"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->is_template());
  EXPECT_EQ(*ok->principal_scope().entity, EntityUID("Group", "all"));
  // add accepts the linked copy because its slots are cleared, making it static.
  ASSERT_TRUE(linked.add(*ok));
  auto other = tmpl.link(PolicyId("l1"), EntityUID("Group", "none"), EntityUID("Album", "trip"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(linked.add(*other));
  Response r = is_authorized(testing::sample_request(), linked, testing::sample_entities());
  EXPECT_EQ(r.decision, Decision::kAllow);
  EXPECT_EQ(ids(r.determining), std::vector<std::string>{"l0"});

  // Refused because the template uses ?principal but no value was given for it.
  EXPECT_FALSE(tmpl.link(PolicyId("x"), std::nullopt, EntityUID("Album", "trip")));
  auto only_principal = parse_policies("permit(principal == ?principal, action, resource);");
  ASSERT_TRUE(only_principal);
  // Refused because this template has no ?resource slot, yet a resource value was given.
  EXPECT_FALSE((*only_principal)[0].link(PolicyId("x"), EntityUID("U", "a"), EntityUID("R", "r")));
  EXPECT_TRUE((*only_principal)[0].link(PolicyId("x"), EntityUID("U", "a"), std::nullopt));
  // A linked policy is no longer a template, so linking it again is refused.
  EXPECT_FALSE(ok->link(PolicyId("again"), EntityUID("U", "a"), EntityUID("R", "r")));
}

TEST(Entities, AncestorsAreTransitiveAndBadSetsRefused) {
  // Parents may be absent from the set (B::"absent"), and descent is checked across several
  // levels, from A::"1" to A::"3".
  auto e = Entities::create({
      Entity(EntityUID("A", "1"), {}, {EntityUID("A", "2")}),
      Entity(EntityUID("A", "2"), {}, {EntityUID("A", "3"), EntityUID("B", "absent")}),
      Entity(EntityUID("A", "3"), {}, {EntityUID("B", "absent")}),
  });
  ASSERT_TRUE(e) << e.error();
  EXPECT_TRUE(e->is_descendant(EntityUID("A", "1"), EntityUID("A", "3")));
  EXPECT_TRUE(e->is_descendant(EntityUID("A", "1"), EntityUID("B", "absent")));
  EXPECT_FALSE(e->is_descendant(EntityUID("A", "3"), EntityUID("A", "1")));
  EXPECT_FALSE(e->is_descendant(EntityUID("B", "absent"), EntityUID("A", "3")));

  // Sets that must be refused: a duplicate uid, cycles (including an entity that is its own parent
  // and a loop not reachable from the first entity), and an action entity with a parent of another
  // type. In the namespaced case only one of its two parents is of another type.
  const std::vector<std::pair<std::string, std::vector<Entity>>> refused = {
      {"duplicate uid", {Entity(EntityUID("A", "1")), Entity(EntityUID("A", "1"))}},
      {"cycle",
       {Entity(EntityUID("A", "a"), {}, {EntityUID("A", "b")}),
        Entity(EntityUID("A", "b"), {}, {EntityUID("A", "a")})}},
      {"own parent", {Entity(EntityUID("User", "a"), {}, {EntityUID("User", "a")})}},
      {"cycle away from the root",
       {Entity(EntityUID("A", "root"), {}, {EntityUID("A", "x")}),
        Entity(EntityUID("A", "x"), {}, {EntityUID("A", "y")}),
        Entity(EntityUID("A", "y"), {}, {EntityUID("A", "z")}),
        Entity(EntityUID("A", "z"), {}, {EntityUID("A", "x")})}},
      {"action in a group", {Entity(EntityUID("Action", "view"), {}, {EntityUID("Group", "g")})}},
      {"namespaced action in a group",
       {Entity(EntityUID("NS::Action", "view"), {}, {EntityUID("Action", "all"), EntityUID("G", "g")})}},
  };
  for (const auto& [name, entities] : refused) {
    auto bad = Entities::create(entities);
    EXPECT_FALSE(bad) << name;
    // error() is read only when creation failed, and it must then carry a message.
    if (!bad) {
      EXPECT_FALSE(bad.error().empty()) << name;
    }
  }
}

}  // namespace
}  // namespace cedar
