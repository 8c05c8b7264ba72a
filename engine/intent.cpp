/*
 * Formats intent categories and risk levels in display, debug and JSON forms, and checks an intent
 * declaration against an authorization request. validate_intent_at first rejects expired intents.
 * It then tests the request's action and resource, either against the declaration's explicit lists
 * or against a per-category alignment row. Finally it applies the policy's justification and
 * approval rules. Misalignment only adds warnings; the rest add errors and clear is_valid. Tables
 * here are indexed by the category kind's numeric value.
 */
#include "engine/intent.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <functional>

#include "base/log.h"
#include "base/text.h"
#include "engine/records.h"

namespace qv::engine {

namespace {

using Kind = IntentCategory::Kind;

constexpr const auto& kCategoryNames = kIntentCategoryNames;

// Must follow Kind's order, since debug_intent_category indexes it by kind value.
constexpr std::array<std::string_view, 10> kCategoryVariantNames = {
    "CustomerSupport",    "DataAnalysis",
    "ContentGeneration",  "SystemAdministration",
    "FinancialOperation", "ExternalIntegration",
    "Research",           "CodeGeneration",
    "SecurityCompliance", "Custom"};

// Correct only while Kind's enumerators run from 0 in the same order as every table indexed here.
std::size_t index_of(Kind k) {
  return static_cast<std::size_t>(k);
}

// Alignment rows; an empty row stands for "any text".
struct AlignmentRow {
  // Bare verbs compared with action_verb's result, such as "read".
  std::vector<std::string_view> verbs;
  // Resource type prefixes compared with resource_type's result, such as "Document".
  std::vector<std::string_view> types;
  // When set, every verb aligns and verbs is not consulted.
  bool any_verb = false;
  bool any_type = false;
};

// Row i serves kind value i: CustomerSupport first and Custom last. SystemAdministration accepts
// any resource type, and Custom accepts any action and any resource.
const AlignmentRow& alignment_row(Kind k) {
  static const std::array<AlignmentRow, 10> rows = {{
      {{"read", "list", "chat", "search", "analyze", "summarize"},
       {"User", "Tool", "Memory", "Document", "Resource", "Conversation"}},
      {{"read", "list", "search", "analyze", "summarize", "embed", "generate"},
       {"Memory", "Document", "Resource", "File", "Model", "Database"}},
      {{"read", "chat", "generate", "write", "create"},
       {"Document", "Resource", "File", "Model", "Prompt"}},
      {{"read", "list", "write", "create", "update", "delete", "invoke", "execute"},
       {},
       false,
       true},
      {{"read", "invoke", "execute", "review", "approve"},
       {"Document", "Resource", "Database", "API", "Secret"}},
      {{"read", "invoke", "execute", "stream", "subscribe"},
       {"Tool", "Resource", "API", "Secret", "Webhook"}},
      {{"read", "list", "search", "analyze", "summarize"},
       {"Memory", "Document", "Resource", "File", "Model", "Database"}},
      {{"read", "analyze", "generate", "write", "create"},
       {"Tool", "Document", "Resource", "File", "Model", "Prompt"}},
      {{"read", "list", "analyze", "review", "approve"},
       {"User", "Document", "Resource", "Secret", "Agent", "Workflow"}},
      {{}, {}, true, true},
  }};
  return rows[index_of(k)];
}

// Exact, case-sensitive comparison: "Read" does not match "read".
bool listed(const std::vector<std::string_view>& row, std::string_view s) {
  for (auto e : row) {
    if (e == s) return true;
  }
  return false;
}

bool contains_text(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& e : list) {
    if (e == s) return true;
  }
  return false;
}

// The verb of an action text: the last piece after cutting at every "::" from left to right,
// without leading and trailing double quotes; the whole text when it has no "::".
std::string_view action_verb(std::string_view action) {
  std::size_t pos = action.find("::");
  if (pos == std::string_view::npos) return action;
  std::size_t start = 0;
  while (pos != std::string_view::npos) {
    start = pos + 2;
    pos = action.find("::", start);
  }
  std::string_view verb = action.substr(start);
  while (!verb.empty() && verb.front() == '"') verb.remove_prefix(1);
  while (!verb.empty() && verb.back() == '"') verb.remove_suffix(1);
  return verb;
}

// The text before the first "::". Document::"d1" gives Document, and a text without "::" is
// returned whole.
std::string_view resource_type(std::string_view resource) {
  return resource.substr(0, resource.find("::"));
}

// An absent value becomes JSON null, so the key is still written.
boost::json::value optional_text(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return boost::json::value(boost::json::string_view(s->data(), s->size()));
}

boost::json::string json_text(std::string_view s) {
  return boost::json::string(boost::json::string_view(s.data(), s.size()));
}

}  // namespace

