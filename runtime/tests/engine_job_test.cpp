// The bounded engine call and the engine handle's life: replies, the bound, failing bodies,
// concurrent callers, failed construction and destruction that does not wait.
#include "runtime/engine_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <latch>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <system_error>

namespace qv::runtime {
namespace {

using namespace std::chrono_literals;
using Kind = EngineRuntimeError::Kind;
// What an asynchronous job's body returns and its `done` gets.
using Reply = qv::Expected<int, EngineRuntimeError>;

// The bound of a call whose job must have started before the bound passes, for a test of what
// happens to a started job once its caller has stopped waiting. The bound runs on the steady
// clock, which no test can hold, and a job a worker comes to after it is never started; so it is
// a margin rather than an event: a worker that was handed the job is scheduled long before it,
// even on one core shared with busy processes (there it takes a few milliseconds). The job
// itself cannot reply before its caller has given up, so the call's outcome does not depend on
// the margin; only its start does.
constexpr auto kStartMargin = 1s;
// How long a test waits for something that only a hang keeps from coming.
constexpr auto kHangLimit = 60s;

// A gate a job body blocks on until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::unique_ptr<EngineRuntime> build_runtime() {
  auto built = EngineRuntime::build();
  return std::move(built).value();
}

void expect_error(const auto& result, Kind kind, std::string_view message) {
  ASSERT_FALSE(result.has_value());
  const auto& e = result.error();
  EXPECT_EQ(e.kind, kind);
  EXPECT_EQ(e.message, message);
}

template <class T>
void expect_error(const Expected<T, EngineRuntimeError>& result, Kind kind,
                  std::string_view message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().message, message);
}

TEST(RunEngineJob, ReturnsTheReplyComputedOnAnEngineWorker) {
  auto rt = build_runtime();
  const auto caller = std::this_thread::get_id();
  auto result = run_engine_job(*rt, [caller] {
    return std::string(std::this_thread::get_id() == caller ? "caller" : "worker");
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result.value(), "worker");
}

TEST(RunEngineJob, TimesOutFailingClosedAndDiscardsTheLateReply) {
  auto rt = build_runtime();
  Gate gate;
  std::promise<void> started, late_done;
  auto slow = run_engine_job(
      *rt,
      [&gate, &started, &late_done] {
        started.set_value();
        gate.wait();
        late_done.set_value();
        return 1;
      },
      kStartMargin);
  expect_error(slow, Kind::Unavailable, "engine call timed out — failing closed");
  EXPECT_EQ(kEngineTimeoutMessage.size(), 40u);

  // The timed-out job is not cancelled: it runs to its end once released, and its reply goes
  // nowhere; the next call gets its own reply.
  ASSERT_EQ(started.get_future().wait_for(kHangLimit), std::future_status::ready)
      << "the job was not started within its bound";
  gate.open();
  late_done.get_future().wait();
  auto next = run_engine_job(*rt, [] { return 2; });
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next.value(), 2);
}

TEST(RunEngineJob, ABodyThatThrowsEndsTheCallAtOnceAndLeavesTheWorkersRunning) {
  auto rt = build_runtime();
  // With a bound of an hour, only a closed channel can end these calls.
  for (int i = 0; i < 2 * static_cast<int>(kEngineWorkerThreads); ++i) {
    auto r = run_engine_job(
        *rt, []() -> int { throw std::runtime_error("engine fault"); }, 1h);
    expect_error(r, Kind::Internal, "engine task ended before producing a result");
  }
  auto after = run_engine_job(
      *rt, [] { return 7; }, 1h);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after.value(), 7);
}

TEST(RunEngineJob, ConcurrentCallersEachGetTheirOwnReply) {
  auto rt = build_runtime();
  constexpr int kCallers = 32;
  std::latch start(kCallers);
  std::vector<std::future<int>> results;
  for (int i = 0; i < kCallers; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      start.arrive_and_wait();
      auto r = run_engine_job(*rt, [i] {
        std::this_thread::sleep_for(1ms * (i % 3));
        return i;
      });
      return r.has_value() ? r.value() : -1;
    }));
  }
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(results[i].get(), i);
}

