#include "pep/upstream/curl_upstream.h"

#include "pep/limits/server_clock.h"
#include "pep/upstream/upstream_request.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace qv::pep {

extern const unsigned char kCaBundle[];
extern const std::size_t kCaBundleSize;

namespace asio = boost::asio;

namespace {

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
struct EasyCleanup {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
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

}  // namespace

bool curl_ready() {
  std::call_once(g_curl_init,
                 [] { g_curl_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return g_curl_ok;
}

// Easy handles are costly to create (each allocates its buffers); finished ones are reset and
// kept for the next request of the same loop, up to kMaxPooledHandles: beyond that a burst's
// handles are freed rather than held for a burst that may not come again.
constexpr size_t kMaxPooledHandles = 1024;

class EasyPool {
 public:
  EasyHandle take() {
    if (free_.empty()) return EasyHandle(curl_easy_init());
    EasyHandle e = std::move(free_.back());
    free_.pop_back();
    return e;
  }
  void give_back(EasyHandle e) {
    if (free_.size() >= kMaxPooledHandles) return;
    curl_easy_reset(e.get());
    free_.push_back(std::move(e));
  }

 private:
  std::vector<EasyHandle> free_;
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
        easy_pool_(shard.easy_pool()),
        deadline_timer_(shard.io()) {}
  ~Transfer() override {
    if (easy_) easy_pool_->give_back(std::move(easy_));
  }

  // Fails with the text the client is answered with when no easy handle can be had.
  qv::Expected<void, std::string> setup(const std::string& url,
                                        const HeaderMap& headers,
                                        const CurlRequestOptions& options);
  CURL* easy() const { return easy_.get(); }
  void release_slot() { slot_.reset(); }
  void on_done(CURLcode code);
  // Starts the upstream timeout once the shard has the transfer: the server's clock bounds the
  // whole exchange, not libcurl's own.
  void watch_deadline();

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
  ServerTimer deadline_timer_;
  EasyHandle easy_;
  HeaderList header_list_;
  char errbuf_[CURL_ERROR_SIZE] = {};

  int status_ = 0;
  HeaderMap resp_headers_;
  bool has_location_ = false;
  bool want_pause_ = false;
};

// ---- CurlShard ----------------------------------------------------------------------------

CurlShard::CurlShard(asio::io_context& io, const UpstreamSettings& settings)
    : io_(io),
      settings_(settings),
      timer_(io),
      idle_timer_(io),
      idle_(settings.idle),
      max_idle_(settings.max_idle_per_loop),
      easy_pool_(std::make_shared<EasyPool>()) {
  set_up_multi();
}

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
  // One wait for each direction libcurl asks for, each renewed after it has run.
  const auto wait = [this, &s](bool Sock::*waiting, int poll, int select,
                               asio::posix::descriptor_base::wait_type type) {
    if (!(s->what & poll) || (*s).*waiting) return;
    (*s).*waiting = true;
    s->sd.async_wait(type, [this, s, waiting, poll, select](const boost::system::error_code& ec) {
      (*s).*waiting = false;
      if (s->closed) return;
      if (!ec && (s->what & poll)) action(s->fd, select);
      arm(s);
    });
  };
  wait(&Sock::reading, CURL_POLL_IN, CURL_CSELECT_IN, asio::posix::descriptor_base::wait_read);
  wait(&Sock::writing, CURL_POLL_OUT, CURL_CSELECT_OUT, asio::posix::descriptor_base::wait_write);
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

bool CurlShard::add(std::shared_ptr<Transfer> t) {
  Transfer* raw = t.get();
  transfers_[raw] = std::move(t);
  if (curl_multi_add_handle(multi_.get(), raw->easy()) != CURLM_OK) {
    auto keep = transfers_[raw];
    transfers_.erase(raw);
    keep->report_failure("failed to start the upstream request");
    return false;
  }
  return true;
}

bool CurlShard::remove(Transfer* t) {
  auto it = transfers_.find(t);
  if (it == transfers_.end()) return false;
  auto keep = it->second;
  transfers_.erase(it);
  curl_multi_remove_handle(multi_.get(), keep->easy());
  keep->release_slot();
  watch_idle();
  return true;
}

// ---- Transfer -----------------------------------------------------------------------------

qv::Expected<void, std::string> Transfer::setup(const std::string& url,
                                                const HeaderMap& headers,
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
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, max_age_seconds(shard_.settings().idle));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
  // A proxy tunnel's own answer is not the upstream's head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Trust only the embedded public roots, never the system store. libcurl copies and compares
  // a CA blob on every transfer, so a plain-HTTP upstream gets the same roots through a shared
  // store instead, used only if it redirects to HTTPS.
  const auto& px = shard_.settings().proxies;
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
  // The timeout is the deadline's timer (watch_deadline); libcurl keeps none of its own, its
  // connect phase included, whose default limit would otherwise apply.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kMaxTimeoutMs));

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
  if (self->life_ == Life::Cancelled) return 0;
  self->on_header_line(std::string_view(data, size * n));
  return size * n;
}

void Transfer::on_header_line(std::string_view line) {
  if (life_ != Life::AwaitingHead) return;  // trailers are dropped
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
  if (self->life_ == Life::Cancelled) return 0;
  if (self->life_ == Life::AwaitingHead) self->deliver_head();
  if (self->life_ == Life::Cancelled) return 0;
  if (self->want_pause_) {
    self->want_pause_ = false;
    self->pause();
    return CURL_WRITEFUNC_PAUSE;
  }
  // What is taken is held until the client has it: one chunk past a refusal, then libcurl keeps
  // the rest in the socket.
  if (!self->pass_on(std::string_view(data, len))) self->want_pause_ = true;
  return len;
}

void Transfer::deliver_head() {
  if (life_ != Life::AwaitingHead) return;
  Reply r;
  r.status = (status_ >= 100 && status_ <= 999) ? static_cast<uint16_t>(status_) : 502;
  for (const auto& [name, value] : resp_headers_.entries()) {
    if (!is_hop_by_hop(name)) r.headers.add(name, value);
  }
  respond_head(std::move(r));
}

void Transfer::watch_deadline() {
  start_clock();
  deadline_timer_.expires_at(deadline_at());
  deadline_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = std::static_pointer_cast<Transfer>(weak.lock());
    if (ec || !self) return;
    // Nothing more to do once the transfer has ended or been cancelled.
    if (self->shard_.remove(self.get())) self->report_failure(self->timed_out_text());
  });
}

