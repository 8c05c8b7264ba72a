#pragma once
// Threads for calls that block (name resolution, handlers that call blocking code) or that would
// hold a loop up (reading a large body). The pool grows with the calls in flight, up to its
// limit, beyond which jobs wait for a thread; a thread idle for a while leaves.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace qv::pep {

// How long a thread stays idle before it leaves: long enough that a steady trickle of calls
// keeps its threads rather than making one for each.
inline constexpr std::chrono::milliseconds kPoolKeepAlive = std::chrono::seconds(10);

class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::milliseconds keep_alive = kPoolKeepAlive,
                        size_t max_threads = SIZE_MAX);
  ~BlockingPool();  // joins, like `shutdown`
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on an idle thread, or on a new one when none is idle and the limit allows, or
  // else on the first thread to come free. A job that throws is dropped with an error in the
  // log; its thread goes on.
  void submit(std::function<void()> job);
  // Runs the queued jobs to their end, then waits until every thread has left.
  void shutdown();

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable exited;
    std::deque<std::function<void()>> queue;
    size_t idle = 0;      // parked on `work`, each free to take one queued job
    size_t spinning = 0;  // a few: polling the queue for a moment before they park
    std::atomic<size_t> queued{0};
    size_t threads = 0;
    size_t max_threads = SIZE_MAX;
    bool stopping = false;
    std::chrono::milliseconds keep_alive;
  };
  static void worker(std::shared_ptr<Shared> s);
  std::shared_ptr<Shared> shared_;
};

}  // namespace qv::pep
