#pragma once
// The libcurl client: libcurl's multi interface driven by the Asio loop of each I/O thread, no
// thread per request, answers streamed back as they arrive. It takes what the plain client
// cannot: https, proxies, host names to resolve, and the rest of a redirect chain.
#include "base/expected.h"
#include "pep/http/http_types.h"
#include "pep/limits/server_clock.h"
#include "pep/upstream/upstream_request.h"
#include "pep/upstream/upstream_shared.h"

#include <curl/curl.h>
#include <sys/types.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

namespace qv::pep {

class EasyPool;
class Transfer;

// Sets libcurl up for the process, once; false when it cannot be.
bool curl_ready();

// Owner of a multi handle.
struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

// One multi handle bound to one I/O thread's loop; every call below runs on that thread.
class CurlShard {
 public:
  // `settings` outlives the shard (its owner's).
  CurlShard(boost::asio::io_context& io, const UpstreamSettings& settings);
  ~CurlShard();

  boost::asio::io_context& io() { return io_; }
  const UpstreamSettings& settings() const { return settings_; }
  CURLM* multi() { return multi_.get(); }
  const std::shared_ptr<EasyPool>& easy_pool() const { return easy_pool_; }
  // False when the transfer could not be started (it has answered with its failure).
  bool add(std::shared_ptr<Transfer> t);
  // False when the transfer was no longer under way here.
  bool remove(Transfer* t);
  // Kicks libcurl after a pause was lifted.
  void kick() { action(CURL_SOCKET_TIMEOUT, 0); }
  // Whether the upstream URL can be relayed to, and if not, why.
  const qv::Expected<void, std::string>& url_check(const std::string& url) {
    return url_check_.get(url, check_upstream_url);
  }

  // Sockets come from here so that the loop owns their registration.
  static curl_socket_t open_cb(void* clientp, curlsocktype, struct curl_sockaddr* addr);
  static int close_cb(void* clientp, curl_socket_t fd);

 private:
  // One descriptor as the loop watches it. Releasing never closes: only `close_cb` closes, and
  // only descriptors `open_cb` opened, so the loop never closes a number it no longer owns.
  struct Sock {
    explicit Sock(boost::asio::io_context& io, int fd, bool borrowed)
        : sd(io, fd), fd(fd), borrowed(borrowed) {}
    ~Sock() { sd.release(); }
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    boost::asio::posix::stream_descriptor sd;
    int fd;
    bool borrowed;  // not opened by us (libcurl's internal pipes): never closed here
    ino_t inode = 0;  // of the socket `open_cb` made, to tell it from a later one
    int what = 0;
    bool reading = false, writing = false, closed = false;
  };

  // Stops watching `fd` without closing it.
  void forget(int fd);
  static int socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*);
  static int timer_cb(CURLM*, long timeout_ms, void* userp);
  void arm(const std::shared_ptr<Sock>& s);
  void action(curl_socket_t fd, int ev);
  void drain_messages();
  void set_up_multi();
  // libcurl looks at its idle connections only when a transfer starts: once nothing has run
  // for the idle time, the multi handle and with it every pooled connection is closed.
  void watch_idle();
  void on_idle_timer();

  boost::asio::io_context& io_;
  const UpstreamSettings& settings_;
  MultiHandle multi_{curl_multi_init()};
  boost::asio::steady_timer timer_;
  ServerTimer idle_timer_;
  std::chrono::milliseconds idle_;
  size_t max_idle_;
  bool idle_armed_ = false;
  bool has_pooled_ = false;  // a transfer ended since the multi handle was made
  ServerClock::time_point last_end_;
  bool timer_armed_ = false;
  bool kick_posted_ = false;
  std::chrono::steady_clock::time_point timer_deadline_;
  std::unordered_map<int, std::shared_ptr<Sock>> socks_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> transfers_;
  std::shared_ptr<EasyPool> easy_pool_;
  UrlMemo<qv::Expected<void, std::string>> url_check_;
};

// How libcurl carries on a relay whose first answer, on the plain client, was a redirect.
struct CurlRequestOptions {
  long max_redirects = 10;
  bool get = false;  // a GET without the body instead of the POST
  uint64_t timeout_ms = 0;
};
// Relays `body` with exactly the `forwarded` headers to `url` through `shard`, the loop's
// (null: answered with a 502).
void relay_with_curl(CurlShard* shard, const std::string& url, const std::string& upstream_server,
                     const HeaderMap& forwarded, std::shared_ptr<const std::string> body,
                     std::shared_ptr<Exchange> exchange, const CurlRequestOptions& options,
                     UpstreamSlot slot);

// Relays one request through libcurl as `relay_upstream` does when the plain client does not
// take it: a URL libcurl cannot relay to is answered with a 502 and the reason.
void relay_upstream_with_curl(CurlShard* shard, const std::string& upstream_url,
                              const std::string& upstream_server, const HeaderMap& headers,
                              std::shared_ptr<const std::string> body,
                              std::shared_ptr<Exchange> exchange, UpstreamSlot slot);

}  // namespace qv::pep
