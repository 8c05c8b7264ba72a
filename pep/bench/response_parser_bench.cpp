// Reading speed of the upstream response reader: a large head arriving in reads of various
// sizes (a trickling upstream must not cost time quadratic in the head's size) and a chunked
// body of 1 MiB in socket-sized reads.
#include "pep/upstream/response_parser.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace {

using qv::pep::ResponseParser;
using Step = ResponseParser::Step;

std::string large_head(size_t size) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  while (head.size() + 80 < size) head += "X-Field: " + std::string(60, 'v') + "\r\n";
  return head + "Content-Length: 0\r\n\r\n";
}

// Offers the head the way a socket reader does, `read` more bytes each time.
void BM_HeadInReads(benchmark::State& state) {
  const std::string head = large_head(64 * 1024);
  const size_t read = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    ResponseParser p;
    std::string_view data;
    Step s = Step::More;
    for (size_t have = 0; s == Step::More;) {
      have = std::min(head.size(), have + read);
      std::string_view in = std::string_view(head).substr(0, have);
      s = p.next(in, data);
    }
    if (s != Step::Head) state.SkipWithError("the head was not read");
    benchmark::DoNotOptimize(p.status());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_HeadInReads)
    ->Arg(1)
    ->Arg(16)
    ->Arg(1460)
    ->Arg(64 * 1024)
    ->Unit(benchmark::kMicrosecond);

void BM_ChunkedBody(benchmark::State& state) {
  std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(4000, 'd');
  size_t body = 0;
  while (body < (1u << 20)) {
    response += "fa0;ext=1\r\n" + chunk + "\r\n";
    body += chunk.size();
  }
  response += "0\r\nX-Trailer: t\r\n\r\n";
  const size_t read = 16 * 1024;
  for (auto _ : state) {
    ResponseParser p;
    std::string pending;
    size_t got = 0;
    Step s = Step::More;
    for (size_t off = 0; s != Step::Done && s != Step::Error && off < response.size();
         off += read) {
      pending.append(std::string_view(response).substr(off, read));
      std::string_view in = pending, data;
      while ((s = p.next(in, data)) == Step::Head || s == Step::Data) {
        if (s == Step::Data) got += data.size();
      }
      pending.assign(in);
    }
    if (s != Step::Done || got != body) state.SkipWithError("the body was not read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * response.size()));
}
BENCHMARK(BM_ChunkedBody)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
