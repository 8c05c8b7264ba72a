#pragma once
// The authorization decision: forbid overrides permit, no permit means deny, and a policy
// whose evaluation fails is left out (and reported).
#include <string>
#include <vector>

#include "cedar/entities.h"
#include "cedar/policy.h"
#include "cedar/request.h"

namespace cedar {

enum class Decision : uint8_t { kAllow, kDeny };

struct PolicyError {
  PolicyId policy;
  std::string message;
};

struct Response {
  Decision decision = Decision::kDeny;
  // The satisfied forbid policies when any exists, otherwise the satisfied permits; in the
  // order the policies were added to the set.
  std::vector<PolicyId> determining;
  // Whether some permit policy was satisfied, also when a forbid overrode it.
  bool permit_satisfied = false;
  // Policies whose evaluation failed, in policy-set order.
  std::vector<PolicyError> errors;
};

Response is_authorized(const Request& request, const PolicySet& policies, const Entities& entities);
// The same, into `out`: its lists are refilled in place, so that a response kept between
// requests keeps their room.
void is_authorized(const Request& request, const PolicySet& policies, const Entities& entities,
                   Response& out);

// The same decision as an object, for holders that keep an authorizer next to their policy
// set. It has no state and no configuration: every extension function is always available.
class Authorizer {
 public:
  Response is_authorized(const Request& request, const PolicySet& policies,
                         const Entities& entities) const {
    return cedar::is_authorized(request, policies, entities);
  }
  void is_authorized(const Request& request, const PolicySet& policies, const Entities& entities,
                     Response& out) const {
    cedar::is_authorized(request, policies, entities, out);
  }
};

}  // namespace cedar
