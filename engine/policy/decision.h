#pragma once
// The engine's decision is the one decision type of the whole system (base/decision.h); the
// policy engine, the enforcement effects and the decision pipeline name it from here.
#include "base/decision.h"

namespace qv::engine::policy {

using qv::Decision;
using qv::fmt_decision;

}  // namespace qv::engine::policy
