#include "base/decision.h"

#include <ostream>

namespace qv {

std::ostream& operator<<(std::ostream& out, Decision d) {
  return out << fmt_decision(d);
}

}  // namespace qv
