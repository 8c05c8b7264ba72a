#pragma once
// An authorization request: who (principal) wants to do what (action) to what (resource),
// and in which circumstances (context).
#include "cedar/value.h"

namespace cedar {

struct Request {
  EntityUID principal;
  EntityUID action;
  EntityUID resource;
  Record context;
};

}  // namespace cedar
