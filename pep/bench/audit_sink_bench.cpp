// What one audit record costs a writer of a regular audit file while other threads write too:
// the lock-free path (one write(2) per record, no lock of ours) beside the same file once a
// failed write has switched it to the lock for good; and both again with a stand-in for write(2)
// that takes the bytes and does nothing, which leaves the sink's own cost (its counting or its
// lock) without the kernel's. The file lives in a directory of the benchmark's own under $TMPDIR
// (else /tmp) and is emptied before each run and removed after it.
#include "pep/mcp/audit.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace {

using qv::pep::AuditSink;

// About the size of a governed call's record.
const std::string kRecord =
    R"({"timestamp":"2026-12-10T16:05:09.120+00:00","json_rpc_request_id":"1",)"
    R"("principal":"Agent::\"unattributed\"","mcp_method":"tools/call",)"
    R"("tool":"echo","upstream":"bench","decision":"permit","reason":"",)"
    R"("authorization_latency_us":42})";

const std::string& bench_dir() {
  struct Dir {
    std::string path;
    Dir() {
      const char* tmp = std::getenv("TMPDIR");
      path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qv_audit_bench_XXXXXX";
      if (::mkdtemp(path.data()) == nullptr) std::abort();
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir;
  return dir.path;
}

std::shared_ptr<AuditSink> g_sink;

enum class Path { LockFree, UnderTheLock };
enum class Write { File, Nothing };

void run(benchmark::State& state, Path path, Write how) {
  const std::string file = bench_dir() + "/audit.jsonl";
  if (state.thread_index() == 0) {
    std::filesystem::remove(file);
    AuditSink::WriteFn write;
    if (path == Path::UnderTheLock || how == Write::Nothing) {
      // Under the lock, the first write fails, which switches the sink to the lock for good.
      auto failed = std::make_shared<std::atomic<bool>>(path == Path::LockFree);
      write = [failed, how](int fd, const char* data, size_t size) -> ssize_t {
        // Read first: an exchange on every write would make the stand-in contend of its own.
        if (!failed->load(std::memory_order_relaxed) && !failed->exchange(true)) {
          errno = EIO;
          return -1;
        }
        return how == Write::File ? ::write(fd, data, size) : static_cast<ssize_t>(size);
      };
    }
    g_sink = AuditSink::open_file(file, std::move(write)).value();
    if (path == Path::UnderTheLock) g_sink->write("{}");
  }
  for (auto _ : state) g_sink->write(kRecord);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_sink.reset();
    std::filesystem::remove(file);
  }
}

void BM_LockFree(benchmark::State& state) {
  run(state, Path::LockFree, Write::File);
}
void BM_UnderTheLock(benchmark::State& state) {
  run(state, Path::UnderTheLock, Write::File);
}
void BM_LockFreeNoWrite(benchmark::State& state) {
  run(state, Path::LockFree, Write::Nothing);
}
void BM_UnderTheLockNoWrite(benchmark::State& state) {
  run(state, Path::UnderTheLock, Write::Nothing);
}

BENCHMARK(BM_LockFree)->ThreadRange(1, 8)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_UnderTheLock)->ThreadRange(1, 8)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_LockFreeNoWrite)->ThreadRange(1, 8)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_UnderTheLockNoWrite)->ThreadRange(1, 8)->UseRealTime()->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
