// A bounded stress tool (not a test): what hostile h2 clients cost the enforcement point. It
// starts the enforcement point as a child process (an allow-all engine, its log discarded) in
// front of an upstream in this process that answers every request with a large body (a small
// one for the small calls that stand for the other clients), sends one attack, and prints what
// the child's process took (resident memory, descriptors, CPU seconds) and what small calls on
// other connections saw meanwhile. Everything goes to 127.0.0.1; every loop is bounded in count
// and in time.
//
//   pep_bounds_stress [--attack memory|hpack|slots|field|replies|combined|hol|slow|trickle]
//                     [options]
//
// memory (the default): (1) an HPACK flood of streams whose header blocks name a 4 KB table entry
//   again and again with one byte each; (2) many streams, over as many connections as they need,
//   whose client never opens its flow-control windows while the upstream answers each with
//   64 MiB. Options: --libcurl, --streams N, --flood-streams N, --flood-bytes B.
// hpack: --conns clients (8) each send --blocks header blocks (100), one at a time, of HEADERS
//   and eight CONTINUATION frames filled with one-byte fields that name a 4 KB table entry,
//   reconnecting when the server closes; with --mode ignored each block starts with a field the
//   HTTP/2 library refuses, so that the rest is decoded without reaching the server's callbacks;
//   with --mode list each block is 30 such fields, within the field count but over the list's
//   bound.
// slots: one h2 connection that never opens its windows asks on --streams streams (the upstream
//   cap) for 64 MiB answers while small calls run for --seconds (10).
// field: --conns connections (16) each have a call in flight when they send a header block with
//   one field of 65,500 bytes, then of 70,000.
// replies: --conns h2 connections (400) each set INITIAL_WINDOW_SIZE 0, ask on 8 streams for a
//   300 KiB answer and never read, for --seconds (20), while small calls and calls for the same
//   300 KiB answer run on other connections and read theirs.
// combined: the same with --conns 620, and --callers clients (150) that each send 1.9 MB calls,
//   one after another, meanwhile.
// hol: one h2 connection asks on --streams streams (16; at most 127) for 4 MiB answers with its
//   windows shut and never reads them, then on one more for 3 MiB, which it gives a 64 MiB
//   window (and the connection) and reads; prints what that reader got in 5 s, and when it had
//   all of it or was reset. Upstream timeout 20 s unless given.
//     pep_bounds_stress --attack hol [--streams 100]
// slow: upstream timeout 5 s unless given; a 1.5 MiB answer read 32 KiB, then 8 s later the
//   rest, over h2 (the stream's window held meanwhile) and over HTTP/1.1 with a 16 KiB
//   SO_RCVBUF; then a 12 MiB SSE stream (64 KiB events) read at --kib-per-s (1024). Prints the
//   bytes each got of those expected and whether it was cut.
//     pep_bounds_stress --attack slow [--kib-per-s 1024]
// trickle: --conns h2 connections (400) each set INITIAL_WINDOW_SIZE 0, ask on 12 streams for a
//   300 KiB answer, and every 4 s send a one-byte WINDOW_UPDATE on each stream and read what
//   came, for --seconds (25), while --probes (5) clients make small calls and --probes read
//   300 KiB answers over HTTP/1.1 (each call: answered within 5 s, within 10 s?).
//     ulimit -n 20000; pep_bounds_stress --attack trickle --probes 5
// The small calls beside every attack print how many were answered within 5 s and within 10 s.
// --server runs another build's pep_bounds_stress as the enforcement point; --as-mb limits its
// address space (RLIMIT_AS, as ulimit -v does; replies, combined, trickle, hol, slow: 4096);
// --no-as-limit leaves it unlimited, for a sanitizer build, whose shadow memory is reserved
// up front and far past any such limit. The tool exits 1 when the child ended other than as
// SIGINT ends it (a crash, or a sanitizer's report with its exit code).
// --nofile sets the child's descriptor limit (default 1024; slots: 256; replies, combined,
// trickle, hol, slow: 65536, within the hard limit), from which the
// enforcement point derives its cap on upstream requests in flight (a quarter of it);
// --upstream-timeout-ms its upstream_timeout_ms (default 30000).
#include "pep/server/server.h"
#include "pep/tests/test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

using namespace qv::pep;
using namespace qv::pep::testing;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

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

int serve(const std::string& listen, const std::string& upstream, bool libcurl, rlim_t nofile,
          uint64_t upstream_timeout_ms) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min(nofile, rl.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  PepConfig config(listen, upstream, "stress-up");
  config.plain_http_upstream = !libcurl;
  config.audit = AuditSink::log_sink();  // no subscriber: discarded
  config.upstream_timeout_ms = upstream_timeout_ms;
  auto ran = run(std::move(config), std::make_shared<AllowAll>());
  if (!ran) std::fprintf(stderr, "%s\n", ran.error().c_str());
  return ran ? 0 : 1;
}

// ---- the upstream -------------------------------------------------------------------------------

