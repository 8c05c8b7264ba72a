#pragma once
// HTTP/2 connections with prior knowledge (h2c), over nghttp2.
#include "pep/server/server_core.h"

#include <string>

namespace qv::pep {

// Serves `sock` as an h2c connection; `initial` holds bytes already read (the preface).
void start_http2_session(ServerCore& core, size_t loop, tcp::socket sock, std::string initial);

}  // namespace qv::pep
