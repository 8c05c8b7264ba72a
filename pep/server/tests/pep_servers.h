// The enforcement point end to end: `run` with a scripted engine and a local upstream, driven
// by curl over HTTP/1.1 and over HTTP/2 with prior knowledge. The servers every end-to-end test
// file shares, started once for the whole PepServers suite, and the helpers those files share.
#pragma once

#include "base/json_write.h"
#include "pep/server/server.h"
#include "pep/limits/server_clock.h"
#include "pep/tests/test_support.h"
#include "pep/upstream/upstream.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace qv::pep {

using testing::advance_until;
using testing::capture;
using testing::CapturedEvent;
using testing::CurlRequest;
using testing::eventually;
using testing::HttpResult;
using testing::run_curl;

using testing::Pep;
using testing::start_pep;

// The impatient server's head, body and idle limits: far longer than a loaded machine stalls
// a test, so that only a test that moves the server clock past them runs into them.
inline constexpr std::chrono::milliseconds kImpatientLimit{20'000};
// Its send limit: a client that takes nothing of a reply for this long loses it.
inline constexpr std::chrono::milliseconds kImpatientSendLimit{400};

// How long the scripted engine takes over a "slow" call: long enough to be caught deciding.
inline constexpr std::chrono::milliseconds kSlowEngine{400};

uint16_t port_of(const Pep& pep);

// Returns once every I/O loop of `pep` has run what was posted to it before the call: the
// listener hands connections to the loops in turn, one each, so a request on as many
// connections as the server has loops, each answered before the next connects, passes through
// every loop.
void loop_fence(const Pep& pep);

// Every enforcement point the tests need, started once; SIGINT drains them all at the end.
// QV_TEST_UPSTREAM_CLIENT picks the upstream client the relay uses: "plain" (the default: the
// lean client for plain-http upstreams) or "curl" (libcurl for everything). CTest runs the
// suite once with each.
class PepServers : public ::testing::Test {
 protected:
  static PepConfig config(std::string listen, std::string url, std::string server) {
    PepConfig c(std::move(listen), std::move(url), std::move(server));
    c.plain_http_upstream = plain_client_;
    return c;
  }

  static void SetUpTestSuite();
  static void TearDownTestSuite();

  static std::string next_id() {
    static int n = 0;
    // Built in place: g++ 12 at -O3 flags `"t" + std::to_string(...)` with a false -Wrestrict.
    std::string id = "t";
    id += std::to_string(::getpid());
    id += '-';
    id += std::to_string(++n);
    return id;
  }

  // A governed call with valid MCP headers for `tool`; `id` is also sent as x-test-id.
  static CurlRequest governed(const Pep& pep, const std::string& id, const std::string& tool,
                              bool http2) {
    CurlRequest r;
    r.url = pep.base + "/mcp";
    r.http2 = http2;
    r.body = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/call","params":{"name":")" +
             tool + R"(","arguments":{"q":1}}})";
    r.headers = {"content-type: application/json", "mcp-protocol-version: 2026-07-28",
                 "mcp-method: tools/call", "mcp-name: " + tool, "x-test-id: " + id};
    return r;
  }

  static CurlRequest ungoverned(const Pep& pep, const std::string& id, bool http2) {
    CurlRequest r;
    r.url = pep.base + "/mcp";
    r.http2 = http2;
    r.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    r.headers = {"content-type: application/json", "x-test-id: " + id};
    return r;
  }

  // Whether the scripted engine has been handed the call `id`.
  static bool engine_has(const std::string& id) {
    for (const auto& req : runtime_->seen()) {
      if (req.request_id == id) return true;
    }
    return false;
  }

  // Waits until the scripted engine has handed back its decision on the call `id` to the main
  // server, and then until each of that server's loops has run what the decision posted there:
  // whatever it would set off (an audit record, a relay begun) has shown by then.
  static void wait_for_late_reply(const std::string& id) {
    EXPECT_TRUE(eventually([&] { return runtime_->replied(id); })) << id;
    loop_fence(main_);
  }

  static std::vector<std::string> audit_lines(const std::string& id) {
    return testing::audit_lines_of(audit_path_, id);
  }

  static bool plain_client_;
  static testing::TestUpstream* upstream_;
  static testing::TestUpstream* other_upstream_;
  static std::shared_ptr<testing::ScriptedRuntime> runtime_;
  static std::string audit_path_;
  static Pep main_, short_, zero_, refused_, creds_, huge_, proxied_, not_proxied_, schemeless_,
      impatient_, pool_, named_, v6_, any_;
};

// An HTTP/1.1 request in bytes; `body` goes out as given, `fields` are whole header lines.
std::string h1_bytes(const std::string& method, const std::string& target,
                     const std::vector<std::string>& fields, const std::string& body,
                     bool content_length = true);

std::string tools_list(const std::string& id);

// The number of HTTP/1.1 status lines in `bytes`.
size_t status_lines(const std::string& bytes);

inline constexpr bool kProtocols[] = {false, true};
const char* proto_name(bool h2);

using testing::round_trip;
using testing::whole_reply;

// The body of a chunked reply without its framing.
std::string dechunk(const std::string& reply);

// Warnings of the upstream client about `server` so far.
size_t upstream_warnings(const std::string& server);

struct RawReply {
  int status = 0;
  std::string body;
};

// One POST /mcp carrying exactly `fields` (repeated names and letter case as given), over
// HTTP/1.1 or h2c.
RawReply post_fields(const Pep& pep, bool h2,
                     const std::vector<std::pair<std::string, std::string>>& fields,
                     const std::string& body);

}  // namespace qv::pep
