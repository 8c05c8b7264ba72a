// Governed calls whose caller has already been answered never reach the engine, a full engine
// queue fails closed at once, large bodies are read and checked like small ones, a decision's
// details are released on the engine's thread, and the request handed back with it on the loop
// (a large one on the engine's thread). The engine
// here is a queue with one worker that the test holds shut and opens; it keeps the contract of
// the engine handle: a job whose caller has answered (deadline passed, client gone) is dropped
// unstarted, and a job that finds the queue full is answered at once with the bound's error.
// Being first come, first served, with no limit on heavy calls, it does not keep the order the
// real queue keeps, and is not meant to: connections served in turn and heavy calls leaving
// workers to light ones are the engine runtime's rules, tested with its workers in
// runtime/tests/fair_queue_test.cpp (runtime_test's FairQueue and EngineQueue suites). What is
// tested here is what those rules go by: the connection and the weight each call is handed over
// with.
#include "base/tests/telling_arena.h"
#include "pep/server/server.h"
#include "pep/tests/test_support.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <sys/socket.h>

#include <csignal>
#include <deque>
#include <map>

namespace qv::pep {
namespace {

using namespace std::chrono_literals;
using testing::capture;
using testing::CapturedEvent;

// Set on the engine's worker while it runs a job's callback.
thread_local bool t_in_engine_callback = false;

// Details of the engine's kind, nested, in an arena of their own.
boost::json::object details_in_arena(std::atomic<bool>* released) {
  boost::json::object details(boost::json::make_shared_resource<qv::testing::TellingArena>(
      [released] { released->store(true); }));
  details["policy_id"] = "p1";
  details["reasons"] = boost::json::array{"one", "two", boost::json::object{{"k", "v"}}};
  details["context"] = boost::json::object{{"arg_keys", boost::json::array{"q"}}, {"n", 1}};
  return details;
}

// Whether, and where, a request handed back with its decision was released.
struct RequestRelease {
  std::atomic<bool> released{false};
  std::atomic<bool> in_callback{false};
};

// A context in an arena of its own, for a request handed back with its decision.
boost::json::object context_in_arena(RequestRelease* release) {
  boost::json::object context(
      boost::json::make_shared_resource<qv::testing::TellingArena>([release] {
        release->in_callback.store(t_in_engine_callback);
        release->released.store(true);
      }));
  context["mcp"] = boost::json::object{{"tool", "t"}, {"arguments", boost::json::object{{"q", 1}}}};
  return context;
}

// An allowed decision with its details, and the request handed back as the engine handle gives
// it, its context in an arena of its own (rebuilt in place: an assignment across memory
// resources would copy).
PepDecision allowed(boost::json::object details, PepAuthorizationRequest request,
                    RequestRelease* request_released) {
  PepDecision decision{"", std::move(details), Decision::Allow};
  decision.handed_back = std::move(request);
  std::destroy_at(&decision.handed_back->context);
  std::construct_at(&decision.handed_back->context, context_in_arena(request_released));
  return decision;
}

class QueuedRuntime : public AuthorizationRuntime {
 public:
  explicit QueuedRuntime(size_t capacity) : capacity_(capacity) {
    worker_ = std::thread([this] { work(); });
  }
  ~QueuedRuntime() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      open_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  AuthorizationResult authorize(const PepAuthorizationRequest&) override {
    return PepDecision{"", {}, Decision::Allow};
  }
  qv::Expected<void, EngineRuntimeError> register_policy(std::string_view) override { return {}; }
  std::chrono::steady_clock::time_point authorize_async(PepAuthorizationRequest request,
                                                        AuthorizationCallback done,
                                                        CallerAnswered answered) override {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    {
      std::unique_lock lock(mutex_);
      if (queue_.size() >= capacity_) {
        lock.unlock();
        done(qv::unexpected(timeout()));
        return deadline;
      }
      turns_[request.action] = request.turn;
      queue_.push_back(Job{std::move(request), std::move(done), std::move(answered), deadline});
    }
    cv_.notify_all();
    return deadline;
  }