// Every answer a large chunked body of '#', written as the reader takes it; a request that
// carries x-bench-small gets a small JSON answer at once, one with x-bench-delay the same after
// 300 ms; one with x-bench-sse a text/event-stream of 64 KiB progress notifications whose
// padding is '#', and a result last.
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
    // The shutdown wakes the accept; the acceptor is closed only once its thread has left it.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      conns.swap(conns_);
    }
    // Joined, not detached: each has let go of its socket before this io_context goes.
    for (auto& t : conns) t.join();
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
      if (conns_.size() >= 16384) continue;  // bounded: the stress never needs more
      fds_.insert(s.native_handle());
      conns_.emplace_back([this, s = std::move(s)]() mutable {
        serve_conn(s);
        std::lock_guard lock(mutex_);
        fds_.erase(s.native_handle());
      });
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
      const std::string head = ascii_lower(buf.substr(0, end));
      if (const size_t at = head.find("content-length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
      }
      buf.erase(0, end + 4);
      while (buf.size() < length) {
        char chunk[16384];
        const size_t n = s.read_some(asio::buffer(chunk), ec);
        if (ec) return;
        buf.append(chunk, n);
      }
      buf.erase(0, length);
      const bool delay = head.find("\r\nx-bench-delay:") != std::string::npos;
      if (delay || head.find("\r\nx-bench-small:") != std::string::npos) {
        if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        constexpr std::string_view kSmall = R"({"jsonrpc":"2.0","id":1,"result":{}})";
        asio::write(s,
                    asio::buffer("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                                 "content-length: " +
                                 std::to_string(kSmall.size()) + "\r\n\r\n" + std::string(kSmall)),
                    ec);
        if (ec) return;
        continue;
      }
      const bool sse = head.find("\r\nx-bench-sse:") != std::string::npos;
      asio::write(s,
                  asio::buffer(std::string("HTTP/1.1 200 OK\r\ncontent-type: ") +
                               (sse ? "text/event-stream" : "application/octet-stream") +
                               "\r\ntransfer-encoding: chunked\r\n\r\n"),
                  ec);
      // x-bench-kib: N asks for N KiB instead of the default size.
      size_t left = mib_ << 20;
      if (const size_t at = head.find("\r\nx-bench-kib: "); at != std::string::npos) {
        left = std::min<size_t>(std::stoul(head.substr(at + 15)), 65536) << 10;
      }
      const std::string chunk = "10000\r\n" + (sse ? sse_event() : std::string(64 * 1024, '#')) + "\r\n";
      for (; left >= 64 * 1024 && !ec && !stopping_; left -= 64 * 1024) {
        asio::write(s, asio::buffer(chunk), ec);
      }
      if (sse) {
        constexpr std::string_view kLast = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n";
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", kLast.size());
        if (!ec) asio::write(s, asio::buffer(size + std::string(kLast) + "\r\n"), ec);
        left = 0;  // whole events only
      }
      if (!ec && left > 0) {
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", left);
        asio::write(s, asio::buffer(size + std::string(left, '#') + "\r\n"), ec);
      }
      if (!ec) asio::write(s, asio::buffer(std::string_view("0\r\n\r\n")), ec);
      if (ec) return;
    }
  }

  // One event of exactly 64 KiB.
  static std::string sse_event() {
    const std::string head =
        "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\","
        "\"params\":{\"pad\":\"";
    const std::string tail = "\"}}\n\n";
    return head + std::string(kSsePad, '#') + tail;
  }

 public:
  // The padding in each event of an SSE answer.
  static constexpr size_t kSsePad = 64 * 1024 - 94;  // the event less its fixed text

 private:
  size_t mib_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::set<int> fds_;
  std::vector<std::thread> conns_;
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

// User and system CPU seconds the child has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // After the command in parentheses: state is field 3, utime 14, stime 15.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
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
  const auto deadline = Clock::now() + limit;
  Figures last = measure(pid);
  auto still_since = Clock::now();
  while (Clock::now() < deadline) {
    pump();
    const Figures now = measure(pid);
    if (std::abs(now.rss_mb - last.rss_mb) > 1.0 || now.fds != last.fds) {
      last = now;
      still_since = Clock::now();
    } else if (Clock::now() - still_since > std::chrono::seconds(1)) {
      break;
    }
  }
  return measure(pid);
}

// The child's largest resident size while it runs, sampled every 50 ms.
class RssPeak {
 public:
  explicit RssPeak(pid_t pid)
      : pid_(pid), peak_(measure(pid).rss_mb), thread_([this] {
          while (!stop_) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~RssPeak() { stop(); }
  double stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sample();
    return peak_;
  }

 private:
  void sample() { peak_ = std::max(peak_.load(), measure(pid_).rss_mb); }

  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_;
  std::thread thread_;
};

// ---- the other clients --------------------------------------------------------------------------

// Small calls from a few clients, each one call every 20 ms at most, each on a new HTTP/1.1
// connection (so that the calls land on every I/O loop in turn), each waiting at most 10 s for
// its answer, for as long as the attack lasts.
// With `kib`, each call asks for an answer of that many KiB instead, and reads it whole.
class SmallCalls {
 public:
  SmallCalls(uint16_t port, size_t clients, size_t kib = 0) : kib_(kib) {
    for (size_t i = 0; i < clients; ++i) {
      threads_.emplace_back([this, port] { loop(port); });
    }
  }
  ~SmallCalls() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  void print(const char* what) {
    stop();
    std::lock_guard lock(mutex_);
    std::sort(latencies_.begin(), latencies_.end());
    auto at = [&](double q) {
      return latencies_.empty()
                 ? 0.0
                 : latencies_[std::min(
                       latencies_.size() - 1,
                       static_cast<size_t>(q * static_cast<double>(latencies_.size())))];
    };
    const size_t within5 = static_cast<size_t>(
        std::upper_bound(latencies_.begin(), latencies_.end(), 5000.0) - latencies_.begin());
    std::printf(
        "  %-34s %zu calls: %zu answered 200, %zu 503, %zu other, %zu unanswered within 10 s "
        "(%zu answered within 5 s); latency p50 %.2f ms, p99 %.2f ms, max %.1f ms\n",
        what, latencies_.size() + unanswered_, ok_, busy_, other_, unanswered_, within5, at(0.5),
        at(0.99), latencies_.empty() ? 0.0 : latencies_.back());
    std::fflush(stdout);
  }

