/*
 * Tests for the delegation chain code. check_delegation_chain walks a chain using a fixed clock
 * and a maximum depth, and reports errors, warnings, depth and the scope folded over all links.
 * validate_delegation_chain reads a request's JSON. It returns monostate when there is no chain,
 * turns reader failures into invalid-request errors, and otherwise returns a result and logs three
 * events. The helpers build a well-formed chain rooted at user u1, so each case changes only the
 * one thing it tests.
 */
#include "engine/auth/delegation/chain.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "engine/tests/log_capture.h"

namespace qv::engine::delegation {
namespace {

using Kind = IntentCategory::Kind;
using Strings = std::vector<std::string>;

// A fixed instant passed as the clock, so expiry checks give the same answer on every run.
const UtcTime kNow{1'800'000'000, 0};
UtcTime fixed_now() {
  return kNow;
}

// The link has no idp and a default scope. The delegator type is "Agent" unless the caller passes
// another.
DelegationLink link(std::string from, std::string to, std::string from_type = "Agent") {
  DelegationLink l;
  l.delegator = PrincipalRef{std::move(from_type), std::move(from), std::nullopt};
  l.delegate = PrincipalRef{"Agent", std::move(to), std::nullopt};
  return l;
}

// Builds u1 -> a0 -> a1 -> ... with the first delegator typed "User" and matching root_user.id.
// For example, chain_of(2) gives u1->a0 and a0->a1. The root token lasts an hour past kNow and the
// chain has no expires_at, so the result is valid unless a case changes it.
DelegationChain chain_of(std::size_t links) {
  DelegationChain c;
  c.chain_id = "chain-1";
  c.root_user.id = "u1";
  c.root_user.idp = "idp";
  c.root_user.token_expires_at = add_seconds(kNow, 3600);
  std::string from = "u1";
  for (std::size_t i = 0; i < links; ++i) {
    const std::string to = "a" + std::to_string(i);
    c.delegations.push_back(link(from, to, i == 0 ? "User" : "Agent"));
    from = to;
  }
  return c;
}

// Expected errors and warnings are compared as whole vectors, so their order and count matter.
struct WalkCase {
  const char* name;
  DelegationChain chain;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// The cases fix the order of checks: depth comes before expiry, then the root token, then the
// first delegator, then each link. The walk stops at the first error, but warnings raised before
// that error are kept.
TEST(DelegationChainWalkTest, ChecksInOrderAndStopAtFirstFailure) {
  // Takes the chain by value and returns the mutated copy, so each case starts from its own fresh
  // chain_of result.
  auto with = [](DelegationChain c, auto f) {
    f(c);
    return c;
  };
  const std::vector<WalkCase> cases = {
      {"five links pass", chain_of(5), {}, {}},
      {"no links pass", chain_of(0), {}, {}},
      {"too deep wins over expiry",
       with(chain_of(6), [](auto& c) { c.expires_at = add_seconds(kNow, -1); }),
       {"Delegation chain depth 6 exceeds maximum 5"},
       {}},
      {"expiry at now passes", with(chain_of(1), [](auto& c) { c.expires_at = kNow; }), {}, {}},
      {"chain expired",
       with(chain_of(1), [](auto& c) { c.expires_at = add_seconds(kNow, -1); }),
       {"Delegation chain has expired"},
       {}},
      {"root token expired",
       with(chain_of(1), [](auto& c) { c.root_user.token_expires_at = add_seconds(kNow, -1); }),
       {"Root user token has expired"},
       {}},
      {"first delegator lower-case user",
       with(chain_of(1), [](auto& c) { c.delegations[0].delegator.principal_type = "user"; }),
       {"First delegation must be from the authenticated user"},
       {}},
      {"first delegator other user",
       with(chain_of(1), [](auto& c) { c.delegations[0].delegator.id = "u2"; }),
       {"First delegation must be from the authenticated user"},
       {}},
      {"broken chain",
       with(chain_of(2),
            [](auto& c) {
              // Renaming both ends of the join makes the continuity check at link 1 fail, and the
              // error names both ids.
              c.delegations[0].delegate.id = "c";
              c.delegations[1].delegator.id = "b";
            }),
       {"Chain broken at link 1: delegator 'b' doesn't match previous delegate 'c'"},
       {}},
      {"self delegation then expired link",
       with(chain_of(2),
            [](auto& c) {
              // Link 0 becomes u1->u1, which only warns. Link 1 still joins on u1, but its
              // valid_until is one second before kNow, so link 1 fails. The appended a1->a1 link
              // would warn again, but the walk has already stopped.
              c.delegations[0].delegate.id = "u1";
              c.delegations[1].delegator.id = "u1";
              c.delegations[1].scope.valid_until = add_seconds(kNow, -1);
              // A later self-delegation is never reached.
              c.delegations.push_back(link("a1", "a1"));
            }),
       {"Delegation link 1 has expired"},
       {"Link 0 is a self-delegation (delegator == delegate)"}},
      {"widening link",
       with(chain_of(2),
            [](auto& c) {
              // Link 1 adds "write", which link 0 never held, so the subset check fails at link 1.
              c.delegations[0].scope.allowed_actions = {"read"};
              c.delegations[1].scope.allowed_actions = {"read", "write"};
            }),
       {"Delegation link 1 attempts to expand scope beyond parent"},
       {}},
  };
  // Every case is checked against the default maximum depth, which the error text shows to be 5.
  for (const auto& c : cases) {
    const auto r = check_delegation_chain(kDefaultMaxDelegationDepth, c.chain, fixed_now);
    EXPECT_EQ(r.errors, c.errors) << c.name;
    EXPECT_EQ(r.warnings, c.warnings) << c.name;
    EXPECT_EQ(r.is_valid, c.errors.empty()) << c.name;
    // Depth is the link count even when the walk stops early; the six-link case reports 6.
    EXPECT_EQ(r.depth, c.chain.delegations.size()) << c.name;
    // A scope is produced only for a valid chain with at least one link. A chain with no links is
    // valid but has no effective scope.
    EXPECT_EQ(r.effective_scope.has_value(), c.errors.empty() && !c.chain.delegations.empty())
        << c.name;
  }
}

// Each field folds by intersection. Actions: {read,write} and {write} give {write}. Resources:
// doc::* narrows to doc::a and doc::b. Intents: link 0 leaves them unrestricted, so link 1's
// Research is taken. max_actions: only link 0 sets 10, and it carries through.
TEST(DelegationChainWalkTest, EffectiveScopeFoldsLinks) {
  DelegationChain c = chain_of(2);
  DelegationScope& s0 = c.delegations[0].scope;
  DelegationScope& s1 = c.delegations[1].scope;
  s0.allowed_actions = {"read", "write"};
  s1.allowed_actions = {"write"};
  s0.allowed_resources = {"doc::*"};
  s1.allowed_resources = {"doc::a", "doc::b"};
  s1.allowed_intents = {Kind::Research};
  s0.max_actions = 10;
  const auto r = check_delegation_chain(5, c, fixed_now);
  ASSERT_TRUE(r.is_valid);
  ASSERT_TRUE(r.effective_scope);
  EXPECT_EQ(r.effective_scope->allowed_actions, std::vector<std::string>{"write"});
  EXPECT_EQ(r.effective_scope->allowed_resources, (std::vector<std::string>{"doc::a", "doc::b"}));
  EXPECT_EQ(r.effective_scope->allowed_intents, std::vector<IntentCategory>{Kind::Research});
  EXPECT_EQ(r.effective_scope->max_actions, std::optional<uint32_t>(10));

  // With a single link there is nothing to fold, so the effective scope equals that link's scope,
  // custom intent included.
  DelegationChain one = chain_of(1);
  one.delegations[0].scope.allowed_intents = {IntentCategory::custom("ops")};
  one.delegations[0].scope.max_actions = 3;
  const auto single = check_delegation_chain(5, one, fixed_now);
  ASSERT_TRUE(single.effective_scope);
  EXPECT_EQ(*single.effective_scope, one.delegations[0].scope);
}

// Repeated resource entries in every hop of a deep chain leave one entry, not one per
// combination of repeats (which would grow as the power of the chain's depth).
TEST(DelegationChainWalkTest, RepeatedResourcesDoNotMultiply) {
  // Each later hop narrows x::* to x::a. Every x::a fits under the hop before it, so the chain
  // stays valid through all five hops.
  DelegationChain c = chain_of(5);
  c.delegations[0].scope.allowed_resources = Strings(8, "x::*");
  for (std::size_t i = 1; i < 5; ++i) c.delegations[i].scope.allowed_resources = Strings(8, "x::a");
  const auto r = check_delegation_chain(5, c, fixed_now);
  ASSERT_TRUE(r.is_valid) << r.errors.front();
  ASSERT_TRUE(r.effective_scope);
  EXPECT_EQ(r.effective_scope->allowed_resources, Strings{"x::a"});
}

// A hop that leaves its lists empty must not let a later hop pick entries its grantor never held.
TEST(DelegationChainWalkTest, UnrestrictedMiddleHopCannotReopenScope) {
  // Link 1 is left with empty lists. An empty child list counts as unrestricted, and an
  // unrestricted child never fits under link 0's {read}. So the error names link 1, and link 2 is
  // never compared.
  DelegationChain c = chain_of(3);
  c.delegations[0].scope.allowed_actions = {"read"};
  c.delegations[2].scope.allowed_actions = {"write"};
  const auto r = check_delegation_chain(5, c, fixed_now);
  EXPECT_FALSE(r.is_valid);
  EXPECT_EQ(r.errors,
            std::vector<std::string>{"Delegation link 1 attempts to expand scope beyond parent"});
}

// A top-level value that is not an object, or a delegation_chain that is absent or null, means
// there is nothing to validate. This is monostate, not an error.
TEST(ValidateDelegationChainTest, NoChainGivesNone) {
  for (const char* text : {"{}", "{\"delegation_chain\":null}", "[1]", "null", "\"x\""}) {
    const auto outcome = validate_delegation_chain(5, boost::json::parse(text));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(outcome)) << text;
  }
}

}  // namespace
}  // namespace qv::engine::delegation

namespace qv::engine::delegation {
namespace {

// A root user whose token expires far in the future, so the reader cases never hit expiry.
constexpr const char* kRoot =
    R"({"id":"u1","idp":"idp","token_expires_at":"2999-01-01T00:00:00Z"})";

// The body is spliced straight after the root user object, so it must begin with a comma. The
// helper closes both the chain object and the outer object.
std::string chain_json(const std::string& body) {
  return std::string(R"({"delegation_chain":{"root_user":)") + kRoot + body + "}}";
}

// Returns a sentinel for the non-error alternatives, so a failed comparison shows that no error
// came back.
std::string outcome_error(const DelegationOutcome& o) {
  if (const auto* e = std::get_if<ApdpError>(&o)) return e->message();
  return "<no error>";
}

// Each reader failure gets the prefix. The cases show these rules: missing required fields are
// reported by name. Null is rejected where a sequence or timestamp is required. Array forms are
// read by position and need exact element counts: 3 for PrincipalRef and 5 for DelegationLink and
// DelegationChain. max_actions must be an integer in the u32 range. Intent names are snake_case.
TEST(ReadDelegationChainTest, ReaderErrorsBecomeInvalidRequest) {
  struct Case {
    std::string context;
    std::string message;
  };
  const std::string prefix = "Invalid request: Invalid delegation chain format: ";
  const std::vector<Case> cases = {
      {R"({"delegation_chain":{"root_user":)" + std::string(kRoot) + "}}",
       "missing field `chain_id`"},
      {R"({"delegation_chain":{}})", "missing field `root_user`"},
      {chain_json(R"(,"chain_id":"c","delegations":null)"),
       "invalid type: null, expected a sequence"},
      {chain_json(R"(,"chain_id":"c","created_at":null)"),
       "invalid type: null, expected an RFC 3339 formatted date and time string"},
      {chain_json(
           R"(,"chain_id":"c","delegations":[{"delegator":{"principal_type":"User","id":"u1"},"delegate":{"principal_type":"Agent","id":"a"}}])"),
       "missing field `scope`"},
      {chain_json(R"(,"chain_id":"c","delegations":[{"delegator":{"id":"u1"}}])"),
       "missing field `principal_type`"},
      {chain_json(R"(,"chain_id":"c","delegations":[[["User"]]])"),
       "invalid length 1, expected struct PrincipalRef with 3 elements"},
      {chain_json(R"(,"chain_id":"c","delegations":[[]])"),
       "invalid length 0, expected struct DelegationLink with 5 elements"},
      {R"({"delegation_chain":[]})",
       "invalid length 0, expected struct DelegationChain with 5 elements"},
      {R"({"delegation_chain":7})", "invalid type: integer `7`, expected struct DelegationChain"},
      {chain_json(
           R"(,"chain_id":"c","delegations":[{"delegator":{"principal_type":"User","id":"u1"},"delegate":{"principal_type":"A","id":"a"},"scope":{"max_actions":4294967296}}])"),
       "invalid value: integer `4294967296`, expected u32"},
      {chain_json(
           R"(,"chain_id":"c","delegations":[{"delegator":{"principal_type":"User","id":"u1"},"delegate":{"principal_type":"A","id":"a"},"scope":{"max_actions":-1}}])"),
       "invalid value: integer `-1`, expected u32"},
      {chain_json(
           R"(,"chain_id":"c","delegations":[{"delegator":{"principal_type":"User","id":"u1"},"delegate":{"principal_type":"A","id":"a"},"scope":{"max_actions":2.5}}])"),
       "invalid type: floating point `2.5`, expected u32"},
      {chain_json(
           R"(,"chain_id":"c","delegations":[{"delegator":{"principal_type":"User","id":"u1"},"delegate":{"principal_type":"A","id":"a"},"scope":{"allowed_intents":["Research"]}}])"),
       "unknown variant `Research`, expected one of `customer_support`, `data_analysis`, "
       "`content_generation`, `system_administration`, `financial_operation`, "
       "`external_integration`, `research`, `code_generation`, `security_compliance`, `custom`"},
  };
  for (const auto& c : cases) {
    const auto o = validate_delegation_chain(5, boost::json::parse(c.context));
    EXPECT_EQ(outcome_error(o), prefix + c.message) << c.context;
  }
}

// Covers what the reader fills in. created_at and delegated_at default to the read time, so they
// are at least `before`. A null expires_at becomes none. Unknown "note" members are ignored at
// every level. The u32 maximum is accepted. Intents take names or {"custom": ...} objects.
TEST(ReadDelegationChainTest, DefaultsAndValues) {
  const UtcTime before = UtcTime::now();
  const auto chain = read_delegation_chain(boost::json::parse(
      R"({"root_user":)" + std::string(kRoot) +
      R"(,"chain_id":"c","expires_at":null,"note":{"x":[null]},"delegations":[{"note":7,)"
      R"("delegator":{"principal_type":"User","id":"u1","note":true},)"
      R"("delegate":{"principal_type":"Agent","id":"a","idp":null},"scope":{"note":[1,2],)"
      R"("max_actions":4294967295,"allowed_intents":["research",{"custom":"ops"}],)"
      R"("valid_until":"2026-01-01 10:00:00+02:00"}}]})"));
  ASSERT_TRUE(chain) << chain.error().message;
  const auto& c = *chain;
  EXPECT_GE(c.created_at, before);
  EXPECT_FALSE(c.expires_at);
  ASSERT_EQ(c.delegations.size(), 1u);
  const auto& link = c.delegations[0];
  EXPECT_GE(link.delegated_at, before);
  EXPECT_EQ(link.scope.max_actions, std::optional<uint32_t>(4294967295u));
  EXPECT_EQ(link.scope.allowed_intents,
            (std::vector<IntentCategory>{Kind::Research, IntentCategory::custom("ops")}));
  // A timestamp written with a space and a +02:00 offset is converted to UTC, so 10:00 local
  // becomes 08:00, hence 8 * 3600 seconds past midnight.
  EXPECT_EQ(link.scope.valid_until,
            std::optional<UtcTime>(UtcTime{days_from_civil(2026, 1, 1) * 86400 + 8 * 3600, 0}));

  // An empty scope object reads as the all-default scope: empty lists, no max and no expiry.
  const auto empty_scope = read_delegation_scope(boost::json::parse("{}"));
  ASSERT_TRUE(empty_scope);
  EXPECT_EQ(*empty_scope, DelegationScope{});
}

// Each validation logs exactly three events. The first is a start event on the authz target
// carrying the root user and the delegation count. The second is a walk event carrying the depth.
// The third reports the outcome, with the effective scope on a pass, or with Warn level, the chain
// id and the error list on a failure.
TEST(ValidateDelegationChainTest, LogsAndResult) {
  auto& capture = testing::log_capture();
  const auto ok = validate_delegation_chain(
      5,
      boost::json::parse(chain_json(
          R"(,"chain_id":"c1","delegations":[{"delegator":{"principal_type":"User","id":"u1"},)"
          R"("delegate":{"principal_type":"Agent","id":"a"},"scope":{"allowed_actions":["read"]}}])")));
  ASSERT_TRUE(std::holds_alternative<DelegationValidationResult>(ok)) << outcome_error(ok);
  EXPECT_TRUE(std::get<DelegationValidationResult>(ok).is_valid);
  // take() drains the captured events, so the second validation's count starts from zero.
  auto events = capture.take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].target, "qv_apdp::authz");
  EXPECT_EQ(events[0].message(), "Validating delegation chain");
  EXPECT_EQ(events[0].field("root_user"), "u1");
  EXPECT_EQ(events[0].field("delegation_count"), "1");
  EXPECT_EQ(events[1].target, "qv_apdp::auth::delegation::chain");
  EXPECT_EQ(events[1].field("depth"), "1");
  EXPECT_EQ(events[2].message(), "Delegation chain validation passed");
  EXPECT_EQ(events[2].field("effective_scope"),
            "Some(DelegationScope { allowed_actions: [\"read\"], allowed_resources: [], "
            "allowed_intents: [], max_actions: None, valid_until: None })");

  // The delegator's id is u1, but its type is "Agent", so the first-delegator check fails.
  const auto bad = validate_delegation_chain(
      5, boost::json::parse(chain_json(
             R"(,"chain_id":"c2","delegations":[{"delegator":{"principal_type":"Agent","id":"u1"},)"
             R"("delegate":{"principal_type":"Agent","id":"a"},"scope":{}}])")));
  // A chain that fails its checks still returns a DelegationValidationResult; only reader failures
  // become ApdpError.
  ASSERT_TRUE(std::holds_alternative<DelegationValidationResult>(bad));
  events = capture.take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].level, log::Level::Warn);
  EXPECT_EQ(events[2].message(), "Delegation chain validation failed");
  EXPECT_EQ(events[2].field("chain_id"), "c2");
  EXPECT_EQ(events[2].field("errors"),
            "[\"First delegation must be from the authenticated user\"]");
}

}  // namespace
}  // namespace qv::engine::delegation
