#pragma once
// The engine's private task runtime and the bounded call every engine operation goes through.
//
// Each engine call is one detached job on a fixed pool of workers with its own one-slot reply
// channel. The caller, a plain thread, waits for the reply until a monotonic deadline taken when
// the job is handed over. A job that has started is never cancelled: one that outlives its
// caller's bound runs to its end and its reply is thrown away, and because every call has its
// own channel a late reply can never reach another call. A job whose caller has already been
// answered (its deadline has passed, or it stopped waiting) by the time a worker comes to it is
// never started, so abandoned work cannot pile up in front of live calls; and the queue is
// bounded: a job that finds it full is answered at once as if its bound had passed. A caller
// that must not block starts the job with a callback instead and keeps the deadline itself.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "base/handoff_pool.h"
#include "engine/error.h"
#include "pep/mcp/runtime_api.h"
#include "runtime/fair_queue.h"

namespace qv::runtime {

using pep::EngineRuntimeError;

inline constexpr unsigned kEngineWorkerThreads = 4;
inline constexpr std::chrono::steady_clock::duration kEngineCallTimeout = std::chrono::seconds(10);
using pep::kEngineTimeoutMessage;  // one text, named where the enforcement point answers with it
inline constexpr std::string_view kEngineTaskEndedMessage =
    "engine task ended before producing a result";
// Jobs waiting for a worker. A job further back than the workers can clear within its bound
// would only be answered by its deadline anyway; ordinary jobs take well under a millisecond, so
// this many are cleared long before any bound.
inline constexpr size_t kEngineQueueCapacity = 1024;
// A governed call that builds more than this (its parsed tree as counted, or its body when that
// is larger: CallTurn::weight) is heavy: the engine may take a second or more over it (100-deep
// nested arrays of 2 MB take well over one), and its context's copies take about as many times
// its tree. It is weighed by what it builds, not by its body: 60 KB of nested arrays make a tree
// of some 1.5 MB, more work than a 2 MB string. Heavy jobs run on at most half the workers
// (heavy_worker_limit): the others stay free for the rest, so that a small call never waits for
// a worker busy with such a call, and only that many such decisions hold their memory at once
// (bench/README.md gives what the process grows by with more). A 200 KB call of a string is
// still light, at most a few hundred milliseconds.
inline constexpr size_t kHeavyCallWeight = 512 * 1024;
inline constexpr unsigned heavy_worker_limit(unsigned workers) {
  return workers / 2 > 0 ? workers / 2 : 1;
}

inline EngineRuntimeError engine_timeout_error() {
  return EngineRuntimeError{EngineRuntimeError::Kind::Unavailable,
                            std::string(kEngineTimeoutMessage)};
}

// The one-slot reply channel of a single engine call.
namespace detail {
template <class T>
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool expired = false;  // released unstarted: the caller answers as its bound would
};
}  // namespace detail

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ReplySender(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // Hands the value to the waiting caller. When the caller has stopped waiting the value is
  // released here, on the sending thread, and false is returned.
  bool send(T value) {
    std::unique_lock lock(slot_->mutex);
    if (slot_->receiver_gone || slot_->value.has_value()) {
      lock.unlock();
      return false;  // `value` dies with this frame
    }
    slot_->value.emplace(std::move(value));
    lock.unlock();
    slot_->cv.notify_all();
    return true;
  }

  // Whether the caller has stopped waiting.
  bool abandoned() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->receiver_gone;
  }

  // The job will not run: the caller sees its bound pass rather than a job that ended.
  void expire() {
    {
      std::lock_guard lock(slot_->mutex);
      slot_->expired = true;
    }
    close();
  }

 private:
  void close() {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mutex);
      slot_->sender_gone = true;
    }
    slot_->cv.notify_all();
    slot_.reset();
  }

  std::shared_ptr<detail::ReplySlot<T>> slot_;
};