 private:
  void loop(uint16_t port) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    const std::string request =
        "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n" +
        (kib_ > 0 ? "x-bench-kib: " + std::to_string(kib_) : std::string("x-bench-small: 1")) +
        "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t n = 0; !stop_ && n < 1'000'000; ++n) {
      const auto start = Clock::now();
      auto conn = std::make_unique<RawConnection>(port);
      std::string reply;
      if (conn->send(request)) {
        // Read as it comes: each call's time is its own, not a polling interval's.
        while (!whole_reply(reply) && !conn->closed() &&
               Clock::now() - start < std::chrono::seconds(10)) {
          reply += conn->read_once(65536, std::chrono::milliseconds(100));
        }
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      {
        std::lock_guard lock(mutex_);
        if (!whole_reply(reply)) {
          ++unanswered_;
        } else {
          latencies_.push_back(ms);
          if (reply.rfind("HTTP/1.1 200 ", 0) == 0) {
            ++ok_;
          } else if (reply.rfind("HTTP/1.1 503 ", 0) == 0) {
            ++busy_;
          } else {
            ++other_;
          }
        }
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(20));
    }
  }

  const size_t kib_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<double> latencies_;
  size_t ok_ = 0, busy_ = 0, other_ = 0, unanswered_ = 0;
  std::vector<std::thread> threads_;
};

// ---- the child's life ---------------------------------------------------------------------------

