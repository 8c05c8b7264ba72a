#include "engine/authz/context_keys.h"

#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

#include "cedar/json/entity_json.h"
#include "engine/anomaly/cache.h"
#include "engine/authz/identity.h"

namespace qv::engine::authz {

EngineContextKeys gather_engine_keys(const AuthorizationService& service,
                                     const AuthorizationRequest& request,
                                     const std::string& execution_id,
                                     const boost::json::storage_ptr& storage) {
  EngineContextKeys keys{boost::json::value(execution_id, storage),
                         boost::json::value(storage),
                         boost::json::value(storage),
                         boost::json::value(storage),
                         false,
                         std::nullopt,
                         boost::json::value(storage)};
  if (request.parent_execution_id) keys.parent_execution_id = *request.parent_execution_id;
  if (request.session_id) keys.session_id = *request.session_id;

  std::string_view authority = "Constrained";
  std::optional<bool> greenfield;
  const auto agent_text = parse_agent_id(request.principal);
  std::optional<storage::AgentRecord> record;  // kept while `authority` views it
  if (agent_text) {
    record = service.agent_cache->cached(*service.repositories.agents, *agent_text);
    if (record && record->authority_class) authority = *record->authority_class;
    if (record) greenfield = record->greenfield;
    keys.authority_class = authority;
  } else {
    greenfield = false;
  }
  // An undecided flag is decided per tenant; this system knows no greenfield tenant.
  keys.greenfield = greenfield.value_or(false);
  if (service.anomaly_cache && agent_text) {
    const auto agent_uuid = parse_uuid(*agent_text);
    const auto tenant_text = string_member(request.context, "tenant_id");
    if (agent_uuid && tenant_text) {
      if (auto tenant = parse_tenant_id(*tenant_text)) {
        if (auto state = service.anomaly_cache->lookup_anomaly_state(*tenant, *agent_uuid)) {
          boost::json::object agent(storage);
          agent = anomaly::anomaly_context_from_state(*state);
          agent["authority_class"] = authority;
          agent["intent_enforcement_mode"] = keys.greenfield ? "greenfield" : "brownfield";
          keys.agent = std::move(agent);
        }
      }
    }
  }
  if (request.intent) keys.intent_objective = request.intent->objective;
  return keys;
}

namespace {

// The Cedar fields that are the same for every request, each read from its JSON once, so that
// they are what the reading of that JSON makes. The Cedar values made of them never leave the
// thread: the request that holds them is gone when the policy engine returns.
struct SharedCedarKeys {
  cedar::Str execution_id{"execution_id"};
  cedar::Str parent_execution_id{"parent_execution_id"};
  cedar::Str execution_depth{"execution_depth"};
  cedar::Str session_id{"session_id"};
  cedar::Str authority_class{"authority_class"};
  cedar::Record::Field mode[2];           // brownfield, greenfield
  boost::json::value mode_json[2];
  cedar::Record::Field agent[2];          // the default agent, "Constrained", by mode
  cedar::Record::Field execution_absent;  // no declared intent
  cedar::Record::Field enriched_by;
  boost::json::value enriched_by_json{"qv-apdp"};
  boost::json::value depth_json[2]{0, 1};

  SharedCedarKeys() {
    for (int greenfield = 0; greenfield < 2; ++greenfield) {
      const std::string_view m = greenfield ? "greenfield" : "brownfield";
      mode[greenfield] = {"intent_enforcement_mode", cedar::Value(m)};
      mode_json[greenfield] = m;
      boost::json::object a = anomaly::default_anomaly_context();
      a["authority_class"] = "Constrained";
      a["intent_enforcement_mode"] = m;
      agent[greenfield] = {"agent", read(a)};
    }
    boost::json::object e;
    e.emplace("intent_objective", "");
    e.emplace("intent_provenance", "absent");
    e.emplace("intent_declared", false);
    execution_absent = {"execution", read(e)};
    enriched_by = {"context_enriched_by", cedar::Value("qv-apdp")};
  }

  static cedar::Value read(const boost::json::object& o) {
    return cedar::value_from_json(boost::json::value(o)).value();
  }
  // One set per thread: every request copies these values, and a count of references that
  // all the engine's threads changed would bounce between their caches.
  static const SharedCedarKeys& get() {
    thread_local const SharedCedarKeys keys;
    return keys;
  }
};

// A shared record with some of its values replaced: its fields are already in order, and the
// names stay, so the record is made without sorting.
cedar::Value with_values(const cedar::Value& shared,
                         std::initializer_list<std::pair<std::string_view, cedar::Value>> values) {
  const cedar::Record& record = shared.as_record();
  std::vector<cedar::Record::Field> fields(record.begin(), record.end());
  for (auto& field : fields) {
    for (const auto& [name, value] : values) {
      if (field.first == name) field.second = value;
    }
  }
  return cedar::Record(std::move(fields));
}

// The engine's keys as the policy engine reads them, in the order they join the caller's:
// each with its JSON value (none for the "agent" and "execution" records, unless the agent's
// is read from its anomaly state) and its Cedar field, each exactly what the JSON reading
// makes of that member. Borrows from `keys`.
class CedarEngineKeys {
 public:
  static constexpr std::size_t kMax = 9;

