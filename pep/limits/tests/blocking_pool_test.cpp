// The blocking pool: every job in flight gets a thread of its own, idle threads are reused,
// and shutdown runs what was queued.
#include "pep/limits/blocking_pool.h"

#include "pep/http/log_target.h"
#include "pep/tests/support/capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace qv::pep {
namespace {

// Jobs that each block until all of them have started: they finish only if the pool gave every
// one its own thread (a pool that made one wait for another would never release them).
TEST(BlockingPool, BlockedJobsEachGetAThread) {
  constexpr int kJobs = 32;
  BlockingPool pool;
  std::mutex m;
  std::condition_variable cv;
  int started = 0, finished = 0;
  std::set<std::thread::id> ids;
  for (int i = 0; i < kJobs; ++i) {
    pool.submit([&] {
      std::unique_lock lock(m);
      ids.insert(std::this_thread::get_id());
      ++started;
      cv.notify_all();
      // Bounded so that a faulty pool fails the test instead of hanging it.
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return started == kJobs; });
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(120), [&] { return finished == kJobs; });
  EXPECT_EQ(started, kJobs);
  EXPECT_EQ(finished, kJobs);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kJobs));
}

// Jobs submitted one after another, each after the previous one ended, run on threads the pool
// keeps rather than on a new thread each.
TEST(BlockingPool, SequentialJobsReuseThreads) {
  BlockingPool pool;
  std::mutex m;
  std::condition_variable cv;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 200; ++i) {
    bool done = false;
    pool.submit([&] {
      std::lock_guard lock(m);
      ids.insert(std::this_thread::get_id());
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }
  // A job can be handed to a fresh thread while the previous one is still leaving its job, so
  // a few threads may serve; one per job would mean no reuse at all.
  EXPECT_LT(ids.size(), 200u);
}

// A pool with a limit never runs more jobs at once than its limit; the others wait their turn
// and all run.
TEST(BlockingPool, ALimitedPoolQueuesJobsBeyondItsThreads) {
  constexpr int kJobs = 12, kLimit = 3;
  std::mutex m;
  std::condition_variable cv;
  int running = 0, most = 0, finished = 0;
  bool open = false;
  {
    BlockingPool pool(std::chrono::seconds(10), kLimit);
    for (int i = 0; i < kJobs; ++i) {
      pool.submit([&] {
        std::unique_lock lock(m);
        most = std::max(most, ++running);
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
        --running;
        ++finished;
        cv.notify_all();
      });
    }
    {
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return running == kLimit; });
      EXPECT_EQ(finished, 0);
      open = true;
      cv.notify_all();
    }
    pool.shutdown();
  }
  EXPECT_EQ(finished, kJobs);
  EXPECT_EQ(most, kLimit);
}

TEST(BlockingPool, ShutdownRunsQueuedJobs) {
  int ran = 0;
  std::mutex m;
  {
    BlockingPool pool;
    for (int i = 0; i < 50; ++i) {
      pool.submit([&] {
        std::lock_guard lock(m);
        ++ran;
      });
    }
    pool.shutdown();
  }
  EXPECT_EQ(ran, 50);
}

// A job that throws is dropped with an error line, and its thread goes on: with one thread in
// the pool, the jobs after it run on that thread.
TEST(BlockingPool, AThrowingJobIsDroppedAndTheNextJobsRun) {
  const size_t mark = testing::capture().mark();
  std::mutex m;
  std::condition_variable cv;
  std::set<std::thread::id> ids;
  int ran = 0;
  {
    BlockingPool pool(std::chrono::seconds(10), 1);
    auto note = [&] {
      std::lock_guard lock(m);
      ids.insert(std::this_thread::get_id());
    };
    pool.submit([&] {
      note();
      throw std::runtime_error("the job's own failure");
    });
    pool.submit([&] {
      note();
      throw 7;
    });
    pool.submit([&] {
      note();
      std::lock_guard lock(m);
      ++ran;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return ran == 1; });
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(ids.size(), 1u);
  const auto failed = [](std::string_view error) {
    return [error](const testing::CapturedEvent& e) {
      return e.level == log::Level::Error && e.target == kServerTarget && e.field("error") == error;
    };
  };
  const auto none = std::chrono::milliseconds(0);
  EXPECT_TRUE(testing::capture().wait_for(failed("the job's own failure"), none, mark));
  EXPECT_TRUE(testing::capture().wait_for(failed("unknown exception"), none, mark));
}

}  // namespace
}  // namespace qv::pep
