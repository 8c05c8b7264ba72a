#pragma once
// An h2c connection: its socket, its deadline, and the lifecycle of its streams, from the
// request's first header block to the reply's last byte. The nghttp2 callbacks
// (h2_callbacks.h), the header blocks' bounds (h2_header_limits.h), the streams' replies
// (h2_replies.h) and each request's bytes in the request budget (request_admission.h) are apart:
// the callbacks and the replies reach the connection only through the events and the host it
// gives them.
#include "pep/server/connection.h"
#include "pep/server/connection_exchange.h"
#include "pep/server/h2_callbacks.h"
#include "pep/server/h2_header_limits.h"
#include "pep/server/h2_replies.h"
#include "pep/server/h2_stream.h"
#include "pep/server/request_admission.h"
#include "pep/server/server_core.h"

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qv::pep {

// Streams one connection may have open. Request bodies are buffered whole, so flow control
// bounds what one connection holds: each stream starts with a small window, and a stream's
// window is given back only while the connection buffers less than kBufferedBodiesLimit, except
// for the oldest incomplete stream, which may always finish (so the streams never wait on each
// other). At most: that limit, one initial window per stream, and one whole body.
// While a call of the connection is in hand (handed on, not yet answered), the bodies arriving
// beside it are what an HTTP/1.1 client pipelines behind its call, which waits unread in the
// socket: the connection's window is not given back until no call is in hand, so the client
// can send at most the connection's window of them, which is kept small for that. With nothing
// in hand, or in the drain, the window is given back as bytes arrive, and an upload goes at its
// stream's pace.
constexpr uint32_t kMaxConcurrentStreams = 128;
constexpr int32_t kStreamWindow = 64 * 1024;
constexpr int32_t kConnectionWindow = 64 * 1024;
constexpr size_t kBufferedBodiesLimit = 8 << 20;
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

class H2Connection : public Connection,
                     private H2SessionEvents,
                     private H2ReplyHost,
                     private H2RequestWriter {
 public:
  // `initial` holds the bytes the listener read (the preface, and what came with it).
  H2Connection(ServerCore& core, size_t loop, tcp::socket sock, std::string initial);
  ~H2Connection() override;

  // Sets up the session and takes what was read already; false when the connection ended.
  bool start();
  // No new streams; the streams open finish, those whose request is still arriving within
  // one body limit from now (update_deadline).
  void drain() override;

  // Exchange support.
  void respond(const std::shared_ptr<H2Stream>& st, Reply reply);
  bool gone(const H2Stream& st) const { return st.closed() || closed(); }
  const std::shared_ptr<UpstreamShare>& upstream_share() const { return upstream_share_; }

 private:
  // The admission key of the header block still arriving on the connection: streams the client
  // opens are odd.
  static constexpr int32_t kBlockKey = 0;

  struct SessionDel {
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
  };

  std::shared_ptr<H2Connection> self() {
    return std::static_pointer_cast<H2Connection>(shared_from_this());
  }
  std::shared_ptr<H2Stream> find(int32_t id) const;

  // Deadlines.
  void on_timeout() override;
  void update_deadline();
  ServerClock::time_point unread_due(const H2Stream& st) const;

  // The session's events (H2SessionEvents).
  void frame_begins(const nghttp2_frame_hd& hd) override;
  int headers_begin(const nghttp2_frame& frame) override;
  int header_field(const nghttp2_frame& frame, std::string_view name,
                   std::string_view value) override;
  void data_chunk(int32_t stream_id, std::string_view data) override;
  void frame_received(const nghttp2_frame& frame) override;
  void stream_closed(int32_t stream_id) override;
  ssize_t send_body(H2Stream& st, uint8_t* buf, size_t length, uint32_t* flags) override;

  // Input.
  bool feed(const char* data, size_t n);
  void read_more();
  void read_ready();

  // Output.
  void flush() override;
  void on_write_progress(size_t, bool more) override;
  void on_write_done() override { flush(); }
  // The replies' calls (H2ReplyHost).
  bool replies_closed() const override { return closed(); }
  void resume_stream(int32_t id, bool deferred) override;
  void cancel_stalled(H2Stream& st) override;
  // The reply budget's calls, as the holder of the connection's replies.
  void shed_stalled() override;
  void budget_room() override;

  // Requests arriving, in the request budget and the connection's flow control.
  void judge_waiting_requests();
  void begin_block(int32_t stream);
  void end_block();
  void end_for_block();
  // A header block past a bound: its stream is reset (ENHANCE_YOUR_CALM) and what was kept of
  // its request goes; the second on the connection ends it (calm_down).
  void reset_offender(int32_t stream_id);
  int calm_down(int32_t stream_id, bool request_block);
  void end_stalled_request(int32_t id) override;
  void release_window(H2Stream& st);
  bool may_grow(int32_t id) const;
  void grant_owed();
  // A call handed on, and its end (answered, or its stream gone): once none is in hand, the
  // connection's window held back meanwhile is given back.
  void call_in_hand(H2Stream& st);
  void call_out_of_hand(H2Stream& st);
  // Whether the connection's window is held back for the calls in hand, and its giving back.
  bool holds_window_back() const;
  void give_window_back();
  void dispatch(const std::shared_ptr<H2Stream>& st);
  void refuse_over_budget(H2Stream& st);

  // The end of a stream, and of the connection.
  void mark_gone(H2Stream& st);
  void close() override;

  // What the library holds for the session (H2Callbacks::memory): it outlives the session.
  size_t library_bytes_ = 0;
  std::unique_ptr<nghttp2_session, SessionDel> session_;
  H2HeaderLimits header_limits_;
  // The newest stream opened, and the one before it: the last taken when the newest one's
  // block ends the connection.
  int32_t last_begun_ = 0;
  int32_t prev_begun_ = 0;
  // The header block arriving, from its HEADERS frame (frame_begins) to its end.
  struct HeaderBlock {
    int32_t stream;
    size_t base;  // what the library held when it began
    // Made once a read has ended inside the block: what the library holds for it since `base`,
    // in the request budget. It goes with the block.
    RequestAdmission admission;

    // A read has ended inside the block, the library holding `library` bytes: what it holds
    // for the block waits in the budget as a head does. False when the budget refuses it.
    bool wait(size_t library, RequestBudget& budget, RequestHolder& holder) {
      if (!admission) admission = RequestAdmission(budget, holder, kBlockKey);
      const size_t held = library > base ? library - base : 0;
      admission.head(held, held, false);
      return admission.wait();
    }
  };
  std::optional<HeaderBlock> block_;
  // Once ended for its header blocks: no new stream, and little more is read.
  class Calm {
   public:
    void begin() {
      if (!read_) read_ = 0;
    }
    bool on() const { return read_.has_value(); }
    // `n` more bytes read: false once more than kCalmReadLimit have been since it began.
    bool take(size_t n) {
      if (!read_) return true;
      *read_ += n;
      return *read_ <= kCalmReadLimit;
    }

   private:
    std::optional<size_t> read_;  // bytes read since it began
  };
  Calm calm_;
  std::set<int32_t> incomplete_;  // streams whose request has not been handed on yet, oldest first
  size_t buffered_ = 0;           // request body bytes held by incomplete streams
  size_t in_hand_ = 0;            // streams whose call was handed on and is not answered yet
  size_t connection_owed_ = 0;    // bytes kept whose connection window is held back
  std::string initial_;
  std::string wbuf_;
  // Output has been pending since then without a write that moved.
  std::optional<ServerClock::time_point> stalled_since_;
  // When the connection's own limits (idle, body, a socket that takes nothing) end it.
  ServerClock::time_point connection_due_ = ServerClock::time_point::max();
  // Set by the drain: when the requests still arriving must have arrived.
  std::optional<ServerClock::time_point> drain_body_due_;
  H2Streams streams_;
  std::shared_ptr<UpstreamShare> upstream_share_ = std::make_shared<UpstreamShare>();
  H2ReplyFlow flow_{replies(), streams_, *this};
};

}  // namespace qv::pep
