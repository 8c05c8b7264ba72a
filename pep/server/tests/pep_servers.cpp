// The servers of the PepServers suite and the helpers its files share.
#include "pep/server/tests/pep_servers.h"

namespace qv::pep {

bool PepServers::plain_client_ = true;
testing::TestUpstream* PepServers::upstream_ = nullptr;
testing::TestUpstream* PepServers::other_upstream_ = nullptr;
std::shared_ptr<testing::ScriptedRuntime> PepServers::runtime_;
std::string PepServers::audit_path_;
Pep PepServers::main_{"main"}, PepServers::short_{"short"}, PepServers::zero_{"zero"},
    PepServers::refused_{"refused"}, PepServers::creds_{"creds"}, PepServers::huge_{"huge"},
    PepServers::proxied_{"proxied"}, PepServers::not_proxied_{"not-proxied"},
    PepServers::schemeless_{"schemeless"}, PepServers::impatient_{"impatient"},
    PepServers::pool_{"pool"}, PepServers::named_{"named"}, PepServers::v6_{"v6"},
    PepServers::any_{"any"};

void PepServers::SetUpTestSuite() {
  capture();
  // Before any server arms a timer: the timeout tests move the clock past what is armed.
  testing::TestClock::movable();
  const char* client = std::getenv("QV_TEST_UPSTREAM_CLIENT");
  const std::string which = client == nullptr ? "plain" : client;
  ASSERT_TRUE(which == "plain" || which == "curl") << "QV_TEST_UPSTREAM_CLIENT=" << which;
  plain_client_ = which == "plain";
  upstream_ = new testing::TestUpstream();
  other_upstream_ = new testing::TestUpstream();
  runtime_ = std::make_shared<testing::ScriptedRuntime>();
  runtime_->slow_ms = kSlowEngine.count();
  audit_path_ = testing::fresh_temp("audit") + "/logs/x/audit.jsonl";
  auto sink = AuditSink::open_file(audit_path_);
  ASSERT_TRUE(sink.has_value());

  // Proxies are read from the environment when the client is built, upper case included.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(upstream_->port());
  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1", 1);
  start_pep(proxied_, config("127.0.0.1:0", "http://upstream.invalid:9/mcp", "proxied-up"),
            runtime_);
  start_pep(not_proxied_, config("127.0.0.1:0", upstream_->url(), "not-proxied-up"), runtime_);
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("no_proxy");

  PepConfig main = config("127.0.0.1:0", upstream_->url(), "main-up");
  main.audit = sink.value();
  main.upstream_timeout_ms = 5000;
  start_pep(main_, std::move(main), runtime_);

  PepConfig shorter = config("127.0.0.1:0", upstream_->url(), "short-up");  // Log audit sink
  shorter.upstream_timeout_ms = 700;
  start_pep(short_, std::move(shorter), runtime_);

  PepConfig zero = config("127.0.0.1:0", upstream_->url(), "zero-up");
  zero.upstream_timeout_ms = 0;
  start_pep(zero_, std::move(zero), runtime_);

  PepConfig refused = config("127.0.0.1:0", "http://127.0.0.1:1/mcp", "refused-up");
  start_pep(refused_, std::move(refused), runtime_);

  PepConfig creds =
      config("127.0.0.1:0",
             "http://al%20ice:s%3Acret@127.0.0.1:" + std::to_string(upstream_->port()) + "/up?x=1",
             "creds-up");
  start_pep(creds_, std::move(creds), runtime_);

  PepConfig huge = config("127.0.0.1:0", upstream_->url(), "huge-timeout-up");
  huge.upstream_timeout_ms = UINT64_MAX;
  start_pep(huge_, std::move(huge), runtime_);

  // libcurl would guess http for this URL; it has no scheme.
  PepConfig schemeless = config(
      "127.0.0.1:0", "127.0.0.1:" + std::to_string(upstream_->port()) + "/up", "schemeless-up");
  start_pep(schemeless_, std::move(schemeless), runtime_);

  // Connection limits the tests run into by moving the server clock. The send limit is short in
  // real time too: a client that reads steadily outlasts many of them.
  PepConfig impatient = config("127.0.0.1:0", upstream_->url(), "impatient-up");
  impatient.timeouts.head = kImpatientLimit;
  impatient.timeouts.body = kImpatientLimit;
  impatient.timeouts.keep_alive_idle = kImpatientLimit;
  impatient.timeouts.send = kImpatientSendLimit;
  start_pep(impatient_, std::move(impatient), runtime_);

  // Its upstream serves nothing else: its connections are this server's alone.
  start_pep(pool_, config("127.0.0.1:0", other_upstream_->url(), "pool-up"), runtime_);

  // Listeners on other kinds of address, for the loopback guard.
  start_pep(named_, config("localhost:0", upstream_->url(), "named-up"), runtime_);
  start_pep(v6_, config("[::1]:0", upstream_->url(), "v6-up"), runtime_);
  start_pep(any_, config("0.0.0.0:0", upstream_->url(), "any-up"), runtime_);
}

void PepServers::TearDownTestSuite() {
  std::raise(SIGINT);
  for (Pep* p : {&main_, &short_, &zero_, &refused_, &creds_, &huge_, &proxied_, &not_proxied_,
                 &schemeless_, &impatient_, &pool_, &named_, &v6_, &any_}) {
    if (p->thread.joinable()) p->thread.join();
    EXPECT_TRUE(p->result) << p->name << ": " << p->result.error();
  }
  delete upstream_;
  delete other_upstream_;
  runtime_.reset();
}

uint16_t port_of(const Pep& pep) {
  return static_cast<uint16_t>(std::atoi(pep.base.c_str() + pep.base.rfind(':') + 1));
}

void loop_fence(const Pep& pep) {
  testing::idle_on_every_loop(port_of(pep));
}

std::string h1_bytes(const std::string& method, const std::string& target,
                     const std::vector<std::string>& fields, const std::string& body,
                     bool content_length) {
  std::string r = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  for (const auto& f : fields) r += f + "\r\n";
  if (content_length) r += "content-length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

std::string tools_list(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/list"})";
}

// The number of HTTP/1.1 status lines in `bytes`.
size_t status_lines(const std::string& bytes) {
  size_t n = 0;
  for (size_t p = 0; (p = bytes.find("HTTP/1.1 ", p)) != std::string::npos; p += 9) ++n;
  return n;
}

const char* proto_name(bool h2) {
  return h2 ? "h2c" : "http/1.1";
}


// The body of a chunked reply without its framing.
std::string dechunk(const std::string& reply) {
  std::string out;
  size_t p = reply.find("\r\n\r\n");
  if (p == std::string::npos) return out;
  p += 4;
  for (;;) {
    const size_t eol = reply.find("\r\n", p);
    if (eol == std::string::npos) return out;
    const size_t n = std::stoul(reply.substr(p, eol - p), nullptr, 16);
    if (n == 0) return out;
    out += reply.substr(eol + 2, n);
    p = eol + 2 + n + 2;
  }
}

// Warnings of the upstream client about `server` so far.
size_t upstream_warnings(const std::string& server) {
  size_t n = 0;
  for (const auto& e : capture().events()) {
    if (e.level == log::Level::Warn && e.target == "quorvane_mcp_pep::upstream" &&
        e.field("upstream") == server) {
      ++n;
    }
  }
  return n;
}

// One POST /mcp carrying exactly `fields` (repeated names and letter case as given), over
// HTTP/1.1 or h2c.
RawReply post_fields(const Pep& pep, bool h2,
                     const std::vector<std::pair<std::string, std::string>>& fields,
                     const std::string& body) {
  RawReply out;
  if (h2) {
    testing::H2Client c(port_of(pep));
    const int32_t sid = c.submit("/mcp", fields, body);
    c.pump([&] { return c.stream(sid).closed; }, std::chrono::seconds(10));
    out.status = c.stream(sid).status;
    out.body = c.stream(sid).body;
    return out;
  }
  std::vector<std::string> lines;
  for (const auto& [n, v] : fields) lines.push_back(n + ": " + v);
  testing::RawConnection c(port_of(pep));
  const std::string reply = round_trip(c, h1_bytes("POST", "/mcp", lines, body));
  if (reply.rfind("HTTP/1.1 ", 0) == 0) out.status = std::atoi(reply.c_str() + 9);
  const size_t end = reply.find("\r\n\r\n");
  if (end != std::string::npos) out.body = reply.substr(end + 4);
  return out;
}

}  // namespace qv::pep
