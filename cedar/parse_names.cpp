/*
 * Resolves the names the parser meets. Reserved words are checked by a linear scan over ten fixed
 * strings, and the four request variable names map to Var. A fixed table lists every extension
 * function with a flag for whether it is called as a method. For the four constructor functions,
 * fold_constructor runs the matching ext parser on a literal string argument, so the parser can
 * put the resulting value in place of the call.
 */
#include "cedar/parse_names.h"

#include <array>

#include "cedar/ext/datetime.h"
#include "cedar/ext/decimal.h"
#include "cedar/ext/ipaddr.h"

namespace cedar::detail {

bool is_reserved(std::string_view s) {
  static constexpr std::array<std::string_view, 10> kReserved = {
      "true", "false", "if", "then", "else", "in", "like", "has", "is", "__cedar"};
  for (auto r : kReserved) {
    if (s == r) return true;
  }
  return false;
}

std::optional<Var> var_of(std::string_view s) {
  if (s == "principal") return Var::kPrincipal;
  if (s == "action") return Var::kAction;
  if (s == "resource") return Var::kResource;
  if (s == "context") return Var::kContext;
  return std::nullopt;
}

namespace {

// Names are distinct, so find_ext's linear scan has at most one match. The first four entries are
// the plain-call constructors, and every other entry is called as a method.
constexpr std::array<ExtInfo, 22> kExtFns = {{
    {"decimal", ExtFn::kDecimal, false},
    {"ip", ExtFn::kIp, false},
    {"datetime", ExtFn::kDatetime, false},
    {"duration", ExtFn::kDuration, false},
    {"lessThan", ExtFn::kLessThan, true},
    {"lessThanOrEqual", ExtFn::kLessThanOrEqual, true},
    {"greaterThan", ExtFn::kGreaterThan, true},
    {"greaterThanOrEqual", ExtFn::kGreaterThanOrEqual, true},
    {"isIpv4", ExtFn::kIsIpv4, true},
    {"isIpv6", ExtFn::kIsIpv6, true},
    {"isLoopback", ExtFn::kIsLoopback, true},
    {"isMulticast", ExtFn::kIsMulticast, true},
    {"isInRange", ExtFn::kIsInRange, true},
    {"offset", ExtFn::kOffset, true},
    {"durationSince", ExtFn::kDurationSince, true},
    {"toDate", ExtFn::kToDate, true},
    {"toTime", ExtFn::kToTime, true},
    {"toMilliseconds", ExtFn::kToMilliseconds, true},
    {"toSeconds", ExtFn::kToSeconds, true},
    {"toMinutes", ExtFn::kToMinutes, true},
    {"toHours", ExtFn::kToHours, true},
    {"toDays", ExtFn::kToDays, true},
}};

}  // namespace

const ExtInfo* find_ext(std::string_view name) {
  for (const auto& e : kExtFns) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::optional<Value> fold_constructor(ExtFn fn, std::string_view arg) {
  switch (fn) {
    case ExtFn::kDecimal:
      if (auto r = ext::parse_decimal(arg)) return Value(*r);
      break;
    case ExtFn::kIp:
      if (auto r = ext::parse_ip(arg)) return Value(*r);
      break;
    case ExtFn::kDatetime:
      if (auto r = ext::parse_datetime(arg)) return Value(*r);
      break;
    case ExtFn::kDuration:
      if (auto r = ext::parse_duration(arg)) return Value(*r);
      break;
    // Method-style functions are never folded and fall through to nullopt, as does a constructor
    // whose ext parser refuses the string.
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace cedar::detail
