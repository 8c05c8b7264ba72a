// Whole values: built into a tree, checked, or skipped; and the strict reading's check that no
// object repeats a member name.
#include "base/json_read.h"

#include "base/json_decode.h"
#include "base/text.h"

#include <boost/json.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace qv::json {

namespace {

// The value builders `build` pushes to: each push returns false when the tree may not grow by
// the value (only GrowingTree refuses).

// Stands in for the value builder when a value is only checked.
struct NullSink {
  bool push_null() { return true; }
  bool push_bool(bool) { return true; }
  bool push_int64(int64_t) { return true; }
  bool push_uint64(uint64_t) { return true; }
  bool push_double(double) { return true; }
  bool push_string(std::string_view) { return true; }
  bool push_key(std::string_view) { return true; }
  bool push_array(size_t) { return true; }
  bool push_object(size_t) { return true; }
};

// A tree built as its input makes it.
struct Tree {
  boost::json::value_stack& st;
  bool push_null() { return st.push_null(), true; }
  bool push_bool(bool b) { return st.push_bool(b), true; }
  bool push_int64(int64_t i) { return st.push_int64(i), true; }
  bool push_uint64(uint64_t u) { return st.push_uint64(u), true; }
  bool push_double(double d) { return st.push_double(d), true; }
  bool push_string(std::string_view s) { return st.push_string(s), true; }
  bool push_key(std::string_view s) { return st.push_key(s), true; }
  bool push_array(size_t n) { return st.push_array(n), true; }
  bool push_object(size_t n) { return st.push_object(n), true; }
};

// A tree built while its growth check lets it (TreeGrowth). What each push allocates is
// estimated from above, as a heap allocator takes it, and the check is asked before the pushes
// since the last ask add up to kTreeGrowthAskBytes. A push allocates at most: the copy of a string
// or a name, a container's table (its values move there from the stack), or the value stack's
// own next block, about twice the last, when the stack is full: that one block can be megabytes for
// a long array, so it is counted when it is made rather than spread over the values that fill it.
class GrowingTree {
 public:
  GrowingTree(boost::json::value_stack& st, TreeGrowth& growth, size_t stack_slots) noexcept
      : st_(st), growth_(growth), slots_(stack_slots) {}

  bool push_null() { return grow(0) && (st_.push_null(), true); }
  bool push_bool(bool b) { return grow(0) && (st_.push_bool(b), true); }
  bool push_int64(int64_t i) { return grow(0) && (st_.push_int64(i), true); }
  bool push_uint64(uint64_t u) { return grow(0) && (st_.push_uint64(u), true); }
  bool push_double(double d) { return grow(0) && (st_.push_double(d), true); }
  // A short string is kept in its value without an allocation; counted as one all the same.
  bool push_string(std::string_view s) {
    return grow(block(s.size() + 1)) && (st_.push_string(s), true);
  }
  bool push_key(std::string_view s) { return grow(block(s.size() + 1)) && (st_.push_key(s), true); }
  bool push_array(size_t n) {
    stacked_ -= n;
    return grow(n == 0 ? 0 : table(n * sizeof(boost::json::value))) && (st_.push_array(n), true);
  }
  // An object's table has a member and an index entry for each member.
  bool push_object(size_t n) {
    stacked_ -= 2 * n;
    constexpr size_t kMember = sizeof(boost::json::key_value_pair) + sizeof(uint32_t);
    return grow(n == 0 ? 0 : table(n * kMember)) && (st_.push_object(n), true);
  }

 private:
  // What the allocator may add to a block: its size word and rounding, or its smallest chunk.
  static constexpr size_t kAllocation = 32;
  // A container table's own head, at most.
  static constexpr size_t kTableHead = 32;
  static size_t block(size_t bytes) { return bytes + kAllocation; }
  static size_t table(size_t bytes) { return block(bytes + kTableHead); }

  // One value onto the stack, with `own` bytes allocated for it.
  bool grow(size_t own) {
    size_t bytes = sizeof(boost::json::value) + own;
    if (stacked_ == slots_) {
      // As the stack grows: to the least power of two that holds one more, 16 at least.
      slots_ = std::bit_ceil(std::max<size_t>(slots_ + 1, 16));
      bytes += block(slots_ * sizeof(boost::json::value));
    }
    ++stacked_;
    left_ -= static_cast<int64_t>(bytes);
    if (left_ >= 0) return true;
    left_ = static_cast<int64_t>(kTreeGrowthAskBytes);
    return growth_.may_grow(bytes);
  }

  boost::json::value_stack& st_;
  TreeGrowth& growth_;
  size_t slots_;        // the stack's room, in values
  size_t stacked_ = 0;  // values on the stack: the open containers' members so far
  int64_t left_ = 0;    // bytes to add before the next ask; the first value asks
};

}  // namespace

