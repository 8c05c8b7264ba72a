// Shutdown by signal, in a child process (the test binary itself, started in a special mode):
// SIGINT drains a governed call in flight and the requests still arriving; SIGTERM is not
// handled.
#include "pep/server/server.h"
#include "pep/tests/test_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <future>

// The test binary plays two roles. Run normally, it spawns a copy of itself with a marker variable
// in the environment and reads that copy's stdout line by line. In the copy, a static initializer
// runs the server until a signal arrives, and the server reports through a log subscriber that
// prints its events. Each test waits for printed lines such as the listening address, "deciding
// slow" or "run returned", sends SIGINT or SIGTERM at the right moment, and then checks the
// replies and the copy's exit status.
extern char** environ;

namespace qv::pep {
namespace {

// The child is told apart from the parent by this variable alone: Child puts it into the spawned
// copy's environment, and g_child tests for it before any test runs.
constexpr const char* kChildEnv = "QV_PEP_SIGNAL_CHILD";

// Writes with one raw write call per line instead of going through stdio, so each line reaches the
// parent's pipe at once; the child leaves through _Exit, which would not flush stdio buffers.
void say(const std::string& line) {
  // The trailing newline is what wait_line splits on; a line without it stays in the parent's
  // buffer.
  const std::string l = line + "\n";
  (void)!::write(STDOUT_FILENO, l.data(), l.size());
}

// Prints the server's lifecycle events for the parent to read.
class LinePrinter : public log::Subscriber {
 public:
  // Accepting every level and target keeps the lifecycle messages from being filtered out before
  // event() sees them.
  bool enabled(log::Level, std::string_view) const override { return true; }
  int max_level() const override { return 0; }
  void event(const log::Event& ev) override {
    std::string message, listen;
    // Only a "message" field held as DebugText and a "listen" field held as string_view are picked
    // up; other fields, or these names with other value types, are ignored.
    for (const auto& f : ev.fields) {
      if (const auto* d = std::get_if<log::DebugText>(&f.value); d && f.name == "message") {
        message = d->text;
      }
      if (const auto* s = std::get_if<std::string_view>(&f.value); s && f.name == "listen") {
        listen = *s;
      }
    }
    if (!message.empty()) say("event: " + message + (listen.empty() ? "" : " " + listen));
    // Passing a null new action only reads the SIGINT disposition, so it reports what the server
    // has installed by the moment it logs that it is listening.
    if (message == "Quorvane MCP PEP listening") {
      // What a SIGINT would meet at the moment the event is out.
      struct sigaction now {};
      ::sigaction(SIGINT, nullptr, &now);
      const char* what = now.sa_handler == SIG_DFL   ? "default"
                         : now.sa_handler == SIG_IGN ? "ignored"
                                                     : "handled";
      say(std::string("sigint at listening: ") + what);
    }
  }
};

// The child: an upstream, a scripted engine and `run`, until a signal ends it.
[[noreturn]] void child_main() {
  // Installed before run so that the listening and shutdown events reach the pipe.
  log::set_global_default(std::make_unique<LinePrinter>());
  testing::TestUpstream upstream;
  auto rt = std::make_shared<testing::ScriptedRuntime>();
  // Each authorization the scripted engine is asked for is announced as "deciding <action>", which
  // is how the parent knows a governed call is in flight before it signals.
  rt->on_call = [](const PepAuthorizationRequest& r) { say("deciding " + r.action); };
  // Port 0 lets the system pick a free port; the parent learns the real address only from the
  // listening event.
  auto ran = run(PepConfig("127.0.0.1:0", upstream.url(), "child-up"), rt);
  // The parent waits for "run returned" to know that run came back with success after the drain.
  say(ran ? "run returned" : "run failed: " + ran.error());
  // _Exit ends the child with status 0 without returning into gtest's main or running static
  // destructors, whichever way run ended.
  std::_Exit(0);
}

// Evaluated during static initialization, so in the child child_main takes over (and never
// returns) before any test runs; in the parent it does nothing.
const bool g_child = [] {
  if (std::getenv(kChildEnv) != nullptr) child_main();
  return false;
}();

class Child {
 public:
  // Spawns this same binary through /proc/self/exe with the parent's environment plus the marker,
  // its stdout redirected into a pipe whose read end the parent keeps.
  Child() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The child does not need the read end; only the write end becomes its stdout.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // env_store owns the strings that envp points into, so it must outlive the posix_spawn call.
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
    env_store.push_back(std::string(kChildEnv) + "=1");
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    // A failure to create the pipe or to spawn aborts the whole test binary, not just the current
    // test.
    if (posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, envp.data()) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    fd_ = fds[0];
  }
  // Kills and reaps a child still running, for example after a failed ASSERT; once wait_exit has
  // run, pid_ is -1 and only the descriptor is closed.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }
  // The next line starting with `prefix`, waiting at most `limit`; empty on timeout or EOF.
  std::string wait_line(std::string_view prefix, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so several polls and reads together never wait longer than
    // `limit`.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Buffered complete lines are consumed first. Every consumed line goes into all_ whether it
      // matches or not, so lines skipped while looking for `prefix` cannot be found by a later
      // call, but they do show up in output().
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        all_ += line + "\n";
        // rfind with position 0 is a prefix test: "deciding slow" matches a line that begins with
        // it.
        if (line.rfind(prefix, 0) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fd_, POLLIN, 0};
      // A poll timeout or error also ends the wait with an empty result.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      // A read of 0 means the child closed its stdout, normally because it exited.
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Resetting pid_ keeps the destructor from signalling a pid that has already been reaped.
    pid_ = -1;
    return status;
  }
  pid_t pid() const { return pid_; }
  // This holds only the lines wait_line has consumed; a trailing partial line still in buf_ is not
  // included.
  const std::string& output() const { return all_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_, all_;
};

// A governed tools/call for the tool "slow", with the request's method and name repeated in the
// mcp- headers; the child announces its authorization as "deciding slow".
testing::CurlRequest slow_call(const std::string& base, bool http2) {
  testing::CurlRequest r;
  r.url = base + "/mcp";
  r.http2 = http2;
  r.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})";
  r.headers = {"mcp-protocol-version: 2026-07-28", "mcp-method: tools/call", "mcp-name: slow"};
  return r;
}

