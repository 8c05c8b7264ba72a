// A bounded stress tool (not a test): what hostile h2 clients cost the enforcement point, as the
// resident memory and the descriptors of its process. It starts the enforcement point as a child
// process (an allow-all engine, its log discarded) in front of an upstream in this process that
// answers every request with a large body, then, one after the other:
//   1. an HPACK flood: streams whose header blocks (HEADERS plus CONTINUATION, no END_STREAM)
//      name a 4 KB table entry again and again with one byte each;
//   2. many streams, over as many connections as they need, whose client never opens its
//      flow-control windows, while the upstream answers each with a large body.
// It prints the figures before, while the connections are open, and after they have closed.
//
//   pep_bounds_stress [--libcurl] [--streams N] [--flood-streams N] [--flood-bytes B]
//                     [--nofile N]
// --nofile sets the child's descriptor limit (default 1024, a common soft limit), from which
// the enforcement point derives its cap on upstream requests in flight.
#include "pep/server.h"
#include "pep/tests/test_support.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

extern char** environ;

namespace {

using namespace qv::pep;
namespace asio = boost::asio;

class AllowAll : public AuthorizationRuntime {
 public:
  qv::Expected<PepDecision, EngineRuntimeError> authorize(const PepAuthorizationRequest&) override {
    return PepDecision{"", {}, qv::Decision::Allow};
  }
  std::chrono::steady_clock::time_point authorize_async(PepAuthorizationRequest,
                                                        AuthorizationCallback done,
                                                        CallerAnswered) override {
    done(PepDecision{"", {}, qv::Decision::Allow});
    return std::chrono::steady_clock::now() + std::chrono::seconds(10);
  }
  qv::Expected<void, EngineRuntimeError> register_policy(std::string_view) override { return {}; }
};

// ---- the child: the enforcement point --------------------------------------------------------

int serve(const std::string& listen, const std::string& upstream, bool libcurl, rlim_t nofile) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min(nofile, rl.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  PepConfig config(listen, upstream, "stress-up");
  config.plain_http_upstream = !libcurl;
  config.audit = AuditSink::log_sink();  // no subscriber: discarded
  auto ran = run(std::move(config), std::make_shared<AllowAll>());
  if (!ran) std::fprintf(stderr, "%s\n", ran.error().c_str());
  return ran ? 0 : 1;
}

// ---- the upstream: every answer a large chunked body, written as the reader takes it --------

class BulkUpstream {
 public:
  explicit BulkUpstream(size_t mib)
      : mib_(mib), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The enforcement point is started after this: it must not inherit the listener.
    ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~BulkUpstream() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
    std::unique_lock lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    cv_.wait(lock, [&] { return live_ == 0; });
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  using tcp = asio::ip::tcp;
  void accept_loop() {
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) continue;
      std::lock_guard lock(mutex_);
      if (live_ >= 4096) continue;  // bounded: the stress never needs more
      ++live_;
      fds_.insert(s.native_handle());
      std::thread([this, s = std::move(s)]() mutable {
        serve_conn(s);
        std::lock_guard lock(mutex_);
        fds_.erase(s.native_handle());
        --live_;
        cv_.notify_all();
      }).detach();
    }
  }
  void serve_conn(tcp::socket& s) {
    std::string buf;
    boost::system::error_code ec;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        char chunk[16384];
        const size_t n = s.read_some(asio::buffer(chunk), ec);
        if (ec) return;
        buf.append(chunk, n);
      }
      size_t length = 0;
      const std::string head = buf.substr(0, end);
      for (const char* name : {"content-length: ", "Content-Length: "}) {
        const size_t at = head.find(name);
        if (at != std::string::npos) length = std::stoul(head.substr(at + std::strlen(name)));
      }
      buf.erase(0, end + 4);
      while (buf.size() < length) {
        char chunk[16384];
        const size_t n = s.read_some(asio::buffer(chunk), ec);
        if (ec) return;
        buf.append(chunk, n);
      }
      buf.erase(0, length);
      asio::write(s,
                  asio::buffer(std::string_view("HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\n"
                                                "transfer-encoding: chunked\r\n\r\n")),
                  ec);
      const std::string chunk = "10000\r\n" + std::string(64 * 1024, '#') + "\r\n";
      for (size_t i = 0; i < mib_ * 16 && !ec && !stopping_; ++i) asio::write(s, asio::buffer(chunk), ec);
      if (!ec) asio::write(s, asio::buffer(std::string_view("0\r\n\r\n")), ec);
      if (ec) return;
    }
  }

  size_t mib_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<int> fds_;
  int live_ = 0;
};

