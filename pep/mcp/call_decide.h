#pragma once
// A governed call's third step on the /mcp route: its checks, then the engine's decision, bound
// by the engine's deadline. The engine's reply, the deadline or the client's going, whichever
// comes first, takes the call on to its answer (call_answer.h).
#include "pep/mcp/call_place.h"
#include "pep/mcp/call_read.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace qv::pep::mcp_call {

// Checks a read tools/call (check_governed_call); a refused one is audited and answered, a
// checked one is described for the engine and handed over to it on its loop. `started`: its
// arrival, for a call read on a pool thread; `engine_copy`: what the engine's working copy of
// its context is counted at (Admission); `room`: a large call's room in the whole requests'
// share, given back once its decision is delivered; `weight`: what it weighs for the engine.
void decide_call(std::shared_ptr<const AppState> state, const Place& place, HeaderMap headers,
                 std::shared_ptr<const std::string> body, std::shared_ptr<Exchange> exchange,
                 McpBody read, std::optional<std::chrono::steady_clock::time_point> arrived,
                 BudgetLease engine_copy, std::shared_ptr<SharePlace> room, size_t weight);

}  // namespace qv::pep::mcp_call
