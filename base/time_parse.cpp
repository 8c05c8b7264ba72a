// Lenient RFC 3339 reading (declared in base/time.h).
#include "base/time.h"

namespace qv {
namespace {

// Each Scanner step returns an empty view on success and one of these messages on failure, so
// QV_STEP below can tell the two apart by emptiness alone.
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kImpossible = "no possible date and time matching input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";

// A cursor over the text: i_ only moves forward, and peek is valid only when at_end is false,
// which every caller checks first.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool at_end() const { return i_ == s_.size(); }
  char peek() const { return s_[i_]; }
  void bump() { ++i_; }

  // Exactly `width` digits. Running out of text is a premature end, anything else in their
  // place an invalid character.
  std::string_view digits(unsigned width, unsigned& out) {
    out = 0;
    for (unsigned k = 0; k < width; ++k) {
      if (at_end()) return kTooShort;
      char c = s_[i_];
      if (c < '0' || c > '9') return kInvalid;
      out = out * 10 + static_cast<unsigned>(c - '0');
      ++i_;
    }
    return {};
  }

  std::string_view literal(char c) {
    if (at_end()) return kTooShort;
    if (s_[i_] != c) return kInvalid;
    ++i_;
    return {};
  }

  bool starts_with_ci(std::string_view word) const {
    // The subtraction cannot underflow because i_ never passes the end; `word` must be upper case,
    // since only the text side is folded, so "utc" and "Utc" both match "UTC".
    if (s_.size() - i_ < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      char c = s_[i_ + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[k]) return false;
    }
    return true;
  }
  void skip(size_t n) { i_ += n; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12 to index kDays; the month check after reading it guarantees that.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

Expected<UtcTime, TimeParseError> parse_rfc3339(std::string_view text) {
  auto failure = [](std::string_view m) { return unexpected(TimeParseError{std::string(m)}); };
  Scanner sc(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string_view err;
// Assigns the step's message to err and returns it as the failure when it is non-empty; otherwise
// parsing goes on.
#define QV_STEP(expr) \
  if (err = (expr); !err.empty()) return failure(err)
  QV_STEP(sc.digits(4, year));
  QV_STEP(sc.literal('-'));
  // Field ranges are checked as each field is read; whether the day exists in its month only
  // once the whole text has been read.
  QV_STEP(sc.digits(2, month));
  if (month < 1 || month > 12) return failure(kOutOfRange);
  QV_STEP(sc.literal('-'));
  QV_STEP(sc.digits(2, day));
  if (day < 1 || day > 31) return failure(kOutOfRange);
  // Checked before peek, which must not read past the end.
  if (sc.at_end()) return failure(kTooShort);
  if (char c = sc.peek(); c == 'T' || c == 't' || c == ' ') {
    sc.bump();
  } else {
    return failure(kInvalid);
  }
  QV_STEP(sc.digits(2, hour));
  if (hour > 23) return failure(kOutOfRange);
  QV_STEP(sc.literal(':'));
  QV_STEP(sc.digits(2, minute));
  if (minute > 59) return failure(kOutOfRange);
  QV_STEP(sc.literal(':'));
  QV_STEP(sc.digits(2, second));
  // 60 is let through for a leap second.
  if (second > 60) return failure(kOutOfRange);
  uint32_t nanos = 0;
  if (!sc.at_end() && sc.peek() == '.') {
    sc.bump();
    // At least one digit; the first nine count, further ones are cut off.
    unsigned count = 0;
    while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
      // Digits past the ninth are still consumed but ignored, so ".1234567891" gives 123456789
      // nanoseconds.
      if (count < 9) nanos = nanos * 10 + static_cast<uint32_t>(sc.peek() - '0');
      ++count;
      sc.bump();
    }
    // "12:00:00." at the end is a premature end; "12:00:00.Z" is an invalid character.
    if (count == 0) return failure(sc.at_end() ? kTooShort : kInvalid);
    // Scales the digits read up to nanoseconds: ".5" reads 5 with count 1, then is multiplied by
    // 10 eight times to give 500000000.
    for (unsigned k = count; k < 9; ++k) nanos *= 10;
  }
  while (!sc.at_end() && sc.peek() == ' ') sc.bump();
  // An offset is required; a text ending right after the time or fraction fails here.
  if (sc.at_end()) return failure(kTooShort);
  int64_t offset_seconds = 0;
  if (sc.starts_with_ci("UTC")) {
    sc.skip(3);
  } else if (char c = sc.peek(); c == 'Z' || c == 'z') {
    sc.bump();
  } else if (c == '+' || c == '-') {
    sc.bump();
    unsigned oh = 0, om = 0;
    QV_STEP(sc.digits(2, oh));
    // Example: "+05:30" and "+0530" both give oh 5, om 30.
    if (!sc.at_end() && sc.peek() == ':') sc.bump();  // "+hh:mm" or "+hhmm"
    QV_STEP(sc.digits(2, om));
    if (oh > 23 || om > 59) return failure(kOutOfRange);
    // For "+05:30" this is (5*60+30)*60 = 19800; it is subtracted below, so 10:00+05:30 becomes
    // 04:30 UTC.
    offset_seconds = (static_cast<int64_t>(oh) * 60 + om) * 60;
    if (c == '-') offset_seconds = -offset_seconds;
  } else {
    return failure(kInvalid);
  }
#undef QV_STEP
  if (!sc.at_end()) return failure(kTooLong);
  // Checked after the trailing-input test, so "2023-02-29Zx" reports trailing input while
  // "2023-02-29T00:00:00Z" reports that no such date exists.
  if (day > days_in_month(year, month)) return failure(kImpossible);
  // A leap second (:60) is taken as the first second of the next minute.
  int64_t secs = days_from_civil(year, month, day) * 86400 +
                 (static_cast<int64_t>(hour) * 60 + minute) * 60 + second - offset_seconds;
  // nanos is already below one billion and the year is four digits, so no normalisation or
  // overflow check is needed.
  return UtcTime{secs, nanos};
}

}  // namespace qv
