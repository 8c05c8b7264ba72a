#include "lineage/publisher.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "base/json_write.h"
#include "base/log.h"
#include "observability/ecs.h"

namespace {

using namespace qv::lineage;
using qv::log::Level;

// This file builds two test programs: one whose dispatcher takes debug texts as pieces, as the
// ECS output does, and one whose dispatcher takes whole texts only.
#ifdef QV_TEST_PIECED_DISPATCHER
constexpr bool kTakesPieces = true;
#else
constexpr bool kTakesPieces = false;
#endif

// What a dispatcher received, copied out of the borrowed event.
struct CapturedField {
  std::string name;
  std::string text;
  bool is_text = false;   // recorded as a plain text value
  bool is_debug = false;  // recorded as a debug text
  bool is_pieced = false;  // a debug text given as pieces; `text` is their whole text
};
struct CapturedEvent {
  Level level;
  std::string target;
  std::vector<CapturedField> fields;
  std::string ecs_line;  // the event as the ECS formatter writes it, at kNow

  const CapturedField* field(std::string_view name) const {
    for (const auto& f : fields) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
};

// 2023-11-14T22:13:20.987Z
constexpr qv::UtcTime kNow{1700000000, 987'000'000};
const qv::observability::EcsJsonFormatter kService{"quorvane-mcp", "0.1.0", {}, {}, {}};

// The one process-wide dispatcher of this test binary, with a filter the tests
// can change.
class CapturingSubscriber final : public qv::log::Subscriber {
 public:
  bool enabled(Level level, std::string_view target) const override {
    std::lock_guard lock(mu_);
    return level >= min_level_ && target != muted_target_;
  }
  void event(const qv::log::Event& ev) override {
    // A hook runs once, inside the record, before it is copied.
    if (auto hook = std::exchange(on_event_, nullptr)) hook();
    CapturedEvent c{ev.level, std::string(ev.target), {}, {}};
    qv::observability::format_ecs_event(kService, ev, kNow, c.ecs_line);
    for (const auto& f : ev.fields) {
      CapturedField cf{std::string(f.name), {}, false, false};
      if (auto* s = std::get_if<std::string_view>(&f.value)) {
        cf.text = std::string(*s);
        cf.is_text = true;
      } else if (auto* d = std::get_if<qv::log::DebugText>(&f.value)) {
        cf.text = qv::log::whole_text(*d);
        cf.is_debug = true;
        cf.is_pieced = !d->pieces.empty();
      }
      c.fields.push_back(std::move(cf));
    }
    std::lock_guard lock(mu_);
    events_.push_back(std::move(c));
  }
  int max_level() const override { return static_cast<int>(Level::Trace); }
  bool takes_pieced_text() const override { return kTakesPieces; }

  void reset(Level min_level, std::string muted_target = {}) {
    std::lock_guard lock(mu_);
    min_level_ = min_level;
    muted_target_ = std::move(muted_target);
    events_.clear();
    on_event_ = nullptr;
  }
  // Runs `hook` inside the next record (single-threaded tests only).
  void on_next_event(std::function<void()> hook) { on_event_ = std::move(hook); }
  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  Level min_level_ = Level::Info;
  std::string muted_target_;
  std::vector<CapturedEvent> events_;
  std::function<void()> on_event_;
};

CapturingSubscriber& subscriber() {
  static CapturingSubscriber* installed = [] {
    auto s = std::make_unique<CapturingSubscriber>();
    auto* raw = s.get();
    if (!qv::log::set_global_default(std::move(s))) std::abort();
    return raw;
  }();
  return *installed;
}

class LogPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override { subscriber().reset(Level::Info); }

  static ExecutionEvent scope_violation_event() {
    ExecutionEvent ev = new_execution_event(ExecutionEventType::ScopeViolationObserved, "exec-7",
                                            "Agent::\"child\"");
    auto& p = std::get<payload_index(ExecutionEventType::ScopeViolationObserved)>(ev.payload);
    p.parent_agent_id = qv::uuid_v4_bytes();
    p.attempted_scope.allowed_tools = {"delete"};
    p.parent_effective_scope.allowed_tools = {"read"};
    p.violations = {ScopeViolationKind::AllowedTools};
    p.reason = "tool \"delete\" not granted";
    ev.session_id = "sess";  // header fields stay in memory, never written
    return ev;
  }

