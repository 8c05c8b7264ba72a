#pragma once
// Small text helpers shared by the governance checks.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace qv::engine {

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// "[" each text quoted (text::quoted), separated by ", " "]".
std::string quoted_list(const std::vector<std::string>& list);

// "YYYY-MM-DD HH:MM:SS UTC", with a fraction of 3, 6 or 9 digits only when non-zero.
std::string format_utc_spaced(UtcTime t);

}  // namespace qv::engine
