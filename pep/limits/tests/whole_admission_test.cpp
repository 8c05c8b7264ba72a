// The admission of whole requests: the share, the large place, and the waiting in turn.
#include "pep/limits/request_budget.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv::pep {
namespace {

// What a test does with whole requests: trees being built and admitted, calls waiting for room,
// and arriving bodies, per connection.
struct WholeCalls {
  explicit WholeCalls(size_t budget_bytes, size_t waiting = kDefaultPoolWaitLimit)
      : budget(std::make_shared<RequestBudget>(budget_bytes, waiting)), bodies(budget) {}
  std::shared_ptr<RequestBudget> budget;
  BudgetLease bodies;
  // Each tree being built, with what it holds so far.
  std::map<int, std::pair<RequestBudget::WholeBuild, BudgetLease>> building;
  // Each admitted request with what it holds in the budget, as its tree and body do.
  std::multimap<int, std::pair<RequestBudget::WholeShare, BudgetLease>> held;
  // Calls that waited and were started, in the order they were, with their builds.
  std::vector<int> started;
  std::multimap<int, RequestBudget::WholeBuild> started_builds;
  std::vector<int> evicted;
  std::multimap<int, RequestBudget::WholeTicket> tickets;
  // The body, and its shape, of the trees built fresh from now on: costly, so that only their
  // size makes them light, unless a case says otherwise.
  size_t build_body = 1;
  bool build_costly = true;

