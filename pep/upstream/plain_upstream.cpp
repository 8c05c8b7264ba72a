#include "pep/upstream/plain_upstream.h"

#include "base/log.h"
#include "base/text.h"
#include "pep/http/send_now.h"
#include "pep/upstream/curl_upstream.h"
#include "pep/upstream/response_parser.h"
#include "pep/upstream/upstream_request.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace qv::pep {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kReadSize = 16 * 1024;

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Request-target and Host text must be plain visible ASCII to be written as they are.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

// ---- targets and URLs -----------------------------------------------------------------------

std::optional<std::string> scheme_host_port(const std::string& url) {
  UrlHandle u = parse_url(url);
  if (!u) return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return ascii_lower(*scheme) + "://" + ascii_lower(*host) + ":" + *port;
}

std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  UrlHandle u = parse_url(base);
  if (!u) return std::nullopt;
  const std::string loc(location);
  // A relative location is resolved against the URL already held.
  if (curl_url_set(u.get(), CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return url_part(u.get(), CURLUPART_URL);
}

std::optional<PlainTarget> plain_target(const std::string& url, const std::string& http_proxy) {
  if (!http_proxy.empty()) return std::nullopt;
  UrlHandle u = parse_url(url);
  if (!u) return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (!scheme || ascii_lower(*scheme) != "http") return std::nullopt;
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port_text = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = url_part(u.get(), CURLUPART_PATH);
  if (!host || host->empty() || !port_text || !path || url_part(u.get(), CURLUPART_ZONEID)) {
    return std::nullopt;
  }
  unsigned port = 0;
  {
    auto [p, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), port);
    if (ec != std::errc() || p != port_text->data() + port_text->size() || port == 0 ||
        port > 65535) {
      return std::nullopt;
    }
  }
  PlainTarget t;
  t.url = url;
  // Only addresses: a name to resolve is left to libcurl, which has a resolver and a cache.
  std::string literal = *host;
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(literal, ec);
  if (!ec) {
    t.endpoints.emplace_back(addr, static_cast<uint16_t>(port));
  } else if (ascii_iequals(literal, "localhost")) {
    t.endpoints.emplace_back(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
    t.endpoints.emplace_back(asio::ip::address_v6::loopback(), static_cast<uint16_t>(port));
  } else {
    return std::nullopt;
  }
  std::string target = *path;
  if (auto query = url_part(u.get(), CURLUPART_QUERY)) target.append("?").append(*query);
  if (!visible_ascii(target) || !visible_ascii(*host)) return std::nullopt;
  std::string host_header = *host;
  if (port != 80) host_header.append(":").append(*port_text);
  t.request_line = "POST ";
  t.request_line.append(target).append(" HTTP/1.1\r\nHost: ").append(host_header).append("\r\n");
  auto user = url_part(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  auto password = url_part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  if (user || password) {
    t.basic = "Basic " + base64(user.value_or("") + ":" + password.value_or(""));
  }
  t.scheme_host_port = "http://" + ascii_lower(*host) + ":" + *port_text;
  return t;
}

// ---- connections ----------------------------------------------------------------------------

class PlainTransfer;

// One keep-alive connection to the upstream and the bytes read from it but not yet used.
class PlainConn : public std::enable_shared_from_this<PlainConn> {
 public:
  explicit PlainConn(asio::io_context& io) : sock(io), timer(io) {}
  void close() {
    boost::system::error_code ec;
    sock.close(ec);
  }
  std::string_view unread() const { return {buf.data() + begin, end - begin}; }
  void consumed_to(size_t left) { begin = end - left; }
  // Room behind the unread bytes for the next read.
  asio::mutable_buffer space() {
    if (begin == end) begin = end = 0;
    if (buf.size() - end < kReadSize / 2) {
      if (begin > 0) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      if (buf.size() - end < kReadSize / 2) buf.resize(std::max(kReadSize, buf.size() * 2));
    }
    return asio::buffer(buf.data() + end, buf.size() - end);
  }

  // The owner paused: with no read pending, the connection keeps no more buffer than its unread
  // bytes until its next read, so that a reply held for a slow client costs little beyond the
  // bytes it counts.
  void shed_buffer() {
    if (reading || end - begin == buf.size()) return;
    std::vector<char>(buf.begin() + static_cast<ptrdiff_t>(begin),
                      buf.begin() + static_cast<ptrdiff_t>(end))
        .swap(buf);
    end -= begin;
    begin = 0;
  }

  // Keeps one read pending: for the owner's answer, or while idle to see the upstream close
  // the connection. Waiting instead would cost a system call per wait.
  void read(PlainShard& shard);
  // The owner's deadline. The timer is moved only to an earlier time: a request that ends
  // costs no timer operation, and a timer that fires early waits again for the owner's rest.
  void watch_deadline(ServerClock::time_point at);

  tcp::socket sock;
  ServerTimer timer;
  std::optional<ServerClock::time_point> timer_at;  // set while the timer waits
  std::vector<char> buf = std::vector<char>(kReadSize);
  size_t begin = 0, end = 0;
  // Three facts, not one state: an idle connection keeps a read pending (to see the upstream
  // close it), and a reused one may still have that read pending while its request is written.
  bool idle = false;                     // in the shard's pool
  bool reading = false;                  // a read is pending
  bool writing = false;                  // a request is still being written
  std::shared_ptr<PlainTransfer> owner;  // the request in flight, if any
  ServerClock::time_point idle_since;
};

// ---- one relayed request --------------------------------------------------------------------

// One relayed request over a pooled connection: the request's head, the connection and the
// response parser; the body, failures and cancellation are the core's.
class PlainTransfer : public UpstreamRequest {
 public:
  PlainTransfer(PlainShard& shard, std::shared_ptr<const PlainTarget> target, std::string server,
                std::shared_ptr<Exchange> exchange, std::shared_ptr<const std::string> body,
                UpstreamSlot slot)
      : UpstreamRequest(std::move(server), std::move(exchange), std::move(body),
                        shard.settings().timeout_ms, std::move(slot)),
        shard_(shard),
        target_(std::move(target)) {}

  void build_head(const HeaderMap& incoming);
  void begin();
  // Lets go of the connection, then answers with the 502 (before the head) or ends the body
  // with an error (after it).
  void fail(const std::string& error);

  void resume() override;

  void on_read(const std::shared_ptr<PlainConn>& c, const boost::system::error_code& ec);
  ServerClock::time_point deadline() const { return deadline_at(); }
  void on_deadline() { fail(timed_out_text()); }

 private:
  // What `process` leaves to do once it has used the bytes at hand.
  enum class Next { Stop, Read, Redirect, Complete, Fail, Release };

  void hold_back() override { pause(); }
  void on_cancel() override;

  void acquire(bool fresh);
  void connect(size_t index, const boost::system::error_code& last);
  void send();
  void read();
  void process();
  Next consume();
  void connection_failed(std::string error);
  void deliver_head();
  void hand_off_redirect();
  void complete();
  // Ends the exchange with the upstream: the connection is kept for reuse or closed.
  void release(bool reuse);
  HeaderMap forwarded_from_head() const;

  PlainShard& shard_;
  std::shared_ptr<const PlainTarget> target_;
  std::string head_;
  size_t fwd_begin_ = 0, fwd_end_ = 0;  // the forwarded header lines within head_
  // Held while the upstream exchange is under way; its callbacks find it gone, or replaced by
  // a fresh connection, once that is over.
  std::shared_ptr<PlainConn> conn_;
  ResponseParser parser_;

  // conn_ came from the pool: if it proves dead before any answer, one fresh connection
  // replaces it.
  bool reused_ = false;
  // Set by a Consuming scope while `consume` delivers: a cancel from a callback there leaves the
  // connection to the loop, which lets go of it on its next turn.
  bool consuming_ = false;
};

// Marks `consume` as under way for the time of its scope, whichever way it is left.
class Consuming {
 public:
  explicit Consuming(bool& flag) : flag_(flag), outer_(std::exchange(flag, true)) {}
  ~Consuming() { flag_ = outer_; }
  Consuming(const Consuming&) = delete;
  Consuming& operator=(const Consuming&) = delete;

 private:
  bool& flag_;
  const bool outer_;
};

void PlainTransfer::build_head(const HeaderMap& incoming) {
  bool has_auth = false, has_accept = false;
  for (const auto& [name, value] : incoming.entries()) {
    if (name == "authorization") has_auth = true;
    if (name == "accept") has_accept = true;
  }
  head_.reserve(256 + incoming.entries().size() * 48);
  head_ = target_->request_line;
  if (!target_->basic.empty() && !has_auth) {
    head_.append("Authorization: ").append(target_->basic).append("\r\n");
  }
  if (!has_accept) head_.append("Accept: */*\r\n");
  fwd_begin_ = head_.size();
  for_each_forwarded(incoming, [&](const std::string& name, const std::string& value) {
    head_.append(name);
    head_.append(value.empty() ? ":" : ": ");
    head_.append(value);
    head_.append("\r\n");
  });
  fwd_end_ = head_.size();
  char len[24];
  auto [p, ec] = std::to_chars(len, len + sizeof len, body_->size());
  head_.append("Content-Length: ").append(len, p).append("\r\n\r\n");
}

HeaderMap PlainTransfer::forwarded_from_head() const {
  HeaderMap out;
  std::string_view lines(head_.data() + fwd_begin_, fwd_end_ - fwd_begin_);
  while (!lines.empty()) {
    const size_t eol = lines.find("\r\n");
    const std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol + 2);
    const size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.add(line.substr(0, colon), value);
  }
  return out;
}

void PlainTransfer::begin() {
  start_clock();
  acquire(false);
}

void PlainTransfer::acquire(bool fresh) {
  conn_ = fresh ? nullptr : shard_.take_idle();
  reused_ = conn_ != nullptr;
  if (!reused_) conn_ = std::make_shared<PlainConn>(shard_.io());
  conn_->owner = shared_as<PlainTransfer>();
  conn_->watch_deadline(deadline_at());
  if (reused_) {
    send();
    return;
  }
  connect(0, {});
}

void PlainTransfer::connect(size_t index, const boost::system::error_code& last) {
  const auto& eps = target_->endpoints;
  if (index >= eps.size()) {
    const auto& ep = eps.front();
    fail("Failed to connect to " + ep.address().to_string() + " port " +
         std::to_string(ep.port()) + ": " + text::os_error_text(last.value()));
    return;
  }
  boost::system::error_code ec;
  conn_->close();
  conn_->sock.open(eps[index].protocol(), ec);
  if (ec) {
    connect(index + 1, ec);
    return;
  }
  // Descriptors must not leak into programs the process starts.
  const int fd = conn_->sock.native_handle();
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  conn_->sock.async_connect(eps[index], [self = shared_as<PlainTransfer>(), c = conn_,
                                         index](const boost::system::error_code& ec) {
    if (c != self->conn_) return;  // let go of, or replaced by a fresh one
    if (ec) {
      self->connect(index + 1, ec);
      return;
    }
    boost::system::error_code ignored;
    c->sock.set_option(tcp::no_delay(true), ignored);
    self->send();
  });
}

void PlainTransfer::send() {
  boost::system::error_code ec;
  const size_t sent = send_now(
      conn_->sock, std::array<asio::const_buffer, 2>{asio::buffer(head_), asio::buffer(*body_)},
      ec);
  if (ec) {
    connection_failed("failed to send the request: " + ec.message());
    return;
  }
  if (sent == head_.size() + body_->size()) {
    process();
    return;
  }
  const size_t in_head = std::min(sent, head_.size());
  const std::array<asio::const_buffer, 2> out{
      asio::buffer(head_) + in_head, asio::buffer(*body_) + (sent - in_head)};
  conn_->writing = true;
  asio::async_write(conn_->sock, out,
                    [self = shared_as<PlainTransfer>(), c = conn_](
                        const boost::system::error_code& ec, size_t) {
                      c->writing = false;
                      if (c != self->conn_) return;
                      if (ec) {
                        self->connection_failed("failed to send the request: " + ec.message());
                        return;
                      }
                      self->process();
                    });
}

void PlainTransfer::read() {
  if (life_ == Life::Paused || !conn_) return;
  conn_->read(shard_);
}

void PlainTransfer::on_read(const std::shared_ptr<PlainConn>& c,
                            const boost::system::error_code& ec) {
  if (c != conn_) return;
  if (ec == asio::error::eof) {
    if (parser_.eof() == ResponseParser::Step::Done) {
      complete();
    } else {
      connection_failed(parser_.error());
    }
    return;
  }
  if (ec) {
    connection_failed("failed to read the response: " + ec.message());
    return;
  }
  process();
}

void PlainConn::watch_deadline(ServerClock::time_point at) {
  if (timer_at && *timer_at <= at) return;
  timer_at = at;
  timer.expires_at(at);
  timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    self->timer_at.reset();
    auto owner = self->owner;
    if (!owner) return;
    if (ServerClock::now() >= owner->deadline()) {
      owner->on_deadline();
    } else {
      self->watch_deadline(owner->deadline());
    }
  });
}

