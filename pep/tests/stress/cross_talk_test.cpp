// Replies never cross between clients: careful clients check that every answer carries their own
// tool argument while other clients send governed calls and drop the connection at once. Runs
// over HTTP/1.1 and h2c against an upstream that echoes each request body.
#include "pep/server/server.h"
#include "pep/tests/test_support.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>

namespace qv::pep {
namespace {

using testing::capture;
using testing::CapturedEvent;

// Careful clients check each of their own answers, while aborting clients only send and hang up.
// Both kinds run side by side against the same proxy, once per protocol.
constexpr int kCarefulClients = 16;
constexpr int kAbortingClients = 4;

// A run per protocol lasts until both kinds of client got through this many times, or for
// QV_CROSS_TALK_SECONDS if that is longer: a count, so that a loaded machine only makes it slower.
constexpr uint64_t kCorrectAnswers = 400;
constexpr uint64_t kAbortedCalls = 400;
// Ends a run that cannot get that far, far above what it takes on a loaded machine.
constexpr std::chrono::seconds kRunCap{120};

// When the variable is unset the time floor is zero, so the two counts alone end a run. A value of
// 30 makes each protocol run for at least 30 s and leaves the cap at max(120 s, 60 s) = 120 s,
// while 90 raises the cap to 180 s.
std::chrono::duration<double> run_at_least() {
  if (const char* s = std::getenv("QV_CROSS_TALK_SECONDS")) {
    return std::chrono::duration<double>(std::atof(s));
  }
  return std::chrono::duration<double>(0);
}

// The text goes in without JSON escaping. Every caller here passes a tag of letters, digits and
// hyphens, such as client-3-7 or aborter-0-12.
std::string governed_body(const std::string& text) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":")" +
         text + R"("}}})";
}

// These headers are shared by the raw HTTP/1.1 writer, the nghttp2 frame builder and the curl
// client, so all three send the same governed call.
const char* const kGovernedHeaders[][2] = {{"content-type", "application/json"},
                                           {"mcp-protocol-version", "2026-07-28"},
                                           {"mcp-method", "tools/call"},
                                           {"mcp-name", "echo"}};

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a write to a peer that
// already closed into an error return instead of SIGPIPE, and any error or zero-byte write gives
// false.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Builds the whole raw request by hand. The connection: close header asks the server to end the
// connection after its reply, which lets the careful reader stop at end of stream.
std::string h1_request(uint16_t port, const std::string& body) {
  std::string req = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : kGovernedHeaders) req += std::string(h[0]) + ": " + h[1] + "\r\n";
  req += "connection: close\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
  return req + body;
}

// The bytes of an h2c connection preface and one governed request on stream 1.
std::string h2_request_bytes(const std::string& body) {
  // This client session has no callbacks and only serializes frames: nothing is ever read back,
  // and nghttp2_session_mem_send hands out the bytes it would send.
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, cbs, nullptr);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  auto nv = [](const char* n, const char* v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v)), std::strlen(n),
                      std::strlen(v), NGHTTP2_NV_FLAG_NONE};
  };
  std::vector<nghttp2_nv> nva = {nv(":method", "POST"), nv(":scheme", "http"),
                                 nv(":authority", "127.0.0.1"), nv(":path", "/mcp")};
  for (const auto& h : kGovernedHeaders) nva.push_back(nv(h[0], h[1]));
  // The data provider points at this stack cursor. Every read of it happens in the mem_send loop
  // below, before the session is deleted.
  struct Source {
    const std::string* body;
    size_t pos = 0;
  } src{&body};
  nghttp2_data_provider prd{};
  prd.source.ptr = &src;
  prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void*) -> ssize_t {
    auto* s = static_cast<Source*>(source->ptr);
    // Copies at most `length` bytes, starting where the last call stopped. The chunk that reaches
    // the end of the body sets the EOF flag, which ends the stream; an empty body ends it on the
    // first call with zero bytes.
    const size_t n = std::min(length, s->body->size() - s->pos);
    std::memcpy(buf, s->body->data() + s->pos, n);
    s->pos += n;
    if (s->pos == s->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), &prd, nullptr);
  std::string out;  // the session writes the connection preface itself
  for (;;) {
    const uint8_t* data = nullptr;
    // Each call returns the next serialized chunk. A return of 0 means nothing is left and a
    // negative value is an error, so both end the loop.
    const ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  nghttp2_session_del(session);
  return out;
}

