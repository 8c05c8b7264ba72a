/*
 * Builds an HTTP/1.1 connection and registers it; if shutdown has begun it is drained before it
 * starts.
 */
#include "pep/server/http1_session.h"

#include "pep/server/h1_connection.h"

#include <memory>

namespace qv::pep {

void start_http1_session(ServerCore& core, size_t loop, tcp::socket sock,
                         std::string_view initial) {
  auto c = std::make_shared<H1Connection>(core, loop, std::move(sock), initial);
  c->registered();
  if (core.shutting_down()) c->drain();
  c->start();
}

}  // namespace qv::pep
