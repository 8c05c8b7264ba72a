/*
 * Checks that anomaly scores scale to percents, the JSON anomaly context with and without a state,
 * the cache's lookup, store and quarantine marking, every error message, and the trust-state
 * names. One helper makes a state for a fixed tenant and agent, with features and a summary set,
 * so the test can check that marking carries them into the new state unchanged.
 */
#include "engine/anomaly/cache.h"

#include <gtest/gtest.h>

#include "base/json_write.h"

namespace qv::engine::anomaly {
namespace {

// The bytes not listed are zero, which is why the messages show "01020300-0000-…".
const UuidBytes kTenant{1, 2, 3};
const UuidBytes kAgent{4, 5, 6};

std::shared_ptr<AnomalyState> state(double score, bool quarantined = false) {
  auto s = std::make_shared<AnomalyState>();
  s->score = score;
  s->quarantined = quarantined;
  s->tenant_id = kTenant;
  s->agent_id = kAgent;
  // 1,700,000,000 seconds after the epoch is the 2023-11-14T22:13:20 expected in the context.
  s->last_anomaly_at = UtcTime{1'700'000'000, 0};
  s->contributing_features = std::vector<ContributingFeature>{{"rate", 1.5, 1, 2, 0.25}};
  s->summary = "burst";
  return s;
}

TEST(AnomalyContextTest, ScorePercent) {
  // Covers rounding at the half (0.005 → 1, 0.125 → 12.5 → 13), limiting from above (1.7, and
  // 1e308 whose product is infinite), limiting from below (-0.3, -1e308), and NaN.
  const std::vector<std::pair<double, int64_t>> cases = {
      {0.875, 88}, {0.004, 0},        {0.005, 1},   {1.7, 100},  {-0.3, 0},  {0.0, 0},
      {1.0, 100},  {std::nan(""), 0}, {1e308, 100}, {-1e308, 0}, {0.125, 13}};
  for (const auto& [score, expected] : cases) {
    EXPECT_EQ(anomaly_score_percent(score), expected) << score;
  }
}

TEST(AnomalyContextTest, FromStateAndDefault) {
  EXPECT_EQ(json::to_string(default_anomaly_context()),
            "{\"anomaly_score\":0,\"quarantined\":false,"
            "\"last_anomaly_at\":\"1970-01-01T00:00:00+00:00\",\"anomaly_override\":false}");
  auto s = state(0.875, true);
  EXPECT_EQ(json::to_string(anomaly_context_from_state(*s)),
            "{\"anomaly_score\":88,\"quarantined\":true,"
            "\"last_anomaly_at\":\"2023-11-14T22:13:20+00:00\",\"anomaly_override\":false}");
  // 12,500,000 ns appears as a six-digit fraction, ".012500".
  s->last_anomaly_at.nanos = 12'500'000;
  EXPECT_EQ(anomaly_context_from_state(*s).at("last_anomaly_at").as_string(),
            "2023-11-14T22:13:20.012500+00:00");
}

TEST(AnomalyCacheTest, LookupAndQuarantineMarking) {
  AnomalyCache cache;
  // An empty cache gives an empty pointer, and marking then fails with NoState.
  EXPECT_FALSE(cache.lookup_anomaly_state(kTenant, kAgent));
  const auto missing = cache.mark_quarantined(kTenant, kAgent, "p1", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AnomalyCacheError::Kind::NoState);
  EXPECT_EQ(missing.error().message(),
            "no anomaly state for agent (01020300-0000-0000-0000-000000000000, "
            "04050600-0000-0000-0000-000000000000)");

  cache.store(state(0.91234));
  const auto before = cache.lookup_anomaly_state(kTenant, kAgent);
  ASSERT_TRUE(before);
  // Marking returns an empty success; the reason shows the score to three decimals.
  EXPECT_TRUE(cache.mark_quarantined(kTenant, kAgent, "p1", 0.91234));
  const auto after = cache.lookup_anomaly_state(kTenant, kAgent);
  ASSERT_TRUE(after);
  // A reader holding the old state keeps seeing it.
  EXPECT_FALSE(before->quarantined);
  EXPECT_TRUE(after->quarantined);
  EXPECT_EQ(after->quarantine_reason,
            std::optional<std::string>("Cedar policy p1 fired forbid (anomaly_score=0.912)"));
  EXPECT_TRUE(after->quarantined_at);
  EXPECT_EQ(after->contributing_features, before->contributing_features);
  EXPECT_EQ(after->summary, before->summary);

  // Already quarantined: unchanged.
  EXPECT_TRUE(cache.mark_quarantined(kTenant, kAgent, "p2", 0.1));
  EXPECT_EQ(*cache.lookup_anomaly_state(kTenant, kAgent), *after);
}

TEST(AnomalyCacheErrorTest, Messages) {
  EXPECT_EQ(AnomalyCacheError::invalid_envelope("x").message(), "invalid anomaly envelope: x");
  EXPECT_EQ(AnomalyCacheError::tenant_mismatch("a", "b").message(),
            "tenant mismatch: subject tenant a != envelope tenant b");
  EXPECT_EQ(AnomalyCacheError::state_database("x").message(),
            "agent_anomaly_state database error: x");
  EXPECT_EQ(AnomalyCacheError::subscriber("x").message(), "nats subscriber error: x");
  EXPECT_EQ(AnomalyCacheError::not_quarantined(kTenant, kAgent).message(),
            "agent (01020300-0000-0000-0000-000000000000, 04050600-0000-0000-0000-000000000000) "
            "is not currently quarantined");
}

// Each trust state prints as its lowercase name.
TEST(TrustStateTest, Texts) {
  EXPECT_EQ(fmt_trust_state(TrustState::Unverified), "unverified");
  EXPECT_EQ(fmt_trust_state(TrustState::Trusted), "trusted");
  EXPECT_EQ(fmt_trust_state(TrustState::Quarantined), "quarantined");
  EXPECT_EQ(fmt_trust_state(TrustState::Revoked), "revoked");
}

}  // namespace
}  // namespace qv::engine::anomaly