void PlainConn::read(PlainShard& shard) {
  if (reading) return;
  reading = true;
  sock.async_read_some(space(), [self = shared_from_this(), &shard](
                                    const boost::system::error_code& ec, size_t n) {
    self->reading = false;
    if (!ec) self->end += n;
    if (auto owner = self->owner) {
      owner->on_read(self, ec);
    } else if (self->idle) {
      // Closed by the upstream (or unasked-for bytes) while idle: of no further use.
      shard.forget(self.get());
      self->close();
    }
  });
}

// A pooled connection the upstream had already closed fails before any answer: the request
// goes once more over a new connection.
void PlainTransfer::connection_failed(std::string error) {
  if (reused_ && !parser_.started() && life_ == Life::AwaitingHead) {
    conn_->owner.reset();
    conn_->close();
    parser_ = ResponseParser();
    acquire(true);
    return;
  }
  fail(std::move(error));
}

void PlainTransfer::process() {
  auto keep = shared_as<PlainTransfer>();
  switch (consume()) {
    case Next::Stop:
      if (life_ == Life::Paused && conn_) conn_->shed_buffer();
      return;
    case Next::Read:
      read();
      return;
    case Next::Redirect:
      hand_off_redirect();
      return;
    case Next::Complete:
      complete();
      return;
    case Next::Fail:
      fail(parser_.error());
      return;
    case Next::Release:
      release(false);
      return;
  }
}