TEST(RunEngineJob, TimeQueuedBehindBusyWorkersCountsAgainstTheBound) {
  auto rt = build_runtime();
  Gate gate;
  std::atomic<int> busy{0};
  std::vector<std::future<void>> blockers;
  for (unsigned i = 0; i < kEngineWorkerThreads; ++i) {
    blockers.push_back(std::async(std::launch::async, [&] {
      (void)run_engine_job(
          *rt,
          [&] {
            ++busy;
            gate.wait();
            return 0;
          },
          1h);
    }));
  }
  while (busy.load() < static_cast<int>(kEngineWorkerThreads)) std::this_thread::yield();
  std::atomic<bool> ran{false};
  auto queued = run_engine_job(
      *rt, [&ran] { return ran = true; }, 20ms);
  expect_error(queued, Kind::Unavailable, kEngineTimeoutMessage);
  gate.open();
  for (auto& b : blockers) b.get();
  // Its caller was answered while it waited: it never starts. The next call runs. The worker
  // that came to it may still be counting it when the next call's reply arrives: the workers
  // are joined first.
  auto next = run_engine_job(*rt, [] { return 3; });
  ASSERT_TRUE(next.has_value());
  rt->shutdown_and_join();
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(rt->skipped(), 1u);
}

// ---- the bounded call without the wait -------------------------------------------------------

// What a callback-style call hands over, and on which thread.
template <class T>
struct Delivery {
  std::promise<qv::Expected<T, EngineRuntimeError>> promise;
  std::atomic<int> calls{0};
  std::thread::id thread;

  auto done() {
    return [this](qv::Expected<T, EngineRuntimeError> v) {
      thread = std::this_thread::get_id();
      if (calls.fetch_add(1) == 0) promise.set_value(std::move(v));
    };
  }
};

TEST(StartEngineJob, DeliversTheReplyOnTheWorkerAndReturnsTheDeadlineAfterTheSpawn) {
  auto rt = build_runtime();
  Delivery<int> d;
  auto future = d.promise.get_future();
  const auto before = std::chrono::steady_clock::now();
  const auto deadline = start_engine_job(*rt, [] { return Reply(7); }, d.done(), 5s);
  const auto after = std::chrono::steady_clock::now();
  EXPECT_GE(deadline, before + 5s);
  EXPECT_LE(deadline, after + 5s);
  auto v = future.get();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v.value(), 7);
  EXPECT_NE(d.thread, std::this_thread::get_id());
  rt->shutdown_and_join();
  EXPECT_EQ(d.calls.load(), 1);
}

