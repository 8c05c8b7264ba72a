#include "pep/server/http2_session.h"

#include "base/log.h"
#include "pep/server/loopback_guard.h"
#include "pep/limits/memory_trim.h"
#include "pep/server/read_buffer.h"
#include "pep/limits/reply_budget.h"
#include "pep/limits/request_budget.h"

#include <nghttp2/nghttp2.h>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

namespace qv::pep {

namespace beast = boost::beast;

namespace {

// Streams one connection may have open. Request bodies are buffered whole, so flow control
// bounds what one connection holds: each stream starts with a small window, and a stream's
// window is given back only while the connection buffers less than the budget, except for the
// oldest incomplete stream, which may always finish (so the streams never wait on each other).
// At most: the budget, one initial window per stream, and one whole body.
constexpr uint32_t kMaxConcurrentStreams = 128;
constexpr int32_t kStreamWindow = 64 * 1024;
constexpr int32_t kConnectionWindow = 16 << 20;
constexpr size_t kBufferBudget = 8 << 20;
// The same bound as an HTTP/1.1 head, on the decoded header block, each field counted as its
// name, its value and 32 bytes: a few bytes of HPACK may name a 4 KB table entry again and again.
constexpr size_t kMaxHeaderList = 64 * 1024;
// Every field of a block costs its decoding and the library's checks, whatever becomes of the
// request: one byte may name a 4 KB table entry. At the field past this many (the default of
// common proxies) its stream is reset (ENHANCE_YOUR_CALM), so that the library decodes the rest
// of the block for its table only, without checking or handing on a field. One such block,
// or one over the list's bound, costs its stream alone; a second block over either bound on the
// connection is not a request but work for the server, and the connection ends.
constexpr size_t kMaxHeaderFields = 100;
// What is read after a connection has been ended for its header blocks: enough for the window
// updates that let the replies of the streams it had finish, not for more header work.
constexpr size_t kCalmReadLimit = 1 << 20;

class H2Connection;

struct H2Stream {
  // Its request arriving; handed on (to the handler, or answered at once); answered; closed
  // (reset, finished, or its connection gone), which may come at any stage.
  enum class Stage { Receiving, Dispatched, Answered, Closed };
  // A request over a limit is refused once it is known whole, or at once for its body.
  enum class Oversize { None, HeaderList, Body };
  // The reply's body: none (no body, or not answered yet); streaming from the upstream, which
  // may leave nghttp2 with nothing to send for now (deferred, until more comes); whole in
  // `out`, the rest to send; sent to its end.
  enum class ReplyBody { None, Streaming, Deferred, Ended, Sent };

  int32_t id = 0;
  Stage stage = Stage::Receiving;
  std::string method, path;
  std::optional<std::string> authority;
  HeaderMap headers;
  std::optional<std::string> refusal;  // why a loopback listener refuses the request
  std::string body;
  BudgetLease lease;    // the body's buffer, in the process's request budget
  BodyWatch watch;      // the same body, as the budget's stall rule sees it
  size_t buffered = 0;  // body bytes counted in the connection's buffered total
  size_t owed = 0;      // received bytes whose stream window has not been given back
  Oversize oversize = Oversize::None;  // HeaderList: nothing of its headers is kept
  // Reply body.
  ReplyBody reply = ReplyBody::None;
  bool cut = false;  // the upstream broke off: the reset follows what is held, not the end
  std::string out;
  size_t out_pos = 0;
  bool budget_wait = false;  // its upstream waits for room in the reply budget
  // Since then the reply has had bytes (or its end) for the client, and the client has taken
  // none of them: its flow-control window stays shut.
  std::optional<ServerClock::time_point> unread_since;
  // What the client has taken since the reply last went from nothing pending to pending
  // (`judged`), for the rule that ends stalled replies first.
  Progress taken;
  bool judged = false;
  std::shared_ptr<BodyStream> stream;
  std::unique_ptr<BodySink> sink;
  std::function<void()> gone_cb;

  bool closed() const { return stage == Stage::Closed; }
  // Reply bytes the client has yet to be given.
  bool reply_pending() const {
    if (closed()) return false;
    if (reply == ReplyBody::Ended) return true;
    return (reply == ReplyBody::Streaming || reply == ReplyBody::Deferred) && out.size() > out_pos;
  }
};

class H2Exchange : public Exchange {
 public:
  H2Exchange(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> st)
      : conn_(std::move(conn)), st_(std::move(st)) {}
  void respond(Reply reply) override;
  bool gone() const override;
  void on_gone(std::function<void()> f) override;
  void post(std::function<void()> f) override;
  std::shared_ptr<UpstreamShare> upstream_share() const override;
  std::shared_ptr<ReplyBudget> reply_budget() const override;

