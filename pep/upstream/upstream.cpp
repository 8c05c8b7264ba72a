#include "pep/upstream/upstream.h"

#include "base/json_write.h"
#include "base/log.h"
#include "pep/upstream/plain_upstream.h"
#include "pep/limits/server_clock.h"
#include "pep/upstream/upstream_request.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdlib>
#include <mutex>

namespace qv::pep {

extern const unsigned char kCaBundle[];
extern const std::size_t kCaBundleSize;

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

std::once_flag g_curl_init;
bool g_curl_ok = false;

// The embedded roots as one OpenSSL store, built once and shared by reference.
X509_STORE* embedded_store() {
  static X509_STORE* store = [] {
    X509_STORE* st = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(kCaBundle, static_cast<int>(kCaBundleSize));
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr) X509_STORE_add_cert(st, info->x509);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    BIO_free(bio);
    return st;
  }();
  return store;
}

// Owners of libcurl's handles.
struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyCleanup {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// libcurl counts a connection's idle age in whole seconds.
long max_age_seconds(std::chrono::milliseconds idle) {
  return std::max<long>(1, static_cast<long>((idle.count() + 999) / 1000));
}

CURLcode install_embedded_roots(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), embedded_store());
  return CURLE_OK;
}

// Upstream requests in flight in the whole process: the descriptors are the process's.
std::atomic<size_t> g_in_flight{0};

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
    count = g_in_flight.fetch_add(1, std::memory_order_relaxed);
    if (count >= default_max_upstream_requests()) {
      g_in_flight.fetch_sub(1, std::memory_order_relaxed);
      in_flight_.fetch_sub(1, std::memory_order_relaxed);
      if (share != nullptr) share->held.fetch_sub(1, std::memory_order_relaxed);
      return Refusal::Process;
    }
    return Refusal::None;
  }
  void give_back(UpstreamShare* share) {
    if (share != nullptr) share->held.fetch_sub(1, std::memory_order_relaxed);
    in_flight_.fetch_sub(1, std::memory_order_relaxed);
    g_in_flight.fetch_sub(1, std::memory_order_relaxed);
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

class Transfer;

// Easy handles are costly to create (each allocates its buffers); finished ones are reset and
// kept for the next request of the same loop.
class EasyPool {
 public:
  EasyHandle take() {
    if (free_.empty()) return EasyHandle(curl_easy_init());
    EasyHandle e = std::move(free_.back());
    free_.pop_back();
    return e;
  }
  void give_back(EasyHandle e) {
    if (free_.size() >= 1024) return;
    curl_easy_reset(e.get());
    free_.push_back(std::move(e));
  }

 private:
  std::vector<EasyHandle> free_;
};

// One multi handle bound to one I/O thread's loop; every call below runs on that thread.
class CurlShard {
 public:
  CurlShard(asio::io_context& io, std::chrono::milliseconds idle, size_t max_idle)
      : io_(io), timer_(io), idle_timer_(io), idle_(idle), max_idle_(max_idle) {
    set_up_multi();
  }
  ~CurlShard();

  asio::io_context& io() { return io_; }
  CURLM* multi() { return multi_.get(); }
  const std::shared_ptr<EasyPool>& easy_pool() const { return easy_pool_; }
  void add(std::shared_ptr<Transfer> t);
  void remove(Transfer* t);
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
    explicit Sock(asio::io_context& io, int fd, bool borrowed)
        : sd(io, fd), fd(fd), borrowed(borrowed) {}
    ~Sock() { sd.release(); }
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    asio::posix::stream_descriptor sd;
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

  asio::io_context& io_;
  MultiHandle multi_{curl_multi_init()};
  asio::steady_timer timer_;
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
  std::shared_ptr<EasyPool> easy_pool_ = std::make_shared<EasyPool>();
  UrlMemo<qv::Expected<void, std::string>> url_check_;
};

// One relayed request over libcurl: the easy handle and the upstream's head; the body, failures
// and cancellation are the core's.
class Transfer : public UpstreamRequest {
 public:
  Transfer(CurlShard& shard, std::string upstream_server, std::shared_ptr<Exchange> exchange,
           std::shared_ptr<const std::string> body, uint64_t timeout_ms, UpstreamSlot slot = {})
      : UpstreamRequest(std::move(upstream_server), std::move(exchange), std::move(body),
                        timeout_ms, std::move(slot)),
        shard_(shard),
        easy_pool_(shard.easy_pool()) {}
  ~Transfer() override {
    if (easy_) easy_pool_->give_back(std::move(easy_));
  }

  // Fails with the text the client is answered with when no easy handle can be had.
  qv::Expected<void, std::string> setup(const UpstreamClient& client, const std::string& url,
                                        const HeaderMap& headers,
                                        const CurlRequestOptions& options);
  CURL* easy() const { return easy_.get(); }
  void release_slot() { slot_.reset(); }
  void on_done(CURLcode code);

  void resume() override;

 private:
  void hold_back() override { want_pause_ = true; }
  void on_cancel() override;

  static size_t header_cb(char* data, size_t size, size_t n, void* userp);
  static size_t write_cb(char* data, size_t size, size_t n, void* userp);
  void on_header_line(std::string_view line);
  void append_header(const char* line) {
    curl_slist* grown = curl_slist_append(header_list_.get(), line);
    // On failure the list is unchanged and still owned.
    if (grown != nullptr) {
      (void)header_list_.release();
      header_list_.reset(grown);
    }
  }
  void deliver_head();

  CurlShard& shard_;
  std::shared_ptr<EasyPool> easy_pool_;  // outlives the shard when a transfer is released late
  EasyHandle easy_;
  HeaderList header_list_;
  char errbuf_[CURL_ERROR_SIZE] = {};

  int status_ = 0;
  HeaderMap resp_headers_;
  bool has_location_ = false;
  bool want_pause_ = false;
};

// ---- CurlShard ----------------------------------------------------------------------------

void CurlShard::set_up_multi() {
  CURLM* m = multi_.get();
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &CurlShard::socket_cb);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &CurlShard::timer_cb);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(max_idle_));
}

