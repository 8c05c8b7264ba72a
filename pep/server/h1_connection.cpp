#include "pep/server/h1_connection.h"

#include <boost/asio/post.hpp>

#include <poll.h>

#include <utility>

namespace qv::pep {

namespace beast = boost::beast;

H1Connection::H1Connection(ServerCore& core, size_t loop, tcp::socket sock,
                           std::string_view initial)
    : Connection(core, loop, std::move(sock)) {
  request_.take_input(asio::buffer(initial.data(), initial.size()));
}

void H1Connection::start() {
  beast::error_code ec;
  socket().non_blocking(true, ec);
  if (ec) {
    close();
    return;
  }
  next_request();
}

void H1Connection::next_request() {
  if (closed()) return;
  stop_watching();  // the reply is out: what the client sent ahead is read from here
  if (draining() && request_.buffered() == 0) {
    close();
    return;
  }
  phase_ = request_.buffered() > 0 ? Phase::ReadingHead : Phase::Idle;
  if (phase_ == Phase::Idle) {
    // Until its next bytes an idle connection keeps no buffer: neither of its requests nor of
    // its replies.
    request_.shrink_input();
    reply_.release_buffer();
    release_write_buffer();
  }
  reply_.frame_as(H1Framing::Chunked);
  // A head in hand has its own limit from now; an idle connection waits the keep-alive limit
  // for its first byte (head_begun).
  set_deadline(phase_ == Phase::ReadingHead ? timeouts().head : timeouts().keep_alive_idle);
  request_.read_header();
}

void H1Connection::drain() {
  if (!begin_draining()) return;
  if (phase_ == Phase::Idle && request_.buffered() == 0) {
    close();
  } else if (phase_ == Phase::ReadingBody) {
    set_deadline(timeouts().body);
  }
}

bool H1Connection::read_now(beast::error_code& ec) {
  const auto buf = thread_read_buffer();
  const size_t n = socket().read_some(buf, ec);
  if (read_would_block(ec)) {
    ec = {};
    readiness_.after_read(false);
    return false;
  }
  if (!ec) request_.take_input(asio::buffer(buf.data(), n));
  // A read that did not fill the buffer took all there was: the next bytes come with a
  // readiness event (asio's own reads go by the same rule).
  readiness_.after_read(!ec && n == buf.size());
  return true;
}

// While the handler works, a client whose input ends has gone. Nothing is read meanwhile: what
// it sends ahead waits in the socket, and only its end is looked for. What came past the
// request's end in its last read stays in the buffer, which gives back what it grew by beyond
// it (see the note above H1Connection).
void H1Connection::watch_client() {
  request_.shrink_input();
  if (readiness_.watching()) return;
  readiness_.wait_out();
  socket().async_wait(tcp::socket::wait_read, [self = self()](beast::error_code ec) {
    self->readiness_.wait_back();
    if (self->closed() || ec == asio::error::operation_aborted) return;
    // Outlived by its request: the next request's own reads take what came.
    if (self->reading_request() || self->lingering() || self->readiness_.hangup_watched()) {
      return;
    }
    self->on_client_readable();
  });
}

// Readable while a request is answered: the client has ended its side or reset the connection,
// or has sent bytes ahead. Those stay in the socket, which then stays readable: a wait for
// readiness would come back at once, so the loop's HangupWatch, which new bytes do not wake,
// looks for the client's end instead. (Should it refuse the socket, the client's end is seen
// when its reply is written, or read after it.)
void H1Connection::on_client_readable() {
  pollfd p{};
  p.fd = socket().native_handle();
  p.events = POLLIN | POLLRDHUP;
  if (::poll(&p, 1, 0) < 0) p.revents = 0;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    client_left();
  } else if ((p.revents & POLLIN) != 0) {
    const bool watched = core().hangups(loop_index()).watch(p.fd, [self = self()] {
      self->readiness_.unwatch_hangup();
      self->client_left();
    });
    readiness_.sent_ahead(watched);
  } else {
    watch_client();  // woken for nothing
  }
}

// Before its reply is out, a client whose input ends has gone, whether it reset the connection
// or ended its side: its governed call is neither audited nor relayed, and a reply being relayed
// stops, which frees its upstream request at once. Once the reply is whole, what is left of it
// is written; what the client sent before its end is read after it, and the end then closes the
// connection.
void H1Connection::client_left() {
  if (closed() || reading_request() || lingering() || phase_ == Phase::Finishing) return;
  close();  // close() tells the handler, or stops the relay
}

