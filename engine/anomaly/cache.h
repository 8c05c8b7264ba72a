#pragma once
// Per-agent anomaly state, the cache that holds it by tenant and agent, and the anomaly context
// the decision pipeline merges into the Cedar context.
#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "base/time.h"
#include "base/uuid.h"
#include "engine/sharded_map.h"
#include "engine/trust.h"

namespace qv::engine::anomaly {

struct ContributingFeature {
  std::string name;
  double value = 0;
  double baseline_median = 0;
  double baseline_p95 = 0;
  double contribution = 0;

  bool operator==(const ContributingFeature&) const = default;
};

// Immutable once shared: a change replaces the cache entry with a new state.
struct AnomalyState {
  double score = 0;  // normally 0..1
  UtcTime last_anomaly_at;
  bool quarantined = false;
  UuidBytes tenant_id{};
  UuidBytes agent_id{};
  std::optional<std::string> quarantine_reason;
  std::optional<UtcTime> quarantined_at;
  std::optional<std::vector<ContributingFeature>> contributing_features;
  // Carried through a marking unchanged; filled by state ingestion.
  std::optional<std::string> summary;
  std::optional<UuidBytes> model_version;
  bool baseline_ready = false;

  bool operator==(const AnomalyState&) const = default;
};

class AnomalyCacheError {
 public:
  enum class Kind : uint8_t {
    InvalidEnvelope = 0,
    TenantMismatch,
    StateDatabase,
    Subscriber,
    NotQuarantined,
    NoState,
  };
  static AnomalyCacheError invalid_envelope(std::string text);
  static AnomalyCacheError tenant_mismatch(std::string subject_tenant, std::string envelope_tenant);
  static AnomalyCacheError state_database(std::string text);
  static AnomalyCacheError subscriber(std::string text);
  static AnomalyCacheError not_quarantined(const UuidBytes& tenant, const UuidBytes& agent);
  static AnomalyCacheError no_state(const UuidBytes& tenant, const UuidBytes& agent);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool operator==(const AnomalyCacheError&) const = default;

 private:
  AnomalyCacheError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

struct AnomalyKey {
  UuidBytes tenant_id{};
  UuidBytes agent_id{};
  bool operator==(const AnomalyKey&) const = default;
};
struct AnomalyKeyHash {
  std::size_t operator()(const AnomalyKey& k) const {
    return UuidHash{}(k.tenant_id) * 31 ^ UuidHash {}(k.agent_id);
  }
};

class AnomalyCache {
 public:
  // A shared reference to the state under the key, or nothing; one shard read lock.
  std::shared_ptr<const AnomalyState> lookup_anomaly_state(const UuidBytes& tenant_id,
                                                           const UuidBytes& agent_id) const;
  // Replaces the state under its own key (state ingestion and tests).
  void store(std::shared_ptr<const AnomalyState> state);
  // Marks the agent quarantined because a policy fired; `score` is the score the decision saw.
  // An already quarantined state stays as it is.
  Expected<void, AnomalyCacheError> mark_quarantined(const UuidBytes& tenant_id,
                                                     const UuidBytes& agent_id,
                                                     std::string_view policy_id, double score);

 private:
  ShardedMap<AnomalyKey, std::shared_ptr<const AnomalyState>, AnomalyKeyHash> states_;
};

// score × 100, rounded half away from zero, limited to 0..100; NaN gives 0.
int64_t anomaly_score_percent(double score);
// {"anomaly_score", "quarantined", "last_anomaly_at", "anomaly_override"} from a state.
boost::json::object anomaly_context_from_state(const AnomalyState& state);
// The same keys without a state: 0, false, the Unix epoch, false.
boost::json::object default_anomaly_context();

}  // namespace qv::engine::anomaly
