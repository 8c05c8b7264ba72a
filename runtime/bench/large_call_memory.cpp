// What one governed call with a large arguments object holds in memory while in flight (not a
// test). Every allocation of the process is counted, as the heap chunk it takes; the call goes
// through the steps the enforcement point and the engine handle take (the one JSON-RPC reading
// with its strict duplicate-key check, the header and name checks, the request for the engine,
// its mapping and the engine's decision with the example policies), holding what each step
// keeps, as the call does. Prints the peak of the bytes allocated above the level before the
// body arrived, and the time, per step and in all, as a multiple of the body's size: once the
// way the call goes now (the parsed arguments moved into the engine's request, the context moved
// into the engine's job), and once with the copies the call used to make (the arguments copied
// into the engine's request, and the blocking form of the engine call, which maps from a copy).
// Then the forms the request context takes in the engine: as JSON, and as Cedar reads it.
//
// The call as it goes now is read as a large body is, in a storage that counts in a request
// budget, and the tool checks that its peak from the hand-over to the decision stays within
// what the enforcement point counts for it: the body, the tree as counted, and the engine's
// working copy it reserves for that tree (engine_working_copy). It exits 1 when a shape goes
// past it.
//
// Eight bodies of about the same size: many keys with short values, a few long strings, deep
// chains of small objects, one array of chains of arrays 100 deep around a 1 (the densest tree
// a body makes: a node for every two bytes), the same chains around 0 to 9 in turn (none
// repeats the one before, so each is made and sorted), one array of one-digit integers, one
// array of distinct integers out of order, and many members with names too long to be held in
// place.
//
//   large_call_memory [keys|strings|nested|arrays|turns|integers|numbers|names]
//                     [size in bytes, default 1890000]
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <thread>

#include "cedar/json/entity_json.h"
#include "engine/authz/service.h"
#include "pep/mcp/authz_request.h"
#include "pep/limits/request_budget.h"
#include "pep/mcp/mcp_route.h"
#include "runtime/mapping.h"
#include "runtime/quorvane_runtime.h"

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

// What a block takes of the heap: its usable bytes and the allocator's size word before them,
// as the request budget counts a tree's nodes.
long long chunk_of(void* p) {
  return static_cast<long long>(malloc_usable_size(p)) + 8;
}

void note_alloc(void* p) {
  if (p == nullptr) return;
  const long long now = g_live.fetch_add(chunk_of(p)) + chunk_of(p);
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p != nullptr) g_live.fetch_sub(chunk_of(p));
}

}  // namespace