  LogPublisher publisher_;
};

TEST_F(LogPublisherTest, OneEventIsOneInfoRecordWithFieldsInOrder) {
  ExecutionEvent ev = scope_violation_event();
  std::string payload;
  ASSERT_TRUE(serialize_event_payload(ev.payload, payload));

  EXPECT_EQ(publisher_.name(), "log");
  publisher_.publish(ev);

  auto events = subscriber().events();
  ASSERT_EQ(events.size(), 1u);
  const CapturedEvent& got = events[0];
  EXPECT_EQ(got.level, Level::Info);
  EXPECT_EQ(got.target, "execution_events");
  struct {
    const char* name;
    std::string text;
  } want[] = {{"message", "execution_event"},
              {"event_id", ev.event_id},
              {"event_type", "scope_violation_observed"},
              {"execution_id", "exec-7"},
              {"agent_id", "Agent::\"child\""},
              {"payload", payload}};
  ASSERT_EQ(got.fields.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got.fields[i].name, want[i].name);
    EXPECT_EQ(got.fields[i].text, want[i].text);
    // The message is a debug text; every other field is a plain text, the
    // payload included.
    EXPECT_EQ(got.fields[i].is_debug, i == 0);
    EXPECT_EQ(got.fields[i].is_text, i != 0);
  }
  EXPECT_EQ(payload.front(), '{');
  EXPECT_NE(payload.find(R"("violations":["allowed_tools"])"), std::string::npos);
  EXPECT_EQ(publisher_.published_count(), 1u);

  // As an ECS line the payload stays one JSON string among the labels.
  std::string payload_string;
  qv::json::write_string(payload_string, payload);
  EXPECT_EQ(got.ecs_line,
            R"({"@timestamp":"2023-11-14T22:13:20.987Z","log":{"level":"INFO",)"
            R"("logger":"execution_events"},"message":"execution_event",)"
            R"("service":{"name":"quorvane-mcp","version":"0.1.0"},"labels":{"event_id":")" +
                ev.event_id +
                R"(","event_type":"scope_violation_observed","execution_id":"exec-7",)"
                R"("agent_id":"Agent::\"child\"","payload":)" +
                payload_string + R"(},"ecs":{"version":"8.11"}})" + "\n");
}

TEST_F(LogPublisherTest, DisabledRecordsAreDroppedButCounted) {
  struct {
    const char* name;
    Level min_level;
    std::string muted_target;
  } filters[] = {
      {"level filter at WARN", Level::Warn, ""},
      {"level filter at ERROR", Level::Error, ""},
      {"INFO admitted but the target muted", Level::Info, "execution_events"},
  };
  for (const auto& f : filters) {
    SCOPED_TRACE(f.name);
    subscriber().reset(f.min_level, f.muted_target);
    const uint64_t before = publisher_.published_count();
    ExecutionEvent ev = scope_violation_event();
    publisher_.publish(ev);
    EXPECT_TRUE(publisher_.emit(ev));
    EXPECT_TRUE(subscriber().events().empty());
    EXPECT_EQ(publisher_.published_count(), before + 2);
  }
}

// An emitter may skip building an event exactly when publish() would write nothing; the
// count is the same either way.
TEST_F(LogPublisherTest, DropsEventsExactlyWhenTheRecordIsNotTaken) {
  struct {
    const char* name;
    Level min_level;
    std::string muted_target;
    bool drops;
  } filters[] = {
      {"INFO admitted", Level::Info, "", false},
      {"TRACE admitted", Level::Trace, "", false},
      {"another target muted", Level::Info, "qv_apdp::authz", false},
      {"level filter at WARN", Level::Warn, "", true},
      {"INFO admitted but the target muted", Level::Info, "execution_events", true},
  };
  for (const auto& f : filters) {
    SCOPED_TRACE(f.name);
    subscriber().reset(f.min_level, f.muted_target);
    EXPECT_EQ(publisher_.drops_events(), f.drops);
    const uint64_t before = publisher_.published_count();
    publisher_.publish(scope_violation_event());
    EXPECT_EQ(subscriber().events().size(), f.drops ? 0u : 1u);
    publisher_.dropped();
    EXPECT_EQ(publisher_.published_count(), before + 2);
  }
}

