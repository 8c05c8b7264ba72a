#include "pep/server/http1_session.h"

#include "base/log.h"
#include "pep/server/loopback_guard.h"
#include "pep/limits/memory_trim.h"
#include "pep/server/read_buffer.h"
#include "pep/limits/reply_budget.h"
#include "pep/limits/request_budget.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <charconv>
#include <functional>
#include <optional>

namespace qv::pep {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Bytes a client may send ahead while its request is being answered. They are read, so that a
// reset or an end of input that follows them is seen; beyond this many they wait in the socket.
constexpr size_t kSentAheadLimit = 64 * 1024;

// Beast's request parser, keeping what the handler needs as it goes: the head's fields go
// straight into a HeaderMap (trailer fields never join them) and the body into one string.
class RequestReader : public http::basic_parser<true> {
 public:
  HeaderMap headers;
  std::string body;
  std::string method;
  std::string target;
  http::verb verb = http::verb::unknown;
  int version = 11;
  bool has_transfer_encoding = false;
  std::optional<std::string> expect;  // the first expect field
  bool too_many_fields = false;       // the head or the trailer passed kMaxHeaderFields

 private:
  void on_request_impl(http::verb v, beast::string_view method_str, beast::string_view target_str,
                       int ver, beast::error_code&) override {
    verb = v;
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
    version = ver;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (++fields_ > kMaxHeaderFields) {
      too_many_fields = true;
      ec = http::error::header_limit;
      return;
    }
    if (head_done_) return;  // a trailer field
    const std::string_view v(value.data(), value.size());
    headers.add(std::string_view(name.data(), name.size()), v);
    if (f == http::field::transfer_encoding) has_transfer_encoding = true;
    if (f == http::field::expect && !expect) expect.emplace(v);
  }
  void on_header_impl(beast::error_code&) override {
    head_done_ = true;
    fields_ = 0;  // the trailer is counted on its own
  }
  // Nothing is reserved for a declared length: the buffer grows as the bytes come, so that a
  // head declaring a large body costs what has arrived of it, not what it declares.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    expected_ =
        length ? static_cast<size_t>(std::min<std::uint64_t>(*length, kBodyLimit)) : kBodyLimit;
  }
  std::size_t on_body_impl(beast::string_view data, beast::error_code&) override {
    append_arrived(body, std::string_view(data.data(), data.size()), expected_);
    arrived += data.size();
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                 beast::error_code&) override {
    append_arrived(body, std::string_view(data.data(), data.size()), expected_);
    arrived += data.size();
    return data.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  bool head_done_ = false;
  size_t fields_ = 0;
  size_t expected_ = kBodyLimit;

 public:
  size_t arrived = 0;  // body bytes taken since the budget last looked
};

// For a request whose last transfer coding is `chunked` (all transfer-encoding fields form one
// list): 0 when it is the only coding. 400 when `chunked` comes more than once or with
// parameters: it is applied once at most and has none, so the body's length is in doubt. Else
// 501 for the codings before it, none of which is implemented.
uint16_t transfer_coding_refusal(const HeaderMap& headers) {
  size_t codings = 0;
  bool length_in_doubt = false, seen_chunked = false;
  for (const auto& [name, value] : headers.entries()) {
    if (name != "transfer-encoding") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const size_t semicolon = coding.find(';');
      const bool parameters = semicolon != std::string_view::npos;
      coding = coding.substr(0, semicolon);
      const size_t begin = coding.find_first_not_of(" \t");
      if (begin == std::string_view::npos) {
        if (parameters) length_in_doubt = true;  // parameters of no coding
        continue;                            // an empty list element
      }
      coding = coding.substr(begin, coding.find_last_not_of(" \t") + 1 - begin);
      ++codings;
      if (ascii_iequals(coding, "chunked")) {
        length_in_doubt = length_in_doubt || seen_chunked || parameters;
        seen_chunked = true;
      }
    }
  }
  if (length_in_doubt) return 400;
  return codings <= 1 ? 0 : 501;
}

class H1Connection;

