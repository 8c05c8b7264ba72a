#include "runtime/engine_job.h"

#include "base/log_fmt.h"
#include "base/text.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv::runtime {

namespace {

// Parked workers wait on a futex word rather than a condition variable: waking one is a single
// system call that never blocks the caller. A condition variable's signal can block the
// signalling thread (it waits for earlier waiters to leave their group), and the caller is a
// connection's I/O loop, whose other connections would wait with it.
class Parking {
 public:
  // The word's value now; a wait with it returns at once once anything was woken since.
  uint32_t ticket() const { return word_.load(std::memory_order_acquire); }

  void wait(uint32_t ticket) {
    // Any outcome (woken, value changed, interrupted) sends the caller back to check its queue.
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, ticket,
              nullptr, nullptr, 0);
  }

  void wake(int count) {
    word_.fetch_add(1, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, count, nullptr,
              nullptr, 0);
  }

 private:
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  std::atomic<uint32_t> word_{0};
};

// The queue's lock spins for a moment before it sleeps (glibc's adaptive mutex). It is held for
// a job queued or taken, a few hundred nanoseconds, by the loops and the workers, eight threads
// on four cores; a thread that sleeps on it costs a futex wait, and its holder a wake, both some
// microseconds, which a loop that queues a call spends with its other connections waiting. With
// the engine's lanes (FairQueue) each hold is two to four times a plain deque's, and the loops
// slept on the lock for 5 to 8 us a call where a deque's had cost them 1 to 2 us; spinning first
// brings that back to about 2 us, and the holder's unlock seldom has anyone to wake.
class QueueLock {
 public:
  QueueLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;
  ~QueueLock() { pthread_mutex_destroy(&mutex_); }

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace

struct EngineRuntime::Queue {
  QueueLock mutex;
  Parking parking;
  FairQueue<std::unique_ptr<EngineTask>> tasks;
  bool stopped = false;
  size_t capacity = kEngineQueueCapacity;
  unsigned parked = 0;    // waiting in `parking`
  unsigned spinning = 0;  // polling `queued` for a moment before they park
  unsigned heavy_running = 0;
  unsigned heavy_limit = 1;  // heavy_worker_limit
  // The jobs a worker may take now (the light ones only, while heavy ones take all the workers
  // they may), readable without the lock by the polling workers.
  std::atomic<size_t> queued{0};

  bool heavy_allowed() const { return heavy_running < heavy_limit; }
  size_t takeable() const {
    return heavy_allowed() ? tasks.size() : tasks.size() - tasks.heavy();
  }
  void publish() { queued.store(takeable(), std::memory_order_release); }
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> skipped{0};
  std::atomic<uint64_t> refused{0};

  // Marks the queue stopped; the queued tasks are released outside the lock.
  void stop() {
    std::vector<std::unique_ptr<EngineTask>> dropped;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      stopping.store(true, std::memory_order_release);
      dropped.reserve(tasks.size());
      tasks.drain([&](std::unique_ptr<EngineTask> t) { dropped.push_back(std::move(t)); });
      queued.store(0, std::memory_order_release);
    }
    parking.wake(INT32_MAX);
  }
};

EngineRuntime::EngineRuntime(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

Expected<std::unique_ptr<EngineRuntime>, std::string> EngineRuntime::build(
    unsigned workers, const ThreadStarter& start_thread, size_t queue_capacity) {
  std::unique_ptr<EngineRuntime> rt(new EngineRuntime(std::make_shared<Queue>()));
  rt->queue_->capacity = std::max<size_t>(queue_capacity, 1);
  rt->queue_->heavy_limit = heavy_worker_limit(workers);
  rt->threads_.reserve(workers);
  try {
    for (unsigned i = 0; i < workers; ++i) {
      // Each worker holds the queue itself, so that a runtime shut down in the background can
      // go away while its workers finish.
      std::function<void()> worker = [queue = rt->queue_] { work(queue); };
      rt->threads_.push_back(start_thread ? start_thread(std::move(worker))
                                          : std::thread(std::move(worker)));
    }
  } catch (const std::system_error& e) {
    rt->shutdown_and_join();
    return unexpected("engine task runtime: " + text::os_error_text(e.code().value()));
  }
  return rt;
}

EngineRuntime::~EngineRuntime() {
  shutdown_and_join();
}

// How long a worker that ran out of jobs polls the queue before it parks: under load the next
// job usually comes within this window, and taking it without a wake-up saves two context
// switches for the worker and a system call for the caller. The poll yields, so that other
// threads on the same core run first.
constexpr auto kSpin = std::chrono::microseconds(50);

void EngineRuntime::work(const std::shared_ptr<Queue>& queue) {
  log::hold_pipe_signal_on_this_thread();
  Queue& q = *queue;
  std::unique_lock lock(q.mutex);
  for (;;) {
    if (q.stopped) return;
    if (q.takeable() > 0) {
      bool heavy = false;
      std::unique_ptr<EngineTask> task = *q.tasks.pop(q.heavy_allowed(), &heavy);
      // Counted while it runs, and from the moment it is taken: the next worker to look must
      // already see the heavy ones' share taken.
      if (heavy) ++q.heavy_running;
      q.publish();
      lock.unlock();
      try {
        if (task->unwanted()) {
          q.skipped.fetch_add(1, std::memory_order_relaxed);
          task->expire();
        } else {
          task->run();
        }
      } catch (...) {
        // The failure ends this task only; releasing it below closes its reply channel.
      }
      task.reset();
      lock.lock();
      if (heavy) {
        --q.heavy_running;
        q.publish();
      }
      continue;
    }
    ++q.spinning;
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (q.queued.load(std::memory_order_acquire) == 0 &&
           !q.stopping.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    lock.lock();
    --q.spinning;
    if (q.stopped || q.takeable() > 0) continue;
    ++q.parked;
    // Taken under the lock: a job queued after this check wakes with a later value, so the
    // wait below cannot miss it.
    const uint32_t ticket = q.parking.ticket();
    lock.unlock();
    q.parking.wait(ticket);
    lock.lock();
    --q.parked;
  }
}

bool EngineRuntime::spawn(std::unique_ptr<EngineTask> task, JobTurn turn) {
  bool wake = false;
  bool full = false;
  {
    std::lock_guard lock(queue_->mutex);
    full = !queue_->stopped && queue_->tasks.size() >= queue_->capacity;
    if (!queue_->stopped && !full) {
      queue_->tasks.push(turn, std::move(task));
      const size_t n = queue_->takeable();
      queue_->queued.store(n, std::memory_order_release);
      // A polling worker takes the job without being woken; a parked one is woken only for the
      // jobs the polling ones cannot take.
      wake = queue_->parked > 0 && queue_->spinning < n;
    }
  }
  if (full) {
    queue_->refused.fetch_add(1, std::memory_order_relaxed);
    try {
      task->expire();
    } catch (...) {
      // As for a task that throws: releasing it closes its reply channel.
    }
    return false;
  }
  if (task) return false;  // released here: its reply channel closes
  if (wake) queue_->parking.wake(1);
  return true;
}

uint64_t EngineRuntime::skipped() const {
  return queue_->skipped.load(std::memory_order_relaxed);
}

uint64_t EngineRuntime::refused() const {
  return queue_->refused.load(std::memory_order_relaxed);
}

void EngineRuntime::shutdown_and_join() {
  queue_->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void EngineRuntime::shutdown_background() {
  queue_->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.detach();
  }
  threads_.clear();
}

void engine_runtime_missing() {
  std::fputs("engine runtime present for the lifetime of QuorvaneRuntime\n", stderr);
  std::abort();
}

}  // namespace qv::runtime
