/*
 * Streams a Decision by writing the text fmt_decision gives for it.
 */
#include "engine/policy/decision.h"

#include <ostream>

namespace qv::engine::policy {

std::ostream& operator<<(std::ostream& out, Decision d) {
  return out << fmt_decision(d);
}

}  // namespace qv::engine::policy
