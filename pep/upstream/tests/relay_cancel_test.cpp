// A relayed reply that the client's side turns away, from inside the relay's own calls to it (the
// head handed over, a chunk passed on, the end told) or later from the loop: the upstream
// connection and the request's slot are let go of all the same, and nothing more reaches the
// client's side.
#include "pep/upstream/upstream.h"
#include "pep/tests/support/eventually.h"
#include "pep/tests/support/test_upstream.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

namespace qv::pep {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::TestUpstream;

// Where the client's side cancels the reply: from within the call the relay makes, or from the
// loop after the first chunk, while the relay waits for more of the upstream (Posted) or after
// the side refused that chunk, so that the relay reads no more (PostedPaused).
enum class CancelAt { Respond, FirstChunk, Posted, PostedPaused, End };

// The client's side of one relayed request: the exchange, and the sink of its streamed body.
class ClientSide : public Exchange, public BodySink {
 public:
  ClientSide(asio::io_context& io, CancelAt at) : io_(io), at_(at) {}

  void respond(Reply reply) override {
    status = reply.status;
    if (!reply.stream) return;
    stream_ = std::move(reply.stream);
    if (at_ == CancelAt::Respond) {
      cancel();  // as a session does for a reply that may carry no body
      return;
    }
    stream_->start(this);
  }
  bool gone() const override { return false; }
  void on_gone(std::function<void()> f) override { gone_cb_ = std::move(f); }
  void post(std::function<void()> f) override { asio::post(io_, std::move(f)); }

  bool on_data(std::string_view) override {
    if (cancelled_) ++calls_after_cancel;
    ++chunks;
    if (at_ == CancelAt::FirstChunk) cancel();
    const bool later = at_ == CancelAt::Posted || at_ == CancelAt::PostedPaused;
    if (later && chunks == 1) asio::post(io_, [this] { cancel(); });
    return at_ != CancelAt::PostedPaused;
  }
  void on_end(bool ok) override {
    if (cancelled_) ++calls_after_cancel;
    ++ends;
    ended_ok = ok;
    if (at_ == CancelAt::End) cancel();
  }

  int status = 0;
  int chunks = 0;
  int ends = 0;
  bool ended_ok = false;
  int calls_after_cancel = 0;
  bool cancelled() const { return cancelled_; }

 private:
  void cancel() {
    cancelled_ = true;
    stream_->cancel();
  }

  asio::io_context& io_;
  const CancelAt at_;
  std::shared_ptr<BodyStream> stream_;
  std::function<void()> gone_cb_;
  bool cancelled_ = false;
};

struct Case {
  const char* name;
  CancelAt at;
  const char* mode;  // the test upstream's answer
  int chunks;        // the chunks the client's side gets
  bool ends;         // whether it is told of the end
  bool pooled;       // whether the connection is kept for the next request
};

const Case kCases[] = {
    // An answer that goes on for ever: only the relay letting go of it ends the connection. Its
    // second chunk comes once the test has seen the cancel, however late the loop ran it.
    {"CancelInRespond", CancelAt::Respond, "held-endless", 0, false, false},
    {"CancelInFirstChunk", CancelAt::FirstChunk, "held-endless", 1, false, false},
    {"CancelWhileWaiting", CancelAt::Posted, "held-endless", 1, false, false},
    {"CancelWhilePaused", CancelAt::PostedPaused, "held-endless", 1, false, false},
    // The answer was whole before the cancel: the connection serves the next request.
    {"CancelInEnd", CancelAt::End, "", 1, true, true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RelayCancel : public ::testing::TestWithParam<std::tuple<Case, bool>> {
 protected:
  void SetUp() override {
    UpstreamOptions options;
    options.plain_http = std::get<1>(GetParam());
    options.max_requests = 1;  // a slot that is not given back blocks the next request
    // Far past the waits below: no deadline ends a request the relay failed to let go of.
    auto built = UpstreamClient::build(60000, options);
    ASSERT_TRUE(built);
    client_ = *built;
    client_->attach({&io_});
  }
  void TearDown() override {
    if (client_) client_->detach();
  }

  // Runs what the loop has ready; the test thread is the loop's thread.
  void pump() {
    io_.restart();
    io_.poll();
  }

  // Relays one request whose answer the upstream picks by `mode`; false when no slot was free.
  bool relay(const std::shared_ptr<ClientSide>& side, const std::string& mode,
             const std::string& id) {
    UpstreamSlot slot = client_->try_acquire("up", *side);
    if (!slot) return false;
    HeaderMap headers;
    headers.add("content-type", "application/json");
    headers.add("x-test-id", id);
    if (!mode.empty()) headers.add("x-mode", mode);
    relay_upstream(*client_, io_, upstream_.url(), "up", headers,
                   std::make_shared<const std::string>(R"({"jsonrpc":"2.0","id":1})"), side,
                   std::move(slot));
    return true;
  }

  asio::io_context io_;
  TestUpstream upstream_;
  std::shared_ptr<UpstreamClient> client_;
};

TEST_P(RelayCancel, LetsGoOfTheConnectionAndTheSlot) {
  const Case& c = std::get<0>(GetParam());
  auto side = std::make_shared<ClientSide>(io_, c.at);
  ASSERT_TRUE(relay(side, c.mode, "cancelled"));
  ASSERT_TRUE(eventually([&] {
    pump();
    return side->cancelled();
  })) << "status " << side->status << ", " << side->chunks << " chunks, " << side->ends
      << " ends";
  EXPECT_EQ(side->status, 200);
  // The rest of the answer comes now, to a relay that has let go of it.
  upstream_.let_go("cancelled");

  // The slot comes back: with one slot in all, the next request can have it.
  auto next = std::make_shared<ClientSide>(io_, CancelAt::End);
  ASSERT_TRUE(eventually([&] {
    pump();
    return relay(next, "", "next");
  })) << "the cancelled request kept its slot";
  ASSERT_TRUE(eventually([&] {
    pump();
    return next->ends == 1;
  }));
  EXPECT_TRUE(next->ended_ok);

  if (c.pooled) {
    EXPECT_EQ(upstream_.accepted(), 1) << "the connection was not kept for the next request";
  } else {
    // The cancelled answer's connection is closed, not left open nor pooled.
    EXPECT_EQ(upstream_.accepted(), 2);
    EXPECT_TRUE(eventually([&] {
      pump();
      return upstream_.live() <= 1;
    })) << upstream_.live() << " upstream connections open";
  }
  // Nothing reached the cancelled request's client side after it turned the reply away.
  pump();
  EXPECT_EQ(side->calls_after_cancel, 0);
  EXPECT_EQ(side->chunks, c.chunks);
  EXPECT_EQ(side->ends, c.ends ? 1 : 0);
  if (c.ends) {
    EXPECT_TRUE(side->ended_ok);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clients, RelayCancel, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
    [](const ::testing::TestParamInfo<RelayCancel::ParamType>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_Plain" : "_Curl");
    });

}  // namespace
}  // namespace qv::pep
