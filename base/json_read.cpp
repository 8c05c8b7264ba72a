#include "base/json_read.h"

#include "base/json_decode.h"
#include "base/text.h"

#include <boost/json.hpp>

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

namespace qv::json {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

constexpr uint64_t has_byte(uint64_t w, unsigned char b) {
  uint64_t x = w ^ (kOnes * b);
  return (x - kOnes) & ~x & kHigh;
}

// True when the eight bytes hold a quote, a backslash, a control character or (when
// `stop_high`) a byte of 0x80 or above: the bytes a string scan must look at one by one.
template <bool StopHigh>
inline uint64_t needs_attention(uint64_t w) {
  uint64_t m = has_byte(w, '"') | has_byte(w, '\\') | ((w - kOnes * 0x20) & ~w & kHigh);
  if constexpr (StopHigh) m |= w & kHigh;
  return m;
}

inline bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Whether a number text that std::from_chars found out of range is too large (rather than too
// small): compares the decimal exponent of its first significant digit with zero.
bool magnitude_overflows(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  int64_t lead = 0;  // decimal exponent of the first significant digit, relative to the point
  bool seen = false, in_fraction = false;
  int64_t int_digits = 0, frac_zeros = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      in_fraction = true;
    } else if (c == 'e' || c == 'E') {
      break;
    } else if (!in_fraction) {
      if (seen || c != '0') {
        seen = true;
        ++int_digits;
      }
    } else if (!seen) {
      if (c == '0') {
        ++frac_zeros;
      } else {
        seen = true;
      }
    }
  }
  if (!seen) return false;  // zero never overflows
  lead = int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1);
  int64_t exp = 0;
  bool neg_exp = false;
  if (i < text.size()) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg_exp = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exp < (int64_t{1} << 40)) exp = exp * 10 + (text[i] - '0');
    }
  }
  return lead + (neg_exp ? -exp : exp) > 0;
}

}  // namespace

std::string ReadError::text() const {
  std::string out = message;
  out += " at line ";
  out += std::to_string(position.line);
  out += " column ";
  out += std::to_string(position.column);
  return out;
}

Position Reader::position_at(size_t offset) const noexcept {
  Position p;
  const char* stop = begin_ + offset;
  const char* line_start = begin_;
  for (const char* q = begin_; q != stop;) {
    const void* nl = std::memchr(q, '\n', static_cast<size_t>(stop - q));
    if (nl == nullptr) break;
    ++p.line;
    q = static_cast<const char*>(nl) + 1;
    line_start = q;
  }
  p.column = static_cast<uint64_t>(stop - line_start);
  return p;
}

bool Reader::fail_at(size_t offset, std::string_view message) {
  if (!failed_) {
    failed_ = true;
    error_.message.assign(message);
    error_.position = position_at(offset);
  }
  return false;
}

bool Reader::cut_short() {
  if (!failed_) {
    fail(msg::kTreeCut);
    error_.kind = ReadError::Kind::Cut;
  }
  return false;
}

bool Reader::fail(std::string_view message) {
  return fail_at(offset(), message);
}

bool Reader::fail_peek(std::string_view message) {
  return fail_at(cur_ == end_ ? offset() : offset() + 1, message);
}

bool Reader::fail_in_object(std::string_view message) {
  if (peek() == '}') bump();
  return fail(message);
}

bool Reader::fail_in_array(std::string_view message) {
  int c = peek();
  if (c == ']') {
    bump();
  } else if (c == ',') {
    bump();
    peek();
  }
  return fail(message);
}

bool Reader::fail_invalid_type(std::string_view expected) {
  std::string met;
  switch (peek()) {
    case 'n':
      bump();
      if (!read_ident("ull")) return false;
      met = "null";
      break;
    case 't':
      bump();
      if (!read_ident("rue")) return false;
      met = "boolean `true`";
      break;
    case 'f':
      bump();
      if (!read_ident("alse")) return false;
      met = "boolean `false`";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Number n;
      if (!read_number(n)) return false;
      met = describe_number(n);
      break;
    }
    case '"': {
      bump();
      std::string_view s;
      if (!read_string_body(s)) return false;
      met = describe_string(s);
      break;
    }
    case '[':
      met = "sequence";
      break;
    case '{':
      met = "map";
      break;
    default:
      return fail_peek(msg::kExpectedValue);
  }
  return fail(invalid_type(met, expected));
}

