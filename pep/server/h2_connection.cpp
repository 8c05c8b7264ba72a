#include "pep/server/h2_connection.h"

#include "pep/server/canned_replies.h"
#include "pep/server/loopback_guard.h"
#include "pep/server/read_buffer.h"
#include "pep/server/request_refusal.h"
#include "pep/server/route.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::pep {

H2Connection::H2Connection(ServerCore& core, size_t loop, tcp::socket sock, std::string initial)
    : Connection(core, loop, std::move(sock)), initial_(std::move(initial)) {}

H2Connection::~H2Connection() {
  for (auto& [id, st] : streams_) {
    if (st->reply().stream) st->reply().stream->cancel();
  }
}

bool H2Connection::start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  H2Callbacks::install(cbs);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  // The windows are given back by the connection (data_chunk), as it keeps the bytes.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session* session = nullptr;
  nghttp2_mem mem = H2Callbacks::memory(&library_bytes_);
  // The callbacks see the connection as its session's events only.
  H2SessionEvents* events = this;
  const int rv = nghttp2_session_server_new3(&session, cbs, events, opt, &mem);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  session_.reset(session);
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                 {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList}};
  nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, iv, 3);
  nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  set_deadline(timeouts().keep_alive_idle);
  boost::beast::error_code ec;
  socket().non_blocking(true, ec);
  if (ec || !feed(initial_.data(), initial_.size())) {
    close();  // else its deadline would hold it open
    return false;
  }
  std::string().swap(initial_);
  // The client may have sent more than the first read took.
  read_ready();
  return true;
}

void H2Connection::drain() {
  if (!begin_draining()) return;
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  drain_body_due_ = ServerClock::now() + timeouts().body;
  give_window_back();
  flush();
}

