// The order in which a request's refusals are tried, alike on both protocols, and what each
// refusal answers.
#include "pep/server/request_refusal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::pep {
namespace {

const std::string kForeign = "host not allowed";

// Every fact that refuses, alone.
RequestFacts only(RequestRefusal r) {
  RequestFacts f;
  switch (r) {
    case RequestRefusal::HeaderList: f.header_list_over = true; break;
    case RequestRefusal::ForeignHost: f.foreign_host = &kForeign; break;
    case RequestRefusal::NotFound: f.route = Route::NotFound; break;
    case RequestRefusal::NotAllowed: f.route = Route::MethodNotAllowed; break;
    case RequestRefusal::BodyLimit: f.body_over_limit = true; break;
    case RequestRefusal::OverBudget: f.body_over_budget = true; break;
    case RequestRefusal::None: break;
  }
  return f;
}

// The facts of both refusals at once.
RequestFacts both(RequestRefusal a, RequestRefusal b) {
  RequestFacts f = only(a);
  const RequestFacts g = only(b);
  f.header_list_over |= g.header_list_over;
  if (g.foreign_host != nullptr) f.foreign_host = g.foreign_host;
  if (g.route != Route::Mcp) f.route = g.route;
  f.body_over_limit |= g.body_over_limit;
  f.body_over_budget |= g.body_over_budget;
  return f;
}

// Header list, host, route (404 and 405 exclude each other), body limit, budget: each earlier
// refusal wins over every later one, whichever else holds.
TEST(RequestRefusal, EarlierRefusalsWinOverLaterOnes) {
  const std::vector<RequestRefusal> order = {
      RequestRefusal::HeaderList, RequestRefusal::ForeignHost, RequestRefusal::NotFound,
      RequestRefusal::NotAllowed, RequestRefusal::BodyLimit,   RequestRefusal::OverBudget};
  EXPECT_EQ(first_refusal(RequestFacts{}), RequestRefusal::None);
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(first_refusal(only(order[i])), order[i]) << i;
    for (size_t j = i + 1; j < order.size(); ++j) {
      const bool same_fact =
          order[i] == RequestRefusal::NotFound && order[j] == RequestRefusal::NotAllowed;
      if (same_fact) continue;
      EXPECT_EQ(first_refusal(both(order[i], order[j])), order[i]) << i << " before " << j;
      EXPECT_EQ(first_refusal(both(order[j], order[i])), order[i]) << i << " before " << j;
    }
  }
}

// What each refusal answers, whichever protocol sends it.
TEST(RequestRefusal, EachRefusalHasItsAnswer) {
  struct Case {
    RequestRefusal refusal;
    std::string mcp_method;  // the request's mcp-method header, if any
    uint16_t status;
    std::string body_has;
  };
  const std::vector<Case> cases = {
      {RequestRefusal::HeaderList, "", 431, ""},
      {RequestRefusal::ForeignHost, "", 403, "\"id\":null"},
      {RequestRefusal::NotFound, "", 404, ""},
      {RequestRefusal::NotAllowed, "", 405, ""},
      {RequestRefusal::BodyLimit, "", 413, "length limit exceeded"},
      {RequestRefusal::OverBudget, "", 503, "request memory limit reached"},
      {RequestRefusal::OverBudget, "tools/list", 503, "request memory limit reached"},
      // A call refused for the budget fails closed, as a denial.
      {RequestRefusal::OverBudget, "tools/call", 200, "\"error\""},
  };
  for (const Case& c : cases) {
    HeaderMap headers;
    if (!c.mcp_method.empty()) headers.add("mcp-method", c.mcp_method);
    const RequestFacts facts = only(c.refusal);
    const Reply reply = refusal_reply(c.refusal, facts, headers);
    EXPECT_EQ(reply.status, c.status) << static_cast<int>(c.refusal);
    EXPECT_NE(reply.body.find(c.body_has), std::string::npos) << reply.body;
  }
  EXPECT_NE(refusal_reply(RequestRefusal::NotAllowed, {}, HeaderMap()).headers.first("allow"),
            nullptr);
}

}  // namespace
}  // namespace qv::pep