TEST(StartEngineJob, AJobThatEndsWithoutReplyingDeliversTheTaskEndedErrorOnce) {
  struct Case {
    const char* name;
    bool stop_first;  // the runtime is shut down before the spawn: the job never runs
  } cases[] = {{"body throws", false}, {"released unrun", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = build_runtime();
    if (c.stop_first) rt->shutdown_and_join();
    Delivery<int> d;
    auto future = d.promise.get_future();
    (void)start_engine_job(
        *rt, []() -> Reply { throw std::runtime_error("boom"); }, d.done(), 1h);
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "not held until the bound";
    expect_error(future.get(), Kind::Internal, kEngineTaskEndedMessage);
    rt->shutdown_and_join();
    EXPECT_EQ(d.calls.load(), 1);
  }
  // The workers go on after a throwing body.
  auto rt = build_runtime();
  (void)start_engine_job(
      *rt, []() -> Reply { throw 1; }, [](Reply) {}, 1h);
  auto after = run_engine_job(*rt, [] { return 2; });
  ASSERT_TRUE(after.has_value());
}

// The queue refuses what is past its capacity, so each caller keeps at most its share of it
// outstanding: a job is sent only once one of its caller's earlier jobs has been answered.
TEST(StartEngineJob, ManyCallsFromManyThreadsEachGetTheirOwnReply) {
  constexpr int kThreads = 8, kPerThread = 200;
  constexpr std::ptrdiff_t kWindow = kEngineQueueCapacity / kThreads;
  static_assert(kWindow > 1 && kWindow < kPerThread, "each caller must wait on its window");
  // Declared before the runtime, whose release ends every job while these still exist.
  std::vector<std::atomic<int>> got(kThreads * kPerThread);
  std::vector<std::atomic<int>> replies(kThreads * kPerThread);
  std::vector<std::unique_ptr<std::counting_semaphore<kWindow>>> windows;
  for (int t = 0; t < kThreads; ++t) {
    windows.push_back(std::make_unique<std::counting_semaphore<kWindow>>(kWindow));
  }
  auto rt = build_runtime();
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      auto& window = *windows[t];
      for (int i = 0; i < kPerThread; ++i) {
        ASSERT_TRUE(window.try_acquire_for(30s)) << "no reply came back to caller " << t;
        const int n = t * kPerThread + i;
        (void)start_engine_job(
            *rt, [n] { return Reply(n); },
            [&got, &replies, &window, n](Reply v) {
              got[n].store(v.has_value() ? v.value() : -1);
              replies[n].fetch_add(1);
              window.release();
            },
            1h);
        // Pauses longer than the workers' poll, so that parked workers are woken too.
        if (i % 50 == 0) std::this_thread::sleep_for(1ms);
      }
      // The whole window back: every job of this caller has been answered.
      for (std::ptrdiff_t k = 0; k < kWindow; ++k) {
        ASSERT_TRUE(window.try_acquire_for(30s)) << "caller " << t << " lost a reply";
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(rt->refused(), 0u);
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    EXPECT_EQ(got[n].load(), n);
    EXPECT_EQ(replies[n].load(), 1) << "job " << n;
  }
}

// ---- the queue ---------------------------------------------------------------------------------

// One caller at a time, pausing before each call for a while on either side of the workers'
// poll, so that each job comes to workers that are polling, parking or parked: a wake-up lost
// on the way would leave a call to its bound.
TEST(EngineQueue, EachJobReachesAWorkerWhetherTheWorkersPollOrPark) {
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    auto rt = EngineRuntime::build(workers).value();
    for (int i = 0; i < 600; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds((i % 7) * 40));
      auto r = run_engine_job(*rt, [i] { return i; }, 20s);
      ASSERT_TRUE(r.has_value()) << "call " << i << ": " << r.error().message;
      ASSERT_EQ(r.value(), i);
    }
  }
}

// A runtime of `workers` workers all held by started jobs until the returned gate opens.
struct HeldRuntime {
  std::unique_ptr<EngineRuntime> rt;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<std::atomic<int>> finished = std::make_shared<std::atomic<int>>(0);

  HeldRuntime(unsigned workers, size_t capacity) {
    rt = EngineRuntime::build(workers, {}, capacity).value();
    auto started = std::make_shared<std::atomic<unsigned>>(0);
    for (unsigned i = 0; i < workers; ++i) {
      (void)start_engine_job(
          *rt,
          [gate = gate, started, finished = finished] {
            ++*started;
            gate->wait();
            ++*finished;
            return Reply(0);
          },
          [](Reply) {}, 1h);
    }
    while (started->load() < workers) std::this_thread::yield();
  }
  // A test that stops early must not leave its workers held.
  ~HeldRuntime() {
    gate->open();
    rt.reset();
  }
};