namespace {

uint32_t key_hash(std::string_view key) {
  const size_t h = std::hash<std::string_view>{}(key);
  return static_cast<uint32_t>(h ^ (static_cast<uint64_t>(h) >> 32));
}

}  // namespace

// Reads the earlier name again and compares; rare, only on a hash match.
bool Reader::same_key(const KeyMark& mark, std::string_view& key) {
  const bool in_scratch = !scratch_.empty() && key.data() == scratch_.data();
  const std::string wanted(key);
  const char* const saved = cur_;
  cur_ = begin_ + ((static_cast<size_t>(mark.offset_high) << 32) | mark.offset_low);
  std::string_view earlier;
  const bool same = scan_string<true>(&earlier) && earlier == wanted;  // read once already
  cur_ = saved;
  if (in_scratch) {
    scratch_ = wanted;
    key = scratch_;
  }
  return same;
}

namespace {
// Each strict reading of a request needs a tracker; one kept per thread spares it the tracker's
// allocations and the growth of its lists.
constexpr size_t kSpareMarks = 1024;
constexpr size_t kSpareScopes = 64;
}  // namespace

Reader::~Reader() {
  if (keys_) give_back_key_tracker(std::move(keys_));
}

std::unique_ptr<Reader::KeyTracker>& Reader::spare_key_tracker() noexcept {
  thread_local std::unique_ptr<KeyTracker> spare;
  return spare;
}

std::unique_ptr<Reader::KeyTracker> Reader::take_key_tracker() {
  if (auto& spare = spare_key_tracker()) return std::move(spare);
  return std::make_unique<KeyTracker>();
}

void Reader::give_back_key_tracker(std::unique_ptr<KeyTracker> keys) noexcept {
  if (keys->marks.capacity() > kSpareMarks || keys->scopes.capacity() > kSpareScopes) return;
  keys->marks.clear();
  keys->scopes.clear();  // each scope's table goes with it
  spare_key_tracker() = std::move(keys);
}

bool Reader::note_key(std::string_view& key) {
  std::vector<KeyMark>& marks = keys_->marks;
  KeyScope& scope = keys_->scopes.back();
  const uint64_t offset = static_cast<uint64_t>(key_start_ - begin_);
  const KeyMark mark{key_hash(key), static_cast<uint32_t>(offset),
                     static_cast<uint32_t>(offset >> 32)};
  auto empty_slot = [](const KeyMark& m) { return m.offset_low == 0 && m.offset_high == 0; };
  // The first free slot from a hash on.
  auto free_slot = [&empty_slot](std::vector<KeyMark>& table, uint32_t hash) -> KeyMark& {
    const size_t mask = table.size() - 1;
    size_t i = hash & mask;
    while (!empty_slot(table[i])) i = (i + 1) & mask;
    return table[i];
  };
  if (scope.table.empty()) {
    for (size_t i = scope.begin; i < marks.size(); ++i) {
      if (marks[i].hash == mark.hash && same_key(marks[i], key)) return false;
    }
    if (scope.count < kLinearKeys) {
      marks.push_back(mark);
      ++scope.count;
      return true;
    }
    // Past a few names a hash table keeps the check linear in the object's size.
    scope.table.resize(4 * kLinearKeys);
    for (size_t i = scope.begin; i < marks.size(); ++i) {
      free_slot(scope.table, marks[i].hash) = marks[i];
    }
    marks.resize(scope.begin);
  } else {
    const size_t mask = scope.table.size() - 1;
    for (size_t i = mark.hash & mask; !empty_slot(scope.table[i]); i = (i + 1) & mask) {
      if (scope.table[i].hash == mark.hash && same_key(scope.table[i], key)) return false;
    }
    if (4 * (scope.count + 1) > 3 * scope.table.size()) {
      std::vector<KeyMark> larger(2 * scope.table.size());
      for (const KeyMark& m : scope.table) {
        if (!empty_slot(m)) free_slot(larger, m.hash) = m;
      }
      scope.table = std::move(larger);
    }
  }
  free_slot(scope.table, mark.hash) = mark;
  ++scope.count;
  return true;
}