// Parses what has been read and delivers it until it runs out, the reader pauses, the answer
// ends or the client goes; what follows is left to the caller, outside the Consuming scope.
PlainTransfer::Next PlainTransfer::consume() {
  const Consuming scope(consuming_);
  for (;;) {
    // Delivering calls out to the client's side, which may cancel or pause from there.
    if (life_ == Life::Cancelled) return Next::Release;
    if (life_ == Life::Paused || !conn_) return Next::Stop;
    std::string_view in = conn_->unread(), data;
    const auto step = parser_.next(in, data);
    conn_->consumed_to(in.size());
    switch (step) {
      case ResponseParser::Step::More:
        return Next::Read;
      case ResponseParser::Step::Head: {
        const int s = parser_.status();
        const std::string* loc = parser_.headers().first("location");
        if (s >= 300 && s < 400 && s != 304 && loc != nullptr && !loc->empty()) {
          return Next::Redirect;
        }
        deliver_head();
        continue;
      }
      case ResponseParser::Step::Data:
        if (!pass_on(data)) pause();
        continue;
      case ResponseParser::Step::Done:
        return Next::Complete;
      case ResponseParser::Step::Error:
        return Next::Fail;
    }
  }
}

void PlainTransfer::deliver_head() {
  Reply r;
  r.status = static_cast<uint16_t>(parser_.status());
  for (auto& entry : parser_.headers().mutable_entries()) {
    if (!is_hop_by_hop(entry.first)) r.headers.add_lowered(std::move(entry));
  }
  respond_head(std::move(r));
}

