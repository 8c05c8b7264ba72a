// Load-test stand (not a test): the enforcement point with an engine that allows every call
// without deciding anything, yet takes each call the way the real engine does: handed to the
// engine's four-worker runtime as a bounded job, its reply (with the request handed back) posted
// to the connection's loop. Beside the allow-at-once engine, which answers on the loop, it shows
// what the hand-off alone costs, whatever the engine's decision costs on top.
//
//   handoff_floor_server PEP_LISTEN UPSTREAM_LISTEN AUDIT_PATH
#include "pep/server/server.h"
#include "runtime/engine_job.h"

#include <cstdio>
#include <memory>

namespace {

using qv::pep::AuthorizationResult;
using qv::pep::PepAuthorizationRequest;
using qv::pep::PepDecision;

class HandOffAllow final : public qv::pep::AuthorizationRuntime {
 public:
  explicit HandOffAllow(std::unique_ptr<qv::runtime::EngineRuntime> runtime)
      : runtime_(std::move(runtime)) {}

  AuthorizationResult authorize(const PepAuthorizationRequest&) override {
    return PepDecision{"", {}, qv::Decision::Allow};
  }

  std::chrono::steady_clock::time_point authorize_async(PepAuthorizationRequest request,
                                                        qv::pep::AuthorizationCallback done,
                                                        qv::pep::CallerAnswered answered) override {
    struct Allow {
      PepAuthorizationRequest request;
      AuthorizationResult operator()() {
        return PepDecision{"", {}, qv::Decision::Allow, std::move(request)};
      }
    };
    using Reply = qv::runtime::ReplyCallback<PepDecision>;
    const auto deadline = std::chrono::steady_clock::now() + qv::runtime::kEngineCallTimeout;
    // In its connection's lane, as the real engine queues it.
    const qv::runtime::JobTurn turn{request.turn.connection,
                                    request.turn.weight > qv::runtime::kHeavyCallWeight};
    runtime_->spawn(
        std::make_unique<qv::runtime::EngineJob<AuthorizationResult, Allow, Reply>>(
            Allow{std::move(request)}, Reply(std::move(done), std::move(answered)), deadline),
        turn);
    return deadline;
  }

  qv::Expected<void, qv::pep::EngineRuntimeError> register_policy(std::string_view) override {
    return {};
  }

 private:
  std::unique_ptr<qv::runtime::EngineRuntime> runtime_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PEP_LISTEN UPSTREAM_LISTEN AUDIT_PATH\n", argv[0]);
    return 2;
  }
  auto sink = qv::pep::AuditSink::open_file(argv[3]);
  if (!sink) {
    std::fprintf(stderr, "cannot open audit file %s: %s\n", argv[3], sink.error().c_str());
    return 1;
  }
  auto runtime = qv::runtime::EngineRuntime::build();
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().c_str());
    return 1;
  }
  qv::pep::PepConfig config(argv[1], std::string("http://") + argv[2] + "/mcp", "bench-upstream");
  config.audit = std::move(sink).value();
  config.plain_http_upstream = true;
  auto ran = qv::pep::run(std::move(config),
                          std::make_shared<HandOffAllow>(std::move(runtime).value()));
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}
