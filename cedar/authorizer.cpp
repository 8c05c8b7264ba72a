/*
 * Decides a request by checking each candidate policy's scope and conditions, sorting the
 * satisfied ones into forbids and permits, and letting any forbid win. The value-returning form
 * delegates to the in-place form.
 */
#include "cedar/authorizer.h"

#include "cedar/evaluator.h"

namespace cedar {

Response is_authorized(const Request& request, const PolicySet& policies,
                       const Entities& entities) {
  Response resp;
  is_authorized(request, policies, entities, resp);
  return resp;
}

void is_authorized(const Request& request, const PolicySet& policies, const Entities& entities,
                   Response& resp) {
  // Resets everything first so that a reused response carries nothing over from an earlier
  // request.
  resp.decision = Decision::kDeny;
  resp.permit_satisfied = false;
  resp.errors.clear();
  // Reused across requests on the same thread so that the hot path does not allocate.
  thread_local std::vector<uint32_t> candidates;
  thread_local std::vector<uint32_t> permits;
  thread_local std::vector<uint32_t> forbids;
  // candidates holds indices into policies(); their scope is still checked one by one below.
  policies.candidates(request, entities, candidates);
  permits.clear();
  forbids.clear();

  Evaluator evaluator(request, entities);
  const auto& all = policies.policies();
  for (uint32_t idx : candidates) {
    const Policy& p = *all[idx];
    if (!p.scope_matches(request, entities)) continue;
    auto held = evaluator.conditions_hold(p);
    // A failing policy counts as neither permit nor forbid, so it can never cause an allow.
    if (!held) {
      resp.errors.push_back(PolicyError{p.id(), held.error().message});
      continue;
    }
    if (*held) (p.effect() == Effect::kForbid ? forbids : permits).push_back(idx);
  }
  resp.permit_satisfied = !permits.empty();
  // With forbids present or no permit satisfied the decision stays deny; determining then lists
  // the forbids, or nothing.
  const std::vector<uint32_t>* determining = &forbids;
  if (forbids.empty() && !permits.empty()) {
    resp.decision = Decision::kAllow;
    determining = &permits;
  }
  // Assigned over the ids already there, which keep their room.
  resp.determining.resize(determining->size());
  for (std::size_t i = 0; i < determining->size(); ++i) {
    resp.determining[i] = all[(*determining)[i]]->id();
  }
}

}  // namespace cedar
