/*
 * Builds each test's authorization service over fresh in-memory repositories and reads back what a
 * decision produced. SetUp calls make, which also drops the construction log lines. A test can
 * call make again to rebuild with other optional components, which replaces both service_ and
 * publisher_. decide drains old log events and lineage events before evaluating, so anything
 * captured afterwards belongs to that one decision. Log checks need logs() first: it snapshots the
 * capture into last_logs_, and lines and find_log only ever search that snapshot.
 */
#pragma once
// A service with a capturing lineage publisher, the process's capturing log dispatcher, and
// helpers that register policy texts and build requests shaped as the enforcement point sends
// them.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "base/json_write.h"
#include "engine/authz/service.h"
#include "engine/storage/factory.h"
#include "engine/tests/log_capture.h"

namespace qv::engine::authz::testing {

using engine::testing::CapturedEvent;

// Appends every published event under a mutex, so events published from any thread are recorded.
// take hands back everything collected since the previous take and leaves the list empty.
class CapturePublisher final : public lineage::LineagePublisher {
 public:
  void publish(const lineage::ExecutionEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::string_view name() const override { return "capture"; }
  // std::exchange swaps in an empty vector, so no event is returned twice and none is lost between
  // two takes.
  std::vector<lineage::ExecutionEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<lineage::ExecutionEvent> events_;
};

// A declared intent with a fixed justification and one expected action.
inline IntentDeclaration intent(std::string objective, IntentCategory category, RiskLevel risk) {
  IntentDeclaration i;
  i.objective = std::move(objective);
  i.category = std::move(category);
  i.risk_level = risk;
  i.justification = "needed";
  // The single expected action matches call()'s default tool, so an intent built here is aligned
  // with call(). Setting expected_actions to another action, as IntentVerdicts does, produces the
  // alignment warning instead.
  i.expected_actions = {"read_file"};
  return i;
}

inline constexpr std::string_view kAgent = "5f0c6e1a-3b2d-4c8e-9a7f-1d2e3f4a5b6c";
inline constexpr std::string_view kTenant = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// The principal in Cedar entity form, Agent::"<kAgent>". The service reads kAgent back out of it
// as the agent id on lineage events.
inline const std::string kPrincipal = "Agent::\"" + std::string(kAgent) + "\"";

// Derives the name from the id, so a policy "allow-all" appears in policy_results as "allow-all
// name". The policy is always active.
inline Policy make_policy(std::string id, std::string code) {
  Policy p;
  p.id = std::move(id);
  p.name = p.id + " name";
  p.code = std::move(code);
  p.active = true;
  return p;
}

// A governed call as the enforcement point builds it.
inline AuthorizationRequest call(std::string tool = "read_file") {
  AuthorizationRequest r;
  r.principal = kPrincipal;
  r.action = tool;
  r.resource = "mcp://files/" + tool;
  boost::json::object mcp;
  mcp["server"] = "files";
  mcp["tool"] = tool;
  mcp["arg_keys"] = boost::json::array{"path"};
  boost::json::object ctx;
  ctx["mcp"] = std::move(mcp);
  ctx["tenant_id"] = kTenant;
  r.context = std::move(ctx);
  r.request_id = "req-1";
  r.execution_id = "exec-1";
  return r;
}

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override { make(OptionalComponents{}); }

  void make(OptionalComponents components) {
    // The log capture is process-wide and owned elsewhere, so only a pointer is kept.
    capture_ = &engine::testing::log_capture();
    publisher_ = std::make_shared<CapturePublisher>();
    auto built = AuthorizationService::with_components(storage::create_in_memory_repositories(),
                                                       publisher_, std::move(components));
    // In a void helper, a failed ASSERT ends only this helper and leaves service_ unset. The
    // calling test goes on unless it checks for a fatal failure.
    ASSERT_TRUE(built.has_value());
    service_ = built.value();
    // Discards the construction lines, so a test's first logs() starts with its own actions.
    capture_->take();
  }

  void add(std::string id, std::string code) {
    auto r = service_->add_policy(make_policy(std::move(id), std::move(code)));
    // gtest evaluates the streamed message only when the assertion fails, so error() is read only
    // when r holds an error.
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  AuthorizationResponse decide(const AuthorizationRequest& request) {
    // Both drains must come before the call. Otherwise logs and events from add or an earlier
    // decision would mix with this one's.
    capture_->take();
    publisher_->take();
    auto r = service_->evaluate_request(request);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      // A default response lets the test continue, so its later expectations fail one by one
      // instead of reading a missing value.
      return {};
    }
    return std::move(r).value();
  }

  // The log events of the given targets, as "LEVEL target: message".
  std::vector<std::string> lines(std::initializer_list<std::string_view> targets) {
    // The text is the level name, a space and the message, for example "INFO Removed policy: p1".
    // Targets serve only as a filter, and lines keep capture order. A target listed twice yields
    // each of its lines twice.
    std::vector<std::string> out;
    for (const auto& e : last_logs_) {
      for (auto t : targets) {
        if (e.target == t) out.push_back(std::string(log::fmt_level(e.level)) + " " + e.message());
      }
    }
    return out;
  }
  std::vector<CapturedEvent> logs() {
    // Drains the capture and keeps the copy, so find_log and lines keep working on it until the
    // next call.
    last_logs_ = capture_->take();
    return last_logs_;
  }
  // Returns the first event whose message matches exactly. The pointer points into last_logs_, so
  // it is invalidated by the next logs().
  const CapturedEvent* find_log(std::string_view message) const {
    for (const auto& e : last_logs_) {
      if (e.message() == message) return &e;
    }
    return nullptr;
  }

  engine::testing::CaptureSubscriber* capture_ = nullptr;
  std::shared_ptr<CapturePublisher> publisher_;
  std::shared_ptr<AuthorizationService> service_;
  std::vector<CapturedEvent> last_logs_;
};

// The details as compact JSON with every "evaluation_time_ms" set to 0, so that texts compare
// exactly whatever the clock measured.
inline std::string stable_details(const boost::json::object& details) {
  // Works on a copy, so the caller's response keeps its measured times. Only keys that are present
  // are zeroed: the top-level time and each policy_results entry's.
  boost::json::value copy = details;
  auto& o = copy.get_object();
  if (auto* t = o.if_contains("evaluation_time_ms")) *t = 0;
  if (auto* results = o.if_contains("policy_results")) {
    for (auto& r : results->get_array()) r.get_object()["evaluation_time_ms"] = 0;
  }
  return json::to_string(copy);
}

}  // namespace qv::engine::authz::testing
