#include "engine/policy/policy_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "cedar/json/entity_json.h"
#include "cedar/parser.h"
#include "engine/policy/entities.h"
#include "engine/policy/schema.h"
#include "engine/text_util.h"

namespace qv::engine::policy {

namespace {

constexpr std::string_view kTarget = "qv_apdp::policy";

// Log lines of an evaluation, written once every lock is released so that a slow sink never
// holds up writers of the maps. Only lines whose level can pass are kept.
class PendingLog {
 public:
  PendingLog() = default;
  PendingLog(const PendingLog&) = delete;
  PendingLog& operator=(const PendingLog&) = delete;
  // Lines still pending when an evaluation returns early (after its locks) go out here.
  ~PendingLog() { flush(); }

  void add(log::Level level, std::string message, std::string forbid_policies = {}) {
    lines_.push_back({level, std::move(message), std::move(forbid_policies)});
  }
  void flush() {
    for (const Line& line : lines_) {
      if (line.forbid_policies.empty()) {
        log::event(line.level, kTarget, {{"message", log::DebugText{line.message}}});
      } else {
        log::event(line.level, kTarget,
                   {{"message", log::DebugText{line.message}},
                    {"forbid_policies", log::DebugText{line.forbid_policies}}});
      }
    }
    lines_.clear();
  }

