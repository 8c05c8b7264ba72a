#pragma once
// Parsed and resolved Cedar expressions. Names are resolved at parse time (variables and
// extension functions to enums, literal sub-trees folded to values), so evaluation never
// looks anything up by name except attributes and tags.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cedar/value.h"

namespace cedar {

enum class Var : uint8_t { kPrincipal, kAction, kResource, kContext };

enum class ExtFn : uint8_t {
  // Constructors, called as functions.
  kDecimal,
  kIp,
  kDatetime,
  kDuration,
  // Methods; the receiver is the first argument.
  kLessThan,
  kLessThanOrEqual,
  kGreaterThan,
  kGreaterThanOrEqual,
  kIsIpv4,
  kIsIpv6,
  kIsLoopback,
  kIsMulticast,
  kIsInRange,
  kOffset,
  kDurationSince,
  kToDate,
  kToTime,
  kToMilliseconds,
  kToSeconds,
  kToMinutes,
  kToHours,
  kToDays,
};

std::string_view fmt_ext_fn(ExtFn fn);

enum class ExprKind : uint8_t {
  kLit,
  kVar,
  kIf,   // kids: cond, then, else
  kAnd,  // kids: lhs, rhs
  kOr,
  kNot,  // kids: operand
  kNeg,
  kEq,  // kids: lhs, rhs
  kLt,
  kLe,
  kGt,
  kGe,
  kIn,
  kAdd,
  kSub,
  kMul,
  kContains,
  kContainsAll,
  kContainsAny,
  kIsEmpty,  // kids: receiver
  kGetTag,   // kids: receiver, tag
  kHasTag,
  kGetAttr,  // kids: receiver; name
  kHasAttr,  // kids: receiver; name
  kLike,     // kids: operand; pattern
  kIs,       // kids: operand; name is the entity type
  kSet,      // kids: elements
  kRecord,   // kids: values; keys
  kExtCall,  // kids: arguments; fn
};

// `like` pattern: a byte sequence where kStar stands for the wildcard.
struct Pattern {
  static constexpr int16_t kStar = -1;
  std::vector<int16_t> elems;
  bool matches(std::string_view text) const;
};

struct Expr {
  ExprKind kind = ExprKind::kLit;
  Var var = Var::kPrincipal;
  ExtFn fn = ExtFn::kDecimal;
  uint32_t offset = 0;  // byte offset in the policy text
  uint32_t depth = 1;   // height of this sub-tree, bounded by the parser
  Value lit;
  std::string name;
  Pattern pattern;
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<Expr>> kids;

  std::unique_ptr<Expr> clone() const;
};

using ExprPtr = std::unique_ptr<Expr>;

}  // namespace cedar
