/*
 * Builds the replies the server sends on its own, and says what a status implies: its reason
 * phrase and whether its reply may carry a body.
 */
#include "pep/server/canned_replies.h"

#include <boost/beast/http/status.hpp>

#include <string>

namespace qv::pep {

namespace http = boost::beast::http;

std::string_view reason_phrase(unsigned status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? std::string_view("<unknown status code>")
                   : std::string_view(r.data(), r.size());
}

bool may_have_body(unsigned status) {
  // For example, 101 and 204 give false, and 200 and 404 give true.
  return status >= 200 && status != 204 && status != 304;
}

Reply empty_reply(uint16_t status) {
  Reply r;
  r.status = status;
  // A 405 tells the client that POST is the allowed method.
  if (status == 405) r.headers.add("allow", "POST");
  return r;
}

Reply buffer_failure(uint16_t status, std::string_view detail) {
  Reply r;
  r.status = status;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = "Failed to buffer the request body: " + std::string(detail);
  return r;
}

}  // namespace qv::pep
