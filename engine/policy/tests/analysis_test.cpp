// Policy analysis: the annotation forms with their log events, the text scans and priority,
// the intent markers and the tool-list reader.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/policy/analysis.h"
#include "engine/policy/tests/test_util.h"
#include "engine/tests/log_capture.h"

namespace qv::engine::policy {
namespace {

using testing::json;
using testing::make_policy;
using Strings = std::vector<std::string>;
using Kind = AttenuationTarget::Kind;

// One annotation row: the policy text and the effect, attenuation target and forbid flag the
// analysis must report. `name` only labels the trace.
struct AnnotationCase {
  const char* name;
  std::string code;
  std::optional<EnforcementEffect> effect;
  std::optional<AttenuationTarget> target;
  bool is_forbid;
  // The one WARN the analysis logs (empty: none).
  std::string warn;
};

// Each case is analysed as policy "p", so every expected warning names "policy p". Together the
// cases pin down the rules. Effect names must match exactly: no case folding and no trimming.
// Companion annotations are read only for attenuate. A present @attenuate_allow_tools decides the
// target even when blank, and @attenuate_drop_tools is then never read. @attenuate_drop_tools wins
// over @attenuate_to. "read_only" is an AllowTools target with an empty list.
TEST(AnalyzePolicy, AnnotationForms) {
  // The bare scope each annotation row prefixes. Its permit head keeps is_forbid false for every
  // row but "forbid".
  const std::string scope = "permit(principal, action, resource);";
  const AnnotationCase cases[] = {
      {"none", scope, std::nullopt, std::nullopt, false, ""},
      {"quarantine", "@enforcement_effect(\"quarantine\")" + scope, EnforcementEffect::Quarantine,
       std::nullopt, false, ""},
      {"every effect name: sever_subtree", "@enforcement_effect(\"sever_subtree\")" + scope,
       EnforcementEffect::SeverSubtree, std::nullopt, false, ""},
      {"require_approval", "@enforcement_effect(\"require_approval\")" + scope,
       EnforcementEffect::RequireApproval, std::nullopt, false, ""},
      {"capitalised", "@enforcement_effect(\"Quarantine\")" + scope, std::nullopt, std::nullopt,
       false,
       "policy p declares unrecognised @enforcement_effect(\"Quarantine\"); treating as no "
       "enforcement effect (fail-safe: NOT quarantine)"},
      {"leading space", "@enforcement_effect(\" quarantine\")" + scope, std::nullopt, std::nullopt,
       false,
       "policy p declares unrecognised @enforcement_effect(\" quarantine\"); treating as no "
       "enforcement effect (fail-safe: NOT quarantine)"},
      {"unknown", "@enforcement_effect(\"block\")" + scope, std::nullopt, std::nullopt, false,
       "policy p declares unrecognised @enforcement_effect(\"block\"); treating as no "
       "enforcement effect (fail-safe: NOT quarantine)"},
      {"companion ignored without attenuate",
       "@enforcement_effect(\"terminate\") @attenuate_allow_tools(\"a\")" + scope,
       EnforcementEffect::Terminate, std::nullopt, false, ""},
      {"allow tools",
       "@enforcement_effect(\"attenuate\") @attenuate_allow_tools(\"read, list\")" + scope,
       EnforcementEffect::Attenuate, AttenuationTarget{Kind::AllowTools, {"read", "list"}}, false,
       ""},
      {"blank allow tools decide, drop tools unread",
       "@enforcement_effect(\"attenuate\") @attenuate_allow_tools(\" , \") "
       "@attenuate_drop_tools(\"x\")" +
           scope,
       EnforcementEffect::Attenuate, std::nullopt, false,
       "policy p declares @attenuate_allow_tools(\" , \") with no usable tool names; attenuate "
       "stays a real deny (fail-closed)"},
      {"drop tools",
       "@enforcement_effect(\"attenuate\") @attenuate_drop_tools(\"shell, shell ,fs\")" + scope,
       EnforcementEffect::Attenuate, AttenuationTarget{Kind::DropTools, {"shell", "fs"}}, false,
       ""},
      {"blank drop tools",
       "@enforcement_effect(\"attenuate\") @attenuate_drop_tools(\",\")" + scope,
       EnforcementEffect::Attenuate, std::nullopt, false,
       "policy p declares @attenuate_drop_tools(\",\") with no usable tool names; attenuate stays "
       "a real deny (fail-closed)"},
      {"drop tools before attenuate_to",
       "@enforcement_effect(\"attenuate\") @attenuate_to(\"read_only\") "
       "@attenuate_drop_tools(\"x\")" +
           scope,
       EnforcementEffect::Attenuate, AttenuationTarget{Kind::DropTools, {"x"}}, false, ""},
      {"read_only", "@enforcement_effect(\"attenuate\") @attenuate_to(\"read_only\")" + scope,
       EnforcementEffect::Attenuate, AttenuationTarget{Kind::AllowTools, {}}, false, ""},
      {"unknown named target",
       "@enforcement_effect(\"attenuate\") @attenuate_to(\"readonly\")" + scope,
       EnforcementEffect::Attenuate, std::nullopt, false,
       "policy p declares @attenuate_to(\"readonly\") \u2014 unrecognised named target (only "
       "\"read_only\" is recognised in v1); attenuate stays a real deny (fail-closed)"},
      {"no companion", "@enforcement_effect(\"attenuate\")" + scope, EnforcementEffect::Attenuate,
       std::nullopt, false,
       "policy p declares @enforcement_effect(\"attenuate\") but NO companion @attenuate_to / "
       "@attenuate_allow_tools / @attenuate_drop_tools target; attenuate contributes no "
       "downgrade and stays a real deny (fail-closed)"},
      {"forbid", "forbid(principal, action, resource);", std::nullopt, std::nullopt, true, ""},
      {"permit mentioning forbid", "// forbid\npermit(principal, action, resource);", std::nullopt,
       std::nullopt, false, ""},
  };
  // The capture is shared by all cases. take() below drains it, so each case sees only the events
  // its own analysis logged.
  auto& capture = engine::testing::log_capture();
  for (const AnnotationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Analysed without metadata.
    const PolicyAnalysis a = analyze_policy(make_policy("p", c.code));
    EXPECT_EQ(a.enforcement_effect, c.effect);
    EXPECT_EQ(a.attenuation_target, c.target);
    EXPECT_EQ(a.is_forbid, c.is_forbid);
    // Taken after every case, even one expecting silence, so a stray event cannot leak into the
    // next case's check.
    const auto events = capture.take();
    if (c.warn.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      // An unrecognised or unusable annotation yields exactly one event: a WARN on the
      // qv_apdp::policy target carrying one structured field.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, log::Level::Warn);
      EXPECT_EQ(events[0].target, "qv_apdp::policy");
      EXPECT_EQ(events[0].message(), c.warn);
      EXPECT_EQ(events[0].fields.size(), 1u);
    }
  }
}

// Text that Cedar cannot parse still gets the plain text scans. The annotation-derived results
// fall back to empty, and the parse failure is logged once at DEBUG rather than WARN.
TEST(AnalyzePolicy, UnparsableTextIsStillScannedAndLogsAtDebug) {
  auto& capture = engine::testing::log_capture();
  // The policy is cut off mid-condition, so it never closes.
  const PolicyAnalysis a = analyze_policy(make_policy(
      "broken", "@enforcement_effect(\"terminate\") forbid(principal.level >= 3 && context.x"));
  EXPECT_EQ(a.policy_id, "broken");
  // The well-formed @enforcement_effect("terminate") annotation is dropped with the rest of the
  // parse.
  EXPECT_FALSE(a.enforcement_effect);
  EXPECT_FALSE(a.attenuation_target);
  // False even though the text begins with "forbid". The row "permit mentioning forbid" above
  // agrees: the flag never comes from a text match.
  EXPECT_FALSE(a.is_forbid);
  // The text scans still ran.
  EXPECT_EQ(a.principal_refs, Strings{"forbid(principal.level"});
  // The name after "context." runs to the token's end. Here that is "x", the last token.
  EXPECT_EQ(a.required_context, Strings{"x"});
  EXPECT_EQ(a.priority, 2u + 1 + 1 + 1 + 1);  // &&, "!"-free, context., principal., >=, forbid
  const auto events = capture.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  const std::string m = events[0].message();
  // The message wraps the parser's error text between this prefix and the suffix checked below.
  EXPECT_TRUE(m.starts_with("policy broken enforcement-effect parse skipped (")) << m;
  EXPECT_TRUE(m.ends_with("); defaulting to no enforcement effect")) << m;
  // Longer than the message with nothing between the parentheses, so the wrapped error text is not
  // empty.
  EXPECT_GT(m.size(), std::string("policy broken enforcement-effect parse skipped (); defaulting "
                                  "to no enforcement effect")
                          .size());
}

// One text-scan row: the expected principal and resource types, the reference lists of each scan
// in match order, and the priority.
struct ScanCase {
  std::string code;
  std::string principal_type;
  std::string resource_type;
  Strings principal_refs;
  Strings action_refs;
  Strings resource_refs;
  Strings required_context;
  unsigned priority;
};

// Every row checks action_type as "Action". Principal and resource types fall back to "User" and
// "Resource" when the scope names no recognised type. Reference lists keep repeats, and the scans
// match case-sensitively on raw text, inside words and comments too.
TEST(AnalyzePolicy, TextScansAndPriority) {
  const ScanCase cases[] = {
      {"permit(principal, action, resource);", "User", "Resource", {}, {}, {}, {}, 1},
      // "User::" anywhere wins over "Agent::".
      {"permit(principal == Agent::\"a\", action, resource) when { principal.owner == User::\"u\" "
       "};",
       "User",
       "Resource",
       {"principal.owner"},
       {},
       {},
       {},
       3},
      {"permit(principal is Group, action, resource);", "User", "Resource", {}, {}, {}, {}, 2},
      {"permit(principal == Service::\"s\", action, resource == Connect::\"h:1\");",
       "Service",
       "Connect",
       {},
       {},
       {},
       {},
       2},
      // Case-sensitive: Action:: is no reference of `action`.
      {"permit(principal, action == Action::\"read\", resource) when { principal.department == "
       "resource.owner.department };",
       "User",
       "Resource",
       {"principal.department"},
       {},
       {"resource.owner.department"},
       {},
       4},
      {"permit(principal, action, resource) when { context.time.hour > 9 };",
       "User",
       "Resource",
       {},
       {},
       {},
       {"time", "time"},
       2},
      {"permit(principal, action, resource) when { (context.location == \"office\") };",
       "User",
       "Resource",
       {},
       {},
       {},
       {"location"},
       3},
      {"permit(principal in Group::\"admins\", action, resource is Tool) when { context.mfa == "
       "true };",
       "Group",
       "Tool",
       {},
       {},
       {},
       {"mfa"},
       5},
      // "!=" counts as "!" only; punctuation stays on the context name.
      {"permit(principal, action, resource) when { context.amount>100 && context.a != 1 };",
       "User",
       "Resource",
       {},
       {},
       {},
       {"amount>100", "a"},
       4},
      // "in " and "is " match inside words.
      {"permit(principal, action, resource) when { context.within == 1 }; // this ",
       "User",
       "Resource",
       {},
       {},
       {},
       {"within"},
       5},
      {"forbid(principal, action, resource) when { (principal.level >= 3) && !(resource.owner in "
       "context.allowed) && action.x is Tool };",
       "User",
       "Resource",
       {"(principal.level"},
       {"action.x"},
       {"!(resource.owner"},
       {"allowed)"},
       10},
      // A token that qualifies in both passes is listed twice; "context." alone yields nothing.
      {"permit(principal, action, resource) when { principal.x==principal::y && context. };",
       "User",
       "Resource",
       {"principal.x==principal::y", "principal.x==principal::y"},
       {},
       {},
       {},
       5},
      // Tokens are cut at every Unicode White_Space character (here U+3000 and U+00A0).
      {"permit(principal,\u3000action,\u00a0resource)\u3000when\u00a0{\u00a0principal.a\u3000};",
       "User",
       "Resource",
       {"principal.a"},
       {},
       {},
       {},
       2},
  };
  // The code doubles as the trace label, since these rows have no name.
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.code);
    // Each row is analysed under the same id "p" and without metadata.
    const PolicyAnalysis a = analyze_policy(make_policy("p", c.code));
    EXPECT_EQ(a.principal_type, c.principal_type);
    EXPECT_EQ(a.action_type, "Action");
    EXPECT_EQ(a.resource_type, c.resource_type);
    EXPECT_EQ(a.principal_refs, c.principal_refs);
    EXPECT_EQ(a.action_refs, c.action_refs);
    EXPECT_EQ(a.resource_refs, c.resource_refs);
    EXPECT_EQ(a.required_context, c.required_context);
    // Priority grows with the constructs the text contains. The bare permit in the first row
    // scores 1.
    EXPECT_EQ(a.priority, c.priority);
  }
  // For the forbid row (index 10), priority_sum on the same text gives 12, two more than the
  // priority the analysis reported for that policy.
  EXPECT_EQ(priority_sum(cases[10].code), 12u);
}