  // Holds the worker before its next job, or lets it go on.
  void set_open(bool open) {
    {
      std::lock_guard lock(mutex_);
      open_ = open;
    }
    cv_.notify_all();
  }
  // Waits until `pred(queued, answered, last)` holds for the queue: its length, how many of its
  // jobs' callers have answered, and the tool of its last job.
  template <class P>
  bool wait_queue(P pred, std::chrono::milliseconds limit = 10s) {
    return testing::eventually(
        [&] {
          std::lock_guard lock(mutex_);
          size_t a = 0;
          for (const auto& j : queue_) a += (j.answered && j.answered()) ? 1 : 0;
          return pred(queue_.size(), a,
                      queue_.empty() ? std::string() : queue_.back().request.action);
        },
        limit);
  }
  bool wait_queued(size_t n, size_t answered) {
    return wait_queue([&](size_t q, size_t a, const std::string&) { return q == n && a == answered; });
  }
  // Waits until the worker has taken every job and is idle.
  bool wait_idle(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return queue_.empty() && !busy_; });
  }
  // The tools of the jobs that ran, in order, and the number dropped unstarted.
  std::vector<std::string> ran() const {
    std::lock_guard lock(mutex_);
    return ran_;
  }
  size_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  // Whose call the last one of `tool` said it was, and what it weighed.
  CallTurn turn_of(const std::string& tool) const {
    std::lock_guard lock(mutex_);
    const auto it = turns_.find(tool);
    if (it == turns_.end()) {
      ADD_FAILURE() << "no call of " << tool << " was handed over";
      return {};
    }
    return it->second;
  }
  // Decisions whose details' arena outlived the engine's callback: released later, elsewhere.
  size_t details_kept() const {
    std::lock_guard lock(mutex_);
    return details_kept_;
  }
  // For the last request of `tool` handed back with its decision: whether it was released within
  // the engine's callback, and whether it is released soon (the loop releases it once the reply
  // has been handed to the connection, which may be just after the client has read it).
  std::pair<bool, bool> handed_back_released(const std::string& tool) const {
    std::unique_lock lock(mutex_);
    const auto flag = request_released_.find(tool);
    if (flag == request_released_.end()) {
      ADD_FAILURE() << "no request of " << tool << " was decided";
      return {false, false};
    }
    const RequestRelease& release = flag->second;
    lock.unlock();
    testing::eventually([&] { return release.released.load(); }, 5s);
    return {release.in_callback.load(), release.released.load()};
  }
  // Whether the worker has taken a job and is held with it.
  bool wait_holding(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return busy_ && !open_; });
  }

 private:
  struct Job {
    PepAuthorizationRequest request;
    AuthorizationCallback done;
    CallerAnswered answered;
    std::chrono::steady_clock::time_point deadline;
  };
  static EngineRuntimeError timeout() {
    return EngineRuntimeError{EngineRuntimeError::Kind::Unavailable,
                              std::string(kEngineTimeoutMessage)};
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_ && queue_.empty()) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      const bool unwanted = std::chrono::steady_clock::now() >= job.deadline ||
                            (job.answered && job.answered());
      if (unwanted) {
        ++dropped_;
        lock.unlock();
        job.done(qv::unexpected(timeout()));
        lock.lock();
        cv_.notify_all();
        continue;
      }
      // The job has started: it runs to its end whatever happens meanwhile.
      busy_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      const std::string tool = job.request.action;
      ran_.push_back(tool);
      RequestRelease& request_released = request_released_[tool];
      request_released.released = false;
      request_released.in_callback = false;
      lock.unlock();
      std::atomic<bool> released{false};
      // A temporary, gone once `done` returns: a moved-from object keeps its arena.
      t_in_engine_callback = true;
      job.done(allowed(details_in_arena(&released), std::move(job.request), &request_released));
      t_in_engine_callback = false;
      lock.lock();
      if (!released.load()) ++details_kept_;
      busy_ = false;
      cv_.notify_all();
    }
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::vector<std::string> ran_;
  std::map<std::string, CallTurn> turns_;  // by tool
  size_t dropped_ = 0;
  size_t details_kept_ = 0;
  std::map<std::string, RequestRelease> request_released_;  // nodes stay where they are
  bool open_ = true;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