template <class T>
class ReplyReceiver {
 public:
  struct TimedOut {};
  struct Closed {};

  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ~ReplyReceiver() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mutex);
    slot_->receiver_gone = true;
  }

  // The reply, or Closed as soon as the sender is gone without one, or TimedOut at `deadline`
  // (or at once when the job was released unstarted).
  std::variant<T, TimedOut, Closed> wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(slot_->mutex);
    slot_->cv.wait_until(lock, deadline,
                         [&] { return slot_->value.has_value() || slot_->sender_gone; });
    if (slot_->value.has_value()) {
      T out = std::move(*slot_->value);
      slot_->value.reset();
      return out;
    }
    if (slot_->sender_gone && !slot_->expired) return Closed{};
    return TimedOut{};
  }

 private:
  std::shared_ptr<detail::ReplySlot<T>> slot_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto slot = std::make_shared<detail::ReplySlot<T>>();
  return {ReplySender<T>(slot), ReplyReceiver<T>(slot)};
}

// The reply end of a call whose caller does not wait: the result goes to a callback, on the
// job's thread. A job that ends without replying (its body threw, or it was released without
// running) hands over the task-ended error instead, at once.
template <class T>
class ReplyCallback {
 public:
  using Done = std::function<void(Expected<T, EngineRuntimeError>)>;
  // Whether the caller has been answered already; read on the engine worker.
  using Answered = std::function<bool()>;

  explicit ReplyCallback(Done done, Answered answered = {})
      : done_(std::move(done)), answered_(std::move(answered)) {}
  ReplyCallback(ReplyCallback&&) noexcept = default;
  ReplyCallback& operator=(ReplyCallback&&) = delete;
  ReplyCallback(const ReplyCallback&) = delete;
  ~ReplyCallback() {
    if (!done_) return;
    try {
      take()(unexpected(EngineRuntimeError{EngineRuntimeError::Kind::Internal,
                                           std::string(kEngineTaskEndedMessage)}));
    } catch (...) {
      // Nothing reaches the caller, whose own deadline then answers for the call.
    }
  }

  // The body's result, already Expected<T, EngineRuntimeError>, passes as it is.
  bool send(Expected<T, EngineRuntimeError> value) {
    take()(std::move(value));
    return true;
  }

  bool abandoned() const { return answered_ && answered_(); }

  void expire() {
    if (done_) take()(unexpected(engine_timeout_error()));
  }

 private:
  Done take() {
    Done d = std::move(done_);
    done_ = nullptr;
    return d;
  }

  Done done_;
  Answered answered_;
};

// A task on the engine runtime.
class EngineTask {
 public:
  virtual ~EngineTask() = default;
  // A task is made on its caller's thread and released on a worker: its memory goes back to
  // the maker's pool rather than into the worker's allocator cache.
  static void* operator new(std::size_t size) { return handoff::allocate(size); }
  static void operator delete(void* p, std::size_t size) noexcept {
    handoff::deallocate(p, size);
  }
  // Whether the task's caller has already been answered: such a task is never started.
  virtual bool unwanted() const { return false; }
  virtual void run() = 0;
  // Releases the task unstarted, answering its caller as an elapsed bound does.
  virtual void expire() {}
};

// Starts one worker thread running `worker`; throws std::system_error when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()> worker)>;

// A fixed pool of worker threads draining one bounded queue of detached tasks. A task that
// throws ends there: the worker and every other task go on. A task whose caller has been
// answered before a worker takes it is released unstarted. The queue serves its callers' lanes
// in turn (FairQueue), and heavy tasks take at most half the workers (with one worker, it).
class EngineRuntime {
 public:
  // Starts `workers` threads. When one cannot be started the ones already running are stopped
  // and joined, and the text names the runtime and the system error.
  static Expected<std::unique_ptr<EngineRuntime>, std::string> build(
      unsigned workers = kEngineWorkerThreads, const ThreadStarter& start_thread = {},
      size_t queue_capacity = kEngineQueueCapacity);

  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;
  // The ordinary destruction: shutdown_and_join().
  ~EngineRuntime();

  // Queues a detached task; nothing tracks it afterwards. A task queued on a runtime that is
  // shutting down is released without running. When the queue is full the task is expired at
  // once, on this thread, and false is returned.
  bool spawn(std::unique_ptr<EngineTask> task, JobTurn turn = {});