TEST(EngineQueue, AJobWhoseCallerWasAnsweredNeverStarts) {
  struct Case {
    const char* name;
    std::chrono::milliseconds bound;
    bool answered;  // the caller says so (its client went away)
  } cases[] = {{"deadline passed while queued", 20ms, false},
               {"caller answered while queued", 1h, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldRuntime held(1, 16);
    std::atomic<bool> answered{false};
    std::atomic<bool> ran{false};
    Delivery<int> d;
    auto future = d.promise.get_future();
    const auto deadline = start_engine_job(
        *held.rt,
        [&ran] {
          ran = true;
          return Reply(1);
        },
        d.done(), c.bound, [&answered] { return answered.load(); });
    if (c.answered) answered = true;
    // The runtime's bound is the deadline the call returns, on the steady clock, and nothing
    // tells of its passing until a worker comes to the job: the worker is let go once the clock
    // is past it, however late this thread wakes.
    if (c.bound < 1h) {
      while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_until(deadline);
    }
    held.gate->open();
    // Its `done` hears the bound's error, once, and the body never runs.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    expect_error(future.get(), Kind::Unavailable, kEngineTimeoutMessage);
    auto next = run_engine_job(*held.rt, [] { return 2; });
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(held.rt->skipped(), 1u);
    EXPECT_EQ(held.finished->load(), 1) << "the started job ran to its end";
    held.rt->shutdown_and_join();
    EXPECT_EQ(d.calls.load(), 1);
  }
}

TEST(EngineQueue, AFullQueueFailsClosedAtOnceAndStartedJobsRunToTheirEnd) {
  constexpr size_t kCapacity = 4;
  // Declared before the runtime, which is released first and so lets every job end while these
  // still exist.
  std::atomic<int> queued_ran{0};
  std::vector<std::unique_ptr<Delivery<int>>> queued;
  Delivery<int> over;
  std::atomic<bool> over_ran{false};
  HeldRuntime held(2, kCapacity);
  for (size_t i = 0; i < kCapacity; ++i) {
    queued.push_back(std::make_unique<Delivery<int>>());
    (void)start_engine_job(
        *held.rt,
        [&queued_ran] {
          ++queued_ran;
          return Reply(5);
        },
        queued.back()->done(), 1h);
  }
  // Both forms are refused on the calling thread, before the call returns, with the bound's
  // error though their bound is far away.
  auto over_future = over.promise.get_future();
  (void)start_engine_job(
      *held.rt,
      [&over_ran] {
        over_ran = true;
        return Reply(6);
      },
      over.done(), 1h);
  ASSERT_EQ(over_future.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(over.thread, std::this_thread::get_id());
  expect_error(over_future.get(), Kind::Unavailable, kEngineTimeoutMessage);
  auto blocking = run_engine_job(
      *held.rt, [] { return 7; }, 2s);
  expect_error(blocking, Kind::Unavailable, kEngineTimeoutMessage);
  EXPECT_EQ(held.rt->refused(), 2u);

  held.gate->open();
  for (auto& q : queued) {
    auto f = q->promise.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto v = f.get();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v.value(), 5);
  }
  held.rt->shutdown_and_join();
  EXPECT_EQ(held.finished->load(), 2);
  EXPECT_EQ(queued_ran.load(), static_cast<int>(kCapacity));
  EXPECT_FALSE(over_ran.load());
  EXPECT_EQ(held.rt->skipped(), 0u);
}

TEST(EngineQueue, AfterAFloodWhoseCallersLeftTheNextCallRunsNext) {
  constexpr int kFlood = 200;
  HeldRuntime held(kEngineWorkerThreads, kEngineQueueCapacity);
  std::atomic<bool> left{false};
  std::atomic<int> flood_ran{0};
  for (int i = 0; i < kFlood; ++i) {
    (void)start_engine_job(
        *held.rt,
        [&flood_ran] {
          ++flood_ran;
          return Reply(0);
        },
        [](Reply) {}, 1h, [&left] { return left.load(); });
  }
  left = true;  // every flood client goes away
  auto legit = std::async(std::launch::async, [&] {
    return run_engine_job(*held.rt, [] { return 42; });
  });
  held.gate->open();
  auto r = legit.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r.value(), 42);
  held.rt->shutdown_and_join();
  EXPECT_EQ(flood_ran.load(), 0);
  EXPECT_EQ(held.rt->skipped(), static_cast<uint64_t>(kFlood));
}

