/*
 * Reads identities out of request texts and JSON contexts: the agent in a typed principal, the
 * name in an action reference, the tenant in a context, and a SHA-256 fingerprint of a request.
 * The functions are free and keep no state. Each returned view points into the caller's text or
 * JSON value, so it lives only as long as that input. The fingerprint prefixes each field with its
 * length, so two different requests can share a fingerprint only through a hash collision.
 */
#include "engine/authz/identity.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "base/text.h"
#include "engine/policy/entities.h"

namespace qv::engine::authz {

std::optional<std::string_view> parse_agent_id(std::string_view principal) {
  // Cut exactly as the policy engine cuts the principal it builds for Cedar, so that the trust
  // gate and the effects concern the agent Cedar decides for (Agent::""x"" is the agent x).
  const auto typed = policy::split_typed_entity_ref(principal);
  if (!typed || typed->first != "Agent") return std::nullopt;
  return typed->second;
}

std::string strip_action_entity(std::string_view action) {
  constexpr std::string_view kPrefix = "Action::\"";
  // The extra character required beyond the prefix is the closing quote, so a bare `Action::"`
  // comes back unchanged instead of being cut to a negative length; `Action::"read"` gives
  // substr(9, 4), which is "read".
  if (action.size() < kPrefix.size() + 1 || action.substr(0, kPrefix.size()) != kPrefix ||
      action.back() != '"') {
    return std::string(action);
  }
  return std::string(action.substr(kPrefix.size(), action.size() - kPrefix.size() - 1));
}

const boost::json::value* context_tenant_id(const boost::json::value& context) {
  const auto* object = context.if_object();
  return object == nullptr ? nullptr : object->if_contains("tenant_id");
}

std::optional<std::string_view> context_tenant_text(const boost::json::value& context) {
  const boost::json::value* v = context_tenant_id(context);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto& s = v->get_string();
  return std::string_view(s.data(), s.size());
}

std::optional<std::string_view> string_member(const boost::json::value& v, std::string_view key) {
  const auto* object = v.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* member = object->if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->get_string().data(), member->get_string().size());
}

std::optional<UuidBytes> parse_tenant_id(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  // White space alone counts as no tenant, just like empty text.
  if (trimmed.empty()) return std::nullopt;
  if (auto uuid = parse_uuid(trimmed)) return uuid;
  // The comparison is made after trimming, so " default " also maps to kDefaultTenantId.
  if (trimmed == "default") return kDefaultTenantId;
  return std::nullopt;
}

std::string request_fingerprint(std::string_view principal, std::string_view action,
                                std::string_view resource, std::optional<std::string_view> objective,
                                std::optional<std::string_view> tenant) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // An absent objective or tenant hashes exactly like an empty one.
  const std::array<std::string_view, 5> fields = {principal, action, resource,
                                                  objective.value_or(""), tenant.value_or("")};
  for (std::string_view f : fields) {
    // Without the length prefix, fields "ab","c" and "a","bc" would feed the same bytes; a length
    // of 5 is written as 05 followed by seven zero bytes.
    std::array<unsigned char, 8> len{};
    uint64_t n = f.size();
    for (auto& b : len) {
      b = static_cast<unsigned char>(n & 0xff);
      n >>= 8;
    }
    EVP_DigestUpdate(ctx, len.data(), len.size());
    EVP_DigestUpdate(ctx, f.data(), f.size());
  }
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &size);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // Each byte becomes two digits, high nibble first, so 0xa3 gives "a3".
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string_view event_agent_id(std::string_view principal) {
  constexpr std::string_view kSeparator = "::\"";
  const std::size_t first = principal.find(kSeparator);
  if (first == std::string_view::npos) return principal;
  std::string_view piece = principal.substr(first + kSeparator.size());
  const std::size_t next = piece.find(kSeparator);
  // For `Agent::"x"` the piece is `x"` and becomes `x`; for `A::"x"::"y"` the piece is cut to `x"`
  // at the second separator, then also becomes `x`.
  if (next != std::string_view::npos) piece = piece.substr(0, next);
  while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
  return piece;
}

}  // namespace qv::engine::authz