void PlainTransfer::hand_off_redirect() {
  const std::string location = *parser_.headers().first("location");
  const int status = parser_.status();
  UpstreamSlot slot = std::move(slot_);  // the rest of the chain holds it
  release(false);
  auto next = resolve_location(target_->url, location);
  if (!next) {
    fail("invalid redirect location: " + location);
    return;
  }
  // libcurl's rules for what follows a redirect: 301, 302 and 303 turn a POST into a GET, and
  // credentials go only to the host they were meant for.
  HeaderMap forwarded = forwarded_from_head();
  const bool same_host = scheme_host_port(*next) == target_->scheme_host_port;
  if (!same_host) {
    HeaderMap kept;
    for (const auto& [name, value] : forwarded.entries()) {
      if (name != "authorization" && name != "cookie") kept.add(name, value);
    }
    forwarded = std::move(kept);
  } else if (!target_->basic.empty() && forwarded.first("authorization") == nullptr) {
    forwarded.add("authorization", target_->basic);
  }
  CurlRequestOptions options;
  options.max_redirects = 9;  // this one was the first
  options.get = status == 301 || status == 302 || status == 303;
  options.timeout_ms = remaining_ms();
  if (auto ex = hand_over()) {
    relay_with_curl(&shard_.curl(), *next, server_, forwarded, body_, std::move(ex), options,
                    std::move(slot));
  }
}

