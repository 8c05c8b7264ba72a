/*
 * Builds an engine error's display text: a prefix chosen by its kind, then its message.
 */
#include "pep/mcp/runtime_api.h"

namespace qv::pep {

std::string EngineRuntimeError::display() const {
  switch (kind) {
    case Kind::Unavailable:
      return "runtime unavailable: " + message;
    case Kind::Internal:
      return "runtime internal error: " + message;
    case Kind::PolicyLoad:
      return "policy load failed: " + message;
  }
  // Reached only when `kind` holds none of the three listed values; the message then stands bare.
  return message;
}

}  // namespace qv::pep