// Metadata and policy text both feed the intent fields. A well-typed metadata value overrides the
// text's required flag, while a mistyped one leaves it alone. Categories and requirements from
// both sources are merged into sorted, repeat-free lists.
TEST(AnalyzePolicy, IntentMarkersFromMetadataAndText) {
  struct Case {
    const char* name;
    std::string code;
    const char* metadata;
    bool intent_required;
    Strings categories;
    Strings requirements;
  };
  // The first row's metadata list holds the number 3, which is dropped. "CustomerSupport" sorts
  // before "customer_support" because byte order puts capitals first.
  const Case cases[] = {
      {"metadata overrides the text marker; byte order puts capitals first",
       "permit(principal, action == Action::\"declare_intent\", resource) when { "
       "context.category == \"customer_support\" };",
       R"({"intent_categories": ["CustomerSupport", 3, "research"], "intent_required": false})",
       false,
       {"CustomerSupport", "customer_support", "research"},
       {}},
      {"a non-boolean intent_required leaves the text value",
       "permit(principal, action, resource) when { context.intent.x == 1 };",
       R"({"intent_required": "true"})",
       true,
       {},
       {}},
      {"no marker",
       "permit(principal, action, resource);",
       R"({"intent_required": "true"})",
       false,
       {},
       {}},
      {"metadata true",
       "permit(principal, action, resource);",
       R"({"intent_required": true})",
       true,
       {},
       {}},
      {"text categories and requirements, repeats removed",
       "permit(principal, action, resource == Intent::\"i\") when { resource.category == "
       "\"FinancialOperation\" && resource.risk_level == \"High\" && resource.human_approved };",
       R"({"intent_constraints": ["requires_approval", "z_custom", 1]})",
       true,
       {"financial_operation"},
       {"max_risk_level:high", "requires_approval", "requires_justification", "z_custom"}},
      {"critical wins over high anywhere in the text",
       "permit(principal, action, resource) when { context.risk_level == \"critical\" && "
       "context.tier == \"high\" && context.x == \"SystemAdministration\" };",
       "null",
       false,
       {"system_administration"},
       {"max_risk_level:critical", "requires_justification"}},
      {"risk words without risk_level count for nothing",
       "permit(principal, action, resource) when { context.level == \"High\" };",
       "[]",
       false,
       {},
       {}},
  };
  // Metadata is parsed from its JSON text. "null" and "[]" stand for metadata with no usable
  // members.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // json() turns the row's metadata text into the value make_policy attaches.
    const PolicyAnalysis a = analyze_policy(make_policy("p", c.code, json(c.metadata)));
    EXPECT_EQ(a.intent_required, c.intent_required);
    EXPECT_EQ(a.intent_categories, c.categories);
    EXPECT_EQ(a.intent_requirements, c.requirements);
  }
}