struct Server {
  std::thread thread;
  Expected<void, std::string> result;
  uint16_t port = 0;
};

class EngineQueue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    capture();
    upstream_ = new testing::TestUpstream();
    runtime_ = std::make_shared<QueuedRuntime>(kCapacity);
    audit_path_ = testing::fresh_temp("engine_queue_audit.jsonl");
    auto sink = AuditSink::open_file(audit_path_);
    ASSERT_TRUE(sink.has_value());
    PepConfig config("127.0.0.1:0", upstream_->url(), "queue-up");
    config.audit = sink.value();
    const size_t since = capture().mark();
    server_.thread = std::thread([config = std::move(config)]() mutable {
      server_.result = run(std::move(config), runtime_);
    });
    auto ev = capture().wait_for(
        [](const CapturedEvent& e) {
          return e.field("message") == "Quorvane MCP PEP listening" &&
                 e.field("server") == "queue-up";
        },
        10s, since);
    ASSERT_TRUE(ev);
    const std::string listen = ev->field("listen");
    server_.port = static_cast<uint16_t>(std::atoi(listen.c_str() + listen.rfind(':') + 1));
  }

  static void TearDownTestSuite() {
    std::raise(SIGINT);
    if (server_.thread.joinable()) server_.thread.join();
    EXPECT_TRUE(server_.result) << server_.result.error();
    runtime_.reset();
    delete upstream_;
  }

  void SetUp() override {
    runtime_->set_open(true);
    ASSERT_TRUE(runtime_->wait_idle());
    ran_before_ = runtime_->ran().size();
    dropped_before_ = runtime_->dropped();
  }
  void TearDown() override { runtime_->set_open(true); }

  // The jobs that ran since the test began.
  std::vector<std::string> ran_here() const {
    auto all = runtime_->ran();
    return {all.begin() + static_cast<std::ptrdiff_t>(ran_before_), all.end()};
  }
  size_t dropped_here() const { return runtime_->dropped() - dropped_before_; }

  static std::string call_body(const std::string& id, const std::string& tool,
                               const std::string& arguments = R"({"q":1})") {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/call","params":{"name":")" +
           tool + R"(","arguments":)" + arguments + "}}";
  }
  static std::vector<std::pair<std::string, std::string>> call_headers(const std::string& id,
                                                                       const std::string& tool) {
    return {{"content-type", "application/json"},
            {"mcp-protocol-version", "2026-07-28"},
            {"mcp-method", "tools/call"},
            {"mcp-name", tool},
            {"x-test-id", id}};
  }
  static std::string h1_call(const std::string& id, const std::string& tool,
                             const std::string& arguments = R"({"q":1})") {
    const std::string body = call_body(id, tool, arguments);
    std::string r = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\n";
    for (const auto& [n, v] : call_headers(id, tool)) r += n + ": " + v + "\r\n";
    return r + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  static std::vector<std::string> audit_lines(const std::string& id) {
    return testing::audit_lines_of(audit_path_, id);
  }
  // Sends one call over HTTP/1.1 and reads its reply.
  static std::string h1_round_trip(const std::string& request) {
    testing::RawConnection c(server_.port);
    return testing::round_trip(c, request);
  }
  // Holds the engine's worker with one started call, answered later on its own connection.
  std::unique_ptr<testing::RawConnection> hold_worker(const std::string& id) {
    runtime_->set_open(false);
    auto c = std::make_unique<testing::RawConnection>(server_.port);
    EXPECT_TRUE(c->send(h1_call(id, "hold")));
    EXPECT_TRUE(runtime_->wait_holding());
    return c;
  }

  static constexpr size_t kCapacity = 64;
  static inline testing::TestUpstream* upstream_ = nullptr;
  static inline std::shared_ptr<QueuedRuntime> runtime_;
  static inline std::string audit_path_;
  static inline Server server_;
  size_t ran_before_ = 0;
  size_t dropped_before_ = 0;
};

