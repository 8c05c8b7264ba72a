/*
 * Tests for the scope rules. is_delegation_scope_subset compares a child scope with its parent
 * field by field. On a failure it logs exactly one debug event, naming the first rule that failed,
 * and on success it logs nothing. intersect_delegation_scopes folds two scopes field by field and
 * leaves its first argument unchanged. The debug formatters print optional and plain scopes. Each
 * helper sets one field and leaves the rest at their defaults: empty lists, no max and no expiry.
 */
#include "engine/auth/delegation/scope.h"

#include <gtest/gtest.h>

#include "engine/tests/log_capture.h"

namespace qv::engine::delegation {
namespace {

using Kind = IntentCategory::Kind;
using Strings = std::vector<std::string>;

// Only the action list is set. An empty list here means the scope does not restrict actions.
DelegationScope actions(Strings a) {
  DelegationScope s;
  s.allowed_actions = std::move(a);
  return s;
}
DelegationScope resources(Strings r) {
  DelegationScope s;
  s.allowed_resources = std::move(r);
  return s;
}
DelegationScope intents(std::vector<IntentCategory> i) {
  DelegationScope s;
  s.allowed_intents = std::move(i);
  return s;
}
DelegationScope max_actions(std::optional<uint32_t> m) {
  DelegationScope s;
  s.max_actions = m;
  return s;
}
DelegationScope valid_until(std::optional<UtcTime> t) {
  DelegationScope s;
  s.valid_until = t;
  return s;
}

// `subset` is the expected answer and `event` is the expected message text.
struct SubsetCase {
  const char* name;
  DelegationScope child;
  DelegationScope parent;
  bool subset;
  const char* event;  // message of the failing rule's event, or nullptr
};

// The rules shown by the cases: an empty parent list accepts anything, even "*". A child "*" fits
// only an empty parent or a "*" parent. "doc::*" covers any text starting with "doc::", including
// "doc::" itself and deeper paths. A star without the colons matches only itself. A custom intent
// never equals a fixed one with the same name. An absent child max passes. An equal valid_until
// passes, and a later one fails.
TEST(DelegationScopeSubsetTest, Rules) {
  const UtcTime t{1'700'000'000, 0};
  const std::vector<SubsetCase> cases = {
      {"equal actions", actions({"read"}), actions({"read", "write"}), true, nullptr},
      {"child star under restricted parent", actions({"*"}), actions({"read", "write"}), false,
       "Child actions not subset of parent"},
      {"child star under empty parent", actions({"*"}), actions({}), true, nullptr},
      {"child star under star parent", actions({"*"}), actions({"*"}), true, nullptr},
      {"extra action", actions({"read", "delete"}), actions({"read"}), false,
       "Child actions not subset of parent"},
      // An empty child list restricts nothing: it never fits a restricting parent.
      {"unrestricted child actions", actions({}), actions({"read"}), false,
       "Child actions not subset of parent"},
      {"wildcard parent covers", resources({"doc::a", "doc::", "doc::a::b"}), resources({"doc::*"}),
       true, nullptr},
      {"wildcard needs the colons", resources({"docs::a"}), resources({"doc::*"}), false,
       "Child resources not subset of parent"},
      {"bare star suffix covers only itself", resources({"doca"}), resources({"doc*"}), false,
       "Child resources not subset of parent"},
      {"unrestricted child resources", resources({}), resources({"doc::a"}), false,
       "Child resources not subset of parent"},
      {"intent held", intents({Kind::Research}), intents({Kind::Research, Kind::DataAnalysis}),
       true, nullptr},
      {"custom is not fixed", intents({IntentCategory::custom("research")}),
       intents({Kind::Research}), false, "Child intent not in parent intents"},
      {"unrestricted child intents", intents({}), intents({Kind::Research}), false,
       "Child intent not in parent intents"},
      {"any intent under unrestricted", intents({Kind::Research}), intents({}), true, nullptr},
      {"max over parent", max_actions(10), max_actions(5), false,
       "Child max_actions exceeds parent"},
      {"max absent passes", max_actions(std::nullopt), max_actions(5), true, nullptr},
      {"max equal", max_actions(5), max_actions(5), true, nullptr},
      {"until later", valid_until(add_seconds(t, 1)), valid_until(t), false,
       "Child valid_until exceeds parent"},
      {"until equal", valid_until(t), valid_until(t), true, nullptr},
  };
  auto& capture = testing::log_capture();
  for (const auto& c : cases) {
    // Drops any events left by the previous case, so each case sees only its own.
    capture.take();
    EXPECT_EQ(is_delegation_scope_subset(c.child, c.parent), c.subset) << c.name;
    const auto events = capture.take();
    if (c.event == nullptr) {
      EXPECT_TRUE(events.empty()) << c.name;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0].message(), c.event) << c.name;
      EXPECT_EQ(events[0].target, "qv_apdp::auth::delegation::scope");
      EXPECT_EQ(events[0].level, log::Level::Debug);
    }
  }
}

// Field values are formatted for the log. Strings are quoted with escapes. The failing child
// intent shows as "custom:ops", while the parent list uses debug form. Times show milliseconds in
// UTC.
TEST(DelegationScopeSubsetTest, EventFields) {
  auto& capture = testing::log_capture();
  DelegationScope child = actions({"a\"b"});
  is_delegation_scope_subset(child, actions({"read"}));
  auto events = capture.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("child_actions"), "[\"a\\\"b\"]");
  EXPECT_EQ(events[0].field("parent_actions"), "[\"read\"]");

