// The replies of an h2c connection's streams, without a connection: what nghttp2 is given of
// a reply and what its buffer keeps once sent, when a reply stopped by the budget reads on, and
// which replies are reset under the budget's pressure (on the server clock).
#include "pep/server/h2_replies.h"
#include "pep/tests/support/test_clock.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qv::pep {
namespace {

using namespace std::chrono_literals;
using testing::run_due;
using testing::TestClock;
constexpr size_t KiB = 1024;

// The upstream's side of a reply: counts how often it is told to read on.
struct Upstream : BodyStream {
  int resumed = 0;
  void start(BodySink*) override {}
  void resume() override { ++resumed; }
  void cancel() override {}
};

// One connection's streams and their reply flow, its account in a budget of its own; the
// connection's part (the budget's calls, a reset) is played as the connection plays it.
class H2ReplyFlowTest : public ::testing::Test {
 protected:
  struct Owner : ReplyHolder, H2ReplyHost {
    H2ReplyFlow* flow = nullptr;
    bool closed = false;
    std::vector<int32_t> resumed;  // the streams nghttp2 was told to send more of, in order
    std::vector<int32_t> reset;
    void shed_stalled() override { flow->shed_stalled(); }
    void budget_room() override { flow->budget_room(); }
    bool replies_closed() const override { return closed; }
    void resume_stream(int32_t id, bool) override { resumed.push_back(id); }
    void cancel_stalled(H2Stream& st) override {
      reset.push_back(st.id);
      flow->drop(st);
      flow->forget(st);
      st.move_to(H2Stream::Stage::Closed);
    }
  };

  explicit H2ReplyFlowTest(size_t limit = kDefaultReplyBudget)
      : budget_(std::make_shared<ReplyBudget>(limit)) {
    account_.attach(life_);
    owner_.flow = &flow_;
  }
  ~H2ReplyFlowTest() override {
    for (auto& [id, st] : streams_) flow_.drop(*st);
  }

  H2Stream& stream(int32_t id, bool upstream = true) {
    auto st = std::make_shared<H2Stream>(id);
    st->move_to(H2Stream::Stage::Answered);
    flow_.stream_from(*st, upstream ? std::make_shared<Upstream>() : nullptr);
    streams_[id] = st;
    return *st;
  }
  static int resumed(const H2Stream& st) {
    return static_cast<Upstream&>(*st.reply().stream).resumed;
  }
  // nghttp2 asks for `length` bytes: the result, and the flags it was given.
  std::pair<ssize_t, uint32_t> send(H2Stream& st, size_t length) {
    std::string buf(length, '\0');
    uint32_t flags = 0;
    const ssize_t n = flow_.send(st, reinterpret_cast<uint8_t*>(buf.data()), length, &flags);
    return {n, flags};
  }
  size_t pending(const H2Stream& st) const { return st.reply().held(); }