// Fixed categories hash by kind alone; Custom also mixes in the text hash. This agrees with
// operator==, since equal categories have equal kinds and, for Custom, equal text.
std::size_t IntentCategoryHash::operator()(const IntentCategory& c) const {
  std::size_t h = std::hash<std::size_t>{}(index_of(c.kind()));
  if (c.is_custom())
    h ^= std::hash<std::string>{}(c.custom_text()) + 0x9e3779b97f4a7c15ULL + (h << 6);
  return h;
}

std::string_view fmt_intent_category_kind(Kind kind) {
  return kCategoryNames[index_of(kind)];
}

std::string fmt_intent_category(const IntentCategory& c) {
  // Example: a custom category with text "triage" gives "custom:triage".
  if (c.is_custom()) return "custom:" + c.custom_text();
  return std::string(fmt_intent_category_kind(c.kind()));
}

std::string debug_intent_category(const IntentCategory& c) {
  // Example: FinancialOperation gives FinancialOperation, and a custom "x" gives Custom("x") with
  // the text quoted by text::quoted.
  std::string out(kCategoryVariantNames[index_of(c.kind())]);
  if (c.is_custom()) {
    out.push_back('(');
    out += text::quoted(c.custom_text());
    out.push_back(')');
  }
  return out;
}

std::string debug_intent_categories(const std::vector<IntentCategory>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The separator goes before every entry but the first, so an empty list gives "[]".
    if (i) out += ", ";
    out += debug_intent_category(list[i]);
  }
  out.push_back(']');
  return out;
}

boost::json::value intent_category_to_json(const IntentCategory& c) {
  if (c.is_custom()) {
    boost::json::object o;
    o["custom"] = json_text(c.custom_text());
    return o;
  }
  // A fixed category becomes a plain string such as "research", while Custom becomes an object, so
  // readers must accept both forms.
  return json_text(fmt_intent_category_kind(c.kind()));
}

std::vector<IntentCategory> clone_intent_categories(const std::vector<IntentCategory>& list) {
  std::vector<IntentCategory> out;
  out.reserve(list.size());
  for (const auto& c : list) out.push_back(c);
  return out;
}

void drop_intent_categories(std::vector<IntentCategory>& list) {
  list.clear();
  // clear() keeps capacity; shrink_to_fit asks the vector to release it.
  list.shrink_to_fit();
}

std::string_view fmt_risk_level(RiskLevel r) {
  switch (r) {
    case RiskLevel::Low:
      return "Low";
    case RiskLevel::Medium:
      return "Medium";
    case RiskLevel::High:
      return "High";
    case RiskLevel::Critical:
      return "Critical";
  }
  // Reached only for values outside the four enumerators, which then display as Medium.
  return "Medium";
}

std::string_view fmt_risk_level_json(RiskLevel r) {
  switch (r) {
    case RiskLevel::Low:
      return "low";
    case RiskLevel::Medium:
      return "medium";
    case RiskLevel::High:
      return "high";
    case RiskLevel::Critical:
      return "critical";
  }
  return "medium";
}

boost::json::value intent_to_json(const IntentDeclaration& intent) {
  boost::json::object o;
  // Every field is written, with null for absent optionals, so the key set never depends on the
  // declaration.
  o.reserve(14);
  o["objective"] = json_text(intent.objective);
  o["category"] = intent_category_to_json(intent.category);
  o["risk_level"] = json_text(fmt_risk_level_json(intent.risk_level));
  o["justification"] = optional_text(intent.justification);
  o["parent_intent_id"] = optional_text(intent.parent_intent_id);
  o["goal_id"] = optional_text(intent.goal_id);
  if (intent.expires_at) {
    // Written as RFC 3339 with a Z suffix; a missing expiry becomes null like the other optionals.
    o["expires_at"] = json_text(rfc3339(*intent.expires_at, UtcSuffix::Z));
  } else {
    o["expires_at"] = nullptr;
  }
  o["risk_acknowledgment"] = optional_text(intent.risk_acknowledgment);
  boost::json::array actions;
  for (const auto& a : intent.expected_actions) actions.emplace_back(json_text(a));
  o["expected_actions"] = std::move(actions);
  boost::json::array resources;
  for (const auto& r : intent.expected_resources) resources.emplace_back(json_text(r));
  o["expected_resources"] = std::move(resources);
  o["human_approved"] = intent.human_approved;
  o["approved_by"] = optional_text(intent.approved_by);
  o["approval_token"] = optional_text(intent.approval_token);
  o["metadata"] = intent.metadata;
  return o;
}