std::shared_ptr<H2Stream> H2Connection::find(int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// The connection's own limit ends it; a stream whose client has taken nothing of its reply
// within the send limit is reset, which lets go of its upstream request, and the connection
// serves on.
void H2Connection::on_timeout() {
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
void H2Connection::update_deadline() {
  if (closed()) return;
  const auto now = ServerClock::now();
  auto at = ServerClock::time_point::max();
  if (!incomplete_.empty() && drain_body_due_) {
    at = *drain_body_due_;
  } else if (!incomplete_.empty()) {
    // While the connection's window is held back for a call in hand, the bodies wait for the
    // server, not their client: as bytes pipelined behind an HTTP/1.1 call, they have no limit
    // of their own until it is answered.
    if (connection_owed_ == 0) at = now + timeouts().body;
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

ServerClock::time_point H2Connection::unread_due(const H2Stream& st) const {
  return st.reply().unread && st.reply_pending() ? st.reply().unread->since + timeouts().send
                                                 : ServerClock::time_point::max();
}

bool H2Connection::feed(const char* data, size_t n) {
  if (!calm_.take(n)) return false;
  const ssize_t rv =
      nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const uint8_t*>(data), n);
  if (rv < 0) return false;
  judge_waiting_requests();
  return !closed();
}

// A header block is decoded to its end whatever becomes of its stream, even one the library
// refuses before it is ours: from its HEADERS frame to the first frame after it that is not its
// CONTINUATION, what the library takes meanwhile is the block's.
void H2Connection::frame_begins(const nghttp2_frame_hd& hd) {
  if (hd.type == NGHTTP2_HEADERS) {
    begin_block(hd.stream_id);
  } else if (hd.type != NGHTTP2_CONTINUATION) {
    end_block();
  }
}

int H2Connection::headers_begin(const nghttp2_frame& frame) {
  if (frame.hd.type != NGHTTP2_HEADERS) return 0;
  header_limits_.begin_block();
  if (frame.headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (calm_.on()) {
    // Opened in the same read as the block that ended the connection, before its GOAWAY.
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, frame.hd.stream_id,
                              NGHTTP2_REFUSED_STREAM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  prev_begun_ = last_begun_;
  last_begun_ = frame.hd.stream_id;
  auto st = std::make_shared<H2Stream>(frame.hd.stream_id);
  st->request(*this).admission = RequestAdmission(core().budget(), *this, st->id);
  streams_[st->id] = std::move(st);
  incomplete_.insert(frame.hd.stream_id);
  return 0;
}

int H2Connection::header_field(const nghttp2_frame& frame, std::string_view n, std::string_view v) {
  if (frame.hd.type != NGHTTP2_HEADERS) return 0;
  const bool request_block = frame.headers.cat == NGHTTP2_HCAT_REQUEST;
  // A header block past a bound: the first one on the connection costs its stream alone,
  // the second ends the connection. A block past the field count is cut at this field (its
  // stream reset); one past the list's bound is refused with 431 once it has ended. A 431
  // sent now would not go out: the library's reset, which it must be told of to stop checking
  // the rest of the block, drops a reply not yet sent.
  bool passed = false;
  switch (header_limits_.field(n, v.size())) {
    case H2HeaderLimits::Verdict::Keep:
      break;
    case H2HeaderLimits::Verdict::Passed:
      passed = true;
      break;
    case H2HeaderLimits::Verdict::CutStream:
      reset_offender(frame.hd.stream_id);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    case H2HeaderLimits::Verdict::EndConnection:
      return calm_down(frame.hd.stream_id, request_block);
  }
  auto st = find(frame.hd.stream_id);
  if (!st || st->stage() != H2Stream::Stage::Receiving ||
      st->request(*this).oversize == H2Stream::Oversize::HeaderList) {
    return 0;
  }
  if (passed) {
    st->request(*this).drop_head();  // refused once the block has ended
    return 0;
  }
  // Trailer fields never join the request's headers.
  if (frame.headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  st->request(*this).take_field(n, v);
  return 0;
}

void H2Connection::data_chunk(int32_t stream_id, std::string_view data) {
  const size_t len = data.size();
  nghttp2_session* session = session_.get();
  auto st = find(stream_id);
  if (!st || st->stage() != H2Stream::Stage::Receiving) {
    nghttp2_session_consume_connection(session, len);  // not kept
    nghttp2_session_consume_stream(session, stream_id, len);
    return;
  }
  // With no call in hand, the connection's window never holds a stream up: the streams'
  // windows bound the buffer. Beside one, what is kept waits for its answer (kConnectionWindow),
  // but for the drain's.
  if (holds_window_back()) {
    connection_owed_ += len;
  } else {
    nghttp2_session_consume_connection(session, len);
  }
  st->request(*this).buffered += len;
  buffered_ += len;
  if (may_grow(stream_id)) {
    nghttp2_session_consume_stream(session, stream_id, len);
  } else {
    st->request(*this).owed += len;
  }
  if (st->request(*this).admission.body().size() + len > kBodyLimit) {
    st->request(*this).oversize = H2Stream::Oversize::Body;
    dispatch(st);  // refused as soon as the limit is passed
    return;
  }
  st->request(*this).admission.append(data, kBodyLimit);
}

void H2Connection::frame_received(const nghttp2_frame& frame) {
  if (frame.hd.type != NGHTTP2_HEADERS && frame.hd.type != NGHTTP2_DATA) return;
  if (frame.hd.type == NGHTTP2_HEADERS) end_block();
  auto st = find(frame.hd.stream_id);
  if (!st) return;
  H2Request& req = st->request(*this);
  const bool request_head =
      frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST;
  if (request_head && st->stage() == H2Stream::Stage::Receiving) {
    req.admission.head(req.head_bytes, req.head_bytes, true);
  }
  if (request_head && core().loopback_guard() && req.oversize != H2Stream::Oversize::HeaderList) {
    auto allowed = check_loopback_request(req.headers, req.authority, ":authority");
    if (!allowed) req.refusal = std::move(allowed).error();
  }
  // Judged once a frame has been taken whole, once it has waited holding bytes: a stream
  // overshoots the budget by one frame at most.
  if (frame.hd.type == NGHTTP2_DATA && frame.hd.length > 0 &&
      st->stage() == H2Stream::Stage::Receiving && !req.admission.judge()) {
    refuse_over_budget(*st);
    return;
  }
  if ((frame.hd.flags & NGHTTP2_FLAG_END_STREAM) ||
      req.oversize == H2Stream::Oversize::HeaderList) {
    dispatch(st);
  } else if (request_head && first_refusal(req.facts()) != RequestRefusal::None) {
    dispatch(st);  // answered without its body
  }
}

void H2Connection::stream_closed(int32_t stream_id) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  auto st = it->second;
  streams_.erase(it);
  if (st->stage() == H2Stream::Stage::Receiving) release_window(*st);
  st->request(*this).admission.drop();
  mark_gone(*st);
  if (!closed()) update_deadline();
}

ssize_t H2Connection::send_body(H2Stream& st, uint8_t* buf, size_t length, uint32_t* flags) {
  return flow_.send(st, buf, length, flags);
}

// One wait for input is always out: the first from start, each next one from the reads its
// predecessor brought. It holds no buffer: the bytes are read into the thread's, and fed to
// the session at once.
void H2Connection::read_more() {
  if (closed()) return;
  socket().async_wait(tcp::socket::wait_read, [self = self()](boost::beast::error_code ec) {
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
void H2Connection::read_ready() {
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
    const size_t n = socket().read_some(buf, ec);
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

void H2Connection::flush() {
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
    if (nghttp2_session_want_read(session_.get()) == 0 &&
        nghttp2_session_want_write(session_.get()) == 0) {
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
  start_write(std::exchange(wbuf_, spent_write_buffer()));
}

void H2Connection::on_write_progress(size_t, bool more) {
  if (stalled_since_) stalled_since_ = ServerClock::now();
  if (more) update_deadline();
}

void H2Connection::resume_stream(int32_t id, bool deferred) {
  if (deferred) nghttp2_session_resume_data(session_.get(), id);
  post_flush();
}

void H2Connection::cancel_stalled(H2Stream& st) {
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
  mark_gone(st);
}

void H2Connection::shed_stalled() {
  if (flow_.shed_stalled()) flush();
}

void H2Connection::budget_room() {
  if (closed()) return;
  flow_.budget_room();
  flush();
}

// The end of a read: the requests still arriving wait for their client, each judged by its
// admission (request_admission.h has the rule), and so does a header block still arriving, for
// what the library holds for it.
void H2Connection::judge_waiting_requests() {
  if (block_ && !block_->wait(library_bytes_, core().budget(), *this)) {
    end_for_block();
    return;
  }
  std::vector<int32_t> refused;
  // The oldest stream whose whole head waits for its body is let wait as an HTTP/1.1 one may.
  bool bare_head_seen = false;
  for (int32_t id : incomplete_) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    H2Stream& st = *it->second;
    if (st.stage() != H2Stream::Stage::Receiving) continue;
    H2Request& req = st.request(*this);
    if (!req.admission.head_whole()) req.admission.head(req.head_bytes, req.head_bytes, false);
    const bool bare = req.admission.head_whole() && req.admission.body().empty();
    if (!req.admission.wait(bare && std::exchange(bare_head_seen, true))) refused.push_back(id);
  }
  for (int32_t id : refused) {
    if (auto st = find(id)) refuse_over_budget(*st);
  }
}

// A header block begins on `stream` (HEADERS), or the one that was arriving has ended.
void H2Connection::begin_block(int32_t stream) {
  end_block();
  block_.emplace(HeaderBlock{stream, library_bytes_, RequestAdmission()});
}

void H2Connection::end_block() {
  block_.reset();  // its admission lets go of what it counted
}

// What the library holds for a header block still arriving goes only with its end, or with
// the session: one the budget refuses or ends ends the connection (GOAWAY naming the last
// stream taken before the block: the others were not processed, and are safe to send again).
void H2Connection::end_for_block() {
  if (closed() || !block_) return;
  const int32_t stream = block_->stream;
  end_block();
  const int32_t last = stream == last_begun_ ? prev_begun_ : last_begun_;
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, last, NGHTTP2_ENHANCE_YOUR_CALM, nullptr,
                        0);
  flush();
  close();
}

void H2Connection::reset_offender(int32_t stream_id) {
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id,
                            NGHTTP2_ENHANCE_YOUR_CALM);
  if (auto st = find(stream_id); st && st->move_to(H2Stream::Stage::Dispatched)) {
    // Never handed on.
    release_window(*st);
    st->request(*this).drop();
  }
}

// Ends a connection whose client floods it with header work: GOAWAY (ENHANCE_YOUR_CALM)
// naming the last stream taken before the offending block, whose own stream is reset, and the
// streams whose request is still arriving are refused (unlike the drain's, which finish: this
// client's are not worth the wait). The streams being answered finish; the connection closes
// once they have and the GOAWAY is out.
int H2Connection::calm_down(int32_t stream_id, bool request_block) {
  calm_.begin();
  begin_draining();
  const int32_t last = request_block ? prev_begun_ : last_begun_;
  reset_offender(stream_id);
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE, last, NGHTTP2_ENHANCE_YOUR_CALM, nullptr,
                        0);
  for (auto& [id, st] : streams_) {
    if (id != stream_id && st->stage() == H2Stream::Stage::Receiving) {
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    }
  }
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

// The budget has taken this stream's request back, or the connection's header block still
// arriving: it stalled while the budget was short.
void H2Connection::end_stalled_request(int32_t id) {
  if (closed()) return;
  if (id == kBlockKey) {
    if (block_ && block_->admission.ended()) end_for_block();
    return;
  }
  auto st = find(id);
  if (!st || st->stage() != H2Stream::Stage::Receiving || !st->request(*this).admission.ended()) return;
  refuse_over_budget(*st);
  flush();
}

// The stream's buffered body no longer counts in the connection's buffered total
// (kBufferedBodiesLimit).
void H2Connection::release_window(H2Stream& st) {
  buffered_ -= st.request(*this).buffered;
  st.request(*this).buffered = 0;
  if (st.request(*this).owed > 0) {
    nghttp2_session_consume_stream(session_.get(), st.id, st.request(*this).owed);
    st.request(*this).owed = 0;
  }
  incomplete_.erase(st.id);
  grant_owed();
}

bool H2Connection::may_grow(int32_t id) const {
  return buffered_ < kBufferedBodiesLimit || (!incomplete_.empty() && *incomplete_.begin() == id);
}

// Gives waiting streams their window back, oldest first, while the connection buffers less
// than kBufferedBodiesLimit.
void H2Connection::grant_owed() {
  for (int32_t id : incomplete_) {
    if (!may_grow(id)) break;
    auto st = find(id);
    if (st && st->request(*this).owed > 0) {
      nghttp2_session_consume_stream(session_.get(), id, st->request(*this).owed);
      st->request(*this).owed = 0;
    }
  }
}

// Arrived whole, or answered from its head or for its body's size: handed on, or answered at
// once with nothing of it kept.
void H2Connection::dispatch(const std::shared_ptr<H2Stream>& st) {
  if (!st->move_to(H2Stream::Stage::Dispatched)) return;
  release_window(*st);
  const RequestFacts facts = st->request(*this).facts();
  if (const RequestRefusal refusal = first_refusal(facts); refusal != RequestRefusal::None) {
    Reply reply = refusal_reply(refusal, facts, st->request(*this).headers);
    st->request(*this).admission.drop();
    respond(st, std::move(reply));
    return;
  }
  std::shared_ptr<const std::string> body = st->request(*this).admission.hand_off();
  call_in_hand(*st);
  core().handle(context(), std::move(st->request(*this).headers), std::move(body),
                std::make_shared<H2Exchange>(self(), st));
}

void H2Connection::call_in_hand(H2Stream& st) {
  if (!std::exchange(st.request(*this).in_hand, true)) ++in_hand_;
}

void H2Connection::call_out_of_hand(H2Stream& st) {
  if (!std::exchange(st.request(*this).in_hand, false)) return;
  --in_hand_;
  if (!holds_window_back()) give_window_back();
}

// In the drain no new stream comes, and the bodies still arriving must arrive within one body
// limit from its start: they no longer wait for the calls in hand.
bool H2Connection::holds_window_back() const {
  return in_hand_ > 0 && !draining();
}

void H2Connection::give_window_back() {
  if (connection_owed_ == 0 || closed()) return;
  nghttp2_session_consume_connection(session_.get(), std::exchange(connection_owed_, 0));
  post_flush();  // the WINDOW_UPDATE
}

// A request still arriving that the request budget refuses, or one it ended because it
// stalled or was slow while the budget was short: nothing of it is kept, and its client may
// send it again.
void H2Connection::refuse_over_budget(H2Stream& st) {
  // What else arrives for it is not kept. Only a stream still receiving is refused so.
  if (!st.move_to(H2Stream::Stage::Dispatched)) return;
  st.request(*this).admission.drop();
  release_window(st);
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.id, NGHTTP2_REFUSED_STREAM);
}

void H2Connection::respond(const std::shared_ptr<H2Stream>& st, Reply reply) {
  if (closed() || !st->move_to(H2Stream::Stage::Answered)) return;
  call_out_of_hand(*st);
  st->take_gone();  // answered: nothing runs on its close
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
  prd.read_callback = &H2Callbacks::read_body;
  if (!may_have_body(reply.status)) {
    if (reply.stream) reply.stream->cancel();
    nghttp2_submit_response(session_.get(), st->id, nva.data(), nva.size(), nullptr);
  } else if (reply.stream) {
    flow_.stream_from(*st, std::move(reply.stream));
    nghttp2_submit_response(session_.get(), st->id, nva.data(), nva.size(), &prd);
    flow_.start_streaming(*st);
  } else {
    length = std::to_string(reply.body.size());
    nva.push_back(nv("content-length", length));
    const bool body = flow_.whole(*st, std::move(reply.body));
    nghttp2_submit_response(session_.get(), st->id, nva.data(), nva.size(), body ? &prd : nullptr);
  }
  post_flush();
}

void H2Connection::mark_gone(H2Stream& st) {
  call_out_of_hand(st);
  const bool dropped = flow_.drop(st);
  flow_.forget(st);
  // What it held may let the others read on to their relaxed read-ahead again.
  if (dropped && !closed()) flow_.read_on_all(st.id);
  if (st.closed()) return;
  const bool answered = st.stage() == H2Stream::Stage::Answered;
  st.move_to(H2Stream::Stage::Closed);
  flow_.cancel_upstream(st);
  auto cb = st.take_gone();
  if (cb && !answered) cb();
}

void H2Connection::close() {
  if (!mark_closed()) return;
  stop_deadline();
  end_block();
  replies().stop();
  for (auto& [id, st] : streams_) mark_gone(*st);
  streams_.clear();
  boost::beast::error_code ec;
  socket().shutdown(tcp::socket::shutdown_both, ec);
  socket().close(ec);
}

void H2Exchange::respond(Reply reply) {
  conn_->respond(st_, std::move(reply));
}
bool H2Exchange::gone() const {
  return conn_->gone(*st_);
}
void H2Exchange::on_gone(std::function<void()> f) {
  st_->on_gone(std::move(f));
}
std::shared_ptr<UpstreamShare> H2Exchange::upstream_share() const {
  return conn_->upstream_share();
}

}  // namespace qv::pep
