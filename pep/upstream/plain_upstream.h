#pragma once
// The upstream client for plain-http upstreams that need none of libcurl's extras: HTTP/1.1 on
// the I/O thread's own loop, keep-alive connections pooled per loop, answers streamed back as
// they arrive. An upstream URL with https, a proxy or a host name to resolve stays with
// libcurl, and so does the rest of a redirect chain: this client hands it to the loop's
// libcurl shard, the one way the two clients meet.
#include "pep/http/http_types.h"
#include "pep/limits/server_clock.h"
#include "pep/upstream/upstream_request.h"
#include "pep/upstream/upstream_shared.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::pep {

class CurlShard;
class PlainConn;

// What the plain client needs of an upstream URL, worked out once per URL.
struct PlainTarget {
  std::string scheme_host_port;  // "http://host:port" in lower case, to tell a cross-host redirect
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // tried in order
  std::string request_line;  // "POST /path?query HTTP/1.1\r\nHost: ...\r\n"
  std::string basic;         // "Basic ..." from the URL's user part, or empty
  std::string url;
};

// The plain client's reading of `url`, or nothing when the request must go through libcurl
// (`http_proxy` is the proxy that applies to http URLs).
std::optional<PlainTarget> plain_target(const std::string& url, const std::string& http_proxy);

// The absolute URL a redirect's `location` points to from `base`, or nothing.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location);
// "http://host:port" of an absolute http(s) URL in lower case, or nothing.
std::optional<std::string> scheme_host_port(const std::string& url);

// One loop's plain client: its idle connections and the target of the URL it last saw.
class PlainShard {
 public:
  // `settings` and `curl` (the loop's libcurl shard, for the rest of a redirect chain) outlive
  // the shard.
  PlainShard(const UpstreamSettings& settings, boost::asio::io_context& io, CurlShard& curl);
  ~PlainShard();
  PlainShard(const PlainShard&) = delete;
  PlainShard& operator=(const PlainShard&) = delete;

  // Relays over a pooled connection and returns true (the request holds `slot` from then on),
  // or returns false with nothing done when `url` is not for this client. Runs on the loop's
  // thread.
  bool relay(const std::string& url, const std::string& upstream_server, const HeaderMap& headers,
             std::shared_ptr<const std::string> body, std::shared_ptr<Exchange>& exchange,
             UpstreamSlot& slot);

  const UpstreamSettings& settings() const { return settings_; }
  boost::asio::io_context& io() { return io_; }
  CurlShard& curl() { return curl_; }
  // An idle connection that still looks usable, or null.
  std::shared_ptr<PlainConn> take_idle();
  void give_back(std::shared_ptr<PlainConn> conn);
  void forget(PlainConn* conn);

 private:
  // Closes the connections idle for the idle limit, oldest first, and waits for the next.
  void sweep_idle();
  void arm_sweep(ServerClock::time_point at);

  const UpstreamSettings& settings_;
  boost::asio::io_context& io_;
  CurlShard& curl_;
  // The target of the upstream URL, null when that URL is for libcurl.
  UrlMemo<std::shared_ptr<const PlainTarget>> target_;
  std::vector<std::shared_ptr<PlainConn>> idle_;  // the oldest first
  ServerTimer sweep_timer_;
  bool sweep_armed_ = false;
};

}  // namespace qv::pep