// ---- the engine handle -----------------------------------------------------------------------

struct Service {
  explicit Service(std::atomic<bool>* d) : destroyed(d) {}
  ~Service() { destroyed->store(true); }
  std::atomic<bool>* destroyed;
};
using Handle = EngineHandle<Service>;
using StartReply = Handle::StartReply;

// Counts worker threads that are still running.
struct CountingStarter {
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  int fail_at = -1;  // the index of the thread whose start fails
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);

  ThreadStarter starter() const {
    return [*this](std::function<void()> worker) {
      if (started->fetch_add(1) == fail_at) {
        throw std::system_error(EAGAIN, std::generic_category(), "thread");
      }
      ++*live;
      return std::thread([live = live, worker = std::move(worker)] {
        worker();
        --*live;
      });
    };
  }
};

TEST(EngineHandle, StartsWithTheServiceTheStartJobBuilt) {
  std::atomic<bool> destroyed{false};
  {
    auto started = Handle::start([&] { return StartReply(std::make_shared<Service>(&destroyed)); });
    ASSERT_TRUE(started);
    auto& handle = *started;
    ASSERT_NE(handle.engine(), nullptr);
    auto r = handle.call([engine = handle.engine()] { return engine->destroyed != nullptr; });
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
  }
  EXPECT_TRUE(destroyed.load());
}

// Through the handle: the body's result, an engine error included, reaches `done` as it is; a job
// that ends without replying, or whose caller answered while it waited, reaches `done` once.
TEST(EngineHandle, TheAsynchronousCallPassesTheBodysResultOnAsItIs) {
  struct Case {
    const char* name;
    std::function<Reply()> body;
    bool answered;  // the caller has answered before a worker takes the job
    std::optional<int> value;
    Kind kind;
    std::string_view message;
  } cases[] = {
      {"a value", [] { return Reply(3); }, false, 3, Kind::Internal, ""},
      {"the body's own error",
       [] { return Reply(unexpected(EngineRuntimeError{Kind::PolicyLoad, "own"})); }, false,
       std::nullopt, Kind::PolicyLoad, "own"},
      {"the body throws", []() -> Reply { throw std::runtime_error("boom"); }, false,
       std::nullopt, Kind::Internal, kEngineTaskEndedMessage},
      {"answered while queued", [] { return Reply(4); }, true, std::nullopt, Kind::Unavailable,
       kEngineTimeoutMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> destroyed{false};
    EngineOptions options;
    options.workers = 1;
    auto started =
        Handle::start([&] { return StartReply(std::make_shared<Service>(&destroyed)); }, options);
    ASSERT_TRUE(started);
    auto& handle = *started;
    // The one worker is held, so that the job below waits in the queue.
    auto gate = std::make_shared<Gate>();
    (void)handle.call_async([gate] { gate->wait(); return Reply(0); },
                                   [](Reply) {});
    Delivery<int> d;
    auto future = d.promise.get_future();
    std::atomic<bool> answered{false};
    std::atomic<bool> ran{false};
    (void)handle.call_async(
        [&] {
          ran = true;
          return c.body();
        },
        d.done(), [&answered] { return answered.load(); });
    if (c.answered) answered = true;
    gate->open();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto got = future.get();
    if (c.value) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.value);
    } else {
      expect_error(got, c.kind, c.message);
    }
    EXPECT_EQ(ran.load(), !c.answered);
    // Nothing more reaches `done` once the job has gone.
    auto after = handle.call([] { return 1; });
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(d.calls.load(), 1);
  }
}

