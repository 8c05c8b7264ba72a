// The revocable and activatable record stores (upserting create, one-way revoke / deactivate,
// validity judged at read time) and the key-value store.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/storage/memory.h"
#include "engine/storage/tests/test_support.h"

namespace qv::engine::storage {
namespace {

using testing::at;
using testing::ManualClock;
using testing::value_of;

using Ids = std::vector<std::string>;

// Collects each record's id and sorts them, so comparisons ignore the order the store returns;
// duplicate ids are kept.
template <class R>
Ids sorted_ids(const std::vector<R>& list) {
  Ids out;
  for (const auto& r : list) out.push_back(r.id);
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Revocable records

RevocableRecord revocable(std::string id, std::string ref, std::string second_ref,
                          std::optional<UtcTime> expires_at, bool revoked = false) {
  // Sets list_a to a known non-empty value so a later check can show that revoke leaves unrelated
  // fields as they were.
  RevocableRecord r;
  r.id = std::move(id);
  r.ref = std::move(ref);
  r.second_ref = std::move(second_ref);
  r.expires_at = expires_at;
  r.revoked = revoked;
  r.list_a = {"x"};
  return r;
}

// The store reads time from the manual clock, so validity follows clock.set at each read. Nanos of
// 500 leave room for instants one nanosecond before and after now within the same second.
class RevocableStoreTest : public ::testing::Test {
 protected:
  const UtcTime now = at(1'000, 500);
  ManualClock clock{now};
  InMemoryRevocableRecordRepository store{clock.clock()};
};

// Each row carries its expected validity, and the expected lists are built from the rows rather
// than written out by hand.
TEST_F(RevocableStoreTest, ValidityAndReferenceLists) {
  struct Row {
    const char* id;
    const char* ref;
    const char* second_ref;
    std::optional<UtcTime> expires_at;
    bool revoked;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"forever", "r", "s", std::nullopt, false, true},
      {"at-expiry", "r", "s", now, false, true},  // valid up to and including the instant
      {"one-ns-past", "r", "s", at(now.seconds, now.nanos - 1), false, false},
      {"revoked", "r", "s", std::nullopt, true, false},
      {"other-ref", "q", "s", std::nullopt, false, true},
      {"", "", "", std::nullopt, false, true},  // the empty text is an ordinary id and ref
  };
  // Traced from the rows: valid is {"", at-expiry, forever, other-ref}; valid_r is {at-expiry,
  // forever}; valid_s is {at-expiry, forever, other-ref}, since the empty row's second ref is "";
  // all_r adds one-ns-past and revoked to valid_r.
  Ids valid, valid_r, valid_s, all_r;
  for (const auto& row : rows) {
    ASSERT_TRUE(
        store.create(revocable(row.id, row.ref, row.second_ref, row.expires_at, row.revoked)));
    const bool r = std::string(row.ref) == "r";
    if (r) all_r.push_back(row.id);
    // Invalid rows are skipped only after all_r is filled, because list_by_ref returns records
    // whatever their validity.
    if (!row.valid) continue;
    valid.push_back(row.id);
    if (r) valid_r.push_back(row.id);
    if (std::string(row.second_ref) == "s") valid_s.push_back(row.id);
  }
  // Rows were pushed in table order, which need not match the store's order, so both sides are
  // sorted before comparing.
  std::sort(valid.begin(), valid.end());
  std::sort(valid_r.begin(), valid_r.end());
  std::sort(valid_s.begin(), valid_s.end());
  std::sort(all_r.begin(), all_r.end());
  EXPECT_EQ(sorted_ids(value_of(store.list_valid())), valid);
  EXPECT_EQ(sorted_ids(value_of(store.list_valid_by_ref("r"))), valid_r);
  EXPECT_EQ(sorted_ids(value_of(store.list_valid_by_second_ref("s"))), valid_s);
  EXPECT_EQ(sorted_ids(value_of(store.list_by_ref("r"))), all_r);
  // An empty ref matches only the row whose ref is empty.
  EXPECT_EQ(sorted_ids(value_of(store.list_valid_by_ref(""))), Ids{""});
  // Ref matching is exact and case-sensitive, so "R" finds none of the "r" records.
  EXPECT_TRUE(value_of(store.list_by_ref("R")).empty());

  // One nanosecond later the record at its expiry is no longer valid.
  clock.set(at(now.seconds, now.nanos + 1));
  // Validity is recomputed at each read: at-expiry drops out and only forever is left among the
  // valid "r" records.
  EXPECT_EQ(sorted_ids(value_of(store.list_valid_by_ref("r"))), Ids{"forever"});
}

// Covers revoke on unknown and known ids, touch, and create over an existing id.
TEST_F(RevocableStoreTest, RevokeTouchAndUpsert) {
  ASSERT_TRUE(store.create(revocable("k1", "r", "s", std::nullopt)));

  // An unknown id gives a successful false, not an error, and does not disturb k1.
  EXPECT_FALSE(value_of(store.revoke("nobody", "why")));
  EXPECT_EQ(value_of(store.list_valid()).size(), 1u);

  EXPECT_TRUE(value_of(store.revoke("k1", "first reason")));
  clock.set(at(2'000));
  // revoked_at comes from the clock at the call that sets it, so the second call leaves 2000 and
  // its own reason.
  EXPECT_TRUE(value_of(store.revoke("k1", "second reason")));  // again: overwrites
  auto stored = value_of(store.get("k1"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->revoked);
  EXPECT_EQ(stored->revoked_at, at(2'000));
  EXPECT_EQ(stored->revocation_reason, "second reason");
  // Revoking changes only the revocation fields; list_a keeps the value set at creation.
  EXPECT_EQ(stored->list_a, Ids{"x"});
  EXPECT_TRUE(value_of(store.list_valid()).empty());

  // touch works on a revoked record and ignores an unknown id.
  clock.set(at(3'000));
  // touch returns success for both ids, but an unknown id gets no record (checked just below).
  EXPECT_TRUE(store.touch("k1"));
  EXPECT_TRUE(store.touch("nobody"));
  EXPECT_EQ(value_of(store.get("k1"))->last_used_at, at(3'000));
  EXPECT_EQ(value_of(store.get("nobody")), std::nullopt);

  // create with the same id replaces the record whole, so the id is valid again.
  const auto fresh = revocable("k1", "r2", "s2", std::nullopt);
  // create returns the record it stored. Because fresh has revoked false and no expiry, k1 counts
  // as valid again.
  EXPECT_EQ(value_of(store.create(fresh)), fresh);
  EXPECT_EQ(value_of(store.get("k1")), fresh);
  EXPECT_EQ(sorted_ids(value_of(store.list_valid())), Ids{"k1"});
}

TEST_F(RevocableStoreTest, DeleteAllByRefCountsWhatItRemoved) {
  // b expires at one second, long before now, and c is revoked; both still share ref "r".
  for (const auto& r :
       {revocable("a", "r", "s", std::nullopt), revocable("b", "r", "s", at(1), false),  // expired
        revocable("c", "r", "s", std::nullopt, true),                                    // revoked
        revocable("d", "q", "s", std::nullopt)}) {
    ASSERT_TRUE(store.create(r));
  }
  EXPECT_EQ(value_of(store.delete_all_by_ref("none")), 0u);
  // Deletion by ref ignores validity: a, b and c are removed, d with ref "q" is kept. A repeat
  // call finds nothing and returns 0.
  EXPECT_EQ(value_of(store.delete_all_by_ref("r")), 3u);
  EXPECT_EQ(value_of(store.delete_all_by_ref("r")), 0u);
  EXPECT_EQ(value_of(store.get("a")), std::nullopt);
  EXPECT_TRUE(value_of(store.get("d")).has_value());
}

// ---------------------------------------------------------------------------------------------
// Activatable records

ActivatableRecord activatable(std::string id, std::string lookup_key, std::string ref,
                              UtcTime created_at, bool active = true,
                              std::optional<UtcTime> expires_at = std::nullopt) {
  // Defaults to an active record with no expiry, so tests spell out only the state they exercise.
  ActivatableRecord r;
  r.id = std::move(id);
  r.lookup_key = std::move(lookup_key);
  r.ref = std::move(ref);
  r.created_at = created_at;
  r.active = active;
  r.expires_at = expires_at;
  return r;
}

// add asserts that create succeeded so a failed insert stops the setup.
class ActivatableStoreTest : public ::testing::Test {
 protected:
  void add(const ActivatableRecord& r) { ASSERT_TRUE(store.create(r)); }

  // Nanos of 10 leave room for the one-nanosecond-earlier and one-nanosecond-later instants used
  // below.
  const UtcTime now = at(50'000, 10);
  ManualClock clock{now};
  InMemoryActivatableRecordRepository store{clock.clock()};
};

// list returns every record, inactive and expired included, ordered by created_at with the newest
// first.
TEST_F(ActivatableStoreTest, ListIsNewestFirstAndKeepsTiesInWalkOrder) {
  EXPECT_TRUE(value_of(store.list()).empty());
  add(activatable("ten", "k10", "r", at(36'000)));
  EXPECT_EQ(value_of(store.list()),
            std::vector<ActivatableRecord>{activatable("ten", "k10", "r", at(36'000))});
  add(activatable("twelve", "k12", "r", at(43'200), false));        // inactive
  add(activatable("eleven", "k11", "r", at(39'600), true, at(1)));  // expired
  auto order = [&] {
    Ids out;
    for (const auto& r : value_of(store.list())) out.push_back(r.id);
    return out;
  };
  // twelve (43200), eleven (39600), ten (36000) come back in that order even though twelve is
  // inactive and eleven is expired.
  EXPECT_EQ(order(), (Ids{"twelve", "eleven", "ten"}));

  // Enough equal instants that an unstable sort would reorder them.
  constexpr int kTies = 40;
  // The 40 ties at 40000 sort between twelve (43200) and eleven (39600).
  for (int i = 0; i < kTies; ++i) {
    add(activatable("tie" + std::to_string(i), "t", "r", at(40'000)));
  }
  Ids ties_in_walk;
  // Among the valid "r" records, only the ties have created_at 40000, so this keeps just the ties,
  // in the store's unsorted order.
  for (const auto& r : value_of(store.list_valid_by_ref("r"))) {  // an unsorted walk
    if (r.created_at == at(40'000)) ties_in_walk.push_back(r.id);
  }
  const Ids sorted = order();
  // 43 is the 40 ties plus ten, eleven and twelve.
  ASSERT_EQ(sorted.size(), kTies + 3u);
  EXPECT_EQ(sorted[0], "twelve");
  // Positions 1 to 40 must match the walk order, showing that list sorts stably over the same
  // walk.
  EXPECT_EQ(Ids(sorted.begin() + 1, sorted.begin() + 1 + kTies), ties_in_walk);
  EXPECT_EQ(sorted[kTies + 1], "eleven");
  EXPECT_EQ(sorted[kTies + 2], "ten");
}

TEST_F(ActivatableStoreTest, ValidityAtTheExpiryBoundary) {
  // An expiry equal to now still counts as valid; one nanosecond earlier does not.
  add(activatable("at", "k", "r", at(1), true, now));
  add(activatable("past", "k", "r", at(1), true, at(now.seconds, now.nanos - 1)));
  add(activatable("off", "k", "r", at(1), false));
  add(activatable("forever", "k", "q", at(1)));
  EXPECT_EQ(sorted_ids(value_of(store.list_valid())), (Ids{"at", "forever"}));
  EXPECT_EQ(sorted_ids(value_of(store.list_valid_by_ref("r"))), Ids{"at"});
  // Moving one nanosecond past now also expires "at"; "forever" has no expiry and stays.
  clock.set(at(now.seconds, now.nanos + 1));
  EXPECT_TRUE(value_of(store.list_valid_by_ref("r")).empty());
  EXPECT_EQ(sorted_ids(value_of(store.list_valid())), Ids{"forever"});
}

TEST_F(ActivatableStoreTest, LookupDeactivateTouchAndUpsert) {
  add(activatable("a1", "key-1", "r", at(1)));
  add(activatable("", "", "", at(1)));
  // Lookup keys match exactly: a different case misses, and the empty key is an ordinary key.
  EXPECT_EQ(value_of(store.find_by_lookup_key("KEY-1")), std::nullopt);
  EXPECT_EQ(value_of(store.find_by_lookup_key(""))->id, "");
  EXPECT_EQ(value_of(store.find_by_lookup_key("missing")), std::nullopt);

  // Deactivate mirrors revoke: false for an unknown id, and a repeat call overwrites the time and
  // reason.
  EXPECT_FALSE(value_of(store.deactivate("nobody", "why")));
  EXPECT_TRUE(value_of(store.deactivate("a1", "first")));
  clock.set(at(60'000));
  EXPECT_TRUE(value_of(store.deactivate("a1", "second")));
  // find_by_lookup_key ignores the active flag.
  auto found = value_of(store.find_by_lookup_key("key-1"));  // found although inactive
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->active);
  EXPECT_EQ(found->deactivated_at, at(60'000));
  EXPECT_EQ(found->deactivation_reason, "second");
  EXPECT_TRUE(value_of(store.list_valid_by_ref("r")).empty());

  clock.set(at(70'000));
  EXPECT_TRUE(store.touch("a1"));
  EXPECT_TRUE(store.touch("nobody"));
  EXPECT_EQ(value_of(store.find_by_lookup_key("key-1"))->last_used_at, at(70'000));
  // touch on "nobody" added no record: the store still holds only a1 and the empty-id record.
  EXPECT_EQ(value_of(store.list()).size(), 2u);

  // Re-creating a1 replaces it whole, so the deactivation fields are gone and a1 is listed as
  // valid again.
  const auto again = activatable("a1", "key-1", "r", at(2));
  EXPECT_EQ(value_of(store.create(again)), again);
  EXPECT_EQ(value_of(store.find_by_lookup_key("key-1")), again);
  EXPECT_EQ(sorted_ids(value_of(store.list_valid_by_ref("r"))), Ids{"a1"});
}

// ---------------------------------------------------------------------------------------------
// Key-value entries

TEST(KeyValueStoreTest, SetGetReplaceAndCopies) {
  // This store takes no clock; entries have no expiry.
  InMemoryKeyValueRepository store;
  EXPECT_EQ(value_of(store.get("k")), std::nullopt);

  struct Step {
    std::string key;
    std::string json;
  };
  // "k" is written twice so the later value must win. "K" and "k" are separate keys, the empty key
  // is ordinary, and a JSON null is stored as a value.
  const std::vector<Step> steps = {{"k", R"({"b":1,"a":[true,null]})"},
                                   {"k", R"("second")"},
                                   {"nul", "null"},
                                   {"", "0"},
                                   {"K", "1.5"}};
  for (const auto& s : steps) {
    // boost::json::parse throws on malformed text; every step here is well-formed JSON.
    ASSERT_TRUE(store.set(s.key, boost::json::parse(s.json)));
  }
  EXPECT_EQ(value_of(store.get("k")), boost::json::value("second"));
  EXPECT_EQ(value_of(store.get("K")), boost::json::value(1.5));
  EXPECT_EQ(value_of(store.get("")), boost::json::value(0));
  auto null_value = value_of(store.get("nul"));
  ASSERT_TRUE(null_value.has_value());  // a stored null is present, not absent
  EXPECT_TRUE(null_value->is_null());

  // Object key order survives, and a returned copy is independent.
  ASSERT_TRUE(store.set("obj", boost::json::parse(R"({"z":1,"a":2})")).has_value());
  auto obj = value_of(store.get("obj"));
  ASSERT_TRUE(obj.has_value());
  // boost::json::object keeps insertion order, so "z" stays first rather than being sorted after
  // "a".
  EXPECT_EQ(obj->as_object().begin()->key(), "z");
  obj->as_object()["z"] = 99;
  // Changing the returned copy leaves the stored entry at 1.
  EXPECT_EQ(value_of(store.get("obj"))->at("z"), boost::json::value(1));
}

}  // namespace
}  // namespace qv::engine::storage
