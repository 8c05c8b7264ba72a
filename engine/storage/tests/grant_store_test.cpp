// The delegation grant store: lifetimes, the live / usable rules at their boundary, the two
// indexes, revocation, the expiry sweep, stats and the store's log events.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <limits>
#include <string>
#include <vector>

#include "engine/storage/memory.h"
#include "engine/storage/tests/test_support.h"

namespace qv::engine::storage {
namespace {

using testing::at;
using testing::LoggedEvent;
using testing::LogRecorder;
using testing::ManualClock;
using testing::value_of;

// The log target that the grant store's events must carry, which differs from the factory's
// target.
constexpr std::string_view kTarget = "qv_apdp::storage::memory";

// The identity has groups and nested JSON claims, so equality checks on a stored grant cover the
// whole user, not just the id.
UserIdentity user(std::string id) {
  UserIdentity u;
  u.id = std::move(id);
  u.idp = "corp";
  u.groups = {"g1"};
  u.claims = boost::json::parse(R"({"tenant":"t1","roles":["a","b"]})").as_object();
  return u;
}

// The scope mixes a built-in intent and a custom one, plus an action limit. Grants must keep the
// scope exactly as given.
delegation::DelegationScope scope() {
  delegation::DelegationScope s;
  s.allowed_actions = {"read"};
  s.allowed_intents = {IntentCategory::Kind::Research, IntentCategory::custom("own")};
  s.max_actions = 3;
  return s;
}

std::vector<std::string> ids_of(const std::vector<DelegationGrant>& grants) {
  std::vector<std::string> out;
  for (const auto& g : grants) out.push_back(g.grant_id);
  return out;
}

class GrantStoreTest : public ::testing::Test {
 protected:
  // Every grant here shares one scope and the note text. The lifetime is in seconds, and nullopt
  // asks for the store's default.
  DelegationGrant create(const std::string& user_id, const std::string& delegate_id,
                         std::optional<int64_t> lifetime,
                         std::optional<std::string> ref = std::nullopt,
                         const std::string& delegate_type = "Agent") {
    return value_of(store.create(user(user_id), delegate_id, delegate_type, scope(), lifetime,
                                 std::move(ref), "note"));
  }

