#pragma once
// What the server answers on its own, on either protocol: the replies of a refused route or
// request, and what a status says of its reply.
#include "pep/http/http_types.h"

#include <cstdint>
#include <string_view>

namespace qv::pep {

std::string_view reason_phrase(unsigned status);
// 1xx, 204 and 304 answers never carry a body.
bool may_have_body(unsigned status);
// The empty answer of a refused route or request (405 carries `allow`).
Reply empty_reply(uint16_t status);
// The body-buffering failure answer (413, 400).
Reply buffer_failure(uint16_t status, std::string_view detail);

}  // namespace qv::pep
