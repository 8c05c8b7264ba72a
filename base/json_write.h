#pragma once
// Compact JSON writer with the system's fixed escaping and number forms.
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace qv::json {

// Appends `s` as a JSON string literal: \" \\ and the short escapes \b \t \n \f \r, other
// control characters as \u00xx (lower-case hex), everything else as raw UTF-8 bytes.
void write_string(std::string& out, std::string_view s);

// Appends the shortest text that reads back to `d`, always with a fraction or an exponent
// (2.0, 1e300); NaN and infinities are written as null.
void write_double(std::string& out, double d);

// Appends the compact JSON text of `v`: no white space, object members in stored order.
void write(std::string& out, const boost::json::value& v);

// The compact JSON text of `v`.
std::string to_string(const boost::json::value& v);

}  // namespace qv::json