std::string next_id() {
  static int n = 0;
  return "q" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// An h2c connection driven frame by frame, for frame sequences no client library sends.
class RawH2 {
 public:
  explicit RawH2(uint16_t port) : conn_(port) {
    nghttp2_hd_deflate_new(&deflater_, 4096);
    // The preface and an empty SETTINGS frame.
    out_ = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    frame(0x4, 0, 0, "");
  }
  ~RawH2() { nghttp2_hd_deflate_del(deflater_); }
  // HEADERS (END_HEADERS) and one DATA frame with END_STREAM.
  void request(int32_t stream, const std::vector<std::pair<std::string, std::string>>& headers,
               const std::string& body) {
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", "/mcp"}};
    all.insert(all.end(), headers.begin(), headers.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : all) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    std::string block(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    const ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(block.data()),
                                           block.size(), nva.data(), nva.size());
    block.resize(n > 0 ? static_cast<size_t>(n) : 0);
    frame(0x1, 0x4, stream, block);
    frame(0x0, 0x1, stream, body);
  }
  void reset(int32_t stream) { frame(0x3, 0, stream, std::string("\0\0\0\x08", 4)); }  // CANCEL
  bool flush() {
    const bool ok = conn_.send(out_);
    out_.clear();
    return ok;
  }
  testing::RawConnection& conn() { return conn_; }

 private:
  void frame(uint8_t type, uint8_t flags, int32_t stream, const std::string& payload) {
    const size_t len = payload.size();
    out_.push_back(static_cast<char>((len >> 16) & 0xff));
    out_.push_back(static_cast<char>((len >> 8) & 0xff));
    out_.push_back(static_cast<char>(len & 0xff));
    out_.push_back(static_cast<char>(type));
    out_.push_back(static_cast<char>(flags));
    for (int shift : {24, 16, 8, 0}) out_.push_back(static_cast<char>((stream >> shift) & 0xff));
    out_ += payload;
  }

  testing::RawConnection conn_;
  nghttp2_hd_deflater* deflater_ = nullptr;
  std::string out_;
};

// The loop never reads a decision's details: they and the engine's arena that holds them are
// released on the engine's thread, within its callback, not carried to the loop (nor copied out
// of the arena on the way).
TEST_F(EngineQueue, ADecisionsDetailsAreReleasedOnTheEngineThread) {
  const size_t kept_before = runtime_->details_kept();
  for (const char* tool : {"echo", "other"}) {
    const std::string id = next_id();
    const std::string reply = h1_round_trip(h1_call(id, tool));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_EQ(upstream_->received(id).size(), 1u) << tool;
  }
  EXPECT_EQ(ran_here(), (std::vector<std::string>{"echo", "other"}));
  EXPECT_EQ(runtime_->details_kept(), kept_before);
}

// The request the engine hands back with its decision is released on the loop that built it,
// for a small body; a large one, read and described on a pool thread, is released on the
// engine's thread within its callback, so that no loop's other connections wait behind it.
TEST_F(EngineQueue, AHandedBackRequestIsReleasedWhereItsSizeSays) {
  std::string large = "{";  // about 300 KB: read off the connection's loop
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) large += ',';
    large.append("\"k").append(std::to_string(i)).append("\":\"vvvvvvvvvvvvvvvvvv\"");
  }
  large += "}";
  struct Case {
    const char* tool;
    std::string arguments;
    bool released_in_callback;
  } cases[] = {{"release-small", R"({"q":1})", false}, {"release-large", large, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string reply = h1_round_trip(h1_call(next_id(), c.tool, c.arguments));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
    const auto [in_callback, released] = runtime_->handed_back_released(c.tool);
    EXPECT_EQ(in_callback, c.released_in_callback);
    EXPECT_TRUE(released) << "held after the reply";
  }
}

