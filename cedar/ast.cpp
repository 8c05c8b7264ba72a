/*
 * Gives the text names of extension functions, matches text against `like` patterns, and
 * deep-copies expression trees. Pattern matching walks pattern elements and text bytes together,
 * backtracking only to the most recent wildcard.
 */
#include "cedar/ast.h"

namespace cedar {

// The switch covers every enumerator; "?" is returned only for a value outside them.
std::string_view fmt_ext_fn(ExtFn fn) {
  switch (fn) {
    case ExtFn::kDecimal:
      return "decimal";
    case ExtFn::kIp:
      return "ip";
    case ExtFn::kDatetime:
      return "datetime";
    case ExtFn::kDuration:
      return "duration";
    case ExtFn::kLessThan:
      return "lessThan";
    case ExtFn::kLessThanOrEqual:
      return "lessThanOrEqual";
    case ExtFn::kGreaterThan:
      return "greaterThan";
    case ExtFn::kGreaterThanOrEqual:
      return "greaterThanOrEqual";
    case ExtFn::kIsIpv4:
      return "isIpv4";
    case ExtFn::kIsIpv6:
      return "isIpv6";
    case ExtFn::kIsLoopback:
      return "isLoopback";
    case ExtFn::kIsMulticast:
      return "isMulticast";
    case ExtFn::kIsInRange:
      return "isInRange";
    case ExtFn::kOffset:
      return "offset";
    case ExtFn::kDurationSince:
      return "durationSince";
    case ExtFn::kToDate:
      return "toDate";
    case ExtFn::kToTime:
      return "toTime";
    case ExtFn::kToMilliseconds:
      return "toMilliseconds";
    case ExtFn::kToSeconds:
      return "toSeconds";
    case ExtFn::kToMinutes:
      return "toMinutes";
    case ExtFn::kToHours:
      return "toHours";
    case ExtFn::kToDays:
      return "toDays";
  }
  return "?";
}

bool Pattern::matches(std::string_view text) const {
  // Classic wildcard matching: remember the last star and retry from one byte further on a
  // mismatch. Linear in practice, quadratic in the worst case.
  std::size_t t = 0, p = 0;
  // star_p is npos until a wildcard is seen; star_t is the text position the wildcard last resumed
  // from.
  std::size_t star_p = std::string_view::npos, star_t = 0;
  const std::size_t n = elems.size();
  while (t < text.size()) {
    // elems are int16_t, so kStar (-1) can never equal a text byte, which is cast to 0..255.
    if (p < n && elems[p] == kStar) {
      star_p = p++;
      star_t = t;
    } else if (p < n && elems[p] == static_cast<unsigned char>(text[t])) {
      ++p;
      ++t;
    } else if (star_p != std::string_view::npos) {
      // On a mismatch the last wildcard absorbs one more byte: for "a*c" against "abbc", the star
      // takes "b", then "bb", before "c" matches.
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < n && elems[p] == kStar) ++p;
  return p == n;
}

// Copies every field and clones each child recursively, so the copy owns all its sub-trees and
// shares nothing with the original; recursion is as deep as the tree is high.
std::unique_ptr<Expr> Expr::clone() const {
  auto e = std::make_unique<Expr>();
  e->kind = kind;
  e->var = var;
  e->fn = fn;
  e->offset = offset;
  e->depth = depth;
  e->lit = lit;
  e->name = name;
  e->pattern = pattern;
  e->keys = keys;
  e->kids.reserve(kids.size());
  for (const auto& k : kids) e->kids.push_back(k->clone());
  return e;
}

}  // namespace cedar
