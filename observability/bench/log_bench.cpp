/*
 * Times the logging path with Google Benchmark in four cases: an event the level filter discards,
 * the ECS formatter writing a typical audit line, the same formatter writing a line whose payload
 * label is quote-heavy JSON, and a full log call through the process dispatcher to /dev/null. The
 * two dispatcher benchmarks first call install_once, which installs the dispatcher a single time
 * for the whole process. The two formatter benchmarks build their own formatter and never use the
 * dispatcher. Every case uses the same service values, so the lines differ only in their events.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <memory>

#include "base/log.h"
#include "base/log_filter.h"
#include "base/log_fmt.h"
#include "observability/ecs.h"

namespace {

using qv::log::DebugText;
using qv::log::Level;

qv::observability::EcsJsonFormatter service() {
  return {"quorvane-mcp", "0.1.0", "prod", "host-1", "10.0.0.7"};
}

// The process dispatcher: filter "info", ECS lines to /dev/null.
void install_once() {
  // A function-local static runs its initialiser once, even when several benchmarks call
  // install_once. The result is kept only to give the static something to hold.
  static const bool installed = [] {
    auto filter = qv::log::LevelFilter::parse("info").value();
    return qv::log::set_global_default(std::make_unique<qv::log::FmtSubscriber>(
        std::move(filter), std::make_unique<qv::observability::EcsEventFormatter>(service()),
        open("/dev/null", O_WRONLY | O_CLOEXEC)));
  }();
  (void)installed;
}

// The event is Debug, below the installed "info" filter, so each iteration times a log call that
// writes nothing. DoNotOptimize on the counter keeps the loop from being removed.
void BM_FilteredOutEvent(benchmark::State& state) {
  install_once();
  int64_t n = 0;
  for (auto _ : state) {
    QV_LOG(Level::Debug, "qv_apdp::authz", {"message", DebugText{"not written"}}, {"n", n});
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_FilteredOutEvent);

// The line as the output layer's formatter writes it (the service members made once).
void BM_FormatEcsLine(benchmark::State& state) {
  const qv::observability::EcsEventFormatter formatter(service());
  // clear keeps the string's capacity, so after the first iteration the buffer's storage is reused
  // and allocation stays out of the timing.
  std::string buf;
  const qv::log::Field fields[] = {{"message", DebugText{"authorization decision"}},
                                   {"event_category", "authorization"},
                                   {"event_action", "tools/call"},
                                   {"event_outcome", "success"},
                                   {"principal", "Agent::\"a-1\""},
                                   {"decision", "Allow"},
                                   {"latency_ms", 3.25},
                                   {"policies", uint64_t{4}}};
  const qv::log::Event ev{Level::Info, "quorvane_audit", fields};
  for (auto _ : state) {
    formatter.format(ev, buf);
    benchmark::DoNotOptimize(buf.data());
    buf.clear();
  }
}
BENCHMARK(BM_FormatEcsLine);

// A lineage-shaped line: its payload label is a JSON text, dense with quotes to escape.
void BM_FormatEcsLineJsonPayload(benchmark::State& state) {
  const qv::observability::EcsEventFormatter formatter(service());
  std::string buf;
  // The adjacent raw literals join into one static string, and they keep each backslash-quote
  // pair, so the formatter must escape both backslashes and quotes.
  const std::string_view payload =
      R"({"principal":"Agent::\"5f0c6e1a-3b2d-4c8e-9a7f-1d2e3f4a5b6c\"","action":"read_file",)"
      R"("resource":"mcp://files/read_file","decision":"Allow","reason":"Policy evaluation )"
      R"(completed","policies_evaluated":["policy-0","policy-6","policy-1","policy-2",)"
      R"("policy-3","policy-4","policy-5","policy-7","policy-8","policy-9"],)"
      R"("policies_matched":["policy-0"],"determining_policy":"policy-0","evaluation_ms":0})";
  const qv::log::Field fields[] = {{"message", DebugText{"execution_event"}},
                                   {"event_id", "evt_af887aed-94c0-4d52-82db-4fd2730bed66"},
                                   {"event_type", "policy_decision_made"},
                                   {"execution_id", "exec-bench"},
                                   {"agent_id", "5f0c6e1a-3b2d-4c8e-9a7f-1d2e3f4a5b6c"},
                                   {"payload", payload}};
  const qv::log::Event ev{Level::Info, "execution_events", fields};
  for (auto _ : state) {
    formatter.format(ev, buf);
    benchmark::DoNotOptimize(buf.data());
    buf.clear();
  }
}
BENCHMARK(BM_FormatEcsLineJsonPayload);

// Unlike BM_FilteredOutEvent, this Info event passes the filter, so each iteration also includes
// the formatting and the write to /dev/null.
void BM_LogEcsLineToDevNull(benchmark::State& state) {
  install_once();
  for (auto _ : state) {
    QV_LOG(Level::Info, "quorvane_audit", {"message", DebugText{"authorization decision"}},
           {"event_category", "authorization"}, {"decision", "Allow"}, {"latency_ms", 3.25});
  }
}
BENCHMARK(BM_LogEcsLineToDevNull);

}  // namespace

// BENCHMARK_MAIN supplies main, which reads the benchmark flags and runs every registered
// benchmark.
BENCHMARK_MAIN();
