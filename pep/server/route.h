#pragma once
// The one route both protocols serve, and what the server answers on its own: the route table,
// the replies of a refused route or request, and what a status says of its reply.
#include "pep/http/http_types.h"

#include <cstdint>
#include <string_view>

namespace qv::pep {

enum class Route { Mcp, MethodNotAllowed, NotFound };
// The path of a request target: origin form, or absolute form with its scheme and authority
// taken off.
std::string_view target_path(std::string_view target);
// The route table: POST /mcp, any other method on /mcp, any other path.
Route route_of(std::string_view method, std::string_view target);

std::string_view reason_phrase(unsigned status);
// 1xx, 204 and 304 answers never carry a body.
bool may_have_body(unsigned status);
// The empty answer of a refused route or request (405 carries `allow`).
Reply empty_reply(uint16_t status);
// The body-buffering failure answer (413, 400).
Reply buffer_failure(uint16_t status, std::string_view detail);

}  // namespace qv::pep