void CurlShard::watch_idle() {
  last_end_ = ServerClock::now();
  has_pooled_ = true;
  if (idle_armed_) return;
  idle_armed_ = true;
  idle_timer_.expires_at(last_end_ + idle_);
  idle_timer_.async_wait([this](const boost::system::error_code& ec) {
    idle_armed_ = false;
    if (!ec) on_idle_timer();
  });
}

void CurlShard::on_idle_timer() {
  if (!has_pooled_) return;
  const auto now = ServerClock::now();
  // Transfers under way: libcurl closes connections idle longer than the limit when the next
  // transfer starts (CURLOPT_MAXAGE_CONN); look again later.
  if (!transfers_.empty() || now < last_end_ + idle_) {
    idle_armed_ = true;
    idle_timer_.expires_at(std::max(now, last_end_) + idle_);
    idle_timer_.async_wait([this](const boost::system::error_code& ec) {
      idle_armed_ = false;
      if (!ec) on_idle_timer();
    });
    return;
  }
  has_pooled_ = false;
  multi_.reset();  // closes the cached connections through close_cb
  multi_.reset(curl_multi_init());
  set_up_multi();
}

CurlShard::~CurlShard() {
  idle_timer_.cancel();
  timer_.cancel();
  for (auto& [ptr, t] : transfers_) curl_multi_remove_handle(multi_.get(), t->easy());
  transfers_.clear();
  multi_.reset();  // closes the cached connections through close_cb
  // What is left was closed by libcurl itself or is libcurl's own: watched no longer, never
  // closed here.
  while (!socks_.empty()) forget(socks_.begin()->first);
}

void CurlShard::forget(int fd) {
  auto it = socks_.find(fd);
  if (it == socks_.end()) return;
  auto s = std::move(it->second);
  socks_.erase(it);
  s->closed = true;
  s->what = 0;
  s->sd.release();
}