  bool grow(int conn, size_t bytes) {
    auto it = building.find(conn);
    if (it == building.end()) {
      RequestBudget::WholeBuild build;
      if (auto s = started_builds.find(conn); s != started_builds.end()) {
        build = std::move(s->second);
        started_builds.erase(s);
      } else {
        build = budget->begin_whole_build(build_body, build_costly);
      }
      it = building.try_emplace(conn, std::move(build), BudgetLease(budget)).first;
    }
    const bool may = budget->may_build_whole(it->second.first, bytes);
    if (may) it->second.second.hold(bytes);
    return may;
  }
  bool admit(int conn, size_t bytes) {
    auto& [build, tree] = building.at(conn);
    RequestBudget::WholeShare place = budget->admit_whole(build, bytes);
    const bool admitted = static_cast<bool>(place);
    if (admitted) held.emplace(conn, std::make_pair(std::move(place), std::move(tree)));
    building.erase(conn);
    return admitted;
  }
  bool wait(int conn, size_t needs, size_t body = 1, bool costly = true) {
    RequestBudget::WholeTicket t = budget->wait_whole(
        conn, needs, body, costly,
        [this, conn](RequestBudget::WholeBuild b) {
          started.push_back(conn);
          started_builds.emplace(conn, std::move(b));
        },
        [this, conn] { evicted.push_back(conn); });
    if (t) tickets.emplace(conn, t);
    return static_cast<bool>(t);
  }
};

TEST(RequestBudget, WholeRequestsAreBuiltAndAdmittedWithinTheShareOrTheLargePlace) {
  // One step: connection `conn`'s tree grows to `bytes` ('g': whether it may), its request is
  // admitted at `bytes` ('a'), its tree is dropped ('x'), its admitted requests end ('r'), or
  // ('b') arriving bodies come to hold `bytes` (whether the budget is then spent for them).
  struct Step {
    char what;
    int conn;
    size_t bytes;
    bool expected;
  };
  struct Case {
    const char* what;
    const char* breaks;
    std::vector<Step> steps;
  };
  // A budget of 32,000: a share of 8,000, of which heavy requests take 6,000; light ones hold at
  // most 250.
  const Case cases[] = {
      {"light requests fill the share, heavy ones three quarters, one more the large place",
       "no room kept for light calls, or trees built past the share side by side",
       {{'g', 1, 200, true}, {'g', 2, 5000, true}, {'g', 3, 900, true}, {'g', 4, 900, false},
        {'g', 5, 250, true}, {'g', 6, 250, true}, {'g', 7, 301, false}}},
      {"trees being built count in the share as admitted ones do",
       "trees being built side by side, only to be refused",
       {{'g', 1, 4000, true}, {'g', 2, 2000, true}, {'g', 3, 10, true}, {'g', 3, 300, true},
        {'x', 3, 0, true}, {'a', 1, 4000, true}, {'a', 2, 2000, true}, {'g', 4, 300, true},
        {'g', 5, 300, false}}},
      {"the large place holds one request at a time, as large as the whole budget",
       "a call larger than the share never decided, two held at once, or one past the budget",
       {{'g', 1, 9000, true}, {'g', 2, 9000, false}, {'a', 1, 9000, true}, {'g', 2, 9000, false},
        {'r', 1, 0, true}, {'g', 2, 9000, true}, {'g', 2, 32000, true}, {'g', 2, 32001, false}}},
      {"a dropped tree and an ended request give their room back", "room kept after its call",
       {{'g', 1, 6000, true}, {'g', 2, 9000, true}, {'g', 3, 300, false}, {'x', 1, 0, true},
        {'g', 3, 300, true}, {'x', 3, 0, true}, {'a', 2, 9000, true}, {'g', 4, 9000, false},
        {'r', 2, 0, true}, {'g', 4, 9000, true}}},
      {"bodies keep what whole requests beyond their share cannot take",
       "whole requests beyond the share counted against the bodies",
       {{'g', 1, 9000, true}, {'a', 1, 9000, true}, {'b', 0, 24000, false},
        {'b', 0, 24001, true}}},
      {"without the share's excess the bodies' limit is the whole budget's",
       "the excess counted when there is none",
       {{'g', 1, 5000, true}, {'a', 1, 5000, true}, {'b', 0, 27000, false},
        {'b', 0, 27001, true}}},
      {"within the share, a whole request asks for room as a whole body",
       "a request within the share admitted past the budget",
       {{'b', 0, 31950, false}, {'g', 1, 100, true}, {'a', 1, 100, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " (breaks with: " + c.breaks + ")");
    WholeCalls w(32000);
    ASSERT_EQ(w.budget->whole_share(), 8000u);
    ASSERT_EQ(w.budget->heavy_share(), 6000u);
    ASSERT_EQ(w.budget->light_whole(), 250u);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (s.what) {
        case 'b':
          w.bodies.hold(s.bytes);
          EXPECT_EQ(w.budget->over(), s.expected);
          break;
        case 'g':
          EXPECT_EQ(w.grow(s.conn, s.bytes), s.expected);
          break;
        case 'a':
          EXPECT_EQ(w.admit(s.conn, s.bytes), s.expected);
          break;
        case 'x':
          w.building.erase(s.conn);
          break;
        default:
          w.held.erase(s.conn);
      }
    }
    w.held.clear();
    w.building.clear();
    w.bodies.reset();
    EXPECT_EQ(w.budget->whole_held(), 0u);
    EXPECT_EQ(w.budget->held(), 0u);
    EXPECT_TRUE(w.grow(9, 9000)) << "every place given back";
  }
}

TEST(RequestBudget, WholeRequestsWithoutRoomWaitForItInTurn) {
  struct Case {
    const char* what;
    const char* breaks;
    size_t room;  // how many calls may wait
    std::function<void(WholeCalls&)> run;
  };
  const Case cases[] = {
      {"a waiting call starts once the room it needs comes back, holding it",
       "a call that must wait refused, never started, or started without its room",
       kDefaultPoolWaitLimit,
       [](WholeCalls& w) {
         ASSERT_TRUE(w.grow(1, 5000));
         ASSERT_TRUE(w.grow(2, 9000));  // the large place
         EXPECT_TRUE(w.wait(3, 3000));
         EXPECT_TRUE(w.started.empty()) << "no room for it yet";
         w.building.erase(1);
         ASSERT_EQ(w.started, std::vector<int>{3});
         EXPECT_EQ(w.budget->whole_waiting(), 0u);
         // Its room is taken as it starts: a fresh heavy tree cannot take it first.
         EXPECT_FALSE(w.grow(4, 3500));
         EXPECT_TRUE(w.grow(3, 3000));
         EXPECT_TRUE(w.grow(3, 6000)) << "it grows within the heavy part as any tree";
       }},
      {"a fresh tree does not take the room or the large place calls of its weight wait for",
       "fresh trees passing the calls that wait",
       kDefaultPoolWaitLimit,
       [](WholeCalls& w) {
         ASSERT_TRUE(w.grow(1, 9000));  // the large place
         EXPECT_TRUE(w.wait(2, 7000));   // waits for the large place
         EXPECT_TRUE(w.grow(3, 200)) << "a light call is not kept out by a heavy one";
         EXPECT_FALSE(w.grow(3, 300)) << "past the light line it is heavy";
         w.building.erase(1);
         EXPECT_EQ(w.started, std::vector<int>{2});
         EXPECT_FALSE(w.grow(4, 9000)) << "the large place went to the waiting call";
         EXPECT_TRUE(w.grow(2, 12000));
       }},
      {"connections take turns, light calls first, one heavy call at a time",
       "one connection's calls served before another's, or heavy ones built side by side",
       kDefaultPoolWaitLimit,
       [](WholeCalls& w) {
         ASSERT_TRUE(w.grow(9, 5900));
         ASSERT_TRUE(w.grow(8, 9000));
         // Light trees fill the share but for 100 bytes.
         for (int conn = 20; conn < 28; ++conn) ASSERT_TRUE(w.grow(conn, 250));
         for (int conn : {1, 1, 1, 2}) EXPECT_TRUE(w.wait(conn, 1000));
         EXPECT_TRUE(w.wait(3, 200));  // light
         EXPECT_TRUE(w.started.empty());
         w.building.erase(9);
         // The light call, then one heavy call: the next heavy one waits for its turn to end.
         EXPECT_EQ(w.started, (std::vector<int>{3, 1}));
         for (int i = 0; i < 3; ++i) {
           const int last = w.started.back();
           auto it = w.started_builds.find(last);
           ASSERT_NE(it, w.started_builds.end());
           // Dropped: its turn ends, and the next call starts.
           RequestBudget::WholeBuild dropped = std::move(it->second);
           w.started_builds.erase(it);
           dropped.reset();
         }
         EXPECT_EQ(w.started, (std::vector<int>{3, 1, 2, 1, 1}));
       }},
      {"a full room takes the newest place of the connection with the most calls waiting",
       "many streams of one connection keep every other connection out",
       3,
       [](WholeCalls& w) {
         ASSERT_TRUE(w.grow(9, 9000));
         ASSERT_TRUE(w.grow(8, 5900));
         for (int i = 0; i < 3; ++i) EXPECT_TRUE(w.wait(1, 1000));
         EXPECT_TRUE(w.wait(2, 1000));
         EXPECT_EQ(w.evicted, std::vector<int>{1});
         EXPECT_TRUE(w.wait(3, 1000));
         EXPECT_EQ(w.evicted, (std::vector<int>{1, 1}));
         EXPECT_FALSE(w.wait(4, 1000)) << "one call each: the newcomer is refused";
         EXPECT_EQ(w.budget->whole_waiting(), 3u);
         w.building.erase(8);
         EXPECT_EQ(w.started, std::vector<int>{1}) << "the oldest of them keeps its turn";
       }},
      {"a call whose body is not costly is light up to five times its body",
       "light by its size alone, or by its body whatever its shape",
       kDefaultPoolWaitLimit,
       [](WholeCalls& w) {
         ASSERT_TRUE(w.grow(1, 9000));  // the large place
         EXPECT_TRUE(w.wait(2, 7000));   // a heavy call waits
         w.build_body = 400;
         w.build_costly = false;
         EXPECT_TRUE(w.grow(3, 2000)) << "light: not kept out by the heavy call";
         EXPECT_FALSE(w.grow(3, 2100)) << "past five times its body it is heavy";
         w.build_costly = true;
         EXPECT_FALSE(w.grow(4, 2000)) << "the same size from a costly body is heavy";
         // Else it could need more than light calls may take, and wait for ever: the large
         // place is the heavy calls'.
         w.build_body = 1000;
         w.build_costly = false;
         EXPECT_FALSE(w.grow(5, 2500)) << "past the share heavy calls leave it is heavy";
       }},
      {"a full room: a light call takes the place of the heavy call that needs the most",
       "costly calls keeping light ones out of a full room",
       4,
       [](WholeCalls& w) {
         ASSERT_TRUE(w.grow(9, 9000));
         ASSERT_TRUE(w.grow(8, 5900));
         // Light trees fill the share but for 100 bytes.
         for (int conn = 20; conn < 28; ++conn) ASSERT_TRUE(w.grow(conn, 250));
         EXPECT_TRUE(w.wait(1, 1000));
         EXPECT_TRUE(w.wait(2, 3000));
         EXPECT_TRUE(w.wait(3, 2000));
         EXPECT_TRUE(w.wait(4, 200));  // light by its size
         EXPECT_TRUE(w.wait(5, 200));
         EXPECT_EQ(w.evicted, std::vector<int>{2});
         EXPECT_FALSE(w.wait(6, 1000)) << "a heavy newcomer takes no place";
         EXPECT_TRUE(w.wait(7, 1900, 400, false)) << "light by its body";
         EXPECT_EQ(w.evicted, (std::vector<int>{2, 3}));
         EXPECT_TRUE(w.wait(10, 200));
         EXPECT_EQ(w.evicted, (std::vector<int>{2, 3, 1}));
         EXPECT_FALSE(w.wait(11, 200)) << "light calls only: the newcomer is refused";
       }},
      {"the bodies held by waiting calls are bounded too", "a waiting room of any size",
       kDefaultPoolWaitLimit,
       [](WholeCalls& w) {
         ASSERT_TRUE(w.grow(9, 9000));
         ASSERT_TRUE(w.grow(8, 5900));
         EXPECT_TRUE(w.wait(1, 1000, 5000));
         EXPECT_TRUE(w.wait(2, 1000, 3000));
         EXPECT_FALSE(w.wait(3, 1000, 1)) << "8,000 bytes of bodies wait: a quarter of 32,000";
         w.building.erase(8);
         EXPECT_TRUE(w.wait(3, 1000, 1));
       }},
      {"a cancelled call never starts", "a call started after its deadline or its client left",
       kDefaultPoolWaitLimit,
       [](WholeCalls& w) {
         ASSERT_TRUE(w.grow(9, 9000));
         ASSERT_TRUE(w.grow(8, 5900));
         EXPECT_TRUE(w.wait(1, 1000));
         EXPECT_TRUE(w.budget->cancel_wait(w.tickets.find(1)->second));
         EXPECT_FALSE(w.budget->cancel_wait(w.tickets.find(1)->second));
         w.building.clear();
         EXPECT_TRUE(w.started.empty());
         EXPECT_EQ(w.budget->whole_waiting(), 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " (breaks with: " + c.breaks + ")");
    WholeCalls w(32000, c.room);
    c.run(w);
    // Nothing may start while the rest is let go.
    for (auto& [conn, t] : w.tickets) w.budget->cancel_wait(t);
    auto builds = std::move(w.started_builds);
    builds.clear();
    w.building.clear();
    w.held.clear();
    EXPECT_EQ(w.budget->whole_held(), 0u);
    EXPECT_EQ(w.budget->whole_waiting(), 0u);
  }
}

}  // namespace
}  // namespace qv::pep
