#include "engine/policy/policy_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/expected.h"
#include "base/log.h"
#include "base/scratch.h"
#include "cedar/json/entity_json.h"
#include "cedar/parser.h"
#include "cedar/scratch.h"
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
    pending.add(
        log::Level::Debug,
        fmt::format("Selected {} applicable policies out of {} total policies", selected, total));
  }
}

}  // namespace

// A request context as the engine reads it: one JSON value, or an object in parts, read as the
// object they make.
class ContextSource {
 public:
  explicit ContextSource(const boost::json::value& whole) : whole_(&whole) {}
  explicit ContextSource(const PolicyEngine::ContextParts& parts) : parts_(&parts) {
    members_.reserve(parts.base.size() + parts.added.size() + parts.more.size());
    // Most contexts carry none of the dropped keys: then there is nothing to take out. A small
    // one is looked through at once; a large one is asked for each dropped key.
    const bool small = parts.base.size() <= 16;
    bool any_dropped = !small;
    for (const auto& m : parts.base) {
      members_.push_back({view(m.key()), &m.value(), nullptr});
      any_dropped = any_dropped || dropped(members_.back().key);
    }
    for (std::string_view key : any_dropped ? parts.dropped : std::span<const std::string_view>()) {
      if (!parts.base.contains(key)) continue;
      auto it = position(key);
      if (it == members_.end()) continue;
      *it = members_.back();
      members_.pop_back();
    }
    for (const auto& m : parts.added) place({view(m.key()), &m.value(), nullptr});
    for (const auto& m : parts.more) place({m.key, m.json, m.cedar});
  }

  bool is_object() const { return whole_ == nullptr || whole_->is_object(); }

  // The JSON value under `key`, or null; also null for a member added as a record.
  const boost::json::value* find(std::string_view key) const {
    if (whole_ != nullptr) {
      const boost::json::object* o = whole_->if_object();
      return o != nullptr ? o->if_contains(key) : nullptr;
    }
    for (const auto& m : parts_->more) {
      if (m.key == key) return m.json;
    }
    if (const boost::json::value* v = parts_->added.if_contains(key)) return v;
    if (dropped(key)) return nullptr;
    return parts_->base.if_contains(key);
  }
  bool contains(std::string_view key) const {
    if (whole_ == nullptr) {
      for (const auto& m : parts_->more) {
        if (m.key == key) return true;
      }
    }
    return find(key) != nullptr;
  }

  template <class F>
  void for_each_key(F f) const {
    if (whole_ != nullptr) {
      if (const boost::json::object* o = whole_->if_object()) {
        for (const auto& m : *o) f(view(m.key()));
      }
      return;
    }
    for (const Member& m : members_) f(m.key);
  }

  // The Cedar context: as the JSON reading makes it of the whole object, member by member.
  qv::Expected<cedar::Record, std::string> to_cedar() const {
    if (whole_ != nullptr) return cedar::context_from_json(*whole_);
    if (members_.size() == 1 && members_.front().json != nullptr) {
      // A one-member object can be an escape rather than a record: the reading decides.
      boost::json::object one;
      one.emplace(members_.front().key, *members_.front().json);
      return cedar::context_from_json(boost::json::value(std::move(one)));
    }
    // The members are read in the record's order, so that each field is made in its place.
    const std::size_t n = members_.size();
    cedar::NameOrder names(n);
    for (std::size_t i = 0; i < n; ++i) names.set(i, members_[i].key);
    names.sort();
    cedar::ScratchMark<cedar::Record::Field> fields;
    // The keys of an object are distinct, so the names are too: each field is new.
    for (std::size_t k = 0; k < n; ++k) {
      const Member& member = members_[names.position(k)];
      if (member.cedar != nullptr) {
        fields.items().push_back(*member.cedar);
        continue;
      }
      auto v = cedar::value_from_json(*member.json);
      // The error named is that of the first bad member in the object's order.
      if (!v) return qv::unexpected(first_member_error());
      fields.items().emplace_back(cedar::Str(member.key), std::move(*v));
    }
    return cedar::Record::from_ordered(fields.data(), fields.size());
  }

 private:
  static std::string_view view(boost::json::string_view key) { return {key.data(), key.size()}; }

  bool dropped(std::string_view key) const {
    for (std::string_view d : parts_->dropped) {
      if (d == key) return true;
    }
    return false;
  }

