#pragma once
// What the engine derives from a policy once, when it is added: scope references, required
// context keys, entity types, intent markers, Cedar effect, enforcement effect, attenuation
// target and priority. The scans work on the raw policy text; only the Cedar effect and the
// annotations come from the Cedar parser.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.h"

namespace qv::engine::policy {

// Upper bound of `PolicyAnalysis::priority`.
inline constexpr uint8_t kPolicyPriorityMax = 10;

// The per-policy enforcement effect, in tag order (a higher halt tag is a stronger halt).
enum class EnforcementEffect : uint8_t {
  Terminate = 0,
  Quarantine = 1,
  SeverSubtree = 2,
  Revoke = 3,
  Escalate = 4,
  RequireApproval = 5,
  Observe = 6,
  Attenuate = 7,
};

// The annotation value that selects the effect, which is also its name in logs and details:
// "terminate", "quarantine", "sever_subtree", "revoke", "escalate", "require_approval",
// "observe", "attenuate".
std::string_view fmt_enforcement_effect(EnforcementEffect effect);

// The effect whose annotation value is exactly `value` (no trimming, no case folding).
std::optional<EnforcementEffect> enforcement_effect_from_annotation(std::string_view value);

// The narrowed run scope an Attenuate policy asks for.
struct AttenuationTarget {
  enum class Kind : uint8_t {
    AllowTools = 0,  // keep only `tools` (empty: no tools at all, the "read_only" target)
    DropTools = 1,   // remove `tools` from the current grant
  };
  Kind kind = Kind::AllowTools;
  std::vector<std::string> tools;

  bool operator==(const AttenuationTarget&) const = default;
};

struct PolicyAnalysis {
  std::string policy_id;
  std::vector<std::string> principal_refs;
  std::vector<std::string> action_refs;
  std::vector<std::string> resource_refs;
  std::vector<std::string> required_context;  // repeats stay
  std::string principal_type = "User";
  std::string action_type = "Action";
  std::string resource_type = "Resource";
  std::vector<std::string> intent_categories;    // ascending byte order, no repeats
  std::vector<std::string> intent_requirements;  // ascending byte order, no repeats
  bool intent_required = false;
  bool is_forbid = false;
  std::optional<EnforcementEffect> enforcement_effect;
  uint8_t priority = 1;                                 // 1 ..= kPolicyPriorityMax
  std::optional<AttenuationTarget> attenuation_target;  // only with Attenuate

  bool operator==(const PolicyAnalysis&) const = default;
};

// Derives the analysis of a policy from its id, code and metadata. Never fails; annotation
// problems are logged (target `qv_apdp::policy`) and end in a defined state.
PolicyAnalysis analyze_policy(const Policy& policy);

// Tool names from an `attenuate_allow_tools` / `attenuate_drop_tools` value: split at ",",
// trimmed of Unicode white space, empty pieces and repeats dropped, first-occurrence order.
// Absent when no name remains.
std::optional<std::vector<std::string>> parse_tool_list(std::string_view text);

// The white-space tokens of `text` that contain `variable` directly followed by "::", then
// those that contain it directly followed by ".", each verbatim and in text order.
std::vector<std::string> collect_scope_refs(std::string_view text, std::string_view variable);

// Steps over the white-space tokens of a policy text, yielding the context attribute names
// that tokens beginning with "context." read (up to the next "." of the token).
class ContextAttributeScanner {
 public:
  explicit ContextAttributeScanner(std::string_view text) : text_(text) {}
  // The next attribute name, or nothing once the tokens are exhausted.
  std::optional<std::string_view> next_context_attribute();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The principal and resource entity types a policy text suggests ("User" and "Resource"
// when nothing does).
std::string infer_principal_type(std::string_view text);
std::string infer_resource_type(std::string_view text);

// The request-context keys a policy text reads, in the order of the analysis.
std::vector<std::string> collect_required_context(std::string_view text);

// The unclamped priority sum of a policy text (1 ..= 12).
unsigned priority_sum(std::string_view text);

}  // namespace qv::engine::policy