 private:
  std::shared_ptr<H2Connection> conn_;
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
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Connection::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Connection::on_stream_close);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    // Request bodies give back connection window only once the handler has them, so that
    // what one connection buffers is bounded by its window.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session* session = nullptr;
    const int rv = nghttp2_session_server_new2(&session, cbs, this, opt);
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
    beast::error_code ec;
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

  // A request still arriving may wait between reads as long as a body may; a connection with
  // no stream open is idle; one whose requests are all being handled waits for them. Output
  // on the socket must make progress within the send limit, whatever else the connection does,
  // and so must each stream's reply that the client's flow control holds back.
  void update_deadline() {
    if (closed()) return;
    const auto now = ServerClock::now();
    auto at = ServerClock::time_point::max();
    if (!incomplete_.empty()) {
      at = now + timeouts().body;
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
    return st.unread_since && st.reply_pending() ? *st.unread_since + timeouts().send
                                                 : ServerClock::time_point::max();
  }
  // The reply has something for the client; its time to take it runs from now, unless it ran
  // already.
  static void await_reader(H2Stream& st) {
    const auto now = ServerClock::now();
    if (!st.unread_since) st.unread_since = now;
    if (!st.judged) {
      st.judged = true;
      st.taken.restart(now);
    }
  }

  // Under the reply budget's pressure, the replies whose client took less than kStalledTaken in
  // the last kStalledReader are reset, oldest first among the budget's holders as their time
  // comes; the others are looked at again when the next of them would have stalled.
  void shed_stalled() override {
    if (!replies_.shedding()) return;
    const auto now = ServerClock::now();
    std::vector<int32_t> stalled;
    auto next = ServerClock::time_point::max();
    for (const auto& [id, st] : streams_) {
      if (!st->judged || !st->reply_pending()) continue;
      const auto due = ReplyAccount::stall_due(st->taken);
      if (due <= now) {
        stalled.push_back(id);
      } else {
        next = std::min(next, due);
      }
    }
    size_t freed = 0;
    for (int32_t id : stalled) {
      auto st = find(id);
      if (!st) continue;
      freed += st->out.size() - st->out_pos;
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      mark_gone(*st);
    }
    replies_.shed(stalled.size(), freed, next);
    flush();
  }
  void budget_room() override {
    if (closed()) return;
    release_budget();
    flush();
  }

  // No new streams; streams whose request is still arriving are refused, the others finish.
  void drain() override {
    if (!begin_draining()) return;
    nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    for (auto& [id, st] : streams_) {
      if (st->stage == H2Stream::Stage::Receiving) {
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      }
    }
    flush();
  }

  // Exchange support.
  void respond(const std::shared_ptr<H2Stream>& st, Reply reply);
  bool gone(const H2Stream& st) const { return st.closed() || closed(); }
  const std::shared_ptr<UpstreamShare>& upstream_share() const { return upstream_share_; }

  // Body sink for one stream.
  class Sink : public BodySink {
   public:
    Sink(H2Connection& c, H2Stream* st) : conn_(c), st_(st) {}
    bool on_data(std::string_view chunk) override {
      if (st_->closed() || conn_.closed()) return false;
      conn_.hold_reply(*st_, chunk);
      conn_.resume_stream(*st_);
      return conn_.read_on(*st_);
    }
    void on_end(bool ok) override {
      H2Stream* keep = st_;
      auto stream = std::move(keep->stream);  // released when this call returns
      if (keep->closed() || conn_.closed()) return;
      // A reset submitted now would drop the head if it has not gone out yet (the upstream's
      // head and its break may come in one read): read_body resets the stream after it.
      keep->cut = !ok;
      conn_.resume_stream(*keep);
      keep->reply = H2Stream::ReplyBody::Ended;
      await_reader(*keep);
    }

   private:
    H2Connection& conn_;
    H2Stream* st_;  // the stream owns this sink
  };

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
    watch_waiting_bodies();
    return true;
  }