  boost::asio::io_context loop_;
  std::shared_ptr<LoopHandle> handle_ = std::make_shared<LoopHandle>(loop_);
  std::shared_ptr<ReplyBudget> budget_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  Owner owner_;
  ReplyAccount account_{budget_, owner_, loop_, handle_};
  H2Streams streams_;
  std::vector<int32_t>& reset_ = owner_.reset;  // the streams reset, in order
  H2ReplyFlow flow_{account_, streams_, owner_};
};

// What nghttp2 is given of a reply: its held bytes, then the end (EOF), a reset for a reply the
// upstream cut short, or nothing for now (deferred) while more is to come; its client's time
// to take what is held runs while some is.
TEST_F(H2ReplyFlowTest, WhatNghttp2IsGivenOfAReply) {
  TestClock::Frozen frozen;
  struct Case {
    const char* name;
    H2Stream::ReplyBody reply;  // once 10 bytes are held
    size_t asked;
    ssize_t first, second;  // the two sends' results
    bool eof;               // the flag of the first
    H2Stream::ReplyBody after;
    bool unread;  // the client has bytes to take
  };
  using R = H2Stream::ReplyBody;
  const Case cases[] = {
      {"streaming, part sent", R::Streaming, 4, 4, 4, false, R::Streaming, true},
      {"streaming, all sent", R::Streaming, 16, 10, NGHTTP2_ERR_DEFERRED, false, R::Deferred,
       false},
      {"ended", R::Ended, 16, 10, 0, true, R::Sent, false},
      {"cut short: held bytes, then the reset", R::Cut, 16, 10,
       NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE, false, R::Cut, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2Stream& st = stream(1);
    flow_.hold(st, "0123456789");
    if (c.reply != R::Streaming) H2ReplyFlow::Sink(flow_, &st).on_end(c.reply == R::Ended);
    ASSERT_EQ(st.reply().body, c.reply);
    ASSERT_TRUE(st.reply().unread);
    TestClock::advance(1s);
    const auto [first, flags] = send(st, c.asked);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ((flags & NGHTTP2_DATA_FLAG_EOF) != 0, c.eof);
    if (c.reply != R::Ended) {
      EXPECT_EQ(send(st, c.asked).first, c.second);
    }
    EXPECT_EQ(st.reply().body, c.after);
    EXPECT_EQ(st.reply().unread.has_value(), c.unread);
    // Each byte the client takes gives it the whole send limit again.
    if (st.reply().unread) {
      EXPECT_EQ(st.reply().unread->since, ServerClock::now());
    }
    flow_.drop(st);
    streams_.clear();
  }
}

// The upstream's body reaches nghttp2 through its stream's sink: each chunk is held for the
// client and its stream resumed, and the upstream reads on while the reply is short of its
// read-ahead; the end is nghttp2's to send once the held bytes are out, whole (EOF) or cut
// short (a reset). Once the stream or the connection has closed the sink takes nothing, and
// lets go of the upstream at its end.
TEST_F(H2ReplyFlowTest, AnUpstreamsBodyReachesNghttp2ThroughItsSink) {
  TestClock::Frozen frozen;
  using R = H2Stream::ReplyBody;
  struct Case {
    const char* name;
    bool stream_closed, connection_closed;
    bool ok;  // how the upstream's body ended
    R after;
  };
  const Case cases[] = {
      {"whole", false, false, true, R::Ended},
      {"cut short", false, false, false, R::Cut},
      {"stream closed", true, false, true, R::Streaming},
      {"connection closed", false, true, false, R::Streaming},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2Stream& st = stream(1);
    H2ReplyFlow::Sink sink(flow_, &st);
    const bool open = !c.stream_closed && !c.connection_closed;
    if (c.stream_closed) st.move_to(H2Stream::Stage::Closed);
    owner_.closed = c.connection_closed;
    EXPECT_EQ(sink.on_data("0123456789"), open);
    EXPECT_EQ(pending(st), open ? 10u : 0u);
    EXPECT_EQ(account_.bytes(), pending(st));
    EXPECT_EQ(st.reply().unread.has_value(), open);
    const std::vector<int32_t> none;
    EXPECT_EQ(owner_.resumed, open ? std::vector<int32_t>(1, st.id) : none);
    // Its end comes as nghttp2 has sent what was held: nothing is held then, yet the client
    // has its end to take.
    if (open) send(st, 16);
    sink.on_end(c.ok);
    EXPECT_EQ(st.reply().body, c.after);
    EXPECT_FALSE(st.reply().stream) << "the upstream is let go of at its end";
    EXPECT_EQ(owner_.resumed, open ? std::vector<int32_t>(2, st.id) : none);
    EXPECT_EQ(st.reply().unread.has_value(), open);
    owner_.closed = false;
    owner_.resumed.clear();
    flow_.drop(st);
    streams_.clear();
  }
}

// What a reply's buffer keeps once its client has taken bytes: sent bytes are cut off once they
// are 64 KiB and half of it; a buffer sent whole is freed past 64 KiB, kept below for reuse.
TEST_F(H2ReplyFlowTest, ABuffersSentBytesAreLetGo) {
  static_assert(kSentTrim == 64 * KiB);
  struct Case {
    const char* name;
    size_t held;
    size_t sends;  // of 16 KiB, as nghttp2 asks
    size_t size;   // of the buffer afterwards
    size_t pos;    // sent bytes still in it
    bool freed;
  };
  const Case cases[] = {
      {"48 KiB sent of 200", 200 * KiB, 3, 200 * KiB, 48 * KiB, false},
      {"96 KiB sent of 200: not yet half", 200 * KiB, 6, 200 * KiB, 96 * KiB, false},
      {"112 KiB sent of 200: cut off", 200 * KiB, 7, 88 * KiB, 0, false},
      {"48 KiB sent of 64: half, under 64 KiB", 64 * KiB, 3, 64 * KiB, 48 * KiB, false},
      {"all 200 KiB sent: freed", 200 * KiB, 13, 0, 0, true},
      {"all 40 KiB sent: kept", 40 * KiB, 3, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2Stream& st = stream(1, false);
    std::string bytes(c.held, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    flow_.hold(st, bytes);
    size_t sent = 0;
    for (size_t i = 0; i < c.sends; ++i) sent += static_cast<size_t>(send(st, 16 * KiB).first);
    EXPECT_EQ(st.reply().out.size(), c.size);
    EXPECT_EQ(st.reply().out_pos, c.pos);
    EXPECT_EQ(st.reply().out.substr(st.reply().out_pos), bytes.substr(sent));
    EXPECT_EQ(budget_->held(), c.held - sent);
    if (c.freed) {
      EXPECT_EQ(st.reply().out.capacity(), std::string().capacity());
    } else {
      EXPECT_GE(st.reply().out.capacity(), c.held);
    }
    flow_.drop(st);
    streams_.clear();
  }
}

// A reply stopped by the bound reads on as soon as its own client takes enough of it, and no
// longer waits for room then; the others it stopped read on once the budget has room.
class H2ReplyFlowBudgetTest : public H2ReplyFlowTest {
 protected:
  H2ReplyFlowBudgetTest() : H2ReplyFlowTest(256 * KiB) {}
};

TEST_F(H2ReplyFlowBudgetTest, RepliesStoppedByTheBoundReadOnWhenThereIsRoom) {
  ReplyLease pad(budget_);  // another connection's replies hold half the budget
  pad.take(128 * KiB);
  H2Stream& a = stream(1);
  H2Stream& b = stream(3);
  H2Stream& idle = stream(5);
  flow_.hold(a, std::string(128 * KiB, 'a'));
  EXPECT_FALSE(flow_.read_on(a));
  EXPECT_FALSE(flow_.read_on(b));
  EXPECT_TRUE(a.reply().budget_wait);
  EXPECT_TRUE(b.reply().budget_wait);
  // Its client takes 72 KiB: back under its read-ahead, it reads on at once.
  for (int i = 0; i < 8; ++i) send(a, 8 * KiB);
  EXPECT_EQ(resumed(a), 0) << "read on at its read-ahead";
  send(a, 8 * KiB);
  EXPECT_EQ(pending(a), 56 * KiB);
  EXPECT_EQ(resumed(a), 1);
  EXPECT_FALSE(a.reply().budget_wait);
  EXPECT_EQ(resumed(b), 0);
  // The budget's room came with those sends: the one still waiting reads on.
  loop_.poll();
  EXPECT_EQ(resumed(b), 1);
  EXPECT_FALSE(b.reply().budget_wait);
  EXPECT_EQ(resumed(a), 1) << "read on twice";
  EXPECT_EQ(resumed(idle), 0);
  // A stream let go of lets the others that may read on (all but `gone`) do so.
  flow_.read_on_all(b.id);
  EXPECT_EQ(resumed(a), 2);
  EXPECT_EQ(resumed(b), 1);
  EXPECT_EQ(resumed(idle), 1);
}

// Under the bound's pressure, a reply whose client took less than 16 KiB in the last 5 s is
// reset, however many bytes it took; the others are looked at again when the next would stall.
// Without pressure none is.
TEST_F(H2ReplyFlowBudgetTest, StalledRepliesAreResetUnderPressure) {
  TestClock::Frozen frozen;
  H2Stream& idle = stream(1, false);
  H2Stream& trickle = stream(3, false);
  H2Stream& reader = stream(5, false);
  for (H2Stream* st : {&idle, &trickle, &reader}) flow_.hold(*st, std::string(64 * KiB, 'x'));
  TestClock::advance(1s);
  send(trickle, 15 * KiB);
  send(reader, 16 * KiB);  // it stalls 5 s from now
  TestClock::advance(4s);
  EXPECT_FALSE(flow_.shed_stalled()) << "reset with room to spare";
  EXPECT_TRUE(reset_.empty());

  ReplyLease pad(budget_);  // another connection's replies fill the budget
  pad.take(256 * KiB);
  EXPECT_TRUE(flow_.shed_stalled());
  std::sort(reset_.begin(), reset_.end());
  EXPECT_EQ(reset_, (std::vector<int32_t>{idle.id, trickle.id}));
  TestClock::advance(999ms);
  ASSERT_TRUE(run_due(loop_));
  EXPECT_EQ(reset_.size(), 2u) << "the reader's time had not come";
  TestClock::advance(1ms);
  ASSERT_TRUE(run_due(loop_));
  EXPECT_EQ(reset_, (std::vector<int32_t>{idle.id, trickle.id, reader.id}));
  EXPECT_EQ(account_.bytes(), 0u);
}

}  // namespace
}  // namespace qv::pep
