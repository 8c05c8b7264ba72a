#pragma once
// Strict RFC 8259 JSON reading with the system's fixed error texts and positions.
//
// Two layers: `read` turns a whole text into one boost::json::value, and `Reader` is the pull
// interface underneath it, for callers that read records straight from the bytes (the JSON-RPC
// request reader). Both report the first failure as a message plus the line (from 1) and column
// (bytes of that line before the point) where reading stopped.
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

namespace qv::json {

// The reader's fixed messages.
namespace msg {
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kTreeCut = "tree cut short";
}  // namespace msg

// Arrays and objects nest at most this deep; the next opening bracket fails.
inline constexpr unsigned kMaxDepth = 127;

struct Position {
  uint64_t line = 1;
  uint64_t column = 0;
  bool operator==(const Position&) const = default;
};

struct ReadError {
  // Invalid: the input is not what was asked for. Cut: the tree being built was refused more
  // room by its growth check (ReadOptions::growth), whatever the input.
  enum class Kind : uint8_t { Invalid, Cut };
  std::string message;
  Position position;
  Kind kind = Kind::Invalid;
  // "{message} at line {line} column {column}"
  std::string text() const;
};

// Asked while a tree is built (`read`, Reader::read_value) whether it may grow further, so that a
// caller can stop a tree that would take more memory than it may have before it is whole. The
// reader asks at its first value, then whenever what it is about to add since the last ask
// comes to kTreeGrowthAskBytes, a single large allocation included (a long string or name, a
// large container's table, a new block for the values of the open containers): between two
// asks the tree grows by at most about kTreeGrowthAskBytes beyond what the last ask announced,
// whatever its shape. Sizes are estimated from above, as a heap allocator takes them.
class TreeGrowth {
 public:
  // `coming`: about how many bytes the tree takes beyond what it holds now once the value that
  // prompted the ask is stored. False ends the reading with ReadError::Kind::Cut; what was built
  // is freed.
  virtual bool may_grow(size_t coming) noexcept = 0;

 protected:
  ~TreeGrowth() = default;
};
// Small beside the steps in which a caller counts a tree (64 KiB), so that no tree is far past
// its last ask; an ask every few KiB of tree costs next to nothing beside building it.
inline constexpr size_t kTreeGrowthAskBytes = 16 * 1024;

struct ReadOptions {
  // Refuse a member name repeated within one object, as soon as the name is read:
  // "duplicate object key: {name in quoted form}". Otherwise a repeated name keeps its first
  // position and its last value.
  bool reject_duplicate_keys = false;
  // Asked as a tree grows (see TreeGrowth); none: a tree grows as its input makes it. Not owned.
  TreeGrowth* growth = nullptr;
};

// Reads `input` as exactly one JSON value; only whitespace may follow it. Integers become
// int64 when they fit, else uint64 when they fit, else double; "-0" is the double -0.0.
std::variant<boost::json::value, ReadError> read(std::string_view input, ReadOptions options = {},
                                                 boost::json::storage_ptr sp = {});

// A number as read: integers without fraction or exponent keep their integer kind.
struct Number {
  enum class Kind : uint8_t { Int64, UInt64, Double };
  Kind kind = Kind::Int64;
  int64_t i = 0;   // Kind::Int64
  uint64_t u = 0;  // Kind::UInt64 (above the int64 range)
  double d = 0;    // Kind::Double
};

// The pull interface. Every operation returns false when it fails; the caller stops there, and
// the first failure is kept in error(). Views handed out point into the input, or into the
// reader's scratch buffer when a string had escapes (valid until the next read).
class Reader {
 public:
  explicit Reader(std::string_view input, ReadOptions options = {}) noexcept
      : begin_(input.data()), end_(input.data() + input.size()), cur_(begin_), options_(options) {}
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // --- bytes and positions
  // Skips whitespace and returns the next byte (0..255) without consuming it; -1 at the end.
  int peek() noexcept {
    while (cur_ != end_ && is_ws(*cur_)) ++cur_;
    return cur_ == end_ ? -1 : static_cast<unsigned char>(*cur_);
  }
  // Consumes one byte (the one peek() returned).
  void bump() noexcept { ++cur_; }
  size_t offset() const noexcept { return static_cast<size_t>(cur_ - begin_); }
  Position position_at(size_t offset) const noexcept;
  std::string_view input() const noexcept { return {begin_, static_cast<size_t>(end_ - begin_)}; }