// Emitters leave the header fields unset for this publisher: its record never depends on them.
TEST_F(LogPublisherTest, RecordsDoNotReadHeaderFields) {
  EXPECT_FALSE(publisher_.reads_headers());
  ExecutionEvent bare = scope_violation_event();
  bare.session_id.reset();
  ExecutionEvent full = bare;
  full.parent_execution_id = "parent";
  full.root_execution_id = "root";
  full.session_id = "sess";
  full.tenant_id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  full.attributes = boost::json::object{{"source", "qv-apdp.authz"}};
  publisher_.publish(bare);
  publisher_.publish(full);
  auto events = subscriber().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].ecs_line, events[1].ecs_line);
}

// The payload of a record from parts (`got`) and of the record of the built event: the same
// text. A dispatcher that takes pieces gets it as pieces, written into the line from the
// payload; any other gets the plain text it always got.
void expect_same_payload(const CapturedEvent& got, const CapturedEvent& built) {
  const CapturedField* payload = got.field("payload");
  ASSERT_TRUE(payload && built.field("payload"));
  EXPECT_EQ(payload->text, built.field("payload")->text);
  EXPECT_TRUE(built.field("payload")->is_text);
  EXPECT_EQ(payload->is_pieced, kTakesPieces);
  EXPECT_EQ(payload->is_text, !kTakesPieces);
}

// A record written from an event's parts is the record written for the built event, for every
// kind the decision path writes that way, with texts that need escapes and absent fields.
TEST_F(LogPublisherTest, RecordsFromPartsEqualRecordsOfBuiltEvents) {
  const std::string odd = std::string("q\"uote \\ back\nline \x01 \u2603 </script> \t\r\b\f\x1f") +
                          std::string(1, '\0') + "\x7f\xff \\u0041 \\\"";
  const std::string large(70 * 1024, 'L');
  const std::vector<std::string> evaluated = {"p1", odd, "p3"};
  const std::vector<std::string_view> matched = {"p1", odd};
  const std::string refused = "refused: " + odd;
  const PolicyDecisionMadeView decisions[] = {
      {"Agent::\"a\"", "read", "mcp://s/read", "Allow"},
      {"Agent::\"a\"", "read", "mcp://s/read", "Deny", refused},
      {odd, odd, odd, "Allow", "ok", evaluated, matched, "p1", "trusted", odd, true, 7},
      {"p", "a", "r", "Deny", std::nullopt, evaluated, {}, std::nullopt, std::nullopt,
       std::nullopt, false, 0},
      {"p", large, large, "Allow", large},
  };
  const GovernanceEffectPayload effect{"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                                       "5f0c6e1a-3b2d-4c8e-9a7f-1d2e3f4a5b6c", "watch", odd};
  const GovernanceScopeAttenuatedPayload attenuated[] = {
      {"t", "a", "p", "rh", {"read", odd}, "narrowed " + odd},
      {"t", "a", "p", "rh", {}, "r"},
  };

  // Each case as its parts and the event built from them.
  struct Case {
    RecordParts parts;
    std::function<void(LogPublisher&, const RecordParts&)> from_parts;
    ExecutionEvent event;
  };
  std::vector<Case> cases;
  const std::string id = new_event_id();
  auto event_of = [&](ExecutionEventType type, ExecutionEventPayload payload) {
    ExecutionEvent ev = new_execution_event(type, "exec-1", odd);
    ev.event_id = id;
    ev.payload = std::move(payload);
    return ev;
  };
  for (const auto& d : decisions) {
    const auto type = ExecutionEventType::PolicyDecisionMade;
    cases.push_back({{type, id, "exec-1", odd},
                     [&d](LogPublisher& p, const RecordParts& parts) { p.publish_parts(parts, d); },
                     event_of(type, d.to_payload())});
  }
  for (auto type : {ExecutionEventType::AgentTrustRevokeRequested,
                    ExecutionEventType::GovernanceEscalationRaised,
                    ExecutionEventType::GovernancePolicyObserved}) {
    ExecutionEvent ev = build_governance_effect_event(type, "exec-1", odd, effect);
    ev.event_id = id;
    cases.push_back(
        {{type, id, "exec-1", odd},
         [&effect](LogPublisher& p, const RecordParts& parts) { p.publish_parts(parts, effect); },
         std::move(ev)});
  }
  for (const auto& a : attenuated) {
    ExecutionEvent ev = build_scope_attenuated_event("exec-1", odd, a);
    ev.event_id = id;
    cases.push_back(
        {{ExecutionEventType::GovernanceScopeAttenuated, id, "exec-1", odd},
         [&a](LogPublisher& p, const RecordParts& parts) { p.publish_parts(parts, a); },
         std::move(ev)});
  }

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    EXPECT_EQ(c.event.event_type, c.parts.type);
    publisher_.publish(c.event);
    c.from_parts(publisher_, c.parts);
    auto events = subscriber().events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].ecs_line, events[0].ecs_line);
    expect_same_payload(events[1], events[0]);
    subscriber().reset(Level::Info);
  }

  // A prepared record is written later as the same record, with an id of its own.
  for (const auto& d : decisions) {
    const auto type = ExecutionEventType::PolicyDecisionMade;
    const PreparedRecord prepared = publisher_.prepare(type, "exec-1", odd, d);
    EXPECT_EQ(prepared.payload_escaped, kTakesPieces);
    ExecutionEvent ev = event_of(type, d.to_payload());
    ev.event_id = std::string(prepared.event_id.view());
    EXPECT_NE(prepared.event_id.view(), id);
    publisher_.publish(ev);
    publisher_.publish_prepared(prepared);
    auto events = subscriber().events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].ecs_line, events[0].ecs_line);
    expect_same_payload(events[1], events[0]);
    subscriber().reset(Level::Info);
  }
  // Records from parts are counted, and dropped like any other when not taken.
  const uint64_t before = publisher_.published_count();
  subscriber().reset(Level::Warn);
  publisher_.publish_parts(cases[0].parts, decisions[0]);
  publisher_.publish_prepared(publisher_.prepare(ExecutionEventType::PolicyDecisionMade, "e",
                                                 "a", decisions[0]));
  EXPECT_TRUE(subscriber().events().empty());
  EXPECT_EQ(publisher_.published_count(), before + 2);
}