bool wait_listening(uint16_t port, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    RawConnection c(port);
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

class Child {
 public:
  Child(uint16_t upstream_port, bool libcurl, size_t nofile, uint64_t upstream_timeout_ms,
        const std::string& server = "/proc/self/exe", size_t as_mb = 0)
      : port_(free_port()) {
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    const std::string url = "http://127.0.0.1:" + std::to_string(upstream_port) + "/mcp";
    std::vector<std::string> args = {server,
                                     "--serve",
                                     listen,
                                     url,
                                     libcurl ? "libcurl" : "plain",
                                     std::to_string(nofile),
                                     std::to_string(upstream_timeout_ms)};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, server.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      std::perror("posix_spawn");
      pid_ = 0;
      return;
    }
    if (as_mb > 0) {
      const rlimit as{rlim_t{as_mb} << 20, rlim_t{as_mb} << 20};
      if (::prlimit(pid_, RLIMIT_AS, &as, nullptr) != 0) std::perror("prlimit");
    }
    if (!wait_listening(port_, std::chrono::seconds(10))) {
      std::fprintf(stderr, "the enforcement point did not start\n");
      stop();
      return;
    }
    std::printf(
        "enforcement point %s pid %d, upstream client %s, descriptor limit %zu, upstream "
        "timeout %llu ms, address space %s\n",
        server.c_str(), pid_, libcurl ? "libcurl" : "plain", nofile,
        static_cast<unsigned long long>(upstream_timeout_ms),
        as_mb > 0 ? (std::to_string(as_mb) + " MB").c_str() : "unlimited");
    // Every loop once, so that the baseline includes what any first request sets up.
    H2Client warm(port_);
    std::vector<int32_t> ids;
    for (int i = 0; i < 16; ++i) {
      ids.push_back(warm.submit("/mcp",
                                {{"content-type", "application/json"}, {"x-bench-small", "1"}},
                                R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    }
    warm.pump([&] { return warm.stream(ids.back()).closed; }, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Child() { stop(); }
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  // False when the child did not end as SIGINT ends it (a crash, a sanitizer's report).
  bool stop() {
    if (pid_ <= 0) return true;
    ::kill(pid_, SIGINT);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = 0;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      std::printf("the enforcement point ended abnormally (status %d)\n", st);
      return false;
    }
    return true;
  }

 private:
  uint16_t port_;
  pid_t pid_ = 0;
};

// What the child took from the start of an attack: its peak resident size, its CPU seconds, and
// its resident size 10 s after the attack's connections have gone.
class Cost {
 public:
  explicit Cost(pid_t pid) : pid_(pid), base_(measure(pid)), cpu_(cpu_seconds(pid)), peak_(pid) {
    report("before", base_, base_);
  }
  // Call once the attack's connections are closed.
  void print() {
    const double peak = peak_.stop();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const Figures after = measure(pid_);
    std::printf(
        "  RSS peak %.1f MB (%+.1f), 10 s after %.1f MB (%+.1f); CPU %.2f s; "
        "descriptors after %zu (%+lld)\n",
        peak, peak - base_.rss_mb, after.rss_mb, after.rss_mb - base_.rss_mb, cpu_used(), after.fds,
        static_cast<long long>(after.fds) - static_cast<long long>(base_.fds));
    std::fflush(stdout);
  }
  double cpu_used() const { return cpu_seconds(pid_) - cpu_; }

 private:
  pid_t pid_;
  Figures base_;
  double cpu_;
  RssPeak peak_;
};

// ---- the attacks --------------------------------------------------------------------------------

std::string request_head(std::string_view extra = {}) {
  std::string b =
      hpack_literal(false, ":method", "POST") + hpack_literal(false, ":scheme", "http") +
      hpack_literal(false, ":authority", "127.0.0.1") + hpack_literal(false, ":path", "/mcp");
  b += extra;
  return b;
}

void memory_attack(const Child& child, size_t streams, size_t flood_streams, size_t flood_bytes) {
  const pid_t pid = child.pid();
  const uint16_t port = child.port();
  const Figures base = measure(pid);
  std::printf("HPACK flood: %zu streams, %zu header-block bytes each, no END_STREAM\n",
              flood_streams, flood_bytes);
  report("before", base, base);
  {
    RawConnection conn(port);
    std::string out = h2_preface();
    size_t sent = 0;
    for (size_t s = 0; s < flood_streams; ++s) {
      std::string block = request_head(hpack_literal(true, "x-fill", std::string(4000, 'f')));
      while (block.size() < flood_bytes) block.push_back(static_cast<char>(0xbe));  // index 62
      out += h2_headers(static_cast<int32_t>(2 * s + 1), block, 16384, false);
      sent += block.size();
    }
    conn.send(out);
    std::printf("  sent %zu header-block bytes\n", sent);
    const Figures open = settle(pid, [&] { conn.read_for(std::chrono::milliseconds(100)); },
                                std::chrono::seconds(15));
    report("connection open", open, base);
  }
  report("connection closed",
         settle(
             pid, [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); },
             std::chrono::seconds(5)),
         base);

  const Figures base2 = measure(pid);
  const size_t conns = (streams + 127) / 128;
  std::printf("%zu streams over %zu h2 connections, windows never opened, 64 MiB answers\n",
              streams, conns);
  report("before", base2, base2);
  {
    std::vector<std::unique_ptr<H2Client>> clients;
    size_t left = streams;
    for (size_t i = 0; i < conns; ++i) {
      auto c = std::make_unique<H2Client>(port);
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
  report("connections closed",
         settle(
             pid, [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); },
             std::chrono::seconds(10)),
         base2);
}

// What the server sent an attacking connection: replies, resets, and how it ended.
struct Answers {
  size_t replies = 0, resets = 0, goaways = 0, closes = 0;
  std::map<uint32_t, size_t> goaway_codes;
  void add(const Answers& o) {
    replies += o.replies;
    resets += o.resets;
    goaways += o.goaways;
    closes += o.closes;
    for (auto [k, v] : o.goaway_codes) goaway_codes[k] += v;
  }
};

// Counts the frames in `in` that have arrived whole; leaves the rest.
void count_frames(std::string& in, Answers& a) {
  while (in.size() >= 9) {
    const auto* b = reinterpret_cast<const uint8_t*>(in.data());
    const size_t len = (size_t{b[0]} << 16) | (size_t{b[1]} << 8) | b[2];
    if (in.size() < 9 + len) break;
    if (b[3] == NGHTTP2_HEADERS) ++a.replies;
    if (b[3] == NGHTTP2_RST_STREAM) ++a.resets;
    if (b[3] == NGHTTP2_GOAWAY && len >= 8) {
      ++a.goaways;
      ++a.goaway_codes[(uint32_t{b[13]} << 24) | (uint32_t{b[14]} << 16) | (uint32_t{b[15]} << 8) |
                       b[16]];
    }
    in.erase(0, 9 + len);
  }
}

const char* h2_error_name(uint32_t code) {
  switch (code) {
    case NGHTTP2_NO_ERROR:
      return "NO_ERROR";
    case NGHTTP2_PROTOCOL_ERROR:
      return "PROTOCOL_ERROR";
    case NGHTTP2_INTERNAL_ERROR:
      return "INTERNAL_ERROR";
    case NGHTTP2_CANCEL:
      return "CANCEL";
    case NGHTTP2_COMPRESSION_ERROR:
      return "COMPRESSION_ERROR";
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return "ENHANCE_YOUR_CALM";
    default:
      return "other";
  }
}

void hpack_attack(const Child& child, size_t conns, size_t blocks, const std::string& mode,
                  std::chrono::seconds limit, size_t probes) {
  const uint16_t port = child.port();
  std::printf(
      "HPACK work: %zu clients x %zu header blocks %s, one at a time, reconnecting when "
      "closed (at most %lld s)\n",
      conns, blocks,
      mode == "list"      ? "of 30 one-byte fields naming a 4 KB entry (121 KB decoded)"
      : mode == "ignored" ? "of 9 frames of one-byte fields, each led by a field the "
                            "library refuses"
                          : "of 9 frames of one-byte fields",
      static_cast<long long>(limit.count()));
  {
    SmallCalls quiet(port, probes);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    quiet.print("small calls before");
  }
  // One block: the request's head, a 4 KB entry for the table, then one-byte fields naming it
  // (index 62) up to eight CONTINUATION frames after the HEADERS frame.
  std::string block =
      request_head((mode == "ignored" ? hpack_literal(false, "connection", "close") : "") +
                   hpack_literal(true, "x-fill", std::string(4000, 'f')));
  block.resize(mode == "list" ? block.size() + 30 : 9 * 16384, static_cast<char>(0xbe));
  Cost cost(child.pid());
  SmallCalls others(port, probes);
  const auto started = Clock::now();
  const auto deadline = started + limit;
  std::atomic<size_t> offered{0}, taken{0}, connections{0};
  std::mutex mutex;
  Answers all;
  std::vector<std::thread> attackers;
  for (size_t i = 0; i < conns; ++i) {
    attackers.emplace_back([&] {
      Answers mine;
      // One block at a time: each is sent, then the server's answer to it (a reply, a reset,
      // or the connection's end) is waited for, so that every block offered is one the server
      // dealt with.
      std::unique_ptr<RawConnection> conn;
      std::string in;
      Answers here;
      int32_t sid = 1;
      for (size_t sent = 0; sent < blocks && Clock::now() < deadline; ++sent, sid += 2) {
        if (!conn) {
          conn = std::make_unique<RawConnection>(port);
          if (!conn->ok()) break;
          ++connections;
          timeval five{5, 0};
          ::setsockopt(conn->fd(), SOL_SOCKET, SO_SNDTIMEO, &five, sizeof five);
          conn->send(h2_preface());
          in.clear();
          here = Answers{};
          sid = 1;
        }
        const std::string frames = h2_headers(sid, block, 16384, false);
        offered += frames.size();
        if (conn->send(frames)) taken += frames.size();
        const size_t answered = here.replies + here.resets;
        while (!conn->closed() && here.replies + here.resets == answered && here.goaways == 0 &&
               Clock::now() < deadline) {
          in += conn->read_once(65536, std::chrono::milliseconds(100));
          count_frames(in, here);
        }
        if (conn->closed() || here.goaways > 0) {
          in += conn->read_for(std::chrono::milliseconds(100));  // the rest, up to the close
          count_frames(in, here);
          here.closes += conn->closed();
          mine.add(here);
          here = Answers{};
          conn.reset();
        }
      }
      mine.add(here);
      std::lock_guard lock(mutex);
      all.add(mine);
    });
  }
  for (auto& t : attackers) t.join();
  const double cpu = cost.cpu_used();
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  others.print("small calls during the attack");
  std::printf(
      "  %.1f s, %zu connections; header-block bytes offered %.1f MB, taken by the socket "
      "%.1f MB; server CPU %.2f s meanwhile: %.3f s per MB taken\n",
      wall, connections.load(), static_cast<double>(offered) / 1e6,
      static_cast<double>(taken) / 1e6, cpu,
      cpu / std::max(1e-9, static_cast<double>(taken) / 1e6));
  std::printf("  server answers: %zu replies, %zu stream resets, %zu GOAWAY", all.replies,
              all.resets, all.goaways);
  for (auto [code, n] : all.goaway_codes) std::printf(" (%zu %s)", n, h2_error_name(code));
  std::printf(", %zu connections closed by it\n", all.closes);
  cost.print();
}

void slots_attack(const Child& child, size_t streams, std::chrono::seconds window, size_t probes) {
  const uint16_t port = child.port();
  std::printf(
      "Upstream slots: one h2 connection, %zu streams for 64 MiB answers, windows never "
      "opened; small calls on other connections for %lld s\n",
      streams, static_cast<long long>(window.count()));
  Cost cost(child.pid());
  size_t ok = 0, busy = 0;
  std::map<uint32_t, size_t> resets;
  {
    H2Client hog(port);
    nghttp2_settings_entry no_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
    nghttp2_submit_settings(hog.session(), NGHTTP2_FLAG_NONE, &no_window, 1);
    std::vector<int32_t> ids;
    for (size_t i = 0; i < std::min<size_t>(streams, 128); ++i) {
      ids.push_back(hog.submit("/mcp", {{"content-type", "application/json"}},
                               R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
    }
    hog.pump(
        [&] {
          return std::all_of(ids.begin(), ids.end(),
                             [&](int32_t id) { return hog.stream(id).status != 0; });
        },
        std::chrono::seconds(10));
    SmallCalls others(port, probes);
    const auto until = Clock::now() + window;
    while (Clock::now() < until && !hog.closed()) hog.pump_for(std::chrono::milliseconds(50));
    others.print("small calls meanwhile");
    for (int32_t id : ids) {
      ok += hog.stream(id).status == 200;
      busy += hog.stream(id).status == 503;
      if (hog.stream(id).closed && hog.stream(id).error_code != 0) {
        ++resets[hog.stream(id).error_code];
      }
    }
  }
  std::printf(
      "  the hog's streams: %zu answered 200, %zu 503; reset by the server within the "
      "window:",
      ok, busy);
  for (auto [code, n] : resets) std::printf(" %zu %s", n, h2_error_name(code));
  std::printf("%s\n", resets.empty() ? " none" : "");
  cost.print();
}

void field_attack(const Child& child, size_t conns) {
  const uint16_t port = child.port();
  for (const size_t size : {size_t{65500}, size_t{70000}}) {
    std::printf(
        "One header field of %zu bytes, on %zu connections that each have a call in "
        "flight\n",
        size, conns);
    Cost cost(child.pid());
    size_t others_answered = 0, refused = 0, reset = 0;
    std::map<uint32_t, size_t> goaways;
    std::vector<std::unique_ptr<RawH2>> clients;
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    for (size_t i = 0; i < conns; ++i) {
      auto c = std::make_unique<RawH2>(port);
      c->send_headers(1, request_head(hpack_literal(false, "x-bench-delay", "1")), 16384, false);
      c->send_data(1, body);
      c->send_headers(3, request_head(hpack_literal(false, "x-big", std::string(size, 'b'))), 16384,
                      true);
      clients.push_back(std::move(c));
    }
    for (auto& c : clients) {
      c->read_until([&] { return c->done(1) && c->done(3); }, std::chrono::seconds(10));
      others_answered += c->stream(1).status == 200 && c->stream(1).ended;
      refused += c->stream(3).status == 431;
      reset += c->stream(3).reset.has_value();
      if (c->goaway()) ++goaways[*c->goaway()];
    }
    clients.clear();
    std::printf(
        "  the call in flight answered on %zu of %zu connections; the big field: %zu "
        "answered 431, %zu streams reset, GOAWAY on %zu",
        others_answered, conns, refused, reset, [&] {
          size_t n = 0;
          for (auto [k, v] : goaways) n += v;
          return n;
        }());
    for (auto [code, n] : goaways) std::printf(" (%zu %s)", n, h2_error_name(code));
    std::printf("\n");
    cost.print();
  }
}

// Clients that each send one call of `bytes`, then the next once it is answered, until stopped.
class LargeCalls {
 public:
  LargeCalls(uint16_t port, size_t clients, size_t bytes) {
    std::string pad(bytes > 100 ? bytes - 100 : 0, 'x');
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"pad":")" + pad + R"("}})";
    request_ = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
               "x-bench-small: 1\r\ncontent-length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t i = 0; i < clients; ++i) threads_.emplace_back([this, port] { loop(port); });
  }
  ~LargeCalls() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  void print() {
    stop();
    std::printf("  1.9 MB calls: %zu sent, %zu answered 200, %zu 503, %zu other, %zu unanswered\n",
                sent_.load(), ok_.load(), busy_.load(), other_.load(), unanswered_.load());
  }

 private:
  void loop(uint16_t port) {
    for (size_t n = 0; !stop_ && n < 100'000; ++n) {
      const auto start = Clock::now();
      RawConnection conn(port);
      timeval five{5, 0};
      ::setsockopt(conn.fd(), SOL_SOCKET, SO_SNDTIMEO, &five, sizeof five);
      ++sent_;
      std::string reply;
      if (conn.send(request_)) {
        while (!whole_reply(reply) && !conn.closed() && !stop_ &&
               Clock::now() - start < std::chrono::seconds(10)) {
          reply += conn.read_once(65536, std::chrono::milliseconds(100));
        }
      }
      if (!whole_reply(reply)) {
        ++unanswered_;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      } else if (reply.rfind("HTTP/1.1 200 ", 0) == 0) {
        ++ok_;
      } else if (reply.rfind("HTTP/1.1 503 ", 0) == 0) {
        ++busy_;
      } else {
        ++other_;
      }
    }
  }
  std::string request_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0}, ok_{0}, busy_{0}, other_{0}, unanswered_{0};
  std::vector<std::thread> threads_;
};

// A WINDOW_UPDATE frame.
std::string h2_window_update(int32_t stream, uint32_t increment) {
  const char b[4] = {static_cast<char>(increment >> 24), static_cast<char>(increment >> 16),
                     static_cast<char>(increment >> 8), static_cast<char>(increment)};
  return h2_frame(NGHTTP2_WINDOW_UPDATE, 0, stream, std::string_view(b, 4));
}

// How many bytes of the upstream's padding ('#') `data` holds: the reply bytes that came through.
size_t pad_bytes(std::string_view data) {
  return static_cast<size_t>(std::count(data.begin(), data.end(), '#'));
}

// Connections that ask on `streams` streams each for a 300 KiB answer with their windows shut and
// read nothing (with `trickle`, open each stream's window by one byte that often, and read what
// came); with `callers`, clients sending 1.9 MB calls join them once they are all open.
void replies_attack(const Child& child, size_t conns, size_t callers,
                    std::chrono::seconds window, size_t probes, int32_t streams = 8,
                    std::chrono::milliseconds trickle = {}) {
  const uint16_t port = child.port();
  std::printf(
      "Unread replies: %zu h2 connections, INITIAL_WINDOW_SIZE 0, %d streams each asking for "
      "300 KiB, %s; %zu clients sending 1.9 MB calls; %lld s\n",
      conns, streams,
      trickle.count() > 0
          ? ("a one-byte WINDOW_UPDATE on each every " + std::to_string(trickle.count()) + " ms")
                .c_str()
          : "nothing read",
      callers, static_cast<long long>(window.count()));
  Cost cost(child.pid());
  const auto started = Clock::now();
  size_t offered = 0;
  {
    SmallCalls small(port, probes);
    SmallCalls readers(port, probes, 300);
    std::vector<std::unique_ptr<RawConnection>> hogs;
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    std::string settings;
    settings += '\x00';
    settings += '\x04';
    settings.append(4, '\x00');  // INITIAL_WINDOW_SIZE 0
    std::string frames = h2_preface() + h2_frame(NGHTTP2_SETTINGS, 0, 0, settings);
    for (int32_t sid = 1; sid < 2 * streams; sid += 2) {
      frames += h2_headers(sid, request_head(hpack_literal(false, "x-bench-kib", "300")), 16384,
                           false);
      frames += h2_frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, sid, body);
    }
    for (size_t i = 0; i < conns && Clock::now() - started < window; ++i) {
      // A small receive buffer: the kernel takes in little of what the server would send.
      auto c = std::make_unique<RawConnection>(port, 4096);
      if (!c->ok()) break;
      if (c->send(frames)) offered += frames.size();
      hogs.push_back(std::move(c));
    }
    std::printf("  %zu connections open after %.1f s, %.1f MB of requests sent\n", hogs.size(),
                std::chrono::duration<double>(Clock::now() - started).count(),
                static_cast<double>(offered) / 1e6);
    std::fflush(stdout);
    std::optional<LargeCalls> large;
    if (callers > 0) large.emplace(port, callers, 1'900'000);
    std::string updates;
    for (int32_t sid = 1; sid < 2 * streams; sid += 2) updates += h2_window_update(sid, 1);
    size_t trickled = 0, rounds = 0;
    while (trickle.count() > 0 && Clock::now() + trickle < started + window && rounds < 10'000) {
      std::this_thread::sleep_for(trickle);
      ++rounds;
      for (auto& c : hogs) {
        if (c->closed()) continue;
        trickled += pad_bytes(c->read_once(65536, std::chrono::milliseconds(0)));
        c->send(updates);
      }
    }
    std::this_thread::sleep_until(started + window);
    if (trickle.count() > 0) {
      std::printf("  %zu rounds of window updates; reply bytes the slow readers took: %zu\n",
                  rounds, trickled);
    }
    if (large) large->print();
    small.print("small calls meanwhile");
    readers.print("300 KiB answers read meanwhile");
    size_t open = 0;
    for (auto& c : hogs) {
      c->read_once(1, std::chrono::milliseconds(0));
      open += !c->closed();
    }
    std::printf("  unread connections still open at the end: %zu of %zu\n", open, hogs.size());
  }
  cost.print();
}

