#pragma once
// The built-in Cedar schema: one unnamed namespace, 24 entity types, 26 actions, in Cedar's
// JSON schema format. Fixed; it is the only schema the policy engine knows.
#include <string_view>

namespace qv::engine::policy {

// The schema document, members in their fixed order.
extern const std::string_view kBuiltinCedarSchema;

}  // namespace qv::engine::policy
