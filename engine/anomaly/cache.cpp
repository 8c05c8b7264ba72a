/*
 * Makes the anomaly cache's error values, reads and replaces per-agent states in a sharded map
 * keyed by tenant and agent, marks a stored state quarantined, and turns a state into the JSON
 * anomaly context. A state is never changed once stored: store and mark_quarantined put a new
 * shared pointer in the slot under one shard's write lock, so a reader that already holds a state
 * from lookup_anomaly_state keeps seeing it as it was. mark_quarantined only works on a state that
 * store has already put under the key.
 */
#include "engine/anomaly/cache.h"

#include <fmt/format.h>

#include <cmath>

namespace qv::engine::anomaly {

AnomalyCacheError AnomalyCacheError::invalid_envelope(std::string text) {
  return AnomalyCacheError(Kind::InvalidEnvelope, "invalid anomaly envelope: " + text);
}

AnomalyCacheError AnomalyCacheError::tenant_mismatch(std::string subject_tenant,
                                                     std::string envelope_tenant) {
  return AnomalyCacheError(Kind::TenantMismatch, "tenant mismatch: subject tenant " +
                                                     subject_tenant + " != envelope tenant " +
                                                     envelope_tenant);
}

AnomalyCacheError AnomalyCacheError::state_database(std::string text) {
  return AnomalyCacheError(Kind::StateDatabase, "agent_anomaly_state database error: " + text);
}

AnomalyCacheError AnomalyCacheError::subscriber(std::string text) {
  return AnomalyCacheError(Kind::Subscriber, "nats subscriber error: " + text);
}

AnomalyCacheError AnomalyCacheError::not_quarantined(const UuidBytes& tenant,
                                                     const UuidBytes& agent) {
  return AnomalyCacheError(
      Kind::NotQuarantined,
      "agent (" + uuid_text(tenant) + ", " + uuid_text(agent) + ") is not currently quarantined");
}

AnomalyCacheError AnomalyCacheError::no_state(const UuidBytes& tenant, const UuidBytes& agent) {
  return AnomalyCacheError(Kind::NoState, "no anomaly state for agent (" + uuid_text(tenant) +
                                              ", " + uuid_text(agent) + ")");
}

// The callback gets a null pointer for a missing key and then gives back an empty pointer. It
// copies the shared pointer while the read lock is held, so the state stays alive after the lock
// is dropped.
std::shared_ptr<const AnomalyState> AnomalyCache::lookup_anomaly_state(
    const UuidBytes& tenant_id, const UuidBytes& agent_id) const {
  const AnomalyKey key{tenant_id, agent_id};
  return states_.read(key, [](const std::shared_ptr<const AnomalyState>* s) {
    return s ? *s : std::shared_ptr<const AnomalyState>();
  });
}

void AnomalyCache::store(std::shared_ptr<const AnomalyState> state) {
  // A null state is ignored, so a slot never gets an empty pointer from here.
  if (!state) return;
  const AnomalyKey key{state->tenant_id, state->agent_id};
  std::shared_ptr<const AnomalyState> old;  // released after the lock is dropped
  states_.write(key, [&](auto& m) {
    // operator[] makes an empty slot for a new key, so one exchange covers both inserting and
    // replacing.
    auto& slot = m[key];
    old = std::exchange(slot, std::move(state));
  });
}

Expected<void, AnomalyCacheError> AnomalyCache::mark_quarantined(const UuidBytes& tenant_id,
                                                                 const UuidBytes& agent_id,
                                                                 std::string_view policy_id,
                                                                 double score) {
  // Three decimals of the unscaled score; a score that is not a number reads "NaN".
  const std::string score_text =
      std::isnan(score) ? std::string("NaN") : fmt::format("{:.3f}", score);
  // The reason uses the caller's score, not the stored state's. For example, 0.91234 gives
  // "anomaly_score=0.912".
  std::string reason =
      fmt::format("Cedar policy {} fired forbid (anomaly_score={})", policy_id, score_text);
  const AnomalyKey key{tenant_id, agent_id};
  std::shared_ptr<const AnomalyState> old;  // released after the lock is dropped
  // The test and the replacement share one hold of the write lock, so a state stored meanwhile
  // is never overwritten by a copy of an older one.
  const bool found = states_.write(key, [&](auto& m) {
    auto it = m.find(key);
    // A key that holds an empty pointer counts as having no state.
    if (it == m.end() || !it->second) return false;
    // Succeeds without touching the reason or the quarantine time.
    if (it->second->quarantined) return true;
    // Copies the whole state, so the features, summary, model version and baseline flag stay as
    // they were in the new entry.
    auto marked = std::make_shared<AnomalyState>(*it->second);
    marked->quarantined = true;
    marked->quarantined_at = UtcTime::now();
    marked->quarantine_reason = std::move(reason);
    old = std::exchange(it->second, std::shared_ptr<const AnomalyState>(std::move(marked)));
    return true;
  });
  old.reset();
  if (!found) return unexpected(AnomalyCacheError::no_state(tenant_id, agent_id));
  return {};
}

// Worked example: 0.875 × 100 = 87.5, which rounds to 88. Limits are checked before the cast, so
// 1e308 × 100 (infinity) gives 100 rather than reaching the cast. The NaN test has to come first,
// because NaN fails both comparisons and would otherwise reach the cast.
int64_t anomaly_score_percent(double score) {
  if (std::isnan(score)) return 0;
  const double scaled = std::round(score * 100.0);  // half away from zero
  if (scaled <= 0) return 0;
  if (scaled >= 100) return 100;
  return static_cast<int64_t>(scaled);
}

// Keys are written in insertion order, which sets the order of the serialized text.
// anomaly_override is always false, and the time is written in RFC 3339 ending in "+00:00".
boost::json::object anomaly_context_from_state(const AnomalyState& state) {
  boost::json::object o;
  o["anomaly_score"] = anomaly_score_percent(state.score);
  o["quarantined"] = state.quarantined;
  o["last_anomaly_at"] = rfc3339(state.last_anomaly_at, UtcSuffix::PlusZero);
  o["anomaly_override"] = false;
  return o;
}

// Has the same keys and order as anomaly_context_from_state, with the epoch already written in
// that format.
boost::json::object default_anomaly_context() {
  boost::json::object o;
  o["anomaly_score"] = 0;
  o["quarantined"] = false;
  o["last_anomaly_at"] = "1970-01-01T00:00:00+00:00";
  o["anomaly_override"] = false;
  return o;
}

}  // namespace qv::engine::anomaly
