#pragma once
// What the listener and both connection types share: the server core (I/O loops, blocking pool,
// the registry the drain walks). The connection base is in connection.h, and what an exchange
// does alike on both protocols in connection_exchange.h.
#include "pep/http/log_target.h"
#include "pep/limits/reply_budget.h"
#include "pep/limits/request_budget.h"
#include "pep/limits/server_clock.h"
#include "pep/mcp/mcp_route.h"
#include "pep/server/config.h"
#include "pep/server/hangup_watch.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qv::pep {

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

// What the drain reaches: a connection being served, or one accepted whose first bytes have not
// told its protocol yet (the listener's, which has nothing in hand and is closed at once).
class DrainTarget {
 public:
  // Runs on the loop its socket belongs to.
  virtual void drain() = 0;

 protected:
  ~DrainTarget() = default;
};

// What every connection of one server shares: its I/O loops, the blocking pool, the /mcp
// handler, the connection limits, the request and reply budgets, and the registry the drain
// walks.
class ServerCore {
 public:
  ServerCore(std::shared_ptr<const AppState> app, McpHandler handler, size_t threads,
             ConnectionTimeouts timeouts, std::shared_ptr<RequestBudget> budget,
             std::shared_ptr<ReplyBudget> reply_budget);
  // Closes the loops' handles before the loops go: a budget shared with other servers may
  // still hold them.
  ~ServerCore();

  const ConnectionTimeouts& timeouts() const { return timeouts_; }
  size_t loop_count() const { return loops_.size(); }
  asio::io_context& loop(size_t i) { return *loops_[i]; }
  // Loop `i` as the process-wide budgets post to it from other threads (loop_handle.h).
  const std::shared_ptr<LoopHandle>& loop_handle(size_t i) const { return handles_[i]; }
  // Loop `i`'s watch for clients that leave with bytes unread; used on that loop only.
  HangupWatch& hangups(size_t i) { return *hangups_[i]; }
  BlockingPool& blocking() { return *blocking_; }
  RequestBudget& budget() { return *budget_; }
  const std::shared_ptr<ReplyBudget>& reply_budget() const { return reply_budget_; }
  // Hands a complete POST /mcp request to the route's handler.
  void handle(const RequestContext& ctx, HeaderMap headers, std::shared_ptr<const std::string> body,
              std::shared_ptr<Exchange> exchange) const {
    handler_(ctx, std::move(headers), std::move(body), std::move(exchange));
  }

  // The listener is on a loopback address: requests must name it by a loopback Host and
  // Origin. Set before the first connection.
  void set_loopback_guard(bool on) { loopback_guard_ = on; }
  bool loopback_guard() const { return loopback_guard_; }

  // Runs loop `i` on the calling thread until stop_loops.
  void run_loop(size_t i) { loops_[i]->run(); }
  // Lets the loops run out: their work guards go and each is stopped.
  void stop_loops();

  // The drain: no new connection is served, every live one finishes what it has in hand.
  bool shutting_down() const { return shutting_down_; }
  void begin_drain();
  // Blocks until the last connection has gone.
  void wait_drained();

  // A place among the connections in a lingering close (kMaxLingering); false when none is left.
  bool take_linger_slot() {
    if (lingering_.fetch_add(1, std::memory_order_relaxed) < kMaxLingering) return true;
    lingering_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  void give_linger_slot() { lingering_.fetch_sub(1, std::memory_order_relaxed); }

  // An accepted connection on loop `loop`, from before its first byte until it has gone: the
  // drain reaches it, and waits for it to go.
  void connection_opened(size_t loop, DrainTarget* c, std::weak_ptr<DrainTarget> w);
  void connection_closed(size_t loop, DrainTarget* c);

 private:
  struct Registry {
    std::mutex mutex;
    std::unordered_map<DrainTarget*, std::weak_ptr<DrainTarget>> conns;
  };

  std::shared_ptr<const AppState> app_;  // held for as long as a connection may use it
  McpHandler handler_;
  ConnectionTimeouts timeouts_;
  std::shared_ptr<RequestBudget> budget_;
  std::shared_ptr<ReplyBudget> reply_budget_;
  std::unique_ptr<BlockingPool> blocking_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::shared_ptr<LoopHandle>> handles_;  // one per loop, closed before it goes
  std::vector<Registry> registries_;
  bool loopback_guard_ = false;
  std::atomic<bool> shutting_down_{false};
  std::atomic<size_t> lingering_{0};
  std::mutex drain_mutex_;
  std::condition_variable drained_;
  size_t live_ = 0;  // under drain_mutex_
  // Last: the connections they watch go with them, and those need the loops and registries.
  std::vector<std::unique_ptr<HangupWatch>> hangups_;
};

}  // namespace qv::pep
