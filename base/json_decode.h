#pragma once
// Reading typed records from already parsed JSON values, with the reader's fixed error texts
// ("invalid type: {}, expected {}", "missing field `{}`", ...). Errors carry no position.
//
// A record declares its field table once and gets both accepted forms:
//   - an object: members in object order, unknown names skipped, a member of the wrong type
//     fails at once; then the first absent required field (declaration order) fails with
//     "missing field `{}`"; absent fields with a default take it;
//   - an array: elements by position; a missing required element fails with
//     "invalid length {i}, expected struct {Name} with {N} elements"; an array longer than the
//     table fails with "invalid length {len}, expected fewer elements in array".
//
//   struct Scope { std::vector<std::string> actions; std::optional<uint32_t> max; };
//   inline constexpr qv::json::Record<Scope, 2> kScope{
//       "Scope", {{qv::json::optional<&Scope::actions>("allowed_actions"),
//                  qv::json::optional<&Scope::max>("max_actions")}}};
//   qv::json::DecodeResult decode_value(const boost::json::value& v, Scope& out) {
//     return qv::json::read_record(v, out, kScope);
//   }
#include "base/expected.h"
#include "base/json_read.h"
#include "base/time.h"

#include <boost/json/value.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::json {

// ---- texts

// Descriptions of a value met: "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "null", "sequence", "map".
std::string describe(const boost::json::value& v);
std::string describe_number(const Number& n);
std::string describe_float(double d);  // integral values keep ".0": "floating point `1.0`"
std::string describe_string(std::string_view s);

std::string invalid_type(std::string_view met, std::string_view expected);
std::string invalid_type_of(const boost::json::value& met, std::string_view expected);
std::string invalid_value(std::string_view met, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown variant `x`, expected `a`" / "... `a` or `b`" / "... one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);

// ---- results

struct DecodeError {
  std::string message;
};
using DecodeResult = qv::Expected<void, DecodeError>;

// `return decode_error(...);` from a reader.
inline qv::Unexpected<DecodeError> decode_error(std::string message) {
  return qv::unexpected(DecodeError{std::move(message)});
}

// ---- value readers (overloads of decode_value; records and enumerations add their own)

[[nodiscard]] DecodeResult decode_value(const boost::json::value& v, std::string& out);
[[nodiscard]] DecodeResult decode_value(const boost::json::value& v, bool& out);
[[nodiscard]] DecodeResult decode_value(const boost::json::value& v, uint32_t& out);
[[nodiscard]] DecodeResult decode_value(const boost::json::value& v, uint64_t& out);
[[nodiscard]] DecodeResult decode_value(const boost::json::value& v, int64_t& out);
// Any JSON value, null included, copied.
[[nodiscard]] DecodeResult decode_value(const boost::json::value& v, boost::json::value& out);
// A JSON object (a map from text to any value), members copied in order.
[[nodiscard]] DecodeResult decode_value(const boost::json::value& v, boost::json::object& out);
// An RFC 3339 date-time text, read leniently (parse_rfc3339); the parser's message on failure.
[[nodiscard]] DecodeResult decode_value(const boost::json::value& v, UtcTime& out);

// Null is none; anything else is read as T.
template <class T>
[[nodiscard]] DecodeResult decode_value(const boost::json::value& v, std::optional<T>& out);
// A JSON array ("a sequence"), each element read as T, in order.
template <class T>
[[nodiscard]] DecodeResult decode_value(const boost::json::value& v, std::vector<T>& out);

// An externally tagged enumeration: a string naming a variant, or an object with exactly one
// member whose name is the variant and whose value is its content. `content` is null for the
// string form. Fails with "invalid type: {}, expected string or map", "invalid value: map,
// expected map with a single key" or "unknown variant `{}`, expected {}".
struct Variant {
  size_t index = 0;
  const boost::json::value* content = nullptr;
};
[[nodiscard]] DecodeResult decode_variant(const boost::json::value& v,
                                          std::span<const std::string_view> names, Variant& out);
