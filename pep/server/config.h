#pragma once
// How a server is set up, as the server and its core both read it: the request body and header
// field limits, the connection timeouts, the configuration, and the handler POST /mcp runs.
#include "pep/limits/reply_budget.h"
#include "pep/limits/request_budget.h"
#include "pep/mcp/audit.h"
#include "pep/mcp/mcp_route.h"
#include "pep/mcp/runtime_api.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qv::pep {

inline constexpr size_t kBodyLimit = 2 * 1024 * 1024;

// Header fields a request may have, counted alike on both protocols: those of an HTTP/1.1 head
// (or its trailer), or of an h2 header block besides its pseudo-header fields, which HTTP/1.1
// carries in its request line (the h2 library lets each through once at most). Each costs its
// parsing and a place in the request's headers; 100 is the default of common proxies. Past it,
// HTTP/1.1 answers 431 and closes (the rest of the head is not read); h2 resets the stream
// (ENHANCE_YOUR_CALM) at the field past it.
inline constexpr size_t kMaxHeaderFields = 100;

// The bytes of a request's head, alike on both protocols: an HTTP/1.1 head as it arrives (its
// request line and fields), an h2 header list decoded (each field as its name, its value and 32
// bytes). Past it, HTTP/1.1 answers 400 and closes; h2 answers 431 (h2_header_limits.h).
inline constexpr size_t kMaxRequestHead = 64 * 1024;

// The lingering close of an HTTP/1.1 connection refused before its request was read to its end
// (413, 431, 400, a request-budget refusal, a refused route whose body was not read), or closed
// after a reply while bytes its client sent ahead wait unread: once the refusal (or reply) is
// out the connection's write side is shut, what the client still sends is read and dropped, and
// only then is it closed. Closed at once, the connection would be reset by the
// bytes still arriving, and a client that writes its whole body before it reads its answer (as
// most do) would meet the reset, not the refusal. What is read passes through the thread's read
// buffer; the connection holds no buffer meanwhile and counts in no budget. Bounded three ways.
// In bytes: twice the body limit, so that a body of about the limit refused from its head is
// taken whole, whatever the socket buffers held; a client that sends more than that after its
// refusal is not worth reading for.
inline constexpr size_t kLingerBytes = 4 * 1024 * 1024;
// In time, on the server clock, from the end of the refusal, never restarted by what arrives
// (a client that keeps sending cannot keep the connection): long enough for a client on a link
// of about 1 MB/s to finish a body of the limit (and nginx's wait between lingering reads).
inline constexpr std::chrono::milliseconds kLingerTime{5000};
// In number, for each server: connections lingering at once. Each holds what any open
// connection holds (its descriptor, its object and its timer, no buffer) for kLingerTime at
// most; past this many, a refused connection closes at once, so that a flood of refusals holds
// no more descriptors past their replies than this.
inline constexpr size_t kMaxLingering = 1024;

// How long a connection may keep the server waiting (nginx's defaults). Only tests change them.
struct ConnectionTimeouts {
  std::chrono::milliseconds head{60000};  // a request head, from its first byte
  std::chrono::milliseconds body{60000};  // between two reads of a request body
  // With no request under way: an HTTP/1.1 keep-alive connection, an h2 connection with no
  // stream open.
  std::chrono::milliseconds keep_alive_idle{75000};
  // Between two writes of a reply that make progress, not for the whole reply: a client that
  // stops reading is closed (h2: a socket that takes nothing closes the connection; a reply
  // the client takes nothing of, its flow-control window shut, resets its stream).
  std::chrono::milliseconds send{60000};
};

struct PepConfig {
  std::string listen_addr;
  std::string upstream_url;
  std::string upstream_server;
  std::shared_ptr<AuditSink> audit = AuditSink::log_sink();
  uint64_t upstream_timeout_ms = 30000;
  ConnectionTimeouts timeouts;
  // Plain-http upstreams go through the lean HTTP/1.1 client; false keeps every request on
  // libcurl. Only tests change it, to run the same relay tests against both clients.
  bool plain_http_upstream = true;
  // Upstream requests in flight at once; above it a request is answered 503. 0 takes a quarter
  // of the process's descriptor limit (see default_max_upstream_requests).
  size_t max_upstream_requests = 0;
  // How long an unused pooled upstream connection stays open.
  std::chrono::milliseconds upstream_idle{90000};
  // The request bytes held before the engine or the upstream has them, and the large bodies
  // waiting for a pool thread: the process's one budget, which every server shares. Only tests
  // give a server a budget of its own.
  std::shared_ptr<RequestBudget> request_budget = RequestBudget::process();
  // The reply bytes held for clients that have not taken them: likewise the process's one
  // bound, unless a test gives its server one of its own.
  std::shared_ptr<ReplyBudget> reply_budget = ReplyBudget::process();

  PepConfig(std::string listen, std::string url, std::string server)
      : listen_addr(std::move(listen)),
        upstream_url(std::move(url)),
        upstream_server(std::move(server)) {}
};

// What POST /mcp runs; `run` uses `handle_mcp` with its application.
using McpHandler =
    std::function<void(const RequestContext&, HeaderMap, std::shared_ptr<const std::string>,
                       std::shared_ptr<Exchange>)>;

}  // namespace qv::pep
