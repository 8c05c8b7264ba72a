#pragma once
// HTTP/1.1 connections: one request at a time, keep-alive, streamed replies chunked.
#include "pep/server/server_core.h"

#include <string_view>

namespace qv::pep {

// Serves `sock` as an HTTP/1.1 connection; `initial` holds bytes already read from it.
void start_http1_session(ServerCore& core, size_t loop, tcp::socket sock, std::string_view initial);

}  // namespace qv::pep