  explicit CedarEngineKeys(const EngineContextKeys& keys) {
    const SharedCedarKeys& shared = SharedCedarKeys::get();
    add_made("execution_id", &keys.execution_id, shared.execution_id,
             cedar::Value(text(keys.execution_id)));
    if (keys.parent_execution_id.is_string()) {
      add_made("parent_execution_id", &keys.parent_execution_id, shared.parent_execution_id,
               cedar::Value(text(keys.parent_execution_id)));
      const int depth = text(keys.parent_execution_id).empty() ? 0 : 1;
      add_made("execution_depth", &shared.depth_json[depth], shared.execution_depth,
               cedar::Value(depth));
    }
    if (keys.session_id.is_string()) {
      add_made("session_id", &keys.session_id, shared.session_id,
               cedar::Value(text(keys.session_id)));
    }
    std::string_view authority = "Constrained";
    if (keys.authority_class.is_string()) {
      authority = text(keys.authority_class);
      add_made("authority_class", &keys.authority_class, shared.authority_class,
               cedar::Value(authority));
    }
    const int mode = keys.greenfield ? 1 : 0;
    add("intent_enforcement_mode", &shared.mode_json[mode], &shared.mode[mode]);
    if (keys.agent) {
      // Read from its JSON: the anomaly state's values may not be Cedar values.
      agent_json_ = boost::json::value(*keys.agent);
      add("agent", &agent_json_, nullptr);
    } else if (authority == "Constrained") {
      add("agent", nullptr, &shared.agent[mode]);
    } else {
      add_made("agent", nullptr, shared.agent[mode].first,
               with_values(shared.agent[mode].second,
                           {{"authority_class", cedar::Value(authority)}}));
    }
    if (keys.intent_objective.is_string()) {
      add_made("execution", nullptr, shared.execution_absent.first,
               with_values(shared.execution_absent.second,
                           {{"intent_objective", cedar::Value(text(keys.intent_objective))},
                            {"intent_provenance", cedar::Value("declared")},
                            {"intent_declared", cedar::Value(true)}}));
    } else {
      add("execution", nullptr, &shared.execution_absent);
    }
    add("context_enriched_by", &shared.enriched_by_json, &shared.enriched_by);
  }
  CedarEngineKeys(const CedarEngineKeys&) = delete;
  CedarEngineKeys& operator=(const CedarEngineKeys&) = delete;

  std::span<const policy::PolicyEngine::AddedMember> members() const {
    return {members_.data(), count_};
  }

 private:
  static std::string_view text(const boost::json::value& v) {
    const boost::json::string& s = v.get_string();
    return {s.data(), s.size()};
  }
  void add(std::string_view key, const boost::json::value* json,
           const cedar::Record::Field* field) {
    members_[count_++] = {key, json, field};
  }
  void add_made(std::string_view key, const boost::json::value* json, const cedar::Str& name,
                cedar::Value value) {
    cedar::Record::Field& field = made_[made_count_++];
    field.first = name;
    field.second = std::move(value);
    add(key, json, &field);
  }

  std::array<policy::PolicyEngine::AddedMember, kMax> members_;
  std::size_t count_ = 0;
  std::array<cedar::Record::Field, kMax> made_;
  std::size_t made_count_ = 0;
  boost::json::value agent_json_;
};

}  // namespace

Result<policy::PolicyEvaluationResult> cedar_decision(const policy::PolicyEngine& engine,
                                                      const AuthorizationRequest& request,
                                                      const std::optional<EngineContextKeys>& keys,
                                                      const boost::json::value& context) {
  if (!keys) return engine.evaluate(request.principal, request.action, request.resource, context);
  static const boost::json::object kNoneAdded;
  const CedarEngineKeys cedar_keys(*keys);
  return engine.evaluate(request.principal, request.action, request.resource,
                         policy::PolicyEngine::ContextParts{request.context.get_object(),
                                                            kEngineContextKeys, kNoneAdded,
                                                            cedar_keys.members()});
}

boost::json::value enrich_context(const AuthorizationService& service,
                                  const AuthorizationRequest& request,
                                  const std::string& execution_id,
                                  boost::json::storage_ptr storage) {
  if (!request.context.is_object()) return boost::json::value(request.context, std::move(storage));
  boost::json::object added =
      engine_keys_json(gather_engine_keys(service, request, execution_id, storage), storage);
  return assemble_context(boost::json::value(request.context, storage), std::move(added));
}

qv::Expected<cedar::Record, std::string> cedar_context(const AuthorizationService& service,
                                                       const AuthorizationRequest& request,
                                                       const std::string& execution_id) {
  if (!request.context.is_object()) return cedar::context_from_json(request.context);
  const EngineContextKeys keys = gather_engine_keys(service, request, execution_id, {});
  const CedarEngineKeys cedar_keys(keys);
  static const boost::json::object kNone;
  return policy::context_to_cedar(policy::PolicyEngine::ContextParts{
      request.context.get_object(), kEngineContextKeys, kNone, cedar_keys.members()});
}

}  // namespace qv::engine::authz