// Records prepared at once, more of them than the thread keeps texts for, each keep their own
// payload until they are written, in any order; so does one prepared after a large one.
TEST_F(LogPublisherTest, PreparedRecordsHeldAtOnceKeepTheirOwnPayloads) {
  const auto type = ExecutionEventType::PolicyDecisionMade;
  const std::string large(100 * 1024, 'x');
  const std::vector<std::string> reasons = {"first", large,   "third \"q\"", "",
                                            "fifth", "sixth", "after"};
  auto view = [](const std::string& reason) {
    return PolicyDecisionMadeView{"Agent::\"a\"", "read", "r", "Deny", reason};
  };
  std::vector<PreparedRecord> held;
  for (size_t i = 0; i + 1 < reasons.size(); ++i) {
    held.push_back(publisher_.prepare(type, "e", "a", view(reasons[i])));
  }
  for (size_t i = held.size(); i > 0; --i) publisher_.publish_prepared(held[i - 1]);
  held.clear();
  publisher_.publish_prepared(publisher_.prepare(type, "e", "a", view(reasons.back())));
  const auto prepared = subscriber().events();
  ASSERT_EQ(prepared.size(), reasons.size());

  for (size_t i = 0; i < reasons.size(); ++i) {
    SCOPED_TRACE(i);
    ExecutionEvent ev = new_execution_event(type, "e", "a");
    ev.payload = view(reasons[i]).to_payload();
    publisher_.publish(ev);
    // Written in reverse, but for the last.
    const size_t at = i + 1 < reasons.size() ? reasons.size() - 2 - i : i;
    expect_same_payload(prepared[at], subscriber().events().back());
  }
}

