#pragma once
// Everything needed to parse policies and authorize requests.
#include "cedar/authorizer.h"  // IWYU pragma: export
#include "cedar/entities.h"    // IWYU pragma: export
#include "cedar/evaluator.h"   // IWYU pragma: export
#include "cedar/parser.h"      // IWYU pragma: export
#include "cedar/policy.h"      // IWYU pragma: export
#include "cedar/request.h"     // IWYU pragma: export
#include "cedar/value.h"       // IWYU pragma: export
