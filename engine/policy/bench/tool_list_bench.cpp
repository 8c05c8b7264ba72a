// parse_tool_list on long annotation values: n distinct names, then the same n again (every
// second half piece is a repeat). The time per name should stay flat as n grows.
//   tool_list_bench [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>

#include <string>

#include "engine/policy/analysis.h"

namespace {

std::string tool_list_text(std::size_t n) {
  std::string text;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < n; ++i) text += " tool_" + std::to_string(i) + " ,";
  }
  return text;
}

void BM_ParseToolList(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string text = tool_list_text(n);
  for (auto _ : state) {
    auto names = qv::engine::policy::parse_tool_list(text);
    benchmark::DoNotOptimize(names);
    if (!names || names->size() != n) state.SkipWithError("unexpected name count");
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}

BENCHMARK(BM_ParseToolList)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

}  // namespace

BENCHMARK_MAIN();
