#pragma once
// A decision on one governed call. It stays this enum from the policy engine through the
// engine's response, the runtime and the enforcement point, and becomes text only where text is
// written: details, log fields, lineage payloads and the audit record.
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace qv {

// Only Allow permits. Cedar decides Allow or Deny; the halting enforcement effects decide the
// other four; the enforcement point's own checks deny.
enum class Decision : uint8_t { Allow, Deny, Terminate, Quarantine, SeverSubtree, Revoke };

constexpr bool permits(Decision d) {
  return d == Decision::Allow;
}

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

}  // namespace qv
