// The loop's watch for clients that leave with bytes unread: it tells of a peer's end or reset,
// never of bytes that arrive, and never of a socket it was told to forget.
#include "pep/server/hangup_watch.h"
#include "pep/tests/support/eventually.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <iterator>
#include <memory>
#include <vector>

namespace qv::pep {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A loopback connection: the server's end, which the watch watches, and the client's.
struct Pair {
  tcp::socket server, client;
  explicit Pair(asio::io_context& io, tcp::acceptor& acc) : server(io), client(io) {
    client.connect(acc.local_endpoint());
    acc.accept(server);
  }
  size_t unread() {
    int n = 0;
    return ::ioctl(server.native_handle(), FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
  }
};

TEST(HangupWatch, TellsOfAPeersEndOrResetNotOfItsBytes) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  HangupWatch watch(io);
  enum class Then { Nothing, EndItsSide, Reset, Forgotten };
  struct Case {
    const char* label;
    Then then;
    bool told;
  } cases[] = {{"bytes only", Then::Nothing, false},
               {"bytes, then the end of its side", Then::EndItsSide, true},
               {"bytes, then a reset", Then::Reset, true},
               {"bytes, forgotten, then the end of its side", Then::Forgotten, false}};
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<int> told(std::size(cases), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    pairs.push_back(std::make_unique<Pair>(io, acc));
    ASSERT_TRUE(watch.watch(pairs[i]->server.native_handle(), [&told, i] { ++told[i]; }));
    // Unread bytes keep each readable.
    asio::write(pairs[i]->client, asio::buffer("sent ahead", 10));
  }
  for (auto& p : pairs) {
    ASSERT_TRUE(testing::eventually([&] { return p->unread() >= 10; }));
  }
  // Bytes arriving after the watch began do not wake it either.
  asio::write(pairs[0]->client, asio::buffer("more", 4));
  for (size_t i = 0; i < std::size(cases); ++i) {
    Pair& p = *pairs[i];
    switch (cases[i].then) {
      case Then::Nothing:
        break;
      case Then::EndItsSide:
        p.client.shutdown(tcp::socket::shutdown_send);
        break;
      case Then::Reset:
        p.client.set_option(tcp::socket::linger(true, 0));
        p.client.close();
        break;
      case Then::Forgotten:
        watch.forget(p.server.native_handle());
        p.client.shutdown(tcp::socket::shutdown_send);
        break;
    }
  }
  // A last one ends after all the others: once it is told, each of them would have been.
  Pair last(io, acc);
  bool last_told = false;
  ASSERT_TRUE(watch.watch(last.server.native_handle(), [&] { last_told = true; }));
  last.client.shutdown(tcp::socket::shutdown_send);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!last_told && std::chrono::steady_clock::now() < until) {
    io.run_one_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(last_told);
  io.poll();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(told[i], cases[i].told ? 1 : 0) << cases[i].label;
  }
  // Told ones are forgotten, the rest still watched.
  EXPECT_EQ(watch.watched(), 1u);
  watch.forget(pairs[0]->server.native_handle());
  EXPECT_EQ(watch.watched(), 0u);
}

}  // namespace
}  // namespace qv::pep