TEST(Signals, SigintDrainsACallInFlightThenRunReturns) {
  // Each protocol gets a fresh child, so the first round's shutdown cannot affect the second.
  for (bool h2 : {false, true}) {
    Child child;
    const std::string listening =
        child.wait_line("event: Quorvane MCP PEP listening", std::chrono::seconds(10));
    ASSERT_FALSE(listening.empty()) << child.output();
    const std::string base = "http://" + listening.substr(listening.rfind(' ') + 1);
    // curl runs on its own thread because it blocks until the reply, which comes only while the
    // server is draining.
    auto reply =
        std::async(std::launch::async, [&] { return testing::run_curl(slow_call(base, h2)); });
    // Signalling only after the engine is deciding makes sure the call is in flight when SIGINT
    // lands.
    ASSERT_FALSE(child.wait_line("deciding slow", std::chrono::seconds(10)).empty());
    ::kill(child.pid(), SIGINT);
    ASSERT_FALSE(
        child.wait_line("event: shutdown signal received", std::chrono::seconds(5)).empty());
    ::kill(child.pid(), SIGINT);  // a second interrupt does not cut the drain short

    // Even though shutdown began in the middle of the call, the reply is the upstream's normal 200
    // body.
    testing::HttpResult res = reply.get();
    EXPECT_EQ(res.status, 200) << (h2 ? "h2c" : "http/1.1");
    EXPECT_EQ(res.body, testing::TestUpstream::kOkBody);
    EXPECT_FALSE(child.wait_line("run returned", std::chrono::seconds(10)).empty())
        << child.output();
    const int status = child.wait_exit();
    // Exit status 0 here means the child reached _Exit after run came back.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// Whoever sees the "listening" event may interrupt the server at once: the interrupt is
// already listened for, so it drains the server instead of ending the process.
TEST(Signals, SigintIsListenedForOnceListeningIsLogged) {
  Child child;
  // The child reports the SIGINT disposition at the moment it logs the listening event.
  const std::string at = child.wait_line("sigint at listening: ", std::chrono::seconds(10));
  EXPECT_EQ(at, "sigint at listening: handled") << child.output();
  ::kill(child.pid(), SIGINT);
  EXPECT_FALSE(child.wait_line("run returned", std::chrono::seconds(10)).empty())
      << child.output();
  const int status = child.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Idle connections close at once; requests whose head or body has begun arriving are answered
// once the rest of them comes, and the drain waits for them.
TEST(Signals, SigintClosesIdleConnectionsAtOnceAndAnswersIncompleteRequests) {
  Child child;
  const std::string listening =
      child.wait_line("event: Quorvane MCP PEP listening", std::chrono::seconds(10));
  ASSERT_FALSE(listening.empty()) << child.output();
  const std::string base = "http://" + listening.substr(listening.rfind(' ') + 1);
  const auto port = static_cast<uint16_t>(std::atoi(base.c_str() + base.rfind(':') + 1));
  // A call in flight, which still gets its answer.
  auto reply =
      std::async(std::launch::async, [&] { return testing::run_curl(slow_call(base, false)); });
  ASSERT_FALSE(child.wait_line("deciding slow", std::chrono::seconds(10)).empty());
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string head = "POST /mcp HTTP/1.1\r\nhost: localhost\r\ncontent-length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  testing::RawConnection partial_head(port), partial_body(port);
  // The first 20 bytes are exactly "POST /mcp HTTP/1.1\r\n": a request line with no headers yet.
  ASSERT_TRUE(partial_head.send(head.substr(0, 20)));
  // A complete head and the first 10 bytes of the body, so the request waits only on its body.
  ASSERT_TRUE(partial_body.send(head + body.substr(0, 10)));
  testing::RawH2 h2_partial(port);
  std::string block;
  for (const auto& [n, v] : std::vector<std::pair<std::string, std::string>>{
           {":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"},
           {":path", "/mcp"}}) {
    block += testing::hpack_literal(false, n, v);
  }
  // Stream 1 gets its header block and 10 body bytes, neither with END_STREAM, so the h2 request
  // is open and incomplete.
  ASSERT_TRUE(h2_partial.send(testing::h2_headers(1, block, 16384, false) +
                              testing::h2_frame(NGHTTP2_DATA, 0, 1, body.substr(0, 10))));
  // An h2 connection that opens no stream is the idle case that must be closed at once.
  testing::H2Client h2_idle(port);
  h2_idle.pump_for(std::chrono::milliseconds(100));
  const auto idle = testing::idle_on_every_loop(port);
  for (auto* c : {&partial_head, &partial_body}) {
    // The partial bytes must have reached the server before the signal; otherwise these
    // connections would still look idle and be closed instead of answered.
    EXPECT_TRUE(testing::eventually([&] { return c->peer_has_read(); }));
  }
  EXPECT_TRUE(testing::eventually([&] { return h2_partial.peer_has_read(); }));

  ::kill(child.pid(), SIGINT);
  // The idle connections close promptly, while the call in flight and the three partial requests
  // are still pending.
  EXPECT_TRUE(testing::all_closed(idle));
  h2_idle.pump([&] { return h2_idle.closed(); }, std::chrono::seconds(10));
  EXPECT_TRUE(h2_idle.closed());
  // The drain has reached them all: the incomplete requests are still open, and answered.
  ASSERT_TRUE(partial_head.send(head.substr(20) + body));
  ASSERT_TRUE(partial_body.send(body.substr(10)));
  ASSERT_TRUE(h2_partial.send(
      testing::h2_frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, body.substr(10))));
  for (auto* c : {&partial_head, &partial_body}) {
    const std::string got = c->read_until(testing::whole_reply, std::chrono::seconds(10));
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
    EXPECT_NE(got.find(testing::TestUpstream::kOkBody), std::string::npos) << got;
  }
  // The h2 request is answered with 200, and the connection ends with a GOAWAY carrying NO_ERROR.
  h2_partial.read_until([&] { return h2_partial.done(1); }, std::chrono::seconds(10));
  EXPECT_EQ(h2_partial.stream(1).status, 200);
  EXPECT_EQ(h2_partial.goaway(), std::optional<uint32_t>(NGHTTP2_NO_ERROR));
  testing::HttpResult res = reply.get();
  EXPECT_EQ(res.status, 200);
  // Only when every pending request has been answered does run return and the child exit 0.
  EXPECT_FALSE(child.wait_line("run returned", std::chrono::seconds(10)).empty())
      << child.output();
  const int status = child.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Signals, SigtermIsNotHandled) {
  Child child;
  const std::string listening =
      child.wait_line("event: Quorvane MCP PEP listening", std::chrono::seconds(10));
  ASSERT_FALSE(listening.empty());
  const std::string base = "http://" + listening.substr(listening.rfind(' ') + 1);
  auto reply =
      std::async(std::launch::async, [&] { return testing::run_curl(slow_call(base, false)); });
  ASSERT_FALSE(child.wait_line("deciding slow", std::chrono::seconds(10)).empty());
  ::kill(child.pid(), SIGTERM);
  const int status = child.wait_exit();
  // The child must have died of SIGTERM itself, meaning no handler caught it.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // The short limit is enough: the child has already been reaped, so the pipe is at end of file.
  EXPECT_EQ(child.wait_line("event: shutdown signal received", std::chrono::milliseconds(200)), "");
  EXPECT_EQ(child.output().find("shutdown signal received"), std::string::npos);
  // The call in flight dies with the process and never gets its 200.
  EXPECT_NE(reply.get().status, 200);
}

}  // namespace
}  // namespace qv::pep