TEST_F(EngineQueue, RapidlyResetStreamsNeverRunEngineJobs) {
  auto held = hold_worker(next_id());
  RawH2 h2(server_.port);
  // Each stream's HEADERS, DATA and RST_STREAM go out together; then one stream that stays.
  constexpr int kReset = 40;
  std::vector<std::string> reset_ids;
  for (int i = 0; i < kReset; ++i) {
    const int32_t sid = 1 + 2 * i;
    reset_ids.push_back(next_id());
    h2.request(sid, call_headers(reset_ids.back(), "reset"), call_body(reset_ids.back(), "reset"));
    h2.reset(sid);
  }
  const std::string kept = next_id();
  h2.request(1 + 2 * kReset, call_headers(kept, "kept"), call_body(kept, "kept"));
  ASSERT_TRUE(h2.flush());
  // The server reads a connection's frames in order: once the kept stream's job is queued, every
  // reset before it has been seen, and any reset stream's job that was queued at all has been
  // answered already.
  ASSERT_TRUE(runtime_->wait_queue([](size_t q, size_t a, const std::string& last) {
    return last == "kept" && a + 1 == q;
  }));
  runtime_->set_open(true);
  ASSERT_TRUE(runtime_->wait_idle());
  EXPECT_EQ(ran_here(), (std::vector<std::string>{"hold", "kept"}));
  for (const auto& id : reset_ids) {
    EXPECT_TRUE(audit_lines(id).empty()) << id;
    EXPECT_TRUE(upstream_->received(id).empty()) << id;
  }
  // The kept call is relayed once decided.
  EXPECT_TRUE(testing::eventually([&] { return !upstream_->received(kept).empty(); }));
  EXPECT_EQ(upstream_->received(kept).size(), 1u);
}

TEST_F(EngineQueue, AfterAFloodWhoseClientsLeftTheNextCallIsDecidedNext) {
  constexpr int kFlood = 32;
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c: streams reset" : "http/1.1: connections reset");
    SetUp();
    auto held = hold_worker(next_id());
    std::vector<std::string> flood_ids;
    std::vector<std::unique_ptr<testing::RawConnection>> h1;
    auto conn = std::make_unique<RawH2>(server_.port);
    for (int i = 0; i < kFlood; ++i) {
      flood_ids.push_back(next_id());
      if (h2) {
        conn->request(1 + 2 * i, call_headers(flood_ids.back(), "flood"),
                      call_body(flood_ids.back(), "flood"));
      } else {
        h1.push_back(std::make_unique<testing::RawConnection>(server_.port));
        ASSERT_TRUE(h1.back()->send(h1_call(flood_ids.back(), "flood")));
      }
    }
    if (h2) {
      ASSERT_TRUE(conn->flush());
    }
    // Every flood call waits in the queue; then its client goes away.
    ASSERT_TRUE(runtime_->wait_queued(kFlood, 0));
    if (h2) {
      for (int i = 0; i < kFlood; ++i) conn->reset(1 + 2 * i);
      ASSERT_TRUE(conn->flush());
    } else {
      // Each connection is reset.
      const linger reset{1, 0};
      for (const auto& c : h1) {
        ASSERT_EQ(::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
      }
      h1.clear();
    }
    ASSERT_TRUE(runtime_->wait_queued(kFlood, kFlood));
    const std::string legit = next_id();
    testing::RawConnection c(server_.port);
    ASSERT_TRUE(c.send(h1_call(legit, "legit")));
    ASSERT_TRUE(runtime_->wait_queued(kFlood + 1, kFlood));
    runtime_->set_open(true);
    const std::string reply = c.read_until(
        [](const std::string& r) { return r.find(testing::TestUpstream::kOkBody) != r.npos; }, 10s);
    EXPECT_NE(reply.find(testing::TestUpstream::kOkBody), std::string::npos) << reply;
    ASSERT_TRUE(runtime_->wait_idle());
    // None of the flood's calls ran: the legitimate one came straight after the held one.
    EXPECT_EQ(ran_here(), (std::vector<std::string>{"hold", "legit"}));
    EXPECT_EQ(dropped_here(), size_t{kFlood});
    for (const auto& id : flood_ids) EXPECT_TRUE(audit_lines(id).empty()) << id;
  }
}

