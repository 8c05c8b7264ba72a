/*
 * Tests the membership check and its helpers. A table of grants and requests pins which violation
 * kinds are found and the exact message text. Further cases cover the byte cut of long messages,
 * extraction of quoted names, and the fields of the scope_violation_observed event.
 * Enforce_run_handle_scope is tested against a live registry with a publisher that keeps every
 * event. Each grant's deadline is the fixed instant used as the check time, so the deadline cases
 * move `now` by a second either way.
 */
#include "engine/subagent_attenuation/membership_check.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include "engine/tests/log_capture.h"

namespace qv::engine::subagent {
namespace {

using lineage::ResourceMatcher;
using Kinds = std::vector<ScopeViolationKind>;
using Text = std::optional<std::string>;

// One fixed instant is both the check time and grant()'s deadline, so a request at kNow sits
// exactly on the deadline.
const UtcTime kNow{days_from_civil(2026, 3, 1) * 86400 + 12 * 3600, 0};

// Only tools and the deadline are set. The empty resource and intent lists admit everything, as
// the "empty resources admit" and "tool name" rows show.
GrantedScope grant(std::vector<std::string> tools) {
  GrantedScope g;
  g.allowed_tools = std::move(tools);
  g.deadline = kNow;
  return g;
}

// One table row; an empty `kinds` means the check must return nothing, and `message` is then
// unused.
struct MembershipCase {
  const char* name;
  GrantedScope granted;
  std::string action;
  std::string resource;
  Text objective;
  Text category;
  Kinds kinds;
  std::string message;
};

TEST(CheckScopeMembershipTest, Table) {
  // Takes the grant by value and applies one edit, so rows can vary a shared base without changing
  // it.
  auto with = [](GrantedScope g, auto f) {
    f(g);
    return g;
  };
  const GrantedScope search = grant({"search"});
  const GrantedScope research_only =
      with(grant({"t"}), [](auto& g) { g.allowed_intents = {"research"}; });
  // A tool matches the bare action, the quoted name inside Action::"…", the resource text or the
  // resource id, and case matters; a wrapper without a closing quote is not unwrapped. An intent
  // list is checked only when an objective or category is given: a listed category passes, and an
  // unlisted objective alone fails. A deadline equal to now passes. Several violations join with
  // "; ", tools before deadline.
  const std::vector<MembershipCase> cases = {
      {"tool name", search, "search", "R::\"x\"", {}, {}, {}, ""},
      {"entity action", search, "Action::\"search\"", "R::\"x\"", {}, {}, {}, ""},
      {"resource text", search, "other", "search", {}, {}, {}, ""},
      {"resource id", search, "other", "Tool::\"search\"", {}, {}, {}, ""},
      {"case matters",
       search,
       "Search",
       "R",
       {},
       {},
       {ScopeViolationKind::AllowedTools},
       "action Search not in granted.allowed_tools"},
      {"unclosed quote",
       search,
       "Action::\"search",
       "R",
       {},
       {},
       {ScopeViolationKind::AllowedTools},
       "action Action::\"search not in granted.allowed_tools"},
      {"empty tools deny",
       grant({}),
       "x",
       "R",
       {},
       {},
       {ScopeViolationKind::AllowedTools},
       "action x not in granted.allowed_tools"},
      {"empty resources admit", search, "search", "anything", {}, {}, {}, ""},
      {"resource refused",
       with(search, [](auto& g) { g.allowed_resources = {ResourceMatcher{"A"}}; }),
       "search",
       "B",
       {},
       {},
       {ScopeViolationKind::AllowedResources},
       "resource B not in granted.allowed_resources"},
      {"intent check needs a value", research_only, "t", "R", {}, {}, {}, ""},
      {"category matches", research_only, "t", "R", "x", "research", {}, ""},
      {"objective alone misses",
       research_only,
       "t",
       "R",
       "x",
       {},
       {ScopeViolationKind::AllowedIntents},
       "intent (objective=Some(\"x\"), category=None) not in granted.allowed_intents"},
      {"deadline equal passes", search, "search", "R", {}, {}, {}, ""},
      {"deadline passed",
       with(search, [](auto& g) { g.deadline = add_seconds(kNow, -1); }),
       "search",
       "R",
       {},
       {},
       {ScopeViolationKind::TimeBudget},
       "granted deadline 2026-03-01 11:59:59 UTC expired (now = 2026-03-01 12:00:00 UTC)"},
      {"tool and missing deadline",
       with(grant({}), [](auto& g) { g.deadline.reset(); }),
       "x",
       "R",
       {},
       {},
       {ScopeViolationKind::AllowedTools, ScopeViolationKind::TimeBudget},
       "action x not in granted.allowed_tools; granted scope missing canonical deadline"},
  };
  // Each failure carries the row name. The ASSERT_TRUE ends the whole test at the first row that
  // expected a report and got none.
  for (const auto& c : cases) {
    const auto report =
        check_scope_membership(c.granted, kNow, c.action, c.resource, c.objective, c.category);
    if (c.kinds.empty()) {
      EXPECT_FALSE(report) << c.name;
      continue;
    }
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ(report->violations, c.kinds) << c.name;
    EXPECT_EQ(report->message, c.message) << c.name;
  }
}

TEST(CheckScopeMembershipTest, LongMessageIsCutOnCharacterBoundary) {
  // "action " + 504 bytes... makes the cut fall inside a two-byte character.
  std::string action(504, 'a');
  action += "\xC3\xA9\xC3\xA9";  // é é: bytes 511..514 of the message
  action += std::string(80, 'b');
  // "action " is 7 bytes, so the 504 a's end at byte 511. The first two-byte character would take
  // bytes 511 and 512, past the 512-byte limit, so the cut falls before it and leaves 511 bytes.
  const auto report = check_scope_membership(grant({}), kNow, action, "R", {}, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->message.size(), 511u);
  EXPECT_EQ(report->message, "action " + std::string(504, 'a'));
}

// A wrapper is taken apart only when it closes with a quote. An empty quoted name gives the empty
// string, and an unclosed one keeps the whole text. Inner quotes and colons in a resource id are
// kept.
TEST(DeriveNamesTest, EntityWrappers) {
  EXPECT_EQ(derive_tool_name("Action::\"\""), "");
  EXPECT_EQ(derive_tool_name("Action::\""), "Action::\"");
  EXPECT_EQ(derive_resource_id("Doc::\"a::\"b\""), "a::\"b");
  EXPECT_EQ(derive_resource_id("Doc::\""), "Doc::\"");
  EXPECT_EQ(derive_resource_id("Doc::\"x"), "Doc::\"x");
}

// The parent and child agent ids differ, so the event checks can tell them apart. Run_handle_id
// stays default here and is set by the fixture.
RunHandle handle() {
  RunHandle h;
  h.tenant_id = "tenant-1";
  h.granted_scope = grant({"search"});
  h.parent_agent_id = {0xAB, 1};
  h.child_agent_id = {0xCD, 2};
  return h;
}

// The event names the spawning agent, takes the handle's tenant unless one is passed, and keeps
// the handle's grant as the parent's effective scope. The newline in the report message is dropped
// from the reason.
TEST(BuildScopeViolationEventTest, PayloadAndHeader) {
  const RunHandle h = handle();
  lineage::AttemptedScope attempted;
  attempted.allowed_tools = {"delete"};
  ScopeViolationReport report{{ScopeViolationKind::AllowedTools}, "action delete\n not in x"};
  const auto event = build_scope_violation_event(h, attempted, report, std::nullopt, "exec_1");
  EXPECT_EQ(event.event_type, lineage::ExecutionEventType::ScopeViolationObserved);
  EXPECT_EQ(event.execution_id, "exec_1");
  EXPECT_EQ(event.agent_id, uuid_text(h.parent_agent_id));
  EXPECT_EQ(event.tenant_id, std::optional<std::string>("tenant-1"));
  ASSERT_TRUE(event.attributes);
  EXPECT_EQ(boost::json::value(*event.attributes),
            boost::json::parse("{\"source\":\"qv-apdp.spawn_handler\"}"));
  const auto& p =
      std::get<lineage::payload_index(lineage::ExecutionEventType::ScopeViolationObserved)>(
          event.payload);
  EXPECT_EQ(p.parent_agent_id, h.parent_agent_id);
  EXPECT_EQ(p.child_agent_id, std::optional<UuidBytes>(h.child_agent_id));
  EXPECT_EQ(p.attempted_scope.allowed_tools, std::vector<std::string>{"delete"});
  EXPECT_EQ(p.parent_effective_scope, h.granted_scope);
  EXPECT_EQ(p.violations, report.violations);
  EXPECT_EQ(p.reason, "action delete not in x");

  // A tenant passed in takes the place of the handle's own.
  const auto with_tenant =
      build_scope_violation_event(h, attempted, report, std::string("t2"), "exec_1");
  EXPECT_EQ(with_tenant.tenant_id, std::optional<std::string>("t2"));
}

TEST(BuildScopeViolationEventTest, ReasonOfControlsOnlyFallsBack) {
  // A message of control characters only leaves no usable text, so the reason falls back to the
  // event type's name.
  ScopeViolationReport report{{ScopeViolationKind::TimeBudget}, "\x01\n\x7F\xC2\x85"};
  const auto event = build_scope_violation_event(handle(), {}, report, std::nullopt, "e");
  const auto& p =
      std::get<lineage::payload_index(lineage::ExecutionEventType::ScopeViolationObserved)>(
          event.payload);
  EXPECT_EQ(p.reason, "scope_violation_observed");
}

}  // namespace
}  // namespace qv::engine::subagent

