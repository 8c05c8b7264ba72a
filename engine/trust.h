#pragma once
// An agent's trust state, kept in each agent record; only a trusted agent passes the trust check.
#include <cstdint>
#include <string_view>

namespace qv::engine {

enum class TrustState : uint8_t { Unverified = 0, Trusted = 1, Quarantined = 2, Revoked = 3 };

// "unverified", "trusted", "quarantined", "revoked".
constexpr std::string_view fmt_trust_state(TrustState state) {
  switch (state) {
    case TrustState::Unverified:
      return "unverified";
    case TrustState::Trusted:
      return "trusted";
    case TrustState::Quarantined:
      return "quarantined";
    case TrustState::Revoked:
      return "revoked";
  }
  return "unverified";
}

}  // namespace qv::engine
