#pragma once
// Evaluation of expressions and policy conditions against one request.
#include <string>
#include <utility>

#include "base/expected.h"
#include "cedar/ast.h"
#include "cedar/entities.h"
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

  qv::Expected<Value, EvalError> evaluate(const Expr& expr);

  // Whether all `when` clauses hold and no `unless` clause does, evaluated in order and
  // stopping at the first error. The scope is not checked here.
  qv::Expected<bool, EvalError> conditions_hold(const Policy& policy);

 private:
  // Returns the value, either borrowed from long-lived storage or placed in `tmp`;
  // nullptr after recording an error in err_.
  const Value* ev(const Expr& e, Value& tmp);
  // One rule each; `tmp` where the result may be a new value.
  const Value* var(Var v) const;
  const Value* ev_if(const Expr& e, Value& tmp);
  const Value* ev_and_or(const Expr& e);
  const Value* ev_not(const Expr& e);
  const Value* ev_neg(const Expr& e, Value& tmp);
  const Value* ev_compare(const Expr& e);
  const Value* ev_arith(const Expr& e, Value& tmp);
  const Value* ev_in(const Expr& e);
  const Value* ev_contains(const Expr& e);
  const Value* ev_is_empty(const Expr& e);
  const Value* ev_tag(const Expr& e);
  const Value* ev_attr(const Expr& e, Value& tmp);
  const Value* ev_like(const Expr& e);
  const Value* ev_is(const Expr& e);
  const Value* ev_set(const Expr& e, Value& tmp);
  const Value* ev_record(const Expr& e, Value& tmp);
  const Value* ev_ext(const Expr& e, Value& tmp);
  // Both operands of a binary node, left first; {nullptr, nullptr} once one fails.
  std::pair<const Value*, const Value*> both(const Expr& e, Value& ta, Value& tb);
  const Value* type_error(std::string message);
  const Value* error(EvalErrorKind kind, std::string message);
  const Entity* entity_data(const EntityUID& uid) const { return entities_.find(uid); }
  bool in_entity(const EntityUID& uid, const Entity* data, const EntityUID& target) const;

  const Entities& entities_;
  Value principal_, action_, resource_, context_;
  EvalError err_;
};

}  // namespace cedar