  std::string first_member_error() const {
    for (const Member& member : members_) {
      if (member.cedar != nullptr) continue;
      auto v = cedar::value_from_json(*member.json);
      if (!v) return "context: in attribute `" + std::string(member.key) + "`: " + v.error();
    }
    return {};
  }

  // A member of the parts: its key, its JSON value unless it was added as a record, and its
  // Cedar form where the caller gave it.
  struct Member {
    std::string_view key;
    const boost::json::value* json;
    const cedar::Record::Field* cedar;
  };

  Member* position(std::string_view key) {
    return std::find_if(members_.begin(), members_.end(),
                        [key](const Member& m) { return m.key == key; });
  }

  // An added member: in the place of a member of the same key still present, else last. Only
  // a key of the base that was not dropped can be present: the added keys are distinct.
  void place(const Member& m) {
    const bool present = parts_->base.contains(m.key) && !dropped(m.key);
    auto it = present ? position(m.key) : members_.end();
    if (it != members_.end()) {
      *it = m;
    } else {
      members_.push_back(m);
    }
  }

  const boost::json::value* whole_ = nullptr;
  const PolicyEngine::ContextParts* parts_ = nullptr;
  InlineVector<Member, 24> members_;  // of the parts, in order
};

qv::Expected<cedar::Record, std::string> context_to_cedar(const PolicyEngine::ContextParts& parts) {
  return ContextSource(parts).to_cedar();
}

namespace {

// The keys of a request context, with a small signature filter in front of the lookup: most
// required keys that a request lacks are refused without comparing texts.
class ContextKeys {
 public:
  explicit ContextKeys(const ContextSource& context) : context_(&context) {
    if (!context.is_object()) return;
    context.for_each_key([this](std::string_view key) {
      const unsigned bit = signature(key);
      filter_[bit / 64] |= uint64_t{1} << (bit % 64);
    });
  }
  bool is_object() const { return context_->is_object(); }
  bool contains(std::string_view key) const {
    return passes(key) && context_->contains(key);
  }
  // The JSON value under `key`, or null.
  const boost::json::value* find(std::string_view key) const {
    return passes(key) ? context_->find(key) : nullptr;
  }