// The fields of a request for an answer of `kib` KiB (an SSE stream with `sse`).
std::vector<std::pair<std::string, std::string>> sized_fields(size_t kib, bool sse = false) {
  std::vector<std::pair<std::string, std::string>> f = {
      {"content-type", "application/json"},
      {"accept", "application/json, text/event-stream"},
      {"mcp-protocol-version", "2026-07-28"},
      {"mcp-method", "tools/call"},
      {"mcp-name", "echo"},
      {"x-bench-kib", std::to_string(kib)}};
  if (sse) f.emplace_back("x-bench-sse", "1");
  return f;
}

constexpr std::string_view kToolsCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{}}})";

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// How one h2 stream's answer ended, in words.
std::string h2_outcome(H2Client::Stream& st, size_t expected) {
  const size_t got = pad_bytes(st.body);
  std::string out = "status " + std::to_string(st.status) + ", " + std::to_string(got) + " of " +
                    std::to_string(expected) + " bytes";
  if (st.error_code != 0) {
    out += std::string(", reset ") + h2_error_name(st.error_code);
  } else if (!st.closed) {
    out += ", still open";
  } else if (got < expected) {
    out += ", ended short (cut)";
  } else {
    out += ", whole";
  }
  return out;
}

// One h2 connection opens `hogs` streams for 4 MiB answers with their windows shut and never
// reads them, then one more for 3 MiB that it gives a large window (the connection too) and
// reads: does that reader wait behind the unread answers?
void hol_attack(const Child& child, size_t hogs, size_t probes) {
  const uint16_t port = child.port();
  std::printf(
      "Head of line: one h2 connection, %zu streams asking for 4 MiB with windows shut and never "
      "read, then one asking for 3 MiB with a 64 MiB window, read\n",
      hogs);
  Cost cost(child.pid());
  SmallCalls others(port, probes);
  H2Client c(port);
  nghttp2_settings_entry no_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
  nghttp2_submit_settings(c.session(), NGHTTP2_FLAG_NONE, &no_window, 1);
  std::vector<int32_t> ids;
  for (size_t i = 0; i < hogs; ++i) ids.push_back(c.submit("/mcp", sized_fields(4096), std::string(kToolsCall)));
  c.pump([&] { return std::all_of(ids.begin(), ids.end(),
                                  [&](int32_t id) { return c.stream(id).status != 0; }); },
         std::chrono::seconds(10));
  size_t answered = 0;
  for (int32_t id : ids) answered += c.stream(id).status != 0;
  std::printf("  %zu of %zu unread streams have their answer's head\n", answered, hogs);
  const int32_t reader = c.submit("/mcp", sized_fields(3072), std::string(kToolsCall));
  c.pump_for(std::chrono::milliseconds(20));  // the stream exists once its HEADERS went
  nghttp2_session_set_local_window_size(c.session(), NGHTTP2_FLAG_NONE, 0, 64 << 20);
  nghttp2_session_set_local_window_size(c.session(), NGHTTP2_FLAG_NONE, reader, 64 << 20);
  const auto opened = Clock::now();
  auto& st = c.stream(reader);
  c.pump([&] { return st.closed; }, std::chrono::seconds(5));
  const size_t in5 = pad_bytes(st.body);
  c.pump([&] { return st.closed; }, std::chrono::seconds(40));
  std::printf("  the reader: %zu bytes in its first 5 s; after %.2f s: %s\n", in5,
              seconds_since(opened), h2_outcome(st, size_t{3072} << 10).c_str());
  size_t reset = 0;
  for (int32_t id : ids) reset += c.stream(id).error_code != 0;
  std::printf("  unread streams reset by then: %zu of %zu\n", reset, hogs);
  others.print("small calls meanwhile");
  cost.print();
}