template <class Sink>
bool Reader::build(Sink& st) {
  switch (peek()) {
    case -1:
      return fail_peek(msg::kEofValue);
    case 'n':
      bump();
      if (!read_ident("ull")) return false;
      return st.push_null() || cut_short();
    case 't':
      bump();
      if (!read_ident("rue")) return false;
      return st.push_bool(true) || cut_short();
    case 'f':
      bump();
      if (!read_ident("alse")) return false;
      return st.push_bool(false) || cut_short();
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
      bool stored = false;
      switch (n.kind) {
        case Number::Kind::Int64:
          stored = st.push_int64(n.i);
          break;
        case Number::Kind::UInt64:
          stored = st.push_uint64(n.u);
          break;
        case Number::Kind::Double:
          stored = st.push_double(n.d);
          break;
      }
      return stored || cut_short();
    }
    case '"': {
      bump();
      std::string_view s;
      if (!scan_string<true>(&s)) return false;
      return st.push_string(s) || cut_short();
    }
    case '[': {
      if (!enter_array()) return false;
      size_t n = 0;
      for (bool first = true;; first = false) {
        bool present = false;
        if (!next_element(first, present)) return false;
        if (!present) break;
        if (!build(st)) return false;
        ++n;
      }
      if (!leave_array()) return false;
      return st.push_array(n) || cut_short();
    }
    case '{': {
      if (!enter_object()) return false;
      const bool strict = options_.reject_duplicate_keys;
      if (strict) {
        if (!keys_) keys_ = take_key_tracker();
        keys_->scopes.push_back({keys_->marks.size(), {}, 0});
      }
      size_t n = 0;
      for (bool first = true;; first = false) {
        bool present = false;
        std::string_view key;
        if (!next_key(first, present, key)) return false;
        if (!present) break;
        if (strict && !note_key(key)) return fail_in_object("duplicate object key: " + text::quoted(key));
        // Copied now: `key` may view the scratch buffer.
        if (!st.push_key(key)) return cut_short();
        if (!read_colon() || !build(st)) return false;
        ++n;
      }
      if (!leave_object()) return false;
      if (strict) {
        keys_->marks.resize(keys_->scopes.back().begin);
        keys_->scopes.pop_back();
      }
      // A repeated name keeps its first place and its last value.
      return st.push_object(n) || cut_short();
    }
    default:
      return fail_peek(msg::kExpectedValue);
  }
}

bool Reader::check_value() {
  NullSink sink;
  return build(sink);
}

bool Reader::read_value(boost::json::value& out) {
  unsigned char temp[2048];
  boost::json::value_stack st(out.storage(), temp, sizeof temp);
  st.reset(out.storage());
  if (options_.growth != nullptr) {
    GrowingTree tree(st, *options_.growth, sizeof temp / sizeof(boost::json::value));
    if (!build(tree)) return false;
  } else {
    Tree tree{st};
    if (!build(tree)) return false;
  }
  out = st.release();
  return true;
}

bool Reader::skip_value() {
  // Iterative, so that skipping costs no stack whatever the nesting; `skip_stack_` holds the
  // brackets of the open containers, innermost last.
  std::string& stack = skip_stack_;
  stack.clear();
  for (;;) {
    char opened = 0;
    switch (peek()) {
      case -1:
        return fail_peek(msg::kEofValue);
      case 'n':
        bump();
        if (!read_ident("ull")) return false;
        break;
      case 't':
        bump();
        if (!read_ident("rue")) return false;
        break;
      case 'f':
        bump();
        if (!read_ident("alse")) return false;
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
      case '9':
        if (!skip_number()) return false;
        break;
      case '"':
        bump();
        if (!scan_string<false>(nullptr)) return false;
        break;
      case '[':
      case '{':
        opened = *cur_;
        if (!enter_depth()) return false;
        break;
      default:
        return fail_peek(msg::kExpectedValue);
    }
    char frame;
    bool accept_comma;
    if (opened != 0) {
      frame = opened;
      accept_comma = false;
    } else {
      if (stack.empty()) return true;
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    for (;;) {
      int c = peek();
      if (c == ',' && accept_comma) {
        bump();
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        bump();
        ++remaining_depth_;
        if (stack.empty()) return true;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (c < 0) return fail_peek(frame == '[' ? msg::kEofList : msg::kEofObject);
      if (accept_comma) {
        return fail_peek(frame == '[' ? msg::kExpectedListCommaOrEnd
                                      : msg::kExpectedObjectCommaOrEnd);
      }
      break;
    }
    if (frame == '{') {
      int c = peek();
      if (c != '"') return fail_peek(c < 0 ? msg::kEofObject : msg::kKeyMustBeString);
      bump();
      if (!scan_string<false>(nullptr)) return false;
      c = peek();
      if (c != ':') return fail_peek(c < 0 ? msg::kEofObject : msg::kExpectedColon);
      bump();
    }
    stack.push_back(frame);
  }
}

std::variant<boost::json::value, ReadError> read(std::string_view input, ReadOptions options,
                                                 boost::json::storage_ptr sp) {
  Reader r(input, options);
  boost::json::value v(std::move(sp));
  if (!r.read_value(v) || !r.finish()) return r.take_error();
  return v;
}

}  // namespace qv::json
