#pragma once
// An enforcement point `run` on a thread of its own, as the end-to-end suites start them, and
// the audit lines a call left in an audit file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pep/mcp/runtime_api.h"
#include "pep/server/server.h"
#include "pep/tests/support/raw_connection.h"

namespace qv::pep::testing {

struct Pep {
  explicit Pep(std::string n) : name(std::move(n)) {}
  std::string name;
  std::thread thread;
  Expected<void, std::string> result;  // what `run` returned, once it has
  std::string base;                    // "http://127.0.0.1:port"
  uint16_t port() const;
};

// Starts `run` on its own thread and waits for its "listening" event (a test failure when none
// comes within 10 s).
void start_pep(Pep& pep, PepConfig config, std::shared_ptr<AuthorizationRuntime> rt);

// Idle keep-alive connections to the server on `port`, one on each of its loops: as many as it
// has loops (one per core this process may run on), made one after another, which the listener
// hands to its loops in turn, each after one answered request. Once the drain has closed them
// all, every loop has run its drain.
std::vector<std::unique_ptr<RawConnection>> idle_on_every_loop(uint16_t port);
// Whether every one of `conns` has been closed by the server (waiting 10 s at most for each).
bool all_closed(const std::vector<std::unique_ptr<RawConnection>>& conns);

// The lines of the audit file at `path` whose JSON-RPC request id is `id`.
std::vector<std::string> audit_lines_of(const std::string& path, const std::string& id);

// Expects `lines` (a call's audit lines) to be the one record of a governed call that failed
// closed because the engine did not answer in time, or could not take the call: decision
// "error" with the engine timeout's reason.
void expect_engine_timeout_record(const std::vector<std::string>& lines);
// The one audit record of a governed call refused for request memory, naming its tool.
void expect_memory_refusal_record(const std::vector<std::string>& lines, const std::string& tool);

}  // namespace qv::pep::testing
