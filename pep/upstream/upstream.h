#pragma once
// The upstream client as the route sees it: the request limit's slots, and the relay that
// chooses for each request between the two clients it owns a shard of per loop, the plain one
// (plain_upstream.h) where it can and libcurl (curl_upstream.h) for the rest. Both build on
// upstream_shared.h and neither includes this file.
#include "base/expected.h"
#include "pep/http/http_types.h"
#include "pep/upstream/upstream_shared.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv::pep {

class CurlShard;
class PlainShard;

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
  const UpstreamSettings& settings() const { return settings_; }

  // Gives every I/O thread's loop its own multi handle; called before serving starts.
  void attach(const std::vector<boost::asio::io_context*>& loops);
  // Releases every transfer and multi handle; each loop must have stopped.
  void detach();

  CurlShard* shard_for(boost::asio::io_context& loop) const;
  // Null when every request goes through libcurl.
  PlainShard* plain_shard_for(boost::asio::io_context& loop) const;

 private:
  UpstreamClient(uint64_t timeout_ms, ProxySettings proxies, const UpstreamOptions& options);
  UpstreamSettings settings_;  // the shards hold it by reference
  bool plain_http_;
  std::shared_ptr<RequestLimit> limit_;
  std::unordered_map<boost::asio::io_context*, std::unique_ptr<CurlShard>> shards_;
  std::unordered_map<boost::asio::io_context*, std::unique_ptr<PlainShard>> plain_shards_;
};

// Relays one request to `upstream_url` and answers `exchange` with the upstream's reply (or a
// 502). `slot` (from `try_acquire`) is held until the upstream exchange ends. Must run on the
// exchange's loop thread.
void relay_upstream(const UpstreamClient& client, boost::asio::io_context& loop,
                    const std::string& upstream_url, const std::string& upstream_server,
                    const HeaderMap& headers, std::shared_ptr<const std::string> body,
                    std::shared_ptr<Exchange> exchange, UpstreamSlot slot);

}  // namespace qv::pep
