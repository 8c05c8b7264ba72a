// Feeds arbitrary bytes through the JSON reader into every engine record reader and the
// delegation chain check: none may crash, hang or leak, and a record that reads must read the
// same way again from its own input.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "base/json_read.h"
#include "engine/auth/delegation/chain.h"
#include "engine/records.h"

namespace {

template <class T>
void check_stable(const boost::json::value& v,
                  qv::engine::ReadResult<T> (*reader)(const boost::json::value&)) {
  const auto first = reader(v);
  const auto second = reader(v);
  // Errors are deterministic; the only varying defaults are fresh ids and reading times.
  if (first.has_value() != second.has_value()) __builtin_trap();
  if (!first && first.error().message != second.error().message) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = qv::json::read(input);
  const auto* value = std::get_if<boost::json::value>(&parsed);
  if (value == nullptr) return 0;

  check_stable(*value, qv::engine::read_authorization_request);
  check_stable(*value, qv::engine::read_policy);
  check_stable(*value, qv::engine::read_user_identity);
  check_stable(*value, qv::engine::read_intent_declaration);
  check_stable(*value, qv::engine::delegation::read_delegation_chain);

  // The same bytes as a request context.
  boost::json::object context;
  context["delegation_chain"] = *value;
  (void)qv::engine::delegation::validate_delegation_chain(
      qv::engine::delegation::kDefaultMaxDelegationDepth, context);
  (void)qv::engine::delegation::validate_delegation_chain(
      qv::engine::delegation::kDefaultMaxDelegationDepth, *value);
  return 0;
}
