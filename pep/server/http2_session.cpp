/*
 * Builds and registers an h2c connection, and drains it only when start succeeds while the server
 * is shutting down.
 */
#include "pep/server/http2_session.h"

#include "pep/server/h2_connection.h"

#include <memory>
#include <utility>

namespace qv::pep {

void start_http2_session(ServerCore& core, size_t loop, tcp::socket sock, std::string initial) {
  auto c = std::make_shared<H2Connection>(core, loop, std::move(sock), std::move(initial));
  c->registered();
  if (c->start() && core.shutting_down()) c->drain();
}

}  // namespace qv::pep
