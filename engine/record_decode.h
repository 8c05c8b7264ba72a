#pragma once
// Typed decoding of the engine's records from parsed JSON values (found by argument-dependent
// lookup from the shared record-reading framework).
#include <boost/json/value.hpp>

#include "base/json_decode.h"
#include "engine/intent.h"
#include "engine/records.h"

namespace qv::engine {

[[nodiscard]] json::DecodeResult decode_value(const boost::json::value& v, IntentCategory& out);
[[nodiscard]] json::DecodeResult decode_value(const boost::json::value& v, RiskLevel& out);
[[nodiscard]] json::DecodeResult decode_value(const boost::json::value& v, IntentDeclaration& out);
[[nodiscard]] json::DecodeResult decode_value(const boost::json::value& v, UserIdentity& out);

// Turns a decoding result into the records' read result.
template <class T>
ReadResult<T> to_read_result(json::DecodeResult decoded, T&& record) {
  if (!decoded) return qv::unexpected(ReadError{std::move(decoded).error().message});
  return std::move(record);
}

}  // namespace qv::engine
