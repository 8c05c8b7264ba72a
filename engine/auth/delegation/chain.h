#pragma once
// Delegation chains: an authenticated user at the root and the hops that hand authority on,
// read from the request context and checked link by link.
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_decode.h"
#include "base/time.h"
#include "engine/auth/delegation/scope.h"
#include "engine/error.h"
#include "engine/records.h"

namespace qv::engine::delegation {

struct PrincipalRef {
  std::string principal_type;  // only "User" carries a meaning
  std::string id;
  std::optional<std::string> idp;

  bool operator==(const PrincipalRef&) const = default;
};

struct DelegationLink {
  PrincipalRef delegator;
  PrincipalRef delegate;
  DelegationScope scope;
  UtcTime delegated_at;  // the reading time when absent
  std::optional<std::string> reason;

  bool operator==(const DelegationLink&) const = default;
};

struct DelegationChain {
  UserIdentity root_user;
  std::vector<DelegationLink> delegations;
  UtcTime created_at;  // the reading time when absent
  std::optional<UtcTime> expires_at;
  std::string chain_id;

  bool operator==(const DelegationChain&) const = default;
};

// Decoding by the shared record-reading framework (found by argument-dependent lookup).
[[nodiscard]] json::DecodeResult decode_value(const boost::json::value& v, PrincipalRef& out);
[[nodiscard]] json::DecodeResult decode_value(const boost::json::value& v, DelegationScope& out);
[[nodiscard]] json::DecodeResult decode_value(const boost::json::value& v, DelegationLink& out);
[[nodiscard]] json::DecodeResult decode_value(const boost::json::value& v, DelegationChain& out);

ReadResult<DelegationChain> read_delegation_chain(const boost::json::value& v);
ReadResult<DelegationLink> read_delegation_link(const boost::json::value& v);
ReadResult<PrincipalRef> read_principal_ref(const boost::json::value& v);
ReadResult<DelegationScope> read_delegation_scope(const boost::json::value& v);

struct DelegationValidationResult {
  std::vector<std::string> errors;    // at most one: the first failed check ends the walk
  std::vector<std::string> warnings;  // self-delegations met before the walk ended
  std::optional<DelegationScope> effective_scope;
  uint64_t depth = 0;
  bool is_valid = true;
};

// No chain in the context, a chain that could not be read, or the result of checking it.
using DelegationOutcome = std::variant<std::monostate, ApdpError, DelegationValidationResult>;

// The depth limit the engine starts with.
inline constexpr uint64_t kDefaultMaxDelegationDepth = 5;

// Finds "delegation_chain" in the request context, reads it and checks it. Reads the clock.
DelegationOutcome validate_delegation_chain(uint64_t max_delegation_depth,
                                            const boost::json::value& context);

// The checks of a chain already read, against a clock the caller supplies (one reading per
// comparison, as the walk goes).
DelegationValidationResult check_delegation_chain(uint64_t max_delegation_depth,
                                                  const DelegationChain& chain,
                                                  const std::function<UtcTime()>& now);

}  // namespace qv::engine::delegation
