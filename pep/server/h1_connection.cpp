#include "pep/server/h1_connection.h"

#include <boost/asio/post.hpp>

#include <utility>

namespace qv::pep {

namespace beast = boost::beast;

H1Connection::H1Connection(ServerCore& core, size_t loop, tcp::socket sock,
                           std::string_view initial)
    : Connection(core, loop, std::move(sock)), ahead_(core.budget().shared_from_this()) {
  buf_.commit(asio::buffer_copy(buf_.prepare(initial.size()),
                                asio::buffer(initial.data(), initial.size())));
}

void H1Connection::start() {
  beast::error_code ec;
  sock_.non_blocking(true, ec);
  if (ec) {
    close();
    return;
  }
  next_request();
}

void H1Connection::next_request() {
  if (closed()) return;
  ahead_.reset();  // the next request's own admission counts its bytes from here
  if ((draining() || input_ == Input::Ended) && buf_.size() == 0) {
    close();
    return;
  }
  phase_ = buf_.size() > 0 ? Phase::ReadingHead : Phase::Idle;
  if (phase_ == Phase::Idle) {
    // Until its next bytes an idle connection keeps no buffer: neither of its requests nor of
    // its replies.
    buf_.shrink_to_fit();
    reply_.release_buffer();
    release_write_buffer();
  }
  framing_ = Framing::Chunked;
  request_.read_header();
}

void H1Connection::drain() {
  if (!begin_draining()) return;
  if (phase_ == Phase::Idle && buf_.size() == 0) {
    close();
  } else if (phase_ == Phase::ReadingBody) {
    set_deadline(timeouts().body);
  }
}

bool H1Connection::read_now(beast::error_code& ec) {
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

// While the handler works, a closed client connection means the call is abandoned. A read
// rather than a readiness wait: each wait costs a system call, and the read is the next
// request's first read when the client keeps the connection.
// Its bytes are appended to the request buffer once read, never read into it: the buffer is
// parsed and consumed meanwhile, which would move the space a read into it had been given.
void H1Connection::watch_client() {
  if (watch_out_) return;
  hold_ahead();  // what came with the request, past its end
  watch_out_ = true;
  read_some([self = self()](beast::error_code ec) {
    self->watch_out_ = false;
    auto then = std::move(self->watch_then_);
    self->watch_then_ = nullptr;
    if (self->closed()) return;
    self->on_watch_read(ec, std::move(then));
  });
}

bool H1Connection::hold_ahead() {
  ahead_.hold(buf_.size() > 0 ? buf_.capacity() : 0);
  return !ahead_.over();
}

// Before its reply is out, a client whose input ends has gone, whether it reset the
// connection or ended its side: its governed call is neither audited nor relayed, and a reply
// being relayed stops, which frees its upstream request at once.
void H1Connection::on_watch_read(beast::error_code ec,
                                 std::function<void(beast::error_code)> then) {
  if (reading_request()) {
    // The reply is out and the next request was waiting for this read.
    if (then) {
      then(request_.read_outcome(ec));
    } else if (ec) {
      close();
    } else {
      request_.read_head_some();
    }
  } else if (!ec) {
    // Bytes sent ahead, kept for after the reply; the watch goes on within its bounds.
    if (hold_ahead() && buf_.size() < kSentAheadLimit) watch_client();
  } else if (phase_ == Phase::Finishing) {
    // The reply is whole: what is left of it is written, then the connection ends.
    input_ = Input::Ended;
  } else {
    close();  // the client is gone: close() tells the handler, or stops the relay
  }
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
  start_write(reply_.begin_write());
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
  if (after_reply_ == AfterReply::Close) {
    if (unread_) {
      linger();
    } else {
      close();
    }
    return;
  }
  next_request();
}

// The refusal is out, and the client may still be sending the request it refused: the write
// side is shut (the client reads the refusal, then the end), and what arrives is dropped until
// the client ends its side or a bound is reached. A client that ended its side already, or a
// server with as many connections lingering as it allows, closes at once.
void H1Connection::linger() {
  if (input_ == Input::Ended || !core_.take_linger_slot()) {
    close();
    return;
  }
  linger_slot_ = true;
  phase_ = Phase::Lingering;
  // From the end of the refusal, as the client sees it; never moved, whatever arrives.
  set_deadline(kLingerTime);
  watch_then_ = nullptr;
  request_.end();
  buf_.clear();
  buf_.shrink_to_fit();
  ahead_.reset();
  reply_.release_buffer();
  release_write_buffer();
  beast::error_code ec;
  sock_.cancel(ec);  // a read of the refused request still out (read_some drops its end)
  sock_.shutdown(tcp::socket::shutdown_send, ec);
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
    const size_t n = sock_.read_some(buf, ec);
    if (read_would_block(ec)) {
      sock_.async_wait(tcp::socket::wait_read, [self = self()](beast::error_code ec) {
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
    discarded_ += n;
    if (ec || discarded_ > kLingerBytes) {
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
  if (std::exchange(linger_slot_, false)) core_.give_linger_slot();
  watch_then_ = nullptr;
  request_.drop();
  // Nothing more is read: the buffer goes too (a head that was refused or ended had grown it).
  buf_.clear();
  buf_.shrink_to_fit();
  ahead_.reset();
  reply_.stop();
  auto cb = std::move(gone_cb_);
  gone_cb_ = nullptr;
  if (phase_ == Phase::AwaitingReply && cb) cb();
  stop_deadline();
  beast::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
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
