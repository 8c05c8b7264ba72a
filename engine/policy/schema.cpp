#include "engine/policy/schema.h"

namespace qv::engine::policy {

// Held as text and read by the Cedar schema reader once per engine; the member order is fixed.
// The text is builtin_schema.json, embedded at build time (the Cedar tests read the same file).
const std::string_view kBuiltinCedarSchema =
#include "builtin_schema_json.inc"
    ;

}  // namespace qv::engine::policy
