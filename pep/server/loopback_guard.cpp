/*
 * Decides whether a request names this machine's loopback and, if not, builds its refusal.
 * is_loopback_authority parses a bracketed IPv6 literal, or a name or dotted quad, each with an
 * optional numeric port. The origin and target helpers cut an authority out for it.
 * check_loopback_request applies it to the separate authority, then each Host, then each Origin,
 * and returns the first refusal's text for refuse_foreign_host.
 */
#include "pep/server/loopback_guard.h"

#include "base/json_write.h"
#include "base/log.h"
#include "base/text.h"
#include "pep/mcp/checks.h"
#include "pep/server/server_core.h"

#include <boost/system/error_code.hpp>

namespace qv::pep {

namespace {

// An empty string counts as all digits, so a bare trailing colon, as in "localhost:", passes as a
// port.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The value as the refusal names it: as received when it is printable ASCII, else quoted with
// escapes, so that the reply and the log stay readable text.
std::string named(std::string_view value) {
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) return text::quoted(value);
  }
  return std::string(value);
}

}  // namespace

bool is_loopback_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  }
  return v6.is_loopback();
}

bool is_loopback_authority(std::string_view authority) {
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    // After the bracket only nothing, or a colon and digits, may follow: "[::1]:80" passes and
    // "[::1]x" fails.
    if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return false;
    const std::string_view inner = host.substr(1, close - 1);
    if (inner.find('%') != std::string_view::npos) return false;  // no zone identifiers
    boost::system::error_code ec;
    const auto v6 = boost::asio::ip::make_address_v6(std::string(inner), ec);
    return !ec && v6.is_loopback();
  }
  // The first colon splits off the port, so an unbracketed "::1" leaves ":1" after it and is
  // refused.
  if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  if (ascii_iequals(host, "localhost")) return true;
  boost::system::error_code ec;
  const auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
  return !ec && v4.is_loopback();
}

bool is_loopback_origin(std::string_view origin) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  return is_loopback_authority(origin.substr(sep + 3));
}

qv::Expected<void, std::string> check_loopback_request(const HeaderMap& headers,
                                                       std::optional<std::string_view> authority,
                                                       std::string_view authority_name) {
  if (authority && !is_loopback_authority(*authority)) {
    return qv::unexpected("forbidden " + std::string(authority_name) + ": " + named(*authority));
  }
  bool host_seen = false;
  // Every Host header is checked, so a foreign second one refuses the request after a loopback
  // first.
  for (const auto& [name, value] : headers.entries()) {
    if (name == "host") {
      host_seen = true;
      if (!is_loopback_authority(value)) {
        return qv::unexpected("forbidden Host header: " + named(value));
      }
    }
  }
  if (!host_seen && !authority) return qv::unexpected(std::string("missing Host header"));
  // Origin is checked only once the host checks pass; a request with no Origin passes.
  for (const auto& [name, value] : headers.entries()) {
    if (name == "origin" && !is_loopback_origin(value)) {
      return qv::unexpected("forbidden Origin header: " + named(value));
    }
  }
  return {};
}

std::optional<std::string_view> absolute_target_authority(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  const size_t sep = target.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view rest = target.substr(sep + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

Reply refuse_foreign_host(std::string_view refusal) {
  QV_LOG(log::Level::Warn, kServerTarget,
         {"message", log::DebugText{"request to a loopback listener refused"}},
         {"event_category", "network"}, {"reason", refusal});
  Reply r;
  r.status = 403;
  r.headers.add("content-type", "application/json");
  r.body =
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":" + std::to_string(kForbiddenHost) +
      ",\"message\":";
  json::write_string(r.body, refusal);
  r.body += "}}";
  return r;
}

}  // namespace qv::pep
