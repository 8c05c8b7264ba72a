#pragma once
// What the engine handle does before and after an engine job: reading a policy file's text into
// a Policy, and the enforcement point's request into the engine's.
#include <string_view>

#include "base/expected.h"
#include "base/time.h"
#include "engine/records.h"
#include "pep/mcp/runtime_api.h"

namespace qv::runtime {

// Parses one policy file's text as exactly one JSON value; for an object, appends "created_at"
// and "updated_at" (one reading of the clock, RFC 3339 with "+00:00") and "active": true where
// absent; then reads the value as a Policy (an absent id becomes a fresh UUID). Errors are
// PolicyLoad: "invalid policy JSON: {}" or "policy does not match schema: {}".
Expected<engine::Policy, pep::EngineRuntimeError> read_policy_text(std::string_view text);
// The same with a given clock reading, for tests of the time text.
Expected<engine::Policy, pep::EngineRuntimeError> read_policy_text(std::string_view text,
                                                                   UtcTime now);

// The engine's request for the enforcement point's: the same texts and context, the current
// time as its timestamp, no intent; the task id is not passed on (a task id reaches the engine
// only in the context).
engine::AuthorizationRequest map_authorization_request(const pep::PepAuthorizationRequest& request);
// The same for a request handed over whole: its texts and context move into the engine's
// request instead of being copied, which for a large arguments object is most of the call's
// memory.
engine::AuthorizationRequest map_authorization_request(pep::PepAuthorizationRequest&& request);
// The reverse move, once the engine has decided: the texts and context of `mapped` go back into
// `shell`, the request they were moved out of (which still holds what was not passed on).
pep::PepAuthorizationRequest hand_back_request(engine::AuthorizationRequest&& mapped,
                                               pep::PepAuthorizationRequest&& shell);

}  // namespace qv::runtime