// Counters shared by all client threads of one protocol run. Only the first failure message of any
// kind is kept, so each EXPECT below can print one concrete example.
struct Tally {
  std::atomic<uint64_t> correct{0}, foreign_answers{0}, foreign_bytes{0}, bad_gateway{0},
      other_failures{0}, aborted{0};
  std::mutex mutex;
  std::string first_failure;
  // The counter is atomic, so only the message needs the lock. Later failures are still counted
  // but leave the stored message unchanged.
  void note(std::atomic<uint64_t>& counter, const std::string& what) {
    ++counter;
    std::lock_guard lock(mutex);
    if (first_failure.empty()) first_failure = what;
  }
};

// Sorts one careful client's answer: its own text, another client's text, raw bytes that are
// not an HTTP reply, a 502, or another failure.
void judge(Tally& t, int status, const std::string& body, const std::string& own, bool is_http) {
  if (!is_http) {
    t.note(t.foreign_bytes, "not an HTTP reply: " + body.substr(0, 200));
    return;
  }
  if (status == 502) {
    t.note(t.bad_gateway, "502: " + body);
    return;
  }
  // `own` is the full tag, for example client-3-7, so has_own needs the exact quoted value
  // "text":"client-3-7". A body carrying client-3-70 does not match.
  const bool has_own = body.find("\"text\":\"" + own + "\"") != std::string::npos;
  // Only the first text value that starts with client- is checked. The quoted key "text":" is 8
  // characters, so marker + 8 is where the tag begins, and own plus its closing quote must follow
  // there. For own client-3-7, a body with "text":"client-12-7" differs and counts as foreign.
  const size_t marker = body.find("\"text\":\"client-");
  const bool has_other = marker != std::string::npos &&
                         body.compare(marker + 8, own.size() + 1, own + "\"") != 0;
  // A 200 without the client's own tag also counts as foreign. A non-200 reply that carries no
  // other client's tag falls through to other failures.
  if (has_other || (status == 200 && !has_own)) {
    t.note(t.foreign_answers, "expected " + own + ", got: " + body.substr(0, 300));
    return;
  }
  if (status != 200) {
    t.note(t.other_failures, "status " + std::to_string(status) + ": " + body.substr(0, 200));
    return;
  }
  ++t.correct;
}

// Opens a new connection for every call, with a tag unique to this client and round, then sends
// one request and reads until the server closes. Repeats until stop is set.
void careful_h1(uint16_t port, int client, std::atomic<bool>& stop, Tally& t) {
  for (uint64_t n = 0; !stop; ++n) {
    const std::string own = "client-" + std::to_string(client) + "-" + std::to_string(n);
    const int fd = connect_to(port);
    if (fd < 0) {
      t.note(t.other_failures, "connect failed");
      continue;
    }
    // Caps each blocking recv at 10 s, so a server that never answers or never closes ends the
    // read loop instead of hanging the thread.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    if (send_all(fd, h1_request(port, governed_body(own)))) {
      char buf[16384];
      // Reads until end of stream, an error or the timeout; whatever arrived before a timeout is
      // still judged.
      for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, size_t(r));
    }
    ::close(fd);
    if (in.empty()) {
      t.note(t.other_failures, "no reply");
      continue;
    }
    // The reply must begin with the status line. "HTTP/1.1 " is 9 characters, so atoi from offset
    // 9 reads 200 out of "HTTP/1.1 200 OK".
    const bool is_http = in.rfind("HTTP/1.1 ", 0) == 0;
    const size_t head_end = in.find("\r\n\r\n");
    const int status = is_http ? std::atoi(in.c_str() + 9) : 0;
    // Anything that looks like the relay's own upstream request is foreign bytes too.
    const bool leaked = in.find("POST /mcp") != std::string::npos;
    // Judges only the part after the blank line that ends the head, or the whole input when there
    // is no such line.
    judge(t, status, head_end == std::string::npos ? in : in.substr(head_end + 4), own,
          is_http && !leaked);
  }
}

// libcurl write callback. It appends each chunk of the response body to the std::string given as
// WRITEDATA and reports every byte as taken, since a smaller return makes libcurl abort the
// transfer.
size_t collect(char* data, size_t size, size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * n);
  return size * n;
}