// An HTTP/1.1 answer read over a connection with a 16 KiB receive buffer: `little` bytes, a
// pause of `pause`, then the rest at `kib_per_s` (0: as fast as it comes), for at most `limit`.
void h1_slow_read(uint16_t port, const std::string& what, size_t kib, bool sse, size_t little,
                  std::chrono::seconds pause, size_t kib_per_s, std::chrono::seconds limit) {
  const std::string body(kToolsCall);
  std::string request = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  for (const auto& [n, v] : sized_fields(kib, sse)) request += n + ": " + v + "\r\n";
  request += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const size_t expected = sse ? kib / 64 * BulkUpstream::kSsePad : kib << 10;
  RawConnection conn(port, 16384);
  const auto start = Clock::now();
  std::string reply;
  bool paused = pause.count() == 0;
  size_t got = 0;
  if (conn.send(request)) {
    while (!whole_reply(reply) && !conn.closed() && Clock::now() - start < limit) {
      if (!paused && got >= little) {
        std::this_thread::sleep_for(pause);
        paused = true;
      }
      if (kib_per_s > 0) {
        // Paced: the next read waits until the bytes so far fit the rate.
        std::this_thread::sleep_until(
            start + std::chrono::microseconds(got * 1'000'000 / (kib_per_s << 10)));
      }
      const std::string in = conn.read_once(16384, std::chrono::milliseconds(100));
      got += pad_bytes(in);
      reply += in;
    }
  }
  const bool whole = whole_reply(reply);
  std::printf("  %-44s %s, %zu of %zu bytes in %.1f s: %s\n", what.c_str(),
              reply.substr(0, reply.find("\r\n")).c_str(), got, expected, seconds_since(start),
              whole && got >= expected ? "whole"
              : whole                  ? "ended short (cut)"
              : conn.closed()          ? "closed before its end (cut)"
                                       : "unfinished at the time limit");
  std::fflush(stdout);
}

