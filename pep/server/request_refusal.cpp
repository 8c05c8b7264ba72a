#include "pep/server/request_refusal.h"

#include "pep/mcp/mcp_route.h"
#include "pep/server/canned_replies.h"
#include "pep/server/loopback_guard.h"

namespace qv::pep {

// A header list over its limit left nothing to check the host against; the host is checked
// before the route so that a foreign client learns nothing of the routes; the route before the
// body, whose limit is the route's.
RequestRefusal first_refusal(const RequestFacts& facts) {
  if (facts.header_list_over) return RequestRefusal::HeaderList;
  if (facts.foreign_host != nullptr) return RequestRefusal::ForeignHost;
  if (facts.route == Route::NotFound) return RequestRefusal::NotFound;
  if (facts.route == Route::MethodNotAllowed) return RequestRefusal::NotAllowed;
  if (facts.body_over_limit) return RequestRefusal::BodyLimit;
  if (facts.body_over_budget) return RequestRefusal::OverBudget;
  return RequestRefusal::None;
}

Reply refusal_reply(RequestRefusal refusal, const RequestFacts& facts, const HeaderMap& headers) {
  switch (refusal) {
    case RequestRefusal::HeaderList:
      return empty_reply(431);
    case RequestRefusal::ForeignHost:
      return refuse_foreign_host(*facts.foreign_host);
    case RequestRefusal::NotFound:
      return empty_reply(404);
    case RequestRefusal::NotAllowed:
      return empty_reply(405);
    case RequestRefusal::BodyLimit:
      return buffer_failure(413, "length limit exceeded");
    case RequestRefusal::OverBudget:
      return request_budget_refusal(headers);
    case RequestRefusal::None:
      break;
  }
  return empty_reply(500);  // never asked for: None is no refusal
}

}  // namespace qv::pep
