#include "pep/server/server.h"

#include "base/log.h"
#include "base/log_fmt.h"
#include "base/text.h"
#include "pep/limits/memory_trim.h"
#include "pep/server/listener.h"
#include "pep/server/server_core.h"
#include "pep/upstream/upstream.h"

#include <netdb.h>
#include <sched.h>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

namespace qv::pep {

namespace {

// One I/O thread per core this process may run on: more would only take turns on the same
// cores (a process pinned to 4 of 8 cores runs 4 loops).
size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

namespace beast = boost::beast;

Expected<std::shared_ptr<const AppState>, std::string> build_app(
    const PepConfig& config, std::shared_ptr<AuthorizationRuntime> runtime) {
  UpstreamOptions options;
  options.plain_http = config.plain_http_upstream;
  options.max_requests = config.max_upstream_requests;
  options.idle = config.upstream_idle;
  auto client = UpstreamClient::build(config.upstream_timeout_ms, options);
  if (!client) return unexpected("failed to build upstream client: " + client.error());
  auto state = std::make_shared<AppState>();
  state->runtime = std::move(runtime);
  state->client = std::move(client).value();
  state->upstream_url = config.upstream_url;
  state->upstream_server = config.upstream_server;
  state->audit = config.audit;
  return std::shared_ptr<const AppState>(std::move(state));
}

namespace {

// Decimal digits whose value is 0-65535; leading zeros do not count against it.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// An IP socket address literal ("1.2.3.4:80", "[::1]:80").
std::optional<tcp::endpoint> parse_literal(std::string_view text) {
  const bool v6 = !text.empty() && text.front() == '[';
  const size_t sep = v6 ? text.find("]:") : text.rfind(':');
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string host(v6 ? text.substr(1, sep - 1) : text.substr(0, sep));
  const auto port = parse_port(text.substr(sep + (v6 ? 2 : 1)));
  beast::error_code ec;
  const asio::ip::address addr = v6 ? asio::ip::address(asio::ip::make_address_v6(host, ec))
                                    : asio::ip::address(asio::ip::make_address_v4(host, ec));
  if (ec || !port) return std::nullopt;
  return tcp::endpoint(addr, *port);
}

// Resolves a "host:port" text; the error texts are the ones the bind message carries.
Expected<std::vector<tcp::endpoint>, std::string> resolve(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return unexpected(std::string("invalid socket address"));
  auto port = parse_port(std::string_view(text).substr(colon + 1));
  if (!port) return unexpected(std::string("invalid port value"));
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string detail = rc == EAI_SYSTEM ? text::os_error_text(errno) : gai_strerror(rc);
    return unexpected("failed to lookup address information: " + detail);
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b), *port);
    } else if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id), *port);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

// The server's loop threads, one per loop. Stopping them, on every way out of `run`, joins
// each one that started, so none is left joinable when its handle goes.
class LoopThreads {
 public:
  explicit LoopThreads(ServerCore& core) : core_(core) {}
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;
  ~LoopThreads() { stop(); }

  // Starts a thread for each loop; the system's error text when one cannot be started, after
  // the ones already running have been stopped.
  Expected<void, std::string> start() {
    threads_.reserve(core_.loop_count());
    try {
      for (size_t i = 0; i < core_.loop_count(); ++i) {
        threads_.emplace_back([&core = core_, i] {
          log::hold_pipe_signal_on_this_thread();
          core.run_loop(i);
        });
      }
    } catch (const std::system_error& e) {
      stop();
      return unexpected(text::os_error_text(e.code().value()));
    }
    return {};
  }

  // Lets the loops run out and joins every thread.
  void stop() {
    core_.stop_loops();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  ServerCore& core_;
  std::vector<std::thread> threads_;
};

}  // namespace

Expected<void, std::string> run(PepConfig config, std::shared_ptr<AuthorizationRuntime> runtime) {
  return run_with_handler(std::move(config), std::move(runtime), nullptr);
}