bool H1Connection::sent_ahead_waiting() {
  pollfd p{};
  p.fd = socket().native_handle();
  p.events = POLLIN;
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void H1Connection::stop_watching() {
  if (readiness_.unwatch_hangup()) core().hangups(loop_index()).forget(socket().native_handle());
}

void H1Connection::flush() {
  if (writing() || closed()) return;
  if (reply_.nothing_to_write()) {
    // Waiting for the upstream or the handler is not the client's stall.
    if (!reading_request()) clear_deadline();
    after_flush();
    return;
  }
  // While a request is being read its own limits hold (a 100 Continue is written then).
  if (!reading_request()) set_deadline(timeouts().send);
  start_write(reply_.begin_write(spent_write_buffer()));
}

// A slow reader keeps its connection, one that stops reading loses it.
void H1Connection::on_write_progress(size_t n, bool more) {
  if (more && !reading_request()) set_deadline(timeouts().send);
  reply_.written(n);
}

void H1Connection::on_write_done() {
  reply_.write_done();
  flush();
}

void H1Connection::after_flush() {
  if (phase_ != Phase::Finishing) return;
  if (after_reply_ == H1AfterReply::Close) {
    // Closed on bytes the client sent ahead, unread in the socket, the connection would be
    // reset, which drops what of the reply is still on its way: it lingers, as after a refusal.
    if (linger_.unread() || sent_ahead_waiting()) {
      linger();
    } else {
      close();
    }
    return;
  }
  next_request();
}

// The refusal is out, and the client may still be sending the request it refused (or a reply
// that closes is out, and requests it sent ahead wait unread): the write side is shut (the
// client reads the refusal, then the end), and what arrives is dropped until the client ends its
// side or a bound is reached (a client that ended it already is closed by the first read). A
// server with as many connections lingering as it allows closes at once.
void H1Connection::linger() {
  stop_watching();
  if (!core().take_linger_slot()) {
    close();
    return;
  }
  linger_.hold_slot();
  phase_ = Phase::Lingering;
  // From the end of the refusal, as the client sees it; never moved, whatever arrives.
  set_deadline(kLingerTime);
  request_.end();
  request_.release_input();
  reply_.release_buffer();
  release_write_buffer();
  beast::error_code ec;
  socket().cancel(ec);  // a read of the refused request still out (read_some drops its end)
  socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    close();
    return;
  }
  discard();
}

// Reads what the client sends into the thread's buffer and drops it: a few reads a turn, as any
// connection's, then the loop's other connections have theirs.
void H1Connection::discard() {
  constexpr int kReadsPerTurn = 4;
  const auto buf = thread_read_buffer();
  for (int i = 0; i < kReadsPerTurn; ++i) {
    beast::error_code ec;
    const size_t n = socket().read_some(buf, ec);
    if (read_would_block(ec)) {
      socket().async_wait(tcp::socket::wait_read, [self = self()](beast::error_code ec) {
        if (self->closed()) return;
        if (ec) {
          self->close();
          return;
        }
        self->discard();
      });
      return;
    }
    // The client ended its side (it has its reply, or gave up), reset it, or sent too much.
    const bool within = linger_.dropped(n);
    if (ec || !within) {
      close();
      return;
    }
  }
  asio::post(loop(), [self = self()] {
    if (!self->closed()) self->discard();
  });
}

void H1Connection::close() {
  if (!mark_closed()) return;
  if (linger_.end()) core().give_linger_slot();
  stop_watching();  // before the socket closes: its descriptor may be taken again
  // Nothing more is read: the request goes, and the buffer too (a head that was refused or
  // ended had grown it).
  request_.end();
  request_.release_input();
  reply_.stop();
  auto cb = std::move(gone_cb_);
  gone_cb_ = nullptr;
  if (phase_ == Phase::AwaitingReply && cb) cb();
  stop_deadline();
  beast::error_code ec;
  socket().shutdown(tcp::socket::shutdown_both, ec);
  socket().close(ec);
}

// Answers a request that is refused as soon as its head is known, or for its body. One that
// closes the connection leaves the rest of its request unread: the client may still be sending
// it.
void H1Connection::refuse(Reply reply, H1AfterReply after) {
  if (after == H1AfterReply::Close) {
    after_reply_ = H1AfterReply::Close;
    linger_.leave_unread();
  }
  begin_handling();
  reply_.write(std::move(reply));
}

// The handler has the request: the connection watches for its client's end meanwhile.
void H1Connection::handle(HeaderMap headers, std::shared_ptr<const std::string> body) {
  begin_handling();
  watch_client();
  core().handle(context(), std::move(headers), std::move(body),
                std::make_shared<H1Exchange>(self(), gen_));
}

void H1Exchange::respond(Reply reply) {
  conn_->respond(gen_, std::move(reply));
}
bool H1Exchange::gone() const {
  return conn_->gone(gen_);
}
void H1Exchange::on_gone(std::function<void()> f) {
  conn_->set_on_gone(gen_, std::move(f));
}

}  // namespace qv::pep