curl_socket_t CurlShard::open_cb(void* clientp, curlsocktype, struct curl_sockaddr* addr) {
  auto* self = static_cast<CurlShard*>(clientp);
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  // libcurl closes some sockets without the close callback (a transfer removed while it
  // connects): an entry under this number is then a closed socket's. Its registration goes
  // before the new socket's is made, never after.
  self->forget(fd);
  try {
    auto sock = std::make_shared<Sock>(self->io_, fd, false);
    struct stat st {};
    if (::fstat(fd, &st) == 0) sock->inode = st.st_ino;
    self->socks_.emplace(fd, std::move(sock));
  } catch (...) {
    self->forget(fd);
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int CurlShard::close_cb(void* clientp, curl_socket_t fd) {
  auto* self = static_cast<CurlShard*>(clientp);
  self->forget(fd);
  return ::close(fd);
}

int CurlShard::socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<CurlShard*>(userp);
  auto it = self->socks_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == self->socks_.end()) return 0;
    auto s = it->second;
    s->what = 0;
    if (s->borrowed) {
      self->forget(fd);
    } else {
      boost::system::error_code ec;
      s->sd.cancel(ec);
    }
    return 0;
  }
  if (it != self->socks_.end() && !it->second->borrowed) {
    // A socket libcurl closed without the callback may have left its number to one of
    // libcurl's own descriptors: that one is watched afresh.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_ino != it->second->inode) {
      self->forget(fd);
      it = self->socks_.end();
    }
  }
  std::shared_ptr<Sock> s;
  if (it == self->socks_.end()) {
    s = std::make_shared<Sock>(self->io_, fd, true);
    self->socks_[fd] = s;
  } else {
    s = it->second;
  }
  s->what = what;
  self->arm(s);
  return 0;
}

void CurlShard::arm(const std::shared_ptr<Sock>& s) {
  if (s->closed) return;
  if ((s->what & CURL_POLL_IN) && !s->reading) {
    s->reading = true;
    s->sd.async_wait(asio::posix::descriptor_base::wait_read,
                     [this, s](const boost::system::error_code& ec) {
                       s->reading = false;
                       if (s->closed) return;
                       if (!ec && (s->what & CURL_POLL_IN)) action(s->fd, CURL_CSELECT_IN);
                       arm(s);
                     });
  }
  if ((s->what & CURL_POLL_OUT) && !s->writing) {
    s->writing = true;
    s->sd.async_wait(asio::posix::descriptor_base::wait_write,
                     [this, s](const boost::system::error_code& ec) {
                       s->writing = false;
                       if (s->closed) return;
                       if (!ec && (s->what & CURL_POLL_OUT)) action(s->fd, CURL_CSELECT_OUT);
                       arm(s);
                     });
  }
}

