#pragma once
// A call's second step on the /mcp route: its admission to request memory. What a governed call
// will hold until its decision is counted before it is admitted; off the loop, a read call takes
// its room in the whole requests' share, or waits for room holding only its body, and a call
// request memory has no room for is refused (fail-closed for a governed call).
#include "pep/mcp/call_place.h"
#include "pep/mcp/call_read.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace qv::pep::mcp_call {

// What a read call holds in request memory once admitted, beyond its body and its tree.
struct Admission {
  // The engine's working copy of a governed call's context (engine_working_copy), held until
  // the engine has let go of the job; none for a call whose tree is not counted.
  BudgetLease engine_copy;
  // When it waits for room: what it needs, and whether that is more than the whole budget.
  size_t needs = 0;
  bool never = false;
};

enum class Admitted {
  Yes,
  WaitForRoom,  // its tree, and what it held, are released: it waits for room (wait_for_room)
  OverBudget,   // a call the upstream answers, refused for request memory
};

// Admits the call read into `reading`, of `body_bytes`, where `place` says; `governed`: a
// tools/call. For a governed call whose tree counts, so does the copy the engine makes of its
// context while it decides, from the moment the tree is known: all the call will hold until its
// decision is counted before it is admitted. On the loop it came in one read, and like its body
// it counts but is never refused. Off the loop the body is whole, so the bodies still arriving
// that have been judged give way to it (see kStallBytes). A governed call then waits for the
// engine, holding its body, its tree and the engine's copy: it is admitted with the room its
// tree was built in, which it keeps until its decision is delivered or its tree's last value
// goes. When the bodies arriving cannot give way to it after all, it frees its tree and waits
// for room.
Admitted admit(Admission& into, const Place& place, Reading& reading, size_t body_bytes,
               bool governed);

// A large request, `costly` in shape, whose tree found no room, built as far as `needs` bytes
// would not fit: with what was built of it freed, it waits for room (see kWholeShareDivisor), and
// is failed closed when it cannot be decided in time, the waiting room is full, or (`never`) it
// takes more than the whole budget, for which no wait makes room. Once it has room it is read
// again by `read`, on a pool thread.
void wait_for_room(std::shared_ptr<const AppState> state, const Place& place, HeaderMap headers,
                   std::shared_ptr<const std::string> body, std::shared_ptr<Exchange> exchange,
                   std::chrono::steady_clock::time_point arrived, size_t needs, bool never,
                   bool costly, ReadStep read);

// The reply to a request whose body has come whole but that request memory has no room for:
// its id and, for a governed call, its tool are read without building its tree, so that its
// reply carries the id and its audit record names the call, as for an engine that could not
// take it. A body that does not say its method is refused as one the budget refused unread.
Reply memory_refusal(const AppState& state, const HeaderMap& headers, std::string_view body,
                     std::chrono::steady_clock::time_point arrived);

}  // namespace qv::pep::mcp_call
