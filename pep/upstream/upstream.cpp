#include "pep/upstream/upstream.h"

#include "base/json_write.h"
#include "base/log.h"
#include "pep/limits/counters.h"
#include "pep/limits/server_clock.h"
#include "pep/upstream/curl_upstream.h"
#include "pep/upstream/plain_upstream.h"
#include "pep/upstream/upstream_request.h"

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>

namespace qv::pep {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 10> kHopByHopHeaders = {
    "connection", "keep-alive",    "proxy-authenticate", "proxy-authorization",
    "te",         "trailers",      "transfer-encoding",  "upgrade",
    "host",       "content-length"};

std::string env_first(const char* a, const char* b) {
  if (const char* v = std::getenv(a); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(b); v != nullptr && *v != '\0') return v;
  return {};
}

}  // namespace

size_t default_max_upstream_requests() {
  static const size_t value = [] {
    rlimit rl{};
    rlim_t files = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) files = rl.rlim_cur;
    if (files == RLIM_INFINITY || files > (rlim_t{1} << 20)) files = rlim_t{1} << 20;
    return std::max<size_t>(16, static_cast<size_t>(files) / 4);
  }();
  return value;
}

size_t max_requests_per_connection(size_t max_requests) {
  return std::max<size_t>(8, max_requests / 8);
}

class RequestLimit {
 public:
  explicit RequestLimit(size_t max)
      : max_(max), per_connection_(max_requests_per_connection(max)) {}
  size_t max() const { return max_; }

  // Which bound a refused request met.
  enum class Refusal { None, Share, Limit, Process };

  // `share` (may be null): the requesting connection's count; `count` is set to the count of
  // the bound met (the connection's, or the requests in flight).
  Refusal take(UpstreamShare* share, size_t& count) {
    if (share != nullptr) {
      count = share->held.fetch_add(1, std::memory_order_relaxed);
      if (count >= per_connection_) {
        share->held.fetch_sub(1, std::memory_order_relaxed);
        return Refusal::Share;
      }
    }
    count = in_flight_.fetch_add(1, std::memory_order_relaxed);
    if (count >= max_) {
      in_flight_.fetch_sub(1, std::memory_order_relaxed);
      if (share != nullptr) share->held.fetch_sub(1, std::memory_order_relaxed);
      return Refusal::Limit;
    }
    count = upstream_requests_in_flight().fetch_add(1, std::memory_order_relaxed);
    if (count >= default_max_upstream_requests()) {
      upstream_requests_in_flight().fetch_sub(1, std::memory_order_relaxed);
      in_flight_.fetch_sub(1, std::memory_order_relaxed);
      if (share != nullptr) share->held.fetch_sub(1, std::memory_order_relaxed);
      return Refusal::Process;
    }
    return Refusal::None;
  }
  void give_back(UpstreamShare* share) {
    if (share != nullptr) share->held.fetch_sub(1, std::memory_order_relaxed);
    in_flight_.fetch_sub(1, std::memory_order_relaxed);
    upstream_requests_in_flight().fetch_sub(1, std::memory_order_relaxed);
  }

  // A flood of refusals gives one warning per interval, with the number refused since the last,
  // and the bound the refusal that gives it met: the connection's share and its count, or the
  // cap and the requests in flight.
  void refused(const std::string& upstream_server, Refusal why, size_t count) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(ServerClock::now().time_since_epoch())
            .count();
    int64_t last = last_warning_ms_.load(std::memory_order_relaxed);
    if (last != kNever && now - last < kWarningIntervalMs) return;
    if (!last_warning_ms_.compare_exchange_strong(last, now)) return;
    const uint64_t n = refused_.exchange(0, std::memory_order_relaxed);
    if (why == Refusal::Share) {
      QV_LOG(log::Level::Warn, kUpstreamTarget,
             {"message", log::DebugText{"upstream request limit reached"}},
             {"event_category", "network"}, {"upstream", upstream_server},
             {"connection_share", static_cast<uint64_t>(per_connection_)},
             {"connection_in_flight", static_cast<uint64_t>(count)}, {"refused", n});
      return;
    }
    const size_t limit = why == Refusal::Limit ? max_ : default_max_upstream_requests();
    QV_LOG(log::Level::Warn, kUpstreamTarget,
           {"message", log::DebugText{"upstream request limit reached"}},
           {"event_category", "network"}, {"upstream", upstream_server},
           {"limit", static_cast<uint64_t>(limit)}, {"in_flight", static_cast<uint64_t>(count)},
           {"refused", n});
  }

 private:
  static constexpr int64_t kNever = INT64_MIN;
  static constexpr int64_t kWarningIntervalMs = 10000;
  const size_t max_;
  const size_t per_connection_;
  std::atomic<size_t> in_flight_{0};
  std::atomic<int64_t> last_warning_ms_{kNever};
  std::atomic<uint64_t> refused_{0};
};

