#include "base/json_decode.h"

#include "base/text.h"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

namespace qv::json {
namespace {

std::string backquoted(std::string_view prefix, std::string_view value) {
  std::string out(prefix);
  out += '`';
  out += value;
  out += '`';
  return out;
}

}  // namespace

std::string describe_float(double d) {
  std::string out = "floating point `";
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
  } else {
    // Shortest round-trip digits laid out in plain decimal (never an exponent), with ".0" when
    // the value is integral.
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    size_t epos = sci.find('e');
    int exp10 = 0;
    std::string_view etext = sci.substr(epos + 1);
    if (!etext.empty() && etext[0] == '+') etext.remove_prefix(1);
    std::from_chars(etext.data(), etext.data() + etext.size(), exp10);
    std::string_view mant = sci.substr(0, epos);
    if (!mant.empty() && mant[0] == '-') {
      out += '-';
      mant.remove_prefix(1);
    }
    std::string digits;
    for (char c : mant)
      if (c != '.') digits += c;
    int point = exp10 + 1;  // digits before the decimal point
    int n = static_cast<int>(digits.size());
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      out += digits;
      out.append(static_cast<size_t>(point - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<size_t>(point));
      out += '.';
      out.append(digits, static_cast<size_t>(point), std::string::npos);
    }
  }
  out += '`';
  return out;
}

std::string describe_string(std::string_view s) {
  return "string " + text::quoted(s);
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Int64:
      return backquoted("integer ", std::to_string(n.i));
    case Number::Kind::UInt64:
      return backquoted("integer ", std::to_string(n.u));
    case Number::Kind::Double:
      break;
  }
  return describe_float(n.d);
}

std::string describe(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64:
      return backquoted("integer ", std::to_string(v.get_int64()));
    case boost::json::kind::uint64:
      return backquoted("integer ", std::to_string(v.get_uint64()));
    case boost::json::kind::double_:
      return describe_float(v.get_double());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return describe_string(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "null";
}

std::string invalid_type(std::string_view met, std::string_view expected) {
  std::string out = "invalid type: ";
  out += met;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_type_of(const boost::json::value& met, std::string_view expected) {
  return invalid_type(describe(met), expected);
}

std::string invalid_value(std::string_view met, std::string_view expected) {
  std::string out = "invalid value: ";
  out += met;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(size_t length, std::string_view expected) {
  std::string out = "invalid length ";
  out += std::to_string(length);
  out += ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view name) {
  return backquoted("missing field ", name);
}

std::string duplicate_field(std::string_view name) {
  return backquoted("duplicate field ", name);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string out = backquoted("unknown variant ", name);
  if (expected.empty()) {
    out += ", there are no variants";
    return out;
  }
  out += ", expected ";
  if (expected.size() == 1) {
    out += backquoted("", expected[0]);
  } else if (expected.size() == 2) {
    out += backquoted("", expected[0]);
    out += " or ";
    out += backquoted("", expected[1]);
  } else {
    out += "one of ";
    for (size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) out += ", ";
      out += backquoted("", expected[i]);
    }
  }
  return out;
}

std::string newtype_variant_expected() {
  return invalid_type("unit variant", "newtype variant");
}

DecodeResult decode_value(const boost::json::value& v, std::string& out) {
  const boost::json::string* s = v.if_string();
  if (s == nullptr) return decode_error(invalid_type_of(v, "a string"));
  out.assign(s->data(), s->size());
  return {};
}

DecodeResult decode_value(const boost::json::value& v, bool& out) {
  const bool* b = v.if_bool();
  if (b == nullptr) return decode_error(invalid_type_of(v, "a boolean"));
  out = *b;
  return {};
}

namespace {

// Integers by range: a number of the wrong kind is an invalid type, an integer outside the
// target's range an invalid value.
template <class T>
DecodeResult decode_integer(const boost::json::value& v, T& out, std::string_view name) {
  if (const int64_t* i = v.if_int64()) {
    bool fits;
    if constexpr (std::is_signed_v<T>) {
      fits = true;  // only int64 is read as a signed target
    } else {
      fits = *i >= 0 && static_cast<uint64_t>(*i) <= std::numeric_limits<T>::max();
    }
    if (!fits) return decode_error(invalid_value(describe(v), name));
    out = static_cast<T>(*i);
    return {};
  }
  if (const uint64_t* u = v.if_uint64()) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return decode_error(invalid_value(describe(v), name));
    }
    out = static_cast<T>(*u);
    return {};
  }
  return decode_error(invalid_type_of(v, name));
}

}  // namespace

