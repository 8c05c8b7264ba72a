#pragma once
// What both upstream clients share, below either: the request limit and its slots, the
// settings their owner gives them, the forwarding rules and the 502. The libcurl client
// (curl_upstream.h) and the plain one (plain_upstream.h) build on this file, and the client
// that owns a shard of each per loop and chooses between them (upstream.h) builds on both.
#include "pep/http/http_types.h"
#include "pep/limits/warning_gate.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv::pep {

struct ProxySettings {
  std::string http;      // HTTP_PROXY / http_proxy, else ALL_PROXY / all_proxy
  std::string https;     // HTTPS_PROXY / https_proxy, else ALL_PROXY / all_proxy
  std::string no_proxy;  // NO_PROXY / no_proxy
  static ProxySettings from_environment();
};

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
  friend class RequestLimit;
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

// What the clients of one UpstreamClient read of it: fixed before the first request.
struct UpstreamSettings {
  uint64_t timeout_ms = 0;
  ProxySettings proxies;
  std::chrono::milliseconds idle{};  // UpstreamOptions::idle
  // Idle connections one loop's pool may keep.
  size_t max_idle_per_loop = 1;
};

// How many upstream requests may be in flight at once (each holds one socket), counted per
// client and for the whole process.
class RequestLimit : public std::enable_shared_from_this<RequestLimit> {
 public:
  explicit RequestLimit(size_t max);
  size_t max() const { return max_; }

  // A slot for one more upstream request of `exchange`'s connection, or an empty one when the
  // limit, or the connection's share of it, is reached (then a warning, at most one per ten
  // seconds). Thread-safe.
  UpstreamSlot acquire(const std::string& upstream_server, const Exchange& exchange);

 private:
  friend class UpstreamSlot;
  // Which bound a refused request met.
  enum class Refusal { None, Share, Limit, Process };

  // `share` (may be null): the requesting connection's count; `count` is set to the count of
  // the bound met (the connection's, or the requests in flight).
  Refusal take(UpstreamShare* share, size_t& count);
  void give_back(UpstreamShare* share);
  // A flood of refusals gives one warning per interval, with the number refused since the last,
  // and the bound the refusal that gives it met: the connection's share and its count, or the
  // cap and the requests in flight.
  void refused(const std::string& upstream_server, Refusal why, size_t count);

  static constexpr int64_t kWarningIntervalMs = 10000;
  const size_t max_;
  const size_t per_connection_;
  std::atomic<size_t> in_flight_{0};
  WarningGate warning_;
  std::atomic<uint64_t> refused_{0};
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

}  // namespace qv::pep
