#include "pep/server/server_core.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/status.hpp>


namespace qv::pep {

namespace http = boost::beast::http;

std::string_view reason_phrase(unsigned status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? std::string_view("<unknown status code>")
                   : std::string_view(r.data(), r.size());
}

std::string_view target_path(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    const size_t scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      const size_t path = target.find_first_of("/?#", scheme_end + 3);
      if (path == std::string_view::npos || target[path] != '/') return "/";
      target.remove_prefix(path);
    }
  }
  return target.substr(0, target.find_first_of("?#"));
}

Route route_of(std::string_view method, std::string_view target) {
  const std::string_view path = target_path(target);
  if (path != "/mcp") return Route::NotFound;
  return method == "POST" ? Route::Mcp : Route::MethodNotAllowed;
}

bool may_have_body(unsigned status) {
  return status >= 200 && status != 204 && status != 304;
}

Reply empty_reply(uint16_t status) {
  Reply r;
  r.status = status;
  if (status == 405) r.headers.add("allow", "POST");
  return r;
}

Reply buffer_failure(uint16_t status, std::string_view detail) {
  Reply r;
  r.status = status;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = "Failed to buffer the request body: " + std::string(detail);
  return r;
}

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
      blocking_(std::make_unique<BlockingPool>(std::chrono::seconds(10),
                                               std::max<size_t>(2, threads / 2))),
      registries_(threads) {
  for (size_t i = 0; i < threads; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    guards_.emplace_back(asio::make_work_guard(*loops_.back()));
  }
}

void ServerCore::stop_loops() {
  for (auto& g : guards_) g.reset();
  for (auto& l : loops_) l->stop();
}

void ServerCore::connection_opened(size_t loop, Connection* c, std::weak_ptr<Connection> w) {
  {
    std::lock_guard lock(drain_mutex_);
    ++live_;
  }
  std::lock_guard lock(registries_[loop].mutex);
  registries_[loop].conns.emplace(c, std::move(w));
}

void ServerCore::connection_closed(size_t loop, Connection* c) {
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
    std::vector<std::weak_ptr<Connection>> conns;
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
