#pragma once
// HTTP/2 connections with prior knowledge (h2c), over nghttp2.
#include "pep/server_core.h"

#include <string>

namespace qv::pep {

// Serves `sock` as an h2c connection; `initial` holds bytes already read (the preface).
void start_http2_session(ServerCore& core, size_t loop, tcp::socket sock, std::string initial);

// Reply bytes all h2 connections of the process hold for their clients (each connection at
// most its budget and one chunk per stream).
size_t http2_reply_bytes_held();

}  // namespace qv::pep