// Each client thread reuses one curl easy handle across calls and sends every call over h2c with
// prior knowledge. The header list is built once and freed after the loop.
void careful_h2(uint16_t port, int client, std::atomic<bool>& stop, Tally& t) {
  CURL* e = curl_easy_init();
  ASSERT_NE(e, nullptr);
  curl_slist* headers = nullptr;
  for (const auto& h : kGovernedHeaders) {
    headers = curl_slist_append(headers, (std::string(h[0]) + ": " + h[1]).c_str());
  }
  // An empty Expect: header stops curl from adding Expect: 100-continue to the POST, so the body
  // goes out without waiting for an interim reply.
  headers = curl_slist_append(headers, "Expect:");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  for (uint64_t n = 0; !stop; ++n) {
    const std::string own = "client-" + std::to_string(client) + "-" + std::to_string(n);
    const std::string body = governed_body(own);
    std::string in;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
    // A fresh connection that is never reused puts each call alone on its connection, as in the
    // HTTP/1.1 case. NOSIGNAL keeps curl from using signals for its timeouts, which matters with
    // many threads.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    // POSTFIELDS points at `body` without copying it, so `body` must outlive curl_easy_perform; it
    // does, since both live within this round.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &in);
    const CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // These codes mean the bytes on the connection were not valid HTTP/2 for this client, so they
    // count as foreign bytes rather than as an ordinary failure.
    if (rc == CURLE_HTTP2 || rc == CURLE_HTTP2_STREAM || rc == CURLE_WEIRD_SERVER_REPLY ||
        rc == CURLE_UNSUPPORTED_PROTOCOL) {
      t.note(t.foreign_bytes, std::string("h2 framing broken: ") + curl_easy_strerror(rc));
      continue;
    }
    if (rc != CURLE_OK) {
      t.note(t.other_failures, std::string("curl: ") + curl_easy_strerror(rc));
      continue;
    }
    judge(t, static_cast<int>(status), in, own, true);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
}

// Sends a governed call and drops the connection at once, half of the time with a reset.
void aborting(uint16_t port, bool h2, int client, std::atomic<bool>& stop, Tally& t) {
  // No reply is ever read: the bytes are written and the socket is closed. Once a connection is
  // made, the round counts as aborted even if the send failed partway.
  for (uint64_t n = 0; !stop; ++n) {
    const std::string body = governed_body("aborter-" + std::to_string(client) + "-" +
                                           std::to_string(n));
    const std::string bytes = h2 ? h2_request_bytes(body) : h1_request(port, body);
    const int fd = connect_to(port);
    if (fd < 0) continue;
    send_all(fd, bytes);
    // On even rounds, SO_LINGER with a zero timeout makes close send a TCP reset instead of a
    // normal FIN. Odd rounds close normally, so the server sees both ways of losing a client.
    if (n % 2 == 0) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
    ++t.aborted;
  }
}

// Echoes every request body back as the answer.
void echo_handler(const RequestContext&, HeaderMap, std::shared_ptr<const std::string> body,
                  std::shared_ptr<Exchange> exchange) {
  // The reply body is a copy of the request body, so a careful client gets its own tag back only
  // if its reply is paired with its own request.
  Reply r;
  r.headers.add("content-type", "application/json");
  r.body = *body;
  exchange->respond(std::move(r));
}

// Allows every call: both authorize methods return Allow, the async one calls done before it
// returns, and registering a policy always succeeds.
class AllowAll : public AuthorizationRuntime {
 public:
  qv::Expected<PepDecision, EngineRuntimeError> authorize(const PepAuthorizationRequest&) override {
    return PepDecision{"", {}, Decision::Allow};
  }
  std::chrono::steady_clock::time_point authorize_async(PepAuthorizationRequest, AuthorizationCallback done,
                                                        CallerAnswered) override {
    done(PepDecision{"", {}, Decision::Allow});
    return std::chrono::steady_clock::now() + std::chrono::seconds(10);
  }
  qv::Expected<void, EngineRuntimeError> register_policy(std::string_view) override { return {}; }
};

// The address `server` says it listens on, in an event captured since `since`.
std::string listen_of(const std::string& server, size_t since) {
  // Waits up to 10 s for that server's listening message, looking only at events from index
  // `since` on. Returns an empty string if none came.
  auto ev = capture().wait_for(
      [&](const CapturedEvent& e) {
        return e.field("message") == "Quorvane MCP PEP listening" && e.field("server") == server;
      },
      std::chrono::seconds(10), since);
  return ev ? ev->field("listen") : std::string();
}

uint16_t port_of(const std::string& listen) {
  return static_cast<uint16_t>(std::atoi(listen.c_str() + listen.rfind(':') + 1));
}

TEST(CrossTalk, AbortingClientsNeverRedirectAnotherClientsReply) {
  // The first call installs the log capture before any server starts, so their listening events
  // are recorded.
  capture();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto rt = std::make_shared<AllowAll>();
  Expected<void, std::string> up_result, pep_result;
  // Each mark is taken before its server thread starts, so that server's listening event falls at
  // or after the mark and earlier captured events are skipped.
  const size_t up_since = capture().mark();
  std::thread upstream([&] {
    // Port 0 in the listen address lets the system pick a free port, which is then read back from
    // the listening event.
    up_result = run_with_handler(PepConfig("127.0.0.1:0", "http://127.0.0.1:1/", "echo-up"), rt,
                                 echo_handler);
  });
  const std::string up_listen = listen_of("echo-up", up_since);
  ASSERT_FALSE(up_listen.empty());
  auto sink = AuditSink::open_file(testing::fresh_temp("cross_talk_audit.jsonl"));
  ASSERT_TRUE(sink.has_value());
  // The proxy under test forwards to the /mcp path of the address the echo upstream announced. It
  // writes audit records to a fresh file in the process temp directory.
  PepConfig config("127.0.0.1:0", "http://" + up_listen + "/mcp", "cross-talk-up");
  config.audit = sink.value();
  const size_t pep_since = capture().mark();
  std::thread pep([&] { pep_result = run(std::move(config), rt); });
  const std::string pep_listen = listen_of("cross-talk-up", pep_since);
  ASSERT_FALSE(pep_listen.empty());
  const uint16_t port = port_of(pep_listen);

  // Each protocol gets its own tally, stop flag and client threads, and all of them are joined
  // before the next protocol starts.
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "http/1.1");
    Tally tally;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kCarefulClients; ++i) {
      clients.emplace_back([&, i] {
        if (h2)
          careful_h2(port, i, stop, tally);
        else
          careful_h1(port, i, stop, tally);
      });
    }
    for (int i = 0; i < kAbortingClients; ++i) {
      clients.emplace_back([&, i] { aborting(port, h2, i, stop, tally); });
    }
    const auto started = std::chrono::steady_clock::now();
    // Polls every 10 ms until both counts reach 400 and the optional time floor has passed. If
    // max(120 s, twice the floor) runs out first, `enough` is false.
    const bool enough = testing::eventually(
        [&] {
          return tally.correct >= kCorrectAnswers && tally.aborted >= kAbortedCalls &&
                 std::chrono::steady_clock::now() - started >= run_at_least();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max<std::chrono::duration<double>>(kRunCap, 2 * run_at_least())),
        std::chrono::milliseconds(10));
    // Threads check stop only between calls, so each join waits for the current round to finish,
    // up to the 10 s socket or curl timeout.
    stop = true;
    for (auto& c : clients) c.join();
    EXPECT_EQ(tally.foreign_answers, 0u) << tally.first_failure;
    EXPECT_EQ(tally.foreign_bytes, 0u) << tally.first_failure;
    EXPECT_EQ(tally.bad_gateway, 0u) << tally.first_failure;
    EXPECT_EQ(tally.other_failures, 0u) << tally.first_failure;
    // The run means something only if both kinds of client got through many times.
    EXPECT_TRUE(enough) << tally.correct.load() << " correct answers, " << tally.aborted.load()
                        << " aborted calls";
    std::printf("%s: %llu correct answers, %llu aborted calls\n", h2 ? "h2c" : "http/1.1",
                static_cast<unsigned long long>(tally.correct.load()),
                static_cast<unsigned long long>(tally.aborted.load()));
  }

  // SIGINT is raised in this process, then both server threads are joined, and each run must have
  // returned success.
  std::raise(SIGINT);
  pep.join();
  upstream.join();
  EXPECT_TRUE(pep_result) << pep_result.error();
  EXPECT_TRUE(up_result) << up_result.error();
}

}  // namespace
}  // namespace qv::pep
