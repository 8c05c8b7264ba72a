#include "pep/server/server_core.h"

#include "pep/limits/blocking_pool.h"

#include <boost/asio/post.hpp>

namespace qv::pep {

ServerCore::ServerCore(std::shared_ptr<const AppState> app, McpHandler handler, size_t threads,
                       ConnectionTimeouts timeouts, std::shared_ptr<RequestBudget> budget,
                       std::shared_ptr<ReplyBudget> reply_budget)
    : app_(std::move(app)),
      handler_(std::move(handler)),
      timeouts_(timeouts),
      budget_(std::move(budget)),
      reply_budget_(std::move(reply_budget)),
      // Large bodies are read on this pool: half the cores at most, so that a burst of them
      // leaves cores for the loops.
      blocking_(std::make_unique<BlockingPool>(kPoolKeepAlive, std::max<size_t>(2, threads / 2))),
      registries_(threads) {
  for (size_t i = 0; i < threads; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    guards_.emplace_back(asio::make_work_guard(*loops_.back()));
    handles_.push_back(std::make_shared<LoopHandle>(*loops_.back()));
    hangups_.push_back(std::make_unique<HangupWatch>(*loops_.back()));
  }
}

ServerCore::~ServerCore() {
  for (auto& h : handles_) h->close();
}

void ServerCore::stop_loops() {
  for (auto& g : guards_) g.reset();
  for (auto& l : loops_) l->stop();
}

void ServerCore::connection_opened(size_t loop, DrainTarget* c, std::weak_ptr<DrainTarget> w) {
  {
    std::lock_guard lock(drain_mutex_);
    ++live_;
  }
  std::lock_guard lock(registries_[loop].mutex);
  registries_[loop].conns.emplace(c, std::move(w));
}

void ServerCore::connection_closed(size_t loop, DrainTarget* c) {
  {
    std::lock_guard lock(registries_[loop].mutex);
    registries_[loop].conns.erase(c);
  }
  std::lock_guard lock(drain_mutex_);
  if (--live_ == 0) drained_.notify_all();
}

void ServerCore::wait_drained() {
  std::unique_lock lock(drain_mutex_);
  drained_.wait(lock, [&] { return live_ == 0; });
}

void ServerCore::begin_drain() {
  shutting_down_ = true;
  for (size_t i = 0; i < loops_.size(); ++i) {
    std::vector<std::weak_ptr<DrainTarget>> conns;
    {
      std::lock_guard lock(registries_[i].mutex);
      for (auto& [raw, weak] : registries_[i].conns) conns.push_back(weak);
    }
    asio::post(*loops_[i], [conns = std::move(conns)] {
      for (auto& w : conns) {
        if (auto c = w.lock()) c->drain();
      }
    });
  }
}

}  // namespace qv::pep
