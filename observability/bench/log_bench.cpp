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
  static const bool installed = [] {
    auto filter = qv::log::LevelFilter::parse("info").value();
    return qv::log::set_global_default(std::make_unique<qv::log::FmtSubscriber>(
        std::move(filter), std::make_unique<qv::observability::EcsEventFormatter>(service()),
        open("/dev/null", O_WRONLY | O_CLOEXEC)));
  }();
  (void)installed;
}

void BM_FilteredOutEvent(benchmark::State& state) {
  install_once();
  int64_t n = 0;
  for (auto _ : state) {
    QV_LOG(Level::Debug, "qv_apdp::authz", {"message", DebugText{"not written"}}, {"n", n});
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_FilteredOutEvent);

void BM_FormatEcsLine(benchmark::State& state) {
  const auto f = service();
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
    qv::observability::format_ecs_event(f, ev, buf);
    benchmark::DoNotOptimize(buf.data());
    buf.clear();
  }
}
BENCHMARK(BM_FormatEcsLine);

void BM_LogEcsLineToDevNull(benchmark::State& state) {
  install_once();
  for (auto _ : state) {
    QV_LOG(Level::Info, "quorvane_audit", {"message", DebugText{"authorization decision"}},
           {"event_category", "authorization"}, {"decision", "Allow"}, {"latency_ms", 3.25});
  }
}
BENCHMARK(BM_LogEcsLineToDevNull);

}  // namespace

BENCHMARK_MAIN();