Expected<void, std::string> run_with_handler(PepConfig config,
                                             std::shared_ptr<AuthorizationRuntime> runtime,
                                             McpHandler handler) {
  // Before the loops allocate: what large requests free goes back to the system.
  fix_allocator_thresholds();
  auto built = build_app(config, std::move(runtime));
  if (!built) return unexpected(std::move(built).error());
  auto app = std::move(built).value();
  if (!handler) {
    handler = [app](const RequestContext& ctx, HeaderMap headers,
                    std::shared_ptr<const std::string> body, std::shared_ptr<Exchange> exchange) {
      handle_mcp(app, ctx, std::move(headers), std::move(body), std::move(exchange));
    };
  }

  // The loop threads start before anything is bound or logged: a thread that cannot start ends
  // the run with nothing to undo but the threads already running.
  const size_t threads = usable_cores();
  auto core = std::make_unique<ServerCore>(
      app, std::move(handler), threads, config.timeouts,
      config.request_budget ? config.request_budget : RequestBudget::process(),
      config.reply_budget ? config.reply_budget : ReplyBudget::process());
  asio::io_context& main_loop = core->loop(0);
  LoopThreads workers(*core);
  if (auto started = workers.start(); !started) {
    return unexpected("server runtime: " + started.error());
  }

  // Bind.
  std::vector<tcp::endpoint> candidates;
  if (auto lit = parse_literal(config.listen_addr)) {
    candidates.push_back(*lit);
  } else {
    // Name resolution blocks: it runs on a pool thread, never on a loop.
    BlockingPool resolver_pool;
    std::promise<Expected<std::vector<tcp::endpoint>, std::string>> promise;
    auto future = promise.get_future();
    resolver_pool.submit([&] {
      try {
        promise.set_value(resolve(config.listen_addr));
      } catch (...) {
        promise.set_value(unexpected(std::string("task panicked")));
      }
    });
    auto resolved = future.get();
    if (!resolved) {
      workers.stop();
      return unexpected("failed to bind " + config.listen_addr + ": " + resolved.error());
    }
    candidates = std::move(resolved).value();
    if (candidates.empty()) {
      workers.stop();
      return unexpected("failed to bind " + config.listen_addr +
                        ": could not resolve to any address");
    }
  }
  Listener listener(*core);
  if (auto bound = listener.bind(candidates); !bound) {
    workers.stop();
    return unexpected("failed to bind " + config.listen_addr + ": " + bound.error());
  }

  // A page whose name a DNS server rebinds to the loopback must not reach a loopback listener.
  core->set_loopback_guard(listener.bound_to_loopback());

  // SIGINT is listened for before the "listening" event: whoever sees the event may interrupt
  // the server at once, and a SIGINT from then on is kept for the drain rather than meeting the
  // default disposition (which ends the process) or being lost to code that saves and restores
  // the disposition around its own work (std::system does) while the listener goes in.
  asio::signal_set signals(main_loop);
  beast::error_code sig_ec;
  signals.add(SIGINT, sig_ec);

  const std::string listen = listener.listen_text(config.listen_addr);
  QV_LOG(log::Level::Info, kServerTarget, {"message", log::DebugText{"Quorvane MCP PEP listening"}},
         {"event_category", "lifecycle"}, {"listen", listen}, {"upstream", config.upstream_url},
         {"server", config.upstream_server});

  std::vector<asio::io_context*> loops;
  for (size_t i = 0; i < core->loop_count(); ++i) loops.push_back(&core->loop(i));
  app->client->attach(loops);

  // Only SIGINT starts the drain; if it cannot be listened for, the drain starts at once.
  std::promise<void> stop_signal;
  auto stop_future = stop_signal.get_future();
  asio::post(main_loop, [&] {
    listener.start();
    if (sig_ec) {
      QV_LOG(log::Level::Info, kServerTarget,
             {"message", log::DebugText{"shutdown signal received"}},
             {"event_category", "lifecycle"});
      stop_signal.set_value();
      return;
    }
    signals.async_wait([&](beast::error_code e, int) {
      if (e) return;
      QV_LOG(log::Level::Info, kServerTarget,
             {"message", log::DebugText{"shutdown signal received"}},
             {"event_category", "lifecycle"});
      stop_signal.set_value();
    });
  });

  stop_future.wait();
  {
    std::promise<void> closed;
    asio::post(main_loop, [&] {
      listener.stop();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  core->begin_drain();
  core->wait_drained();
  // Nothing blocking is left once every connection has gone; this only joins idle threads.
  core->blocking().shutdown();

  {
    // The signal listener and the acceptor belong to the main loop: release them there.
    std::promise<void> released;
    asio::post(main_loop, [&] {
      beast::error_code e;
      signals.cancel(e);
      signals.clear(e);
      released.set_value();
    });
    released.get_future().wait();
  }
  workers.stop();
  app->client->detach();
  return {};
}

}  // namespace qv::pep
