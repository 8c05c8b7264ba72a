// The execution session store: create / update errors, the active rule at its boundary, the
// expiry sweep, status lookups with Unicode lower-casing, ordered and limited lists, the action
// counter and the event log.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "engine/storage/memory.h"
#include "engine/storage/tests/test_support.h"

namespace qv::engine::storage {
namespace {

using testing::at;
using testing::error_of;
using testing::LogRecorder;
using testing::ManualClock;
using testing::value_of;

using Status = ExecutionSessionStatus;
using Ids = std::vector<std::string>;

// Fills optional_data and data so whole-record equality also compares JSON payloads. The update
// test clears optional_data to show that update replaces it.
ExecutionSession session(std::string id, std::string agent, Status status, UtcTime created,
                         UtcTime expires) {
  ExecutionSession s;
  s.session_id = std::move(id);
  s.agent_id = std::move(agent);
  s.status = status;
  s.created_at = created;
  s.expires_at = expires;
  s.optional_data = boost::json::parse(R"({"plan":["a","b"]})");
  s.data = boost::json::parse("[1,2]");
  return s;
}

// Takes session_id from sessions and text_a from events, keeping the store's order so tests can
// check ordering.
template <class R>
Ids ids(const std::vector<R>& list) {
  Ids out;
  for (const auto& r : list) {
    if constexpr (std::is_same_v<R, ExecutionSession>) {
      out.push_back(r.session_id);
    } else {
      out.push_back(r.text_a);
    }
  }
  return out;
}

// Used only where a test does not care about order.
Ids sorted(Ids v) {
  std::sort(v.begin(), v.end());
  return v;
}

// add streams the session id into the failure message, so a failed insert in a table loop names
// its row.
class SessionStoreTest : public ::testing::Test {
 protected:
  void add(const ExecutionSession& s) { ASSERT_TRUE(store.create(s)) << s.session_id; }

