#pragma once
// The enforcement point's HTTP server: one listener for HTTP/1.1 and h2c (prior knowledge),
// the /mcp route, and the graceful drain on SIGINT.
#include "base/expected.h"
#include "pep/mcp/mcp_route.h"
#include "pep/mcp/runtime_api.h"
#include "pep/server/config.h"

#include <memory>
#include <string>

namespace qv::pep {

// The application the server runs: the shared handler state.
Expected<std::shared_ptr<const AppState>, std::string> build_app(
    const PepConfig& config, std::shared_ptr<AuthorizationRuntime> runtime);

// Serves until SIGINT, then drains every connection and returns; an error text when the
// application cannot be built or the listener cannot be bound.
Expected<void, std::string> run(PepConfig config, std::shared_ptr<AuthorizationRuntime> runtime);

// `run` with another /mcp handler: the same listener, protocols, routes and drain. The load
// benchmark's stand-in upstream uses it.
Expected<void, std::string> run_with_handler(PepConfig config,
                                             std::shared_ptr<AuthorizationRuntime> runtime,
                                             McpHandler handler);

}  // namespace qv::pep