// The payload text is built in a buffer each thread reuses: a large payload, a record
// published from inside another one, and the records after them are each written whole.
TEST_F(LogPublisherTest, PayloadBufferReuseKeepsEveryRecordWhole) {
  auto decision = [](std::string reason) {
    ExecutionEvent ev =
        build_policy_decision_event("e", "a", "Agent::\"a\"", "read", "mcp://s/read", "Deny");
    std::get<PolicyDecisionMadePayload>(ev.payload).reason = std::move(reason);
    return ev;
  };
  auto expected = [](std::string_view reason) {
    std::string out = R"({"principal":"Agent::\"a\"","action":"read","resource":"mcp://s/read",)"
                      R"("decision":"Deny","reason":)";
    qv::json::write_string(out, reason);
    out.push_back('}');
    return out;
  };
  const std::string large(200 * 1024, 'x');
  const std::string escaped(1000, '"');
  const std::vector<std::string> reasons = {"short", large, "after large", escaped, ""};
  for (const auto& reason : reasons) publisher_.publish(decision(reason));

  // A subscriber that publishes while the outer record is being written.
  subscriber().on_next_event([&] { publisher_.publish(decision("inner")); });
  publisher_.publish(decision("outer"));
  publisher_.publish(decision("last"));

  auto events = subscriber().events();
  const std::vector<std::string> want = {"short", large,   "after large", escaped,
                                         "",      "inner", "outer",       "last"};
  ASSERT_EQ(events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(events[i].field("payload"));
    EXPECT_EQ(events[i].field("payload")->text, expected(want[i]));
  }
}

TEST_F(LogPublisherTest, EmitWritesAndSucceedsForEveryKind) {
  LineagePublisher& lineage = publisher_;
  for (size_t code = 0; code < kExecutionEventTypeCount; ++code) {
    auto type = static_cast<ExecutionEventType>(code);
    ExecutionEvent ev = new_execution_event(type, "e", "a");
    EXPECT_TRUE(lineage.emit(ev)) << code;
  }
  auto events = subscriber().events();
  ASSERT_EQ(events.size(), kExecutionEventTypeCount);
  for (size_t code = 0; code < kExecutionEventTypeCount; ++code) {
    const auto* type = events[code].field("event_type");
    const auto* payload = events[code].field("payload");
    ASSERT_TRUE(type && payload);
    EXPECT_EQ(type->text, fmt_event_type(static_cast<ExecutionEventType>(code)));
    EXPECT_EQ(payload->text.front(), '{') << code;
    EXPECT_EQ(payload->text.back(), '}') << code;
  }
  EXPECT_EQ(publisher_.published_count(), kExecutionEventTypeCount);
}

TEST_F(LogPublisherTest, UnserialisablePayloadIsWrittenEmpty) {
  ExecutionEvent ev = new_execution_event(ExecutionEventType::AgentSpawnObserved, "e", "a");
  std::get<payload_index(ExecutionEventType::AgentSpawnObserved)>(ev.payload).granted_scope =
      GrantedScope{.deadline = qv::UtcTime{253402300800, 0}};  // year 10000
  EXPECT_TRUE(publisher_.emit(ev));
  auto events = subscriber().events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].field("payload"));
  EXPECT_EQ(events[0].field("payload")->text, "");
  EXPECT_EQ(events[0].field("event_type")->text, "agent_spawn_observed");
  EXPECT_EQ(publisher_.published_count(), 1u);
}

TEST_F(LogPublisherTest, ConcurrentPublishesAreEachWrittenWholeAndCounted) {
  constexpr int kPerThread = 200;
  auto worker = [this](const char* execution_id) {
    for (int i = 0; i < kPerThread; ++i) {
      ExecutionEvent ev = build_policy_decision_event(execution_id, "agent", "Agent::\"a\"", "read",
                                                      "mcp://s/read", "Allow");
      publisher_.publish(ev);
    }
  };
  std::thread a(worker, "exec-a");
  std::thread b(worker, "exec-b");
  a.join();
  b.join();

  EXPECT_EQ(publisher_.published_count(), 2u * kPerThread);
  auto events = subscriber().events();
  ASSERT_EQ(events.size(), 2u * kPerThread);
  std::set<std::string> ids;
  int per_execution[2] = {0, 0};
  for (const auto& ev : events) {
    ASSERT_EQ(ev.fields.size(), 6u);
    ids.insert(ev.field("event_id")->text);
    const std::string& exec = ev.field("execution_id")->text;
    per_execution[exec == "exec-b"] += 1;
    EXPECT_EQ(ev.field("payload")->text,
              R"({"principal":"Agent::\"a\"","action":"read","resource":"mcp://s/read",)"
              R"("decision":"Allow"})");
  }
  EXPECT_EQ(ids.size(), 2u * kPerThread);
  EXPECT_EQ(per_execution[0], kPerThread);
  EXPECT_EQ(per_execution[1], kPerThread);
}

}  // namespace
