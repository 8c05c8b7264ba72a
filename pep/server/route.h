#pragma once
// The one route both protocols serve: the route table. What the server answers on its own when
// a route or a request is refused is in canned_replies.h.
#include <string_view>

namespace qv::pep {

enum class Route { Mcp, MethodNotAllowed, NotFound };
// The path of a request target: origin form, or absolute form with its scheme and authority
// taken off.
std::string_view target_path(std::string_view target);
// The route table: POST /mcp, any other method on /mcp, any other path.
Route route_of(std::string_view method, std::string_view target);

}  // namespace qv::pep