  // Nanos of 500 leave room for one-nanosecond offsets on either side of now.
  const UtcTime now = at(5'000, 500);
  ManualClock clock{now};
  InMemoryExecutionSessionRepository store{clock.clock()};
};

TEST_F(SessionStoreTest, CreateAndUpdateErrors) {
  LogRecorder& log = LogRecorder::instance();
  // The recorder is one shared instance, so only records made after this mark are examined.
  const std::size_t mark = log.size();
  const auto first = session("s1", "a1", Status::Active, at(1), at(9'000));
  add(first);
  const auto created = log.since(mark, "Created execution session");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].level, log::Level::Debug);
  EXPECT_EQ(created[0].target, "qv_apdp::storage::memory");
  // Field names come in a fixed order, with the message first.
  EXPECT_EQ(created[0].names(), (Ids{"message", "session_id", "agent_id"}));
  EXPECT_EQ(created[0].field("session_id"), "s1");
  EXPECT_EQ(created[0].field("agent_id"), "a1");

  // A duplicate id is rejected with EntityAlreadyExists, and the stored s1 is not changed (checked
  // below).
  const ApdpError dup =
      error_of(store.create(session("s1", "other", Status::Created, at(2), at(3))));
  EXPECT_EQ(dup.kind(), ApdpErrorKind::EntityAlreadyExists);
  EXPECT_EQ(dup.message(), "Entity already exists: Session s1");
  EXPECT_EQ(value_of(store.get("s1")), first);

  // update does not insert: a missing id gives SessionNotFound and s2 stays absent.
  const ApdpError missing =
      error_of(store.update(session("s2", "a1", Status::Active, at(1), at(2))));
  EXPECT_EQ(missing.kind(), ApdpErrorKind::SessionNotFound);
  EXPECT_EQ(missing.message(), "Session not found: s2");
  EXPECT_EQ(value_of(store.get("s2")), std::nullopt);

  const ApdpError inc = error_of(store.increment_action_count("s2"));
  EXPECT_EQ(inc.message(), "Session not found: s2");

  // update replaces the whole record, including clearing optional_data, and returns what it
  // stored.
  auto replaced = session("s1", "a9", Status::Paused, at(4), at(5));
  replaced.optional_data.reset();
  EXPECT_EQ(value_of(store.update(replaced)), replaced);
  EXPECT_EQ(value_of(store.get("s1")), replaced);
}

// Copies of the repository share storage: writes made through a copy remain visible after the copy
// is destroyed.
TEST_F(SessionStoreTest, CopiesShareTheSessionsAndTheEventLog) {
  {
    InMemoryExecutionSessionRepository copy = store;
    ASSERT_TRUE(copy.create(session("s1", "a1", Status::Active, at(1), at(2))));
    SessionEvent e;
    e.session_id = "s1";
    e.text_a = "through the copy";
    ASSERT_TRUE(copy.append_event(e));
  }
  // The copy is gone; what it stored stays with the original.
  EXPECT_TRUE(value_of(store.get("s1")).has_value());
  EXPECT_EQ(ids(value_of(store.list_events("s1", std::nullopt))), Ids{"through the copy"});
}

// A session is active for an agent when its status is Created, Planning, Paused or Active and its
// expiry is strictly after now.
TEST_F(SessionStoreTest, ActiveRuleAtTheExpiryBoundary) {
  struct Row {
    const char* id;
    const char* agent;
    Status status;
    UtcTime expires;
    bool active;
  };
  // Unlike the record stores, an expiry equal to now already counts as ended here; one nanosecond
  // left is still active. Agent ids match case-sensitively, so "A1" is excluded.
  const std::vector<Row> rows = {
      {"future", "a1", Status::Active, at(now.seconds + 1, now.nanos), true},
      {"one-ns-left", "a1", Status::Planning, at(now.seconds, now.nanos + 1), true},
      {"paused", "a1", Status::Paused, at(now.seconds + 9), true},
      {"created", "a1", Status::Created, at(now.seconds + 9), true},
      {"at-expiry", "a1", Status::Active, now, false},
      {"past", "a1", Status::Active, at(now.seconds - 1), false},
      {"completed", "a1", Status::Completed, at(now.seconds + 9), false},
      {"terminated", "a1", Status::Terminated, at(now.seconds + 9), false},
      {"expired", "a1", Status::Expired, at(now.seconds + 9), false},
      {"other-agent", "A1", Status::Active, at(now.seconds + 9), false},
  };
  Ids expected;
  for (const auto& r : rows) {
    add(session(r.id, r.agent, r.status, at(1), r.expires));
    if (r.active) expected.push_back(r.id);
  }
  EXPECT_EQ(sorted(ids(value_of(store.list_active_for_agent("a1")))), sorted(expected));
}

TEST_F(SessionStoreTest, SweepExpiresNonTerminalSessionsAtOrPastExpiry) {
  struct Row {
    const char* id;
    Status status;
    UtcTime expires;
    Status after;
    bool ended_by_sweep;
  };
  // A preset ended_at shows which rows the sweep rewrote: swept rows get now, the others keep
  // at(10).
  const std::optional<UtcTime> earlier_end = at(10);
  const std::vector<Row> rows = {
      {"active-at", Status::Active, now, Status::Expired, true},
      {"paused-past", Status::Paused, at(1), Status::Expired, true},
      {"created-past", Status::Created, at(1), Status::Expired, true},
      {"planning-past", Status::Planning, at(1), Status::Expired, true},
      {"active-future", Status::Active, at(now.seconds, now.nanos + 1), Status::Active, false},
      {"completed-past", Status::Completed, at(1), Status::Completed, false},
      {"terminated-past", Status::Terminated, at(1), Status::Terminated, false},
  };
  for (const auto& r : rows) {
    auto s = session(r.id, "a1", r.status, at(1), r.expires);
    s.ended_at = earlier_end;
    add(s);
  }
  LogRecorder& log = LogRecorder::instance();
  std::size_t mark = log.size();
  // Four rows are swept: active-at, paused-past, created-past and planning-past. A future expiry
  // and the Completed and Terminated sessions are left alone.
  EXPECT_EQ(value_of(store.sweep_expired()), 4u);
  const auto events = log.since(mark, "Expired sessions in sweep");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].names(), (Ids{"message", "count"}));
  // The count is logged as a typed field, which the recorder renders with a u64 prefix.
  EXPECT_EQ(events[0].field("count"), "u64:4");

  for (const auto& r : rows) {
    const auto s = value_of(store.get(r.id));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->status, r.after) << r.id;
    EXPECT_EQ(s->ended_at, r.ended_by_sweep ? std::optional<UtcTime>(now) : earlier_end) << r.id;
  }