// Re-arming the timer costs a system call, and libcurl moves its deadline on nearly every
// call; so the timer only ever moves earlier. Firing early is harmless: libcurl then reports
// its real deadline again.
int CurlShard::timer_cb(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<CurlShard*>(userp);
  if (timeout_ms < 0) return 0;
  if (timeout_ms == 0) {
    if (!self->kick_posted_) {
      self->kick_posted_ = true;
      asio::post(self->io_, [self] {
        self->kick_posted_ = false;
        self->action(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (self->timer_armed_ && self->timer_deadline_ <= deadline) return 0;
  self->timer_armed_ = true;
  self->timer_deadline_ = deadline;
  self->timer_.expires_at(deadline);
  self->timer_.async_wait([self](const boost::system::error_code& ec) {
    if (ec) return;  // replaced by an earlier deadline, or shut down
    self->timer_armed_ = false;
    self->action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void CurlShard::action(curl_socket_t fd, int ev) {
  int running = 0;
  curl_multi_socket_action(multi_.get(), fd, ev, &running);
  drain_messages();
}

void CurlShard::drain_messages() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
    const CURLcode code = msg->data.result;
    auto it = transfers_.find(raw);
    if (it == transfers_.end()) continue;
    auto keep = it->second;
    curl_multi_remove_handle(multi_.get(), keep->easy());
    transfers_.erase(it);
    keep->on_done(code);
    watch_idle();
  }
}

void CurlShard::add(std::shared_ptr<Transfer> t) {
  Transfer* raw = t.get();
  transfers_[raw] = std::move(t);
  if (curl_multi_add_handle(multi_.get(), raw->easy()) != CURLM_OK) {
    auto keep = transfers_[raw];
    transfers_.erase(raw);
    keep->report_failure("failed to start the upstream request");
  }
}

void CurlShard::remove(Transfer* t) {
  auto it = transfers_.find(t);
  if (it == transfers_.end()) return;
  auto keep = it->second;
  transfers_.erase(it);
  curl_multi_remove_handle(multi_.get(), keep->easy());
  keep->release_slot();
  watch_idle();
}

// ---- Transfer -----------------------------------------------------------------------------

qv::Expected<void, std::string> Transfer::setup(const UpstreamClient& client,
                                                const std::string& url, const HeaderMap& headers,
                                                const CurlRequestOptions& options) {
  easy_ = easy_pool_->take();
  if (!easy_) return qv::unexpected(std::string("failed to create the upstream request"));
  CURL* e = easy_.get();
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlShard::open_cb);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &shard_);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &CurlShard::close_cb);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &shard_);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, max_age_seconds(client.idle_limit()));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
  // A proxy tunnel's own answer is not the upstream's head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Trust only the embedded public roots, never the system store. libcurl copies and compares
  // a CA blob on every transfer, so a plain-HTTP upstream gets the same roots through a shared
  // store instead, used only if it redirects to HTTPS.
  const auto& px = client.proxies();
  const bool https =
      url.size() >= 8 && ascii_iequals(std::string_view(url).substr(0, 8), "https://");
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  if (https) {
    curl_blob ca{const_cast<unsigned char*>(kCaBundle), kCaBundleSize, CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
  } else {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &install_embedded_roots);
  }
  // Proxies come from our own reading of the environment (libcurl ignores HTTP_PROXY).
  curl_easy_setopt(e, CURLOPT_PROXY, (https ? px.https : px.http).c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, px.no_proxy.c_str());
  const long timeout = static_cast<long>(timeout_ms_);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout);

  bool has_content_type = false, has_expect = false;
  std::string line;
  for (const auto& [name, value] : headers.entries()) {
    if (name == "content-type") has_content_type = true;
    if (name == "expect") has_expect = true;
    line.assign(name);
    if (value.empty()) {
      line.push_back(';');  // libcurl's form for a header with an empty value
    } else {
      line.append(": ");
      line.append(value);
    }
    append_header(line.c_str());
  }
  // libcurl would add these on its own; the upstream must see only what the client sent.
  if (!has_content_type) append_header("Content-Type:");
  if (!has_expect) append_header("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_.get());

  if (options.get) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_->data());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  return {};
}

size_t Transfer::header_cb(char* data, size_t size, size_t n, void* userp) {
  auto* self = static_cast<Transfer*>(userp);
  if (self->cancelled_) return 0;
  self->on_header_line(std::string_view(data, size * n));
  return size * n;
}

void Transfer::on_header_line(std::string_view line) {
  if (head_delivered_) return;  // trailers are dropped
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    resp_headers_ = HeaderMap();
    has_location_ = false;
    status_ = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0, digits = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
        if (++digits > 3) break;
      }
      status_ = digits == 3 ? code : 0;
    }
    return;
  }
  if (line.empty()) {
    // The end of one head: informational heads and redirects libcurl follows are not final.
    if (status_ >= 100 && status_ < 200) return;
    if (status_ >= 300 && status_ < 400 && status_ != 304 && has_location_) return;
    deliver_head();
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (ascii_iequals(name, "location")) has_location_ = true;
  resp_headers_.add(name, value);
}