bool Reader::read_ident(std::string_view rest) {
  for (char expected : rest) {
    if (cur_ == end_) return fail(msg::kEofValue);
    if (*cur_++ != expected) return fail(msg::kExpectedIdent);
  }
  return true;
}

bool Reader::read_hex4(uint32_t& out) {
  if (end_ - cur_ < 4) {
    cur_ = end_;
    return fail(msg::kEofString);
  }
  uint32_t v = 0;
  bool good = true;
  for (int i = 0; i < 4; ++i) {
    int h = text::hex_value(cur_[i]);
    good = good && h >= 0;
    v = (v << 4) | static_cast<uint32_t>(h & 0xF);
  }
  cur_ += 4;
  if (!good) return fail(msg::kInvalidEscape);
  out = v;
  return true;
}

// After the backslash. Decode: resolve into scratch_ and insist on paired surrogates; otherwise
// only check the escape's syntax.
template <bool Decode>
bool Reader::scan_escape() {
  if (cur_ == end_) return fail(msg::kEofString);
  char c = *cur_++;
  char plain = 0;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      uint32_t n = 0;
      if (!read_hex4(n)) return false;
      if constexpr (!Decode) return true;
      if (n >= 0xDC00 && n <= 0xDFFF) return fail(msg::kLoneSurrogate);
      if (n >= 0xD800 && n <= 0xDBFF) {
        if (cur_ == end_) return fail(msg::kEofString);
        if (*cur_++ != '\\') return fail(msg::kEndOfHexEscape);
        if (cur_ == end_) return fail(msg::kEofString);
        if (*cur_++ != 'u') return fail(msg::kEndOfHexEscape);
        uint32_t n2 = 0;
        if (!read_hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(msg::kLoneSurrogate);
        n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
      }
      text::append_utf8(scratch_, n);
      return true;
    }
    default:
      return fail(msg::kInvalidEscape);
  }
  if constexpr (Decode) scratch_.push_back(plain);
  return true;
}

// After the opening quote. With Decode the result goes to *out (a view of the input when the
// string has no escapes) and must be valid UTF-8; without it the string is only stepped over.
template <bool Decode>
bool Reader::scan_string(std::string_view* out) {
  const char* start = cur_;
  bool copied = false;
  bool bad_utf8 = false;
  if constexpr (Decode) scratch_.clear();
  for (;;) {
    // Eight bytes at a time up to the first byte that needs a look. False positives of the
    // bit trick only appear above a true one, so the lowest flagged byte is exact.
    while (end_ - cur_ >= 8) {
      uint64_t w;
      std::memcpy(&w, cur_, 8);
      uint64_t m = needs_attention<Decode>(w);
      if (m != 0) {
        if constexpr (std::endian::native == std::endian::little) {
          cur_ += std::countr_zero(m) / 8;
        }
        break;
      }
      cur_ += 8;
    }
    if (cur_ == end_) return fail(msg::kEofString);
    unsigned char c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      if constexpr (Decode) {
        if (copied) {
          scratch_.append(start, cur_);
          *out = scratch_;
        } else {
          *out = std::string_view(start, static_cast<size_t>(cur_ - start));
        }
      }
      ++cur_;
      if (bad_utf8) return fail(msg::kInvalidCodePoint);
      return true;
    }
    if (c == '\\') {
      if constexpr (Decode) scratch_.append(start, cur_);
      copied = true;
      ++cur_;
      if (!scan_escape<Decode>()) return false;
      start = cur_;
      continue;
    }
    if (c < 0x20) {
      // A decoded string counts the control character as read, a skipped one does not: the
      // two reads have fixed, different positions for this error.
      if constexpr (Decode) ++cur_;
      return fail(msg::kControlCharacter);
    }
    if (Decode && c >= 0x80) {
      size_t len = text::utf8_length(reinterpret_cast<const unsigned char*>(cur_),
                                     reinterpret_cast<const unsigned char*>(end_));
      // Reported after the closing quote, so that escape errors further on still win.
      if (len == 0) {
        bad_utf8 = true;
        len = 1;
      }
      cur_ += len;
      continue;
    }
    ++cur_;
  }
}