// The engine's queue serves connections in turn and keeps heavy calls to some of its workers by
// what each call is handed over with: the calls of one h2 connection name one connection, those
// of two HTTP/1.1 connections two others, and a call weighs at least its body.
TEST_F(EngineQueue, EachCallIsHandedOverWithItsConnectionAndWeight) {
  auto held = hold_worker(next_id());
  const std::string first = next_id(), second = next_id(), small = next_id(), large = next_id();
  RawH2 h2(server_.port);
  h2.request(1, call_headers(first, "h2-first"), call_body(first, "h2-first"));
  h2.request(3, call_headers(second, "h2-second"), call_body(second, "h2-second"));
  ASSERT_TRUE(h2.flush());
  const std::string large_arguments = R"({"q":")" + std::string(200'000, 'x') + R"("})";
  testing::RawConnection small_conn(server_.port), large_conn(server_.port);
  ASSERT_TRUE(small_conn.send(h1_call(small, "h1-small")));
  ASSERT_TRUE(large_conn.send(h1_call(large, "h1-large", large_arguments)));
  ASSERT_TRUE(runtime_->wait_queued(4, 0));

  const CallTurn a = runtime_->turn_of("h2-first"), b = runtime_->turn_of("h2-second");
  const CallTurn s = runtime_->turn_of("h1-small"), l = runtime_->turn_of("h1-large");
  EXPECT_NE(a.connection, 0u);
  EXPECT_EQ(b.connection, a.connection) << "one h2 connection, one lane";
  EXPECT_NE(s.connection, 0u);
  EXPECT_NE(l.connection, 0u);
  EXPECT_NE(s.connection, a.connection);
  EXPECT_NE(l.connection, a.connection);
  EXPECT_NE(l.connection, s.connection);
  EXPECT_GE(s.weight, call_body(small, "h1-small").size());
  EXPECT_GE(l.weight, call_body(large, "h1-large", large_arguments).size());
  runtime_->set_open(true);
  for (auto* c : {&small_conn, &large_conn, held.get()}) {
    const std::string reply = c->read_until(
        [](const std::string& r) { return r.find(testing::TestUpstream::kOkBody) != r.npos; },
        10s);
    EXPECT_NE(reply.find(testing::TestUpstream::kOkBody), std::string::npos) << reply;
  }
}