// ---- measuring the child ------------------------------------------------------------------------

struct Figures {
  double rss_mb = 0;
  size_t fds = 0;
};

Figures measure(pid_t pid) {
  Figures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_mb = std::stod(line.substr(6)) / 1024.0;
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.fds;
  }
  return f;
}

void report(const char* what, const Figures& f, const Figures& base) {
  std::printf("  %-34s RSS %8.1f MB (%+8.1f)   descriptors %5zu (%+5lld)\n", what, f.rss_mb,
              f.rss_mb - base.rss_mb, f.fds,
              static_cast<long long>(f.fds) - static_cast<long long>(base.fds));
  std::fflush(stdout);
}

// The figures once the resident size has not moved by more than 1 MB for a second (at most
// `limit`), exchanging frames on `pump` meanwhile.
template <class Pump>
Figures settle(pid_t pid, Pump pump, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Figures last = measure(pid);
  auto still_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    pump();
    const Figures now = measure(pid);
    if (std::abs(now.rss_mb - last.rss_mb) > 1.0 || now.fds != last.fds) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still_since > std::chrono::seconds(1)) {
      break;
    }
  }
  return measure(pid);
}

// ---- HPACK by hand --------------------------------------------------------------------------------

std::string hpack_int(uint8_t first, int prefix_bits, size_t v) {
  const size_t max = (size_t{1} << prefix_bits) - 1;
  std::string out;
  if (v < max) return std::string(1, static_cast<char>(first | v));
  out.push_back(static_cast<char>(first | max));
  for (v -= max; v >= 128; v >>= 7) out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
  out.push_back(static_cast<char>(v));
  return out;
}
std::string hpack_literal(bool indexed, const std::string& name, const std::string& value) {
  return hpack_int(indexed ? 0x40 : 0x00, indexed ? 6 : 4, 0) + hpack_int(0, 7, name.size()) +
         name + hpack_int(0, 7, value.size()) + value;
}
std::string frame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload) {
  const size_t n = payload.size();
  std::string f = {static_cast<char>(n >> 16),      static_cast<char>(n >> 8),
                   static_cast<char>(n),            static_cast<char>(type),
                   static_cast<char>(flags),        static_cast<char>(stream >> 24),
                   static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                   static_cast<char>(stream)};
  return f.append(payload);
}