class H1Exchange : public Exchange {
 public:
  H1Exchange(std::shared_ptr<H1Connection> conn, uint64_t gen)
      : conn_(std::move(conn)), gen_(gen) {}
  void respond(Reply reply) override;
  bool gone() const override;
  void on_gone(std::function<void()> f) override;
  void post(std::function<void()> f) override;
  std::shared_ptr<ReplyBudget> reply_budget() const override;

 private:
  std::shared_ptr<H1Connection> conn_;
  uint64_t gen_;
};

class H1Connection : public Connection, public BodySink {
 public:
  H1Connection(ServerCore& core, size_t loop, tcp::socket sock, std::string_view initial)
      : Connection(core, loop, std::move(sock)) {
    auto mb = buf_.prepare(initial.size());
    asio::buffer_copy(mb, asio::buffer(initial.data(), initial.size()));
    buf_.commit(initial.size());
  }
  ~H1Connection() override {
    if (stream_) stream_->cancel();
  }

  void start() {
    beast::error_code ec;
    sock_.non_blocking(true, ec);
    if (ec) {
      close();
      return;
    }
    read_header();
  }

  void on_timeout() override { close(); }

  // Idle and incomplete requests end at once; a request already being handled is answered.
  void drain() override {
    begin_draining();
    if (reading_request()) close();
  }

  // Exchange support. A client that went away closed the connection.
  void respond(uint64_t gen, Reply reply) {
    if (gone(gen)) return;
    gone_cb_ = nullptr;
    write_reply(std::move(reply));
  }
  bool gone(uint64_t gen) const { return gen != gen_ || closed(); }
  void set_on_gone(uint64_t gen, std::function<void()> f) {
    if (gen == gen_) gone_cb_ = std::move(f);
  }

  // BodySink: the upstream's answer, chunk by chunk.
  bool on_data(std::string_view chunk) override {
    if (closed() || chunk.empty()) return !closed();
    if (framing_ == Framing::Chunked) {
      // size in hex, CRLF, the data, CRLF
      char size[20];
      auto [end, ec] = std::to_chars(size, size + sizeof size, chunk.size(), 16);
      out_.append(size, end).append("\r\n").append(chunk).append("\r\n");
    } else {
      out_.append(chunk);
    }
    count_reply(chunk.size());
    schedule_flush();
    return read_on();
  }
  void on_end(bool ok) override {
    stream_.reset();
    if (closed()) return;
    if (!ok) {
      // The head has gone out; the only way to tell the client is to cut the connection.
      after_reply_ = AfterReply::Close;
    } else if (framing_ == Framing::Chunked) {
      out_.append("0\r\n\r\n");
    } else {
      after_reply_ = AfterReply::Close;  // close-delimited body (HTTP/1.0 client)
    }
    phase_ = Phase::Finishing;
    schedule_flush();
  }

 private:
  // Where the connection is in its request-reply cycle. Each phase has its own time limit.
  enum class Phase {
    Idle,           // no byte of the next request yet: the keep-alive limit
    ReadingHead,    // a head has begun: the head limit, from its first byte
    ReadingBody,    // a body for /mcp: the body limit, between reads
    AwaitingReply,  // the handler has the request: no limit of the client's
    Relaying,       // the reply's head is out, its body still streaming from the upstream
    Finishing,      // the reply is whole; what is left of it is being written
  };
  // What the connection does once the reply is out.
  enum class AfterReply { NextRequest, Close };
  // How a streamed reply body is framed for this request: chunks for HTTP/1.1, the close of
  // the connection for HTTP/1.0, no body at all for HEAD.
  enum class Framing { Chunked, UntilClose, HeadOnly };
  // The client's input: open, or ended while the last of a whole reply was being written.
  enum class Input { Open, Ended };

  bool reading_request() const {
    return phase_ == Phase::Idle || phase_ == Phase::ReadingHead || phase_ == Phase::ReadingBody;
  }
  bool replying() const { return phase_ == Phase::Relaying || phase_ == Phase::Finishing; }

  std::shared_ptr<H1Connection> self() {
    return std::static_pointer_cast<H1Connection>(shared_from_this());
  }

