#pragma once
// A server's I/O loop as the process-wide budgets reach it from other threads. The budgets are
// shared by every server of the process, and a call of theirs may be on its way to a loop (its
// entry copied under the budget's lock, posted after it) while that loop's server stops and
// destroys it: the server closes the handle first, and a post to a closed handle is dropped, so
// no thread ever posts to a loop that has gone.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <mutex>
#include <utility>

namespace qv::pep {

class LoopHandle {
 public:
  explicit LoopHandle(boost::asio::io_context& loop) : loop_(&loop) {}
  LoopHandle(const LoopHandle&) = delete;
  LoopHandle& operator=(const LoopHandle&) = delete;

  // Posts `f` to the loop unless the handle is closed; false when it is (f is dropped). The
  // lock is held across the post, so close() waits for a post under way.
  template <class F>
  bool post(F&& f) {
    std::lock_guard lock(mutex_);
    if (loop_ == nullptr) return false;
    boost::asio::post(*loop_, std::forward<F>(f));
    return true;
  }
  // Called by the loop's owner before the loop is destroyed: no post reaches it afterwards.
  void close() {
    std::lock_guard lock(mutex_);
    loop_ = nullptr;
  }

 private:
  std::mutex mutex_;
  boost::asio::io_context* loop_;  // under mutex_; null once closed
};

}  // namespace qv::pep
