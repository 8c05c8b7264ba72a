// A transfer is judged by how much it moved over a window, not by whether any byte moved: since
// when it has been short of an amount (Progress), and what it moved in the window (RecentBytes).
#include "pep/limits/progress.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qv::pep {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t KiB = 1024;
const ServerClock::time_point t0 = ServerClock::time_point(seconds(1000));

// Fewer than `bytes` moved in the `window` before `now`, the transfer judged for at least that
// long: how the stall rules read since().
bool below(const Progress& p, size_t bytes, ServerClock::duration window,
           ServerClock::time_point now) {
  return p.since(bytes) <= now - window;
}

TEST(Progress, AYoungTransferIsNotJudgedUntilItsWindowHasPassed) {
  Progress p(t0);
  EXPECT_FALSE(below(p, 16 * KiB, seconds(5), t0 + milliseconds(4999)));
  EXPECT_TRUE(below(p, 16 * KiB, seconds(5), t0 + seconds(5)));
}

TEST(Progress, OneByteAtATimeNeverCountsAsProgress) {
  Progress p(t0);
  // A byte every 100 ms for a minute: 600 bytes, far under 16 KiB in any 5 s.
  for (int i = 1; i <= 600; ++i) p.add(1, t0 + milliseconds(100 * i));
  EXPECT_TRUE(below(p, 16 * KiB, seconds(5), t0 + seconds(60)));
}

TEST(Progress, JudgesTheBytesOfTheLastWindowOnly) {
  struct Case {
    const char* what;
    size_t per_second;  // bytes added at each whole second 1..20
    size_t asked;
    bool below;  // at t0 + 20 s, over 5 s
  };
  const Case cases[] = {
      {"2.4 KB/s is under 16 KiB in 5 s", 2400, 16 * KiB, true},
      {"4 KiB/s is over 16 KiB in 5 s", 4 * KiB, 16 * KiB, false},
      {"12 KiB/s passes the stall rule but not 64 KiB in 5 s", 12 * KiB, 64 * KiB, true},
      {"16 KiB/s passes 64 KiB in 5 s", 16 * KiB, 64 * KiB, false},
      {"a fast transfer passes any amount the record reaches", 1 << 20, Progress::kMaxJudged,
       false},
  };
  for (const Case& c : cases) {
    Progress p(t0);
    for (int s = 1; s <= 20; ++s) p.add(c.per_second, t0 + seconds(s));
    EXPECT_EQ(below(p, c.asked, seconds(5), t0 + seconds(20)), c.below) << c.what;
  }
}

TEST(Progress, ABurstLongAgoDoesNotCoverAStallNow) {
  Progress p(t0);
  p.add(2 << 20, t0 + seconds(1));  // 2 MiB at once, then nothing
  EXPECT_FALSE(below(p, 16 * KiB, seconds(5), t0 + seconds(5)));
  EXPECT_TRUE(below(p, 16 * KiB, seconds(5), t0 + seconds(6)));
  // The burst then a slow trickle: only the trickle is in the window.
  for (int s = 7; s <= 30; ++s) p.add(KiB, t0 + seconds(s));
  EXPECT_TRUE(below(p, 16 * KiB, seconds(5), t0 + seconds(30)));
  EXPECT_GT(p.since(16 * KiB), t0 + seconds(6));
}

TEST(Progress, SinceOrdersTransfersByHowLongTheyHaveStalled) {
  Progress early(t0), late(t0);
  early.add(32 * KiB, t0 + seconds(2));
  late.add(32 * KiB, t0 + seconds(4));
  EXPECT_LT(early.since(16 * KiB), late.since(16 * KiB));
}

TEST(Progress, RestartForgetsWhatMovedBefore) {
  Progress p(t0);
  p.add(1 << 20, t0 + seconds(1));
  p.restart(t0 + seconds(10));
  EXPECT_EQ(p.since(Progress::kStep), t0 + seconds(10)) << "nothing has moved since";
  EXPECT_FALSE(below(p, 16 * KiB, seconds(5), t0 + seconds(14)));
  EXPECT_TRUE(below(p, 16 * KiB, seconds(5), t0 + seconds(15)));
}

// Slots of 500 ms from t0, which is on a slot's boundary: the window counted from a moment in
// slot k is slots k-10 to k, at least 5 s and less than 5.5 s.
TEST(RecentBytes, CountsTheLastWindowAndAtMostASlotMore) {
  RecentBytes r(seconds(5));
  struct Step {
    int at_ms;
    size_t add;       // bytes moved then
    uint64_t within;  // then counted
  };
  const Step steps[] = {
      {0, 0, 0},        {1000, 100, 100},  {3000, 200, 300},  {5999, 0, 300},
      {6000, 400, 700}, {6100, 400, 1100}, {6499, 0, 1100},   {6500, 0, 1000},
      {8499, 0, 1000},  {8500, 0, 800},    {11'499, 0, 800},  {11'500, 0, 0},
  };
  for (const Step& s : steps) {
    if (s.add > 0) r.add(s.add, t0 + milliseconds(s.at_ms));
    EXPECT_EQ(r.within(t0 + milliseconds(s.at_ms)), s.within) << s.at_ms;
  }
  EXPECT_EQ(RecentBytes::slot_end(t0 + milliseconds(6100), seconds(5)), t0 + milliseconds(6500))
      << "until then what is counted only grows";
}

TEST(RecentBytes, ASlotReusedForALaterTimeCountsOnlyItsOwnBytes) {
  RecentBytes r(seconds(5));
  r.add(100, t0 + milliseconds(200));
  // 11 slots on: the same place in the record.
  r.add(1, t0 + milliseconds(5700));
  EXPECT_EQ(r.within(t0 + milliseconds(5700)), 1u);
  // A reader whose moment is behind the writer's still counts what came since.
  r.add(50, t0 + milliseconds(6600));
  EXPECT_EQ(r.within(t0 + milliseconds(6000)), 51u);
}

}  // namespace
}  // namespace qv::pep
