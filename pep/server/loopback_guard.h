#pragma once
// The guard of a server that listens on a loopback address against DNS rebinding: a web page
// whose name was rebound to 127.0.0.1 reaches the listener with its own name as Host and its
// own origin as Origin, so only requests that name this machine's loopback pass.
#include "base/expected.h"
#include "pep/http/http_types.h"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qv::pep {

// Code of the JSON-RPC error a refused request gets.
inline constexpr int32_t kForbiddenHost = -32000;

// 127.0.0.0/8 (also as an IPv4-mapped IPv6 address) or ::1.
bool is_loopback_address(const boost::asio::ip::address& address);

// "localhost" (any letter case), a dotted-quad 127.x.x.x or a bracketed IPv6 ::1, each with or
// without ":port".
bool is_loopback_authority(std::string_view authority);

// An Origin value "scheme://authority" whose authority passes `is_loopback_authority`.
// "null" does not.
bool is_loopback_origin(std::string_view origin);

// Passes a request a loopback listener may serve; refuses any other with the reason. `authority`
// is what names the host besides the Host header, `authority_name` says what it is in the
// refusal: the h2 :authority, or the authority of an HTTP/1.1 absolute-form target. Without it
// and without a Host header the request is refused too.
qv::Expected<void, std::string> check_loopback_request(const HeaderMap& headers,
                                                       std::optional<std::string_view> authority,
                                                       std::string_view authority_name);

// The authority of an absolute-form target ("http://host:port/path"), or nothing.
std::optional<std::string_view> absolute_target_authority(std::string_view target);

// 403 with {"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":...}}, after a WARN
// event that names the refusal.
Reply refuse_foreign_host(std::string_view refusal);

}  // namespace qv::pep