  // --- failures
  bool ok() const noexcept { return !failed_; }
  const ReadError& error() const noexcept { return error_; }
  ReadError take_error() { return std::move(error_); }
  // Records `message` at the current offset, or just past the next byte (the byte counts as
  // read). The first failure wins. Both return false.
  bool fail(std::string_view message);
  bool fail_peek(std::string_view message);
  // A record's own failure (missing field, duplicate field, invalid length, ...) met inside an
  // object or array: the position is where reading stops after giving the container up, i.e.
  // after following whitespace and a closing bracket.
  bool fail_in_object(std::string_view message);
  bool fail_in_array(std::string_view message);
  // "invalid type: {what is next}, expected {expected}"; scalars are read to describe them (their
  // own syntax errors win), a container is described without being read.
  bool fail_invalid_type(std::string_view expected);

  // --- scalars; call with peek() at the value's first byte
  // After the opening quote was consumed: the decoded string, checked to be UTF-8 without lone
  // surrogates.
  bool read_string_body(std::string_view& out);
  // Convenience: expects the next byte to be '"' (else invalid type with `expected`).
  bool read_string(std::string_view& out, std::string_view expected = "a string");
  bool read_number(Number& out);  // at '-' or a digit
  // Consumes the rest of a literal after its first byte, e.g. "ull" after 'n'.
  bool read_ident(std::string_view rest);

  // --- whole values
  // Builds one value in `out`'s storage, asking the growth check as it grows (TreeGrowth).
  bool read_value(boost::json::value& out);
  // Reads and discards one value. Strings are checked for syntax (escapes, control characters)
  // but not decoded, so invalid UTF-8 and lone surrogates pass, as do numbers of any size.
  bool skip_value();
  // Reads one value with every check of read_value (repeated names included, when asked for)
  // without building it.
  bool check_value();

  // --- containers; `first` is true before the first member/element
  bool enter_object();  // at '{': counts the depth, consumes the brace
  // Moves to the next member: `present` is false at '}' (not consumed); otherwise the member
  // name is read (decoded) into `key`; the colon is not consumed.
  bool next_key(bool first, bool& present, std::string_view& key);
  bool read_colon();
  bool leave_object();  // consumes '}' (anything else is an error)
  bool enter_array();
  bool next_element(bool first, bool& present);  // `present` false at ']' (not consumed)
  bool leave_array();

  // After the top-level value: only whitespace may follow.
  bool finish();

 private:
  static bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
  template <bool Decode>
  bool scan_string(std::string_view* out);
  template <bool Decode>
  bool scan_escape();
  bool read_hex4(uint32_t& out);
  bool skip_number();
  template <class Sink>
  bool build(Sink& st);
  // Ends the reading with the growth check's refusal (msg::kTreeCut, ReadError::Kind::Cut).
  bool cut_short();
  // False when the open object already has the name; `key` is kept valid.
  bool note_key(std::string_view& key);
  bool enter_depth();
  bool fail_at(size_t offset, std::string_view message);

  const char* begin_;
  const char* end_;
  const char* cur_;
  ReadOptions options_;
  unsigned remaining_depth_ = kMaxDepth + 1;
  bool failed_ = false;
  ReadError error_;
  std::string scratch_;
  std::string skip_stack_;
  // The names of the open objects, only with reject_duplicate_keys, made on first use. A name is
  // kept as its hash and where its text starts in the input, so that a large object costs a few
  // bytes per member beside its own size; a hash match is settled by reading the earlier name
  // again. Up to kLinearKeys names of an object are kept in `marks` (innermost object last), past
  // that in a hash table of the object's own.
  static constexpr size_t kLinearKeys = 16;
  struct KeyMark {
    uint32_t hash;
    uint32_t offset_low;  // 0 in both halves: an empty slot (a name never starts the input)
    uint32_t offset_high;
  };
  struct KeyScope {
    size_t begin;               // its first entry in `marks`
    std::vector<KeyMark> table;  // open addressing, a power of two in size, at most 3/4 full
    size_t count = 0;
  };
  struct KeyTracker {
    std::vector<KeyMark> marks;
    std::vector<KeyScope> scopes;
  };
  bool same_key(const KeyMark& mark, std::string_view& key);
  // The thread's spare tracker, or a new one; and the tracker back to be the thread's spare,
  // emptied, unless it has grown past what is worth keeping.
  static std::unique_ptr<KeyTracker>& spare_key_tracker() noexcept;
  static std::unique_ptr<KeyTracker> take_key_tracker();
  static void give_back_key_tracker(std::unique_ptr<KeyTracker> keys) noexcept;
  const char* key_start_ = nullptr;  // where the text of the last name read starts
  std::unique_ptr<KeyTracker> keys_;
};

}  // namespace qv::json