 private:
  bool passes(std::string_view key) const {
    const unsigned bit = signature(key);
    return (filter_[bit / 64] & (uint64_t{1} << (bit % 64))) != 0;
  }
  static unsigned signature(std::string_view key) {
    const unsigned first = key.empty() ? 0 : static_cast<unsigned char>(key.front());
    const unsigned last = key.empty() ? 0 : static_cast<unsigned char>(key.back());
    return (static_cast<unsigned>(key.size()) * 131u + first * 7u + last) & 255u;
  }
  const ContextSource* context_;
  uint64_t filter_[4] = {};
};

bool context_condition(const PolicyAnalysis& a, const ContextKeys& context) {
  if (a.is_forbid || a.required_context.empty()) return true;
  if (!context.is_object()) return false;
  return std::all_of(a.required_context.begin(), a.required_context.end(),
                     [&](const std::string& key) { return context.contains(key); });
}

struct Refs {
  std::string_view principal;
  std::string_view action;
  std::string_view resource;
};

bool scope_matches(const PolicyAnalysis& a, const Refs& refs) {
  // Most lists are empty; the call is saved for those.
  return (a.principal_refs.empty() || refs_match_entity(refs.principal, a.principal_refs)) &&
         (a.action_refs.empty() || refs_match_entity(refs.action, a.action_refs)) &&
         (a.resource_refs.empty() || refs_match_entity(refs.resource, a.resource_refs));
}

using Picked = InlineVector<std::pair<uint8_t, const AnalysisMap::Entry*>, 32>;
using Positions = InlineVector<std::size_t, 32>;

// Lowest priority first; equal priorities keep the map's (registration) order. Every picked id
// has an analysis, so this is the order compare_policy_priority gives, without a map lookup
// per comparison.
// `positions`, when given, gets each id's position in `analyses`.
std::vector<std::string> ordered_ids(const AnalysisMap& analyses, Picked& picked,
                                     Positions* positions = nullptr) {
  const std::size_t n = picked.size();
  if (n > 32) {
    std::stable_sort(picked.begin(), picked.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
  } else {
    // A selection is mostly short: sorted in place, stably, by insertion.
    for (std::size_t i = 1; i < n; ++i) {
      const auto x = picked[i];
      std::size_t j = i;
      for (; j > 0 && x.first < picked[j - 1].first; --j) picked[j] = picked[j - 1];
      picked[j] = x;
    }
  }
  std::vector<std::string> ids;
  ids.reserve(n);
  if (positions != nullptr) positions->reserve(n);
  for (const auto& [priority, entry] : picked) {
    ids.push_back(entry->first);
    if (positions != nullptr) positions->push_back(analyses.position(*entry));
  }
  return ids;
}

// One walk over the analyses for up to two selections with the same context: `second` is
// skipped when null, and is taken from the first when both name the same texts.
void select_into(const AnalysisMap& analyses, const ContextKeys& context, const Refs& first,
                 Picked& first_out, const Refs* second, Picked* second_out) {
  const bool same = second != nullptr && second->principal == first.principal &&
                    second->action == first.action && second->resource == first.resource;
  for (const AnalysisMap::Entry& entry : analyses) {
    const PolicyAnalysis& a = entry.second;
    if (!context_condition(a, context)) continue;
    const bool in_first = scope_matches(a, first);
    if (in_first) first_out.emplace_back(a.priority, &entry);
    if (second != nullptr && (same ? in_first : scope_matches(a, *second))) {
      second_out->emplace_back(a.priority, &entry);
    }
  }
}

// The uid of an action, one of the few this thread made last when it is: calls mostly name one
// of a few actions, and a uid made anew is an allocation. Long ids are not kept.
cedar::EntityUID action_uid(std::string type, std::string_view id) {
  struct Slot {
    cedar::EntityUID uid;
    bool used = false;
  };
  constexpr std::size_t kSlots = 8;
  constexpr std::size_t kMaxKeptId = 128;
  thread_local std::array<Slot, kSlots> slots;
  thread_local std::size_t next = 0;
  for (const Slot& slot : slots) {
    if (slot.used && slot.uid.id() == id && slot.uid.type() == type) return slot.uid;
  }
  cedar::EntityUID uid(std::move(type), std::string(id));
  if (id.size() <= kMaxKeptId) {
    slots[next] = {uid, true};
    next = (next + 1) % kSlots;
  }
  return uid;
}

// A response of very many policies does not keep its room; errors are never kept.
void trim_response(cedar::Response& response) {
  constexpr std::size_t kKeepIds = 256;
  if (response.determining.capacity() > kKeepIds) response = cedar::Response();
  response.errors = {};
}
// This thread's Cedar response, refilled in place by each decision.
using ResponseLease = ThreadLease<cedar::Response, trim_response>;

// Parses a stored policy text under its id and adds it to `set`.
qv::Expected<void, ApdpError> add_parsed(cedar::PolicySet& set, const std::string& id,
                                         std::string_view code) {
  auto parsed = cedar::parse_policy(code, cedar::PolicyId(id));
  if (!parsed) {
    return qv::unexpected(
        ApdpError::PolicySyntax("Policy parse error: " + parsed.error().to_string()));
  }
  if (auto added = set.add(std::move(*parsed)); !added) {
    return qv::unexpected(ApdpError::PolicySyntax("Failed to add policy to set: " + added.error()));
  }
  return {};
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
  auto schema = cedar::Schema::from_json_text(kBuiltinCedarSchema);
  if (!schema)
    return qv::unexpected(ApdpError::CedarEvaluation("Schema creation error: " + schema.error()));
  PolicyEngine engine;
  engine.policies = std::make_shared<Guarded<PolicyMap>>();
  engine.policy_analyses = std::make_shared<Guarded<AnalysisMap>>();
  engine.policy_set = std::make_shared<Guarded<cedar::PolicySet>>();
  engine.schema = std::make_shared<const cedar::Schema>(std::move(*schema));
  engine.registration_ = std::make_shared<std::mutex>();
  engine.entity_cache_ = std::make_shared<EntityCache>();
  return engine;
}

Result<Unit> PolicyEngine::add_policy(Policy policy) {
  const std::string id = policy.id;
  auto parsed = cedar::parse_policy(policy.code, cedar::PolicyId(id));
  if (!parsed) {
    return qv::unexpected(
        ApdpError::PolicySyntax("Policy syntax error: " + parsed.error().to_string()));
  }
  PolicyAnalysis analysis = analyze_policy(policy);

  std::unique_lock registration(*registration_);
  // Whatever the set would refuse (an id already taken) is refused before any map changes:
  // an evaluation running meanwhile must never read a new analysis or record beside the old
  // Cedar policy, e.g. a forbid guard's id carrying a permit's analysis.
  {
    std::shared_lock lock(policy_set->mutex);
    if (auto addable = policy_set->value.check_add(*parsed); !addable) {
      return qv::unexpected(
          ApdpError::PolicySyntax("Failed to add policy to set: " + addable.error()));
    }
  }
  {
    std::unique_lock lock(policy_analyses->mutex);
    policy_analyses->value.insert_or_assign(id, std::move(analysis));
  }
  {
    std::unique_lock lock(policies->mutex);
    policies->value.insert_or_assign(id, std::move(policy));
  }
  {
    std::unique_lock lock(policy_set->mutex);
    // Adds and removes are serialised, so the check above still holds and this cannot fail.
    if (auto added = policy_set->value.add(std::move(*parsed)); !added) {
      return qv::unexpected(
          ApdpError::PolicySyntax("Failed to add policy to set: " + added.error()));
    }
  }
  registration.unlock();
  if (log::level_enabled(log::Level::Info)) {
    const std::string message = "Added validated Cedar policy: " + id;
    log::event(log::Level::Info, kTarget, {{"message", log::DebugText{message}}});
  }
  return Unit{};
}

Result<Unit> PolicyEngine::remove_policy(std::string_view id) {
  std::unique_lock registration(*registration_);
  std::optional<AnalysisMap::Extracted> removed_analysis;
  {
    std::unique_lock lock(policy_analyses->mutex);
    removed_analysis = policy_analyses->value.extract(id);
  }
  std::optional<ApdpError> failure;
  {
    // The one lock order of the engine: policies, then policy_set, then policy_analyses, as
    // evaluate takes them.
    std::shared_lock policies_lock(policies->mutex);
    std::unique_lock set_lock(policy_set->mutex);
    cedar::PolicySet rebuilt;
    for (const auto& [key, stored] : policies->value) {
      if (key == id) continue;
      if (auto added = add_parsed(rebuilt, key, stored.code); !added) {
        failure = std::move(added).error();
        break;
      }
    }
    if (!failure) policy_set->value = std::move(rebuilt);
  }
  if (failure) {
    // The set keeps its content; the analysis goes back to its place.
    if (removed_analysis) {
      std::unique_lock lock(policy_analyses->mutex);
      policy_analyses->value.restore(std::string(id), std::move(*removed_analysis));
    }
    return qv::unexpected(std::move(*failure));
  }
  {
    std::unique_lock lock(policies->mutex);
    policies->value.extract(id);
  }
  registration.unlock();
  if (log::level_enabled(log::Level::Info)) {
    const std::string message = "Removed policy: " + std::string(id);
    log::event(log::Level::Info, kTarget, {{"message", log::DebugText{message}}});
  }
  return Unit{};
}

std::vector<std::string> PolicyEngine::select_applicable_policies(
    std::string_view principal, std::string_view action, std::string_view resource,
    const boost::json::value& context) const {
  const ContextSource source(context);
  const ContextKeys keys(source);
  Picked picked;
  std::vector<std::string> selected;
  std::size_t total = 0;
  {
    std::shared_lock lock(policy_analyses->mutex);
    select_into(policy_analyses->value, keys, Refs{principal, action, resource}, picked, nullptr,
                nullptr);
    selected = ordered_ids(policy_analyses->value, picked);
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
  return evaluate_source(principal, action, resource, ContextSource(context));
}

Result<PolicyEvaluationResult> PolicyEngine::evaluate(std::string_view principal,
                                                      std::string_view action,
                                                      std::string_view resource,
                                                      const ContextParts& context) const {
  return evaluate_source(principal, action, resource, ContextSource(context));
}

namespace {

// One evaluation in its steps, run in this order: the selection, the entities and the request
// they make, Cedar's decision with the fail-closed rule, and the result. The caller holds
// `policies` for reading through all of them, and `policy_set` from the entities through the
// decision; a step that reads the analyses takes their lock itself, for reading, for as long as
// it reads them. Lines go to `pending`, to be written once every lock is released.
class Evaluation {
 public:
  Evaluation(const PolicyEngine& engine, std::string_view principal, std::string_view action,
             std::string_view resource, const ContextSource& context, PendingLog& pending)
      : engine_(engine),
        texts_{principal, action, resource},
        context_(context),
        keys_(context),
        pending_(pending) {
    // The ids are views of the texts; a type may be replaced by an analysis's, so it is owned.
    auto split = [](std::string_view text, std::string_view default_type, std::string& type,
                    std::string_view& id) {
      const auto typed = split_typed_entity_ref(text);
      type = typed ? std::string(typed->first) : std::string(default_type);
      id = typed ? std::string_view(typed->second) : text;
    };
    split(principal, "User", principal_type_, ids_.principal);
    split(action, "Action", action_type_, ids_.action);
    split(resource, "Resource", resource_type_, ids_.resource);
  }
  Evaluation(const Evaluation&) = delete;
  Evaluation& operator=(const Evaluation&) = delete;

  // The applicable policies by the ids and by the full texts, in one walk over the analyses;
  // the second is the reported one, but each logs its own line. A text without a type takes
  // that of the lowest-priority policy applicable by the ids.
  void select() {
    Picked by_id;
    Picked by_text;
    {
      std::shared_lock lock(engine_.policy_analyses->mutex);
      const AnalysisMap& analyses = engine_.policy_analyses->value;
      // Room for a typical selection at once rather than growing step by step.
      const std::size_t room = std::min<std::size_t>(analyses.size(), 32);
      by_id.reserve(room);
      by_text.reserve(room);
      select_into(analyses, keys_, ids_, by_id, &texts_, &by_text);
      analyses_total_ = analyses.size();
      if (!by_id.empty()) {
        const auto lowest =
            std::min_element(by_id.begin(), by_id.end(),
                             [](const auto& x, const auto& y) { return x.first < y.first; });
        const PolicyAnalysis& a = lowest->second->second;
        if (texts_.principal.find("::") == std::string_view::npos) principal_type_ = a.principal_type;
        if (texts_.action.find("::") == std::string_view::npos) action_type_ = a.action_type;
        if (texts_.resource.find("::") == std::string_view::npos) resource_type_ = a.resource_type;
      }
      applicable_ = ordered_ids(analyses, by_text, &positions_);
    }
    selection_line(pending_, by_id.size(), analyses_total_);
  }

  // The principal and resource entities, those of an earlier request with the same inputs or
  // built and checked here, and the request Cedar reads. Fails at the first of: the principal,
  // the resource, the action type, the context, the entity set.
  qv::Expected<void, ApdpError> entities(EntityCache& cache) {
    const ContextLookup lookup = [this](std::string_view key) { return keys_.find(key); };
    ScratchString entity_key_text;
    std::string& entity_key = entity_key_text.text();
    append_entity_key(entity_key, principal_type_, ids_.principal, lookup);
    append_entity_key(entity_key, resource_type_, ids_.resource, lookup);
    entities_ = cache.find(entity_key);
    std::optional<cedar::Entity> principal_entity;
    std::optional<cedar::Entity> resource_entity;
    if (!entities_) {
      auto built_principal = build_entity(ids_.principal, principal_type_, lookup);
      if (!built_principal) {
        return qv::unexpected(ApdpError::CedarEntityCreation("Principal entity creation failed: " +
                                                             built_principal.error().message()));
      }
      auto built_resource = build_entity(ids_.resource, resource_type_, lookup);
      if (!built_resource) {
        return qv::unexpected(ApdpError::CedarEntityCreation("Resource entity creation failed: " +
                                                             built_resource.error().message()));
      }
      principal_entity = std::move(*built_principal);
      resource_entity = std::move(*built_resource);
    }
    // "Action", the type of almost every action, is a valid name as it stands.
    auto parsed_action_type = action_type_ == "Action"
                                  ? qv::Expected<std::string, cedar::ParseError>(action_type_)
                                  : cedar::parse_entity_type_name(action_type_);
    if (!parsed_action_type) {
      return qv::unexpected(ApdpError::CedarEntityCreation(fmt::format(
          "Invalid action type '{}': {}", action_type_, parsed_action_type.error().to_string())));
    }
    auto cedar_context = context_.to_cedar();
    if (!cedar_context) {
      return qv::unexpected(
          ApdpError::CedarEvaluation("Context creation error: " + cedar_context.error()));
    }
    if (!entities_) {
      cedar::EntityUID principal_uid = principal_entity->uid();
      cedar::EntityUID resource_uid = resource_entity->uid();
      std::vector<cedar::Entity> listed;
      listed.reserve(2);
      listed.push_back(std::move(*principal_entity));
      listed.push_back(std::move(*resource_entity));
      auto made = cedar::make_entities(std::move(listed), engine_.schema.get());
      if (!made) {
        return qv::unexpected(ApdpError::CedarEntityCreation(
            "Failed to create entities collection: " + made.error()));
      }
      entities_ = std::make_shared<const RequestEntities>(RequestEntities{
          std::move(principal_uid), std::move(resource_uid), std::move(*made)});
      cache.insert(entity_key, entities_);
    }
    request_.emplace(cedar::Request{entities_->principal,
                                    action_uid(std::move(*parsed_action_type), ids_.action),
                                    entities_->resource, std::move(*cedar_context)});
    return {};
  }

  // Cedar's decision on the request, and what the result keeps of Cedar's own reading. An
  // Allow becomes a Deny when a forbid policy could not be evaluated.
  void decide() {
    const cedar::PolicySet& set = engine_.policy_set->value;
    cedar::Response& response = response_lease_.get();
    engine_.authorizer.is_authorized(*request_, set, entities_->entities, response);
    decided_principal_type_ = principal_type_;
    determining_.reserve(response.determining.size());
    for (const cedar::PolicyId& id : response.determining) determining_.push_back(id.str());
    permit_satisfied_ = response.permit_satisfied;
    // Cedar names the satisfied forbids as its determining policies when it denies for them.
    if (response.decision == cedar::Decision::kDeny) {
      satisfied_forbids_.assign(determining_.begin(), determining_.end());
    }
    for (const cedar::PolicyError& err : response.errors) {
      const cedar::Policy* in_set = set.find(err.policy);
      if (in_set != nullptr && in_set->effect() == cedar::Effect::kForbid) {
        errored_forbids_.push_back(err.policy.str());
      }
    }
    if (response.decision == cedar::Decision::kAllow) {
      decision_ = Decision::Allow;
      fail_closed(response);
    }
  }

  // The result: the decision, and one entry per applicable policy. Without any policy, the
  // selection is made here.
  PolicyEvaluationResult assemble(bool any_policy, uint64_t elapsed_ms) {
    PolicyEvaluationResult result;
    result.decision = decision_;
    result.evaluation_time_ms = elapsed_ms;
    {
      std::shared_lock lock(engine_.policy_analyses->mutex);
      const AnalysisMap& analyses = engine_.policy_analyses->value;
      if (!any_policy) {
        Picked by_text;
        select_into(analyses, keys_, texts_, by_text, nullptr, nullptr);
        analyses_total_ = analyses.size();
        applicable_ = ordered_ids(analyses, by_text, &positions_);
      }
      const std::size_t count = applicable_.size();
      result.policy_evaluations.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        const std::string& id = applicable_[i];
        PolicyEvaluation& entry = result.policy_evaluations.emplace_back();
        entry.policy_id = id;
        if (const Policy* p = engine_.policies->value.find(id, positions_[i])) {
          entry.policy_name = p->name;
        }
        entry.decision = decision_;
        entry.reason = "Policy evaluated";
        entry.evaluation_time_ms = elapsed_ms / count;
        // Only a policy that decided the request is applicable: its id is one of the
        // determining ids, exactly.
        entry.applicable =
            std::find(determining_.begin(), determining_.end(), id) != determining_.end();
        if (const PolicyAnalysis* a = analyses.find(id, positions_[i])) {
          entry.enforcement_effect = a->enforcement_effect;
          entry.attenuation_target = a->attenuation_target;
        }
      }
    }
    selection_line(pending_, applicable_.size(), analyses_total_);
    result.applicable_policies = std::move(applicable_);
    result.evaluated_at = UtcTime::now();
    result.permit_satisfied = permit_satisfied_;
    result.satisfied_forbids = std::move(satisfied_forbids_);
    result.errored_forbids = std::move(errored_forbids_);
    result.principal_type = std::move(decided_principal_type_);
    return result;
  }

 private:
  // Fail closed: a forbid policy that could not be evaluated might have denied. Errors are
  // matched to policies by their exact id.
  void fail_closed(const cedar::Response& response) {
    if (!response.errors.empty()) {
      std::shared_lock lock(engine_.policy_analyses->mutex);
      for (const cedar::PolicyError& err : response.errors) {
        const std::string& t = err.policy.str();
        bool forbid = false;
        if (const PolicyAnalysis* a = engine_.policy_analyses->value.find(t)) {
          forbid = a->is_forbid;
        } else if (const cedar::Policy* in_set = engine_.policy_set->value.find(err.policy)) {
          // An analysis can be missing only while a remove is under way; the set still
          // knows the policy's effect.
          forbid = in_set->effect() == cedar::Effect::kForbid;
        }
        if (forbid) collected_.push_back(t);
      }
    }
    if (collected_.empty()) return;
    if (log::level_enabled(log::Level::Warn)) {
      pending_.add(log::Level::Warn,
                   "fail-closed: a forbid guardrail could not be evaluated (missing context "
                   "attribute); denying instead of allowing the request",
                   quoted_list(collected_));
    }
    decision_ = Decision::Deny;
    determining_.clear();
    for (const std::string& id : collected_) determining_.push_back(id);
  }

  const PolicyEngine& engine_;
  const Refs texts_;  // the request's texts as given
  Refs ids_;          // their ids, without a type
  std::string principal_type_;
  std::string action_type_;
  std::string resource_type_;
  const ContextSource& context_;
  const ContextKeys keys_;
  PendingLog& pending_;

  // Of the selection: the reported applicable ids, and where each stood in the analyses when
  // selected, which is where its analysis and its policy most likely still are.
  std::vector<std::string> applicable_;
  Positions positions_;
  std::size_t analyses_total_ = 0;

  // Of the entities step: the entities (held: the cache may drop them meanwhile) and the
  // request.
  std::shared_ptr<const RequestEntities> entities_;
  std::optional<cedar::Request> request_;

  // Of the decision.
  Decision decision_ = Decision::Deny;
  ResponseLease response_lease_;
  // The forbids collected when failing closed; `determining_` may view them.
  std::vector<std::string> collected_;
  // Views of Cedar's response, or of the forbids collected when failing closed.
  InlineVector<std::string_view, 16> determining_;
  bool permit_satisfied_ = false;
  std::string decided_principal_type_;
  std::vector<std::string> satisfied_forbids_;
  std::vector<std::string> errored_forbids_;
};

}  // namespace

Result<PolicyEvaluationResult> PolicyEngine::evaluate_source(std::string_view principal,
                                                             std::string_view action,
                                                             std::string_view resource,
                                                             const ContextSource& context) const {
  const auto started = std::chrono::steady_clock::now();
  // Declared before the locks, so that lines left by an early return go out after them.
  PendingLog pending;
  Evaluation evaluation(*this, principal, action, resource, context, pending);
  std::shared_lock policies_lock(policies->mutex);
  const bool any_policy = !policies->value.empty();
  if (any_policy) {
    evaluation.select();
    std::shared_lock set_lock(policy_set->mutex);
    if (auto made = evaluation.entities(*entity_cache_); !made) {
      return qv::unexpected(std::move(made).error());
    }
    evaluation.decide();
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const uint64_t elapsed_ms =
      elapsed.count() < 0
          ? 0
          : static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  PolicyEvaluationResult result = evaluation.assemble(any_policy, elapsed_ms);
  policies_lock.unlock();

  if (log::level_enabled(log::Level::Debug)) {
    const std::string_view reason = result.decision == Decision::Allow
                                        ? "Request allowed by Cedar policy"
                                        : "Request denied by Cedar policy";
    pending.add(log::Level::Debug,
                fmt::format("Policy evaluation completed in {}ms: {} - {} (evaluated {} "
                            "applicable policies)",
                            elapsed_ms, fmt_decision(result.decision), reason,
                            result.policy_evaluations.size()));
  }
  pending.flush();
  return result;
}

}  // namespace qv::engine::policy
