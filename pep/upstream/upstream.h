#pragma once
// The upstream client and the relay, as both clients share them: the client with its options,
// the request limit and its slots, the forwarding rules, and the entry points. The libcurl client
// (curl_upstream.h) and the plain one (plain_upstream.h) both build on this file and neither
// includes the other; the client here owns a shard of each per loop and hands each request to
// one of them.
#include "base/expected.h"
#include "pep/http/http_types.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace qv::pep {

class CurlShard;
class PlainShard;

struct ProxySettings {
  std::string http;      // HTTP_PROXY / http_proxy, else ALL_PROXY / all_proxy
  std::string https;     // HTTPS_PROXY / https_proxy, else ALL_PROXY / all_proxy
  std::string no_proxy;  // NO_PROXY / no_proxy
  static ProxySettings from_environment();
};

// How many upstream requests may be in flight at once (each holds one socket), counted per
// client and for the whole process.
class RequestLimit;

// The right of one request to hold an upstream socket; given back when released (or moved on
// with the request, for a redirect the other client follows).
class UpstreamSlot {
 public:
  UpstreamSlot() = default;
  UpstreamSlot(UpstreamSlot&& o) noexcept
      : limit_(std::move(o.limit_)), share_(std::move(o.share_)) {}
  UpstreamSlot& operator=(UpstreamSlot&& o) noexcept {
    if (this != &o) {
      reset();
      limit_ = std::move(o.limit_);
      share_ = std::move(o.share_);
    }
    return *this;
  }
  UpstreamSlot(const UpstreamSlot&) = delete;
  UpstreamSlot& operator=(const UpstreamSlot&) = delete;
  ~UpstreamSlot() { reset(); }
  explicit operator bool() const { return limit_ != nullptr; }
  void reset();

 private:
  friend class UpstreamClient;
  UpstreamSlot(std::shared_ptr<RequestLimit> limit, std::shared_ptr<UpstreamShare> share)
      : limit_(std::move(limit)), share_(std::move(share)) {}
  std::shared_ptr<RequestLimit> limit_;
  std::shared_ptr<UpstreamShare> share_;  // the client connection's count, if it keeps one
};

// The reply's message, and the audit reason of a governed call so refused.
inline constexpr std::string_view kUpstreamBusyMessage = "upstream request limit reached";

struct UpstreamOptions {
  // false sends every request through libcurl (tests run both clients).
  bool plain_http = true;
  // Upstream requests in flight at once; 0 takes the process's default (a quarter of its
  // descriptor limit).
  size_t max_requests = 0;
  // How long an unused pooled upstream connection stays open.
  std::chrono::milliseconds idle{90000};
};

// The share of `max_requests` one client connection may hold (h2 multiplexes many requests on
// one): an eighth, so that one connection cannot take every slot, and at least 8.
size_t max_requests_per_connection(size_t max_requests);

// The process's default for `max_requests`: each request in flight holds one socket and the
// pools may keep as many idle, so the relay holds at most half of the descriptors the process
// may open; the other half stay for client connections, the listener and the audit file.
size_t default_max_upstream_requests();

class UpstreamClient {
 public:
  // "builder error" when libcurl cannot be set up.
  static Expected<std::shared_ptr<UpstreamClient>, std::string> build(
      uint64_t timeout_ms, const UpstreamOptions& options = {});
  ~UpstreamClient();

  // A slot for one more upstream request of `exchange`'s connection, or an empty one when the
  // limit, or the connection's share of it, is reached (then a warning, at most one per ten
  // seconds). Thread-safe.
  UpstreamSlot try_acquire(const std::string& upstream_server, const Exchange& exchange) const;
  size_t max_requests() const;
  std::chrono::milliseconds idle_limit() const { return options_.idle; }
  // Idle connections one loop's pool may keep.
  size_t max_idle_per_loop() const { return max_idle_per_loop_; }

  // Gives every I/O thread's loop its own multi handle; called before serving starts.
  void attach(const std::vector<boost::asio::io_context*>& loops);
  // Releases every transfer and multi handle; each loop must have stopped.
  void detach();

  uint64_t timeout_ms() const { return timeout_ms_; }
  const ProxySettings& proxies() const { return proxies_; }
  CurlShard* shard_for(boost::asio::io_context& loop) const;
  // Null when every request goes through libcurl.
  PlainShard* plain_shard_for(boost::asio::io_context& loop) const;

 private:
  UpstreamClient(uint64_t timeout_ms, ProxySettings proxies, const UpstreamOptions& options);
  uint64_t timeout_ms_;
  ProxySettings proxies_;
  UpstreamOptions options_;
  std::shared_ptr<RequestLimit> limit_;
  size_t max_idle_per_loop_ = 1;
  std::unordered_map<boost::asio::io_context*, std::unique_ptr<CurlShard>> shards_;
  std::unordered_map<boost::asio::io_context*, std::unique_ptr<PlainShard>> plain_shards_;
};

inline constexpr int32_t kInternalError = -32603;

inline constexpr std::string_view kUpstreamTarget = "quorvane_mcp_pep::upstream";
// Timeouts beyond this are effectively unbounded; capping them keeps the clients' and the
// timers' arithmetic far from overflow.
inline constexpr uint64_t kMaxTimeoutMs = 10ull * 365 * 24 * 3600 * 1000;

// true when `name` is one of the ten hop-by-hop names (ASCII case ignored).
bool is_hop_by_hop(std::string_view name);
// 502 with the JSON-RPC error body {"jsonrpc":"2.0","id":null,"error":{...}}.
Reply bad_gateway(std::string_view message);

// Calls `f` (name, value) for each header sent upstream: every end-to-end header, values
// grouped by name. Mcp-Param-* headers go too: the upstream checks them against the body.
template <class F>
void for_each_forwarded(const HeaderMap& incoming, F&& f) {
  incoming.for_each_grouped([&](const std::string& name, const std::string& value) {
    if (is_hop_by_hop(name)) return;
    f(name, value);
  });
}
// The same headers as a map.
HeaderMap forwarded_headers(const HeaderMap& incoming);

// Refuses, with the reason, a `url` that cannot be relayed to: it does not parse, has no host,
// or its scheme is not http or https.
qv::Expected<void, std::string> check_upstream_url(const std::string& url);

// How libcurl carries on a relay whose first answer, on the plain client, was a redirect.
struct CurlRequestOptions {
  long max_redirects = 10;
  bool get = false;  // a GET without the body instead of the POST
  uint64_t timeout_ms = 0;
};
// Relays `body` with exactly the `forwarded` headers to `url` through libcurl.
void relay_with_curl(const UpstreamClient& client, boost::asio::io_context& loop,
                     const std::string& url, const std::string& upstream_server,
                     const HeaderMap& forwarded, std::shared_ptr<const std::string> body,
                     std::shared_ptr<Exchange> exchange, const CurlRequestOptions& options,
                     UpstreamSlot slot);

// Relays one request to `upstream_url` and answers `exchange` with the upstream's reply (or a
// 502). `slot` (from `try_acquire`) is held until the upstream exchange ends. Must run on the
// exchange's loop thread.
void relay_upstream(const UpstreamClient& client, boost::asio::io_context& loop,
                    const std::string& upstream_url, const std::string& upstream_server,
                    const HeaderMap& headers, std::shared_ptr<const std::string> body,
                    std::shared_ptr<Exchange> exchange, UpstreamSlot slot);

}  // namespace qv::pep