 private:
  struct Line {
    log::Level level;
    std::string message;
    std::string forbid_policies;
  };
  std::vector<Line> lines_;
};

void selection_line(PendingLog& pending, std::size_t selected, std::size_t total) {
  if (log::level_enabled(log::Level::Debug)) {
    pending.add(log::Level::Debug,
                fmt::format("Selected {} applicable policies out of {} total policies", selected,
                            total));
  }
}

bool context_condition(const PolicyAnalysis& a, const boost::json::value& context) {
  if (a.is_forbid || a.required_context.empty()) return true;
  const boost::json::object* ctx = context.if_object();
  if (ctx == nullptr) return false;
  return std::all_of(a.required_context.begin(), a.required_context.end(),
                     [&](const std::string& key) { return ctx->contains(key); });
}

// Parses a stored policy text under its id and adds it to `set`.
std::optional<ApdpError> add_parsed(cedar::PolicySet& set, const std::string& id,
                                    std::string_view code) {
  auto parsed = cedar::parse_policy(code, cedar::PolicyId(id));
  if (!parsed) {
    return ApdpError::PolicySyntax("Policy parse error: " + parsed.error().to_string());
  }
  if (auto err = set.add(std::move(*parsed))) {
    return ApdpError::PolicySyntax("Failed to add policy to set: " + *err);
  }
  return std::nullopt;
}

}  // namespace

bool compare_policy_priority(const AnalysisMap& analyses, std::string_view a, std::string_view b) {
  const PolicyAnalysis* pb = analyses.find(b);
  if (pb == nullptr) return false;
  const PolicyAnalysis* pa = analyses.find(a);
  const unsigned priority_a = pa == nullptr ? 0 : pa->priority;
  return priority_a < pb->priority;
}

Result<PolicyEngine> PolicyEngine::create() {
  auto schema = cedar::Schema::from_json_text(BUILTIN_CEDAR_SCHEMA);
  if (!schema) return ApdpError::CedarEvaluation("Schema creation error: " + schema.error());
  PolicyEngine engine;
  engine.policies = std::make_shared<Guarded<PolicyMap>>();
  engine.policy_analyses = std::make_shared<Guarded<AnalysisMap>>();
  engine.policy_set = std::make_shared<Guarded<cedar::PolicySet>>();
  engine.schema = std::make_shared<const cedar::Schema>(std::move(*schema));
  engine.registration_ = std::make_shared<std::mutex>();
  return engine;
}

Result<Unit> PolicyEngine::add_policy(Policy policy) {
  const std::string id = policy.id;
  // Checks the text only; the policy set gets a fresh parse below.
  if (auto parsed = cedar::parse_policy(policy.code, cedar::PolicyId(id)); !parsed) {
    return ApdpError::PolicySyntax("Policy syntax error: " + parsed.error().to_string());
  }
  PolicyAnalysis analysis = analyze_policy(policy);

  std::lock_guard registration(*registration_);
  // What the id held before, so that a refused add can put it back.
  std::optional<PolicyAnalysis> previous_analysis;
  std::optional<Policy> previous_policy;
  {
    std::unique_lock lock(policy_analyses->mutex);
    if (const PolicyAnalysis* old = policy_analyses->value.find(id)) previous_analysis = *old;
    policy_analyses->value.insert_or_assign(id, std::move(analysis));
  }
  const std::string code = policy.code;
  {
    std::unique_lock lock(policies->mutex);
    if (const Policy* old = policies->value.find(id)) previous_policy = *old;
    policies->value.insert_or_assign(id, std::move(policy));
  }
  std::optional<ApdpError> failure;
  {
    std::unique_lock lock(policy_set->mutex);
    failure = add_parsed(policy_set->value, id, code);
  }
  if (failure) {
    // A refused add (an id already in the set) leaves the maps as they were.
    {
      std::unique_lock lock(policy_analyses->mutex);
      if (previous_analysis) {
        policy_analyses->value.insert_or_assign(id, std::move(*previous_analysis));
      } else {
        policy_analyses->value.extract(id);
      }
    }
    {
      std::unique_lock lock(policies->mutex);
      if (previous_policy) {
        policies->value.insert_or_assign(id, std::move(*previous_policy));
      } else {
        policies->value.extract(id);
      }
    }
    return *failure;
  }
  if (log::level_enabled(log::Level::Info)) {
    const std::string message = "Added validated Cedar policy: " + id;
    log::event(log::Level::Info, kTarget, {{"message", log::DebugText{message}}});
  }
  return Unit{};
}

Result<Unit> PolicyEngine::remove_policy(std::string_view id) {
  std::lock_guard registration(*registration_);
  std::optional<AnalysisMap::Extracted> removed_analysis;
  {
    std::unique_lock lock(policy_analyses->mutex);
    removed_analysis = policy_analyses->value.extract(id);
  }
  std::optional<ApdpError> failure;
  {
    std::unique_lock set_lock(policy_set->mutex);
    std::shared_lock policies_lock(policies->mutex);
    cedar::PolicySet rebuilt;
    for (const auto& [key, stored] : policies->value) {
      if (key == id) continue;
      failure = add_parsed(rebuilt, key, stored.code);
      if (failure) break;
    }
    if (!failure) policy_set->value = std::move(rebuilt);
    policies_lock.unlock();
  }
  if (failure) {
    // The set keeps its content; the analysis goes back to its place.
    if (removed_analysis) {
      std::unique_lock lock(policy_analyses->mutex);
      policy_analyses->value.restore(std::string(id), std::move(*removed_analysis));
    }
    return *failure;
  }
  {
    std::unique_lock lock(policies->mutex);
    policies->value.extract(id);
  }
  if (log::level_enabled(log::Level::Info)) {
    const std::string message = "Removed policy: " + std::string(id);
    log::event(log::Level::Info, kTarget, {{"message", log::DebugText{message}}});
  }
  return Unit{};
}

std::vector<std::string> PolicyEngine::select_locked(const AnalysisMap& analyses,
                                                     std::string_view principal,
                                                     std::string_view action,
                                                     std::string_view resource,
                                                     const boost::json::value& context) {
  std::vector<std::string> selected;
  for (const auto& [id, a] : analyses) {
    if (refs_match_entity(principal, a.principal_refs) && refs_match_entity(action, a.action_refs) &&
        refs_match_entity(resource, a.resource_refs) && context_condition(a, context)) {
      selected.push_back(id);
    }
  }
  if (selected.size() >= 2) {
    std::stable_sort(selected.begin(), selected.end(),
                     [&](const std::string& a, const std::string& b) {
                       return compare_policy_priority(analyses, a, b);
                     });
  }
  return selected;
}

std::vector<std::string> PolicyEngine::select_applicable_policies(
    std::string_view principal, std::string_view action, std::string_view resource,
    const boost::json::value& context) const {
  std::vector<std::string> selected;
  std::size_t total = 0;
  {
    std::shared_lock lock(policy_analyses->mutex);
    selected = select_locked(policy_analyses->value, principal, action, resource, context);
    total = policy_analyses->value.size();
  }
  PendingLog pending;
  selection_line(pending, selected.size(), total);
  pending.flush();
  return selected;
}

Result<PolicyEvaluationResult> PolicyEngine::evaluate(std::string_view principal,
                                                      std::string_view action,
                                                      std::string_view resource,
                                                      const boost::json::value& context) const {
  const auto started = std::chrono::steady_clock::now();
  auto [principal_type, principal_id] = split_entity_ref(principal, "User");
  auto [action_type, action_id] = split_entity_ref(action, "Action");
  auto [resource_type, resource_id] = split_entity_ref(resource, "Resource");

  PendingLog pending;
  std::shared_lock policies_lock(policies->mutex);
  std::string decision = "Deny";
  std::vector<std::string> determining;

  if (!policies->value.empty()) {
    std::vector<std::string> first;
    {
      std::shared_lock lock(policy_analyses->mutex);
      first = select_locked(policy_analyses->value, principal_id, action_id, resource_id, context);
      selection_line(pending, first.size(), policy_analyses->value.size());
    }
    std::shared_lock set_lock(policy_set->mutex);

    // Entity types: those the texts name, else those of the lowest-priority applicable policy.
    if (!first.empty()) {
      std::shared_lock lock(policy_analyses->mutex);
      if (const PolicyAnalysis* a = policy_analyses->value.find(first.front())) {
        auto choose = [](std::string_view text, std::string& type, const std::string& inferred) {
          if (text.find("::") == std::string_view::npos) type = inferred;
        };
        choose(principal, principal_type, a->principal_type);
        choose(action, action_type, a->action_type);
        choose(resource, resource_type, a->resource_type);
      }
    }

    auto principal_entity = build_entity(principal_id, principal_type, context);
    if (const auto* e = std::get_if<ApdpError>(&principal_entity)) {
      return ApdpError::CedarEntityCreation("Principal entity creation failed: " + e->message());
    }
    auto resource_entity = build_entity(resource_id, resource_type, context);
    if (const auto* e = std::get_if<ApdpError>(&resource_entity)) {
      return ApdpError::CedarEntityCreation("Resource entity creation failed: " + e->message());
    }
    auto parsed_action_type = cedar::parse_entity_type_name(action_type);
    if (!parsed_action_type) {
      return ApdpError::CedarEntityCreation(fmt::format(
          "Invalid action type '{}': {}", action_type, parsed_action_type.error().to_string()));
    }
    auto cedar_context = cedar::context_from_json(context);
    if (!cedar_context) {
      return ApdpError::CedarEvaluation("Context creation error: " + cedar_context.error());
    }
    cedar::Entity& p = std::get<cedar::Entity>(principal_entity);
    cedar::Entity& r = std::get<cedar::Entity>(resource_entity);
    cedar::Request request{p.uid(), cedar::EntityUID(std::move(*parsed_action_type), action_id),
                           r.uid(), std::move(*cedar_context)};
    std::vector<cedar::Entity> listed;
    listed.reserve(2);
    listed.push_back(std::move(p));
    listed.push_back(std::move(r));
    auto entities = cedar::make_entities(std::move(listed), schema.get());
    if (!entities) {
      return ApdpError::CedarEntityCreation("Failed to create entities collection: " +
                                            entities.error());
    }

    const cedar::Response response =
        authorizer.is_authorized(request, policy_set->value, *entities);
    determining.reserve(response.determining.size());
    for (const cedar::PolicyId& id : response.determining) determining.push_back(id.str());
    if (response.decision == cedar::Decision::kAllow) {
      decision = "Allow";
      // Fail closed: a forbid policy that could not be evaluated might have denied. Errors are
      // matched to policies by their exact id.
      std::vector<std::string> collected;
      if (!response.errors.empty()) {
        std::shared_lock lock(policy_analyses->mutex);
        for (const cedar::PolicyError& err : response.errors) {
          const std::string& t = err.policy.str();
          bool forbid = false;
          if (const PolicyAnalysis* a = policy_analyses->value.find(t)) {
            forbid = a->is_forbid;
          } else if (const cedar::Policy* in_set = policy_set->value.find(err.policy)) {
            // An analysis can be missing only while a remove is under way; the set still
            // knows the policy's effect.
            forbid = in_set->effect() == cedar::Effect::kForbid;
          }
          if (forbid) collected.push_back(t);
        }
      }
      if (!collected.empty()) {
        if (log::level_enabled(log::Level::Warn)) {
          pending.add(log::Level::Warn,
                      "fail-closed: a forbid guardrail could not be evaluated (missing context "
                      "attribute); denying instead of allowing the request",
                      debug_string_list(collected));
        }
        decision = "Deny";
        determining = std::move(collected);
      }
    }
  }

  const std::string_view reason =
      decision == "Allow" ? "Request allowed by Cedar policy" : "Request denied by Cedar policy";
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const uint64_t elapsed_ms =
      elapsed.count() < 0
          ? 0
          : static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  PolicyEvaluationResult result;
  result.decision = decision;
  result.evaluation_time_ms = elapsed_ms;
  {
    std::shared_lock lock(policy_analyses->mutex);
    result.applicable_policies =
        select_locked(policy_analyses->value, principal, action, resource, context);
    selection_line(pending, result.applicable_policies.size(), policy_analyses->value.size());
    const std::size_t count = result.applicable_policies.size();
    result.policy_evaluations.reserve(count);
    for (const std::string& id : result.applicable_policies) {
      PolicyEvaluation entry;
      entry.policy_id = id;
      if (const Policy* p = policies->value.find(id)) entry.policy_name = p->name;
      entry.decision = decision;
      entry.reason = "Policy evaluated";
      entry.evaluation_time_ms = elapsed_ms / count;
      // Only a policy that decided the request is applicable: its id is one of the
      // determining ids, exactly.
      entry.applicable = std::find(determining.begin(), determining.end(), id) != determining.end();
      if (const PolicyAnalysis* a = policy_analyses->value.find(id)) {
        entry.enforcement_effect = a->enforcement_effect;
        entry.attenuation_target = a->attenuation_target;
      }
      result.policy_evaluations.push_back(std::move(entry));
    }
  }
  result.evaluated_at = UtcTime::now();
  policies_lock.unlock();

  if (log::level_enabled(log::Level::Debug)) {
    pending.add(log::Level::Debug,
                fmt::format("Policy evaluation completed in {}ms: {} - {} (evaluated {} "
                            "applicable policies)",
                            elapsed_ms, decision, reason, result.policy_evaluations.size()));
  }
  pending.flush();
  return result;
}

}  // namespace qv::engine::policy