// None of these is inlined: g++ 12 would see malloc's pointer reach operator delete, or free
// reach memory from operator new, where one is inlined into the other's caller, and warn of a
// mismatch that is not one (they are each other's pair here).
[[gnu::noinline]] void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
[[gnu::noinline]] void* operator new[](std::size_t n) {
  return ::operator new(n);
}
[[gnu::noinline]] void* operator new(std::size_t n, std::align_val_t a) {
  void* p = nullptr;
  if (posix_memalign(&p, static_cast<std::size_t>(a), n == 0 ? 1 : n) != 0) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
[[gnu::noinline]] void* operator new[](std::size_t n, std::align_val_t a) {
  return ::operator new(n, a);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
  ::operator delete(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  ::operator delete(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
  ::operator delete(p);
}
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept {
  ::operator delete(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::align_val_t) noexcept {
  ::operator delete(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  ::operator delete(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  ::operator delete(p);
}

namespace qv {
namespace {

enum class Shape { kKeys, kStrings, kNested, kArrays, kTurns, kIntegers, kNumbers, kNames };

const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::kKeys:
      return "keys";
    case Shape::kStrings:
      return "strings";
    case Shape::kNested:
      return "nested";
    case Shape::kArrays:
      return "arrays";
    case Shape::kTurns:
      return "turns";
    case Shape::kIntegers:
      return "integers";
    case Shape::kNumbers:
      return "numbers";
    case Shape::kNames:
      return "names";
  }
  return "";
}

// The members of the arguments object, about `size` bytes of them.
std::string arguments_members(Shape shape, size_t size) {
  std::string args;
  args.reserve(size + 4096);
  char member[64];
  switch (shape) {
    case Shape::kKeys:  // "k0000000":"vvvvvvvvvvvvv", 27 bytes each
      for (int i = 0; args.size() < size; ++i) {
        std::snprintf(member, sizeof member, "%s\"k%07d\":\"vvvvvvvvvvvvv\"", i ? "," : "", i);
        args += member;
      }
      break;
    case Shape::kStrings:  // four strings of a quarter each
      for (int i = 0; i < 4; ++i) {
        std::snprintf(member, sizeof member, "%s\"s%d\":\"", i ? "," : "", i);
        args += member;
        args.append(size / 4, 'x');
        args += '"';
      }
      break;
    case Shape::kNested:  // chains 100 objects deep, each object with two scalars and the next
      for (int i = 0; args.size() < size; ++i) {
        std::snprintf(member, sizeof member, "%s\"c%05d\":", i ? "," : "", i);
        args += member;
        constexpr int kDepth = 100;
        for (int d = 0; d < kDepth; ++d) {
          std::snprintf(member, sizeof member, "{\"id\":\"vvvvvvvvvvvvv\",\"n\":%d,\"next\":", d);
          args += member;
        }
        args += "null";
        args.append(kDepth, '}');
      }
      break;
    case Shape::kArrays:  // one member: an array of chains of arrays 100 deep around a 1
    case Shape::kTurns:   // the same around 0 to 9 in turn: no chain repeats the one before
      args += "\"a\":[";
      for (int i = 0; args.size() < size; ++i) {
        constexpr int kDepth = 100;
        if (i) args += ',';
        args.append(kDepth, '[');
        args += shape == Shape::kArrays ? '1' : static_cast<char>('0' + i % 10);
        args.append(kDepth, ']');
      }
      args += ']';
      break;
    case Shape::kIntegers:  // one member: an array of one-digit integers, 2 bytes each
      args += "\"a\":[";
      for (int i = 0; args.size() < size; ++i) {
        if (i) args += ',';
        args += static_cast<char>('0' + i % 10);
      }
      args += ']';
      break;
    case Shape::kNames:  // "n00000000000000000":1, names too long to be held in place
      for (int i = 0; args.size() < size; ++i) {
        std::snprintf(member, sizeof member, "%s\"n%017d\":1", i ? "," : "", i);
        args += member;
      }
      break;
    case Shape::kNumbers:  // one member: an array of distinct integers, counting down
      args += "\"a\":[";
      for (int i = 0; args.size() < size; ++i) {
        if (i) args += ',';
        args += std::to_string(999'999 - i);
      }
      args += ']';
      break;
  }
  return args;
}

std::string large_body(Shape shape, size_t size) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{)" +
         arguments_members(shape, size) + "}}}";
}

struct Step {
  const char* name;
  long long peak;  // the most allocated during the step
  long long held;  // what stays allocated after it
  double ms;       // how long it took
};

// Runs one call; returns, for each step in order, the peak of the bytes allocated above the
// level before the body came.
// What the enforcement point counts for the call in its request budget: the body, the tree
// as its counted storage measures it once the request for the engine is made, and the engine's
// working copy it reserves for that tree.
struct Counted {
  long long body = 0;
  long long tree = 0;
  long long engine = 0;
  long long total() const { return body + tree + engine; }
};

std::vector<Step> one_call(runtime::QuorvaneRuntime& rt, Shape shape, size_t size, bool copies,
                           Counted* counted = nullptr) {
  std::vector<Step> steps;
  const long long base = g_live.load();
  auto since = std::chrono::steady_clock::now();
  // `done`: when the step's work ended, if not now.
  auto step = [&](const char* name, std::chrono::steady_clock::time_point done = {}) {
    const auto now = std::chrono::steady_clock::now();
    if (done == std::chrono::steady_clock::time_point{}) done = now;
    steps.push_back({name, g_peak.load() - base, g_live.load() - base,
                     std::chrono::duration<double, std::milli>(done - since).count()});
    g_peak.store(g_live.load());
    since = std::chrono::steady_clock::now();
  };
  std::string text = large_body(shape, size);
  text.shrink_to_fit();  // as a connection holds it: its exact size
  auto body = std::make_shared<const std::string>(std::move(text));
  g_peak.store(g_live.load());
  step("body received");
  // Off the loop, as a large body is read: in a storage that counts in the request budget.
  auto budget = std::make_shared<pep::RequestBudget>(size_t{1} << 40);
  pep::RequestBudget::CountedBytes tree_bytes;
  auto parsed = copies ? pep::read_mcp_body(*body)
                       : pep::read_mcp_body(*body, budget->counted_storage(&tree_bytes));
  auto& request = parsed->request;
  step("JSON-RPC reading");
  pep::HeaderMap headers;
  headers.add("mcp-protocol-version", "2026-07-28");
  headers.add("mcp-method", "tools/call");
  headers.add("mcp-name", "echo");
  if (!pep::check_governed_call(headers, *parsed)) {
    std::abort();
  }
  step("checks");
  pep::IdentityHeaders identity = pep::read_identity_headers(headers);
  auto authz = copies ? pep::build_authorization_request(request, "echo", "bench", identity)
                      : pep::build_authorization_request_taking_arguments(request, "echo",
                                                                          "bench", identity);
  step("request for the engine");
  if (counted != nullptr) {
    counted->body = static_cast<long long>(body->capacity());
    const size_t tree = tree_bytes();
    counted->tree = static_cast<long long>(tree);
    counted->engine = static_cast<long long>(pep::engine_working_copy(tree));
  }
  // The engine job: mapping, decision, and the reduction to what the enforcement point reads.
  std::optional<pep::AuthorizationResult> result;
  std::chrono::steady_clock::time_point decided;
  if (copies) {
    result = rt.authorize(authz);
    decided = std::chrono::steady_clock::now();
  } else {
    std::promise<pep::AuthorizationResult> reply;
    // A body this large is read on a pool thread, and the enforcement point releases the
    // request the engine hands back on the worker, as here.
    (void)rt.authorize_async(
        std::move(authz),
        [&reply](pep::AuthorizationResult r) {
          if (r) r->handed_back.reset();
          reply.set_value(std::move(r));
        },
        {});
    result = reply.get_future().get();
    decided = std::chrono::steady_clock::now();
    // The worker answers before it has dropped the job: what it still holds is counted once it
    // has let go of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!result || !result->has_value()) std::abort();
  step("engine job", decided);
  result = pep::PepDecision();
  authz = pep::PepAuthorizationRequest();
  parsed = pep::McpBody();
  body.reset();
  step("released");
  return steps;
}

// The request context as the engine's request holds it (JSON) and as Cedar reads it: what each
// holds, and the peak while Cedar's form is made, beside the JSON.
void context_forms(Shape shape, size_t size, double body_size) {
  const std::string body = large_body(shape, size);
  auto parsed = pep::read_jsonrpc_request(body);
  auto& request = *parsed;
  pep::IdentityHeaders identity;
  auto authz = pep::build_authorization_request(request, "echo", "bench", identity);
  parsed = pep::JsonRpcRequest();
  boost::json::value context(std::move(authz.context));
  g_peak.store(g_live.load());
  const long long before = g_live.load();
  auto cedar_context = cedar::context_from_json(context);
  if (!cedar_context) std::abort();
  const long long cedar_peak = g_peak.load() - before;
  const long long cedar_held = g_live.load() - before;
  cedar_context = cedar::Record();
  const long long with_json = g_live.load();
  context = nullptr;
  const long long json_held = with_json - g_live.load();
  std::printf("  the context as JSON %4.1fx the body; as Cedar reads it %4.1fx (peak %4.1fx)\n",
              json_held / body_size, cedar_held / body_size, cedar_peak / body_size);
}

int run(Shape shape, size_t size) {
  auto created = runtime::QuorvaneRuntime::create();
  auto& rt = *created.value();
  for (
      const char* p :
      {R"({"id":"permit","name":"permit","code":"permit(principal, action, resource);"})",
       R"({"id":"forbid","name":"forbid","code":"forbid(principal, action == Action::\"delete_file\", resource);"})",
       R"({"id":"observe","name":"observe","code":"@enforcement_effect(\"observe\")\nforbid(principal, action == Action::\"add\", resource);"})"}) {
    if (!rt.register_policy(p)) return 1;
  }
  const double body_size = static_cast<double>(large_body(shape, size).size());
  std::printf("body (%s): %.0f bytes\n", shape_name(shape), body_size);
  // The former copies are shown for the first shape only.
  for (bool copies : {true, false}) {
    if (copies && shape != Shape::kKeys) continue;
    (void)one_call(rt, shape, size, copies);  // the engine's first call sets up what it keeps
    Counted counted;
    const auto steps = one_call(rt, shape, size, copies, &counted);
    std::printf("%s:\n", copies ? "with the former copies" : "as the call goes now");
    long long peak = 0;
    for (const auto& s : steps) {
      peak = std::max(peak, s.peak);
      std::printf("  %-24s peak %5.1f MB (%4.1fx the body), then held %5.1f MB (%4.1fx), %6.1f"
                  " ms\n",
                  s.name, s.peak / 1e6, s.peak / body_size, s.held / 1e6, s.held / body_size, s.ms);
    }
    std::printf("  held while waiting for the engine: %.1fx the body; peak in flight: %.1fx\n",
                steps[3].held / body_size, peak / body_size);
    if (copies) continue;
    // What the engine holds beyond the tree while it decides, against the tree.
    const long long engine = steps[4].peak - steps[3].held;
    const double tree = static_cast<double>(counted.tree);
    std::printf("  the tree counts %8.1f KB; the engine holds %8.1f KB beyond it (%.2fx the tree),"
                " counted as %.2fx\n",
                tree / 1e3, engine / 1e3, engine / tree, counted.engine / tree);
    // From the hand-over to the decision. The reading before it is counted as it grows: the
    // reader's stack of values is in the counted storage too, so what it holds for a moment
    // (an array's elements, before they move into the array) counts while it is held.
    const long long decided = std::max(steps[3].peak, steps[4].peak);
    std::printf("  counted in the budget %5.1f MB (%4.1fx the body); peak from the hand-over to"
                " the decision %5.1f MB: %s\n",
                counted.total() / 1e6, counted.total() / body_size, decided / 1e6,
                decided <= counted.total() ? "within" : "PAST WHAT IS COUNTED");
    if (decided > counted.total()) return 1;
  }
  context_forms(shape, size, body_size);
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using qv::Shape;
  const std::vector<Shape> all{Shape::kKeys,  Shape::kStrings,  Shape::kNested,  Shape::kArrays,
                               Shape::kTurns, Shape::kIntegers, Shape::kNumbers, Shape::kNames};
  std::vector<Shape> shapes = all;
  if (argc > 1) {
    const std::string_view name = argv[1];
    shapes.clear();
    for (Shape shape : all) {
      if (name == qv::shape_name(shape)) shapes.push_back(shape);
    }
    if (shapes.empty()) {
      std::fprintf(stderr,
                   "usage: large_call_memory "
                   "[keys|strings|nested|arrays|turns|integers|numbers|names] [size]\n");
      return 2;
    }
  }
  const long long size = argc > 2 ? std::atoll(argv[2]) : 1890000;
  for (Shape shape : shapes) {
    if (qv::run(shape, size > 0 ? static_cast<size_t>(size) : 1890000) != 0) return 1;
  }
  return 0;
}