// The list is split at commas and each name trimmed of Unicode whitespace, including U+3000,
// U+00A0 and U+2028. Empty names are dropped, as are repeats, compared case-sensitively. A list
// with no name left is nullopt, not an empty list.
TEST(ParseToolList, SplitsTrimsAndDropsRepeats) {
  struct Case {
    std::string text;
    std::optional<Strings> tools;
  };
  const Case cases[] = {
      {" a, b ,,a", Strings{"a", "b"}},
      {"a,b", Strings{"a", "b"}},
      {"a,,b,", Strings{"a", "b"}},
      {"A,a", Strings{"A", "a"}},
      {"\u3000x\u00a0,\u2028", Strings{"x"}},
      {", ,", std::nullopt},
      {"", std::nullopt},
      {",", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_tool_list(c.text), c.tools);
  }
}

// The input has 20,000 names. Each third index also re-lists an earlier name, so the output must
// equal `expected`, which holds every name once in first order.
TEST(ParseToolList, ManyNamesKeepFirstOccurrenceOrder) {
  // Names that share long prefixes and collide in places: each kept once, in first order.
  constexpr std::size_t kNames = 20'000;
  // Built below as a comma-separated list with repeats mixed in.
  std::string text;
  Strings expected;
  for (std::size_t i = 0; i < kNames; ++i) {
    const std::string name = "tool_" + std::to_string(i);
    text += name + ",";
    expected.push_back(name);
    // For example, i = 6 appends " tool_3 ,": tool_3 was listed at i = 3, so it is dropped, and
    // its surrounding spaces are trimmed first. i = 0 re-lists tool_0 straight away.
    if (i % 3 == 0) text += " tool_" + std::to_string(i / 2) + " ,";
  }
  // The tail repeats the first and last names with no trailing comma. Both are already present, so
  // neither changes the result.
  text += "tool_0,tool_" + std::to_string(kNames - 1);
  EXPECT_EQ(parse_tool_list(text), expected);
}

// The enumerator tags 0 to 7 map one-to-one onto these annotation names, in this order, in both
// directions.
TEST(EnforcementEffectNames, RoundTripInTagOrder) {
  const char* names[] = {"terminate", "quarantine",       "sever_subtree", "revoke",
                         "escalate",  "require_approval", "observe",       "attenuate"};
  // Each tag is cast straight to the enum, so the names array must follow tag order.
  for (uint8_t tag = 0; tag < 8; ++tag) {
    const auto effect = static_cast<EnforcementEffect>(tag);
    EXPECT_EQ(fmt_enforcement_effect(effect), names[tag]);
    EXPECT_EQ(enforcement_effect_from_annotation(names[tag]), effect);
  }
  // Reading a name is exact: upper case and the empty string are both no effect.
  EXPECT_FALSE(enforcement_effect_from_annotation("TERMINATE"));
  EXPECT_FALSE(enforcement_effect_from_annotation(""));
}

}  // namespace
}  // namespace qv::engine::policy
