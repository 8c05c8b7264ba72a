// The rule by which bodies give way when the request budget is spent, on the injected clock,
// and the warning of the bodies it ends.
#include "pep/limits/request_budget.h"
#include "pep/tests/support/capture.h"
#include "pep/tests/support/test_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::pep {
namespace {

using std::chrono::milliseconds;

// Bodies on the injected clock, held still but for the moves the cases make, from a start on
// the boundary of the window's slots. Each is watched from its first arrival as a connection
// watches a body once it has to wait (with what came of it before, if any), or from when its
// head waited, and holds what has arrived of it.
class Bodies {
 public:
  explicit Bodies(std::shared_ptr<RequestBudget> budget) : budget_(std::move(budget)) {
    testing::TestClock::advance(RecentBytes::slot_end(ServerClock::now(), kStallWindow) -
                                ServerClock::now());
    t0_ = ServerClock::now();
  }

  // `n` bytes of `name`'s body came at `at` past the start, before its watch: it is watched
  // from its first arrival with them.
  void unwatched(char name, milliseconds at, size_t n) { bodies_[name].unwatched = {at, n}; }
  // Moves the clock to `at` past the start: `name`'s head waits from then holding `n` bytes, no
  // byte of its body come yet.
  void head(milliseconds at, char name, size_t n) {
    move_to(at);
    watch(name, 0, n);
  }
  // Moves the clock to `at` past the start, then `name` receives `n` bytes.
  void arrive(milliseconds at, char name, size_t n) {
    move_to(at);
    Body& b = bodies_[name];
    if (!b.watch.active()) {
      if (b.unwatched) {
        watch(name, b.unwatched->second, b.unwatched->second, t0_ + b.unwatched->first);
      } else {
        watch(name, 0, 0);
      }
    }
    b.lease.hold(b.lease.bytes() + n);
    b.watch.arrived(n, b.lease.bytes());
  }
  // `name`, watched, builds `weight` bytes for each of its own (BodyShape::weight).
  void shape(char name, uint32_t weight) { bodies_.at(name).watch.shaped(weight); }
  void move_to(milliseconds at) {
    const auto now = ServerClock::now() - t0_;
    if (at > now) testing::TestClock::advance(at - now);
  }
  const BodyWatch* watch(char name) const {
    auto it = bodies_.find(name);
    return it == bodies_.end() ? nullptr : &it->second.watch;
  }
  size_t held() const {
    size_t n = 0;
    for (const auto& [name, b] : bodies_) n += b.lease.bytes();
    return n;
  }
  const std::string& ended() const { return ended_; }
  // Every body lets go of its bytes and its watch together, as the connections do.
  void release() {
    for (auto& [name, b] : bodies_) b.watch.release(b.lease);
  }