void UpstreamSlot::reset() {
  if (auto limit = std::move(limit_)) limit->give_back(share_.get());
  share_.reset();
}

bool is_hop_by_hop(std::string_view name) {
  // Every request and reply header passes here: the length rules out most names at once.
  constexpr auto lengths = [] {
    uint32_t mask = 0;
    for (auto h : kHopByHopHeaders) mask |= uint32_t{1} << h.size();
    return mask;
  }();
  if (name.size() >= 32 || ((lengths >> name.size()) & 1) == 0) return false;
  for (auto h : kHopByHopHeaders) {
    if (ascii_iequals(name, h)) return true;
  }
  return false;
}

Reply bad_gateway(std::string_view message) {
  Reply r;
  r.status = 502;
  r.headers.add("content-type", "application/json");
  r.body = "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32603,\"message\":";
  json::write_string(r.body, message);
  r.body += "}}";
  return r;
}

HeaderMap forwarded_headers(const HeaderMap& incoming) {
  HeaderMap out;
  for_each_forwarded(incoming,
                     [&](const std::string& name, const std::string& value) { out.add(name, value); });
  return out;
}

ProxySettings ProxySettings::from_environment() {
  ProxySettings p;
  const std::string all = env_first("ALL_PROXY", "all_proxy");
  p.http = env_first("HTTP_PROXY", "http_proxy");
  if (p.http.empty()) p.http = all;
  p.https = env_first("HTTPS_PROXY", "https_proxy");
  if (p.https.empty()) p.https = all;
  p.no_proxy = env_first("NO_PROXY", "no_proxy");
  return p;
}

// ---- UpstreamClient -------------------------------------------------------------------------

Expected<std::shared_ptr<UpstreamClient>, std::string> UpstreamClient::build(
    uint64_t timeout_ms, const UpstreamOptions& options) {
  if (!curl_ready()) return unexpected(std::string("builder error"));
  return std::shared_ptr<UpstreamClient>(
      new UpstreamClient(timeout_ms, ProxySettings::from_environment(), options));
}

UpstreamClient::UpstreamClient(uint64_t timeout_ms, ProxySettings proxies,
                               const UpstreamOptions& options)
    : timeout_ms_(timeout_ms),
      proxies_(std::move(proxies)),
      options_(options),
      limit_(std::make_shared<RequestLimit>(
          options.max_requests > 0 ? options.max_requests : default_max_upstream_requests())) {}

UpstreamClient::~UpstreamClient() = default;

UpstreamSlot UpstreamClient::try_acquire(const std::string& upstream_server,
                                         const Exchange& exchange) const {
  std::shared_ptr<UpstreamShare> share = exchange.upstream_share();
  size_t count = 0;
  const RequestLimit::Refusal why = limit_->take(share.get(), count);
  if (why == RequestLimit::Refusal::None) return UpstreamSlot(limit_, std::move(share));
  limit_->refused(upstream_server, why, count);
  return UpstreamSlot();
}

size_t UpstreamClient::max_requests() const {
  return limit_->max();
}

void UpstreamClient::attach(const std::vector<asio::io_context*>& loops) {
  // The pools together keep no more idle connections than may be in flight.
  max_idle_per_loop_ = std::max<size_t>(1, limit_->max() / std::max<size_t>(1, loops.size()));
  for (auto* loop : loops) {
    shards_[loop] = std::make_unique<CurlShard>(*loop, options_.idle, max_idle_per_loop_);
    if (options_.plain_http) plain_shards_[loop] = std::make_unique<PlainShard>(*this, *loop);
  }
}

void UpstreamClient::detach() {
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

qv::Expected<void, std::string> check_upstream_url(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u) return qv::unexpected(std::string("out of memory"));
  // No scheme guessing: a URL without one is refused rather than sent over http.
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return qv::unexpected("invalid upstream URL: " + std::string(curl_url_strerror(rc)));
  }
  const std::string scheme = ascii_lower(url_part(u.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https") {
    return qv::unexpected(std::string("invalid upstream URL: the scheme is not http or https"));
  }
  const auto host = url_part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return qv::unexpected(std::string("invalid upstream URL: no host"));
  return {};
}

void relay_upstream(const UpstreamClient& client, asio::io_context& loop,
                    const std::string& upstream_url, const std::string& upstream_server,
                    const HeaderMap& headers, std::shared_ptr<const std::string> body,
                    std::shared_ptr<Exchange> exchange, UpstreamSlot slot) {
  if (PlainShard* plain = client.plain_shard_for(loop)) {
    if (plain->relay(upstream_url, upstream_server, headers, body, exchange, slot)) return;
  }
  relay_upstream_with_curl(client, loop, upstream_url, upstream_server, headers, std::move(body),
                           std::move(exchange), std::move(slot));
}

}  // namespace qv::pep
