/*
 * Builds the upstream client and sends each relayed request to one of the per-loop shards. `build`
 * refuses when libcurl is not ready. The constructor then fixes the settings and the request limit
 * that every shard shares. `attach` must create the shards before any relay: a libcurl shard for
 * each loop, plus a plain shard beside it when plain HTTP is on. `relay_upstream` offers each
 * request to its loop's plain shard first and gives anything it declines to libcurl.
 */
#include "pep/upstream/upstream.h"

#include "pep/upstream/curl_upstream.h"
#include "pep/upstream/plain_upstream.h"

#include <algorithm>

namespace qv::pep {

namespace asio = boost::asio;

// ---- UpstreamClient -------------------------------------------------------------------------

Expected<std::shared_ptr<UpstreamClient>, std::string> UpstreamClient::build(
    uint64_t timeout_ms, const UpstreamOptions& options) {
  if (!curl_ready()) return unexpected(std::string("builder error"));
  return std::shared_ptr<UpstreamClient>(
      new UpstreamClient(timeout_ms, ProxySettings::from_environment(), options));
}

UpstreamClient::UpstreamClient(uint64_t timeout_ms, ProxySettings proxies,
                               const UpstreamOptions& options)
    : plain_http_(options.plain_http),
      limit_(std::make_shared<RequestLimit>(
          options.max_requests > 0 ? options.max_requests : default_max_upstream_requests())) {
  settings_.timeout_ms = timeout_ms;
  settings_.proxies = std::move(proxies);
  settings_.idle = options.idle;
}

UpstreamClient::~UpstreamClient() = default;

UpstreamSlot UpstreamClient::try_acquire(const std::string& upstream_server,
                                         const Exchange& exchange) const {
  return limit_->acquire(upstream_server, exchange);
}

size_t UpstreamClient::max_requests() const {
  return limit_->max();
}

void UpstreamClient::attach(const std::vector<asio::io_context*>& loops) {
  // The pools together keep no more idle connections than may be in flight.
  settings_.max_idle_per_loop =
      std::max<size_t>(1, limit_->max() / std::max<size_t>(1, loops.size()));
  for (auto* loop : loops) {
    auto curl = std::make_unique<CurlShard>(*loop, settings_);
    // The plain shard is given a reference to the same loop's libcurl shard, so it is created
    // after it.
    if (plain_http_) plain_shards_[loop] = std::make_unique<PlainShard>(settings_, *loop, *curl);
    shards_[loop] = std::move(curl);
  }
}

void UpstreamClient::detach() {
  // Plain shards are cleared first because each one refers to its loop's libcurl shard.
  plain_shards_.clear();
  shards_.clear();
}

PlainShard* UpstreamClient::plain_shard_for(asio::io_context& loop) const {
  auto it = plain_shards_.find(&loop);
  return it == plain_shards_.end() ? nullptr : it->second.get();
}

CurlShard* UpstreamClient::shard_for(asio::io_context& loop) const {
  auto it = shards_.find(&loop);
  return it == shards_.end() ? nullptr : it->second.get();
}

void relay_upstream(const UpstreamClient& client, asio::io_context& loop,
                    const std::string& upstream_url, const std::string& upstream_server,
                    const HeaderMap& headers, std::shared_ptr<const std::string> body,
                    std::shared_ptr<Exchange> exchange, UpstreamSlot slot) {
  // The plain shard is null when plain HTTP is off or the loop was never attached. A false return
  // means the plain client did not take the request.
  if (PlainShard* plain = client.plain_shard_for(loop)) {
    if (plain->relay(upstream_url, upstream_server, headers, body, exchange, slot)) return;
  }
  // Everything the plain client does not take goes through libcurl.
  relay_upstream_with_curl(client.shard_for(loop), upstream_url, upstream_server, headers,
                           std::move(body), std::move(exchange), std::move(slot));
}

}  // namespace qv::pep
