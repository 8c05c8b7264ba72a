// Reading and writing speed for request bodies: a typical 1 KiB tools/call and a ~1 MiB body.
#include "base/json_read.h"
#include "base/json_write.h"

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

namespace {

std::string tools_call_body() {
  return R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"search_documents",)"
         R"("arguments":{"query":"quarterly revenue report for the northern region, 2025",)"
         R"("filters":{"department":"finance","tags":["revenue","quarterly","north"],)"
         R"("created_after":"2025-01-01T00:00:00Z","max_results":25,"include_archived":false},)"
         R"("options":{"highlight":true,"language":"en","score_threshold":0.75,)"
         R"("fields":["title","summary","owner","updated_at"]},)"
         R"("note":"Caf\u00e9 \"quoted\" text with an escape\nand a second line"},)"
         R"("_meta":{"progressToken":"a1b2c3d4-e5f6-4789-8abc-def012345678",)"
         R"("trace":{"span_id":"00f067aa0ba902b7","trace_id":"4bf92f3577b34da6a3ce929d0e0e4736"}}},)"
         R"("extra":{"client":"bench","version":"1.2.3","features":["a","b","c","d","e"],)"
         R"("limits":{"cpu":0.5,"memory":536870912,"timeout_ms":30000},)"
         R"("labels":{"team":"platform","env":"staging","region":"eu-west-1","tier":"gold"},)"
         R"("request_origin":"https://client.example.com/workspace/dashboard?tab=reports"}})";
}

std::string large_body() {
  std::string body = R"({"jsonrpc":"2.0","id":"big","method":"tools/call","params":{"name":"bulk",)"
                     R"("arguments":{"rows":[)";
  for (int i = 0; body.size() < (1u << 20); ++i) {
    if (i > 0) body += ',';
    body += R"({"id":)" + std::to_string(i) + R"(,"name":"row name number )" + std::to_string(i) +
            R"(","score":)" + std::to_string(i * 0.37) +
            R"(,"active":true,"tags":["alpha","beta","gamma"],"note":null})";
  }
  body += "]}}}";
  return body;
}

// ~1 MiB of rows whose texts are mostly raw multi-byte UTF-8 (2-, 3- and 4-byte characters),
// for the reader's UTF-8 check.
std::string large_utf8_body() {
  std::string body = R"({"jsonrpc":"2.0","id":"big","method":"tools/call","params":{"name":"bulk",)"
                     R"("arguments":{"rows":[)";
  for (int i = 0; body.size() < (1u << 20); ++i) {
    if (i > 0) body += ',';
    body += R"({"id":)" + std::to_string(i) + R"(,"name":"Zürich – Straße № )" + std::to_string(i) +
            R"(","note":"東京の四半期報告書 — ünïcödé 😀🚀","tags":["ελληνικά","русский"]})";
  }
  body += "]}}}";
  return body;
}

const std::string& body_for(int which) {
  static const std::string small = tools_call_body();
  static const std::string large = large_body();
  static const std::string large_utf8 = large_utf8_body();
  return which == 0 ? small : which == 1 ? large : large_utf8;
}

void BM_Read(benchmark::State& state) {
  const std::string& body = body_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = qv::json::read(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetLabel(std::to_string(body.size()) + " bytes");
}

// The same into a per-read arena, as a caller that drops the value soon can do.
void BM_ReadArena(benchmark::State& state) {
  const std::string& body = body_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    boost::json::monotonic_resource arena;
    auto v = qv::json::read(body, {}, &arena);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The same with a growth check that always lets the tree grow, as a large call's reading asks
// one: what the asks cost, and how many a read makes.
class AlwaysRoom final : public qv::json::TreeGrowth {
 public:
  bool may_grow(size_t) noexcept override {
    ++asks;
    return true;
  }
  size_t asks = 0;
};

void BM_ReadGrowth(benchmark::State& state) {
  const std::string& body = body_for(static_cast<int>(state.range(0)));
  AlwaysRoom growth;
  qv::json::ReadOptions options;
  options.growth = &growth;
  for (auto _ : state) {
    auto v = qv::json::read(body, options);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["asks"] = benchmark::Counter(static_cast<double>(growth.asks) /
                                              static_cast<double>(state.iterations()));
}

// Boost.JSON's own parser on the same bodies, for scale.
void BM_BoostParse(benchmark::State& state) {
  const std::string& body = body_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = boost::json::parse(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ReadStrict(benchmark::State& state) {
  const std::string& body = body_for(static_cast<int>(state.range(0)));
  qv::json::ReadOptions strict;
  strict.reject_duplicate_keys = true;
  for (auto _ : state) {
    auto v = qv::json::read(body, strict);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The repeated-name check alone (no value built), as the governed-call body check does.
void BM_CheckStrict(benchmark::State& state) {
  const std::string& body = body_for(static_cast<int>(state.range(0)));
  qv::json::ReadOptions strict;
  strict.reject_duplicate_keys = true;
  for (auto _ : state) {
    qv::json::Reader r(body, strict);
    bool ok = r.check_value() && r.finish();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_Skip(benchmark::State& state) {
  const std::string& body = body_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    qv::json::Reader r(body);
    bool ok = r.skip_value() && r.finish();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_Write(benchmark::State& state) {
  const std::string& body = body_for(static_cast<int>(state.range(0)));
  const boost::json::value v = std::get<boost::json::value>(qv::json::read(body));
  const size_t size = qv::json::to_string(v).size();
  std::string out;
  for (auto _ : state) {
    out.clear();
    qv::json::write(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

// Argument 0: the 1 KiB tools/call body; 1: the ~1 MiB body; 2: the ~1 MiB body of non-ASCII
// texts (read only).
BENCHMARK(BM_Read)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ReadGrowth)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ReadArena)->Arg(0)->Arg(1);
BENCHMARK(BM_BoostParse)->Arg(0)->Arg(1);
BENCHMARK(BM_ReadStrict)->Arg(0)->Arg(1);
BENCHMARK(BM_CheckStrict)->Arg(0)->Arg(1);
BENCHMARK(BM_Skip)->Arg(0)->Arg(1);
BENCHMARK(BM_Write)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
