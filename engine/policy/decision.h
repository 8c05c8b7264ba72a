#pragma once
// The engine's decision. It stays this enum through the policy engine, the enforcement effects
// and the decision pipeline, and becomes text only where text is written: details, log fields,
// lineage payloads and the response handed to the runtime.
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace qv::engine::policy {

// Only Allow permits. Cedar decides Allow or Deny; the halting enforcement effects decide the
// other four.
enum class Decision : uint8_t { Allow, Deny, Terminate, Quarantine, SeverSubtree, Revoke };

constexpr std::string_view fmt_decision(Decision d) {
  switch (d) {
    case Decision::Allow:
      return "Allow";
    case Decision::Deny:
      return "Deny";
    case Decision::Terminate:
      return "Terminate";
    case Decision::Quarantine:
      return "Quarantine";
    case Decision::SeverSubtree:
      return "SeverSubtree";
    case Decision::Revoke:
      return "Revoke";
  }
  return "Deny";
}

// A decision equals its own text only; for readers that hold the text.
constexpr bool operator==(Decision d, std::string_view text) {
  return fmt_decision(d) == text;
}

std::ostream& operator<<(std::ostream& out, Decision d);

}  // namespace qv::engine::policy
