#pragma once
// The upstream HTTP client and the relay: libcurl's multi interface driven by the Asio loop of
// each I/O thread, no thread per request, answers streamed back as they arrive.
#include "pep/http_types.h"

#include <boost/asio/io_context.hpp>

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

class UpstreamClient {
 public:
  // "builder error" when libcurl cannot be set up.
  // `plain_http` false sends every request through libcurl (tests run both clients).
  static std::variant<std::shared_ptr<UpstreamClient>, std::string> build(uint64_t timeout_ms,
                                                                          bool plain_http = true);
  ~UpstreamClient();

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
  UpstreamClient(uint64_t timeout_ms, ProxySettings proxies, bool plain_http);
  uint64_t timeout_ms_;
  ProxySettings proxies_;
  bool plain_http_;
  std::unordered_map<boost::asio::io_context*, std::unique_ptr<CurlShard>> shards_;
  std::unordered_map<boost::asio::io_context*, std::unique_ptr<PlainShard>> plain_shards_;
};

inline constexpr int32_t INTERNAL_ERROR = -32603;

inline constexpr std::string_view kUpstreamTarget = "quorvane_mcp_pep::upstream";
// Timeouts beyond this are effectively unbounded; capping them keeps the clients' and the
// timers' arithmetic far from overflow.
inline constexpr uint64_t kMaxTimeoutMs = 10ull * 365 * 24 * 3600 * 1000;
// Bytes a reply may hold before its sink is attached; beyond them the upstream is not read.
inline constexpr size_t kPauseThreshold = 256 * 1024;

// The relay's failure before any answer: the warning with the client's error text, then the
// 502 to `exchange` (if it is still there).
void answer_unavailable(const std::string& upstream_server, const std::string& error,
                        std::shared_ptr<Exchange> exchange);

// What both clients' streamed answers share: the sink, the bytes that came before it, the end.
class UpstreamBody : public BodyStream {
 protected:
  // Attaches the sink and hands it what came before it; false when the sink asks for a pause.
  // A body that has already ended ends for the sink too.
  bool attach_sink(BodySink* sink);
  // Ends the sink's body with `ok_`. The caller keeps this object alive across the call.
  void finish_stream();

  BodySink* sink_ = nullptr;
  std::string pending_;  // body bytes that arrived before the sink was attached
  bool done_ = false;    // the body is complete (ok_) or failed
  bool ok_ = true;
};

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

// Why `url` cannot be relayed to (it does not parse, has no host, or its scheme is not http
// or https), or nothing.
std::optional<std::string> check_upstream_url(const std::string& url);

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
                     std::shared_ptr<Exchange> exchange, const CurlRequestOptions& options);

// Relays one request to `upstream_url` and answers `exchange` with the upstream's reply (or a
// 502). Must run on the exchange's loop thread.
void relay_upstream(const UpstreamClient& client, boost::asio::io_context& loop,
                    const std::string& upstream_url, const std::string& upstream_server,
                    const HeaderMap& headers, std::shared_ptr<const std::string> body,
                    std::shared_ptr<Exchange> exchange);

}  // namespace qv::pep