TEST_F(EngineQueue, AFullQueueFailsClosedAtOnceAndStartedCallsRunToTheirEnd) {
  const std::string hold_id = next_id();
  auto held = hold_worker(hold_id);
  std::vector<std::unique_ptr<testing::RawConnection>> waiting;
  for (size_t i = 0; i < kCapacity; ++i) {
    waiting.push_back(std::make_unique<testing::RawConnection>(server_.port));
    ASSERT_TRUE(waiting.back()->send(h1_call(next_id(), "queued")));
  }
  ASSERT_TRUE(runtime_->wait_queued(kCapacity, 0));
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "http/1.1");
    const std::string id = next_id();
    std::string reply;
    if (h2) {
      testing::H2Client c(server_.port);
      const int32_t sid = c.submit("/mcp", call_headers(id, "over"), call_body(id, "over"));
      c.pump([&] { return c.stream(sid).closed; }, 10s);
      EXPECT_EQ(c.stream(sid).status, 200);
      reply = c.stream(sid).body;
    } else {
      reply = h1_round_trip(h1_call(id, "over"));
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
    }
    // Answered while the engine is still held: the call never waited for it.
    EXPECT_TRUE(runtime_->wait_holding(0ms));
    EXPECT_NE(reply.find("-32001"), std::string::npos) << reply;
    EXPECT_NE(reply.find(kFailClosedMessage), std::string::npos) << reply;
    testing::expect_engine_timeout_record(audit_lines(id));
    EXPECT_TRUE(upstream_->received(id).empty());
  }
  // The held call and the queued ones are decided and relayed once the engine goes on.
  runtime_->set_open(true);
  const std::string done = held->read_until(
      [](const std::string& r) { return r.find(testing::TestUpstream::kOkBody) != r.npos; }, 10s);
  EXPECT_NE(done.find(testing::TestUpstream::kOkBody), std::string::npos);
  for (auto& w : waiting) {
    EXPECT_NE(w->read_until([](const std::string& r) {
                   return r.find(testing::TestUpstream::kOkBody) != r.npos;
                 }, 10s)
                  .find(testing::TestUpstream::kOkBody),
              std::string::npos);
  }
  EXPECT_EQ(ran_here().size(), kCapacity + 1);
  EXPECT_EQ(audit_lines(hold_id).size(), 1u);
}

TEST_F(EngineQueue, LargeBodiesAreReadAndCheckedLikeSmallOnes) {
  // Arguments of about 300 KB: read off the connection's loop.
  std::string args = "{";
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) args += ',';
    args.append("\"k").append(std::to_string(i)).append("\":\"vvvvvvvvvvvvvvvvvv\"");
  }
  const std::string dup_args = args + R"(,"inner":{"x":1,"x":2}})";
  args += "}";
  struct Case {
    const char* name;
    std::string tool;
    std::string arguments;
    const char* method;
    int status;
    const char* reply_has;
    const char* audit_decision;  // null: no audit record
    bool relayed;
  } cases[] = {
      {"permitted", "big", args, "tools/call", 200, testing::TestUpstream::kOkBody.data(), "permit",
       true},
      {"duplicate key deep inside", "big", dup_args, "tools/call", 400,
       "ambiguous governed body rejected: duplicate object key: \\\"x\\\"", "deny", false},
      {"ungoverned", "big", args, "tools/list", 200, testing::TestUpstream::kOkBody.data(), nullptr,
       true},
      {"unparsable", "big", args.substr(0, args.size() - 1), "tools/call", 400,
       "invalid JSON-RPC body: ", nullptr, false},
  };
  for (bool h2 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(h2 ? "h2c: " : "http/1.1: ") + c.name);
      const std::string id = next_id();
      std::string body = call_body(id, c.tool, c.arguments);
      body.replace(body.find("tools/call"), 10, c.method);
      auto headers = call_headers(id, c.tool);
      std::string reply;
      int status = 0;
      if (h2) {
        testing::H2Client client(server_.port);
        const int32_t sid = client.submit("/mcp", headers, body);
        client.pump([&] { return client.stream(sid).closed; }, 10s);
        status = client.stream(sid).status;
        reply = client.stream(sid).body;
      } else {
        std::string r = "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1\r\n";
        for (const auto& [n, v] : headers) r += n + ": " + v + "\r\n";
        reply = h1_round_trip(r + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body);
        status = reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
      }
      EXPECT_EQ(status, c.status) << reply;
      EXPECT_NE(reply.find(c.reply_has), std::string::npos) << reply;
      const auto lines = audit_lines(id);
      if (c.audit_decision == nullptr) {
        EXPECT_TRUE(lines.empty());
      } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(boost::json::parse(lines[0]).at("decision").as_string(), c.audit_decision);
      }
      const auto got = upstream_->received(id);
      ASSERT_EQ(got.size(), c.relayed ? 1u : 0u);
      if (c.relayed) {
        EXPECT_EQ(got[0].body, body);
      }
    }
  }
}

}  // namespace
}  // namespace qv::pep
