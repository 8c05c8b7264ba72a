#pragma once
// Evaluation of expressions and policy conditions against one request.
#include <string>

#include "cedar/ast.h"
#include "cedar/entities.h"
#include "cedar/expected.h"
#include "cedar/policy.h"
#include "cedar/request.h"
#include "cedar/value.h"

namespace cedar {

enum class EvalErrorKind : uint8_t {
  kType,              // an operand of the wrong type
  kMissingAttribute,  // record or entity lacks the attribute
  kMissingEntity,     // entity not in the store where its data is needed
  kMissingTag,        // entity lacks the tag
  kOverflow,          // Long arithmetic out of range
  kExtension,         // an extension function refused its input (bad format, overflow)
  kArity,             // an extension function called with the wrong number of arguments
};

struct EvalError {
  EvalErrorKind kind = EvalErrorKind::kType;
  std::string message;
};

class Evaluator {
 public:
  // The entities must outlive the evaluator.
  Evaluator(const Request& request, const Entities& entities);

  Expected<Value, EvalError> evaluate(const Expr& expr);

  // Whether all `when` clauses hold and no `unless` clause does, evaluated in order and
  // stopping at the first error. The scope is not checked here.
  Expected<bool, EvalError> conditions_hold(const Policy& policy);

 private:
  // Returns the value, either borrowed from long-lived storage or placed in `tmp`;
  // nullptr after recording an error in err_.
  const Value* ev(const Expr& e, Value& tmp);
  const Value* ev_ext(const Expr& e, Value& tmp);
  const Value* type_error(std::string message);
  const Value* error(EvalErrorKind kind, std::string message);
  const Entity* entity_data(const EntityUID& uid) const { return entities_.find(uid); }
  bool in_entity(const EntityUID& uid, const Entity* data, const EntityUID& target) const;

  const Entities& entities_;
  Value principal_, action_, resource_, context_;
  EvalError err_;
};

}  // namespace cedar