  void read_header() {
    if (closed()) return;
    if ((draining() || input_ == Input::Ended) && buf_.size() == 0) {
      close();
      return;
    }
    phase_ = buf_.size() > 0 ? Phase::ReadingHead : Phase::Idle;
    if (phase_ == Phase::Idle) {
      // Until its next bytes an idle connection keeps no buffer: neither of its requests nor of
      // its replies.
      buf_.shrink_to_fit();
      std::string().swap(out_);
      release_write_buffer();
    }
    framing_ = Framing::Chunked;
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    // Routing comes before the body limit; the limit is set once the route is known.
    parser_->body_limit(boost::none);
    set_deadline(phase_ == Phase::ReadingHead ? timeouts().head : timeouts().keep_alive_idle);
    // Requests the client sent ahead are parsed from the buffer even while the watch read is
    // still out; only when they run short does the watch read serve as the next read.
    read_head_some();
  }

  // Feeds the buffered bytes to the parser, up to the end of the head or of the whole request.
  beast::error_code feed(bool head) {
    beast::error_code ec;
    while (buf_.size() > 0 && !(head ? parser_->is_header_done() : parser_->is_done())) {
      const size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == http::error::need_more) return {};
      if (ec || used == 0) break;
    }
    return ec;
  }

  // One read into the buffer. The end of the input inside a request is a partial message,
  // before any byte of one the end of the stream.
  // While the watch read is out it is the read: a second one would race it for the bytes.
  template <class Then>
  void read_more(Then then) {
    if (watch_out_) {
      watch_then_ = std::move(then);
      return;
    }
    read_some([self = self(), then = std::move(then)](beast::error_code ec) mutable {
      if (self->closed()) return;
      then(self->read_outcome(ec));
    });
  }

  // One read, appended to the request buffer, its handler always called from the loop. While
  // the socket has nothing, the connection waits for it to be readable without a buffer; the
  // bytes are read into the thread's buffer and copied into its own. After a read that filled
  // the buffer the next one is tried at once; after one that did not, the wait comes first.
  template <class Handler>
  void read_some(Handler h) {
    if (maybe_readable_) {
      beast::error_code ec;
      if (read_now(ec)) {
        asio::post(loop(), [self = self(), h = std::move(h), ec]() mutable {
          if (self->closed()) return;
          h(ec);
        });
        return;
      }
    }
    sock_.async_wait(tcp::socket::wait_read,
                     [self = self(), h = std::move(h)](beast::error_code ec) mutable {
                       if (self->closed()) return;
                       if (!ec) {
                         self->maybe_readable_ = true;
                         if (!self->read_now(ec)) {
                           self->read_some(std::move(h));  // woken for nothing
                           return;
                         }
                       }
                       h(ec);
                     });
  }

  // False when the socket had nothing; else true, the bytes appended or the error in `ec`.
  bool read_now(beast::error_code& ec) {
    const auto buf = thread_read_buffer();
    const size_t n = sock_.read_some(buf, ec);
    if (read_would_block(ec)) {
      ec = {};
      maybe_readable_ = false;
      return false;
    }
    if (!ec) buf_.commit(asio::buffer_copy(buf_.prepare(n), asio::buffer(buf.data(), n)));
    // A read that did not fill the buffer took all there was: the next bytes come with a
    // readiness event (asio's own reads go by the same rule).
    maybe_readable_ = !ec && n == buf.size();
    return true;
  }

  beast::error_code read_outcome(beast::error_code ec) {
    if (ec == asio::error::eof) {
      if (parser_->got_some()) {
        ec = {};
        parser_->put_eof(ec);
      } else {
        ec = http::error::end_of_stream;
      }
    }
    return ec;
  }

  // Parsing what is buffered comes first; the socket is read only when that is not enough.
  // (Beast's composed read would also post its completion and copy executors each time.)
  void read_head_some() {
    const beast::error_code ec = feed(true);
    if (ec || parser_->is_header_done()) {
      on_header(ec);
      return;
    }
    read_more([self = self()](beast::error_code ec) {
      if (!ec) ec = self->feed(true);
      self->on_head_some(ec);
    });
  }

  void on_head_some(beast::error_code ec) {
    if (closed()) return;
    if (!ec && !parser_->is_header_done()) {
      if (phase_ == Phase::Idle && parser_->got_some()) {
        // The head's time runs from its first byte; an idle connection has its own limit.
        phase_ = Phase::ReadingHead;
        set_deadline(timeouts().head);
      }
      if (draining()) {
        close();
        return;
      }
      read_head_some();
      return;
    }
    on_header(ec);
  }

  // Answers a request that is refused as soon as its head is known.
  void refuse(Reply reply, AfterReply after) {
    if (after == AfterReply::Close) after_reply_ = AfterReply::Close;
    begin_handling();
    write_reply(std::move(reply));
  }

  void on_header(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
          !parser_->got_some()) {
        close();
        return;
      }
      // A malformed head: answer 400 and close.
      refuse(empty_reply(parser_->too_many_fields ? 431 : 400), AfterReply::Close);
      return;
    }
    RequestReader& req = *parser_;
    after_reply_ = req.keep_alive() ? AfterReply::NextRequest : AfterReply::Close;
    framing_ = req.verb == http::verb::head ? Framing::HeadOnly
               : req.version >= 11          ? Framing::Chunked
                                            : Framing::UntilClose;
    // The body of a request answered from its head is not read; one that carries a body ends
    // the connection.
    const AfterReply unread = req.is_done() ? AfterReply::NextRequest : AfterReply::Close;
    // A body framed by anything but a final `chunked` would be read as none, and its bytes as
    // the next request. A coding before it would be left undone: none is implemented.
    if (req.has_transfer_encoding) {
      const uint16_t refusal = !req.chunked() ? 400 : transfer_coding_refusal(req.headers);
      if (refusal != 0) {
        refuse(empty_reply(refusal), AfterReply::Close);
        return;
      }
    }
    if (core_.loopback_guard()) {
      if (auto allowed = check_loopback_request(req.headers, absolute_target_authority(req.target),
                                                "request target authority");
          !allowed) {
        refuse(refuse_foreign_host(allowed.error()), unread);
        return;
      }
    }
    const Route route = route_of(req.method, req.target);
    if (route != Route::Mcp) {
      refuse(empty_reply(route == Route::NotFound ? 404 : 405), unread);
      return;
    }
    if (const auto length = req.content_length(); length && *length > kBodyLimit) {
      refuse(buffer_failure(413, "length limit exceeded"), AfterReply::Close);
      return;
    }
    // A body larger than the whole budget could never be held: refused before the client is
    // asked for it. (Nothing is counted for what a head declares.)
    if (const auto length = req.content_length(); length && *length > core_.budget().limit()) {
      refuse(request_budget_refusal(req.headers), AfterReply::Close);
      return;
    }
    req.body_limit(kBodyLimit);
    lease_ = BudgetLease(core_.budget().shared_from_this());
    phase_ = Phase::ReadingBody;
    set_deadline(timeouts().body);
    // A client that waits for 100 Continue sends its body apart: one longer than a read will
    // wait holding bytes, and if the budget would refuse it, it is refused before it is asked for.
    const bool asks_first =
        !req.is_done() && req.expect && ascii_iequals(*req.expect, "100-continue");
    const auto declared = req.content_length();
    if (!within_budget(asks_first && (!declared || *declared > kThreadReadBuffer))) return;
    if (asks_first) {
      out_.append("HTTP/1.1 100 Continue\r\n\r\n");
      schedule_flush();
    }
    read_body_some();
  }

  void read_body_some() {
    const beast::error_code ec = feed(false);
    if (ec || parser_->is_done()) {
      on_body(ec);
      return;
    }
    if (!within_budget(!parser_->body.empty())) return;
    watch_body();
    read_more([self = self()](beast::error_code ec) {
      if (self->phase_ != Phase::ReadingBody) return;  // ended meanwhile (a stalled body)
      if (!ec) ec = self->feed(false);
      if (ec || self->parser_->is_done()) {
        self->on_body(ec);
        return;
      }
      if (!self->within_budget(!self->parser_->body.empty())) return;
      if (self->draining()) {
        self->close();
        return;
      }
      self->set_deadline(self->timeouts().body);  // the body's limit runs between reads
      self->read_body_some();
    });
  }

  // Counts the body read so far (what its buffer takes) in the request budget. A body that
  // `waits` holding bytes (what has arrived of it ends short, or it has so waited before) is
  // judged as it grows (or, holding nothing yet, before its client is asked for it): if it
  // finds the budget spent once stalled or slow bodies have given theirs back, it is refused,
  // and the connection closes once the refusal is out: the rest of the body is not read.
  // However small: one body per connection exempt would let every connection hold one (see
  // kStallBytes). A body that never waits holding bytes, whole in one read (with its head, or
  // in the read after it), is never refused: the read bounds it and it goes on at once.
  bool within_budget(bool waits) {
    lease_.hold(parser_->body.capacity());
    const size_t grew = std::exchange(parser_->arrived, 0);
    watch_.arrived(grew, lease_.bytes());
    const bool judged = waits && (grew > 0 || parser_->body.empty());
    if (!judged || !lease_.over() || core_.budget().make_room(&watch_)) return true;
    Reply refusal = request_budget_refusal(parser_->headers);
    drop_body();
    refuse(std::move(refusal), AfterReply::Close);
    return false;
  }

  // The body waits for more bytes: from now on the budget's stall rule may end it. One that
  // holds nothing yet has nothing to give: it is watched once it has bytes.
  void watch_body() {
    if (watch_.active() || parser_->body.empty()) return;
    watch_ = BodyWatch(
        core_.budget().shared_from_this(),
        [weak = std::weak_ptr<H1Connection>(self()), loop = &loop()] {
          asio::post(*loop, [weak] {
            if (auto self = weak.lock()) self->end_stalled();
          });
        },
        parser_->body.size(), lease_.bytes());
  }

  // The budget has taken this body's bytes back: it stalled while they were short.
  void end_stalled() {
    if (closed() || phase_ != Phase::ReadingBody || !watch_.ended()) return;
    drop_body();
    refuse(buffer_failure(408, kStalledBodyDetail), AfterReply::Close);
  }

  void drop_body() {
    if (parser_) std::string().swap(parser_->body);
    watch_.release(lease_);
  }

  void on_body(beast::error_code ec) {
    if (closed()) return;
    if (ec) {
      const bool too_many_fields = parser_->too_many_fields;
      drop_body();
      refuse(too_many_fields                 ? empty_reply(431)
             : ec == http::error::body_limit ? buffer_failure(413, "length limit exceeded")
                                             : buffer_failure(400, ec.message()),
             AfterReply::Close);
      return;
    }
    if (!within_budget(watch_.active())) return;
    begin_handling();
    // A small body leaves the budget now; a large one stays in it until its last holder lets go.
    std::shared_ptr<const std::string> body;
    if (parser_->body.size() > kSmallRequestBody) {
      body = held_body(std::move(parser_->body), std::move(lease_));
    } else {
      lease_.reset();
      body = std::make_shared<const std::string>(std::move(parser_->body));
    }
    watch_.reset();
    HeaderMap headers = std::move(parser_->headers);
    parser_.reset();
    watch_client();
    core_.handle(context(), std::move(headers), std::move(body),
                 std::make_shared<H1Exchange>(self(), gen_));
  }

  void begin_handling() {
    clear_deadline();
    phase_ = Phase::AwaitingReply;
    ++gen_;
  }

  // While the handler works, a closed client connection means the call is abandoned. A read
  // rather than a readiness wait: each wait costs a system call, and the read is the next
  // request's first read when the client keeps the connection.
  // Its bytes are appended to the request buffer once read, never read into it: the buffer is
  // parsed and consumed meanwhile, which would move the space a read into it had been given.
  void watch_client() {
    if (watch_out_) return;
    watch_out_ = true;
    read_some([self = self()](beast::error_code ec) {
      self->watch_out_ = false;
      auto then = std::move(self->watch_then_);
      self->watch_then_ = nullptr;
      if (self->closed()) return;
      self->on_watch_read(ec, std::move(then));
    });
  }

  // Before its reply is out, a client whose input ends has gone, whether it reset the
  // connection or ended its side: its governed call is neither audited nor relayed, and a reply
  // being relayed stops, which frees its upstream request at once.
  void on_watch_read(beast::error_code ec, std::function<void(beast::error_code)> then) {
    if (reading_request()) {
      // The reply is out and the next request was waiting for this read.
      if (then) {
        then(read_outcome(ec));
      } else if (ec) {
        close();
      } else {
        read_head_some();
      }
    } else if (!ec) {
      // Bytes sent ahead, kept for after the reply; the watch goes on, within its bound.
      if (buf_.size() < kSentAheadLimit) watch_client();
    } else if (phase_ == Phase::Finishing) {
      // The reply is whole: what is left of it is written, then the connection ends.
      input_ = Input::Ended;
    } else {
      close();  // the client is gone: close() tells the handler, or stops the relay
    }
  }

  void write_reply(Reply reply) {
    const bool close_after = after_reply_ == AfterReply::Close || draining();
    // An idle connection gave its reply buffer back: one allocation for the head and a whole
    // body rather than one per doubling.
    if (out_.empty()) out_.reserve(512 + reply.body.size());
    append_head_start(reply, close_after);
    phase_ = Phase::Finishing;
    if (!may_have_body(reply.status)) {
      // No body, no framing: anything more would be read as the start of the next reply.
      if (reply.stream) reply.stream->cancel();
      out_.append("\r\n");
    } else if (reply.stream) {
      if (framing_ == Framing::Chunked) {
        out_.append("transfer-encoding: chunked\r\n");
      } else {
        after_reply_ = AfterReply::Close;
      }
      out_.append("\r\n");
      if (framing_ == Framing::HeadOnly) {
        reply.stream->cancel();
      } else {
        phase_ = Phase::Relaying;
        stream_ = std::move(reply.stream);
        stream_->start(this);
      }
    } else {
      char length[24];
      auto [end, ec] = std::to_chars(length, length + sizeof length, reply.body.size());
      out_.append("content-length: ").append(length, end).append("\r\n\r\n");
      if (framing_ != Framing::HeadOnly) {
        out_.append(reply.body);
        count_reply(reply.body.size());
      }
    }
    if (close_after) after_reply_ = AfterReply::Close;
    schedule_flush();
  }

  // The status line and the reply's own fields, names as they are held (lower case).
  void append_head_start(const Reply& reply, bool close_after) {
    char status[8];
    auto [end, ec] = std::to_chars(status, status + sizeof status, reply.status);
    out_.append("HTTP/1.1 ").append(status, end).append(" ").append(reason_phrase(reply.status));
    out_.append("\r\n");
    for (const auto& [name, value] : reply.headers.entries()) {
      out_.append(name).append(": ").append(value).append("\r\n");
    }
    if (close_after) out_.append("connection: close\r\n");
  }

  // Gathers everything produced in this turn of the loop into one write. A complete reply has
  // nothing left to gather: it goes at once, without a turn of the loop in between.
  void schedule_flush() {
    if (writing() || closed()) return;
    if (phase_ == Phase::Finishing) {
      flush();
      return;
    }
    post_flush();
  }

  void flush() override {
    if (writing() || closed()) return;
    if (out_.empty()) {
      // Waiting for the upstream or the handler is not the client's stall.
      if (!reading_request()) clear_deadline();
      after_flush();
      return;
    }
    // While a request is being read its own limits hold (a 100 Continue is written then).
    if (!reading_request()) set_deadline(timeouts().send);
    flight_held_ = out_held_;
    out_held_ = 0;
    start_write(out_);
  }

  // A slow reader keeps its connection, one that stops reading loses it.
  void on_write_progress(size_t n, bool more) override {
    if (more && !reading_request()) set_deadline(timeouts().send);
    taken_.add(n, ServerClock::now());
  }
  void on_write_done() override {
    replies_.give(flight_held_);
    flight_held_ = 0;
    // Its own client made room: it reads on whether or not it was waiting for the budget (the
    // budget wakes its waiters only an eighth below the bound).
    if (stream_ && read_on()) stream_->resume();
    flush();
  }

  // Reply bytes held for the client (whole bodies and streamed chunks, not their framing),
  // counted in the reply budget until they are written. A reply that had nothing held is
  // judged afresh from now by what its client takes.
  void count_reply(size_t n) {
    if (n == 0) return;
    if (replies_.bytes() == 0) taken_.restart(ServerClock::now());
    replies_.take(n);
    out_held_ += n;
  }
  // Whether the reply reads more of its upstream now: its read-ahead (the bytes held for the
  // client, written or not) and the budget stop it. Stopped by the budget, it waits for room.
  bool read_on() { return replies_.read_on(replies_.bytes()) == ReplyRoom::Read; }
  void budget_room() override {
    if (closed()) return;
    if (stream_ && read_on()) stream_->resume();
  }
  // Under the reply budget's pressure, a connection whose client took less than kStalledTaken
  // of its reply in the last kStalledReader is closed: the only way to end an HTTP/1.1 reply.
  void shed_stalled() override {
    if (!replies_.shedding()) return;
    auto next = ServerClock::time_point::max();
    if (replies_.bytes() > 0) {
      next = ReplyAccount::stall_due(taken_);
      if (next <= ServerClock::now()) {
        replies_.shed(1, replies_.bytes(), ServerClock::time_point::max());
        close();
        return;
      }
    }
    replies_.shed(0, 0, next);
  }

  void after_flush() {
    if (phase_ != Phase::Finishing) return;
    if (after_reply_ == AfterReply::Close) {
      close();
      return;
    }
    read_header();
  }

  void close() override {
    if (!mark_closed()) return;
    watch_then_ = nullptr;
    drop_body();
    replies_.drop(replies_.bytes());
    out_held_ = flight_held_ = 0;
    replies_.stop();
    if (stream_) {
      auto s = std::move(stream_);
      s->cancel();
    }
    auto cb = std::move(gone_cb_);
    gone_cb_ = nullptr;
    if (phase_ == Phase::AwaitingReply && cb) cb();
    stop_deadline();
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  beast::flat_buffer buf_;
  std::optional<RequestReader> parser_;
  Phase phase_ = Phase::Idle;
  AfterReply after_reply_ = AfterReply::NextRequest;
  Framing framing_ = Framing::Chunked;
  Input input_ = Input::Open;
  BudgetLease lease_;  // the request body being read, in the request budget
  BodyWatch watch_;    // the same body, as the budget's stall rule sees it
  uint64_t gen_ = 0;  // the request being answered, for its exchange
  // The watch read: out while the handler works or the reply is written; a read that waits
  // for it is its continuation.
  bool watch_out_ = false;
  // The last read filled the buffer: the next is tried before waiting (the client's first bytes
  // may have come with more than the listener read).
  bool maybe_readable_ = true;
  std::function<void(beast::error_code)> watch_then_;
  std::string out_;
  std::shared_ptr<BodyStream> stream_;
  std::function<void()> gone_cb_;
  // Reply bytes in the reply budget: those in out_, and those of the write in flight.
  size_t out_held_ = 0, flight_held_ = 0;
  // What the client has taken since its reply last went from nothing held to held.
  Progress taken_;
};

void H1Exchange::respond(Reply reply) {
  conn_->respond(gen_, std::move(reply));
}
bool H1Exchange::gone() const {
  return conn_->gone(gen_);
}
void H1Exchange::on_gone(std::function<void()> f) {
  conn_->set_on_gone(gen_, std::move(f));
}
void H1Exchange::post(std::function<void()> f) {
  asio::post(conn_->loop(), std::move(f));
}
std::shared_ptr<ReplyBudget> H1Exchange::reply_budget() const {
  return conn_->reply_budget();
}

}  // namespace

void start_http1_session(ServerCore& core, size_t loop, tcp::socket sock, std::string_view initial) {
  auto c = std::make_shared<H1Connection>(core, loop, std::move(sock), initial);
  c->registered();
  if (core.shutting_down()) c->drain();
  c->start();
}

}  // namespace qv::pep
