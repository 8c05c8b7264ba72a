/*
 * Tests for ApdpError: the formatted messages, the fixed numeric values of ApdpErrorKind, and the
 * requirement that every kind has its own template. Each message case pairs a constructed error
 * with the exact text expected, and a failure names the variant. Wrapping is tested by building
 * one error's message from another's, so both prefixes appear.
 */
#include "engine/error.h"

#include <gtest/gtest.h>

#include <set>

namespace qv::engine {
namespace {

struct MessageCase {
  ApdpError error;
  std::string expected;
};

TEST(ApdpErrorTest, MessagesFillPlaceholdersInPayloadOrder) {
  // Braces inside a payload are copied literally, not treated as placeholders. Numbers print in
  // full up to UINT64_MAX. A JSON error with line and column 0 gets no position suffix.
  const std::vector<MessageCase> cases = {
      {ApdpError::InvalidRequest(""), "Invalid request: "},
      {ApdpError::InvalidRequest("x {} y"), "Invalid request: x {} y"},
      {ApdpError::EntityAlreadyExists("policy p1"), "Entity already exists: policy p1"},
      {ApdpError::DelegationChainTooDeep(6, 5),
       "Delegation chain too deep: depth 6 exceeds maximum 5"},
      {ApdpError::DelegationChainTooDeep(UINT64_MAX, 0),
       "Delegation chain too deep: depth 18446744073709551615 exceeds maximum 0"},
      {ApdpError::SessionBudgetExhausted(7, 7),
       "Session budget exhausted: 7 actions used of 7 allowed"},
      {ApdpError::SessionBudgetExhausted(9, 3),
       "Session budget exhausted: 9 actions used of 3 allowed"},
      {ApdpError::SpiffeTrustDomainMismatch("a.org", "b.org"),
       "SPIFFE trust domain mismatch: expected a.org, got b.org"},
      {ApdpError::UngovernedAgenticRequest("a", "b"), "Ungoverned agentic request: a (b)"},
      {ApdpError::IngestBatchTooLarge(1001, 1000),
       "ingest batch too large: 1001 events (max 1000)"},
      {ApdpError::TokenExpired(), "Token expired"},
      {ApdpError::IntentRequiresApproval(), "Intent requires human approval"},
      {ApdpError::EmptyIngestBatch(), "empty ingest batch"},
      {ApdpError::TenantClaimMismatch(),
       "tenant claim does not match the authenticated credential's tenant"},
      {ApdpError::EventClassNotPermitted(),
       "event class not permitted on the SDK emission path (/v1/events)"},
      {ApdpError::JsonSerialization(JsonErrorInfo{"expected value", 3, 14}),
       "JSON serialization error: expected value at line 3 column 14"},
      {ApdpError::JsonSerialization(JsonErrorInfo{"missing field `id`", 0, 0}),
       "JSON serialization error: missing field `id`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.expected) << c.error.variant_name();
  }
}

TEST(ApdpErrorTest, VariantsKeepTheirNumbersAndDistinctTemplates) {
  // The enum values are pinned, so reordering or inserting a kind before these would fail here.
  EXPECT_EQ(static_cast<int>(ApdpErrorKind::InvalidRequest), 0);
  EXPECT_EQ(static_cast<int>(ApdpErrorKind::JsonSerialization), 5);
  EXPECT_EQ(static_cast<int>(ApdpErrorKind::DelegationChainTooDeep), 27);
  EXPECT_EQ(static_cast<int>(ApdpErrorKind::SessionBudgetExhausted), 52);
  EXPECT_EQ(static_cast<int>(ApdpErrorKind::IngestBatchTooLarge), 59);
  EXPECT_EQ(static_cast<int>(ApdpErrorKind::TenantClaimMismatch), 64);
  std::set<std::string_view> templates;
  // The cast loop assumes the kinds run from 0 to kApdpErrorVariantCount minus 1 with no gaps.
  for (std::size_t i = 0; i < kApdpErrorVariantCount; ++i) {
    templates.insert(apdp_error_template(static_cast<ApdpErrorKind>(i)));
  }
  // The set size equals the count only if no two kinds share a template.
  EXPECT_EQ(templates.size(), kApdpErrorVariantCount);
}

TEST(ApdpErrorTest, WrappingCarriesBothPrefixes) {
  const ApdpError inner = ApdpError::InvalidRequest("bad principal");
  const ApdpError outer =
      ApdpError::CedarEntityCreation("Principal entity creation failed: " + inner.message());
  EXPECT_EQ(outer.message(),
            "Cedar entity creation error: Principal entity creation failed: Invalid request: bad "
            "principal");
  EXPECT_EQ(outer.kind(), ApdpErrorKind::CedarEntityCreation);
}

}  // namespace
}  // namespace qv::engine