  mark = log.size();
  // Swept sessions are now Expired, so an immediate repeat sweep counts 0, and a zero count writes
  // no log line.
  EXPECT_EQ(value_of(store.sweep_expired()), 0u);  // nothing left to expire at the same time
  EXPECT_TRUE(log.since(mark, "Expired sessions in sweep").empty());
}

// The argument is lower-cased before it is compared with status names. Padding, empty text,
// unknown words and ill-formed input return an empty list, not an error.
TEST_F(SessionStoreTest, ListByStatusLowersTheArgument) {
  add(session("e1", "a", Status::Expired, at(1), at(2)));
  add(session("e2", "b", Status::Expired, at(1), at(2)));
  add(session("p1", "a", Status::Paused, at(1), at(2)));
  struct Query {
    std::string text;
    Ids ids;
  };
  const std::vector<Query> queries = {
      {"expired", {"e1", "e2"}},
      {"Expired", {"e1", "e2"}},
      {"EXPIRED", {"e1", "e2"}},
      {"PAUSED", {"p1"}},
      {"expired ", {}},
      {"active", {}},
      {"", {}},
      {"exp\xc4\xb0red", {}},  // dotted capital I lowers to "i" plus a combining dot
      {"\xff\xfe", {}},        // ill-formed UTF-8 matches nothing and does not fail
  };
  for (const auto& q : queries) {
    EXPECT_EQ(sorted(ids(value_of(store.list_by_status(q.text)))), q.ids) << q.text;
  }
}

// The mapping is full rather than one-to-one, so the output can differ in length from the input.
TEST(UnicodeLowercaseTest, FullMappings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"ACTIVE", "active"},
      {"\xc3\x84RGER", "\xc3\xa4rger"},                                          // Ä
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // final sigma
      {"\xc4\xb0", "i\xcc\x87"},  // İ becomes two code points
      {"\xe2\x84\xaa", "k"},      // Kelvin sign
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lowercase(c.in), c.out) << c.in;
}