TEST(EngineHandle, FailedStartsReportTheirErrorAndJoinEveryWorker) {
  struct Case {
    const char* name;
    // Given the number of the runtime's worker threads still running.
    std::function<StartReply(const std::atomic<int>& live)> body;
    std::chrono::steady_clock::duration bound;
    Kind kind;
    std::string message;
  };
  std::atomic<bool> destroyed{false};
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const std::vector<Case> cases = {
      {"engine error",
       [](const std::atomic<int>&) {
         return StartReply(
             qv::unexpected(engine::ApdpError::CedarEvaluation("Schema creation error: bad")));
       },
       1h, Kind::Unavailable,
       "engine init: Cedar policy evaluation error: Schema creation error: bad"},
      {"body throws", [](const std::atomic<int>&) -> StartReply { throw std::bad_alloc(); }, 1h,
       Kind::Internal, "engine task ended before producing a result"},
      // The job replies only once its caller has given up: the failed start shuts the runtime
      // down, and every worker but this job's ends.
      {"no reply in time",
       [&destroyed, finished](const std::atomic<int>& live) {
         while (live.load() > 1) std::this_thread::sleep_for(1ms);
         finished->store(true);
         return StartReply(std::make_shared<Service>(&destroyed));
       },
       kStartMargin, Kind::Unavailable, "engine call timed out — failing closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingStarter counter;
    auto started = Handle::start([&c, live = counter.live] { return c.body(*live); },
                                 {.call_timeout = c.bound, .start_thread = counter.starter()});
    expect_error(started, c.kind, c.message);
    EXPECT_EQ(counter.live->load(), 0) << "a failed start returns after its workers ended";
  }
  // The slow start job was waited for by the join, and the service it built was released.
  EXPECT_TRUE(finished->load());
  EXPECT_TRUE(destroyed.load());
}

TEST(EngineHandle, AWorkerThatCannotStartFailsTheBuildAndJoinsTheOthers) {
  CountingStarter counter;
  counter.fail_at = 2;
  bool ran = false;
  auto started = Handle::start(
      [&ran] {
        ran = true;
        return StartReply(qv::unexpected(engine::ApdpError::TokenExpired()));
      },
      {.start_thread = counter.starter()});
  expect_error(started, Kind::Unavailable,
               "engine task runtime: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(counter.live->load(), 0);
  EXPECT_FALSE(ran);
}

TEST(EngineHandle, DestructionReturnsWhileAJobRunsAndTheJobKeepsTheEngineAlive) {
  std::atomic<bool> destroyed{false};
  Gate gate;
  std::promise<void> job_started;
  Delivery<bool> delivery;
  auto reply = delivery.promise.get_future();
  CountingStarter counter;
  {
    // With a bound of an hour the job is never given up on; the handle goes while it runs.
    auto started = Handle::start([&] { return StartReply(std::make_shared<Service>(&destroyed)); },
                                 {.call_timeout = 1h, .start_thread = counter.starter()});
    ASSERT_TRUE(started);
    auto& handle = *started;
    (void)handle.call_async(
        [engine = handle.engine(), &gate, &job_started] {
          job_started.set_value();
          gate.wait();
          return qv::Expected<bool, EngineRuntimeError>(engine != nullptr);
        },
        delivery.done());
    ASSERT_EQ(job_started.get_future().wait_for(kHangLimit), std::future_status::ready);
  }  // destroyed here, with the job still blocked: this must not wait for it
  EXPECT_FALSE(destroyed.load()) << "the running job still holds the engine";
  EXPECT_GT(counter.live->load(), 0) << "no worker was joined";

  gate.open();
  // The job runs to its end with the engine it held and replies though the handle is gone.
  ASSERT_EQ(reply.wait_for(kHangLimit), std::future_status::ready);
  auto got = reply.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
  // The workers end on their own after the job; the engine goes with the job's reference.
  while (counter.live->load() > 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(destroyed.load());
}

}  // namespace
}  // namespace qv::runtime
