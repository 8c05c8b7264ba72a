#pragma once
// Text to policies.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "cedar/ast.h"
#include "cedar/policy.h"

namespace cedar {

struct SourceLoc {
  std::size_t offset = 0;  // bytes from the start of the text
  unsigned line = 1;       // 1-based
  unsigned column = 1;     // 1-based, in characters
};

struct ParseError {
  std::string message;
  SourceLoc loc;
  // "line:column: message"
  std::string to_string() const;
};

// Exactly one static policy. Refuses empty text, more than one policy and templates.
qv::Expected<Policy, ParseError> parse_policy(std::string_view text, PolicyId id);

// Every policy and template in the text, in order, with ids policy0, policy1, ...
// (annotations such as @id do not rename).
qv::Expected<std::vector<Policy>, ParseError> parse_policies(std::string_view text);

// A policy set from the text: static policies under ids policy0, policy1, ... in text order;
// templates are kept apart (see PolicySet::templates) under the id of their position.
qv::Expected<PolicySet, ParseError> parse_policy_set(std::string_view text);

// An entity type name as it stands in policy text: IDENT { "::" IDENT }, no white space, no
// reserved word among the parts (e.g. "User", "Ns::Agent"). Returns the name unchanged.
qv::Expected<std::string, ParseError> parse_entity_type_name(std::string_view text);

// A single expression, as it may appear in a `when` clause.
qv::Expected<std::shared_ptr<const Expr>, ParseError> parse_expression(std::string_view text);

}  // namespace cedar