  is_delegation_scope_subset(intents({IntentCategory::custom("ops")}),
                             intents({Kind::Research, IntentCategory::custom("x")}));
  events = capture.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("child_intent"), "custom:ops");
  EXPECT_EQ(events[0].field("parent_intents"), "[Research, Custom(\"x\")]");

  is_delegation_scope_subset(max_actions(10), max_actions(5));
  events = capture.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("child_max"), "10");
  EXPECT_EQ(events[0].field("parent_max"), "5");

  // 08:00:00.5 UTC; the child adds one second, giving 08:00:01.500.
  const UtcTime t{days_from_civil(2026, 1, 1) * 86400 + 8 * 3600, 500'000'000};
  is_delegation_scope_subset(valid_until(add_seconds(t, 1)), valid_until(t));
  events = capture.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("child_until"), "2026-01-01 08:00:01.500 UTC");
  EXPECT_EQ(events[0].field("parent_until"), "2026-01-01 08:00:00.500 UTC");
}

struct IntersectCase {
  const char* name;
  DelegationScope a;
  DelegationScope b;
  DelegationScope expected;
};

// Intersection rules: actions keep the first list's entries found in the second, repeats included,
// and a "*" or empty side yields the other side. Wildcard resources narrow in either direction and
// each text is kept once. Intents take the common entries, and an empty side yields the other. Max
// and valid_until take the smaller value, or the one that is present.
TEST(DelegationScopeIntersectTest, Fields) {
  const UtcTime t{1'700'000'000, 0};
  const std::vector<IntersectCase> cases = {
      {"actions", actions({"read", "write", "read"}), actions({"read"}), actions({"read", "read"})},
      {"actions unrestricted side", actions({"*"}), actions({"write"}), actions({"write"})},
      {"actions empty other side", actions({"write"}), actions({}), actions({"write"})},
      {"resources wildcard both ways", resources({"doc::*"}), resources({"doc::a", "doc::b"}),
       resources({"doc::a", "doc::b"})},
      // A text matched by several pairs is kept once: repeats would multiply hop by hop.
      {"resources narrower first", resources({"doc::a"}), resources({"doc::*", "doc::a"}),
       resources({"doc::a"})},
      {"resources repeated on both sides", resources({"x::*", "x::*", "y"}),
       resources({"x::a", "y", "x::a", "y"}), resources({"x::a", "y"})},
      {"intents common", intents({Kind::Research, Kind::DataAnalysis}), intents({Kind::Research}),
       intents({Kind::Research})},
      {"intents other side unrestricted", intents({Kind::Research}), intents({}),
       intents({Kind::Research})},
      // An unrestricted first list takes the second list rather than staying unrestricted.
      {"intents first unrestricted", intents({}), intents({Kind::Research}),
       intents({Kind::Research})},
      {"max smaller", max_actions(10), max_actions(3), max_actions(3)},
      {"max one side", max_actions(10), max_actions(std::nullopt), max_actions(10)},
      {"max other side", max_actions(std::nullopt), max_actions(3), max_actions(3)},
      {"until earlier", valid_until(t), valid_until(add_seconds(t, -5)),
       valid_until(add_seconds(t, -5))},
      {"until one side", valid_until(std::nullopt), valid_until(t), valid_until(t)},
  };
  for (const auto& c : cases) {
    // Keeps a copy of the input to show the intersection leaves its first argument unchanged.
    const DelegationScope a_before = c.a;
    EXPECT_EQ(intersect_delegation_scopes(c.a, c.b), c.expected) << c.name;
    EXPECT_EQ(c.a, a_before) << c.name;
  }
}

// The debug text renders valid_until as an RFC 3339 time ending in Z, unlike the log fields, which
// use the "YYYY-MM-DD hh:mm:ss.mmm UTC" form.
TEST(DelegationScopeTest, DiagnosticText) {
  DelegationScope s;
  s.allowed_actions = {"read"};
  s.allowed_intents = {Kind::Research};
  s.max_actions = 5;
  EXPECT_EQ(debug_optional_delegation_scope(s),
            "Some(DelegationScope { allowed_actions: [\"read\"], allowed_resources: [], "
            "allowed_intents: [Research], max_actions: Some(5), valid_until: None })");
  EXPECT_EQ(debug_optional_delegation_scope(std::nullopt), "None");
  s.valid_until = UtcTime{days_from_civil(2026, 1, 1) * 86400, 0};
  EXPECT_NE(debug_delegation_scope(s).find("valid_until: Some(2026-01-01T00:00:00Z) }"),
            std::string::npos);
}

}  // namespace
}  // namespace qv::engine::delegation
