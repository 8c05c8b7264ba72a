/*
 * Provides what both upstream clients share: the request limit and its slots, hop-by-hop header
 * filtering, the 502 reply, and proxy settings read from the environment. `RequestLimit::acquire`
 * charges a request to three counters in turn: the connection's share, this limit's in-flight
 * count, and the process-wide count. When a later counter is full, the earlier charges are undone.
 * The returned `UpstreamSlot` gives all three back on `reset`. Refusals are tallied and reported
 * in a rate-limited warning that says how many were refused since the previous warning.
 */
#include "pep/upstream/upstream_shared.h"

#include "base/json_write.h"
#include "base/log.h"
#include "pep/limits/counters.h"
#include "pep/limits/server_clock.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace qv::pep {

namespace {

// The names are lowercase and matched case-insensitively. Host and content-length are treated as
// hop-by-hop as well.
constexpr std::array<std::string_view, 10> kHopByHopHeaders = {
    "connection", "keep-alive",    "proxy-authenticate", "proxy-authorization",
    "te",         "trailers",      "transfer-encoding",  "upgrade",
    "host",       "content-length"};

// The upper-case variable wins. A variable that is set but empty counts as unset.
std::string env_first(const char* a, const char* b) {
  if (const char* v = std::getenv(a); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(b); v != nullptr && *v != '\0') return v;
  return {};
}

}  // namespace

size_t default_max_upstream_requests() {
  // This is computed once per process, with 1024 as the fallback if getrlimit fails. A soft limit
  // of 1024 gives 256; an unlimited one, or one above 2^20, is capped at 2^20 and gives 262144;
  // anything below 64 still gives 16.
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
  // For example, 100 gives 12, and 40 gives the floor of 8.
  return std::max<size_t>(8, max_requests / 8);
}

RequestLimit::RequestLimit(size_t max)
    : max_(max), per_connection_(max_requests_per_connection(max)) {}

UpstreamSlot RequestLimit::acquire(const std::string& upstream_server, const Exchange& exchange) {
  std::shared_ptr<UpstreamShare> share = exchange.upstream_share();
  size_t count = 0;
  const Refusal why = take(share.get(), count);
  if (why == Refusal::None) return UpstreamSlot(shared_from_this(), std::move(share));
  refused(upstream_server, why, count);
  return UpstreamSlot();
}

RequestLimit::Refusal RequestLimit::take(UpstreamShare* share, size_t& count) {
  if (share != nullptr) {
    // `fetch_add` returns the earlier value, so with a share of 8 the ninth request sees 8 and is
    // undone.
    count = share->held.fetch_add(1, std::memory_order_relaxed);
    if (count >= per_connection_) {
      share->held.fetch_sub(1, std::memory_order_relaxed);
      return Refusal::Share;
    }
  }
  count = in_flight_.fetch_add(1, std::memory_order_relaxed);
  // Add-then-check can push the counter past `max_` for a moment, but only a caller that saw a
  // count below `max_` keeps its charge.
  if (count >= max_) {
    in_flight_.fetch_sub(1, std::memory_order_relaxed);
    if (share != nullptr) share->held.fetch_sub(1, std::memory_order_relaxed);
    return Refusal::Limit;
  }
  count = upstream_requests_in_flight().fetch_add(1, std::memory_order_relaxed);
  // This counter is shared by every `RequestLimit` and is checked against the process default, not
  // against `max_`.
  if (count >= default_max_upstream_requests()) {
    upstream_requests_in_flight().fetch_sub(1, std::memory_order_relaxed);
    in_flight_.fetch_sub(1, std::memory_order_relaxed);
    if (share != nullptr) share->held.fetch_sub(1, std::memory_order_relaxed);
    return Refusal::Process;
  }
  return Refusal::None;
}

void RequestLimit::give_back(UpstreamShare* share) {
  if (share != nullptr) share->held.fetch_sub(1, std::memory_order_relaxed);
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  // This must mirror the three increments that a successful `take` made.
  upstream_requests_in_flight().fetch_sub(1, std::memory_order_relaxed);
}

void RequestLimit::refused(const std::string& upstream_server, Refusal why, size_t count) {
  refused_.fetch_add(1, std::memory_order_relaxed);
  // Refusals between warnings accumulate; `exchange(0)` reports them and starts the tally again.
  if (!warning_.due(std::chrono::milliseconds(kWarningIntervalMs))) return;
  const uint64_t n = refused_.exchange(0, std::memory_order_relaxed);
  if (why == Refusal::Share) {
    QV_LOG(log::Level::Warn, kUpstreamTarget,
           {"message", log::DebugText{"upstream request limit reached"}},
           {"event_category", "network"}, {"upstream", upstream_server},
           {"connection_share", static_cast<uint64_t>(per_connection_)},
           {"connection_in_flight", static_cast<uint64_t>(count)}, {"refused", n});
    return;
  }
  // `count` is the value that failed the check, reported next to the limit it hit.
  const size_t limit = why == Refusal::Limit ? max_ : default_max_upstream_requests();
  QV_LOG(log::Level::Warn, kUpstreamTarget,
         {"message", log::DebugText{"upstream request limit reached"}},
         {"event_category", "network"}, {"upstream", upstream_server},
         {"limit", static_cast<uint64_t>(limit)}, {"in_flight", static_cast<uint64_t>(count)},
         {"refused", n});
}

void UpstreamSlot::reset() {
  // `limit_` is moved out, so a second reset gives nothing back twice.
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
  // Lengths of 32 or more would shift past the 32-bit mask, so they are rejected first.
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
  // The body is a JSON-RPC internal error (-32603) with a null id. `write_string` quotes and
  // escapes the message.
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
  // `ALL_PROXY` fills in for either scheme when that scheme's own variable is unset.
  if (p.http.empty()) p.http = all;
  p.https = env_first("HTTPS_PROXY", "https_proxy");
  if (p.https.empty()) p.https = all;
  p.no_proxy = env_first("NO_PROXY", "no_proxy");
  return p;
}

}  // namespace qv::pep
