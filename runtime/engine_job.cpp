#include "runtime/engine_job.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <system_error>

namespace qv::runtime {

struct EngineRuntime::Queue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::unique_ptr<EngineTask>> tasks;
  bool stopped = false;

  // Marks the queue stopped; the queued tasks are released outside the lock.
  void stop() {
    std::deque<std::unique_ptr<EngineTask>> dropped;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      dropped.swap(tasks);
    }
    cv.notify_all();
  }
};

EngineRuntime::EngineRuntime(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

std::variant<std::unique_ptr<EngineRuntime>, std::string> EngineRuntime::build(
    unsigned workers, const ThreadStarter& start_thread) {
  std::unique_ptr<EngineRuntime> rt(new EngineRuntime(std::make_shared<Queue>()));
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
    return std::string("engine task runtime: ") + e.what();
  }
  return rt;
}

EngineRuntime::~EngineRuntime() {
  shutdown_and_join();
}

void EngineRuntime::work(const std::shared_ptr<Queue>& queue) {
  for (;;) {
    std::unique_ptr<EngineTask> task;
    {
      std::unique_lock lock(queue->mutex);
      queue->cv.wait(lock, [&] { return queue->stopped || !queue->tasks.empty(); });
      if (queue->stopped) return;
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
    }
    try {
      task->run();
    } catch (...) {
      // The failure ends this task only; releasing it below closes its reply channel.
    }
    task.reset();
  }
}

void EngineRuntime::spawn(std::unique_ptr<EngineTask> task) {
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->stopped) {
      queue_->tasks.push_back(std::move(task));
    }
  }
  if (task) return;  // released here: its reply channel closes
  queue_->cv.notify_one();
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