 private:
  struct Body {
    BudgetLease lease;
    BodyWatch watch;
    std::optional<std::pair<milliseconds, size_t>> unwatched;
  };
  void watch(char name, size_t arrived, size_t held,
             std::optional<ServerClock::time_point> began = std::nullopt) {
    Body& b = bodies_[name];
    b.lease = BudgetLease(budget_);
    b.lease.hold(held);
    b.watch = BodyWatch(
        budget_, [this, name] { ended_ += name; }, arrived, held, began);
  }
  testing::TestClock::Frozen frozen_;
  std::shared_ptr<RequestBudget> budget_;
  ServerClock::time_point t0_;
  std::map<char, Body> bodies_;
  std::string ended_;
};

struct Arrival {
  int at_ms;
  char body;
  size_t bytes;
};

// Arrivals of `bytes` to `body` every `every_ms` from `from_ms` to `to_ms`.
std::vector<Arrival> every(char body, size_t bytes, int every_ms, int from_ms, int to_ms) {
  std::vector<Arrival> v;
  for (int t = from_ms; t <= to_ms; t += every_ms) v.push_back({t, body, bytes});
  return v;
}

std::vector<Arrival> merged(std::vector<std::vector<Arrival>> parts) {
  std::vector<Arrival> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  std::stable_sort(all.begin(), all.end(),
                   [](const Arrival& a, const Arrival& b) { return a.at_ms < b.at_ms; });
  return all;
}

constexpr size_t KiB = 1024;

// Parked at 1.9 MB, then 14 KiB a second until `to_ms`: 84 KiB in a window, just past the old
// 64 KiB line.
std::vector<Arrival> parked(char name, int to_ms) {
  return merged({{{0, name, 1'900'000}}, every(name, 14 * KiB, 1000, 1000, to_ms)});
}

// Which bodies make_room ends, in which order, once the budget is `over_by` past its limit, for
// an asker that is one of the bodies, a body that has come whole, a client waiting to be asked
// for its body, or none. Paces are what a body received in the 5 s before the ask (here, with
// arrivals on whole seconds, those of the last six); a young asker's is what it has shown since
// its body's first byte, over at least 100 ms, scaled to 5 s. Each case names in `breaks` a
// mutation of the rule that fails it.
TEST(RequestBudget, WhoGivesWayToWhom) {
  constexpr char kWhole = '*';  // the asker is a body that has come whole
  constexpr char kAsks = '?';   // the asker waits to be asked for its body (100-continue)
  constexpr size_t kFirstRead = 16 * KiB;
  struct Case {
    const char* what;
    const char* breaks;
    std::vector<Arrival> arrivals;
    int judged_at_ms;
    size_t over_by;
    char asking;  // a body, kWhole, kAsks, or 0: none
    std::string ended;
    bool within;  // the answer: for kAsks, whether its body is asked for
    std::vector<Arrival> unwatched = {};  // body bytes that came before the body's watch
    std::vector<Arrival> heads = {};      // heads that waited, holding bytes, before any body
    bool left_over = false;  // kAsks: asked for, while the room is still the slower bodies'
  };
  const Case cases[] = {
      {"nothing gives way while the budget has room", "no look at the budget before ending",
       {{0, 's', 300'000}}, 10'000, 0, kWhole, "", true},
      {"the stalled give way first to any asker, most stalled first, no more than needed",
       "the stalled in another order, or all of them ended",
       {{500, 'a', 100'000}, {2000, 'b', 100'000}, {3000, 'c', 100'000}}, 10'000, 150'000, 0,
       "ab", true},
      {"one byte every half second keeps no body alive", "a byte in the window as progress",
       merged({{{0, 't', 50'000}}, every('t', 1, 500, 500, 10'000)}), 10'000, 10'000, 0, "t",
       true},
      {"a body parked just above the old 64 KiB line gives way to a faster upload",
       "fixed ranks at 16 and 64 KiB per 5 s",
       merged({parked('B', 20'000), every('u', 30'000, 100, 19'000, 20'000)}), 20'000, 1, 'u',
       "B", true},
      {"a faster holder does not give way to a slower asker", "every judged body gives way",
       merged({{{0, 'F', 1'000'000}, {0, 'S', 200'000}}, every('F', 30 * KiB, 1000, 1000, 10'000),
               every('S', 20 * KiB, 1000, 1000, 10'000)}),
       10'000, 1, 'S', "", false},
      {"the slower holder gives way to the faster asker", "the paces compared the wrong way",
       merged({{{0, 'F', 1'000'000}, {0, 'S', 200'000}}, every('F', 30 * KiB, 1000, 1000, 10'000),
               every('S', 20 * KiB, 1000, 1000, 10'000)}),
       10'000, 1, 'F', "S", true},
      {"bodies of the same pace keep theirs from each other", "a holder as fast as the asker gives way",
       merged({{{0, 'x', 200'000}, {0, 'y', 200'000}}, every('x', 20 * KiB, 1000, 1000, 10'000),
               every('y', 20 * KiB, 1000, 1000, 10'000)}),
       10'000, 1, 'y', "", false},
      // P holds 1.9 MB moving 600 KB per window (0.32 a byte), Q 450 KB moving 90 KB (0.2), R
      // 130 KB moving 60 KB (0.46): R is the slowest, P the largest.
      {"of the slower, the fewest bytes for what it holds first",
       "the largest first, or the slowest first",
       merged({{{0, 'P', 900'000}, {0, 'Q', 300'000}, {0, 'R', 30'000}},
               every('P', 100'000, 1000, 1000, 10'000), every('Q', 15'000, 1000, 1000, 10'000),
               every('R', 10'000, 1000, 1000, 10'000)}),
       10'000, 500'000, kWhole, "QP", true},
      // y, watched at 6 s, has had nothing since its 20 KB: slower than any asker, not stalled.
      {"a body watched for less than the window is never judged", "holders judged however young",
       {{0, 'a', 50'000}, {6000, 'y', 20'000}}, 10'000, 100'000, kWhole, "a", false},
      // n: 16 KiB 10 ms ago, 800 KiB per window; B has 84 KiB in it, D 1 MB.
      {"a young asker shows what it has received, over at least 100 ms",
       "its bytes over the time since, however short; or its bytes alone",
       merged({parked('B', 10'000), {{0, 'D', 1'000'000}, {9990, 'n', 16 * KiB}},
               every('D', 170'000, 1000, 1000, 10'000)}),
       10'000, 3'000'000, 'n', "B", false},
      // n: 100 KB since its body's first byte 1.9 s ago, 263 KB per window; E has 300 KB in it.
      {"a young asker's time counts from its body's first byte, come before its watch",
       "its time from when it was watched",
       merged({parked('B', 10'000), {{0, 'E', 500'000}, {9900, 'n', 50'000}},
               every('E', 50'000, 1000, 1000, 10'000)}),
       10'000, 3'000'000, 'n', "B", false, {{8100, 'n', 50'000}}},
      // n's head waited from 7 s; its body's first read, 16 KiB at 10 s, shows 800 KiB per
      // window, not the 27 KiB it would over the 3 s since its head. H moves 90 KiB per window.
      {"a pause between the asker's head and its body does not count against it",
       "its time from its head",
       merged({parked('H', 10'000), {{10'000, 'n', kFirstRead}}}), 10'000, 1, 'n', "H", true,
       {}, {{7000, 'n', 2000}}},
      // A head that waits to be asked for its body has shown nothing: it ends the stalled (s),
      // and is asked for its body since H, slower than a first read, holds the rest, though H
      // keeps it until that body shows its pace.
      {"a client waiting to be asked for its body is asked when the slower could make room",
       "an ask judged at no pace; or one that ends the slower for a head",
       merged({parked('H', 10'000), {{0, 's', 100'000}}}), 10'000, 500'000, kAsks, "s", true, {},
       {}, true},
      // F moves 1.2 MB per window: faster than any first read.
      {"a client waiting to be asked for its body is not, when no first read could have room",
       "an ask judged as a whole body",
       merged({{{0, 'F', 1'000'000}}, every('F', 200'000, 1000, 1000, 10'000)}), 10'000, 1,
       kAsks, "", false},
      {"the asking body is never one of them", "the asker judged with the others",
       {{0, 'q', 100'000}, {0, 'a', 20'000}}, 10'000, 50'000, 'q', "a", false},
      // f: 300 KB a second for 6 s, 1.8 MB in the window.
      {"a body that has come whole is faster than any body still arriving",
       "a whole body of no pace", every('f', 300'000, 1000, 0, 6000), 6000, 1, kWhole, "f",
       true},
      {"an asker of no pace is owed only the stalled", "no pace counted as a whole body's",
       every('f', 300'000, 1000, 0, 6000), 6000, 1, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.what << " (broken by: " << c.breaks << ")");
    auto budget = std::make_shared<RequestBudget>(10 << 20);
    Bodies bodies(budget);
    for (const Arrival& a : c.unwatched) bodies.unwatched(a.body, milliseconds(a.at_ms), a.bytes);
    auto head = c.heads.begin();
    for (const Arrival& a : c.arrivals) {
      for (; head != c.heads.end() && head->at_ms <= a.at_ms; ++head) {
        bodies.head(milliseconds(head->at_ms), head->body, head->bytes);
      }
      if (a.at_ms <= c.judged_at_ms) bodies.arrive(milliseconds(a.at_ms), a.body, a.bytes);
    }
    bodies.move_to(milliseconds(c.judged_at_ms));
    ASSERT_EQ(budget->held(), bodies.held());
    const size_t pad = budget->limit() - budget->held() + c.over_by;
    budget->take(pad);
    auto ask = [&] {
      if (c.asking == kWhole) return budget->make_room_for_whole_body();
      if (c.asking == kAsks) return budget->make_room_to_ask(nullptr, kFirstRead);
      return budget->make_room(c.asking != 0 ? bodies.watch(c.asking) : nullptr);
    };
    EXPECT_EQ(ask(), c.within);
    EXPECT_EQ(bodies.ended(), c.ended);
    EXPECT_EQ(ask(), c.within);
    EXPECT_EQ(bodies.ended(), c.ended) << "a body is ended once";
    for (char name : c.ended) EXPECT_TRUE(bodies.watch(name)->ended()) << name;
    EXPECT_EQ(budget->over(), !c.within || c.left_over)
        << "the bytes promised back no longer count";
    // Ended bodies let go of their bytes and their watch together: what was promised comes
    // back once.
    bodies.release();
    EXPECT_EQ(budget->held(), pad);
    budget->give(pad);
    EXPECT_EQ(budget->watched(), 0u);
  }
}

// Under pressure each read that waits may end a body or two: the warning of bodies ended comes
// at most once per 10 s of the server's clock, and tells what was ended since the last one.
TEST(RequestBudget, BodiesEndedAreWarnedOfOncePerIntervalWithWhatWasEndedSince) {
  constexpr std::string_view kEnded = "stalled, slow or costly request bodies ended to free request memory";
  constexpr size_t kEach = 10'000;
  auto budget = std::make_shared<RequestBudget>(10 << 20);
  Bodies bodies(budget);
  for (char name = 'a'; name <= 'o'; ++name) bodies.arrive(milliseconds(0), name, kEach);
  const size_t mark = testing::capture().mark();
  auto lines = [&] {
    std::vector<testing::CapturedEvent> found;
    const auto events = testing::capture().events();
    for (size_t i = mark; i < events.size(); ++i) {
      if (events[i].field("message") == kEnded) found.push_back(events[i]);
    }
    return found;
  };
  // All stalled from 5 s. At 6 s three give way to one ask; then one a second, up to 16 s.
  bodies.move_to(milliseconds(6000));
  size_t pad = budget->limit() - budget->held() + 2 * kEach + 1;
  budget->take(pad);
  EXPECT_TRUE(budget->make_room());
  ASSERT_EQ(bodies.ended().size(), 3u);
  for (int at = 7000; at <= 16'000; at += 1000) {
    SCOPED_TRACE(at);
    const auto seen = lines();
    ASSERT_EQ(seen.size(), 1u) << "one line at once, then none within 10 s";
    EXPECT_EQ(seen[0].level, log::Level::Warn);
    EXPECT_EQ(seen[0].field("bodies"), "3");
    EXPECT_EQ(seen[0].field("slow"), "0");
    EXPECT_EQ(seen[0].field("bytes_freed"), std::to_string(3 * kEach));
    bodies.move_to(milliseconds(at));
    budget->take(kEach);
    pad += kEach;
    EXPECT_TRUE(budget->make_room());
  }
  EXPECT_EQ(bodies.ended().size(), 13u);
  const auto seen = lines();
  ASSERT_EQ(seen.size(), 2u) << "10 s after the first";
  EXPECT_EQ(seen[1].field("bodies"), "10") << "the nine ended without a line, and this one";
  EXPECT_EQ(seen[1].field("slow"), "0");
  EXPECT_EQ(seen[1].field("bytes_freed"), std::to_string(10 * kEach));
  bodies.release();
  EXPECT_EQ(budget->held(), pad);
  budget->give(pad);
}

// What a body would build weighs as much as what it holds: costly bodies give way to an asker
// that builds less, however young and fast they are, the most they would build first, once the
// stalled have. Weights: 33 (chains of nested arrays), 9 (an array of small integers), 1 (one
// long string).
TEST(RequestBudget, CostlyBodiesGiveWayToAnAskerThatBuildsLess) {
  struct Case {
    const char* what;
    const char* breaks;
    std::vector<Arrival> arrivals;
    std::vector<std::pair<char, uint32_t>> weights;
    size_t over_by;
    char asking;
    std::string ended;
    bool within;
  };
  // N and M: young and fast, 2 MB and 1 MB in the last second; u, the asker, 300 KB a second
  // for 2 s; s stalled since its first 50 KB.
  const std::vector<Arrival> young = merged({{{0, 's', 50'000}},
                                             every('N', 500'000, 300, 9100, 10'000),
                                             every('M', 250'000, 250, 9250, 10'000),
                                             every('u', 300'000, 1000, 8000, 10'000)});
  const Case cases[] = {
      {"a young, fast costly body gives way to a plain upload", "costly bodies judged by pace",
       young, {{'N', 33}, {'u', 1}}, 60'000, 'u', "sN", true},
      {"the stalled first, then the costliest for what they hold", "costlier before stalled, or the order",
       young, {{'N', 33}, {'M', 33}, {'u', 1}}, 2'100'000, 'u', "sNM", true},
      {"no more than needed", "every costlier body ended", young, {{'N', 33}, {'M', 33}, {'u', 1}},
       1, 'u', "s", true},
      {"a body at least half as costly as the asker keeps its bytes", "any costlier weight",
       young, {{'N', 17}, {'u', 9}}, 60'000, 'u', "s", false},
      {"an array of integers takes room from chains of nested arrays", "only plain askers",
       young, {{'N', 33}, {'u', 9}}, 60'000, 'u', "sN", true},
      {"a body no costlier than the line keeps its bytes", "weights under the line counted",
       young, {{'N', kCostlyWeight}, {'u', 1}}, 60'000, 'u', "s", false},
      {"a whole body takes nothing from a young costly body", "the rule asked of whole bodies",
       young, {{'N', 33}}, 60'000, '*', "s", false},
      // u's 20 bytes over 2 s show 50 bytes a window: stalled itself.
      {"a stalled asker takes nothing from a costly body", "an asker of any pace",
       merged({every('N', 500'000, 300, 9100, 10'000), {{8000, 'u', 10}, {10'000, 'u', 10}}}),
       {{'N', 33}, {'u', 1}}, 1, 'u', "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.what << " (broken by: " << c.breaks << ")");
    auto budget = std::make_shared<RequestBudget>(10 << 20);
    Bodies bodies(budget);
    for (const Arrival& a : c.arrivals) bodies.arrive(milliseconds(a.at_ms), a.body, a.bytes);
    for (const auto& [name, weight] : c.weights) bodies.shape(name, weight);
    bodies.move_to(milliseconds(10'000));
    const size_t pad = budget->limit() - budget->held() + c.over_by;
    budget->take(pad);
    EXPECT_EQ(c.asking == '*' ? budget->make_room_for_whole_body()
                              : budget->make_room(bodies.watch(c.asking)),
              c.within);
    EXPECT_EQ(bodies.ended(), c.ended);
    bodies.release();
    EXPECT_EQ(budget->held(), pad);
    budget->give(pad);
  }
}

// A refusal remembered for a flood of asks holds for askers as costly as the one refused, not
// for one that builds less while costly bodies are watched: they give way to it at any age.
TEST(RequestBudget, ARefusalRememberedDoesNotKeepALighterAskerFromCostlyBodies) {
  auto budget = std::make_shared<RequestBudget>(10 << 20);
  Bodies bodies(budget);
  for (const Arrival& a : merged({every('C', 400'000, 500, 8000, 10'000),
                                  every('a', 100'000, 500, 8000, 10'000),
                                  every('b', 100'000, 500, 8000, 10'000)})) {
    bodies.arrive(milliseconds(a.at_ms), a.body, a.bytes);
  }
  bodies.shape('C', 33);
  bodies.shape('a', 33);
  bodies.shape('b', 1);
  const size_t pad = budget->limit() - budget->held() + 1;
  budget->take(pad);
  EXPECT_FALSE(budget->make_room(bodies.watch('a'))) << "as costly as C: C is too young";
  EXPECT_TRUE(budget->make_room(bodies.watch('b')));
  EXPECT_EQ(bodies.ended(), "C");
  bodies.release();
  budget->give(pad);
}

// A refusal is remembered so that a flood of asks does not scan every body each time, but only
// for askers no faster than the bodies that kept theirs, and only while none of those can have
// slowed: a body's window loses its oldest bytes at the end of each slot.
TEST(RequestBudget, ARefusalIsRememberedForNoFasterAskerAndNoLongerThanTheWindowsStand) {
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "the same asker 2 s later" : "a faster asker at once");
    auto budget = std::make_shared<RequestBudget>(10 << 20);
    Bodies bodies(budget);
    // B stops at 10 s; S moves 10 KiB a second throughout: at 10 s B has 84 KiB in its window
    // and S 60 KiB; at 12 s B has 56 KiB.
    for (const Arrival& a :
         merged({parked('B', 10'000), {{0, 'S', 200'000}}, every('S', 10 * KiB, 1000, 1000, 10'000)})) {
      bodies.arrive(milliseconds(a.at_ms), a.body, a.bytes);
    }
    const size_t pad = budget->limit() - budget->held() + 1;
    budget->take(pad);
    EXPECT_FALSE(budget->make_room(bodies.watch('S'))) << "B is faster than S";
    if (later) {
      bodies.arrive(milliseconds(11'000), 'S', 10 * KiB);
      bodies.arrive(milliseconds(12'000), 'S', 10 * KiB);
      EXPECT_TRUE(budget->make_room(bodies.watch('S')));
    } else {
      EXPECT_TRUE(budget->make_room_for_whole_body());
    }
    EXPECT_EQ(bodies.ended(), "B");
    bodies.release();
    budget->give(pad);
  }
}

// A refusal that found no body to give way is remembered until one may be judged: the next
// asks take no lock, yet a body that comes of age, or one watched meanwhile, is judged then.
TEST(RequestBudget, ABodyTooYoungToJudgeIsJudgedOnceItsWindowHasPassed) {
  auto budget = std::make_shared<RequestBudget>(100'000);
  Bodies bodies(budget);
  bodies.arrive(milliseconds(0), 'y', 150'000);
  EXPECT_FALSE(budget->make_room());
  bodies.arrive(milliseconds(3000), 'z', 10'000);
  bodies.move_to(milliseconds(4500));
  EXPECT_FALSE(budget->make_room());
  EXPECT_EQ(bodies.ended(), "");
  bodies.move_to(milliseconds(5500));
  EXPECT_TRUE(budget->make_room());
  EXPECT_EQ(bodies.ended(), "y");
  EXPECT_EQ(budget->body_bytes_received(), 160'000u) << "counted as they arrive";
  bodies.release();
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->body_bytes_received(), 160'000u) << "not as they go";
}

// make_room orders the bodies that may give way while their own threads go on receiving and
// growing them. Threads that keep changing what each body holds, beside threads that ask for
// room again and again, each ask ending a body or two: the order must be judged from values
// copied once (a key that moves under std::sort breaks its ordering, and its unguarded insertion
// walks off the vector).
TEST(RequestBudget, BodiesThatGrowWhileTheBudgetOrdersThemAreJudgedFromACopy) {
  constexpr int kGrowers = 3, kAskers = 2, kBodiesEach = 250, kRounds = 6;
  constexpr int kBodies = kGrowers * kBodiesEach;
  // What a body holds: ever larger, the one just grown the most of all, up to this; and what an
  // asker takes after each ask, so that the next finds the budget spent again.
  constexpr size_t kMostHeld = size_t{1} << 20;
  testing::TestClock::Frozen frozen;
  auto budget = std::make_shared<RequestBudget>(size_t{1} << 20);
  budget->take(budget->limit() + 1);
  std::atomic<size_t> held_counter{0};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Ends as the budget asks for them, each body's and in all.
    std::vector<std::atomic<int>> ends(kBodies);
    std::atomic<int> asked_to_end{0};
    // Each body watched now, 20 KiB 4 s later, judged 2 s after that: past the stall rule, but
    // far slower than the asker.
    std::vector<BodyWatch> bodies;
    bodies.reserve(kBodies);
    for (int i = 0; i < kBodies; ++i) {
      bodies.emplace_back(budget, [&ends, &asked_to_end, i] {
        ends[i].fetch_add(1, std::memory_order_relaxed);
        asked_to_end.fetch_add(1, std::memory_order_relaxed);
      });
    }
    testing::TestClock::advance(std::chrono::seconds(4));
    for (BodyWatch& b : bodies) b.arrived(20 * KiB, 20 * KiB);
    testing::TestClock::advance(std::chrono::seconds(2));
    // The asker: 2 MB at once, just now.
    BodyWatch asker(budget, [] {});
    asker.arrived(2'000'000, 2'000'000);
    ASSERT_EQ(budget->watched(), size_t{kBodies} + 1);

    std::atomic<bool> refused{false};
    std::atomic<size_t> retaken{0};
    std::vector<std::thread> threads;
    for (int g = 0; g < kGrowers; ++g) {
      threads.emplace_back([&, g] {
        int left = kBodiesEach;
        while (left > 0 && !refused.load(std::memory_order_relaxed)) {
          for (int i = g * kBodiesEach; i < (g + 1) * kBodiesEach; ++i) {
            BodyWatch& b = bodies[i];
            if (!b.active()) continue;
            if (b.ended()) {
              b.reset();  // its connection lets go: the promised bytes leave the budget
              --left;
              continue;
            }
            // Now and then a byte more: its window and its stall record move too.
            const size_t n = held_counter.fetch_add(1, std::memory_order_relaxed);
            b.arrived(n % 8 == 0 ? 1 : 0, 1 + n % kMostHeld);
          }
        }
      });
    }
    for (int a = 0; a < kAskers; ++a) {
      threads.emplace_back([&] {
        while (asked_to_end.load() < kBodies) {
          // Every body left is slower than the asker: one always gives way.
          if (!budget->make_room(&asker) && asked_to_end.load() < kBodies) {
            refused.store(true);
            return;
          }
          budget->take(kMostHeld);
          retaken.fetch_add(kMostHeld);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_FALSE(refused.load()) << "no room found with " << kBodies - asked_to_end.load()
                                 << " bodies left that could give way";
    for (int i = 0; i < kBodies; ++i) EXPECT_EQ(ends[i].load(), 1) << "body " << i;
    EXPECT_FALSE(asker.ended()) << "the asking body is never one of them";
    asker.reset();
    EXPECT_EQ(budget->watched(), 0u);
    budget->give(retaken.load());
    EXPECT_EQ(budget->held(), budget->limit() + 1);
    EXPECT_TRUE(budget->over()) << "nothing promised is still counted as coming back";
  }
  budget->give(budget->limit() + 1);
}
}  // namespace
}  // namespace qv::pep
