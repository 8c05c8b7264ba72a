/*
 * Evaluates a Cedar expression tree for one request by recursive descent: `ev` switches on the
 * node kind and hands each rule to one `ev_*` helper. Every helper returns a pointer that is
 * borrowed from storage outliving the call (literals in the tree, the request values copied into
 * the evaluator, entity data in the store, the two shared boolean constants) or that points at a
 * caller-supplied `tmp` holding a freshly built value. A failure writes `err_` and returns
 * nullptr, which each caller passes straight up, so the first error stops evaluation. `evaluate`
 * and `conditions_hold` turn that convention into an Expected.
 */
#include "cedar/evaluator.h"

#include <limits>
#include <utility>

namespace cedar {

namespace {

// Kind name used only to build error messages.
std::string kind_of(const Value& v) {
  return std::string(fmt_value_kind(v.kind()));
}

// Only comparison and arithmetic kinds are passed in; anything else prints as "?".
std::string op_name(ExprKind k) {
  switch (k) {
    case ExprKind::kLt:
      return "<";
    case ExprKind::kLe:
      return "<=";
    case ExprKind::kGt:
      return ">";
    case ExprKind::kGe:
      return ">=";
    case ExprKind::kAdd:
      return "+";
    case ExprKind::kSub:
      return "-";
    case ExprKind::kMul:
      return "*";
    default:
      return "?";
  }
}

// The caller must pass one of the four comparison kinds, because every other kind falls into the
// `>=` branch. Example: kLt with 3 and 5 gives true.
template <typename T>
bool ordered(ExprKind k, const T& a, const T& b) {
  switch (k) {
    case ExprKind::kLt:
      return a < b;
    case ExprKind::kLe:
      return a <= b;
    case ExprKind::kGt:
      return a > b;
    default:
      return a >= b;
  }
}

// Boolean results point here instead of being written to a temporary.
const Value kTrue(true);
const Value kFalse(false);

// Since booleans are returned as pointers to these constants, boolean-producing rules never need a
// `tmp` argument.
const Value* boolean(bool b) {
  return b ? &kTrue : &kFalse;
}

}  // namespace

// The four request values are copied into members so that `var` can hand out pointers that stay
// valid for the evaluator's whole lifetime; the entity store is only referenced.
Evaluator::Evaluator(const Request& request, const Entities& entities)
    : entities_(entities),
      principal_(request.principal),
      action_(request.action),
      resource_(request.resource),
      context_(request.context) {}

// Overwrites any earlier error and returns nullptr, so a rule can fail with a single `return
// error(...)`.
const Value* Evaluator::error(EvalErrorKind kind, std::string message) {
  err_.kind = kind;
  err_.message = std::move(message);
  return nullptr;
}

const Value* Evaluator::type_error(std::string message) {
  return error(EvalErrorKind::kType, std::move(message));
}

// Equality counts as membership, so an entity is `in` itself; an entity missing from the store
// (null data) matches only its own uid.
bool Evaluator::in_entity(const EntityUID& uid, const Entity* data, const EntityUID& target) const {
  return uid == target || (data != nullptr && data->ancestors().count(target) != 0);
}

// The result may live in the local `tmp`, so it is copied out before `tmp` is destroyed.
qv::Expected<Value, EvalError> Evaluator::evaluate(const Expr& expr) {
  Value tmp;
  const Value* v = ev(expr, tmp);
  if (v == nullptr) return qv::unexpected(err_);
  return *v;
}

// Each condition gets its own temporary, and clauses after a deciding one are never evaluated, so
// their errors never surface.
qv::Expected<bool, EvalError> Evaluator::conditions_hold(const Policy& policy) {
  for (const auto& c : policy.conditions()) {
    Value tmp;
    const Value* v = ev(*c.expr, tmp);
    if (v == nullptr) return qv::unexpected(err_);
    if (!v->is(ValueKind::kBool)) {
      type_error(std::string(c.is_when ? "when" : "unless") + " condition must be a bool, got " +
                 kind_of(*v));
      return qv::unexpected(err_);
    }
    // A `when` that is false or an `unless` that is true decides the policy. Example: `when {true}
    // unless {true}` stops at the second clause with false.
    if (v->as_bool() != c.is_when) return false;
  }
  return true;
}

// Each operand gets its own temporary so that the first result is not overwritten while the second
// is computed; if the left side fails, the right side is never evaluated.
std::pair<const Value*, const Value*> Evaluator::both(const Expr& e, Value& ta, Value& tb) {
  const Value* a = ev(*e.kids[0], ta);
  if (a == nullptr) return {nullptr, nullptr};
  const Value* b = ev(*e.kids[1], tb);
  if (b == nullptr) return {nullptr, nullptr};
  return {a, b};
}

// Literals come back as pointers into the tree itself and variables as pointers to members, so
// neither is ever copied.
const Value* Evaluator::ev(const Expr& e, Value& tmp) {
  switch (e.kind) {
    case ExprKind::kLit:
      return &e.lit;
    case ExprKind::kVar:
      return var(e.var);
    case ExprKind::kIf:
      return ev_if(e, tmp);
    case ExprKind::kAnd:
    case ExprKind::kOr:
      return ev_and_or(e);
    case ExprKind::kNot:
      return ev_not(e);
    case ExprKind::kNeg:
      return ev_neg(e, tmp);
    case ExprKind::kEq: {
      // Equality accepts operands of any kinds and never raises a type error.
      Value ta, tb;
      auto [a, b] = both(e, ta, tb);
      if (a == nullptr) return nullptr;
      return boolean(*a == *b);
    }
    case ExprKind::kLt:
    case ExprKind::kLe:
    case ExprKind::kGt:
    case ExprKind::kGe:
      return ev_compare(e);
    case ExprKind::kAdd:
    case ExprKind::kSub:
    case ExprKind::kMul:
      return ev_arith(e, tmp);
    case ExprKind::kIn:
      return ev_in(e);
    case ExprKind::kContains:
    case ExprKind::kContainsAll:
    case ExprKind::kContainsAny:
      return ev_contains(e);
    case ExprKind::kIsEmpty:
      return ev_is_empty(e);
    case ExprKind::kGetTag:
    case ExprKind::kHasTag:
      return ev_tag(e);
    case ExprKind::kGetAttr:
    case ExprKind::kHasAttr:
      return ev_attr(e, tmp);
    case ExprKind::kLike:
      return ev_like(e);
    case ExprKind::kIs:
      return ev_is(e);
    case ExprKind::kSet:
      return ev_set(e, tmp);
    case ExprKind::kRecord:
      return ev_record(e, tmp);
    case ExprKind::kExtCall:
      return ev_ext(e, tmp);
  }
  // Reached only for a kind value outside the cases listed above.
  return type_error("unsupported expression");
}

const Value* Evaluator::var(Var v) const {
  switch (v) {
    case Var::kPrincipal:
      return &principal_;
    case Var::kAction:
      return &action_;
    case Var::kResource:
      return &resource_;
    case Var::kContext:
      return &context_;
  }
  // Reached only for a variable value outside the four cases.
  return nullptr;
}

// The condition uses a local temporary, while the chosen branch writes into the caller's `tmp`, so
// its result can be returned without a copy. The branch that is not taken is never evaluated, so
// its errors cannot surface.
const Value* Evaluator::ev_if(const Expr& e, Value& tmp) {
  Value t;
  const Value* c = ev(*e.kids[0], t);
  if (c == nullptr) return nullptr;
  if (!c->is(ValueKind::kBool)) return type_error("if condition must be a bool, got " + kind_of(*c));
  return ev(*e.kids[c->as_bool() ? 1 : 2], tmp);
}

// Short-circuits: the right operand is evaluated, and so type-checked, only when it decides.
const Value* Evaluator::ev_and_or(const Expr& e) {
  const bool is_and = e.kind == ExprKind::kAnd;
  const char* op = is_and ? "&&" : "||";
  Value t;
  const Value* a = ev(*e.kids[0], t);
  if (a == nullptr) return nullptr;
  if (!a->is(ValueKind::kBool)) {
    return type_error(std::string("operands of ") + op + " must be bools, got " + kind_of(*a));
  }
  // Example: for `&&` a false left side returns false at once, and for `||` a true left side
  // returns true at once.
  if (a->as_bool() != is_and) return boolean(!is_and);
  // Reusing `t` is fine because the left value is not read again after this point.
  const Value* b = ev(*e.kids[1], t);
  if (b == nullptr) return nullptr;
  if (!b->is(ValueKind::kBool)) {
    return type_error(std::string("operands of ") + op + " must be bools, got " + kind_of(*b));
  }
  return boolean(b->as_bool());
}

const Value* Evaluator::ev_not(const Expr& e) {
  Value t;
  const Value* a = ev(*e.kids[0], t);
  if (a == nullptr) return nullptr;
  if (!a->is(ValueKind::kBool)) return type_error("operand of ! must be a bool, got " + kind_of(*a));
  return boolean(!a->as_bool());
}

const Value* Evaluator::ev_neg(const Expr& e, Value& tmp) {
  Value t;
  const Value* a = ev(*e.kids[0], t);
  if (a == nullptr) return nullptr;
  if (!a->is(ValueKind::kLong)) {
    return type_error("operand of unary - must be a long, got " + kind_of(*a));
  }
  int64_t n = a->as_long();
  // The most negative long has no positive counterpart, so negating it is reported as an overflow
  // instead of wrapping.
  if (n == std::numeric_limits<int64_t>::min()) {
    return error(EvalErrorKind::kOverflow, "negating " + std::to_string(n) + " overflows");
  }
  tmp = Value(-n);
  return &tmp;
}

const Value* Evaluator::ev_compare(const Expr& e) {
  Value ta, tb;
  auto [a, b] = both(e, ta, tb);
  if (a == nullptr) return nullptr;
  // Both sides must have the same kind; datetimes and durations are compared by their millisecond
  // counts. A long compared with a datetime falls through to the type error.
  if (a->is(ValueKind::kLong) && b->is(ValueKind::kLong)) {
    return boolean(ordered(e.kind, a->as_long(), b->as_long()));
  }
  if (a->is(ValueKind::kDatetime) && b->is(ValueKind::kDatetime)) {
    return boolean(ordered(e.kind, a->as_datetime().ms, b->as_datetime().ms));
  }
  if (a->is(ValueKind::kDuration) && b->is(ValueKind::kDuration)) {
    return boolean(ordered(e.kind, a->as_duration().ms, b->as_duration().ms));
  }
  return type_error(op_name(e.kind) + " compares two longs, two datetimes or two durations, got " +
                    kind_of(*a) + " and " + kind_of(*b));
}

const Value* Evaluator::ev_arith(const Expr& e, Value& tmp) {
  Value ta, tb;
  auto [a, b] = both(e, ta, tb);
  if (a == nullptr) return nullptr;
  if (!a->is(ValueKind::kLong) || !b->is(ValueKind::kLong)) {
    return type_error("operands of " + op_name(e.kind) + " must be longs, got " + kind_of(*a) +
                      " and " + kind_of(*b));
  }
  int64_t x = a->as_long(), y = b->as_long(), r = 0;
  // Each builtin returns true on overflow and stores the wrapped result in `r`, which is then
  // discarded. Example: 2^62 * 2 overflows and 2^62 + 2^62 does too.
  bool over = e.kind == ExprKind::kAdd   ? __builtin_add_overflow(x, y, &r)
              : e.kind == ExprKind::kSub ? __builtin_sub_overflow(x, y, &r)
                                         : __builtin_mul_overflow(x, y, &r);
  if (over) {
    return error(EvalErrorKind::kOverflow, std::to_string(x) + " " + op_name(e.kind) + " " +
                                               std::to_string(y) + " overflows a long");
  }
  tmp = Value(r);
  return &tmp;
}

const Value* Evaluator::ev_in(const Expr& e) {
  Value ta, tb;
  auto [a, b] = both(e, ta, tb);
  if (a == nullptr) return nullptr;
  if (!a->is(ValueKind::kEntity)) {
    return type_error("left operand of in must be an entity, got " + kind_of(*a));
  }
  const EntityUID& uid = a->as_entity();
  // A single entity on the right is handled without building or scanning a set.
  if (b->is(ValueKind::kEntity)) return boolean(in_entity(uid, entity_data(uid), b->as_entity()));
  if (!b->is(ValueKind::kSet)) {
    return type_error("right operand of in must be an entity or a set of entities, got " +
                      kind_of(*b));
  }
  // Every element must be an entity, even after a match has been found.
  for (const Value& el : b->as_set()) {
    if (!el.is(ValueKind::kEntity)) {
      return type_error("right operand of in must be a set of entities, found a " + kind_of(el) +
                        " in it");
    }
  }
  // The left entity is looked up in the store once and reused for every element of the set.
  const Entity* data = entity_data(uid);
  for (const Value& el : b->as_set()) {
    if (in_entity(uid, data, el.as_entity())) return boolean(true);
  }
  return boolean(false);
}

const Value* Evaluator::ev_contains(const Expr& e) {
  Value ta, tb;
  auto [a, b] = both(e, ta, tb);
  if (a == nullptr) return nullptr;
  const char* name = e.kind == ExprKind::kContains      ? "contains"
                     : e.kind == ExprKind::kContainsAll ? "containsAll"
                                                        : "containsAny";
  if (!a->is(ValueKind::kSet)) {
    return type_error(std::string(name) + " must be called on a set, got " + kind_of(*a));
  }
  const Set& s = a->as_set();
  // The argument of `contains` may be of any kind; only containsAll and containsAny need a set
  // argument.
  if (e.kind == ExprKind::kContains) return boolean(s.contains(*b));
  if (!b->is(ValueKind::kSet)) {
    return type_error(std::string(name) + " needs a set argument, got " + kind_of(*b));
  }
  // containsAll: true until an element is missing; containsAny: false until one is present.
  bool r = e.kind == ExprKind::kContainsAll;
  for (const Value& el : b->as_set()) {
    // Example: `[1].containsAll([1,2])` has r = true, the 2 is missing, so false is returned. An
    // empty argument leaves r unchanged: containsAll gives true and containsAny gives false.
    if (s.contains(el) != r) return boolean(!r);
  }
  return boolean(r);
}

const Value* Evaluator::ev_is_empty(const Expr& e) {
  Value t;
  const Value* a = ev(*e.kids[0], t);
  if (a == nullptr) return nullptr;
  if (!a->is(ValueKind::kSet)) {
    return type_error("isEmpty must be called on a set, got " + kind_of(*a));
  }
  return boolean(a->as_set().empty());
}

// Both operands are evaluated before either is type-checked. When the entity is not in the store,
// hasTag answers false but getTag fails with kMissingEntity.
const Value* Evaluator::ev_tag(const Expr& e) {
  const bool get = e.kind == ExprKind::kGetTag;
  const char* name = get ? "getTag" : "hasTag";
  Value ta, tb;
  auto [a, b] = both(e, ta, tb);
  if (a == nullptr) return nullptr;
  if (!a->is(ValueKind::kEntity)) {
    return type_error(std::string(name) + " must be called on an entity, got " + kind_of(*a));
  }
  if (!b->is(ValueKind::kString)) {
    return type_error(std::string(name) + " needs a string tag name, got " + kind_of(*b));
  }
  const Entity* data = entity_data(a->as_entity());
  if (data == nullptr) {
    if (!get) return boolean(false);
    return error(EvalErrorKind::kMissingEntity,
                 "entity " + a->as_entity().to_string() + " does not exist");
  }
  const Value* tag = data->tags().find(b->as_string());
  if (!get) return boolean(tag != nullptr);
  if (tag == nullptr) {
    return error(EvalErrorKind::kMissingTag, "entity " + a->as_entity().to_string() +
                                                 " has no tag \"" + std::string(b->as_string()) +
                                                 "\"");
  }
  return tag;  // entity data outlives the evaluation
}

// Works the same way on entities and records: `has` answers false where a get would fail. For
// entities, a missing entity is an error only for a get.
const Value* Evaluator::ev_attr(const Expr& e, Value& tmp) {
  const bool get = e.kind == ExprKind::kGetAttr;
  Value t;
  const Value* a = ev(*e.kids[0], t);
  if (a == nullptr) return nullptr;
  if (a->is(ValueKind::kEntity)) {
    const Entity* data = entity_data(a->as_entity());
    if (data == nullptr) {
      if (!get) return boolean(false);
      return error(EvalErrorKind::kMissingEntity,
                   "entity " + a->as_entity().to_string() + " does not exist");
    }
    const Value* found = data->attrs().find(e.name);
    if (!get) return boolean(found != nullptr);
    if (found == nullptr) {
      return error(EvalErrorKind::kMissingAttribute,
                   "entity " + a->as_entity().to_string() + " has no attribute \"" + e.name + "\"");
    }
    // Attribute values live in the entity store, so the pointer stays valid after this call
    // returns.
    return found;
  }
  if (a->is(ValueKind::kRecord)) {
    const Value* found = a->as_record().find(e.name);
    if (!get) return boolean(found != nullptr);
    if (found == nullptr) {
      return error(EvalErrorKind::kMissingAttribute, "record has no attribute \"" + e.name + "\"");
    }
    if (a != &t) return found;  // the record is borrowed, so is its field
    // Here the record was built in the local `t`, which dies on return, so the field is copied
    // into the caller's `tmp`.
    tmp = *found;
    return &tmp;
  }
  return type_error(std::string(get ? "attribute access" : "has") +
                    " needs an entity or a record, got " + kind_of(*a));
}

const Value* Evaluator::ev_like(const Expr& e) {
  Value t;
  const Value* a = ev(*e.kids[0], t);
  if (a == nullptr) return nullptr;
  if (!a->is(ValueKind::kString)) {
    return type_error("left operand of like must be a string, got " + kind_of(*a));
  }
  // The pattern is stored ready to match in the node, so nothing is parsed at evaluation time.
  return boolean(e.pattern.matches(a->as_string()));
}

const Value* Evaluator::ev_is(const Expr& e) {
  Value t;
  const Value* a = ev(*e.kids[0], t);
  if (a == nullptr) return nullptr;
  if (!a->is(ValueKind::kEntity)) {
    return type_error("left operand of is must be an entity, got " + kind_of(*a));
  }
  // Only the type name of the uid is compared, so this works for entities that are not in the
  // store.
  return boolean(a->as_entity().type() == e.name);
}

const Value* Evaluator::ev_set(const Expr& e, Value& tmp) {
  std::vector<Value> vals;
  vals.reserve(e.kids.size());
  for (const auto& k : e.kids) {
    Value t;
    const Value* v = ev(*k, t);
    if (v == nullptr) return nullptr;
    // A value built in `t` is moved into the vector, while a borrowed value has to be copied.
    vals.push_back(v == &t ? std::move(t) : *v);
  }
  tmp = Value(Set(std::move(vals)));
  return &tmp;
}

const Value* Evaluator::ev_record(const Expr& e, Value& tmp) {
  std::vector<Record::Field> fields;
  fields.reserve(e.kids.size());
  for (std::size_t i = 0; i < e.kids.size(); ++i) {
    Value t;
    const Value* v = ev(*e.kids[i], t);
    if (v == nullptr) return nullptr;
    // `keys[i]` names `kids[i]`, so the node must hold at least as many keys as children.
    fields.emplace_back(e.keys[i], v == &t ? std::move(t) : *v);
  }
  tmp = Value(Record(std::move(fields)));
  return &tmp;
}

// Arity counts the receiver. Example: a call with a receiver and one argument, such as isInRange,
// has two children. A wrong child count fails with kArity before anything is evaluated.
const Value* Evaluator::ev_ext(const Expr& e, Value& tmp) {
  const std::string name(fmt_ext_fn(e.fn));
  std::size_t arity = 1;
  switch (e.fn) {
    case ExtFn::kLessThan:
    case ExtFn::kLessThanOrEqual:
    case ExtFn::kGreaterThan:
    case ExtFn::kGreaterThanOrEqual:
    case ExtFn::kIsInRange:
    case ExtFn::kOffset:
    case ExtFn::kDurationSince:
      arity = 2;
      break;
    default:
      break;
  }
  if (e.kids.size() != arity) {
    return error(EvalErrorKind::kArity, name + " takes " + std::to_string(arity) +
                                            " argument(s) counting the receiver, got " +
                                            std::to_string(e.kids.size()));
  }
  // All arguments are evaluated, left first, before any of their types are checked.
  Value t0, t1;
  const Value* a = ev(*e.kids[0], t0);
  if (a == nullptr) return nullptr;
  const Value* b = nullptr;
  if (arity == 2) {
    b = ev(*e.kids[1], t1);
    if (b == nullptr) return nullptr;
  }
  // Records a type error and returns false so that the caller can simply return nullptr.
  auto need = [&](const Value* v, ValueKind k) {
    if (v->is(k)) return true;
    type_error(name + " needs a " + std::string(fmt_value_kind(k)) + ", got " + kind_of(*v));
    return false;
  };
  // An extension overflow becomes kOverflow and every other extension failure becomes kExtension;
  // the function name prefixes the message.
  auto ext_failed = [&](const ext::Error& err) {
    return error(err.kind == ext::ErrorKind::kOverflow ? EvalErrorKind::kOverflow
                                                       : EvalErrorKind::kExtension,
                 name + ": " + err.message);
  };
  switch (e.fn) {
    case ExtFn::kDecimal:
    case ExtFn::kIp:
    case ExtFn::kDatetime:
    case ExtFn::kDuration: {
      if (!need(a, ValueKind::kString)) return nullptr;
      // The view points into `a`, which stays alive for the whole parse.
      const std::string_view s = a->as_string();
      if (e.fn == ExtFn::kDecimal) {
        auto r = ext::parse_decimal(s);
        if (!r) return ext_failed(r.error());
        tmp = Value(*r);
      } else if (e.fn == ExtFn::kIp) {
        auto r = ext::parse_ip(s);
        if (!r) return ext_failed(r.error());
        tmp = Value(*r);
      } else if (e.fn == ExtFn::kDatetime) {
        auto r = ext::parse_datetime(s);
        if (!r) return ext_failed(r.error());
        tmp = Value(*r);
      } else {
        auto r = ext::parse_duration(s);
        if (!r) return ext_failed(r.error());
        tmp = Value(*r);
      }
      return &tmp;
    }
    case ExtFn::kLessThan:
    case ExtFn::kLessThanOrEqual:
    case ExtFn::kGreaterThan:
    case ExtFn::kGreaterThanOrEqual: {
      if (!need(a, ValueKind::kDecimal) || !need(b, ValueKind::kDecimal)) return nullptr;
      ext::Decimal x = a->as_decimal(), y = b->as_decimal();
      bool r = e.fn == ExtFn::kLessThan          ? ext::less_than(x, y)
               : e.fn == ExtFn::kLessThanOrEqual ? ext::less_than_or_equal(x, y)
               : e.fn == ExtFn::kGreaterThan     ? ext::greater_than(x, y)
                                                 : ext::greater_than_or_equal(x, y);
      return boolean(r);
    }
    case ExtFn::kIsIpv4:
    case ExtFn::kIsIpv6:
    case ExtFn::kIsLoopback:
    case ExtFn::kIsMulticast: {
      if (!need(a, ValueKind::kIpAddr)) return nullptr;
      const ext::IpAddr& ip = a->as_ipaddr();
      bool r = e.fn == ExtFn::kIsIpv4       ? ext::is_ipv4(ip)
               : e.fn == ExtFn::kIsIpv6     ? ext::is_ipv6(ip)
               : e.fn == ExtFn::kIsLoopback ? ext::is_loopback(ip)
                                            : ext::is_multicast(ip);
      return boolean(r);
    }
    case ExtFn::kIsInRange:
      if (!need(a, ValueKind::kIpAddr) || !need(b, ValueKind::kIpAddr)) return nullptr;
      return boolean(ext::is_in_range(a->as_ipaddr(), b->as_ipaddr()));
    case ExtFn::kOffset: {
      if (!need(a, ValueKind::kDatetime) || !need(b, ValueKind::kDuration)) return nullptr;
      auto r = ext::offset(a->as_datetime(), b->as_duration());
      if (!r) return ext_failed(r.error());
      tmp = Value(*r);
      return &tmp;
    }
    case ExtFn::kDurationSince: {
      if (!need(a, ValueKind::kDatetime) || !need(b, ValueKind::kDatetime)) return nullptr;
      auto r = ext::duration_since(a->as_datetime(), b->as_datetime());
      if (!r) return ext_failed(r.error());
      tmp = Value(*r);
      return &tmp;
    }
    case ExtFn::kToDate: {
      if (!need(a, ValueKind::kDatetime)) return nullptr;
      auto r = ext::to_date(a->as_datetime());
      if (!r) return ext_failed(r.error());
      tmp = Value(*r);
      return &tmp;
    }
    case ExtFn::kToTime:
      if (!need(a, ValueKind::kDatetime)) return nullptr;
      // Taking the time of day cannot fail, so no error path is needed.
      tmp = Value(ext::to_time(a->as_datetime()));
      return &tmp;
    case ExtFn::kToMilliseconds:
    case ExtFn::kToSeconds:
    case ExtFn::kToMinutes:
    case ExtFn::kToHours:
    case ExtFn::kToDays: {
      if (!need(a, ValueKind::kDuration)) return nullptr;
      ext::Duration d = a->as_duration();
      int64_t r = e.fn == ExtFn::kToMilliseconds ? ext::to_milliseconds(d)
                  : e.fn == ExtFn::kToSeconds    ? ext::to_seconds(d)
                  : e.fn == ExtFn::kToMinutes    ? ext::to_minutes(d)
                  : e.fn == ExtFn::kToHours      ? ext::to_hours(d)
                                                 : ext::to_days(d);
      tmp = Value(r);
      return &tmp;
    }
  }
  // Reached only for a function value outside the cases handled above.
  return type_error("unsupported extension function " + name);
}

}  // namespace cedar