  // t0 has a nonzero nanosecond part, so the checks can see that expiry keeps the nanoseconds.
  const UtcTime t0 = at(1'700'000'000, 250'000'000);
  ManualClock clock{t0};
  InMemoryDelegationGrantRepository store{clock.clock()};
};

TEST_F(GrantStoreTest, CreateBuildsTheGrant) {
  LogRecorder& log = LogRecorder::instance();
  const std::size_t mark = log.size();
  const DelegationGrant g = create("u1", "d1", std::nullopt, "ref");

  // The id must be 36 characters of lowercase hex and dashes, the textual UUID layout.
  EXPECT_EQ(g.grant_id.size(), 36u);
  EXPECT_EQ(g.grant_id[14], '4');  // version 4
  EXPECT_EQ(g.grant_id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(g.user, user("u1"));
  EXPECT_EQ(g.delegate, (delegation::PrincipalRef{"Agent", "d1", std::nullopt}));
  EXPECT_EQ(g.scope, scope());
  EXPECT_EQ(g.optional_ref, "ref");
  EXPECT_EQ(g.optional_text, "note");
  EXPECT_EQ(g.created_at, t0);
  EXPECT_EQ(g.expires_at, at(t0.seconds + 28'800, t0.nanos));  // the default 8 hours
  EXPECT_FALSE(g.used);
  EXPECT_EQ(value_of(store.get(g.grant_id)), g);
  // A second create with identical inputs gets a different id.
  EXPECT_NE(create("u1", "d1", std::nullopt).grant_id, g.grant_id);

  const auto events = log.since(mark, "Created delegation grant");
  // There are two events because the extra create on the line above also logs.
  ASSERT_EQ(events.size(), 2u);
  const LoggedEvent& e = events[0];
  EXPECT_EQ(e.level, log::Level::Debug);
  EXPECT_EQ(e.target, kTarget);
  EXPECT_EQ(e.names(), (std::vector<std::string>{"message", "grant_id", "user_id", "delegate_id",
                                                 "expires_at"}));
  EXPECT_EQ(e.field("grant_id"), g.grant_id);
  EXPECT_EQ(e.field("user_id"), "u1");
  EXPECT_EQ(e.field("delegate_id"), "d1");
  // expires_at is logged as formatted text with milliseconds and a UTC suffix, not as a number.
  EXPECT_EQ(e.field("expires_at"), "2023-11-15 06:13:20.250 UTC");
}

TEST_F(GrantStoreTest, LifetimesAndTheirBounds) {
  // kMax is int64 max divided by 1000. The cases below show lifetimes beyond plus or minus kMax
  // clamped to it.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  struct Case {
    const char* name;
    std::optional<int64_t> lifetime;
    UtcTime expires_at;
    bool live_at_creation;
  };
  const std::vector<Case> cases = {
      {"default", std::nullopt, at(t0.seconds + 28'800, t0.nanos), true},
      {"one second", 1, at(t0.seconds + 1, t0.nanos), true},
      {"zero", 0, t0, false},
      {"negative", -60, at(t0.seconds - 60, t0.nanos), false},
      {"largest", kMax, at(t0.seconds + kMax, t0.nanos), true},
      // Beyond the bound the lifetime is cut to it instead of overflowing.
      {"too large", std::numeric_limits<int64_t>::max(), at(t0.seconds + kMax, t0.nanos), true},
      {"too small", std::numeric_limits<int64_t>::min(), at(t0.seconds - kMax, t0.nanos), false},
  };
  for (const auto& c : cases) {
    // A fresh store for each case keeps counts from earlier cases out of the stats and list
    // checks.
    InMemoryDelegationGrantRepository fresh{clock.clock()};
    const DelegationGrant g = value_of(fresh.create(user("u"), "d", "Agent", scope(), c.lifetime,
                                                    std::string("ref"), std::nullopt));
    EXPECT_EQ(g.expires_at, c.expires_at) << c.name;
    const std::size_t live = c.live_at_creation ? 1 : 0;
    EXPECT_EQ(value_of(fresh.list_active_for_user("u")).size(), live) << c.name;
    EXPECT_EQ(value_of(fresh.list_usable_for_delegate("d")).size(), live) << c.name;
    EXPECT_EQ(value_of(fresh.list_active_by_optional_ref("ref")).size(), live) << c.name;
    const DelegationGrantStats s = value_of(fresh.stats());
    // With one grant, whether it is live decides if it counts in the second field or in the last
    // one.
    EXPECT_EQ(s, (DelegationGrantStats{1, live, 0, 1 - live})) << c.name;
    // The sweep removes the grant exactly when it was not live at creation: zero and negative
    // lifetimes.
    EXPECT_EQ(value_of(fresh.cleanup_expired()), 1 - live) << c.name;
  }
}

TEST(GrantDurationTest, AddDurationCarriesAndSaturates) {
  constexpr int64_t kMaxS = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMinS = std::numeric_limits<int64_t>::min();
  struct Case {
    UtcTime t;
    Duration d;
    UtcTime expected;
  };
  // The first case carries nanoseconds: 0.6 s + 0.5 s = 1.1 s, so 10 + 5 + 1 = 16 s and 100 ms.
  // The last four pin results to the largest time (max seconds, 999,999,999 ns) or the smallest
  // (min seconds, 0 ns) instead of wrapping.
  const std::vector<Case> cases = {
      {at(10, 600'000'000), {5, 500'000'000}, at(16, 100'000'000)},
      {at(10, 0), {-5, 0}, at(5, 0)},
      {at(kMaxS - 1, 999'999'999), {1, 0}, at(kMaxS, 999'999'999)},
      {at(kMaxS, 999'999'999), {0, 1}, at(kMaxS, 999'999'999)},
      {at(kMaxS - 1, 0), {kMaxS, 0}, at(kMaxS, 999'999'999)},
      {at(kMinS + 1, 0), {-2, 0}, at(kMinS, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add_duration(c.t, c.d), c.expected) << c.t.seconds << "+" << c.d.seconds;
  }
}

TEST_F(GrantStoreTest, ExpiryBoundaryIsExclusive) {
  const DelegationGrant g = create("u1", "d1", 10, "ref");
  struct Moment {
    const char* name;
    UtcTime now;
    bool live;
  };
  // The boundary is exclusive: a grant is live only while now is strictly before expires_at.
  const std::vector<Moment> moments = {
      {"one nanosecond before", at(g.expires_at.seconds, g.expires_at.nanos - 1), true},
      {"at expiry", g.expires_at, false},
      {"after", at(g.expires_at.seconds + 1, 0), false},
  };
  // The nanosecond part must be nonzero, so that nanos - 1 in the first moment does not underflow.
  ASSERT_EQ(g.expires_at.nanos, 250'000'000u);
  for (const auto& m : moments) {
    clock.set(m.now);
    const std::size_t live = m.live ? 1 : 0;
    EXPECT_EQ(value_of(store.list_active_for_user("u1")).size(), live) << m.name;
    EXPECT_EQ(value_of(store.list_usable_for_delegate("d1")).size(), live) << m.name;
    EXPECT_EQ(value_of(store.list_active_by_optional_ref("ref")).size(), live) << m.name;
    EXPECT_EQ(value_of(store.stats()).expired, 1 - live) << m.name;
    EXPECT_TRUE(value_of(store.get(g.grant_id)).has_value()) << m.name;  // get ignores expiry
  }
}

TEST_F(GrantStoreTest, UsedGrantsAndStats) {
  LogRecorder& log = LogRecorder::instance();
  const DelegationGrant live_used = create("u1", "d1", 100, "ref");
  const DelegationGrant short_used = create("u1", "d1", 10, "ref");
  const DelegationGrant fresh = create("u1", "d1", 100, "ref");
  create("u1", "d1", 5, "ref");  // expired, never used

  std::size_t mark = log.size();
  // An unknown id gives false and logs nothing.
  EXPECT_FALSE(value_of(store.mark_used("unknown")));
  EXPECT_TRUE(log.since(mark, "Marked delegation grant as used").empty());

  mark = log.size();
  EXPECT_TRUE(value_of(store.mark_used(live_used.grant_id)));
  EXPECT_TRUE(value_of(store.mark_used(live_used.grant_id)));  // again: still true
  EXPECT_TRUE(value_of(store.mark_used(short_used.grant_id)));
  const auto events = log.since(mark, "Marked delegation grant as used");
  // Three events: marking an already used grant logs again.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].names(), (std::vector<std::string>{"message", "grant_id"}));
  EXPECT_EQ(events[0].field("grant_id"), live_used.grant_id);

  clock.set(at(t0.seconds + 20, t0.nanos));  // short_used and expired_unused are now expired
  // The user list keeps used grants while they are live. The delegate list drops used ones, which
  // leaves only fresh.
  EXPECT_EQ(ids_of(value_of(store.list_active_for_user("u1"))),
            (std::vector<std::string>{live_used.grant_id, fresh.grant_id}));
  EXPECT_EQ(ids_of(value_of(store.list_usable_for_delegate("d1"))),
            std::vector<std::string>{fresh.grant_id});
  // By ref, live_used and fresh match, used or not.
  EXPECT_EQ(value_of(store.list_active_by_optional_ref("ref")).size(), 2u);
  // Of four grants, one is live and unused (fresh). Two are used (live_used and short_used), and
  // two are expired (short_used and the five-second one), so short_used counts in both.
  EXPECT_EQ(value_of(store.stats()), (DelegationGrantStats{4, 1, 2, 2}));
}

TEST_F(GrantStoreTest, OptionalRefMatchesOnlyPresentEqualRefs) {
  // The empty ref is a real value that only an empty query matches. The absent ref matches
  // nothing, and REF differs from ref by case.
  const DelegationGrant empty_ref = create("u1", "d1", 100, std::string(""));
  create("u1", "d1", 100, std::nullopt);
  create("u1", "d1", 100, std::string("REF"));
  EXPECT_EQ(ids_of(value_of(store.list_active_by_optional_ref(""))),
            std::vector<std::string>{empty_ref.grant_id});
  EXPECT_TRUE(value_of(store.list_active_by_optional_ref("ref")).empty());
}

TEST_F(GrantStoreTest, IndexListsKeepCreationOrderAndShareDelegateIds) {
  std::vector<std::string> created;
  for (int i = 0; i < 30; ++i) {
    // Odd i uses delegate type Agent and even i uses User. Interleaving them shows the delegate
    // list is not split by type.
    created.push_back(create("u1", "d1", 100, std::nullopt, i % 2 ? "Agent" : "User").grant_id);
  }
  create("u2", "d2", 100);
  EXPECT_EQ(ids_of(value_of(store.list_active_for_user("u1"))), created);
  // The delegate index is keyed by id text alone: both delegate types share the list.
  EXPECT_EQ(ids_of(value_of(store.list_usable_for_delegate("d1"))), created);
  // The user index is separate: a delegate id used as a user id finds nothing.
  EXPECT_TRUE(value_of(store.list_active_for_user("d1")).empty());
  EXPECT_TRUE(value_of(store.list_active_for_user("nobody")).empty());

  LogRecorder& log = LogRecorder::instance();
  const std::size_t mark = log.size();
  EXPECT_EQ(value_of(store.revoke_all_for_delegate("d1")), 30u);
  const auto events = log.since(mark, "Revoked delegate grants");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].names(),
            (std::vector<std::string>{"message", "delegate_id", "revoked_count"}));
  EXPECT_EQ(events[0].field("delegate_id"), "d1");
  // revoked_count is recorded as the text u64:30, a typed form of the count.
  EXPECT_EQ(events[0].field("revoked_count"), "u64:30");
  // Only the u2 grant remains.
  EXPECT_EQ(value_of(store.stats()).total, 1u);
}

TEST_F(GrantStoreTest, RevokeOneAndAll) {
  LogRecorder& log = LogRecorder::instance();
  const DelegationGrant a = create("u1", "d1", 100);
  const DelegationGrant b = create("u1", "d2", 100);

  std::size_t mark = log.size();
  // revoke removes the grant and returns true once. The second call finds nothing and returns
  // false.
  EXPECT_TRUE(value_of(store.revoke(a.grant_id)));
  EXPECT_EQ(value_of(store.get(a.grant_id)), std::nullopt);
  EXPECT_FALSE(value_of(store.revoke(a.grant_id)));
  auto events = log.since(mark, "Revoked delegation grant");
  ASSERT_EQ(events.size(), 1u);  // the second revoke logs nothing
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].field("grant_id"), a.grant_id);

  // The stale index entry is passed over.
  EXPECT_EQ(ids_of(value_of(store.list_active_for_user("u1"))),
            std::vector<std::string>{b.grant_id});

  mark = log.size();
  // The result is 1, for b. a's id is still in the user index but the grant is gone, so it is not
  // counted.
  EXPECT_EQ(value_of(store.revoke_all_for_user("u1")), 1u);
  EXPECT_EQ(value_of(store.revoke_all_for_user("u1")), 0u);  // only stale ids left
  EXPECT_EQ(value_of(store.revoke_all_for_user("never")), 0u);
  events = log.since(mark, "Revoked user delegation grants");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].names(), (std::vector<std::string>{"message", "user_id", "revoked_count"}));
  EXPECT_EQ(events[0].field("user_id"), "u1");
  EXPECT_EQ(events[0].field("revoked_count"), "u64:1");
  EXPECT_EQ(value_of(store.stats()), DelegationGrantStats{});
}

TEST_F(GrantStoreTest, CleanupRemovesOnlyExpiredGrants) {
  LogRecorder& log = LogRecorder::instance();
  const DelegationGrant keep = create("u1", "d1", 100);
  create("u1", "d1", 10);
  // Grants of 100, 10 and 0 seconds. The zero-lifetime grant is already expired at t0.
  create("u2", "d1", 0);

  std::size_t mark = log.size();
  clock.set(at(t0.seconds + 1, t0.nanos));
  // At t0 + 1 only the zero-lifetime grant is swept.
  EXPECT_EQ(value_of(store.cleanup_expired()), 1u);
  clock.set(at(t0.seconds + 10, t0.nanos));  // exactly at the second grant's expiry
  // An expiry equal to now counts as expired, so the 10-second grant is swept here.
  EXPECT_EQ(value_of(store.cleanup_expired()), 1u);
  // A second sweep at the same time finds nothing and, as checked below, logs nothing.
  EXPECT_EQ(value_of(store.cleanup_expired()), 0u);
  const auto events = log.since(mark, "Cleaned up expired delegation grants");
  ASSERT_EQ(events.size(), 2u);  // the empty sweep logs nothing
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].names(), (std::vector<std::string>{"message", "cleaned_count"}));
  EXPECT_EQ(events[0].field("cleaned_count"), "u64:1");

  EXPECT_EQ(ids_of(value_of(store.list())), std::vector<std::string>{keep.grant_id});
  EXPECT_EQ(ids_of(value_of(store.list_active_for_user("u1"))),
            std::vector<std::string>{keep.grant_id});
  EXPECT_TRUE(value_of(store.list_active_for_user("u2")).empty());
  // A user whose every grant was swept can be given new ones.
  const DelegationGrant again = create("u2", "d1", 100);
  EXPECT_EQ(ids_of(value_of(store.list_active_for_user("u2"))),
            std::vector<std::string>{again.grant_id});
}

TEST_F(GrantStoreTest, CopiesAreIndependent) {
  // Changes to the claims JSON, the scope and the used flag of a returned copy must not reach the
  // stored grant.
  const DelegationGrant g = create("u1", "d1", 100);
  auto copy = value_of(store.get(g.grant_id));
  ASSERT_TRUE(copy.has_value());
  copy->user.claims["tenant"] = "changed";
  copy->scope.allowed_intents.clear();
  copy->used = true;
  EXPECT_EQ(value_of(store.get(g.grant_id)), g);
}

}  // namespace
}  // namespace qv::engine::storage
