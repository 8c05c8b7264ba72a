/*
 * Tests for approval requests: filing them into an ApprovalStore, redeeming them once against a
 * fingerprint, and evicting when a bounded store is full. Requests are filed with the file()
 * helper. Status is changed directly through store.write, and records are read back as copies
 * through store.read. The log capture checks the eviction warnings, and take() is called first to
 * discard earlier events.
 */
#include "engine/approvals.h"

#include <gtest/gtest.h>

#include "engine/tests/log_capture.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace qv::engine {
namespace {

// The fingerprint is fixed so that every filed request binds to the same value; another value
// serves as the mismatching one.
const std::string kFingerprint(64, 'a');

// Every call files an identical request, so the tests tell requests apart only by the returned id.
// The intent argument defaults to JSON null.
std::string file(ApprovalStore& store, boost::json::value intent = nullptr) {
  return create_approval_request(store, "Agent::\"a\"", "read", "Doc::\"d\"",
                                 "Intent requires human approval before proceeding", kFingerprint,
                                 std::string("exec_1"), std::nullopt, std::move(intent));
}

// Sets the status directly in the map, bypassing any decision step; decided_by and the other
// decision fields stay empty.
void approve(ApprovalStore& store, const std::string& id) {
  store.write([&](ApprovalStore::Map& m) { m.at(id).status = ApprovalStatus::Approved; });
}

ApprovalRequest stored(const ApprovalStore& store, const std::string& id) {
  return store.read([&](const ApprovalStore::Map& m) { return m.at(id); });
}

TEST(ApprovalStoreTest, CreationFillsTheRecord) {
  ApprovalStore store;
  const std::string a = file(store);
  const std::string b = file(store);
  EXPECT_NE(a, b);
  // The returned id is 41 characters long and begins with appr_. Two identical filings still get
  // different ids.
  EXPECT_EQ(a.size(), 41u);
  EXPECT_EQ(a.rfind("appr_", 0), 0u);
  EXPECT_EQ(store.read([](const auto& m) { return m.size(); }), 2u);

  const ApprovalRequest r = stored(store, a);
  EXPECT_EQ(r.id, a);
  EXPECT_EQ(r.requested_by, std::optional<std::string>("Agent::\"a\""));
  EXPECT_EQ(r.execution_id, std::optional<std::string>("exec_1"));
  EXPECT_FALSE(r.session_id);
  EXPECT_TRUE(r.intent.is_null());
  EXPECT_FALSE(r.decided_by);
  EXPECT_FALSE(r.decision_reason);
  EXPECT_FALSE(r.decided_at);
  EXPECT_FALSE(r.consumed);
  EXPECT_EQ(r.status, ApprovalStatus::Pending);
}

TEST(ApprovalStoreTest, RedemptionIsSingleUseAndFingerprintBound) {
  ApprovalStore store;
  const std::string id = file(store);

  // Pending: refused, unconsumed.
  EXPECT_FALSE(redeem_approval(store, id, kFingerprint));
  EXPECT_FALSE(stored(store, id).consumed);

  approve(store, id);
  // Another request identity: refused, unconsumed.
  EXPECT_FALSE(redeem_approval(store, id, std::string(64, 'b')));
  EXPECT_FALSE(stored(store, id).consumed);
  // Unknown token.
  EXPECT_FALSE(redeem_approval(store, "appr_unknown", kFingerprint));

  const auto redeemed = redeem_approval(store, id, kFingerprint);
  ASSERT_TRUE(redeemed);
  EXPECT_TRUE(redeemed->consumed);
  EXPECT_TRUE(stored(store, id).consumed);
  // Once consumed, the same token with the right fingerprint is refused.
  EXPECT_FALSE(redeem_approval(store, id, kFingerprint));
}

TEST(ApprovalStoreTest, ConcurrentRedemptionsAdmitOne) {
  ApprovalStore store;
  const std::string id = file(store);
  approve(store, id);
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread also files a new request, so writes race with the redemptions. The final size is
    // the first request plus eight new ones: 9.
    threads.emplace_back([&] {
      if (redeem_approval(store, id, kFingerprint)) ++wins;
      file(store);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(store.read([](const auto& m) { return m.size(); }), 9u);
}

TEST(ApprovalStoreTest, AFullStoreEvictsTheOldestPendingRequest) {
  auto& capture = testing::log_capture();
  // Capacity 3. The fourth filing must evict one of the three existing requests.
  ApprovalStore store(3);
  const std::string first = file(store);
  const std::string second = file(store);
  const std::string third = file(store);
  approve(store, first);  // approved: kept while a pending request remains
  capture.take();

  const std::string fourth = file(store);
  auto events = capture.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "qv_apdp::approvals");
  EXPECT_EQ(events[0].message(), "approval store full: evicted the oldest pending approval request");
  // The oldest pending request is evicted. first is older but approved, so second goes.
  EXPECT_EQ(events[0].field("approval_request_id"), second);
  auto ids = [&] {
    return store.read([](const ApprovalStore::Map& m) {
      std::set<std::string> out;
      for (const auto& [k, v] : m) out.insert(k);
      return out;
    });
  };
  EXPECT_EQ(ids(), (std::set<std::string>{first, third, fourth}));

  // A consumed request is not pending either; the next pending one goes.
  ASSERT_TRUE(redeem_approval(store, first, kFingerprint));
  // first is consumed and third is the oldest pending request left, so third goes, and the size
  // stays at the capacity of 3.
  file(store);
  events = capture.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("approval_request_id"), third);
  EXPECT_EQ(store.read([](const auto& m) { return m.size(); }), 3u);
  EXPECT_TRUE(ids().contains(first));
}

TEST(ApprovalStoreTest, WithoutPendingRequestsTheOldestGoesAndTheWarningNamesItsKind) {
  auto& capture = testing::log_capture();
  ApprovalStore store(2);
  const std::string a = file(store);
  const std::string b = file(store);
  approve(store, a);
  approve(store, b);
  capture.take();
  // With no pending request left, the oldest request goes even though it is approved, and the
  // warning says whether it was redeemed.
  const std::string c = file(store);
  auto events = capture.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message(),
            "approval store full: no pending approval request left; evicted the oldest approval "
            "request, an approved one not yet redeemed");
  EXPECT_EQ(events[0].field("approval_request_id"), a);
  EXPECT_EQ(store.read([&](const auto& m) { return m.contains(b) && m.contains(c); }), true);

  // b redeemed, c approved: b is the oldest and goes.
  ASSERT_TRUE(redeem_approval(store, b, kFingerprint));
  approve(store, c);
  // b is now the oldest, redeemed request, so the next filing evicts it with the already-redeemed
  // wording.
  file(store);
  events = capture.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message(),
            "approval store full: no pending approval request left; evicted the oldest approval "
            "request, an approved one already redeemed");
  EXPECT_EQ(events[0].field("approval_request_id"), b);
}

TEST(ApprovalStoreTest, RemovedEntriesFreeTheirPlace) {
  auto& capture = testing::log_capture();
  ApprovalStore store(2);
  const std::string a = file(store);
  file(store);
  // Erasing through write leaves one free place, so the next filing needs no eviction and logs
  // nothing.
  store.write([&](ApprovalStore::Map& m) { m.erase(a); });
  capture.take();
  file(store);
  EXPECT_TRUE(capture.take().empty());
  EXPECT_EQ(store.read([](const auto& m) { return m.size(); }), 2u);
}

}  // namespace
}  // namespace qv::engine