  // Requests still arriving once a read has been taken in wait for their client: from now on
  // the budget's stall rule may end their bodies.
  void watch_waiting_bodies() {
    for (int32_t id : incomplete_) {
      auto it = streams_.find(id);
      if (it == streams_.end()) continue;
      H2Stream& st = *it->second;
      if (st.stage != H2Stream::Stage::Receiving || st.watch.active()) continue;
      st.watch = BodyWatch(
          core_.budget().shared_from_this(),
          [weak = std::weak_ptr<H2Connection>(self()), loop = &loop(), id] {
            asio::post(*loop, [weak, id] {
              if (auto conn = weak.lock()) conn->end_stalled(id);
            });
          },
          st.body.size(), st.lease.bytes());
    }
  }

  // A header block past a bound: the first one on the connection costs its stream alone, the
  // second ends the connection. Returned from the header callback; `cut` when the block is cut
  // at this field (its stream reset) rather than refused with 431 once it has ended. A 431 sent
  // now would not go out: the library's reset, which it must be told of to stop checking the
  // rest of the block, drops a reply not yet sent.
  int header_offence(int32_t stream_id, bool request_block, bool cut) {
    if (++header_offences_ > 1) return calm_down(stream_id, request_block);
    if (!cut) return 0;
    reset_offender(stream_id);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }

  void reset_offender(int32_t stream_id) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id,
                              NGHTTP2_ENHANCE_YOUR_CALM);
    if (auto st = find(stream_id); st && st->stage == H2Stream::Stage::Receiving) {
      st->stage = H2Stream::Stage::Dispatched;  // never handed on
      release_window(*st);
      drop_request(*st);
    }
  }

  // Ends a connection whose client floods it with header work: GOAWAY (ENHANCE_YOUR_CALM)
  // naming the last stream taken before the offending block, whose own stream is reset, and the
  // streams whose request is still arriving are refused, as in the drain. The streams being
  // answered finish; the connection closes once they have and the GOAWAY is out.
  int calm_down(int32_t stream_id, bool request_block) {
    calm_ = true;
    begin_draining();
    const int32_t last = request_block ? prev_begun_ : last_begun_;
    reset_offender(stream_id);
    nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, last, NGHTTP2_ENHANCE_YOUR_CALM,
                          nullptr, 0);
    for (auto& [id, st] : streams_) {
      if (id != stream_id && st->stage == H2Stream::Stage::Receiving) {
        nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      }
    }
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }

  // What was kept of a request that will not be handed on.
  static void drop_request(H2Stream& st) {
    st.headers = HeaderMap();
    std::string().swap(st.method);
    std::string().swap(st.path);
    std::string().swap(st.body);
    st.lease.reset();
  }

  // One wait for input is always out: the first from start, each next one from the reads its
  // predecessor brought. It holds no buffer: the bytes are read into the thread's, and fed to
  // the session at once.
  void read_more() {
    if (closed()) return;
    sock_.async_wait(tcp::socket::wait_read, [self = self()](beast::error_code ec) {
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
      beast::error_code ec;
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
    while (wbuf_.size() < 64 * 1024) {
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
    replies_.stop();
    for (auto& [id, st] : streams_) mark_gone(*st);
    streams_.clear();
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  // Reply bytes held for the client, counted in the reply budget.
  void hold_reply(H2Stream& st, std::string_view chunk) {
    if (!chunk.empty()) await_reader(st);
    // Grown by a quarter at a time, and not past the read-ahead and the chunk that passes it: a
    // stream that is not read would otherwise hold up to twice what it counts (a string's
    // doubling), which matters once replies read megabytes ahead.
    const size_t ahead = replies_.budget().relaxed() ? kRelaxedReadAhead : kReplyReadAhead;
    const size_t need = st.out.size() + chunk.size();
    if (need > st.out.capacity()) {
      const size_t grown = st.out.capacity() + st.out.capacity() / 4;
      st.out.reserve(std::min(std::max(grown, need), std::max(need, ahead + 16 * 1024)));
    }
    st.out.append(chunk);
    replies_.take(chunk.size());
  }
  // Whether the stream reads more of its upstream now: only its own read-ahead and the budget
  // stop it. Stopped by the budget, it waits for room.
  bool read_on(H2Stream& st) {
    const ReplyRoom room = replies_.read_on(st.out.size() - st.out_pos);
    if (room == ReplyRoom::Budget && !st.budget_wait) {
      st.budget_wait = true;
      budget_waiting_.push_back(st.id);
    }
    return room == ReplyRoom::Read;
  }
  // False when it held nothing.
  bool drop_reply(H2Stream& st) {
    const size_t unsent = st.out.size() - st.out_pos;
    replies_.drop(unsent);
    std::string().swap(st.out);
    st.out_pos = 0;
    return unsent > 0;
  }
  // The streams other than `gone` that are not waiting for the budget read on if they may.
  void read_on_all(int32_t gone) {
    for (auto& [id, st] : streams_) {
      if (id != gone && st->stream && !st->closed() && !st->budget_wait && read_on(*st)) {
        st->stream->resume();
      }
    }
  }
  // The budget has room: the streams it stopped read on, each as far as its own read-ahead.
  void release_budget() {
    std::vector<int32_t> waiting;
    waiting.swap(budget_waiting_);
    for (int32_t id : waiting) {
      auto st = find(id);
      if (!st) continue;
      st->budget_wait = false;
      if (st->stream && !st->closed() && read_on(*st)) st->stream->resume();
    }
  }

  void mark_gone(H2Stream& st) {
    const bool dropped = drop_reply(st);
    if (st.budget_wait) {
      st.budget_wait = false;
      std::erase(budget_waiting_, st.id);
    }
    // What it held may let the others read on to their relaxed read-ahead again.
    if (dropped && !closed()) read_on_all(st.id);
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

  void dispatch(const std::shared_ptr<H2Stream>& st) {
    if (st->stage != H2Stream::Stage::Receiving) return;
    st->stage = H2Stream::Stage::Dispatched;
    release_window(*st);
    st->watch.reset();  // arrived whole, or refused: no longer the stall rule's
    if (st->oversize == H2Stream::Oversize::HeaderList) {
      st->body.clear();
      respond(st, empty_reply(431));
      return;
    }
    if (st->refusal) {
      respond(st, refuse_foreign_host(*st->refusal));
      return;
    }
    const Route route = route_of(st->method, st->path);
    if (route != Route::Mcp) {
      respond(st, empty_reply(route == Route::NotFound ? 404 : 405));
      return;
    }
    if (st->oversize == H2Stream::Oversize::Body) {
      respond(st, buffer_failure(413, "length limit exceeded"));
      return;
    }
    // A small body leaves the budget now; a large one stays in it until its last holder lets go.
    std::shared_ptr<const std::string> body;
    if (st->body.size() > kSmallRequestBody) {
      body = held_body(std::move(st->body), std::move(st->lease));
    } else {
      st->lease.reset();
      body = std::make_shared<const std::string>(std::move(st->body));
    }
    st->body.clear();
    core_.handle(context(), std::move(st->headers), std::move(body),
                   std::make_shared<H2Exchange>(self(), st));
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    auto* st = static_cast<H2Stream*>(source->ptr);
    const size_t avail = st->out.size() - st->out_pos;
    const size_t n = std::min(avail, length);
    if (n > 0) std::memcpy(buf, st->out.data() + st->out_pos, n);
    st->out_pos += n;
    self->replies_.give(n);
    if (n > 0) st->taken.add(n, ServerClock::now());
    // What has been sent is let go, so that a reply sent as fast as it comes holds little.
    if (st->out_pos == st->out.size()) {
      if (st->out.capacity() > 64 * 1024) {
        std::string().swap(st->out);
      } else {
        st->out.clear();
      }
      st->out_pos = 0;
    } else if (st->out_pos >= 64 * 1024 && st->out_pos * 2 >= st->out.size()) {
      st->out.erase(0, st->out_pos);
      st->out_pos = 0;
    }
    if (st->out.size() - st->out_pos == 0) {
      if (st->reply == H2Stream::ReplyBody::Ended && st->cut) {
        // Once the held bytes are out, nghttp2 resets the stream with INTERNAL_ERROR.
        if (n == 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      } else if (st->reply == H2Stream::ReplyBody::Ended) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        st->reply = H2Stream::ReplyBody::Sent;
      } else if (n == 0) {
        st->reply = H2Stream::ReplyBody::Deferred;
        st->unread_since.reset();
        st->judged = false;
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    // The client took some: what is left has the whole send limit again.
    if (st->reply_pending()) {
      st->unread_since = ServerClock::now();
    } else {
      st->unread_since.reset();
      st->judged = false;
    }
    // A stream reads on as its own client takes its bytes, whatever the connection's other
    // streams hold.
    if (st->stream && !st->budget_wait && self->read_on(*st)) st->stream->resume();
    return static_cast<ssize_t>(n);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    // Trailers too are a header block of their own, under the same bounds.
    self->block_fields_ = 0;
    self->block_bytes_ = 0;
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (self->calm_) {
      // Opened in the same read as the block that ended the connection, before its GOAWAY.
      nghttp2_submit_rst_stream(self->session_.get(), NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                NGHTTP2_REFUSED_STREAM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    self->prev_begun_ = self->last_begun_;
    self->last_begun_ = frame->hd.stream_id;
    auto st = std::make_shared<H2Stream>();
    st->id = frame->hd.stream_id;
    st->lease = BudgetLease(self->core_.budget().shared_from_this());
    self->streams_[st->id] = std::move(st);
    self->incomplete_.insert(frame->hd.stream_id);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    const bool request_block = frame->headers.cat == NGHTTP2_HCAT_REQUEST;
    if (++self->block_fields_ > kMaxHeaderFields) {
      // A block already over the list's bound has counted as the connection's offence.
      if (self->block_bytes_ > kMaxHeaderList) --self->header_offences_;
      return self->header_offence(frame->hd.stream_id, request_block, true);
    }
    const bool within = self->block_bytes_ <= kMaxHeaderList;
    self->block_bytes_ += namelen + valuelen + 32;
    const bool passed = within && self->block_bytes_ > kMaxHeaderList;
    if (passed) {
      if (const int rv = self->header_offence(frame->hd.stream_id, request_block, false); rv != 0) {
        return rv;
      }
    }
    auto st = self->find(frame->hd.stream_id);
    if (!st || st->stage != H2Stream::Stage::Receiving ||
        st->oversize == H2Stream::Oversize::HeaderList) {
      return 0;
    }
    if (passed) {
      // Refused once the block has ended; what was kept of it goes now.
      st->oversize = H2Stream::Oversize::HeaderList;
      st->headers = HeaderMap();
      std::string().swap(st->method);
      std::string().swap(st->path);
      return 0;
    }
    // Trailer fields never join the request's headers.
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
      st->method = v;
    else if (n == ":path")
      st->path = v;
    else if (n == ":authority")
      st->authority = v;
    else if (!n.empty() && n[0] != ':')
      st->headers.add(n, v);
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                           size_t len, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    nghttp2_session* session = self->session_.get();
    // The connection's window never holds a stream up; the streams' windows bound the buffer.
    nghttp2_session_consume_connection(session, len);
    auto st = self->find(stream_id);
    if (!st || st->stage != H2Stream::Stage::Receiving) {
      nghttp2_session_consume_stream(session, stream_id, len);  // not kept
      return 0;
    }
    st->buffered += len;
    self->buffered_ += len;
    if (self->may_grow(stream_id)) {
      nghttp2_session_consume_stream(session, stream_id, len);
    } else {
      st->owed += len;
    }
    if (st->body.size() + len > kBodyLimit) {
      st->oversize = H2Stream::Oversize::Body;
      std::string().swap(st->body);
      st->watch.release(st->lease);
      self->dispatch(st);  // refused as soon as the limit is passed
      return 0;
    }
    append_arrived(st->body, std::string_view(reinterpret_cast<const char*>(data), len),
                   kBodyLimit);
    st->lease.hold(st->body.capacity());
    st->watch.arrived(len, st->lease.bytes());
    return 0;
  }

  // A large body still arriving that finds the request budget spent, or one the budget ended
  // because it stalled while the budget was short, is refused: nothing of it is kept, and its
  // client may send it again.
  void refuse_over_budget(H2Stream& st) {
    st.stage = H2Stream::Stage::Dispatched;  // what else arrives for it is not kept
    std::string().swap(st.body);
    st.watch.release(st.lease);
    release_window(st);
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.id, NGHTTP2_REFUSED_STREAM);
  }

 public:
  // The budget has taken this stream's body back: it stalled while the budget was short.
  void end_stalled(int32_t id) {
    if (closed()) return;
    auto st = find(id);
    if (!st || st->stage != H2Stream::Stage::Receiving || !st->watch.ended()) return;
    refuse_over_budget(*st);
    flush();
  }

 private:
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto st = self->find(frame->hd.stream_id);
    if (!st) return 0;
    const bool request_head =
        frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
    if (request_head && self->core_.loopback_guard() &&
        st->oversize != H2Stream::Oversize::HeaderList) {
      auto allowed = check_loopback_request(st->headers, st->authority, ":authority");
      if (!allowed) st->refusal = std::move(allowed).error();
    }
    // Judged once a frame has been taken whole: a stream overshoots the budget by one frame at
    // most. A small body goes on, in however many frames it comes: its stream's window bounds
    // it, and if it stalls it gives way as any other.
    if (frame->hd.type == NGHTTP2_DATA && st->stage == H2Stream::Stage::Receiving &&
        st->body.size() > kSmallRequestBody && st->lease.over() &&
        !self->core_.budget().make_room(&st->watch)) {
      self->refuse_over_budget(*st);
      return 0;
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) ||
        st->oversize == H2Stream::Oversize::HeaderList) {
      self->dispatch(st);
    } else if (request_head && (st->refusal || route_of(st->method, st->path) != Route::Mcp)) {
      self->dispatch(st);  // answered without its body
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    auto st = it->second;
    self->streams_.erase(it);
    if (st->stage == H2Stream::Stage::Receiving) {
      self->release_window(*st);
      std::string().swap(st->body);
      st->watch.release(st->lease);
    }
    st->watch.reset();
    self->mark_gone(*st);
    if (!self->closed()) self->update_deadline();
    return 0;
  }

  struct SessionDel {
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
  };
  std::unique_ptr<nghttp2_session, SessionDel> session_;
  // The header block being decoded (one at a time on a connection): its fields and their size
  // as the list's bound counts it; and the blocks over that bound so far.
  size_t block_fields_ = 0;
  size_t block_bytes_ = 0;
  size_t header_offences_ = 0;  // blocks past the field count or the list's bound
  // The newest stream opened, and the one before it: the last taken when the newest one's
  // block ends the connection.
  int32_t last_begun_ = 0;
  int32_t prev_begun_ = 0;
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
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::shared_ptr<UpstreamShare> upstream_share_ = std::make_shared<UpstreamShare>();
  std::vector<int32_t> budget_waiting_;  // streams stopped by the reply budget, in order

  friend class Sink;
};

void H2Connection::respond(const std::shared_ptr<H2Stream>& st, Reply reply) {
  if (st->closed() || closed() || st->stage == H2Stream::Stage::Answered) return;
  st->stage = H2Stream::Stage::Answered;
  st->gone_cb = nullptr;
  const std::string status = std::to_string(reply.status);
  std::vector<nghttp2_nv> nva;
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  nva.push_back(nv(":status", status));
  std::string length;
  for (const auto& [name, value] : reply.headers.entries()) nva.push_back(nv(name, value));
  nghttp2_data_provider prd{};
  prd.source.ptr = st.get();
  prd.read_callback = &H2Connection::read_body;
  if (!may_have_body(reply.status)) {
    if (reply.stream) reply.stream->cancel();
    nghttp2_submit_response(session_.get(), st->id, nva.data(), nva.size(), nullptr);
  } else if (reply.stream) {
    st->reply = H2Stream::ReplyBody::Streaming;
    st->stream = reply.stream;
    nghttp2_submit_response(session_.get(), st->id, nva.data(), nva.size(), &prd);
    st->sink = std::make_unique<Sink>(*this, st.get());
    reply.stream->start(st->sink.get());
  } else {
    length = std::to_string(reply.body.size());
    nva.push_back(nv("content-length", length));
    replies_.take(reply.body.size());
    st->out = std::move(reply.body);  // nothing was held for it before
    if (!st->out.empty()) {
      st->reply = H2Stream::ReplyBody::Ended;
      await_reader(*st);
    }
    nghttp2_submit_response(session_.get(), st->id, nva.data(), nva.size(),
                            st->out.empty() ? nullptr : &prd);
  }
  schedule_flush();
}

void H2Exchange::respond(Reply reply) {
  conn_->respond(st_, std::move(reply));
}
bool H2Exchange::gone() const {
  return conn_->gone(*st_);
}
void H2Exchange::on_gone(std::function<void()> f) {
  if (!st_->closed()) st_->gone_cb = std::move(f);
}
void H2Exchange::post(std::function<void()> f) {
  asio::post(conn_->loop(), std::move(f));
}
std::shared_ptr<UpstreamShare> H2Exchange::upstream_share() const {
  return conn_->upstream_share();
}
std::shared_ptr<ReplyBudget> H2Exchange::reply_budget() const {
  return conn_->reply_budget();
}

}  // namespace

void start_http2_session(ServerCore& core, size_t loop, tcp::socket sock, std::string initial) {
  auto c = std::make_shared<H2Connection>(core, loop, std::move(sock), std::move(initial));
  c->registered();
  if (c->start() && core.shutting_down()) c->drain();
}

}  // namespace qv::pep
