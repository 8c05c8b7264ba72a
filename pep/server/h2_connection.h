#pragma once
// An h2c connection: its socket, its deadline, and the lifecycle of its streams, from the
// request's first header block to the reply's last byte. The nghttp2 callbacks
// (h2_callbacks.h), the header blocks' bounds (h2_header_limits.h) and the streams' replies
// (h2_replies.h) are apart.
#include "base/log.h"
#include "pep/limits/memory_trim.h"
#include "pep/limits/reply_budget.h"
#include "pep/limits/request_budget.h"
#include "pep/server/h2_callbacks.h"
#include "pep/server/h2_header_limits.h"
#include "pep/server/h2_replies.h"
#include "pep/server/h2_stream.h"
#include "pep/server/loopback_guard.h"
#include "pep/server/read_buffer.h"
#include "pep/server/route.h"
#include "pep/server/server_core.h"

#include <nghttp2/nghttp2.h>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv::pep {

// Streams one connection may have open. Request bodies are buffered whole, so flow control
// bounds what one connection holds: each stream starts with a small window, and a stream's
// window is given back only while the connection buffers less than the budget, except for the
// oldest incomplete stream, which may always finish (so the streams never wait on each other).
// At most: the budget, one initial window per stream, and one whole body.
constexpr uint32_t kMaxConcurrentStreams = 128;
constexpr int32_t kStreamWindow = 64 * 1024;
constexpr int32_t kConnectionWindow = 16 << 20;
constexpr size_t kBufferBudget = 8 << 20;
// What is read after a connection has been ended for its header blocks: enough for the window
// updates that let the replies of the streams it had finish, not for more header work.
constexpr size_t kCalmReadLimit = 1 << 20;

class H2Connection;

class H2Exchange : public ConnectionExchange<H2Connection> {
 public:
  H2Exchange(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> st)
      : ConnectionExchange(std::move(conn)), st_(std::move(st)) {}
  void respond(Reply reply) override;
  bool gone() const override;
  void on_gone(std::function<void()> f) override;
  std::shared_ptr<UpstreamShare> upstream_share() const override;

 private:
  std::shared_ptr<H2Stream> st_;
};

class H2Connection : public Connection {
 public:
  H2Connection(ServerCore& core, size_t loop, tcp::socket sock, std::string initial)
      : Connection(core, loop, std::move(sock)), initial_(std::move(initial)) {}
  ~H2Connection() override {
    for (auto& [id, st] : streams_) {
      if (st->stream) st->stream->cancel();
    }
  }

