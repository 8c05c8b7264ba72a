// Load-test stand: a trivial upstream MCP server and the enforcement point in front of it, until
// SIGINT. The engine allows every call at once; the audit goes to a file. Both run in one
// process, or each alone so that the benchmark can pin them to separate cores.
//
//   pep_bench_server PEP_LISTEN UPSTREAM_LISTEN AUDIT_PATH
//   pep_bench_server --upstream-only UPSTREAM_LISTEN
//   pep_bench_server --pep-only PEP_LISTEN UPSTREAM_LISTEN AUDIT_PATH
#include "pep/server/server.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace {

class AllowAll : public qv::pep::AuthorizationRuntime {
 public:
  qv::pep::AuthorizationResult authorize(const qv::pep::PepAuthorizationRequest&) override {
    return qv::pep::PepDecision{"", {}, qv::Decision::Allow};
  }
  std::chrono::steady_clock::time_point authorize_async(qv::pep::PepAuthorizationRequest,
                                                        qv::pep::AuthorizationCallback done,
                                                        qv::pep::CallerAnswered) override {
    done(qv::pep::PepDecision{"", {}, qv::Decision::Allow});
    return std::chrono::steady_clock::now() + std::chrono::seconds(10);
  }
  qv::Expected<void, qv::pep::EngineRuntimeError> register_policy(std::string_view) override {
    return {};
  }
};

// Answers every POST /mcp with a small JSON-RPC result: at once, or after the milliseconds an
// `x-hold-ms` field names (a minute at most), as a slow tool does.
void upstream_handler(const qv::pep::RequestContext& ctx, qv::pep::HeaderMap headers,
                      std::shared_ptr<const std::string>,
                      std::shared_ptr<qv::pep::Exchange> exchange) {
  qv::pep::Reply r;
  r.headers.add("content-type", "application/json");
  r.body = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"ok"}]}})";
  const std::string* hold = headers.first("x-hold-ms");
  const long ms = hold != nullptr ? std::min(std::atol(hold->c_str()), 60'000L) : 0;
  if (ms <= 0) {
    exchange->respond(std::move(r));
    return;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(ctx.loop, std::chrono::milliseconds(ms));
  timer->async_wait([timer, exchange, r = std::move(r)](const boost::system::error_code&) mutable {
    exchange->respond(std::move(r));
  });
}

int run_upstream(const std::string& listen) {
  auto ran =
      qv::pep::run_with_handler(qv::pep::PepConfig(listen, "http://127.0.0.1:1/", "bench-upstream"),
                                std::make_shared<AllowAll>(), upstream_handler);
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}

std::optional<qv::pep::PepConfig> pep_config(const std::string& pep_listen,
                                             const std::string& upstream_listen,
                                             const std::string& audit_path) {
  auto sink = qv::pep::AuditSink::open_file(audit_path);
  if (!sink) {
    std::fprintf(stderr, "cannot open audit file %s: %s\n", audit_path.c_str(),
                 sink.error().c_str());
    return std::nullopt;
  }
  qv::pep::PepConfig config(pep_listen, "http://" + upstream_listen + "/mcp", "bench-upstream");
  config.audit = std::move(sink).value();
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--upstream-only") == 0) return run_upstream(argv[2]);
  // --pep-only-libcurl: the same, with every relayed request on libcurl (to compare clients).
  if (argc == 5 && (std::strcmp(argv[1], "--pep-only") == 0 ||
                    std::strcmp(argv[1], "--pep-only-libcurl") == 0)) {
    auto config = pep_config(argv[2], argv[3], argv[4]);
    if (!config) return 1;
    config->plain_http_upstream = std::strcmp(argv[1], "--pep-only") == 0;
    if (auto ran = qv::pep::run(std::move(*config), std::make_shared<AllowAll>()); !ran) {
      std::fprintf(stderr, "%s\n", ran.error().c_str());
      return 1;
    }
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: %s PEP_LISTEN UPSTREAM_LISTEN AUDIT_PATH\n"
                 "       %s --upstream-only UPSTREAM_LISTEN\n"
                 "       %s --pep-only[-libcurl] PEP_LISTEN UPSTREAM_LISTEN AUDIT_PATH\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  }
  const std::string pep_listen = argv[1], upstream_listen = argv[2], audit_path = argv[3];
  auto config = pep_config(pep_listen, upstream_listen, audit_path);
  if (!config) return 1;
  qv::Expected<void, std::string> upstream_result, pep_result;
  std::thread upstream([&] {
    upstream_result = qv::pep::run_with_handler(
        qv::pep::PepConfig(upstream_listen, "http://127.0.0.1:1/", "bench-upstream"),
        std::make_shared<AllowAll>(), upstream_handler);
  });
  pep_result = qv::pep::run(std::move(*config), std::make_shared<AllowAll>());
  if (!pep_result) std::raise(SIGINT);  // the upstream would otherwise wait for one forever
  upstream.join();
  for (const auto* r : {&pep_result, &upstream_result}) {
    if (!*r) {
      std::fprintf(stderr, "%s\n", r->error().c_str());
      return 1;
    }
  }
  return 0;
}
