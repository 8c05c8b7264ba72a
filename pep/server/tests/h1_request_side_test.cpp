// The HTTP/1.1 request side without a socket: what it tells its connection as a request's bytes
// arrive (the connection moves its phase and deadlines from that alone), and that a request it
// has ended, refused or handed on is never told of again, whatever a read still out brings.
#include "pep/server/h1_request.h"
#include "pep/tests/support/test_clock.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv::pep {
namespace {

using namespace std::chrono_literals;
using testing::TestClock;

// A connection as the request side sees it: what it is told, in order, and the one read it
// asked for, which the test ends. Final, as neither base's destructor is virtual.
class Told final : public H1RequestOwner,
                   public RequestHolder,
                   public std::enable_shared_from_this<Told> {
 public:
  explicit Told(size_t budget_bytes = 64'000'000)
      : budget(std::make_shared<RequestBudget>(budget_bytes)) {}

  // A read of the socket ends, having brought `bytes`; false when no read was out.
  bool arrive(const std::string& bytes, boost::beast::error_code ec = {}) {
    if (!read) return false;
    side.take_input(boost::asio::buffer(bytes));
    std::exchange(read, nullptr)(ec);
    return true;
  }

  RequestAdmission admit() override { return RequestAdmission(*budget, *this); }
  void read_more(std::function<void(boost::beast::error_code)> done) override {
    EXPECT_FALSE(read) << "a second read while one is out";
    read = std::move(done);
  }
  void head_begun() override { told.push_back("head begun"); }
  void head_read(H1AfterReply after, H1Framing) override {
    told.push_back(after == H1AfterReply::Close ? "head read, closing" : "head read");
  }
  void body_begun() override { told.push_back("body begun"); }
  void write_continue() override { told.push_back("continue"); }
  void refuse(Reply reply, H1AfterReply after) override {
    told.push_back("refused " + std::to_string(reply.status) +
                   (after == H1AfterReply::Close ? ", closing" : ""));
  }
  void handle(HeaderMap, std::shared_ptr<const std::string> body) override {
    told.push_back("handled " + *body);
  }
  void close() override {
    told.push_back("closed");
    side.end();
  }

  void end_stalled_request(int32_t) override { side.end_stalled(); }
  std::shared_ptr<LoopHandle> request_loop() override { return loop_handle; }
  std::weak_ptr<void> request_life() override { return weak_from_this(); }

  std::shared_ptr<RequestBudget> budget;
  boost::asio::io_context loop;
  std::shared_ptr<LoopHandle> loop_handle = std::make_shared<LoopHandle>(loop);
  std::function<void(boost::beast::error_code)> read;
  std::vector<std::string> told;
  H1RequestSide side{*this, {false, budget->limit()}};
};

std::string post(const std::string& body, const std::string& extra = "") {
  return "POST /mcp HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n" + extra +
         "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

using Log = std::vector<std::string>;

// Each case: the bytes buffered before the request is read (what the listener read, or what
// came past the last request's end), then what each read brings; "EOF" ends the input.
TEST(H1RequestSide, TellsItsConnectionWhatHappenedAndNothingElse) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string whole = post(body);
  const size_t head = whole.size() - body.size();
  const std::string asking = post(body, "expect: 100-continue\r\n");
  const std::string too_long = "POST /mcp HTTP/1.1\r\nhost: localhost\r\ncontent-length: " +
                               std::to_string(kBodyLimit + 1) + "\r\n\r\nxyz";
  struct Case {
    const char* label;
    std::string buffered;
    std::vector<std::string> reads;
    Log told;
    bool reading_after;  // a read is still out at the end
  } cases[] = {
      {"a whole request in hand", whole, {}, {"head read", "body begun", "handled " + body}, false},
      {"a whole request in one read",
       "",
       {whole},
       {"head read", "body begun", "handled " + body},
       false},
      // The head begins once, however many reads it takes.
      {"a head in three reads, then its body",
       "",
       {whole.substr(0, 10), whole.substr(10, 20), whole.substr(30, head - 30), body},
       {"head begun", "head read", "body begun", "handled " + body},
       false},
      // A head whose first bytes were in hand was never idle: nothing began.
      {"a head begun in hand", whole.substr(0, 10), {whole.substr(10)},
       {"head read", "body begun", "handled " + body}, false},
      {"a body in pieces",
       "",
       {whole.substr(0, head + 5), body.substr(5, 10), body.substr(15)},
       {"head read", "body begun", "handled " + body},
       false},
      {"a client that asks for 100 Continue",
       "",
       {asking.substr(0, asking.size() - body.size()), body},
       {"head read", "body begun", "continue", "handled " + body},
       false},
      {"no byte before the end", "", {"EOF"}, {"closed"}, false},
      {"the end inside a head", "", {whole.substr(0, 10), "EOF"}, {"head begun", "refused 400, closing"},
       false},
      {"the end inside a body",
       "",
       {whole.substr(0, head + 5), "EOF"},
       {"head read", "body begun", "refused 400, closing"},
       false},
      {"a malformed head", "", {"NOT HTTP AT ALL\r\n\r\n"}, {"refused 400, closing"}, false},
      // Refused from its head, the request leaves the connection to the next one.
      {"an unknown path",
       "",
       {"GET /elsewhere HTTP/1.1\r\nhost: localhost\r\n\r\n"},
       {"head read", "refused 404"},
       false},
      {"an unknown path, closing",
       "",
       {"GET /elsewhere HTTP/1.0\r\nhost: localhost\r\n\r\n"},
       {"head read, closing", "refused 404"},
       false},
      {"a body over its limit", "", {too_long}, {"head read", "refused 413, closing"}, false},
      {"half a head", "", {whole.substr(0, 10)}, {"head begun"}, true},
      {"half a body", "", {whole.substr(0, head + 5)}, {"head read", "body begun"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto conn = std::make_shared<Told>();
    conn->side.take_input(boost::asio::buffer(c.buffered));
    conn->side.read_header();
    for (const std::string& r : c.reads) {
      ASSERT_TRUE(r == "EOF" ? conn->arrive("", boost::asio::error::eof) : conn->arrive(r))
          << "no read was out for " << r;
    }
    EXPECT_EQ(conn->told, c.told);
    EXPECT_EQ(static_cast<bool>(conn->read), c.reading_after);
    conn->side.end();
  }
}

// A body that stalled gives way to another request: it is refused once (408, and the connection
// closes), and the read still out for it, when it ends, neither refuses nor hands on anything,
// whether it brings the rest of the body or the end of the input.
TEST(H1RequestSide, AStalledBodyIsRefusedOnceAndItsLastReadIsLetBe) {
  const std::string body(40'000, 'b');
  const std::string whole = post(body);
  const size_t head = whole.size() - body.size();
  for (const bool rest : {true, false}) {
    SCOPED_TRACE(rest ? "the rest of the body comes" : "the input ends");
    TestClock::Frozen frozen;
    auto conn = std::make_shared<Told>(200'000);
    conn->side.read_header();
    ASSERT_TRUE(conn->arrive(whole.substr(0, head + 20'000)));
    ASSERT_TRUE(conn->read) << "the body waits for its next read";
    RequestBudget& budget = *conn->budget;
    const size_t pad = budget.limit() - budget.held();
    budget.take(pad);

    TestClock::advance(kStallWindow + 1s);
    RequestAdmission other(budget, *conn, 9);
    other.head(300, 300, true);
    other.append(std::string(3000, 'o'), 10'000);
    ASSERT_TRUE(other.wait()) << "the stalled body gives way";
    conn->loop.run();
    const Log refused = {"head read", "body begun", "refused 408, closing"};
    EXPECT_EQ(conn->told, refused);

    ASSERT_TRUE(rest ? conn->arrive(whole.substr(head + 20'000))
                     : conn->arrive("", boost::asio::error::eof));
    conn->side.end_stalled();
    EXPECT_EQ(conn->told, refused) << "told again of a request it had ended";
    EXPECT_FALSE(conn->read);

    conn->side.end();
    other.drop();
    budget.give(pad);
    EXPECT_EQ(budget.held(), 0u);
  }
}

}  // namespace
}  // namespace qv::pep
