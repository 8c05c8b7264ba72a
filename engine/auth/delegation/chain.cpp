/*
 * Reads delegation chains from JSON and checks them. Constexpr record tables tell the shared
 * record reader how to map JSON fields onto each struct. The `decode_value` overloads let that
 * reader descend from a chain into its links, and from each link into its principals and scope.
 * `validate_delegation_chain` pulls the chain out of the request context, decodes it, logs, runs
 * `check_delegation_chain` against the live clock, and logs the outcome. `check_delegation_chain`
 * runs the chain-wide checks first, then walks the links in order, and finally folds the link
 * scopes into one effective scope.
 */
#include "engine/auth/delegation/chain.h"

#include <boost/json/object.hpp>

#include "base/log.h"
#include "engine/record_decode.h"
#include "engine/text_util.h"

namespace qv::engine::delegation {

namespace {

// The start of validation is logged under both targets; the outcome is logged under this one only.
constexpr std::string_view kAuthzTarget = "qv_apdp::authz";
constexpr std::string_view kChainTarget = "qv_apdp::auth::delegation::chain";

using P = PrincipalRef;
// A missing required field makes decoding fail. A missing optional field leaves the member at its
// default value.
constexpr json::Record<P, 3> kPrincipal{"PrincipalRef",
                                        {{
                                            json::required<&P::principal_type>("principal_type"),
                                            json::required<&P::id>("id"),
                                            json::optional<&P::idp>("idp"),
                                        }}};

using S = DelegationScope;
constexpr json::Record<S, 5> kScope{"DelegationScope",
                                    {{
                                        json::optional<&S::allowed_actions>("allowed_actions"),
                                        json::optional<&S::allowed_resources>("allowed_resources"),
                                        json::optional<&S::allowed_intents>("allowed_intents"),
                                        json::optional<&S::max_actions>("max_actions"),
                                        json::optional<&S::valid_until>("valid_until"),
                                    }}};

using L = DelegationLink;
// When `delegated_at` is absent, the defaulting function stamps the time of reading.
constexpr json::Record<L, 5> kLink{
    "DelegationLink",
    {{
        json::required<&L::delegator>("delegator"),
        json::required<&L::delegate>("delegate"),
        json::required<&L::scope>("scope"),
        json::defaulted<&L::delegated_at>(
            "delegated_at", +[](L& l) { l.delegated_at = UtcTime::now(); }),
        json::optional<&L::reason>("reason"),
    }}};

using C = DelegationChain;
// An absent `delegations` list decodes as an empty vector, which passes every link check and
// leaves no effective scope.
constexpr json::Record<C, 5> kChain{
    "DelegationChain",
    {{
        json::required<&C::root_user>("root_user"),
        json::optional<&C::delegations>("delegations"),
        json::defaulted<&C::created_at>(
            "created_at", +[](C& c) { c.created_at = UtcTime::now(); }),
        json::optional<&C::expires_at>("expires_at"),
        json::required<&C::chain_id>("chain_id"),
    }}};

}  // namespace

json::DecodeResult decode_value(const boost::json::value& v, PrincipalRef& out) {
  return json::read_record(v, out, kPrincipal);
}
json::DecodeResult decode_value(const boost::json::value& v, DelegationScope& out) {
  // Every scope field is optional, so `{}` decodes to a scope that restricts nothing.
  return json::read_record(v, out, kScope);
}
json::DecodeResult decode_value(const boost::json::value& v, DelegationLink& out) {
  return json::read_record(v, out, kLink);
}
json::DecodeResult decode_value(const boost::json::value& v, DelegationChain& out) {
  return json::read_record(v, out, kChain);
}

// Each reader decodes into a default-constructed value, then passes both the decode status and the
// value to `to_read_result`.
ReadResult<DelegationChain> read_delegation_chain(const boost::json::value& v) {
  DelegationChain c;
  json::DecodeResult decoded = decode_value(v, c);
  return to_read_result(std::move(decoded), std::move(c));
}
ReadResult<DelegationLink> read_delegation_link(const boost::json::value& v) {
  DelegationLink l;
  json::DecodeResult decoded = decode_value(v, l);
  return to_read_result(std::move(decoded), std::move(l));
}
ReadResult<PrincipalRef> read_principal_ref(const boost::json::value& v) {
  PrincipalRef p;
  json::DecodeResult decoded = decode_value(v, p);
  return to_read_result(std::move(decoded), std::move(p));
}
ReadResult<DelegationScope> read_delegation_scope(const boost::json::value& v) {
  DelegationScope s;
  json::DecodeResult decoded = decode_value(v, s);
  return to_read_result(std::move(decoded), std::move(s));
}

DelegationValidationResult check_delegation_chain(uint64_t max_delegation_depth,
                                                  const DelegationChain& chain,
                                                  const std::function<UtcTime()>& now) {
  DelegationValidationResult result;
  result.depth = chain.delegations.size();
  // Every check calls `fail` at most once and then stops checking, which keeps `errors` to a
  // single entry.
  auto fail = [&](std::string message) {
    result.is_valid = false;
    result.errors.push_back(std::move(message));
  };

  const std::size_t links = chain.delegations.size();
  // For example, a limit of 5 with 6 links gives "Delegation chain depth 6 exceeds maximum 5", and
  // none of the later checks run.
  if (result.depth > max_delegation_depth) {
    fail("Delegation chain depth " + std::to_string(result.depth) + " exceeds maximum " +
         std::to_string(max_delegation_depth));
  } else if (chain.expires_at && now() > *chain.expires_at) {
    fail("Delegation chain has expired");
  } else if (now() > chain.root_user.token_expires_at) {
    fail("Root user token has expired");
  } else {
    for (std::size_t i = 0; i < links; ++i) {
      const DelegationLink& link = chain.delegations[i];
      const std::string index = std::to_string(i);
      if (i == 0) {
        // Only the principal type and id are compared here; `idp` plays no part.
        if (link.delegator.principal_type != "User" || link.delegator.id != chain.root_user.id) {
          fail("First delegation must be from the authenticated user");
          break;
        }
      } else {
        const DelegationLink& previous = chain.delegations[i - 1];
        // Continuity is checked by id alone. Principal type and `idp` may differ between adjacent
        // links.
        if (link.delegator.id != previous.delegate.id) {
          fail("Chain broken at link " + index + ": delegator '" + link.delegator.id +
               "' doesn't match previous delegate '" + previous.delegate.id + "'");
          break;
        }
      }
      if (link.scope.valid_until && now() > *link.scope.valid_until) {
        fail("Delegation link " + index + " has expired");
        break;
      }
      // Each link is compared only with the link just before it; link 0 gets no scope check.
      if (i > 0 && !is_delegation_scope_subset(link.scope, chain.delegations[i - 1].scope)) {
        fail("Delegation link " + index + " attempts to expand scope beyond parent");
        break;
      }
      // A self-delegation is only a warning, so the walk goes on to the next link.
      if (link.delegator.id == link.delegate.id) {
        result.warnings.push_back("Link " + index +
                                  " is a self-delegation (delegator == delegate)");
      }
    }
  }

  // For example, link 0 allowing actions ["read","write"] and link 1 allowing ["read"] leave
  // ["read"] as the effective actions.
  if (result.is_valid && links > 0) {
    DelegationScope effective = chain.delegations[0].scope;
    for (std::size_t i = 1; i < links; ++i) {
      effective = intersect_delegation_scopes(effective, chain.delegations[i].scope);
    }
    result.effective_scope = std::move(effective);
  }
  return result;
}

DelegationOutcome validate_delegation_chain(uint64_t max_delegation_depth,
                                            const boost::json::value& context) {
  const boost::json::object* object = context.if_object();
  // A non-object context, or a missing or null chain, means there is no chain to check. That
  // counts as no outcome, not as an error.
  if (object == nullptr) return std::monostate{};
  const boost::json::value* raw = object->if_contains("delegation_chain");
  if (raw == nullptr || raw->is_null()) return std::monostate{};

  ReadResult<DelegationChain> read = read_delegation_chain(*raw);
  if (!read) {
    // Decode failures end here, before any check or log, with the reader's message prefixed.
    return ApdpError::InvalidRequest("Invalid delegation chain format: " + read.error().message);
  }
  const DelegationChain& chain = *read;
  const uint64_t links = chain.delegations.size();

  if (log::level_enabled(log::Level::Debug)) {
    log::event(log::Level::Debug, kAuthzTarget,
               {{"message", log::DebugText{"Validating delegation chain"}},
                {"chain_id", chain.chain_id},
                {"root_user", chain.root_user.id},
                {"delegation_count", links}});
    log::event(log::Level::Debug, kChainTarget,
               {{"message", log::DebugText{"Validating delegation chain"}},
                {"chain_id", chain.chain_id},
                {"depth", links}});
  }

  DelegationValidationResult result =
      check_delegation_chain(max_delegation_depth, chain, [] { return UtcTime::now(); });

  if (result.is_valid) {
    if (log::level_enabled(log::Level::Debug)) {
      const std::string scope = debug_optional_delegation_scope(result.effective_scope);
      log::event(log::Level::Debug, kAuthzTarget,
                 {{"message", log::DebugText{"Delegation chain validation passed"}},
                  {"chain_id", chain.chain_id},
                  {"effective_scope", log::DebugText{scope}}});
    }
  } else if (log::level_enabled(log::Level::Warn)) {
    // The errors are rendered only when a warning will actually be emitted.
    const std::string errors = quoted_list(result.errors);
    log::event(log::Level::Warn, kAuthzTarget,
               {{"message", log::DebugText{"Delegation chain validation failed"}},
                {"chain_id", chain.chain_id},
                {"errors", log::DebugText{errors}}});
  }
  // Failed checks are returned too, not turned into an error; callers must test `is_valid`.
  return result;
}

}  // namespace qv::engine::delegation