// A variant without content: the string form, or the object form with a null value.
[[nodiscard]] DecodeResult decode_unit_variant(const boost::json::value& v,
                                               std::span<const std::string_view> names,
                                               size_t& index);
// For a variant that carries content but was named by a bare string.
std::string newtype_variant_expected();  // "invalid type: unit variant, expected newtype variant"

// ---- records

template <class R>
struct Field {
  std::string_view name;
  bool required = true;
  DecodeResult (*read)(const boost::json::value&, R&) = nullptr;
  // Absent field with a default; nullptr keeps the member's initial value.
  void (*fill_default)(R&) = nullptr;
};

template <class R, size_t N>
struct Record {
  std::string_view name;  // "Policy": texts say "struct Policy"
  std::array<Field<R>, N> fields;
};

namespace detail {
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};
template <auto Member>
DecodeResult read_member(const boost::json::value& v,
                         typename MemberOf<decltype(Member)>::Class& r) {
  return decode_value(v, r.*Member);
}

struct FieldView {
  std::string_view name;
  bool required;
};
// The shared walk of both forms; `read(i, v)` reads field i, `fill(i)` takes its default.
DecodeResult read_record_impl(const boost::json::value& v, std::string_view name,
                              std::span<const FieldView> fields,
                              DecodeResult (*read)(void* ctx, size_t i, const boost::json::value&),
                              void (*fill)(void* ctx, size_t i), void* ctx);
}  // namespace detail

// A required field read by decode_value for the member's type.
template <auto Member>
constexpr Field<typename detail::MemberOf<decltype(Member)>::Class> required(
    std::string_view name) {
  return {name, true, &detail::read_member<Member>, nullptr};
}
// A field that keeps the member's initial value when absent (none, empty, false, null, ...).
template <auto Member>
constexpr Field<typename detail::MemberOf<decltype(Member)>::Class> optional(
    std::string_view name) {
  return {name, false, &detail::read_member<Member>, nullptr};
}
// A field whose default is computed when it is absent (a fresh id, the current time, ...).
template <auto Member>
constexpr Field<typename detail::MemberOf<decltype(Member)>::Class> defaulted(
    std::string_view name, void (*fill)(typename detail::MemberOf<decltype(Member)>::Class&)) {
  return {name, false, &detail::read_member<Member>, fill};
}

// Reads `v` (an object or an array) into `out` by the record's table; on failure `out` may be
// partly written and should be dropped.
template <class R, size_t N>
[[nodiscard]] DecodeResult read_record(const boost::json::value& v, R& out,
                                       const Record<R, N>& record) {
  static_assert(N <= 64, "a record has at most 64 fields");
  std::array<detail::FieldView, N> views;
  for (size_t i = 0; i < N; ++i) views[i] = {record.fields[i].name, record.fields[i].required};
  struct Ctx {
    R& out;
    const Record<R, N>& record;
  } ctx{out, record};
  return detail::read_record_impl(
      v, record.name, views,
      [](void* c, size_t i, const boost::json::value& fv) {
        auto* x = static_cast<Ctx*>(c);
        return x->record.fields[i].read(fv, x->out);
      },
      [](void* c, size_t i) {
        auto* x = static_cast<Ctx*>(c);
        if (auto* fill = x->record.fields[i].fill_default) fill(x->out);
      },
      &ctx);
}

// ---- template definitions

template <class T>
DecodeResult decode_value(const boost::json::value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T tmp{};
  if (auto r = decode_value(v, tmp); !r) return r;
  out = std::move(tmp);
  return {};
}

template <class T>
DecodeResult decode_value(const boost::json::value& v, std::vector<T>& out) {
  const boost::json::array* arr = v.if_array();
  if (arr == nullptr) return decode_error(invalid_type_of(v, "a sequence"));
  out.clear();
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    out.emplace_back();
    if (auto r = decode_value(e, out.back()); !r) return r;
  }
  return {};
}

}  // namespace qv::json
