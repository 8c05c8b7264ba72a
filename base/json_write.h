#pragma once
// Compact JSON writer with the system's fixed escaping and number forms.
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstring>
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

// Writes text into a std::string through a raw cursor. Room is made ahead in steps (a string
// only grows by resizing, which fills what it adds), so that each piece costs a bounds check
// and a copy rather than a library call.
class Appender {
 public:
  enum class Room {
    Cut,   // appends after the string's text; finish() cuts off the room left unwritten
    Keep,  // writes from the start of the string, whose whole size is room kept for next time
  };

  explicit Appender(std::string& out, Room mode = Room::Cut) noexcept
      : out_(out),
        begin_(mode == Room::Cut ? out.size() : 0),
        w_(out.data() + begin_),
        end_(mode == Room::Cut ? w_ : out.data() + out.size()),
        cut_(mode == Room::Cut) {}
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  ~Appender() { finish(); }

  // The cursor, with at least `n` writable bytes after it; commit() moves past what was put.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - w_) < n) grow(n);
    return w_;
  }
  void commit(char* w) noexcept { w_ = w; }

  void append(std::string_view s) {
    char* w = room(s.size());
    std::memcpy(w, s.data(), s.size());
    w_ = w + s.size();
  }
  void push_back(char c) {
    *room(1) = c;
    ++w_;
  }
  // `s` as a JSON string literal, escaped as write_string does.
  void string(std::string_view s) {
    if (s.size() > kStringPiece) return long_string(s);
    w_ = put_string(room(6 * s.size() + 18), s.data(), s.size());
  }
  // The compact JSON text of `v`, as write() gives it.
  void value(const boost::json::value& v);
  // `s` escaped as the content of a JSON string, without quotes around it.
  void escaped(std::string_view s);
  // The compact JSON text of `v` escaped as the content of a JSON string: what escaped() gives
  // for the text of `v`, without that text being made first.
  void escaped_json(const boost::json::value& v);
  // `s` as a JSON string literal escaped as the content of a JSON string: what escaped() gives
  // for the text string() writes, without that text being made first.
  void escaped_string(std::string_view s) {
    if (s.size() > kStringPiece) return long_escaped_string(s);
    w_ = put_escaped_string(room(7 * s.size() + 24), s.data(), s.size());
  }
  void double_value(double d);

  // What this appender has written so far.
  std::string_view written() const noexcept {
    return {out_.data() + begin_, static_cast<std::size_t>(w_ - out_.data()) - begin_};
  }
  // In Cut mode, cuts the string after what was written; the appender may go on afterwards.
  void finish() noexcept {
    if (cut_ && w_ != end_) {
      out_.resize(static_cast<std::size_t>(w_ - out_.data()));
      end_ = w_;
    }
  }

 private:
  // The longest text escaped in one piece; the room made for it is six times its size.
  static constexpr std::size_t kStringPiece = 512;
  // Writes `n` bytes at `p` as a JSON string literal at `w`, which has room for 6 * n + 18
  // bytes; returns the position after it.
  static char* put_string(char* w, const char* p, std::size_t n);
  void long_string(std::string_view s);
  // The same for escaped_string, with room for 7 * n + 24 bytes.
  static char* put_escaped_string(char* w, const char* p, std::size_t n);
  void long_escaped_string(std::string_view s);
  void grow(std::size_t n);

  std::string& out_;
  std::size_t begin_;
  char* w_;
  char* end_;
  bool cut_;
};

}  // namespace qv::json