void PlainTransfer::release(bool reuse) {
  slot_.reset();
  auto c = std::move(conn_);
  if (!c) return;
  c->owner.reset();
  // An upstream may answer before it has read the whole request; a connection still being
  // written to cannot carry the next one.
  if (reuse && c->begin == c->end && !c->writing) {
    shard_.give_back(std::move(c));
  } else {
    c->close();
  }
}

void PlainTransfer::complete() {
  release(parser_.reusable() && life_ != Life::Cancelled);
  end_body(true);
}

void PlainTransfer::fail(const std::string& error) {
  release(false);
  report_failure(error);
}

void PlainTransfer::resume() {
  if (life_ != Life::Paused || !conn_) return;
  // Delivering may refill the sink at once; do it from the loop, not from the sink's call.
  asio::post(shard_.io(), [self = shared_as<PlainTransfer>()] {
    if (self->life_ != Life::Paused || !self->conn_) return;
    self->life_ = Life::Streaming;
    self->process();
  });
}

void PlainTransfer::on_cancel() {
  // Inside `consume` the loop there lets go of the connection itself.
  if (!consuming_) release(false);
}

// ---- the shard ------------------------------------------------------------------------------

PlainShard::PlainShard(const UpstreamSettings& settings, boost::asio::io_context& io,
                       CurlShard& curl)
    : settings_(settings), io_(io), curl_(curl), sweep_timer_(io) {}

PlainShard::~PlainShard() {
  sweep_timer_.cancel();
  for (auto& c : idle_) c->close();
  idle_.clear();
}

std::shared_ptr<PlainConn> PlainShard::take_idle() {
  const auto now = ServerClock::now();
  while (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    c->idle = false;
    if (!c->sock.is_open() || now - c->idle_since >= settings_.idle) {
      c->close();
      continue;
    }
    return c;  // its pending read now reads the answer
  }
  return nullptr;
}

void PlainShard::give_back(std::shared_ptr<PlainConn> conn) {
  if (idle_.size() >= settings_.max_idle_per_loop) {
    conn->close();
    return;
  }
  conn->idle = true;
  conn->idle_since = ServerClock::now();
  conn->read(*this);
  idle_.push_back(std::move(conn));
  if (!sweep_armed_) arm_sweep(idle_.front()->idle_since + settings_.idle);
}

void PlainShard::arm_sweep(ServerClock::time_point at) {
  sweep_armed_ = true;
  sweep_timer_.expires_at(at);
  sweep_timer_.async_wait([this](const boost::system::error_code& ec) {
    sweep_armed_ = false;
    if (!ec) sweep_idle();
  });
}

void PlainShard::sweep_idle() {
  const auto now = ServerClock::now();
  const auto limit = settings_.idle;
  size_t expired = 0;
  while (expired < idle_.size() && now - idle_[expired]->idle_since >= limit) {
    idle_[expired]->idle = false;
    idle_[expired]->close();
    ++expired;
  }
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(expired));
  if (!idle_.empty()) arm_sweep(idle_.front()->idle_since + limit);
}

void PlainShard::forget(PlainConn* conn) {
  auto it = std::find_if(idle_.begin(), idle_.end(), [&](const auto& c) { return c.get() == conn; });
  if (it != idle_.end()) {
    (*it)->idle = false;
    idle_.erase(it);
  }
}

bool PlainShard::relay(const std::string& url, const std::string& upstream_server,
                       const HeaderMap& headers, std::shared_ptr<const std::string> body,
                       std::shared_ptr<Exchange>& exchange, UpstreamSlot& slot) {
  const auto& target = target_.get(url, [&](const std::string& u) {
    auto t = plain_target(u, settings_.proxies.http);
    return t ? std::make_shared<const PlainTarget>(std::move(*t)) : nullptr;
  });
  if (!target) return false;
  auto transfer = std::make_shared<PlainTransfer>(*this, target, upstream_server, exchange,
                                                  std::move(body), std::move(slot));
  transfer->cancel_when_gone(*exchange);
  exchange.reset();  // the transfer answers it
  if (transfer->expired_at_start()) return true;
  transfer->build_head(headers);
  transfer->begin();
  return true;
}

}  // namespace qv::pep
