/*
 * Derives a PolicyAnalysis from a policy's text and metadata. Most fields come from substring and
 * token scans of the raw code: principal and resource types, scope references, context attributes,
 * intent markers and a priority score. Those scans run even when the code does not parse. The
 * Cedar parser is used only to read the policy's effect and its enforcement annotations. For an
 * attenuate effect, a companion annotation is read into a target, and an unusable target leaves
 * none, so the policy stays a deny.
 */
#include "engine/policy/analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "cedar/parser.h"
#include "engine/policy/tokens.h"

namespace qv::engine::policy {

namespace {

constexpr std::string_view kTarget = "qv_apdp::policy";

// Plain substring test, so "Tool::" also matches inside "MyTool::".
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

void log_text(log::Level level, const std::string& message) {
  log::event(level, kTarget, {{"message", log::DebugText{message}}});
}

struct TypeRow {
  std::string_view type;
  std::string_view literal;  // "T::"
  // Matching the is-form lets a type be found when the policy names it only in a type test and
  // never as a literal.
  std::string_view is_form;  // "principal is T" / "resource is T"; empty when the row has none
};

// Rows are tried in order and the first hit wins: text that mentions both Agent:: and User::
// infers User. Group and Role can only be found through their literals.
constexpr std::array<TypeRow, 6> kPrincipalTypes = {{
    {"User", "User::", "principal is User"},
    {"Agent", "Agent::", "principal is Agent"},
    {"Service", "Service::", "principal is Service"},
    {"Bot", "Bot::", "principal is Bot"},
    {"Group", "Group::", ""},
    {"Role", "Role::", ""},
}};

// Same first-hit rule: a policy naming both Tool:: and Document:: infers Tool.
constexpr std::array<TypeRow, 16> kResourceTypes = {{
    {"Tool", "Tool::", "resource is Tool"},
    {"API", "API::", "resource is API"},
    {"Model", "Model::", "resource is Model"},
    {"Memory", "Memory::", "resource is Memory"},
    {"Conversation", "Conversation::", "resource is Conversation"},
    {"Prompt", "Prompt::", "resource is Prompt"},
    {"Workflow", "Workflow::", "resource is Workflow"},
    {"Secret", "Secret::", "resource is Secret"},
    {"Webhook", "Webhook::", "resource is Webhook"},
    {"Database", "Database::", "resource is Database"},
    {"File", "File::", "resource is File"},
    {"Document", "Document::", "resource is Document"},
    {"Photo", "Photo::", "resource is Photo"},
    {"Album", "Album::", "resource is Album"},
    {"Connect", "Connect::", "resource is Connect"},
    {"Resource", "Resource::", "resource is Resource"},
}};

template <std::size_t N>
std::string infer_type(std::string_view text, const std::array<TypeRow, N>& rows,
                       std::string_view fallback) {
  // Example: "when { resource is Secret }" has no Secret:: but matches the is-form, giving Secret.
  // Text with no row at all returns the fallback.
  for (const TypeRow& row : rows) {
    if (contains(text, row.literal) || (!row.is_form.empty() && contains(text, row.is_form))) {
      return std::string(row.type);
    }
  }
  return std::string(fallback);
}

// Text markers of intent categories and requirements, tested in this order.
struct IntentRow {
  std::string_view snake;
  std::string_view camel;
  std::string_view category;
  // Each non-empty entry is added to intent_requirements when the row matches.
  std::array<std::string_view, 2> requirements;  // empty entries are unused
};

// Only these six categories have text markers; other categories can enter the analysis only
// through metadata.
constexpr std::array<IntentRow, 6> kIntentRows = {{
    {"customer_support", "CustomerSupport", "customer_support", {}},
    {"data_analysis", "DataAnalysis", "data_analysis", {}},
    {"content_generation", "ContentGeneration", "content_generation", {}},
    {"system_administration",
     "SystemAdministration",
     "system_administration",
     {"requires_justification", ""}},
    {"financial_operation",
     "FinancialOperation",
     "financial_operation",
     {"requires_justification", "requires_approval"}},
    {"security_compliance",
     "SecurityCompliance",
     "security_compliance",
     {"requires_justification", ""}},
}};

// Non-string elements are skipped, so [1, "a"] gives ["a"].
std::vector<std::string> json_string_elements(const boost::json::array& a) {
  std::vector<std::string> out;
  for (const boost::json::value& v : a) {
    if (v.is_string()) out.emplace_back(v.get_string());
  }
  return out;
}

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  // unique only removes adjacent duplicates, so the sort before it is required.
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

void read_intent_markers(const Policy& policy, PolicyAnalysis& a) {
  const std::string_view text = policy.code;
  // Set by text markers first, so that a boolean intent_required in metadata can override it, even
  // to false.
  a.intent_required = contains(text, "declare_intent") || contains(text, "execute_with_intent") ||
                      contains(text, "Intent::") || contains(text, "IntentCategory::") ||
                      contains(text, "context.intent");
  if (const boost::json::object* meta = policy.metadata.if_object()) {
    if (const boost::json::value* v = meta->if_contains("intent_categories"); v && v->is_array()) {
      // Metadata lists replace whatever was there; the text rows below append to them.
      a.intent_categories = json_string_elements(v->get_array());
    }
    if (const boost::json::value* v = meta->if_contains("intent_required"); v && v->is_bool()) {
      a.intent_required = v->get_bool();
    }
    if (const boost::json::value* v = meta->if_contains("intent_constraints"); v && v->is_array()) {
      a.intent_requirements = json_string_elements(v->get_array());
    }
  }
  // Example: metadata categories ["research"] and code containing FinancialOperation give
  // categories [financial_operation, research] and requirements [requires_approval,
  // requires_justification] after the final sort.
  for (const IntentRow& row : kIntentRows) {
    if (!contains(text, row.snake) && !contains(text, row.camel)) continue;
    a.intent_categories.emplace_back(row.category);
    for (std::string_view r : row.requirements) {
      if (!r.empty()) a.intent_requirements.emplace_back(r);
    }
  }
  if (contains(text, "risk_level")) {
    // Anywhere in the text, not only near risk_level. Critical is tested first, so text with both
    // "critical" and "high" yields only max_risk_level:critical.
    if (contains(text, "critical") || contains(text, "Critical")) {
      a.intent_requirements.emplace_back("max_risk_level:critical");
    } else if (contains(text, "high") || contains(text, "High")) {
      a.intent_requirements.emplace_back("max_risk_level:high");
    }
  }
  if (contains(text, "human_approved") || contains(text, "approved_by")) {
    a.intent_requirements.emplace_back("requires_approval");
  }
  // Removes duplicates from the overlapping sources, such as requires_approval coming from both a
  // row and human_approved.
  sort_unique(a.intent_categories);
  sort_unique(a.intent_requirements);
}

// The attenuation target of an Attenuate policy; the first companion annotation present
// decides, and an unusable one leaves no target (the deny stands).
std::optional<AttenuationTarget> read_attenuation_target(const cedar::Policy& parsed,
                                                         const std::string& id) {
  struct ToolListRow {
    std::string_view key;
    AttenuationTarget::Kind kind;
  };
  constexpr std::array<ToolListRow, 2> kToolLists = {{
      {"attenuate_allow_tools", AttenuationTarget::Kind::AllowTools},
      {"attenuate_drop_tools", AttenuationTarget::Kind::DropTools},
  }};
  // The allow list is tried before the drop list. The first one present decides, even when it
  // holds no usable names, and in that case attenuate_to is never examined.
  for (const ToolListRow& row : kToolLists) {
    const std::optional<std::string_view> value = parsed.annotation(row.key);
    if (!value) continue;
    // Example: @attenuate_allow_tools("search, read") gives AllowTools with [search, read].
    if (auto tools = parse_tool_list(*value)) return AttenuationTarget{row.kind, std::move(*tools)};
    if (log::level_enabled(log::Level::Warn)) {
      log_text(log::Level::Warn,
               fmt::format("policy {} declares @{}(\"{}\") with no usable tool names; attenuate "
                           "stays a real deny (fail-closed)",
                           id, row.key, *value));
    }
    return std::nullopt;
  }
  if (const std::optional<std::string_view> to = parsed.annotation("attenuate_to")) {
    // read_only is expressed as AllowTools with an empty list, allowing no tools.
    if (*to == "read_only") return AttenuationTarget{AttenuationTarget::Kind::AllowTools, {}};
    if (log::level_enabled(log::Level::Warn)) {
      log_text(log::Level::Warn,
               fmt::format("policy {} declares @attenuate_to(\"{}\") \u2014 unrecognised named "
                           "target (only \"read_only\" is recognised in v1); attenuate stays a "
                           "real deny (fail-closed)",
                           id, *to));
    }
    return std::nullopt;
  }
  if (log::level_enabled(log::Level::Warn)) {
    log_text(log::Level::Warn,
             fmt::format("policy {} declares @enforcement_effect(\"attenuate\") but NO companion "
                         "@attenuate_to / @attenuate_allow_tools / @attenuate_drop_tools target; "
                         "attenuate contributes no downgrade and stays a real deny (fail-closed)",
                         id));
  }
  return std::nullopt;
}

}  // namespace

std::string_view fmt_enforcement_effect(EnforcementEffect effect) {
  switch (effect) {
    case EnforcementEffect::Terminate:
      return "terminate";
    case EnforcementEffect::Quarantine:
      return "quarantine";
    case EnforcementEffect::SeverSubtree:
      return "sever_subtree";
    case EnforcementEffect::Revoke:
      return "revoke";
    case EnforcementEffect::Escalate:
      return "escalate";
    case EnforcementEffect::RequireApproval:
      return "require_approval";
    case EnforcementEffect::Observe:
      return "observe";
    case EnforcementEffect::Attenuate:
      return "attenuate";
  }
  // Reached only for values outside the listed enumerators.
  return "";
}

std::optional<EnforcementEffect> enforcement_effect_from_annotation(std::string_view value) {
  // Tries every tag from 0 up to Attenuate's value. Matching is exact and case-sensitive, so
  // "Quarantine" gives no effect.
  for (uint8_t tag = 0; tag <= static_cast<uint8_t>(EnforcementEffect::Attenuate); ++tag) {
    const auto effect = static_cast<EnforcementEffect>(tag);
    if (fmt_enforcement_effect(effect) == value) return effect;
  }
  return std::nullopt;
}

// Example: " a, b,,a " gives [a, b]: pieces are split at commas and trimmed, empty pieces are
// dropped, and later duplicates are dropped while first-seen order is kept. Text with no names
// gives nullopt rather than an empty list.
std::optional<std::vector<std::string>> parse_tool_list(std::string_view text) {
  std::vector<std::string> names;
  // Names already kept, viewed in `text`: one lookup per piece keeps the scan linear.
  std::unordered_set<std::string_view> kept;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = text::trim_white_space(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // kept holds views into text, which outlives this call; the names themselves are copied into
    // owned strings.
    if (!piece.empty() && kept.insert(piece).second) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::vector<std::string> collect_scope_refs(std::string_view text, std::string_view variable) {
  std::vector<std::string> refs;
  const std::string with_colons = std::string(variable) + "::";
  const std::string with_dot = std::string(variable) + ".";
  // The "T::" pass runs over the whole text before the "T." pass, and pos restarts at 0 for each.
  // A token containing both forms is therefore listed twice.
  for (const std::string& needle : {with_colons, with_dot}) {
    std::size_t pos = 0;
    while (const std::optional<std::string_view> token = next_token(text, pos)) {
      if (contains(*token, needle)) refs.emplace_back(*token);
    }
  }
  return refs;
}

// Resumes from pos_, so successive calls walk the text once. Example: a token
// context.intent.category gives intent. A bare "context." has an empty rest and is skipped.
std::optional<std::string_view> ContextAttributeScanner::next_context_attribute() {
  constexpr std::string_view kPrefix = "context.";
  while (const std::optional<std::string_view> token = next_token(text_, pos_)) {
    if (!token->starts_with(kPrefix)) continue;
    std::string_view rest = token->substr(kPrefix.size());
    rest = rest.substr(0, rest.find('.'));
    if (!rest.empty()) return rest;
  }
  return std::nullopt;
}

std::string infer_principal_type(std::string_view text) {
  return infer_type(text, kPrincipalTypes, "User");
}

std::string infer_resource_type(std::string_view text) {
  return infer_type(text, kResourceTypes, "Resource");
}

// The fixed names are found by substring, so "context.timezone" also adds time. The scanner then
// adds every attribute it finds, so a name can appear twice.
std::vector<std::string> collect_required_context(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view name : {"time", "location", "emergency"}) {
    if (contains(text, std::string("context.") + std::string(name))) names.emplace_back(name);
  }
  ContextAttributeScanner scanner(text);
  while (const std::optional<std::string_view> name = scanner.next_context_attribute()) {
    names.emplace_back(*name);
  }
  return names;
}

// Worked example: forbid(principal, action, resource) when { context.risk >= 3 }; has no && or ||,
// so it starts at 1. It then gains 1 for "context.", 1 for ">=" and 1 for "forbid", giving 4; it
// has only one "(". The largest possible sum is 12.
unsigned priority_sum(std::string_view text) {
  unsigned sum = contains(text, "&&") || contains(text, "||") ? 2 : 1;
  for (std::string_view feature :
       {"!", "in ", "is ", "context.", "principal.", "resource.", "action."}) {
    if (contains(text, feature)) ++sum;
  }
  if (contains(text, ">=") || contains(text, "<=") || contains(text, "==")) ++sum;
  if (contains(text, "forbid")) ++sum;
  if (std::count(text.begin(), text.end(), '(') >= 3) ++sum;
  return sum;
}

// Every text scan runs before parsing, so a policy that fails to parse still gets types,
// references, context, intent markers and a priority. Only the enforcement effect, the attenuation
// target and is_forbid depend on the parse.
PolicyAnalysis analyze_policy(const Policy& policy) {
  const std::string_view text = policy.code;
  PolicyAnalysis a;
  a.principal_type = infer_principal_type(text);
  a.action_type = "Action";
  a.resource_type = infer_resource_type(text);
  a.principal_refs = collect_scope_refs(text, "principal");
  a.action_refs = collect_scope_refs(text, "action");
  a.resource_refs = collect_scope_refs(text, "resource");
  a.required_context = collect_required_context(text);
  const unsigned sum = priority_sum(text);
  read_intent_markers(policy, a);

  // A fresh PolicyId is given to the parser, so the log messages below use policy.id instead.
  auto parsed = cedar::parse_policy(text, cedar::PolicyId());
  if (!parsed) {
    if (log::level_enabled(log::Level::Debug)) {
      log_text(log::Level::Debug,
               fmt::format("policy {} enforcement-effect parse skipped ({}); defaulting to no "
                           "enforcement effect",
                           policy.id, parsed.error().to_string()));
    }
  } else {
    if (const std::optional<std::string_view> value = parsed->annotation("enforcement_effect")) {
      // An unrecognised value leaves no effect at all rather than any default effect.
      a.enforcement_effect = enforcement_effect_from_annotation(*value);
      if (!a.enforcement_effect && log::level_enabled(log::Level::Warn)) {
        log_text(log::Level::Warn,
                 fmt::format("policy {} declares unrecognised @enforcement_effect(\"{}\"); "
                             "treating as no enforcement effect (fail-safe: NOT quarantine)",
                             policy.id, *value));
      }
    }
    // Only an Attenuate effect reads a target; other effects keep attenuation_target at its
    // initial value.
    if (a.enforcement_effect == EnforcementEffect::Attenuate) {
      a.attenuation_target = read_attenuation_target(*parsed, policy.id);
    }
    a.is_forbid = parsed->effect() == cedar::Effect::kForbid;
  }

  // Clamped before narrowing, so a large sum cannot wrap in uint8_t.
  a.priority = static_cast<uint8_t>(std::min<unsigned>(sum, kPolicyPriorityMax));
  a.policy_id = policy.id;
  return a;
}

}  // namespace qv::engine::policy
