#pragma once
// The log target of the serving side: the listener and the sessions, and the process-wide
// bounds that end requests for them (limits/ is below server/, so the name lives here).
#include <string_view>

namespace qv::pep {

inline constexpr std::string_view kServerTarget = "quorvane_mcp_pep::server";

}  // namespace qv::pep