  // Tasks released unstarted because their caller had been answered, and tasks refused by a
  // full queue, since the runtime was built.
  uint64_t skipped() const;
  uint64_t refused() const;

  // Stops the workers once their current tasks return and waits for every thread to end;
  // tasks still queued are released without running.
  void shutdown_and_join();

  // Stops the workers and returns at once: no thread is joined. The workers end after their
  // current task, and queued tasks are released by the last of them.
  void shutdown_background();

  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

 private:
  struct Queue;
  explicit EngineRuntime(std::shared_ptr<Queue> queue);
  static void work(const std::shared_ptr<Queue>& queue);

  std::shared_ptr<Queue> queue_;
  std::vector<std::thread> threads_;
};

// One engine call: runs its body to completion, releases what the body held, then sends the
// body's result. A body that throws ends the task without sending, so the caller sees a closed
// channel at once.
template <class Reply, class Body, class Sender = ReplySender<Reply>>
class EngineJob final : public EngineTask {
 public:
  EngineJob(Body body, Sender reply, std::chrono::steady_clock::time_point deadline)
      : body_(std::in_place, std::move(body)), reply_(std::move(reply)), deadline_(deadline) {}

  bool unwanted() const override {
    return std::chrono::steady_clock::now() >= deadline_ || reply_.abandoned();
  }

  void expire() override {
    body_.reset();
    reply_.expire();
  }

  void run() override {
    Reply result = (*body_)();
    body_.reset();
    reply_.send(std::move(result));
  }

 private:
  std::optional<Body> body_;
  Sender reply_;
  std::chrono::steady_clock::time_point deadline_;
};

// The bounded call: spawns `body` as an EngineJob and waits for its reply until `bound` after the
// hand-over. Unavailable with kEngineTimeoutMessage when the deadline passes (or at once when the
// queue is full), Internal with kEngineTaskEndedMessage when the job ends without replying.
template <class Body, class Reply = std::invoke_result_t<Body&>>
Expected<Reply, EngineRuntimeError> run_engine_job(
    EngineRuntime& runtime, Body body,
    std::chrono::steady_clock::duration bound = kEngineCallTimeout) {
  auto [sender, receiver] = reply_channel<Reply>();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  runtime.spawn(
      std::make_unique<EngineJob<Reply, Body>>(std::move(body), std::move(sender), deadline));
  auto outcome = receiver.wait_until(deadline);
  if (auto* reply = std::get_if<Reply>(&outcome)) return std::move(*reply);
  if (std::holds_alternative<typename ReplyReceiver<Reply>::TimedOut>(outcome)) {
    return unexpected(engine_timeout_error());
  }
  return unexpected(
      EngineRuntimeError{EngineRuntimeError::Kind::Internal, std::string(kEngineTaskEndedMessage)});
}

// The bounded call without the wait: spawns `body`, whose result is already
// Expected<T, EngineRuntimeError>, as an EngineJob whose result goes to `done` as it is, on the
// job's thread, and returns the deadline, `bound` after the hand-over. The caller answers with
// Unavailable kEngineTimeoutMessage when the deadline comes first and discards what `done` brings
// later. A job that ends without replying (its body threw, or it was released unrun) gives `done`
// the task-ended error instead. `answered` tells whether the caller has answered already (it may
// be empty); a job whose caller has is never started, and its `done` gets the timeout error
// instead. A full queue gives `done` that error at once, on this thread.
// `turn`: its caller's lane and weight in the queue.
template <class Body, class Reply = std::invoke_result_t<Body&>>
std::chrono::steady_clock::time_point start_engine_job(
    EngineRuntime& runtime, Body body, std::type_identity_t<std::function<void(Reply)>> done,
    std::chrono::steady_clock::duration bound = kEngineCallTimeout,
    std::function<bool()> answered = {}, JobTurn turn = {}) {
  using Sender = ReplyCallback<typename Reply::value_type>;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  runtime.spawn(std::make_unique<EngineJob<Reply, Body, Sender>>(
                    std::move(body), Sender(std::move(done), std::move(answered)), deadline),
                turn);
  return deadline;
}

