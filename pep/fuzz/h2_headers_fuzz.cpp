// Fuzzes an h2c connection's request side as a client drives it: the input, after the client's
// preface, is the client's frames (HEADERS and CONTINUATION blocks in HPACK, DATA, resets,
// settings), read by the server's own connection over a socket pair in reads of a size the
// first byte chooses (64 reads at most), each read handled before the next is written. What reaches the handler
// must be within the bounds the connection keeps: no pseudo-header field, at most
// kMaxHeaderFields fields with the cookie crumbs joined into one field, a header list within
// kMaxHeaderList, and a body within kBodyLimit. Once the client closes, the connection goes,
// and the request and reply budgets have every byte back.
#include "pep/server/h2_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace qv::pep;

// The line of a check that failed is printed before the abort, for the crash's report.
void require(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check at line %d failed\n", line);
  std::abort();
}

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Every request the connection hands on is checked, then answered at once.
void handle(const RequestContext&, HeaderMap headers, std::shared_ptr<const std::string> body,
            std::shared_ptr<Exchange> exchange) {
  size_t list = 0, cookies = 0;
  for (const auto& [name, value] : headers.entries()) {
    require(!name.empty() && name.front() != ':');
    cookies += name == "cookie";
    list += name.size() + value.size() + 32;
  }
  require(cookies <= 1);
  require(headers.entries().size() <= kMaxHeaderFields);
  // Joined crumbs take "; " between them where each took 32 bytes of the list's count.
  require(list <= kMaxHeaderList);
  require(body != nullptr && body->size() <= kBodyLimit);
  Reply reply;
  reply.body = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  exchange->respond(std::move(reply));
}

ServerCore& core() {
  // Never destroyed: the blocking pool's threads outlive every input.
  static ServerCore* c =
      new ServerCore(nullptr, &handle, 1, ConnectionTimeouts{},
                     std::make_shared<RequestBudget>(kDefaultRequestBudget),
                     std::make_shared<ReplyBudget>());
  return *c;
}

// Reads and throws away what the server wrote, so that its writes never block.
void drain_peer(int fd) {
  char sink[65536];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
}

// Runs the loop until it has nothing ready, reading the server's output meanwhile.
void settle(boost::asio::io_context& loop, int peer) {
  for (int i = 0; i < 1000; ++i) {
    drain_peer(peer);
    loop.restart();
    if (loop.poll() == 0) {
      drain_peer(peer);
      loop.restart();
      if (loop.poll() == 0) return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ServerCore& c = core();
  boost::asio::io_context& loop = c.loop(0);
  std::string input(kPreface);
  input.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  // At most 64 reads: each costs a few turns of the loop.
  const size_t step = std::max<size_t>(1 + size_t{data[0]} * 8, input.size() / 64 + 1);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  tcp::socket sock(loop);
  boost::system::error_code ec;
  sock.assign(tcp::v4(), fds[0], ec);
  require(!ec);
  const int peer = fds[1];

  // The listener hands the connection what it read first: here the first read's worth.
  const size_t first = std::min(step, input.size());
  std::weak_ptr<H2Connection> weak;
  {
    auto conn = std::make_shared<H2Connection>(c, 0, std::move(sock), input.substr(0, first));
    conn->registered();
    weak = conn;
    conn->start();
  }
  settle(loop, peer);
  for (size_t at = first; at < input.size() && !weak.expired(); at += step) {
    const std::string_view piece = std::string_view(input).substr(at, step);
    // A socket pair takes far more than one read; what it refuses, the client never sent.
    if (::send(peer, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
    settle(loop, peer);
  }
  // The client leaves: its connection and everything it held go.
  ::close(peer);
  settle(loop, -1);
  require(weak.expired());
  require(c.budget().held() == 0);
  require(c.reply_budget()->held() == 0);
  return 0;
}