size_t Transfer::write_cb(char* data, size_t size, size_t n, void* userp) {
  auto* self = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  if (self->cancelled_) return 0;
  if (!self->head_delivered_) self->deliver_head();
  if (self->cancelled_) return 0;
  if (self->want_pause_) {
    self->want_pause_ = false;
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // What is taken is held until the client has it: one chunk past a refusal, then libcurl keeps
  // the rest in the socket.
  if (!self->pass_on(std::string_view(data, len))) self->want_pause_ = true;
  return len;
}

void Transfer::deliver_head() {
  if (head_delivered_) return;
  Reply r;
  r.status = (status_ >= 100 && status_ <= 999) ? static_cast<uint16_t>(status_) : 502;
  for (const auto& [name, value] : resp_headers_.entries()) {
    if (!is_hop_by_hop(name)) r.headers.add(name, value);
  }
  respond_head(std::move(r));
}

void Transfer::on_done(CURLcode code) {
  slot_.reset();
  if (cancelled_) return;
  if (!head_delivered_) {
    if (code != CURLE_OK) {
      report_failure(errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(code));
      return;
    }
    deliver_head();
  }
  end_body(code == CURLE_OK);
}

void Transfer::resume() {
  want_pause_ = false;
  if (!paused_ || cancelled_ || done_) return;
  paused_ = false;
  // Unpausing may deliver buffered data at once; do it from the loop, not from the sink's call.
  asio::post(shard_.io(), [self = shared_as<Transfer>()] {
    if (self->cancelled_ || self->done_ || self->paused_) return;
    curl_easy_pause(self->easy_.get(), CURLPAUSE_CONT);
    self->shard_.kick();
  });
}

void Transfer::on_cancel() {
  asio::post(shard_.io(), [self = shared_as<Transfer>()] { self->shard_.remove(self.get()); });
}

// ---- UpstreamClient -------------------------------------------------------------------------

Expected<std::shared_ptr<UpstreamClient>, std::string> UpstreamClient::build(
    uint64_t timeout_ms, const UpstreamOptions& options) {
  std::call_once(g_curl_init,
                 [] { g_curl_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!g_curl_ok) return unexpected(std::string("builder error"));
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

void relay_with_curl(const UpstreamClient& client, asio::io_context& loop, const std::string& url,
                     const std::string& upstream_server, const HeaderMap& forwarded,
                     std::shared_ptr<const std::string> body, std::shared_ptr<Exchange> exchange,
                     const CurlRequestOptions& options, UpstreamSlot slot) {
  CurlShard* shard = client.shard_for(loop);
  if (shard == nullptr) {
    exchange->respond(bad_gateway("upstream MCP server unavailable"));
    return;
  }
  auto transfer = std::make_shared<Transfer>(*shard, upstream_server, exchange, std::move(body),
                                             options.timeout_ms, std::move(slot));
  if (auto ready = transfer->setup(client, url, forwarded, options); !ready) {
    transfer->report_failure(ready.error());
    return;
  }
  transfer->cancel_when_gone(*exchange);
  if (transfer->expired_at_start()) return;
  shard->add(std::move(transfer));
}

void relay_upstream(const UpstreamClient& client, asio::io_context& loop,
                    const std::string& upstream_url, const std::string& upstream_server,
                    const HeaderMap& headers, std::shared_ptr<const std::string> body,
                    std::shared_ptr<Exchange> exchange, UpstreamSlot slot) {
  if (PlainShard* plain = client.plain_shard_for(loop)) {
    if (plain->relay(upstream_url, upstream_server, headers, body, exchange, slot)) return;
  }
  CurlShard* shard = client.shard_for(loop);
  if (shard == nullptr) {
    exchange->respond(bad_gateway("upstream MCP server unavailable"));
    return;
  }
  if (const auto& usable = shard->url_check(upstream_url); !usable) {
    std::make_shared<Transfer>(*shard, upstream_server, exchange, nullptr, client.timeout_ms())
        ->report_failure(usable.error());
    return;
  }
  CurlRequestOptions options;
  options.timeout_ms = client.timeout_ms();
  relay_with_curl(client, loop, upstream_url, upstream_server, forwarded_headers(headers),
                  std::move(body), std::move(exchange), options, std::move(slot));
}

}  // namespace qv::pep