bool wait_listening(uint16_t port, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    testing::RawConnection c(port);
    if (c.ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--serve") == 0) {
    return serve(argv[2], argv[3], std::strcmp(argv[4], "libcurl") == 0,
                 argc >= 6 ? std::stoul(argv[5]) : 1024);
  }
  bool libcurl = false;
  size_t streams = 800, flood_streams = 4, flood_bytes = 61125, nofile = 1024;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> size_t { return i + 1 < argc ? std::stoul(argv[++i]) : 0; };
    if (a == "--libcurl") {
      libcurl = true;
    } else if (a == "--streams") {
      streams = std::min<size_t>(next(), 2048);
    } else if (a == "--flood-streams") {
      flood_streams = std::min<size_t>(next(), 64);
    } else if (a == "--flood-bytes") {
      flood_bytes = std::min<size_t>(next(), 120000);
    } else if (a == "--nofile") {
      nofile = next();
    } else {
      std::fprintf(stderr,
                   "usage: %s [--libcurl] [--streams N] [--flood-streams N] [--flood-bytes B] "
                   "[--nofile N]\n",
                   argv[0]);
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  BulkUpstream upstream(64);  // 64 MiB per answer: more than any stream is let to take
  const uint16_t port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  const std::string url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/mcp";
  const std::string nofile_text = std::to_string(nofile);
  std::vector<std::string> args = {"/proc/self/exe", "--serve", listen, url,
                                   libcurl ? "libcurl" : "plain", nofile_text};
  std::vector<char*> argv_child;
  for (auto& s : args) argv_child.push_back(s.data());
  argv_child.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv_child.data(), environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  auto stop = [&] {
    ::kill(pid, SIGINT);
    int st = 0;
    ::waitpid(pid, &st, 0);
  };
  if (!wait_listening(port, std::chrono::seconds(10))) {
    std::fprintf(stderr, "the enforcement point did not start\n");
    stop();
    return 1;
  }
  std::printf("enforcement point pid %d, upstream client %s, descriptor limit %zu\n", pid,
              libcurl ? "libcurl" : "plain", nofile);
  {
    // Every loop once, so that the baseline includes what any first request sets up.
    testing::H2Client warm(port);
    std::vector<int32_t> ids;
    for (int i = 0; i < 16; ++i) {
      ids.push_back(warm.submit("/mcp", {{"content-type", "application/json"}},
                                R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    }
    warm.pump([&] { return warm.stream(ids.back()).status != 0; }, std::chrono::seconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Figures base = measure(pid);

  // 1. The HPACK flood.
  std::printf("HPACK flood: %zu streams, %zu header-block bytes each, no END_STREAM\n",
              flood_streams, flood_bytes);
  report("before", base, base);
  {
    testing::RawConnection conn(port);
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0, "");
    size_t sent = 0;
    for (size_t s = 0; s < flood_streams; ++s) {
      std::string block = hpack_literal(false, ":method", "POST") +
                          hpack_literal(false, ":scheme", "http") +
                          hpack_literal(false, ":authority", "127.0.0.1") +
                          hpack_literal(false, ":path", "/mcp") +
                          hpack_literal(true, "x-fill", std::string(4000, 'f'));
      while (block.size() < flood_bytes) block.push_back(static_cast<char>(0xbe));  // index 62
      const int32_t sid = static_cast<int32_t>(2 * s + 1);
      for (size_t at = 0; at < block.size(); at += 16384) {
        const bool last = at + 16384 >= block.size();
        out += frame(at == 0 ? 0x1 : 0x9, last ? 0x4 : 0, sid,
                     std::string_view(block).substr(at, 16384));
      }
      sent += block.size();
    }
    conn.send(out);
    std::printf("  sent %zu header-block bytes\n", sent);
    const Figures open = settle(pid, [&] { conn.read_for(std::chrono::milliseconds(100)); },
                                std::chrono::seconds(15));
    report("connection open", open, base);
  }
  report("connection closed", settle(pid, [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); },
                                     std::chrono::seconds(5)),
         base);

  // 2. Streams whose client never opens its windows.
  const Figures base2 = measure(pid);
  const size_t conns = (streams + 127) / 128;
  std::printf("%zu streams over %zu h2 connections, windows never opened, 64 MiB answers\n",
              streams, conns);
  report("before", base2, base2);
  {
    std::vector<std::unique_ptr<testing::H2Client>> clients;
    size_t left = streams;
    for (size_t i = 0; i < conns; ++i) {
      auto c = std::make_unique<testing::H2Client>(port);
      nghttp2_settings_entry no_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
      nghttp2_submit_settings(c->session(), NGHTTP2_FLAG_NONE, &no_window, 1);
      for (size_t k = 0; k < 128 && left > 0; ++k, --left) {
        c->submit("/mcp", {{"content-type", "application/json"}},
                  R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
      }
      clients.push_back(std::move(c));
    }
    const Figures open = settle(
        pid,
        [&] {
          for (auto& c : clients) c->pump_for(std::chrono::milliseconds(20));
        },
        std::chrono::seconds(30));
    report("connections open", open, base2);
    size_t ok = 0, busy = 0;
    for (auto& c : clients) {
      for (int32_t sid = 1; sid < 2 * 128; sid += 2) {
        const int st = c->stream(sid).status;
        ok += st == 200;
        busy += st == 503;
      }
    }
    std::printf("  answered 200: %zu, 503: %zu\n", ok, busy);
  }
  report("connections closed", settle(pid, [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); },
                                      std::chrono::seconds(10)),
         base2);
  stop();
  return 0;
}
