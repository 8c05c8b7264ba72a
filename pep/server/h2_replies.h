#pragma once
// The replies of an h2c connection's streams: what each holds for its client in the reply
// budget, when each reads more of its upstream, what nghttp2 sends of it, and which are reset
// under the budget's pressure.
#include "pep/http/http_types.h"
#include "pep/server/h2_stream.h"
#include "pep/server/reply_account.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qv::pep {

// What one write gathers of nghttp2's frames: four DATA frames of its default 16 KiB, so that a
// write moves a stream window's worth while the connection copies little ahead of its socket.
constexpr size_t kWriteBatch = 64 * 1024;
// A reply reads on while it is short of its read-ahead, so its last chunk may pass it: its
// buffer has room for one more chunk, the most either upstream client hands on at once.
constexpr size_t kHeldSlack = 16 * 1024;
// Past a plain read-ahead, what a reply has sent is let go: once all is sent, a buffer larger
// than this is freed (smaller ones are kept for the next bytes); before, the sent bytes are cut
// off once they are this many and half the buffer, so each byte moves at most once.
constexpr size_t kSentTrim = 64 * 1024;

// What the replies may ask of the connection that holds them.
class H2ReplyHost {
 public:
  // The connection has closed: its replies take nothing more.
  virtual bool replies_closed() const = 0;
  // The stream has more of its reply (or its end) for nghttp2 to send; `deferred`: nghttp2 had
  // put it aside, with nothing to send, and is to take it up again.
  virtual void resume_stream(int32_t id, bool deferred) = 0;
  // Resets a stream whose client stalled under the budget's pressure, and lets go of it.
  virtual void cancel_stalled(H2Stream& st) = 0;

 protected:
  ~H2ReplyHost() = default;
};

// The one writer of the streams' replies (H2Reply), so that every reply byte is counted here.
class H2ReplyFlow : private H2ReplyWriter {
 public:
  // `account` holds the connection's reply bytes, `streams` are its open streams, whose replies
  // it writes (never the map itself).
  H2ReplyFlow(ReplyAccount& account, H2Streams& streams, H2ReplyHost& host)
      : replies_(account), streams_(streams), host_(host) {}

  // The upstream's body for one stream.
  class Sink : public BodySink {
   public:
    Sink(H2ReplyFlow& flow, H2Stream* st) : flow_(flow), st_(st) {}
    bool on_data(std::string_view chunk) override;
    void on_end(bool ok) override;

   private:
    H2ReplyFlow& flow_;
    H2Stream* st_;  // the stream owns this sink
  };

  // The reply's body comes from `upstream`, from its start on (start_streaming), once nghttp2
  // has its head.
  void stream_from(H2Stream& st, std::shared_ptr<BodyStream> upstream);
  void start_streaming(H2Stream& st);
  // The reply's body whole, counted in the reply budget: false when it is empty.
  bool whole(H2Stream& st, std::string body);
  // The stream has closed: its upstream, if it still had one, is let go of.
  void cancel_upstream(H2Stream& st);
  // Reply bytes held for the client, counted in the reply budget.
  void hold(H2Stream& st, std::string_view chunk);
  // Whether the stream reads more of its upstream now: only its own read-ahead and the budget
  // stop it. Stopped by the budget, it waits for room.
  bool read_on(H2Stream& st);
  // Lets go of what the stream held unsent; false when it held nothing.
  bool drop(H2Stream& st);
  // The streams other than `gone` that are not waiting for the budget read on if they may.
  void read_on_all(int32_t gone);
  // The budget has room: the streams it stopped read on, each as far as its own read-ahead.
  void budget_room();
  // The stream no longer waits for the budget.
  void forget(H2Stream& st);
  // Under the reply budget's pressure, the replies whose client took less than kStallBytes in
  // the last kStallWindow are reset, oldest first among the budget's holders as their time
  // comes; the others are looked at again when the next of them would have stalled. True when
  // it reset any: the connection has frames to send.
  bool shed_stalled();
  // nghttp2 asks for at most `length` bytes of the stream's reply (its data source's read).
  ssize_t send(H2Stream& st, uint8_t* buf, size_t length, uint32_t* flags);

 private:
  // The reply has something for the client; its time to take it runs from now, unless it ran
  // already, and it is judged by what its client takes from now if it had nothing pending.
  static void await_reader(H2Reply& reply);
  // nghttp2 is to send more of the stream's reply, taking it up again if it had put it aside.
  void resume(H2Stream& st);
  // The upstream's body (Sink).
  bool upstream_data(H2Stream& st, std::string_view chunk);
  void upstream_end(H2Stream& st, bool ok);
  std::shared_ptr<H2Stream> find(int32_t id) const;

  ReplyAccount& replies_;
  H2Streams& streams_;
  H2ReplyHost& host_;
  std::vector<int32_t> waiting_;  // streams stopped by the reply budget, in order
};

}  // namespace qv::pep
