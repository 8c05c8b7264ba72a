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

struct ProxySettings {
  std::string http;      // HTTP_PROXY / http_proxy, else ALL_PROXY / all_proxy
  std::string https;     // HTTPS_PROXY / https_proxy, else ALL_PROXY / all_proxy
  std::string no_proxy;  // NO_PROXY / no_proxy
  static ProxySettings from_environment();
};

class UpstreamClient {
 public:
  // "builder error" when libcurl cannot be set up.
  static std::variant<std::shared_ptr<UpstreamClient>, std::string> build(uint64_t timeout_ms);
  ~UpstreamClient();

  // Gives every I/O thread's loop its own multi handle; called before serving starts.
  void attach(const std::vector<boost::asio::io_context*>& loops);
  // Releases every transfer and multi handle; each loop must have stopped.
  void detach();

  uint64_t timeout_ms() const { return timeout_ms_; }
  const ProxySettings& proxies() const { return proxies_; }
  CurlShard* shard_for(boost::asio::io_context& loop) const;

 private:
  UpstreamClient(uint64_t timeout_ms, ProxySettings proxies);
  uint64_t timeout_ms_;
  ProxySettings proxies_;
  std::unordered_map<boost::asio::io_context*, std::unique_ptr<CurlShard>> shards_;
};

inline constexpr int32_t INTERNAL_ERROR = -32603;

// true when `name` is one of the ten hop-by-hop names (ASCII case ignored).
bool is_hop_by_hop(std::string_view name);
// 502 with the JSON-RPC error body {"jsonrpc":"2.0","id":null,"error":{...}}.
Reply bad_gateway(std::string_view message);
// The headers sent upstream: without hop-by-hop and mcp-param-* names, values grouped by name.
HeaderMap forwarded_headers(const HeaderMap& incoming);

// Why `url` cannot be relayed to (it does not parse, has no host, or its scheme is not http
// or https), or nothing.
std::optional<std::string> check_upstream_url(const std::string& url);

// Relays one request to `upstream_url` and answers `exchange` with the upstream's reply (or a
// 502). Must run on the exchange's loop thread.
void relay_upstream(const UpstreamClient& client, boost::asio::io_context& loop,
                    const std::string& upstream_url, const std::string& upstream_server,
                    const HeaderMap& headers, std::shared_ptr<const std::string> body,
                    std::shared_ptr<Exchange> exchange);

}  // namespace qv::pep
