#pragma once
// Which refusal a request meets first, for both protocols: each protocol gathers what it knows
// of the request and says how the refusal goes out (HTTP/1.1: whether its connection reads on;
// h2: the stream's answer), never in which order the refusals are tried.
#include "pep/http/http_types.h"
#include "pep/server/route.h"

#include <string>

namespace qv::pep {

// In the order they are tried. Malformed requests (HTTP/1.1's unparsable heads and transfer
// codings) are refused before any of these, by their protocol alone.
enum class RequestRefusal {
  None,
  HeaderList,     // its fields pass the header list's limit: nothing of them is kept (431)
  ForeignHost,    // a loopback listener refuses its host or authority (403)
  NotFound,       // not the route's path (404)
  NotAllowed,     // the route's path with another method (405)
  BodyLimit,      // its body, as declared or as received, passes kBodyLimit (413)
  OverBudget,     // its declared body could never be held in the whole request budget
};

// What is known of a request when it is judged. Facts a protocol cannot know stay false (h2
// judges no declared length; an HTTP/1.1 head that passes its limits is malformed).
struct RequestFacts {
  bool header_list_over = false;
  const std::string* foreign_host = nullptr;  // why a loopback listener refuses it
  Route route = Route::Mcp;
  bool body_over_limit = false;
  bool body_over_budget = false;
};

RequestRefusal first_refusal(const RequestFacts& facts);
// The answer to a refusal other than None, alike on both protocols. `headers` are the request's.
Reply refusal_reply(RequestRefusal refusal, const RequestFacts& facts, const HeaderMap& headers);

}  // namespace qv::pep
