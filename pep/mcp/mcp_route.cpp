#include "pep/mcp/mcp_route.h"

#include "pep/mcp/call_admit.h"
#include "pep/mcp/call_answer.h"
#include "pep/mcp/call_decide.h"
#include "pep/mcp/call_read.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

// The /mcp route takes a call through its steps, here in their order. Each step lives in a file
// named for it:
//   read    call_read     the body as JSON-RPC, on the loop or on a pool thread, in storage
//                         counted in the request budget;
//   admit   call_admit    its room in request memory, its wait for room, or its refusal;
//   decide  call_decide   a governed call's checks and the engine's decision, within its bound;
//   answer  call_answer   a refusal, the relay, or a decision's audit record and then its relay.

namespace qv::pep {

namespace mcp_call {

namespace {

// Takes one call from its body to its answer, where `place` says. `arrived`: a large call's
// arrival, from which its time runs; `build`: off the loop, the room its tree is built in.
void take_call(std::shared_ptr<const AppState> state, const Place& place, HeaderMap headers,
               std::shared_ptr<const std::string> body, std::shared_ptr<Exchange> exchange,
               std::optional<std::chrono::steady_clock::time_point> arrived,
               RequestBudget::WholeBuild build) {
  // Read.
  Reading reading;
  read_body(reading, place, headers, *body, std::move(build));
  if (reading.cut()) {
    // What was built of it has gone with its storage, and its room with it. It needs more than
    // it asked for when it was cut: half as much again, so that a call is built a few times at
    // most before it waits for the large place.
    const size_t asked = reading.room->asked;
    wait_for_room(std::move(state), place, std::move(headers), std::move(body), std::move(exchange),
                  *arrived, asked + asked / 2, reading.room->asked_in_large, reading.room->costly,
                  take_call);
    return;
  }
  if (std::optional<JsonRpcError> invalid = reading.invalid(*body)) {
    answer(place, std::move(exchange), error_reply(std::nullopt, *invalid));
    return;
  }
  McpBody& read = **reading.parsed;
  const bool governed = read.request.method == "tools/call";
  // What the call builds, which weighs it for the engine: its tree, or its body when that is
  // larger (a tree of a few long strings).
  const size_t weight = std::max(body->size(), reading.tree_bytes());

  // Admit.
  Admission admission;
  switch (admit(admission, place, reading, body->size(), governed)) {
    case Admitted::Yes:
      break;
    case Admitted::WaitForRoom:
      wait_for_room(std::move(state), place, std::move(headers), std::move(body),
                    std::move(exchange), *arrived, admission.needs, admission.never,
                    reading.room->costly, take_call);
      return;
    case Admitted::OverBudget: {
      const std::optional<RequestId> id = std::move(read.request.id);
      read = McpBody{};
      answer(place, std::move(exchange), error_reply(id, request_memory_busy()));
      return;
    }
  }

  // Answered by the upstream, or decided and then answered.
  if (!governed) {
    relay_call(std::move(state), place, headers, std::move(body), std::move(exchange), read);
    return;
  }
  decide_call(std::move(state), place, std::move(headers), std::move(body), std::move(exchange),
              std::move(read), arrived, std::move(admission.engine_copy), std::move(reading.room),
              weight);
}

}  // namespace

}  // namespace mcp_call

void handle_mcp(std::shared_ptr<const AppState> state, const RequestContext& ctx, HeaderMap headers,
                std::shared_ptr<const std::string> body, std::shared_ptr<Exchange> exchange) {
  if (body->size() <= mcp_call::kLoopBodyLimit) {
    mcp_call::take_call(std::move(state), mcp_call::Place{ctx.loop, true, ctx.budget, ctx.blocking},
                        std::move(headers), std::move(body), std::move(exchange), std::nullopt, {});
    return;
  }
  if (exchange->gone()) return;
  // A governed call's time starts now, while it waits for a pool thread.
  const auto arrived = std::chrono::steady_clock::now();
  // Each call waiting for a pool thread holds its body and its connection: their number and
  // their bodies are bounded, beyond them a call is refused at once.
  // Its shape is told once here, on the loop (a fraction of a millisecond for 2 MB), and goes
  // with it to its build and any wait for room.
  const bool costly = shape_of(*body).costly();
  RequestBudget::PoolPlace pool_place = ctx.budget.enter_pool_wait(body->size(), costly);
  if (!pool_place) {
    exchange->respond(mcp_call::memory_refusal(*state, headers, *body, arrived));
    return;
  }
  mcp_call::read_on_pool(ctx, std::move(pool_place), costly, std::move(state), std::move(headers),
                         std::move(body), std::move(exchange), arrived, mcp_call::take_call);
}

}  // namespace qv::pep