void Transfer::on_done(CURLcode code) {
  deadline_timer_.cancel();
  slot_.reset();
  if (life_ == Life::Cancelled) return;
  if (life_ == Life::AwaitingHead) {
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
  if (life_ != Life::Paused) return;
  life_ = Life::Streaming;
  // Unpausing may deliver buffered data at once; do it from the loop, not from the sink's call.
  asio::post(shard_.io(), [self = shared_as<Transfer>()] {
    if (self->life_ != Life::Streaming) return;
    curl_easy_pause(self->easy_.get(), CURLPAUSE_CONT);
    self->shard_.kick();
  });
}

void Transfer::on_cancel() {
  asio::post(shard_.io(), [self = shared_as<Transfer>()] {
    self->deadline_timer_.cancel();
    self->shard_.remove(self.get());
  });
}

void relay_with_curl(CurlShard* shard, const std::string& url, const std::string& upstream_server,
                     const HeaderMap& forwarded, std::shared_ptr<const std::string> body,
                     std::shared_ptr<Exchange> exchange, const CurlRequestOptions& options,
                     UpstreamSlot slot) {
  if (shard == nullptr) {
    exchange->respond(bad_gateway("upstream MCP server unavailable"));
    return;
  }
  auto transfer = std::make_shared<Transfer>(*shard, upstream_server, exchange, std::move(body),
                                             options.timeout_ms, std::move(slot));
  if (auto ready = transfer->setup(url, forwarded, options); !ready) {
    transfer->report_failure(ready.error());
    return;
  }
  transfer->cancel_when_gone(*exchange);
  if (transfer->expired_at_start()) return;
  Transfer& started = *transfer;
  if (shard->add(std::move(transfer))) started.watch_deadline();
}

void relay_upstream_with_curl(CurlShard* shard, const std::string& upstream_url,
                              const std::string& upstream_server, const HeaderMap& headers,
                              std::shared_ptr<const std::string> body,
                              std::shared_ptr<Exchange> exchange, UpstreamSlot slot) {
  if (shard == nullptr) {
    exchange->respond(bad_gateway("upstream MCP server unavailable"));
    return;
  }
  if (const auto& usable = shard->url_check(upstream_url); !usable) {
    std::make_shared<Transfer>(*shard, upstream_server, exchange, nullptr,
                               shard->settings().timeout_ms)
        ->report_failure(usable.error());
    return;
  }
  CurlRequestOptions options;
  options.timeout_ms = shard->settings().timeout_ms;
  relay_with_curl(shard, upstream_url, upstream_server, forwarded_headers(headers),
                  std::move(body), std::move(exchange), options, std::move(slot));
}

}  // namespace qv::pep
