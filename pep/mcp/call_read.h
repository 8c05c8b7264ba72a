#pragma once
// A call's first step on the /mcp route: its body read as JSON-RPC, on its loop or, for a large
// one, on a pool thread, into storage counted in the request budget. Off the loop the tree's
// storage holds the call's room in the whole requests' share and asks the budget, as the tree
// grows, whether it may go on.
#include "pep/mcp/call_place.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace qv::pep::mcp_call {

// Bodies up to this size are read and checked on their connection's loop, which costs at most
// some tens of microseconds. Larger ones are read, checked and described for the engine on a
// thread of the server's pool, so that the loop's other connections never wait behind them.
constexpr size_t kLoopBodyLimit = kSmallRequestBody;

// The room a large body's tree takes in the request budget's whole requests' share: while it is
// built (the build, asked as the tree grows whether it may go on: TreeGrowthInShare), then once
// its call is admitted (the share). Given back when the call's decision is delivered, so that the
// connection's next call never waits for its last one's memory to be freed, or else when the
// tree's last value goes, wherever that is. Whatever the body's method: which it is, is only
// known once the tree is read.
struct SharePlace {
  std::mutex mutex;  // the decision's thread and the tree's last holder may give it back at once
  RequestBudget::WholeBuild build;
  RequestBudget::WholeShare share;
  // What the tree would hold at the last ask: where a cut tree stood, and whether it was in the
  // large place then (where only the whole budget cuts it). Only its builder touches them.
  size_t asked = 0;
  bool asked_in_large = false;
  bool costly = false;  // its body's shape (BodyShape), for a wait for room
  void release() {
    RequestBudget::WholeBuild gone_build;
    RequestBudget::WholeShare gone_share;
    std::lock_guard lock(mutex);
    gone_build = std::move(build);
    gone_share = std::move(share);
  }
};

// A body read, and what its tree holds in the request budget. The tree lives as long as `parsed`
// or its values, wherever they go.
struct Reading {
  // What the tree takes in the request budget; nothing for a small body's, which is not counted.
  RequestBudget::CountedBytes tree_bytes;
  // Off the loop: the call's room in the whole requests' share.
  std::shared_ptr<SharePlace> room;
  std::optional<Expected<McpBody, json::ReadError>> parsed;

  // Its building was cut short for want of room (room->asked says how far it came).
  bool cut() const { return !*parsed && parsed->error().kind == json::ReadError::Kind::Cut; }
  // The refusal of a body that is no JSON-RPC request object, read from `body`; none when read.
  std::optional<JsonRpcError> invalid(std::string_view body) const;
};

// Reads `body` into `into` where `place` says. A body read on the loop is parsed, checked and
// described for the engine in an arena of the call's own, whose memory goes back at once when
// the call's last value is gone rather than node by node; a large one, read on a pool thread,
// keeps the system allocator, so that its memory is not held in arena blocks. Either counts in
// the request budget for as long as it lives, beyond the arena's first block: a body of 64 KiB
// can make a tree of over a megabyte (a node for every two bytes), and a thousand such calls can
// wait for the engine. Off the loop the tree's storage also holds the call's room in the whole
// requests' share (`build`), given back with the tree's last value, or its decision.
void read_body(Reading& into, const Place& place, const HeaderMap& headers, const std::string& body,
               RequestBudget::WholeBuild build);

// A large body, `costly` in shape, that waits for a thread of the pool, holding its place in the
// pool's waiting room (`pool_place`), then is read there by `read`. A client that leaves
// meanwhile takes the call's body with it at once.
void read_on_pool(const RequestContext& ctx, RequestBudget::PoolPlace pool_place, bool costly,
                  std::shared_ptr<const AppState> state, HeaderMap headers,
                  std::shared_ptr<const std::string> body, std::shared_ptr<Exchange> exchange,
                  std::chrono::steady_clock::time_point arrived, ReadStep read);

}  // namespace qv::pep::mcp_call
