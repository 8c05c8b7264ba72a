// What one governed call with a large arguments object holds in memory while in flight (not a
// test). Every allocation of the process is counted; the call goes through the steps the
// enforcement point and the engine handle take (the JSON-RPC reading, the checks with the strict
// duplicate-key reading, the request for the engine, its mapping and the engine's decision with
// the example policies), holding what each step keeps, as the call does. Prints the peak of the
// bytes allocated above the level before the body arrived, per step and in all, as a multiple of
// the body's size: once the way the call goes now (the parsed arguments released once the
// engine's request holds them, the context moved into the engine's request), and once with the
// copies the call used to make (the blocking form of the engine call, which maps from a copy).
//
//   large_call_memory [keys, default 70000]
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <string>

#include "engine/authz/service.h"
#include "pep/authz_request.h"
#include "pep/mcp_route.h"
#include "runtime/quorvane_runtime.h"
#include "runtime/mapping.h"

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void note_alloc(void* p) {
  if (p == nullptr) return;
  const long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p != nullptr) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) {
  return ::operator new(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  void* p = nullptr;
  if (posix_memalign(&p, static_cast<std::size_t>(a), n == 0 ? 1 : n) != 0) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return ::operator new(n, a);
}
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  ::operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  ::operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  ::operator delete(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  ::operator delete(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  ::operator delete(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  ::operator delete(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  ::operator delete(p);
}

namespace qv {
namespace {

std::string large_body(int keys) {
  std::string args;
  args.reserve(static_cast<size_t>(keys) * 28);
  char member[64];
  for (int i = 0; i < keys; ++i) {
    std::snprintf(member, sizeof member, "%s\"k%07d\":\"vvvvvvvvvvvvv\"", i ? "," : "", i);
    args += member;
  }
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{)" +
         args + "}}}";
}

struct Step {
  const char* name;
  long long peak;  // the most allocated during the step
  long long held;  // what stays allocated after it
};

// Runs one call; returns, for each step in order, the peak of the bytes allocated above the
// level before the body came.
std::vector<Step> one_call(runtime::QuorvaneRuntime& rt, int keys, bool copies) {
  std::vector<Step> steps;
  const long long base = g_live.load();
  auto step = [&](const char* name) {
    steps.push_back({name, g_peak.load() - base, g_live.load() - base});
    g_peak.store(g_live.load());
  };
  std::string text = large_body(keys);
  text.shrink_to_fit();  // as a connection holds it: its exact size
  auto body = std::make_shared<const std::string>(std::move(text));
  g_peak.store(g_live.load());
  step("body received");
  auto parsed = pep::read_jsonrpc_request(*body);
  auto& request = parsed.value();
  step("JSON-RPC reading");
  pep::HeaderMap headers;
  headers.add("mcp-protocol-version", "2026-07-28");
  headers.add("mcp-method", "tools/call");
  headers.add("mcp-name", "echo");
  if (pep::check_governed_call(headers, *body, request)) std::abort();
  step("checks (strict reading)");
  pep::IdentityHeaders identity = pep::read_identity_headers(headers);
  auto authz = pep::build_authorization_request(request, "echo", "bench", identity);
  if (!copies) request.params.as_object().erase("arguments");
  step("request for the engine");
  // The engine job: mapping, decision, and the reduction to what the enforcement point reads.
  pep::AuthorizationResult result;
  if (copies) {
    result = rt.authorize(authz);
  } else {
    std::promise<pep::AuthorizationResult> reply;
    (void)rt.authorize_async(
        std::move(authz), [&reply](pep::AuthorizationResult r) { reply.set_value(std::move(r)); },
        {});
    result = reply.get_future().get();
  }
  if (!std::holds_alternative<pep::PepDecision>(result)) std::abort();
  step("engine job");
  result = pep::PepDecision();
  authz = pep::PepAuthorizationRequest();
  parsed = pep::JsonRpcRequest();
  body.reset();
  step("released");
  return steps;
}

int run(int keys) {
  auto created = runtime::QuorvaneRuntime::create();
  auto& rt = *std::get<std::unique_ptr<runtime::QuorvaneRuntime>>(created);
  for (const char* p :
       {R"({"id":"permit","name":"permit","code":"permit(principal, action, resource);"})",
        R"({"id":"forbid","name":"forbid","code":"forbid(principal, action == Action::\"delete_file\", resource);"})",
        R"({"id":"observe","name":"observe","code":"@enforcement_effect(\"observe\")\nforbid(principal, action == Action::\"add\", resource);"})"}) {
    if (rt.register_policy(p)) return 1;
  }
  const double body_size = static_cast<double>(large_body(keys).size());
  std::printf("body: %.0f bytes, %d argument keys\n", body_size, keys);
  for (bool copies : {true, false}) {
    (void)one_call(rt, keys, copies);  // the engine's first call sets up what it keeps
    const auto steps = one_call(rt, keys, copies);
    std::printf("%s:\n", copies ? "with the former copies" : "as the call goes now");
    long long peak = 0;
    for (const auto& s : steps) {
      peak = std::max(peak, s.peak);
      std::printf("  %-24s peak %5.1f MB (%4.1fx the body), then held %5.1f MB (%4.1fx)\n", s.name,
                  s.peak / 1e6, s.peak / body_size, s.held / 1e6, s.held / body_size);
    }
    std::printf("  held while waiting for the engine: %.1fx the body; peak in flight: %.1fx\n",
                steps[3].held / body_size, peak / body_size);
  }
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  const int keys = argc > 1 ? std::atoi(argv[1]) : 70000;
  return qv::run(keys > 0 ? keys : 70000);
}
