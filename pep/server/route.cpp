#include "pep/server/route.h"

#include <boost/beast/http/status.hpp>

#include <string>

namespace qv::pep {

namespace http = boost::beast::http;

std::string_view target_path(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    const size_t scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      const size_t path = target.find_first_of("/?#", scheme_end + 3);
      if (path == std::string_view::npos || target[path] != '/') return "/";
      target.remove_prefix(path);
    }
  }
  return target.substr(0, target.find_first_of("?#"));
}

Route route_of(std::string_view method, std::string_view target) {
  const std::string_view path = target_path(target);
  if (path != "/mcp") return Route::NotFound;
  return method == "POST" ? Route::Mcp : Route::MethodNotAllowed;
}

std::string_view reason_phrase(unsigned status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? std::string_view("<unknown status code>")
                   : std::string_view(r.data(), r.size());
}

bool may_have_body(unsigned status) {
  return status >= 200 && status != 204 && status != 304;
}

Reply empty_reply(uint16_t status) {
  Reply r;
  r.status = status;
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