DecodeResult decode_value(const boost::json::value& v, uint32_t& out) {
  return decode_integer(v, out, "u32");
}
DecodeResult decode_value(const boost::json::value& v, uint64_t& out) {
  return decode_integer(v, out, "u64");
}
DecodeResult decode_value(const boost::json::value& v, int64_t& out) {
  return decode_integer(v, out, "i64");
}

DecodeResult decode_value(const boost::json::value& v, boost::json::value& out) {
  out = v;
  return {};
}

DecodeResult decode_value(const boost::json::value& v, boost::json::object& out) {
  const boost::json::object* o = v.if_object();
  if (o == nullptr) return decode_error(invalid_type_of(v, "a map"));
  out = *o;
  return {};
}

DecodeResult decode_value(const boost::json::value& v, UtcTime& out) {
  const boost::json::string* s = v.if_string();
  if (s == nullptr) {
    return decode_error(invalid_type_of(v, "an RFC 3339 formatted date and time string"));
  }
  auto parsed = parse_rfc3339(std::string_view(s->data(), s->size()));
  if (!parsed) return decode_error(parsed.error().message);
  out = *parsed;
  return {};
}

DecodeResult decode_variant(const boost::json::value& v, std::span<const std::string_view> names,
                            Variant& out) {
  std::string_view name;
  const boost::json::value* content = nullptr;
  if (const boost::json::string* s = v.if_string()) {
    name = std::string_view(s->data(), s->size());
  } else if (const boost::json::object* o = v.if_object()) {
    if (o->size() != 1) return decode_error(invalid_value("map", "map with a single key"));
    const auto& member = *o->begin();
    name = std::string_view(member.key().data(), member.key().size());
    content = &member.value();
  } else {
    return decode_error(invalid_type_of(v, "string or map"));
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      out.index = i;
      out.content = content;
      return {};
    }
  }
  return decode_error(unknown_variant(name, names));
}

DecodeResult decode_unit_variant(const boost::json::value& v,
                                 std::span<const std::string_view> names, size_t& index) {
  Variant var;
  if (auto r = decode_variant(v, names, var); !r) return r;
  if (var.content != nullptr && !var.content->is_null()) {
    return decode_error(invalid_type_of(*var.content, "unit variant"));
  }
  index = var.index;
  return {};
}

namespace detail {

DecodeResult read_record_impl(const boost::json::value& v, std::string_view name,
                              std::span<const FieldView> fields,
                              DecodeResult (*read)(void* ctx, size_t i, const boost::json::value&),
                              void (*fill)(void* ctx, size_t i), void* ctx) {
  const size_t n = fields.size();
  if (const boost::json::object* o = v.if_object()) {
    uint64_t seen = 0;
    for (const auto& member : *o) {
      std::string_view key(member.key().data(), member.key().size());
      for (size_t i = 0; i < n; ++i) {
        if (fields[i].name != key) continue;
        // Parsed objects hold each name once; the check keeps the rule for any other source.
        if (seen & (uint64_t{1} << i)) return decode_error(duplicate_field(key));
        if (auto r = read(ctx, i, member.value()); !r) return r;
        seen |= uint64_t{1} << i;
        break;
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (fields[i].required && !(seen & (uint64_t{1} << i))) {
        return decode_error(missing_field(fields[i].name));
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (!(seen & (uint64_t{1} << i))) fill(ctx, i);
    }
    return {};
  }
  if (const boost::json::array* a = v.if_array()) {
    for (size_t i = 0; i < n; ++i) {
      if (i < a->size()) {
        if (auto r = read(ctx, i, (*a)[i]); !r) return r;
      } else if (fields[i].required) {
        std::string expected = "struct ";
        expected += name;
        expected += " with ";
        expected += std::to_string(n);
        expected += n == 1 ? " element" : " elements";
        return decode_error(invalid_length(i, expected));
      } else {
        fill(ctx, i);
      }
    }
    if (a->size() > n) return decode_error(invalid_length(a->size(), "fewer elements in array"));
    return {};
  }
  std::string expected = "struct ";
  expected += name;
  return decode_error(invalid_type_of(v, expected));
}

}  // namespace detail

}  // namespace qv::json