// Readers slower than the upstream timeout lets an exchange last: a 1.5 MiB answer read a
// little, then after a pause of 8 s, over h2 (the stream's window held) and over HTTP/1.1;
// and a 12 MiB SSE stream read at `kib_per_s`.
void slow_attack(const Child& child, size_t kib_per_s, size_t probes) {
  const uint16_t port = child.port();
  std::printf("Slow readers: 1.5 MiB answers read 32 KiB, then 8 s later the rest; a 12 MiB SSE "
              "stream read at %zu KiB/s\n", kib_per_s);
  Cost cost(child.pid());
  SmallCalls others(port, probes);
  {
    H2Client c(port);
    const int32_t id = c.submit("/mcp", sized_fields(1536), std::string(kToolsCall));
    auto& st = c.stream(id);
    const auto start = Clock::now();
    c.pump([&] { return st.closed || pad_bytes(st.body) >= 32 * 1024; }, std::chrono::seconds(10));
    // Nothing read and no window opened meanwhile: the stream's window stays as it is.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    c.pump([&] { return st.closed; }, std::chrono::seconds(30));
    std::printf("  %-44s after %.1f s: %s\n", "h2, 1.5 MiB, paused 8 s:", seconds_since(start),
                h2_outcome(st, size_t{1536} << 10).c_str());
  }
  h1_slow_read(port, "HTTP/1.1 (16 KiB SO_RCVBUF), 1.5 MiB, paused 8 s:", 1536, false, 32 * 1024,
               std::chrono::seconds(8), 0, std::chrono::seconds(40));
  h1_slow_read(port, "HTTP/1.1 (16 KiB SO_RCVBUF), 12 MiB SSE, paced:", 12288, true, 0,
               std::chrono::seconds(0), kib_per_s, std::chrono::seconds(60));
  others.print("small calls meanwhile");
  cost.print();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--serve") == 0) {
    return serve(argv[2], argv[3], std::strcmp(argv[4], "libcurl") == 0,
                 argc >= 6 ? std::stoul(argv[5]) : 1024, argc >= 7 ? std::stoull(argv[6]) : 30000);
  }
  std::string attack = "memory", mode = "indexed", server = "/proc/self/exe";
  bool libcurl = false, as_limit = true;
  size_t streams = 0, flood_streams = 4, flood_bytes = 61125, nofile = 0, conns = 0, blocks = 100,
         probes = 4, seconds = 0, upstream_timeout_ms = 0, callers = 150, as_mb = 0,
         kib_per_s = 1024;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> size_t { return i + 1 < argc ? std::stoul(argv[++i]) : 0; };
    if (a == "--attack" && i + 1 < argc) {
      attack = argv[++i];
    } else if (a == "--mode" && i + 1 < argc) {
      mode = argv[++i];
    } else if (a == "--libcurl") {
      libcurl = true;
    } else if (a == "--streams") {
      streams = std::min<size_t>(next(), 2048);
    } else if (a == "--flood-streams") {
      flood_streams = std::min<size_t>(next(), 64);
    } else if (a == "--flood-bytes") {
      flood_bytes = std::min<size_t>(next(), 120000);
    } else if (a == "--nofile") {
      nofile = next();
    } else if (a == "--conns") {
      conns = std::min<size_t>(next(), 1000);
    } else if (a == "--callers") {
      callers = std::min<size_t>(next(), 400);
    } else if (a == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else if (a == "--as-mb") {
      as_mb = next();
    } else if (a == "--no-as-limit") {
      as_limit = false;
    } else if (a == "--blocks") {
      blocks = std::min<size_t>(next(), 1000);
    } else if (a == "--probes") {
      probes = std::clamp<size_t>(next(), 1, 32);
    } else if (a == "--seconds") {
      seconds = std::min<size_t>(next(), 300);
    } else if (a == "--upstream-timeout-ms") {
      upstream_timeout_ms = next();
    } else if (a == "--kib-per-s") {
      kib_per_s = std::clamp<size_t>(next(), 16, 1 << 20);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--attack memory|hpack|slots|field|replies|combined|hol|slow|"
                   "trickle] [--libcurl] "
                   "[--server PATH] [--as-mb N | --no-as-limit] [--callers N] [--nofile N] "
                   "[--streams N] [--flood-streams N] [--flood-bytes B] [--conns N] [--blocks N] "
                   "[--mode indexed|ignored|list] [--probes N] [--seconds S] "
                   "[--upstream-timeout-ms T] [--kib-per-s N]\n",
                   argv[0]);
      return 2;
    }
  }
  const bool replies = attack == "replies" || attack == "combined" || attack == "trickle";
  const bool readers = attack == "hol" || attack == "slow";
  if (attack != "memory" && attack != "hpack" && attack != "slots" && attack != "field" &&
      !replies && !readers) {
    std::fprintf(stderr, "unknown attack %s\n", attack.c_str());
    return 2;
  }
  if (mode != "indexed" && mode != "ignored" && mode != "list") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  if (nofile == 0) nofile = attack == "slots" ? 256 : replies || readers ? 65536 : 1024;
  if (!as_limit) {
    as_mb = 0;
  } else if ((replies || readers) && as_mb == 0) {
    as_mb = 4096;
  }
  if (upstream_timeout_ms == 0) {
    upstream_timeout_ms = attack == "hol" ? 20000 : attack == "slow" ? 5000 : 30000;
  }
  std::signal(SIGPIPE, SIG_IGN);
  {
    // The attackers' connections and the upstream's, in this process.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  BulkUpstream upstream(64);  // 64 MiB per answer: more than any stream is let to take
  Child child(upstream.port(), libcurl, nofile, upstream_timeout_ms, server, as_mb);
  if (!child.ok()) return 1;
  if (attack == "memory") {
    memory_attack(child, streams == 0 ? 800 : streams, flood_streams, flood_bytes);
  } else if (attack == "hpack") {
    hpack_attack(child, conns == 0 ? 8 : conns, blocks, mode,
                 std::chrono::seconds(seconds == 0 ? 60 : seconds), probes);
  } else if (attack == "trickle") {
    replies_attack(child, conns == 0 ? 400 : conns, 0,
                   std::chrono::seconds(seconds == 0 ? 25 : seconds), probes, 12,
                   std::chrono::seconds(4));
  } else if (replies) {
    const bool combined = attack == "combined";
    replies_attack(child, conns == 0 ? (combined ? 620 : 400) : conns, combined ? callers : 0,
                   std::chrono::seconds(seconds == 0 ? 20 : seconds), probes);
  } else if (attack == "hol") {
    hol_attack(child, streams == 0 ? 16 : std::min<size_t>(streams, 127), probes);
  } else if (attack == "slow") {
    slow_attack(child, kib_per_s, probes);
  } else if (attack == "slots") {
    slots_attack(child, streams == 0 ? nofile / 4 : streams,
                 std::chrono::seconds(seconds == 0 ? 10 : seconds), probes);
  } else {
    field_attack(child, conns == 0 ? 16 : conns);
  }
  return child.stop() ? 0 : 1;
}