  bool start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    H2Callbacks::install(cbs);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    // Request bodies give back connection window only once the handler has them, so that
    // what one connection buffers is bounded by its window.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session* session = nullptr;
    nghttp2_mem mem = H2Callbacks::memory(&library_bytes_);
    const int rv = nghttp2_session_server_new3(&session, cbs, this, opt, &mem);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    session_.reset(session);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                   {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList}};
    nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, iv, 3);
    nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0,
                                          kConnectionWindow);
    set_deadline(timeouts().keep_alive_idle);
    boost::beast::error_code ec;
    sock_.non_blocking(true, ec);
    if (ec || !feed(initial_.data(), initial_.size())) {
      close();  // else its deadline would hold it open
      return false;
    }
    std::string().swap(initial_);
    // The client may have sent more than the first read took.
    read_ready();
    return true;
  }

  // The connection's own limit ends it; a stream whose client has taken nothing of its reply
  // within the send limit is reset, which lets go of its upstream request, and the connection
  // serves on.
  void on_timeout() override {
    const auto now = ServerClock::now();
    if (now >= connection_due_) {
      close();
      return;
    }
    std::vector<int32_t> unread;
    for (const auto& [id, st] : streams_) {
      if (unread_due(*st) <= now) unread.push_back(id);
    }
    for (int32_t id : unread) {
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      if (auto st = find(id)) mark_gone(*st);
    }
    update_deadline();
    flush();
  }

  // A request still arriving may wait between reads as long as a body may (in the drain, the
  // requests still arriving have one body limit from the drain on, however they trickle); a
  // connection with no stream open is idle; one whose requests are all being handled waits for
  // them. Output on the socket must make progress within the send limit, whatever else the
  // connection does, and so must each stream's reply that the client's flow control holds back.
  void update_deadline() {
    if (closed()) return;
    const auto now = ServerClock::now();
    auto at = ServerClock::time_point::max();
    if (!incomplete_.empty()) {
      at = drain_body_due_.value_or(now + timeouts().body);
    } else if (streams_.empty()) {
      at = now + timeouts().keep_alive_idle;
    }
    if (writing() || !wbuf_.empty()) {
      if (!stalled_since_) stalled_since_ = now;
      at = std::min(at, *stalled_since_ + timeouts().send);
    } else {
      stalled_since_.reset();
    }
    connection_due_ = at;
    for (const auto& [id, st] : streams_) at = std::min(at, unread_due(*st));
    if (at == ServerClock::time_point::max()) {
      clear_deadline();
    } else {
      set_deadline_at(at);
    }
  }

  ServerClock::time_point unread_due(const H2Stream& st) const {
    return st.unread && st.reply_pending() ? st.unread->since + timeouts().send
                                           : ServerClock::time_point::max();
  }
  void shed_stalled() override {
    if (flow_.shed_stalled()) flush();
  }
  void budget_room() override {
    if (closed()) return;
    flow_.budget_room();
    flush();
  }

  // No new streams; the streams open finish, those whose request is still arriving within
  // one body limit from now (update_deadline).
  void drain() override {
    if (!begin_draining()) return;
    nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    drain_body_due_ = ServerClock::now() + timeouts().body;
    flush();
  }

  // Exchange support.
  void respond(const std::shared_ptr<H2Stream>& st, Reply reply);
  bool gone(const H2Stream& st) const { return st.closed() || closed(); }
  const std::shared_ptr<UpstreamShare>& upstream_share() const { return upstream_share_; }

 private:
  std::shared_ptr<H2Connection> self() {
    return std::static_pointer_cast<H2Connection>(shared_from_this());
  }

  bool feed(const char* data, size_t n) {
    if (calm_) {
      calm_read_ += n;
      if (calm_read_ > kCalmReadLimit) return false;
    }
    const ssize_t rv =
        nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const uint8_t*>(data), n);
    if (rv < 0) return false;
    judge_waiting_requests();
    return !closed();
  }

  // The end of a read: the requests still arriving wait for their client, each judged by its
  // admission (body_admission.h has the rule), and so does a header block still arriving, for
  // what the library holds for it.
  void judge_waiting_requests() {
    if (block_open_) {
      if (!block_) block_ = BodyAdmission(core_.budget(), *this, kBlockKey);
      const size_t held = library_bytes_ > block_base_ ? library_bytes_ - block_base_ : 0;
      block_.head(held, held, false);
      if (!block_.wait()) {
        end_for_block();
        return;
      }
    }
    std::vector<int32_t> refused;
    for (int32_t id : incomplete_) {
      auto it = streams_.find(id);
      if (it == streams_.end()) continue;
      H2Stream& st = *it->second;
      if (st.stage != H2Stream::Stage::Receiving) continue;
      if (!st.admission.head_whole()) st.admission.head(st.head_bytes, st.head_bytes, false);
      if (!st.admission.wait()) refused.push_back(id);
    }
    for (int32_t id : refused) {
      if (auto st = find(id)) refuse_over_budget(*st);
    }
  }

  // A header block begins on `stream` (HEADERS), or the one that was arriving has ended.
  void begin_block(int32_t stream) {
    end_block();
    block_open_ = true;
    block_stream_ = stream;
    block_base_ = library_bytes_;
  }
  void end_block() {
    block_open_ = false;
    block_.drop();
  }

  // What the library holds for a header block still arriving goes only with its end, or with
  // the session: one the budget refuses or ends ends the connection (GOAWAY naming the last
  // stream taken before the block: the others were not processed, and are safe to send again).
  void end_for_block() {
    if (closed()) return;
    end_block();
    const int32_t last = block_stream_ == last_begun_ ? prev_begun_ : last_begun_;
    nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, last, NGHTTP2_ENHANCE_YOUR_CALM,
                          nullptr, 0);
    flush();
    close();
  }

  // One wait for input is always out: the first from start, each next one from the reads its
  // predecessor brought. It holds no buffer: the bytes are read into the thread's, and fed to
  // the session at once.
  void read_more() {
    if (closed()) return;
    sock_.async_wait(tcp::socket::wait_read, [self = self()](boost::beast::error_code ec) {
      if (self->closed()) return;
      if (ec) {
        self->close();
        return;
      }
      self->read_ready();
    });
  }

  // Reads until the socket has nothing more, a few reads at most before the loop's other
  // connections have their turn. The first read after start may find nothing.
  void read_ready() {
    constexpr int kReadsPerTurn = 4;
    const auto buf = thread_read_buffer();
    for (int i = 0;; ++i) {
      if (i == kReadsPerTurn) {
        update_deadline();
        flush();
        asio::post(loop(), [self = self()] {
          if (!self->closed()) self->read_ready();
        });
        return;
      }
      boost::beast::error_code ec;
      const size_t n = sock_.read_some(buf, ec);
      if (read_would_block(ec)) break;
      if (ec || !feed(static_cast<const char*>(buf.data()), n)) {
        close();
        return;
      }
      if (closed()) return;
      // A read that did not fill the buffer took all there was: the next bytes come with a
      // readiness event (asio's own reads go by the same rule).
      if (n < buf.size()) break;
    }
    update_deadline();
    flush();
    read_more();
  }

  void flush() override {
    if (closed() || writing()) return;
    while (wbuf_.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) {
        close();
        return;
      }
      if (n == 0) break;
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (wbuf_.empty()) {
      if (nghttp2_session_want_read(session_.get()) == 0 && nghttp2_session_want_write(session_.get()) == 0) {
        close();
        return;
      }
      if (streams_.empty()) {
        // Idle: what the last replies were written from goes until the next.
        std::string().swap(wbuf_);
        release_write_buffer();
      }
      update_deadline();
      return;
    }
    update_deadline();
    start_write(wbuf_);
  }

  void on_write_progress(size_t, bool more) override {
    if (stalled_since_) stalled_since_ = ServerClock::now();
    if (more) update_deadline();
  }
  void on_write_done() override { flush(); }

  void schedule_flush() { post_flush(); }

  void resume_stream(H2Stream& st) {
    if (st.reply == H2Stream::ReplyBody::Deferred) {
      st.reply = H2Stream::ReplyBody::Streaming;
      nghttp2_session_resume_data(session_.get(), st.id);
    }
    schedule_flush();
  }

  void close() override {
    if (!mark_closed()) return;
    stop_deadline();
    end_block();
    replies_.stop();
    for (auto& [id, st] : streams_) mark_gone(*st);
    streams_.clear();
    boost::beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  void mark_gone(H2Stream& st) {
    const bool dropped = flow_.drop(st);
    flow_.forget(st);
    // What it held may let the others read on to their relaxed read-ahead again.
    if (dropped && !closed()) flow_.read_on_all(st.id);
    if (st.closed()) return;
    const bool answered = st.stage == H2Stream::Stage::Answered;
    st.stage = H2Stream::Stage::Closed;
    if (st.stream) {
      auto s = std::move(st.stream);
      s->cancel();
    }
    auto cb = std::move(st.gone_cb);
    st.gone_cb = nullptr;
    if (cb && !answered) cb();
  }

  std::shared_ptr<H2Stream> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // The stream's buffered body no longer counts against the connection's budget.
  void release_window(H2Stream& st) {
    buffered_ -= st.buffered;
    st.buffered = 0;
    if (st.owed > 0) {
      nghttp2_session_consume_stream(session_.get(), st.id, st.owed);
      st.owed = 0;
    }
    incomplete_.erase(st.id);
    grant_owed();
  }

  bool may_grow(int32_t id) const {
    return buffered_ < kBufferBudget || (!incomplete_.empty() && *incomplete_.begin() == id);
  }

  // Gives waiting streams their window back, oldest first, as far as the budget allows.
  void grant_owed() {
    for (int32_t id : incomplete_) {
      if (!may_grow(id)) break;
      auto st = find(id);
      if (st && st->owed > 0) {
        nghttp2_session_consume_stream(session_.get(), id, st->owed);
        st->owed = 0;
      }
    }
  }

  // Arrived whole, or answered from its head or for its body's size: handed on, or answered at
  // once with nothing of it kept.
  void dispatch(const std::shared_ptr<H2Stream>& st) {
    if (st->stage != H2Stream::Stage::Receiving) return;
    st->stage = H2Stream::Stage::Dispatched;
    release_window(*st);
    std::optional<Reply> refusal;
    const Route route = route_of(st->method, st->path);
    if (st->oversize == H2Stream::Oversize::HeaderList) {
      refusal = empty_reply(431);
    } else if (st->refusal) {
      refusal = refuse_foreign_host(*st->refusal);
    } else if (route != Route::Mcp) {
      refusal = empty_reply(route == Route::NotFound ? 404 : 405);
    } else if (st->oversize == H2Stream::Oversize::Body) {
      refusal = buffer_failure(413, "length limit exceeded");
    }
    if (refusal) {
      st->admission.drop();
      respond(st, std::move(*refusal));
      return;
    }
    std::shared_ptr<const std::string> body = st->admission.hand_off();
    core_.handle(context(), std::move(st->headers), std::move(body),
                 std::make_shared<H2Exchange>(self(), st));
  }

  // A request still arriving that the request budget refuses, or one it ended because it
  // stalled or was slow while the budget was short: nothing of it is kept, and its client may
  // send it again.
  void refuse_over_budget(H2Stream& st) {
    st.stage = H2Stream::Stage::Dispatched;  // what else arrives for it is not kept
    st.admission.drop();
    release_window(st);
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.id, NGHTTP2_REFUSED_STREAM);
  }

  // The admission key of the header block still arriving on the connection: streams the client
  // opens are odd.
  static constexpr int32_t kBlockKey = 0;

 public:
  // The budget has taken this stream's request back, or the connection's header block still
  // arriving: it stalled while the budget was short.
  void end_stalled_request(int32_t id) override {
    if (closed()) return;
    if (id == kBlockKey) {
      if (block_open_ && block_.ended()) end_for_block();
      return;
    }
    auto st = find(id);
    if (!st || st->stage != H2Stream::Stage::Receiving || !st->admission.ended()) return;
    refuse_over_budget(*st);
    flush();
  }

  struct SessionDel {
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
  };
  // What the library holds for the session (H2Callbacks::memory): it outlives the session.
  size_t library_bytes_ = 0;
  std::unique_ptr<nghttp2_session, SessionDel> session_;
  H2HeaderLimits header_limits_;
  // The newest stream opened, and the one before it: the last taken when the newest one's
  // block ends the connection.
  int32_t last_begun_ = 0;
  int32_t prev_begun_ = 0;
  // The header block arriving, from its HEADERS frame (on_begin_frame) to its end: its stream,
  // what the library held when it began, and, once a read has ended inside it, its admission.
  bool block_open_ = false;
  int32_t block_stream_ = 0;
  size_t block_base_ = 0;
  BodyAdmission block_;
  bool calm_ = false;     // ended for its header blocks: no new stream, little more is read
  size_t calm_read_ = 0;  // bytes read since
  std::set<int32_t> incomplete_;  // streams whose request has not been handed on yet, oldest first
  size_t buffered_ = 0;          // request body bytes held by incomplete streams
  std::string initial_;
  std::string wbuf_;
  // Output has been pending since then without a write that moved.
  std::optional<ServerClock::time_point> stalled_since_;
  // When the connection's own limits (idle, body, a socket that takes nothing) end it.
  ServerClock::time_point connection_due_ = ServerClock::time_point::max();
  // Set by the drain: when the requests still arriving must have arrived.
  std::optional<ServerClock::time_point> drain_body_due_;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::shared_ptr<UpstreamShare> upstream_share_ = std::make_shared<UpstreamShare>();
  H2ReplyFlow flow_{replies_, streams_, [this](H2Stream& st) {
                      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.id,
                                                NGHTTP2_CANCEL);
                      mark_gone(st);
                    }};

  friend class H2Callbacks;
  friend class H2ReplyFlow;
};

}  // namespace qv::pep
