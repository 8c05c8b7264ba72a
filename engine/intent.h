#pragma once
// Intent declarations, their categories and risk levels, the intent policy and intent validation.
#include <boost/json/value.hpp>

#include <array>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/time.h"

namespace qv::engine {

// The JSON texts of the intent categories, in variant order ("custom" last).
inline constexpr std::array<std::string_view, 10> kIntentCategoryNames = {"customer_support",
                                                                          "data_analysis",
                                                                          "content_generation",
                                                                          "system_administration",
                                                                          "financial_operation",
                                                                          "external_integration",
                                                                          "research",
                                                                          "code_generation",
                                                                          "security_compliance",
                                                                          "custom"};

// What an agent says it is doing. The nine fixed categories, or a custom one with its own text.
class IntentCategory {
 public:
  // Variant order is the variant index used for hashing.
  enum class Kind : uint8_t {
    CustomerSupport = 0,
    DataAnalysis,
    ContentGeneration,
    SystemAdministration,
    FinancialOperation,
    ExternalIntegration,
    Research,
    CodeGeneration,
    SecurityCompliance,
    Custom,
  };

  // Value-initialised containers and readers start from the first category.
  IntentCategory() : kind_(Kind::CustomerSupport) {}
  // A fixed category; `kind` must not be Custom (a Custom kind without text reads as empty text).
  IntentCategory(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose, like an enum value
  static IntentCategory custom(std::string text) {
    return IntentCategory(Kind::Custom, std::move(text));
  }

  Kind kind() const { return kind_; }
  bool is_custom() const { return kind_ == Kind::Custom; }
  // The text of a Custom category; empty for the fixed ones.
  const std::string& custom_text() const { return text_; }

  // A Custom never equals a fixed category, whatever its text.
  bool operator==(const IntentCategory& o) const {
    return kind_ == o.kind_ && (kind_ != Kind::Custom || text_ == o.text_);
  }

 private:
  IntentCategory(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct IntentCategoryHash {
  std::size_t operator()(const IntentCategory& c) const;
};
using IntentCategorySet = std::unordered_set<IntentCategory, IntentCategoryHash>;

// The JSON and display name of a fixed category ("financial_operation"); "custom" for Custom.
std::string_view fmt_intent_category_kind(IntentCategory::Kind kind);
// Display text: the JSON name, or "custom:" followed by the custom text.
std::string fmt_intent_category(const IntentCategory& c);
// Debug form: the variant name (FinancialOperation), or Custom("text") with the text escaped.
std::string debug_intent_category(const IntentCategory& c);
// Debug form of a list: "[" entries separated by ", " "]".
std::string debug_intent_categories(const std::vector<IntentCategory>& list);
// JSON form: the name as a string, or {"custom": text}.
boost::json::value intent_category_to_json(const IntentCategory& c);

// Element-by-element copies; a Custom entry gets its own copy of its text.
std::vector<IntentCategory> clone_intent_categories(const std::vector<IntentCategory>& list);
// Releases a list and the text of every Custom entry.
void drop_intent_categories(std::vector<IntentCategory>& list);

enum class RiskLevel : uint8_t { Low = 1, Medium = 2, High = 3, Critical = 4 };

// "Low", "Medium", "High", "Critical".
std::string_view fmt_risk_level(RiskLevel r);
// "low", "medium", "high", "critical".
std::string_view fmt_risk_level_json(RiskLevel r);

struct IntentDeclaration {
  std::string objective;
  IntentCategory category = IntentCategory::Kind::CustomerSupport;
  RiskLevel risk_level = RiskLevel::Medium;
  std::optional<std::string> justification;
  std::optional<std::string> parent_intent_id;
  std::optional<std::string> goal_id;
  std::optional<UtcTime> expires_at;
  std::optional<std::string> risk_acknowledgment;
  std::vector<std::string> expected_actions;
  std::vector<std::string> expected_resources;
  bool human_approved = false;
  std::optional<std::string> approved_by;
  std::optional<std::string> approval_token;
  boost::json::value metadata;

  bool operator==(const IntentDeclaration&) const = default;
};

// Writes all fourteen fields in declaration order; category and risk level in their JSON forms,
// date-times as RFC 3339 text.
boost::json::value intent_to_json(const IntentDeclaration& intent);

// Which categories need a justification or a human approval, and the highest risk that needs none.
struct IntentPolicy {
  IntentCategorySet justification_required;
  IntentCategorySet approval_required;
  RiskLevel max_risk_without_approval = RiskLevel::High;

  // The values the engine starts with.
  static IntentPolicy defaults();
};

struct AuthorizationRequest;

struct IntentValidationResult {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  bool is_valid = true;
  bool action_aligned = true;
  bool resource_aligned = true;
  bool category_allowed = true;
  bool expired = false;
  bool requires_approval = false;
};

// Checks a declaration against the request's action and resource and the intent policy.
// Reads the clock; never fails.
IntentValidationResult validate_intent(const IntentPolicy& policy, const IntentDeclaration& intent,
                                       const AuthorizationRequest& request);
// The same with the current time given, so callers and tests can pin the clock.
IntentValidationResult validate_intent_at(const IntentPolicy& policy,
                                          const IntentDeclaration& intent,
                                          const AuthorizationRequest& request, UtcTime now);

}  // namespace qv::engine
