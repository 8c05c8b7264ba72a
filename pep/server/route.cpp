#include "pep/server/route.h"

namespace qv::pep {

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

}  // namespace qv::pep
