#pragma once
// String and pattern literals: escapes decoded, and a `like` pattern's stars told apart.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "cedar/ast.h"
#include "cedar/parse_errors.h"

namespace cedar::detail {

// Decodes the body of a string token (`base` is the offset of its first byte, for errors).
// With `pattern`, `\*` is a literal star and any other star (bare or escaped) becomes
// Pattern::kStar.
qv::Expected<void, Failure> unescape(std::string_view body, std::size_t base, bool pattern,
                                     std::string* out, Pattern* pat);

}  // namespace cedar::detail