IntentPolicy IntentPolicy::defaults() {
  IntentPolicy p;
  p.justification_required = {Kind::SystemAdministration, Kind::FinancialOperation,
                              Kind::SecurityCompliance};
  p.approval_required = {Kind::FinancialOperation};
  // With High as the ceiling, only Critical risk needs approval by risk alone, while
  // FinancialOperation needs it at any risk.
  p.max_risk_without_approval = RiskLevel::High;
  return p;
}

IntentValidationResult validate_intent(const IntentPolicy& policy, const IntentDeclaration& intent,
                                       const AuthorizationRequest& request) {
  return validate_intent_at(policy, intent, request, UtcTime::now());
}

IntentValidationResult validate_intent_at(const IntentPolicy& policy,
                                          const IntentDeclaration& intent,
                                          const AuthorizationRequest& request, UtcTime now) {
  IntentValidationResult result;
  // Any error also clears is_valid; warnings never do.
  auto add_error = [&](std::string e) {
    result.errors.push_back(std::move(e));
    result.is_valid = false;
  };

  // Strictly after: an intent whose expires_at equals now is still checked. An expired intent
  // returns at once with this single error, and no alignment or policy checks run.
  if (intent.expires_at && now > *intent.expires_at) {
    result.expired = true;
    add_error("Intent has expired");
    return result;
  }

  if (text::is_blank(intent.objective)) {
    add_error("Intent objective cannot be empty");
  }

  const AlignmentRow& row = alignment_row(intent.category.kind());

  bool action_ok;
  // An explicit list overrides the category row and must contain the whole action text. For
  // example, listing only "read" does not match Action::"read".
  if (!intent.expected_actions.empty()) {
    action_ok = contains_text(intent.expected_actions, request.action);
  } else {
    action_ok = row.any_verb || listed(row.verbs, action_verb(request.action));
  }
  if (!action_ok) {
    result.action_aligned = false;
    result.warnings.push_back("Action '" + request.action +
                              "' may not align with declared intent objective: '" +
                              intent.objective + "'");
  }

  bool resource_ok;
  if (!intent.expected_resources.empty()) {
    resource_ok = contains_text(intent.expected_resources, request.resource);
  } else {
    // Without explicit resources, only the type prefix matters: Tool::"x" aligns for
    // ExternalIntegration but not for DataAnalysis.
    resource_ok = row.any_type || listed(row.types, resource_type(request.resource));
  }
  if (!resource_ok) {
    result.resource_aligned = false;
    result.warnings.push_back("Resource '" + request.resource +
                              "' may not align with declared intent");
  }

  // Only the presence of a justification is checked, so an empty string satisfies it. A Custom
  // category matches a set entry only when the texts are equal.
  if (policy.justification_required.contains(intent.category) && !intent.justification) {
    add_error("Category '" + fmt_intent_category(intent.category) + "' requires justification");
  }

  // RiskLevel compares by its numeric value (Low 1 to Critical 4). With the defaults, Critical at
  // any category, or FinancialOperation at any risk, sets requires_approval even when the intent
  // is already approved; the error is added only when human_approved is false.
  if (policy.approval_required.contains(intent.category) ||
      intent.risk_level > policy.max_risk_without_approval) {
    result.requires_approval = true;
    if (!intent.human_approved) {
      add_error("Intent with category '" + fmt_intent_category(intent.category) +
                "' and risk level '" + std::string(fmt_risk_level(intent.risk_level)) +
                "' requires human approval");
    }
  }

  if (intent.parent_intent_id) {
    if (text::is_blank(*intent.parent_intent_id)) {
      add_error("Parent intent ID cannot be empty when specified");
    }
    // The level is checked first, so the message string is built only when debug logging is on.
    if (log::level_enabled(log::Level::Debug)) {
      const std::string msg = "Intent delegated from parent: " + *intent.parent_intent_id;
      log::event(log::Level::Debug, "qv_apdp::intent", {{"message", log::DebugText{msg}}});
    }
  }

  return result;
}

}  // namespace qv::engine