TEST_F(SessionStoreTest, ListForAgentSortsNewestFirstStablyAndLimits) {
  // Many sessions share one created_at (enough that an unstable sort would reorder them): they
  // keep the walk's order among themselves.
  constexpr int kTies = 40;
  // "new" is Completed and "old" is Active; list_for_agent includes both, so status plays no part
  // in this listing.
  add(session("old", "a", Status::Active, at(100), at(9'999)));
  add(session("new", "a", Status::Completed, at(300), at(9'999)));
  for (int i = 0; i < kTies; ++i) {
    add(session("tie" + std::to_string(i), "a", Status::Active, at(200), at(9'999)));
  }
  add(session("other", "b", Status::Active, at(400), at(9'999)));

  // Agent "a" has 42 sessions: new (300), the 40 ties (200) and old (100), newest first.
  const Ids all_a = ids(value_of(store.list_for_agent(std::string_view("a"), std::nullopt)));
  ASSERT_EQ(all_a.size(), kTies + 2u);
  EXPECT_EQ(all_a.front(), "new");
  EXPECT_EQ(all_a.back(), "old");
  Ids walk_ties;  // the ties in the order an unsorted walk of the map meets them
  // Only the ties are Active with created_at 200 ("old" is at 100 and "other" is at 400), so this
  // records the walk order for the ties alone.
  for (const auto& s : value_of(store.list_by_status("active"))) {
    if (s.created_at == at(200)) walk_ties.push_back(s.session_id);
  }
  // Between new and old, the ties keep the walk's order, which shows the sort is stable.
  EXPECT_EQ(Ids(all_a.begin() + 1, all_a.end() - 1), walk_ties);

  struct Query {
    std::optional<std::string_view> agent;
    std::optional<uint64_t> limit;
    std::size_t size;
    std::string first;
  };
  // With no agent, all 43 sessions are listed and "other" (400) comes first. Any limit at or above
  // the count, up to the uint64 maximum, returns everything.
  const std::vector<Query> queries = {
      {std::nullopt, std::nullopt, kTies + 3u, "other"},
      {std::nullopt, 1, 1, "other"},
      {std::string_view("a"), 2, 2, "new"},
      {std::string_view("a"), kTies + 2u, kTies + 2u, "new"},
      {std::string_view("a"), 999, kTies + 2u, "new"},
      {std::string_view("a"), std::numeric_limits<uint64_t>::max(), kTies + 2u, "new"},
      {std::string_view("b"), 1, 1, "other"},
  };
  for (const auto& q : queries) {
    const Ids got = ids(value_of(store.list_for_agent(q.agent, q.limit)));
    ASSERT_EQ(got.size(), q.size);
    EXPECT_EQ(got.front(), q.first);
  }
  // A limit of 0 returns nothing, and so does an unknown agent.
  EXPECT_TRUE(value_of(store.list_for_agent(std::string_view("a"), 0)).empty());
  EXPECT_TRUE(value_of(store.list_for_agent(std::string_view("nobody"), std::nullopt)).empty());
}

TEST_F(SessionStoreTest, ActionCounterCountsAndSaturates) {
  add(session("s1", "a", Status::Active, at(1), at(2)));
  // Each increment returns the new count, which is also saved on the session.
  EXPECT_EQ(value_of(store.increment_action_count("s1")), 1u);
  EXPECT_EQ(value_of(store.increment_action_count("s1")), 2u);
  EXPECT_EQ(value_of(store.get("s1"))->actions_used, 2u);

  auto full = session("full", "a", Status::Active, at(1), at(2));
  // Starting one below the uint32 maximum, the first increment reaches the maximum and the next
  // stays there instead of wrapping to 0.
  full.actions_used = std::numeric_limits<uint32_t>::max() - 1;
  add(full);
  EXPECT_EQ(value_of(store.increment_action_count("full")), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(value_of(store.increment_action_count("full")), std::numeric_limits<uint32_t>::max());
}

// Events are filtered by exact session id, sorted by occurred_at oldest first with ties kept in
// append order, and then cut to the limit.
TEST_F(SessionStoreTest, EventLogFiltersSortsAndLimits) {
  auto event = [](std::string tag, std::string session_id, UtcTime at_time) {
    SessionEvent e;
    e.text_a = std::move(tag);
    e.session_id = std::move(session_id);
    e.occurred_at = at_time;
    e.data = boost::json::parse(R"({"k":1})");
    return e;
  };
  // Appended out of time order, many at each instant; "s2" and "orphan" are interleaved.
  Ids early, middle, late;
  for (int i = 0; i < 60; ++i) {
    const std::string tag = std::to_string(i);
    // The bucket cycles 0, 1, 2 as i goes 0, 1, 2, 3, so the times run 10, 20, 30, 10 and so on,
    // with 20 events at each time.
    const int bucket = (i * 7) % 3;
    ASSERT_TRUE(store.append_event(event(tag, "s1", at(10 + 10 * bucket))).has_value());
    (bucket == 0 ? early : bucket == 1 ? middle : late).push_back(tag);
    // Six "s2" events at time 5, earlier than any "s1" event, would come first if the session
    // filter failed.
    if (i % 10 == 0) {
      ASSERT_TRUE(store.append_event(event("other", "s2", at(5))));
    }
  }
  // append_event does not require the session to exist.
  ASSERT_TRUE(store.append_event(event("orphan", "never-created", at(1))).has_value());
  Ids expected = early;
  expected.insert(expected.end(), middle.begin(), middle.end());
  expected.insert(expected.end(), late.begin(), late.end());
  // The expected list joins the buckets in their append order, which is what a stable ascending
  // sort gives.
  EXPECT_EQ(ids(value_of(store.list_events("s1", std::nullopt))), expected);
  // A limit of 2 keeps the two earliest, "0" and "3".
  EXPECT_EQ(ids(value_of(store.list_events("s1", 2))), Ids(early.begin(), early.begin() + 2));
  EXPECT_TRUE(value_of(store.list_events("s1", 0)).empty());
  EXPECT_EQ(ids(value_of(store.list_events("never-created", std::nullopt))), Ids{"orphan"});
  // Session ids match case-sensitively, so "S1" finds none of the "s1" events.
  EXPECT_TRUE(value_of(store.list_events("S1", std::nullopt)).empty());
}

}  // namespace
}  // namespace qv::engine::storage
