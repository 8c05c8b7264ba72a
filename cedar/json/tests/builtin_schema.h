#pragma once
// The system's built-in Cedar schema (24 entity types, 26 actions), as the policy engine hands
// it to the schema reader: engine/policy/builtin_schema.json, embedded at build time. The Cedar
// library itself never sees it; only its tests and tools use it as a realistic schema.

namespace cedar::testing {

inline constexpr const char* kBuiltinSchemaJson =
#include "builtin_schema_json.inc"
    ;

}  // namespace cedar::testing
