/*
 * Implements the value types the evaluator uses. Str keeps short texts inline and longer ones in a
 * shared heap block. EntityUID shares one immutable rep that carries a hash computed when it is
 * made. Set and Record hold their elements in a SharedArray, sorted and without duplicates, and
 * that ordering is settled at construction so that contains and find can binary search and compare
 * can walk two of them side by side. compare gives the total order over all kinds, and write_value
 * produces source text that parses and evaluates back to the same value.
 */
#include "cedar/value.h"

#include <algorithm>
#include <functional>

namespace cedar {

namespace {

// Mixes the id's hash into the type's using shifts of h, so the two parts do not contribute in the
// same way.
std::size_t hash_uid(const std::string& type, const std::string& id) {
  std::size_t h = std::hash<std::string>{}(type);
  return h ^ (std::hash<std::string>{}(id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

template <typename T>
int cmp3(const T& a, const T& b) {
  // Collapses any three-way result to -1, 0 or 1, so compare returns the same scale for every
  // kind.
  auto c = a <=> b;
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Str

Str::Str(std::string_view s) {
  // Short texts live in bytes_ itself, and the byte at kTag holds their length.
  if (s.size() <= kTag) {
    // The whole buffer is zeroed so that the bytes past the text always hold the same value.
    std::memset(bytes_, 0, sizeof bytes_);
    if (!s.empty()) std::memcpy(bytes_, s.data(), s.size());
    bytes_[kTag] = static_cast<char>(s.size());
    return;
  }
  // One allocation holds a Block header, with a count starting at 1 and the size, followed
  // directly by the text bytes.
  auto* b = static_cast<Block*>(::operator new(sizeof(Block) + s.size()));
  new (b) Block{{1}, s.size()};
  std::memcpy(reinterpret_cast<char*>(b + 1), s.data(), s.size());
  std::memset(bytes_, 0, sizeof bytes_);
  // The inline bytes now hold the Block pointer, and a kShared tag marks this form.
  std::memcpy(bytes_, &b, sizeof b);
  bytes_[kTag] = static_cast<char>(kShared);
}

std::ostream& operator<<(std::ostream& os, const Str& s) {
  return os << s.view();
}

// ---------------------------------------------------------------------------------------
// EntityUID

EntityUID::EntityUID() {
  // Shared so that default-constructed uids cost no allocation.
  static const std::shared_ptr<const Rep> kEmpty =
      std::make_shared<const Rep>(Rep{"", "", hash_uid("", "")});
  // Every default uid shares this one rep.
  rep_ = kEmpty;
}

EntityUID::EntityUID(std::string type, std::string id) {
  // The hash is taken before type and id are moved into the rep.
  std::size_t h = hash_uid(type, id);
  rep_ = std::make_shared<const Rep>(Rep{std::move(type), std::move(id), h});
}

std::strong_ordering operator<=>(const EntityUID& a, const EntityUID& b) {
  // The same rep means equal with no string comparison; otherwise type decides first, so
  // Group::"z" sorts before User::"a".
  if (a.rep_ == b.rep_) return std::strong_ordering::equal;
  if (auto c = a.rep_->type <=> b.rep_->type; c != 0) return c;
  return a.rep_->id <=> b.rep_->id;
}

std::string EntityUID::to_string() const {
  // The type is written bare and only the id is quoted, for example User::"alice".
  std::string out = type();
  out += "::";
  write_quoted(out, id());
  return out;
}

// ---------------------------------------------------------------------------------------
// Set

Set::Set(std::vector<Value> elements) : Set(from_range(elements.data(), elements.size())) {}

namespace {

// Puts the `n` values at `first` in order and moves repeats past the returned count. Elements
// that come in order are not sorted again: comparing two sets or records walks them down to
// their first difference, so a sort of many deep elements costs log n walks of each, where
// this check costs one.
std::size_t order_distinct(Value* first, std::size_t n) {
  // Counts the strictly increasing run from the start. A full run is already sorted and distinct,
  // so it is returned as is. For [1,2,2] the run stops at 2, so the values are sorted and
  // deduplicated, leaving 2.
  std::size_t ordered = n > 0 ? 1 : 0;
  while (ordered < n && compare(first[ordered - 1], first[ordered]) < 0) ++ordered;
  if (ordered == n) return n;
  std::sort(first, first + n);
  return static_cast<std::size_t>(std::unique(first, first + n) - first);
}

}  // namespace

Set Set::from_range(Value* first, std::size_t n) {
  Set s;
  // The set's rep is built from only the first order_distinct(first, n) values.
  s.rep_ = detail::SharedArray<Value>::take(first, order_distinct(first, n));
  return s;
}

void Set::Builder::add(Value&& v) {
  const std::size_t n = rep_.size();
  // Only the last value added is checked, so repeats side by side are dropped here; repeats
  // further apart are left for order_distinct in done().
  if (n > 0 && compare(rep_.mutable_begin()[n - 1], v) == 0) return;
  rep_.push(std::move(v));
}

Set Set::Builder::done() && {
  const std::size_t kept = order_distinct(rep_.mutable_begin(), rep_.size());
  Set s;
  // An empty result is the default Set, the same value as Set().
  if (kept == 0) return s;
  // When the kept elements use at most half of the room, for example 3 of 8, they are passed to
  // take; otherwise the builder's own array is trimmed with keep and handed over.
  if (kept <= room_ / 2) {
    s.rep_ = detail::SharedArray<Value>::take(rep_.mutable_begin(), kept);
  } else {
    rep_.keep(kept);
    s.rep_ = std::move(rep_);
  }
  return s;
}

Set::Set(std::initializer_list<Value> elements) : Set(std::vector<Value>(elements)) {}

std::size_t Set::size() const {
  return rep_.size();
}

const Value* Set::begin() const {
  return rep_.begin();
}

const Value* Set::end() const {
  return rep_.end();
}

bool Set::contains(const Value& v) const {
  // Valid only because every constructor leaves the elements sorted.
  return std::binary_search(rep_.begin(), rep_.end(), v);
}

// ---------------------------------------------------------------------------------------
// Record

namespace {

// Sorts positions stably: few by insertion (records are mostly small), many by std::stable_sort.
template <class Less>
void sort_positions(uint32_t* order, std::size_t n, Less less) {
  constexpr std::size_t kInsertionMax = 32;
  if (n <= kInsertionMax) {
    for (std::size_t i = 1; i < n; ++i) {
      const uint32_t x = order[i];
      std::size_t j = i;
      // Shifting only on a strict less keeps equal names in their given order, as std::stable_sort
      // does.
      for (; j > 0 && less(x, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = x;
    }
  } else {
    std::stable_sort(order, order + n, less);
  }
}

}  // namespace

Record::Record(std::vector<Field> fields) {
  if (fields.empty()) return;
  // Strictly increasing names cannot contain a duplicate, so such fields are used as given.
  bool strictly_sorted = true;
  for (std::size_t i = 1; i < fields.size() && strictly_sorted; ++i) {
    strictly_sorted = fields[i - 1].first < fields[i].first;
  }
  if (!strictly_sorted) {
    // Positions are sorted instead of the fields, so that each field moves once. Stable, so
    // that among duplicates the last one can be kept.
    const std::size_t n = fields.size();
    // Records are mostly small: their positions sort on the stack, by insertion.
    constexpr std::size_t kSmall = 32;
    uint32_t small[kSmall];
    std::vector<uint32_t> large;
    uint32_t* order = small;
    if (n > kSmall) {
      large.resize(n);
      order = large.data();
    }
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    auto less = [&](uint32_t a, uint32_t b) { return fields[a].first < fields[b].first; };
    sort_positions(order, n, less);
    // The permutation is applied in place, cycle by cycle (position k takes the field at
    // order[k]), so that no second vector is allocated. A finished position is marked by
    // pointing at itself.
    for (std::size_t start = 0; start < n; ++start) {
      // A position that already holds its field, or was finished by an earlier cycle, is skipped.
      if (order[start] == start) continue;
      // For order [2,0,1], the cycle from 0 puts f2 at 0 and f1 at 2, then the held f0 at 1,
      // giving [f2,f0,f1].
      Field held = std::move(fields[start]);
      std::size_t k = start;
      while (order[k] != start) {
        const std::size_t from = order[k];
        fields[k] = std::move(fields[from]);
        order[k] = static_cast<uint32_t>(k);
        k = from;
      }
      fields[k] = std::move(held);
      order[k] = static_cast<uint32_t>(k);
    }
    // Duplicates are now adjacent, in their given order: the last one's value stays.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Sorted [a:2, b:1, b:3] becomes [a:2, b:3].
      if (kept > 0 && fields[kept - 1].first == fields[i].first) {
        fields[kept - 1].second = std::move(fields[i].second);
      } else {
        if (kept != i) fields[kept] = std::move(fields[i]);
        ++kept;
      }
    }
    // Drops the moved-from tail left past the kept fields.
    fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(kept), fields.end());
  }
  // Empty input returned early above and leaves rep_ default-constructed.
  rep_ = detail::SharedArray<Field>::take(fields.data(), fields.size());
}

Record::Record(std::initializer_list<Field> fields) : Record(std::vector<Field>(fields)) {}

Record Record::from_ordered(std::vector<Field> fields) {
  return from_ordered(fields.data(), fields.size());
}

Record Record::from_ordered(Field* first, std::size_t n) {
  Record r;
  // The fields are taken as given, with no sorting or duplicate check.
  r.rep_ = detail::SharedArray<Field>::take(first, n);
  return r;
}

// Reserves room for `most` fields up front.
Record::Builder::Builder(std::size_t most) : rep_(detail::SharedArray<Field>::with_room(most)) {}

void Record::Builder::add(Str name, Value&& v) {
  // Fields are kept in the order they are added; done() does not sort them.
  rep_.push(Field(std::move(name), std::move(v)));
}

Record::Field& Record::Builder::back() {
  // Needs at least one field to have been added.
  return rep_.mutable_begin()[rep_.size() - 1];
}

Record Record::Builder::done() && {
  Record r;
  // An empty builder gives a default Record.
  if (rep_.size() > 0) r.rep_ = std::move(rep_);
  return r;
}

// Fills `order` with the positions of `names` in sorted order, without touching `names`. An 8-byte
// key is compared first so that most comparisons avoid the strings.
void order_names(const std::string_view* names, std::size_t n, uint32_t* order) {
  // The first eight bytes as a big-endian number, zero past the end: numbers that differ
  // order as their texts do; equal ones leave it to the whole texts.
  auto prefix = [](std::string_view s) {
    uint64_t p = 0;
    if (s.size() >= sizeof p) {
      std::memcpy(&p, s.data(), sizeof p);
      // On little-endian targets the bytes are swapped so the first byte becomes the most
      // significant, making integer order match byte order.
      if constexpr (std::endian::native == std::endian::little) p = __builtin_bswap64(p);
      return p;
    }
    // Byte by byte: a copy of a variable length would be a call.
    for (std::size_t i = 0; i < s.size(); ++i) {
      // For example "ab" gives 0x6162000000000000. "a" and "a\0" get the same key, and the
      // whole-text comparison below sorts them.
      p |= uint64_t{static_cast<unsigned char>(s[i])} << (56 - 8 * i);
    }
    return p;
  };
  constexpr std::size_t kSmall = 32;
  uint64_t small[kSmall];
  std::vector<uint64_t> large;
  uint64_t* keys = small;
  if (n > kSmall) {
    large.resize(n);
    keys = large.data();
  }
  for (std::size_t i = 0; i < n; ++i) {
    order[i] = static_cast<uint32_t>(i);
    keys[i] = prefix(names[i]);
  }
  auto less = [&](uint32_t a, uint32_t b) {
    // Only equal keys fall back to comparing the full names.
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return names[a] < names[b];
  };
  sort_positions(order, n, less);
}

std::size_t Record::size() const {
  return rep_.size();
}

const Record::Field* Record::begin() const {
  return rep_.begin();
}

const Record::Field* Record::end() const {
  return rep_.end();
}

const Value* Record::find(std::string_view name) const {
  const Field* first = rep_.begin();
  const Field* last = rep_.end();
  // Up to 8 fields are scanned linearly; larger records use binary search on their sorted names.
  if (rep_.size() <= 8) {
    for (const Field* f = first; f != last; ++f) {
      if (f->first == name) return &f->second;
    }
    return nullptr;
  }
  auto it = std::lower_bound(first, last, name,
                             [](const Field& f, std::string_view n) { return f.first < n; });
  // lower_bound finds the first name not less than `name`, so equality still has to be checked.
  if (it != last && it->first == name) return &it->second;
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Value

std::string_view fmt_value_kind(ValueKind kind) {
  switch (kind) {
    case ValueKind::kBool:
      return "bool";
    case ValueKind::kLong:
      return "long";
    case ValueKind::kString:
      return "string";
    case ValueKind::kEntity:
      return "entity";
    case ValueKind::kSet:
      return "set";
    case ValueKind::kRecord:
      return "record";
    case ValueKind::kDecimal:
      return "decimal";
    case ValueKind::kIpAddr:
      return "ipaddr";
    case ValueKind::kDatetime:
      return "datetime";
    case ValueKind::kDuration:
      return "duration";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "unknown";
}

// The address is held through a shared pointer inside the variant.
Value::Value(ext::IpAddr ip) : v_(std::make_shared<const ext::IpAddr>(ip)) {}

int compare(const Value& a, const Value& b) {
  // Values of different kinds are ordered by their position in the variant, before any content is
  // examined.
  if (a.v_.index() != b.v_.index()) return a.v_.index() < b.v_.index() ? -1 : 1;
  switch (a.kind()) {
    case ValueKind::kBool:
      return cmp3(a.as_bool(), b.as_bool());
    case ValueKind::kLong:
      return cmp3(a.as_long(), b.as_long());
    case ValueKind::kString:
      return cmp3(std::get<Str>(a.v_), std::get<Str>(b.v_));
    case ValueKind::kEntity:
      return cmp3(a.as_entity(), b.as_entity());
    case ValueKind::kSet: {
      const Set& x = a.as_set();
      const Set& y = b.as_set();
      // Copies sharing one block are equal without walking the elements.
      if (x.begin() == y.begin()) return 0;  // one block, shared by copies: no walk
      // Size comes first, so [5] sorts before [1,2]; only sets of equal size are compared element
      // by element.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (int c = compare(*i, *j); c != 0) return c;
      }
      return 0;
    }
    case ValueKind::kRecord: {
      const Record& x = a.as_record();
      const Record& y = b.as_record();
      // Records of equal size are compared field by field, name before value.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (int c = cmp3(i->first, j->first); c != 0) return c;
        if (int c = compare(i->second, j->second); c != 0) return c;
      }
      return 0;
    }
    case ValueKind::kDecimal:
      return cmp3(a.as_decimal(), b.as_decimal());
    case ValueKind::kIpAddr:
      return cmp3(a.as_ipaddr(), b.as_ipaddr());
    case ValueKind::kDatetime:
      return cmp3(a.as_datetime(), b.as_datetime());
    case ValueKind::kDuration:
      return cmp3(a.as_duration(), b.as_duration());
  }
  // Reached only for a kind outside the listed ones.
  return 0;
}

void write_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xf];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

namespace {

void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::kBool:
      out += v.as_bool() ? "true" : "false";
      break;
    case ValueKind::kLong:
      out += std::to_string(v.as_long());
      break;
    case ValueKind::kString:
      write_quoted(out, v.as_string());
      break;
    case ValueKind::kEntity:
      out += v.as_entity().to_string();
      break;
    case ValueKind::kSet: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_set()) {
        if (!first) out += ", ";
        first = false;
        write_value(out, e);
      }
      out += ']';
      break;
    }
    case ValueKind::kRecord: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_record()) {
        if (!first) out += ", ";
        first = false;
        // Record names are always quoted, so names such as "k k", "if" or the empty name read
        // back.
        write_quoted(out, k);
        out += ": ";
        write_value(out, e);
      }
      out += '}';
      break;
    }
    case ValueKind::kDecimal:
      // Extension values are written as constructor calls on their text, which evaluate back to
      // the same value.
      out += "decimal(\"" + ext::to_string(v.as_decimal()) + "\")";
      break;
    case ValueKind::kIpAddr:
      out += "ip(\"" + ext::to_string(v.as_ipaddr()) + "\")";
      break;
    case ValueKind::kDatetime: {
      const ext::Datetime at = v.as_datetime();
      // No date text reads back outside years 0000..9999: such an instant is written as the
      // epoch offset by its milliseconds, which evaluates to it for every int64.
      if (ext::in_parseable_years(at)) {
        out += "datetime(\"" + ext::to_string(at) + "\")";
      } else {
        out += "datetime(\"1970-01-01\").offset(duration(\"" + std::to_string(at.ms) + "ms\"))";
      }
      break;
    }
    case ValueKind::kDuration:
      out += "duration(\"" + ext::to_string(v.as_duration()) + "\")";
      break;
  }
}

}  // namespace

std::string Value::to_string() const {
  std::string out;
  // Builds the whole text in one string, with sets and records written recursively.
  write_value(out, *this);
  return out;
}

std::ostream& operator<<(std::ostream& os, const Value& v) {
  return os << v.to_string();
}

std::ostream& operator<<(std::ostream& os, const EntityUID& uid) {
  return os << uid.to_string();
}

}  // namespace cedar