// Both forms serve the value reading of json_read_tree.cpp too.
template bool Reader::scan_string<true>(std::string_view* out);
template bool Reader::scan_string<false>(std::string_view* out);

bool Reader::read_string_body(std::string_view& out) {
  return scan_string<true>(&out);
}

bool Reader::read_string(std::string_view& out, std::string_view expected) {
  int c = peek();
  if (c < 0) return fail_peek(msg::kEofValue);
  if (c != '"') return fail_invalid_type(expected);
  bump();
  return scan_string<true>(&out);
}

bool Reader::read_number(Number& out) {
  const char* start = cur_;
  bool neg = false;
  if (*cur_ == '-') {
    neg = true;
    ++cur_;
  }
  if (cur_ == end_) return fail(msg::kEofValue);
  char c = *cur_++;
  uint64_t sig = 0;
  bool long_int = false;
  bool sig_zero = true;
  if (c == '0') {
    if (cur_ != end_ && is_digit(*cur_)) return fail_peek(msg::kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<uint64_t>(c - '0');
    sig_zero = false;
    while (cur_ != end_ && is_digit(*cur_)) {
      uint64_t d = static_cast<uint64_t>(*cur_ - '0');
      if (!long_int && sig > (std::numeric_limits<uint64_t>::max() - d) / 10) long_int = true;
      if (!long_int) sig = sig * 10 + d;
      ++cur_;
    }
  } else {
    return fail(msg::kInvalidNumber);
  }
  bool is_float = long_int;
  // Significant digits and the power of ten that scales them, while they fit: most decimals
  // then convert exactly without the general parser (see below).
  uint64_t mant = sig;
  int64_t frac_digits = 0;
  bool mant_exact = !long_int;
  if (cur_ != end_ && *cur_ == '.') {
    ++cur_;
    const char* digits = cur_;
    while (cur_ != end_ && is_digit(*cur_)) {
      if (*cur_ != '0') sig_zero = false;
      if (mant_exact) {
        if (mant <= (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          mant = mant * 10 + static_cast<uint64_t>(*cur_ - '0');
          ++frac_digits;
        } else {
          mant_exact = false;
        }
      }
      ++cur_;
    }
    if (cur_ == digits) {
      return cur_ == end_ ? fail_peek(msg::kEofValue) : fail_peek(msg::kInvalidNumber);
    }
    is_float = true;
  }
  bool exp_underflow = false;
  int32_t exp10 = 0;
  if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    bool positive_exp = true;
    if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) positive_exp = *cur_++ == '+';
    if (cur_ == end_) return fail(msg::kEofValue);
    if (!is_digit(*cur_++)) return fail(msg::kInvalidNumber);
    int32_t exp = cur_[-1] - '0';
    bool overflow = false;
    while (cur_ != end_ && is_digit(*cur_)) {
      int32_t d = *cur_++ - '0';
      if (!overflow && exp > (std::numeric_limits<int32_t>::max() - d) / 10) {
        // An exponent beyond 32 bits: an error for a non-zero number that grows, else zero.
        if (!sig_zero && positive_exp) return fail(msg::kNumberOutOfRange);
        overflow = true;
        exp_underflow = true;
      }
      if (!overflow) exp = exp * 10 + d;
    }
    exp10 = positive_exp ? exp : -exp;
    is_float = true;
  }
  if (!is_float) {
    if (!neg) {
      if (sig <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out.kind = Number::Kind::Int64;
        out.i = static_cast<int64_t>(sig);
      } else {
        out.kind = Number::Kind::UInt64;
        out.u = sig;
      }
      return true;
    }
    if (sig != 0 && sig <= uint64_t{1} << 63) {
      out.kind = Number::Kind::Int64;
      out.i = static_cast<int64_t>(0 - sig);
      return true;
    }
    // "-0" and integers below the int64 range read as doubles.
  }
  out.kind = Number::Kind::Double;
  if (exp_underflow) {
    out.d = neg ? -0.0 : 0.0;
    return true;
  }
  // Clinger's fast path: a significand up to 2^53 and a power of ten up to 1e22 are both exact
  // doubles, so one multiplication or division rounds correctly.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  int64_t scale = int64_t{exp10} - frac_digits;
  if (mant_exact && mant <= (uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
    double m = static_cast<double>(mant);
    double d = scale < 0 ? m / kPow10[-scale] : m * kPow10[scale];
    out.d = neg ? -d : d;
    return true;
  }
  double d = 0;
  auto r = std::from_chars(start, cur_, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (magnitude_overflows(std::string_view(start, static_cast<size_t>(cur_ - start)))) {
      return fail(msg::kNumberOutOfRange);
    }
    d = neg ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != cur_) {
    return fail(msg::kInvalidNumber);  // not reached: the text was checked above
  }
  out.d = d;
  return true;
}

// Steps over a number without converting it: any size is accepted.
bool Reader::skip_number() {
  if (*cur_ == '-') ++cur_;
  if (cur_ == end_) return fail(msg::kInvalidNumber);
  char c = *cur_++;
  if (c == '0') {
    if (cur_ != end_ && is_digit(*cur_)) return fail_peek(msg::kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (cur_ != end_ && is_digit(*cur_)) ++cur_;
  } else {
    return fail(msg::kInvalidNumber);
  }
  if (cur_ != end_ && *cur_ == '.') {
    ++cur_;
    const char* digits = cur_;
    while (cur_ != end_ && is_digit(*cur_)) ++cur_;
    if (cur_ == digits) return fail_peek(msg::kInvalidNumber);
  }
  if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (cur_ == end_) return fail(msg::kInvalidNumber);
    if (!is_digit(*cur_++)) return fail(msg::kInvalidNumber);
    while (cur_ != end_ && is_digit(*cur_)) ++cur_;
  }
  return true;
}

bool Reader::enter_depth() {
  if (--remaining_depth_ == 0) return fail_peek(msg::kRecursionLimit);
  bump();
  return true;
}

bool Reader::enter_object() {
  return enter_depth();
}
bool Reader::enter_array() {
  return enter_depth();
}

bool Reader::next_key(bool first, bool& present, std::string_view& key) {
  int c = peek();
  if (c < 0) return fail_peek(msg::kEofObject);
  if (c == '}') {
    present = false;
    return true;
  }
  if (!first) {
    if (c != ',') return fail_peek(msg::kExpectedObjectCommaOrEnd);
    bump();
    c = peek();
    if (c == '}') return fail_peek(msg::kTrailingComma);
    if (c < 0) return fail_peek(msg::kEofValue);
  }
  if (c != '"') return fail_peek(msg::kKeyMustBeString);
  bump();
  key_start_ = cur_;
  present = true;
  return scan_string<true>(&key);
}

bool Reader::read_colon() {
  int c = peek();
  if (c == ':') {
    bump();
    return true;
  }
  return fail_peek(c < 0 ? msg::kEofObject : msg::kExpectedColon);
}

bool Reader::leave_object() {
  int c = peek();
  if (c == '}') {
    bump();
    ++remaining_depth_;
    return true;
  }
  if (c < 0) return fail_peek(msg::kEofObject);
  return fail_peek(c == ',' ? msg::kTrailingComma : msg::kTrailingCharacters);
}

bool Reader::next_element(bool first, bool& present) {
  int c = peek();
  if (c < 0) return fail_peek(msg::kEofList);
  if (c == ']') {
    present = false;
    return true;
  }
  if (!first) {
    if (c != ',') return fail_peek(msg::kExpectedListCommaOrEnd);
    bump();
    c = peek();
    if (c == ']') return fail_peek(msg::kTrailingComma);
    if (c < 0) return fail_peek(msg::kEofValue);
  }
  present = true;
  return true;
}

bool Reader::leave_array() {
  int c = peek();
  if (c == ']') {
    bump();
    ++remaining_depth_;
    return true;
  }
  if (c < 0) return fail_peek(msg::kEofList);
  if (c == ',') {
    bump();
    return fail_peek(peek() == ']' ? msg::kTrailingComma : msg::kTrailingCharacters);
  }
  return fail_peek(msg::kTrailingCharacters);
}

bool Reader::finish() {
  if (peek() >= 0) return fail_peek(msg::kTrailingCharacters);
  return true;
}

}  // namespace qv::json