namespace qv::engine::subagent {
namespace {

// Keeps every published event in order, so tests can count and inspect them.
class CapturingPublisher : public lineage::LineagePublisher {
 public:
  void publish(const lineage::ExecutionEvent& event) override { events.push_back(event); }
  std::string_view name() const override { return "capture"; }
  std::vector<lineage::ExecutionEvent> events;
};

class EnforceRunHandleScopeTest : public ::testing::Test {
 protected:
  // Each test starts with one active handle under kHandle whose grant allows only "search" and
  // ends at kNow.
  void SetUp() override {
    RunHandle h = handle();
    h.run_handle_id = kHandle;
    registry.add_run_handle(h);
  }
  MembershipRequest request(std::string_view action) const {
    MembershipRequest r;
    r.handle_id = kHandle;
    // The handle's own child agent, so the principal check passes unless a test changes it.
    r.agent_id = handle().child_agent_id;
    r.action = action;
    r.resource = "R::\"x\"";
    r.execution_id = "exec_unknown";
    return r;
  }
  static constexpr UuidBytes kHandle{9, 9, 9};
  RunHandleRegistry registry;
  CapturingPublisher publisher;
};

TEST_F(EnforceRunHandleScopeTest, RefusalsAndPass) {
  // Exactly at the deadline with an allowed tool, the request passes.
  EXPECT_FALSE(enforce_run_handle_scope(registry, publisher, request("search"), kNow));

  MembershipRequest unknown = request("search");
  unknown.handle_id = UuidBytes{1};
  // An unknown id and a wrong child agent are refused without a scope check, and neither
  // invalidates anything; none of these requests publishes an event.
  EXPECT_EQ(enforce_run_handle_scope(registry, publisher, unknown, kNow),
            (RunHandleDenial{"run_handle_not_found", {}, false}));

  MembershipRequest other = request("search");
  other.agent_id = UuidBytes{7};
  EXPECT_EQ(enforce_run_handle_scope(registry, publisher, other, kNow),
            (RunHandleDenial{"run_handle_principal_mismatch", {}, false}));
  // Without an agent the child check is skipped; the scope check still runs.
  MembershipRequest no_agent = request("search");
  no_agent.agent_id.reset();
  EXPECT_FALSE(enforce_run_handle_scope(registry, publisher, no_agent, kNow));
  EXPECT_TRUE(publisher.events.empty());
}

TEST_F(EnforceRunHandleScopeTest, ViolationInvalidatesPublishesAndSticks) {
  auto& capture = testing::log_capture();
  // One second past the deadline with an unlisted tool gives both violations. The denial reason
  // puts the report message in parentheses after scope_attenuation_violation, while the handle is
  // recorded as out_of_scope_tool_call, as the second call shows.
  const auto denial =
      enforce_run_handle_scope(registry, publisher, request("delete"), add_seconds(kNow, 1));
  ASSERT_TRUE(denial);
  EXPECT_EQ(denial->reason,
            "scope_attenuation_violation (action delete not in granted.allowed_tools; granted "
            "deadline 2026-03-01 12:00:00 UTC expired (now = 2026-03-01 12:00:01 UTC))");
  EXPECT_EQ(denial->violations,
            (Kinds{ScopeViolationKind::AllowedTools, ScopeViolationKind::TimeBudget}));
  EXPECT_TRUE(denial->invalidated);
  ASSERT_EQ(publisher.events.size(), 1u);
  const auto& p =
      std::get<lineage::payload_index(lineage::ExecutionEventType::ScopeViolationObserved)>(
          publisher.events[0].payload);
  EXPECT_EQ(p.attempted_scope.allowed_tools, std::vector<std::string>{"delete"});
  EXPECT_EQ(publisher.events[0].execution_id, "exec_unknown");

  // Used again: refused as invalidated, with no new check or event; the refusal says the
  // handle is invalidated.
  capture.take();
  EXPECT_EQ(enforce_run_handle_scope(registry, publisher, request("search"), kNow),
            (RunHandleDenial{"run_handle_invalidated (out_of_scope_tool_call)", {}, true}));
  EXPECT_EQ(publisher.events.size(), 1u);
  const auto events = capture.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "qv_apdp::subagent_attenuation::membership_check");
  EXPECT_EQ(events[0].message(), "authorize denied: sub-agent RunHandle already invalidated");
  EXPECT_EQ(events[0].field("reason"), "out_of_scope_tool_call");
}

TEST_F(EnforceRunHandleScopeTest, DeadlineOnlyViolationIsATimeBudgetInvalidation) {
  // The tool is allowed and only the deadline is broken, so the handle is recorded as
  // TimeBudgetExceeded rather than as OutOfScopeToolCall.
  const auto denial =
      enforce_run_handle_scope(registry, publisher, request("search"), add_seconds(kNow, 1));
  ASSERT_TRUE(denial);
  EXPECT_EQ(denial->violations, Kinds{ScopeViolationKind::TimeBudget});
  const auto lookup = registry.lookup_run_handle(kHandle);
  ASSERT_TRUE(std::holds_alternative<InvalidatedHandle>(lookup));
  EXPECT_EQ(std::get<InvalidatedHandle>(lookup).reason,
            RunHandleInvalidationReason::TimeBudgetExceeded);
}

TEST(AttemptedResourceTest, OversizeTextIsReplaced) {
  // 128 bytes is the longest text kept; one byte more is replaced.
  EXPECT_EQ(attempted_resource(std::string(128, 'r')), std::string(128, 'r'));
  EXPECT_EQ(attempted_resource(std::string(129, 'r')), "oversize_resource");
}

}  // namespace
}  // namespace qv::engine::subagent
