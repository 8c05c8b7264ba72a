#include "pep/limits/blocking_pool.h"

#include "base/log.h"
#include "pep/http/log_target.h"

#include <exception>
#include <thread>

namespace qv::pep {

namespace {

// A job that throws is dropped with an error line: the thread, and the process, go on.
void run_job(std::function<void()>& job) {
  try {
    job();
    return;
  } catch (const std::exception& e) {
    QV_LOG(log::Level::Error, kServerTarget,
           {"message", log::DebugText{"a job of the blocking pool failed; it is dropped"}},
           {"error", log::ErrorText{e.what()}});
  } catch (...) {
    QV_LOG(log::Level::Error, kServerTarget,
           {"message", log::DebugText{"a job of the blocking pool failed; it is dropped"}},
           {"error", log::ErrorText{"unknown exception"}});
  }
}

}  // namespace

BlockingPool::BlockingPool(std::chrono::milliseconds keep_alive, size_t max_threads)
    : shared_(std::make_shared<Shared>()) {
  shared_->keep_alive = keep_alive;
  shared_->max_threads = max_threads == 0 ? 1 : max_threads;
}

BlockingPool::~BlockingPool() {
  shutdown();
}

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(shared_->mutex);
  shared_->queue.push_back(std::move(job));
  shared_->queued.store(shared_->queue.size(), std::memory_order_release);
  // The spinning thread takes a job without being woken; else one parked thread is woken per
  // job, else the pool grows.
  if (shared_->spinning + shared_->idle >= shared_->queue.size() ||
      shared_->threads >= shared_->max_threads) {
    const bool wake = shared_->spinning < shared_->queue.size();
    lock.unlock();
    if (wake) shared_->work.notify_one();
    return;
  }
  ++shared_->threads;
  lock.unlock();
  try {
    std::thread(&BlockingPool::worker, shared_).detach();
  } catch (...) {
    // No new thread: the job waits for a busy one to come free, or runs here when there is
    // none, rather than being lost.
    std::function<void()> orphan;
    {
      std::lock_guard relock(shared_->mutex);
      --shared_->threads;
      if (shared_->threads == 0 && !shared_->queue.empty()) {
        orphan = std::move(shared_->queue.back());
        shared_->queue.pop_back();
      }
    }
    if (orphan) run_job(orphan);
  }
}

// How long a thread that ran out of work polls the queue before it parks: under load the next
// call usually comes within this window, and taking it saves a wake-up (two context switches,
// dearer than the poll). The poll yields, so a loop thread on the same core runs first, and
// only a few threads poll at once, so a large idle pool does not keep the cores busy.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr size_t kMaxSpinning = 4;

void BlockingPool::worker(std::shared_ptr<Shared> s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (!s->queue.empty()) {
      auto job = std::move(s->queue.front());
      s->queue.pop_front();
      s->queued.store(s->queue.size(), std::memory_order_release);
      lock.unlock();
      run_job(job);
      job = nullptr;
      lock.lock();
      continue;
    }
    if (s->stopping) break;
    if (s->spinning < kMaxSpinning) {
      ++s->spinning;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kSpin;
      while (s->queued.load(std::memory_order_acquire) == 0 &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
      --s->spinning;
      if (!s->queue.empty() || s->stopping) continue;
    }
    ++s->idle;
    const bool woke =
        s->work.wait_for(lock, s->keep_alive, [&] { return !s->queue.empty() || s->stopping; });
    --s->idle;
    if (!woke) break;
  }
  --s->threads;
  s->exited.notify_all();
}

void BlockingPool::shutdown() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->work.notify_all();
  shared_->exited.wait(lock, [&] { return shared_->threads == 0; });
}

}  // namespace qv::pep