// Settings of an engine handle; tests shorten the bound.
struct EngineOptions {
  std::chrono::steady_clock::duration call_timeout = kEngineCallTimeout;
  unsigned workers = kEngineWorkerThreads;
  ThreadStarter start_thread;
  size_t queue_capacity = kEngineQueueCapacity;
};

[[noreturn]] void engine_runtime_missing();

// The engine task runtime and the engine's shared state: what an engine handle owns. Destroying
// it shuts the runtime down in the background without waiting for any thread, then releases its
// reference to the engine; jobs still running keep their own references.
template <class Service>
class EngineHandle {
 public:
  using StartReply = Expected<std::shared_ptr<Service>, engine::ApdpError>;

  // Builds the runtime and runs the start job `body` (returning StartReply) on it. On any
  // failure the runtime is shut down and its threads are joined before the error is returned.
  template <class StartBody>
  static Expected<EngineHandle, EngineRuntimeError> start(StartBody body,
                                                          EngineOptions options = {}) {
    auto built =
        EngineRuntime::build(options.workers, options.start_thread, options.queue_capacity);
    if (!built) {
      return unexpected(
          EngineRuntimeError{EngineRuntimeError::Kind::Unavailable, std::move(built).error()});
    }
    auto runtime = std::move(built).value();
    auto reply = run_engine_job(*runtime, std::move(body), options.call_timeout);
    std::optional<EngineRuntimeError> failure;
    if (!reply) {
      failure = std::move(reply).error();
    } else if (auto& started = *reply; !started) {
      failure = EngineRuntimeError{EngineRuntimeError::Kind::Unavailable,
                                   "engine init: " + started.error().message()};
    }
    if (failure) {
      runtime->shutdown_and_join();
      return unexpected(std::move(*failure));
    }
    auto service = std::move(*reply).value();
    return EngineHandle(std::move(runtime), std::move(service), options.call_timeout);
  }

  EngineHandle(EngineHandle&&) noexcept = default;
  EngineHandle& operator=(EngineHandle&&) = delete;
  EngineHandle(const EngineHandle&) = delete;

  ~EngineHandle() {
    if (!runtime_) return;  // moved from
    std::unique_ptr<EngineRuntime> runtime = std::move(runtime_);
    runtime->shutdown_background();
    engine_.reset();
  }

  // Runs one job through the bounded call; the body takes its own reference to the engine from
  // `engine()`.
  template <class Body>
  auto call(Body body) {
    if (!runtime_) engine_runtime_missing();
    return run_engine_job(*runtime_, std::move(body), call_timeout_);
  }

  // Starts one job through the bounded call without waiting (start_engine_job); returns its
  // deadline.
  template <class Body, class Reply = std::invoke_result_t<Body&>>
  std::chrono::steady_clock::time_point call_async(
      Body body, std::type_identity_t<std::function<void(Reply)>> done,
      std::function<bool()> answered = {}, JobTurn turn = {}) {
    if (!runtime_) engine_runtime_missing();
    return start_engine_job(*runtime_, std::move(body), std::move(done), call_timeout_,
                            std::move(answered), turn);
  }

  const EngineRuntime& runtime() const {
    if (!runtime_) engine_runtime_missing();
    return *runtime_;
  }

  std::chrono::steady_clock::duration call_timeout() const { return call_timeout_; }

  const std::shared_ptr<Service>& engine() const { return engine_; }

 private:
  EngineHandle(std::unique_ptr<EngineRuntime> runtime, std::shared_ptr<Service> engine,
               std::chrono::steady_clock::duration call_timeout)
      : runtime_(std::move(runtime)), engine_(std::move(engine)), call_timeout_(call_timeout) {}

  std::unique_ptr<EngineRuntime> runtime_;
  std::shared_ptr<Service> engine_;
  std::chrono::steady_clock::duration call_timeout_;
};

}  // namespace qv::runtime
