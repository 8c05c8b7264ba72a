// Governed calls whose arguments the policy language has no type for (fractions, nulls, integers
// beyond 64 bits), end to end: the real engine behind `run`, a local upstream, curl over
// HTTP/1.1 and h2c.
#include "pep/mcp/mcp_route.h"
#include "pep/server/server.h"
#include "pep/tests/test_support.h"
#include "runtime/quorvane_runtime.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <signal.h>

#include <csignal>
#include <thread>

namespace qv::runtime {
namespace {

using pep::testing::capture;
using pep::testing::CapturedEvent;
using pep::testing::CurlRequest;
using pep::testing::run_curl;

// Permits every call, so among the registered policies only the forbid below can deny one.
constexpr const char* kPermitAll =
    R"({"name":"permit all","code":"permit(principal, action, resource);"})";
// Denies when argument a compares equal to the text "1.25"; it holds only if a fraction reaches
// policies as the text of the number.
constexpr const char* kForbidFraction =
    R"({"name":"forbid a of 1.25","code":"forbid(principal, action, resource) when { )"
    R"(context.mcp.arguments has a && context.mcp.arguments.a == \"1.25\" };"})";

// One enforcement point, engine and upstream shared by every test of the suite: started once
// before the first test and stopped after the last.
class GovernedArguments : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    capture();
    upstream_ = new pep::testing::TestUpstream();
    // Both policies go to the engine before `run` starts, so no call is served without them.
    auto created = QuorvaneRuntime::create();
    ASSERT_TRUE(created.has_value());
    std::shared_ptr<QuorvaneRuntime> rt = std::move(created.value());
    for (const char* policy : {kPermitAll, kForbidFraction}) {
      auto e = rt->register_policy(policy);
      ASSERT_TRUE(e) << e.error().display();
    }
    pep::PepConfig config("127.0.0.1:0", upstream_->url(), "args-up");
    // The mark is taken before the server thread starts, so its listening event cannot come before
    // the point the wait looks from.
    const size_t since = capture().mark();
    // `run` blocks until SIGINT, so it runs on its own thread and leaves its result for the
    // teardown to check.
    thread_ = std::thread([config = std::move(config), rt]() mutable {
      result_ = pep::run(std::move(config), std::move(rt));
    });
    auto ev = capture().wait_for(
        [](const CapturedEvent& e) {
          return e.field("message") == "Quorvane MCP PEP listening" &&
                 e.field("server") == "args-up";
        },
        std::chrono::seconds(10), since);
    ASSERT_TRUE(ev);
    // The listen field gives the address and the port the server took for the configured port 0.
    base_ = "http://" + ev->field("listen");
    // The server listens for SIGINT only just after it says it listens; std::system (curl)
    // puts back the disposition it found when it started, so a curl started before then would
    // undo the server's handler.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      struct sigaction current {};
      ::sigaction(SIGINT, nullptr, &current);
      if (current.sa_handler != SIG_DFL) break;
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no SIGINT handler";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static void TearDownTestSuite() {
    // Stops the server through the handler that the setup waited to see installed.
    std::raise(SIGINT);
    if (thread_.joinable()) thread_.join();
    EXPECT_TRUE(result_) << result_.error();
    delete upstream_;
  }

  static CurlRequest call(const std::string& id, const std::string& tool,
                          const std::string& arguments, bool http2) {
    CurlRequest r;
    r.url = base_ + "/mcp";
    r.http2 = http2;
    // The arguments go in as raw text, so their exact bytes (spacing, exponents, big integers) are
    // what the upstream must receive.
    r.body = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"tools/call","params":{"name":")" +
             tool + R"(","arguments":)" + arguments + "}}";
    r.headers = {"content-type: application/json", "mcp-protocol-version: 2026-07-28",
                 "mcp-method: tools/call", "mcp-name: " + tool, "x-test-id: " + id};
    return r;
  }

  static inline pep::testing::TestUpstream* upstream_ = nullptr;
  static inline std::thread thread_;
  static inline Expected<void, std::string> result_;
  static inline std::string base_;
};

TEST_F(GovernedArguments, PermittedCallsWithSuchArgumentsAreRelayedByteForByte) {
  // Integers one past the signed and unsigned 64-bit limits, nulls, exponents and negative zero;
  // the last two sets give a no value equal to "1.25", so the forbid does not hold.
  const std::string arguments[] = {
      R"({"temperature":0.7,"opt":null,"id":9223372036854775808})",
      R"({ "t" : 0.70, "list" : [null, 1e3, -0], "deep" : {"x" : null, "y" : 18446744073709551616 } })",
      R"({"a":1,"b":1})",
      R"({"a":"1.2","b":1.5})",
  };
  int n = 0;
  for (const bool http2 : {false, true}) {
    for (const auto& args : arguments) {
      // The counter runs across both protocols, so every call's id, and the upstream record looked
      // up by it, stays unique.
      const std::string id = "args-ok-" + std::to_string(++n);
      SCOPED_TRACE((http2 ? "h2c " : "HTTP/1.1 ") + args);
      const CurlRequest req = call(id, "add", args, http2);
      const auto res = run_curl(req);
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, pep::testing::TestUpstream::kOkBody);
      const auto got = upstream_->received(id);
      ASSERT_EQ(got.size(), 1u);
      // Relayed byte for byte: not re-serialised from a parsed form.
      EXPECT_EQ(got[0].body, req.body);
    }
  }
}

// A fraction reaches policies as the text of the number.
TEST_F(GovernedArguments, APolicyOnAFractionHolds) {
  int n = 0;
  for (const bool http2 : {false, true}) {
    // Written as 125e-2 and placed after a null, a must still compare equal to "1.25".
    for (const char* args : {R"({"a":1.25,"b":1})", R"({"b":null,"a":125e-2})"}) {
      const std::string id = "args-deny-" + std::to_string(++n);
      SCOPED_TRACE((http2 ? "h2c " : "HTTP/1.1 ") + std::string(args));
      const auto res = run_curl(call(id, "add", args, http2));
      // A deny is a JSON-RPC error inside a 200 reply, not an HTTP error status.
      EXPECT_EQ(res.status, 200);
      const auto reply = boost::json::parse(res.body);
      EXPECT_EQ(reply.at("id"), boost::json::value(id));
      EXPECT_EQ(reply.at("error").at("code"), boost::json::value(-32001)) << res.body;
      // A policy's deny, not the refusal of a context that could not be built.
      EXPECT_NE(reply.at("error").at("message"),
                boost::json::value(std::string(pep::kFailClosedMessage)));
      // A denied call never reaches the upstream.
      EXPECT_TRUE(upstream_->received(id).empty());
    }
  }
}

}  // namespace
}  // namespace qv::runtime
