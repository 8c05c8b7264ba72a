#pragma once
// Cedar runtime values. Every value is immutable; strings, entity uids, sets and records
// share their storage (short strings are held in place), so copying a Value never copies a
// payload of any size.
#include <atomic>
#include <bit>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cedar/ext/datetime.h"
#include "cedar/ext/decimal.h"
#include "cedar/ext/ipaddr.h"

namespace cedar {

class Str;

// A text other than a Str, that a Str compares with.
template <class T>
concept OtherText = !std::same_as<T, Str> && std::convertible_to<const T&, std::string_view>;

// An immutable string in 16 bytes: up to 15 bytes are held in place, a longer one in a single
// shared block (count, size, then the bytes), so that a copy never copies the bytes. Record
// attribute names and string values are of this kind: a request context is mostly short
// strings, which then cost no allocation at all.
class Str {
 public:
  Str() noexcept { clear(); }
  Str(std::string_view s);                                 // NOLINT(google-explicit-constructor)
  Str(const std::string& s) : Str(std::string_view(s)) {}  // NOLINT(google-explicit-constructor)
  Str(const char* s) : Str(std::string_view(s)) {}         // NOLINT(google-explicit-constructor)
  Str(const Str& o) noexcept {
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    if (Block* b = block()) b->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Str(Str&& o) noexcept {
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    o.clear();
  }
  Str& operator=(const Str& o) noexcept {
    if (this != &o) {
      Str copy(o);
      swap(copy);
    }
    return *this;
  }
  Str& operator=(Str&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(bytes_, o.bytes_, sizeof bytes_);
      o.clear();
    }
    return *this;
  }
  ~Str() { release(); }

  std::string_view view() const noexcept {
    if (const Block* b = block()) return {reinterpret_cast<const char*>(b + 1), b->size};
    return {bytes_, static_cast<unsigned char>(bytes_[kTag])};
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }

  // Two strings held in place compare as their 16 bytes: the bytes past the end are zero and
  // the length comes last, so that the bytes read as a big-endian number order as the text does.
  // Shared strings are never as short as those in place.
  friend bool operator==(const Str& a, const Str& b) noexcept {
    if (a.word(0) == b.word(0) && a.word(1) == b.word(1)) return true;  // same bytes or block
    if (!a.shared() || !b.shared()) return false;
    return a.view() == b.view();
  }
  friend std::strong_ordering operator<=>(const Str& a, const Str& b) noexcept {
    if (!a.shared() && !b.shared()) {
      if (auto c = a.ordered_word(0) <=> b.ordered_word(0); c != 0) return c;
      return a.ordered_word(1) <=> b.ordered_word(1);
    }
    if (a.block() == b.block()) return std::strong_ordering::equal;
    return a.view() <=> b.view();
  }
  // Against any text: std::string, std::string_view, a literal.
  template <OtherText T>
  friend bool operator==(const Str& a, const T& b) noexcept {
    return a.view() == std::string_view(b);
  }
  template <OtherText T>
  friend std::strong_ordering operator<=>(const Str& a, const T& b) noexcept {
    return a.view() <=> std::string_view(b);
  }

 private:
  struct Block {
    std::atomic<std::size_t> refs;
    std::size_t size;  // the bytes follow
  };
  static constexpr std::size_t kTag = 15;  // the length in place, or kShared
  static constexpr unsigned char kShared = 0xff;

  void clear() noexcept { std::memset(bytes_, 0, sizeof bytes_); }
  bool shared() const noexcept { return static_cast<unsigned char>(bytes_[kTag]) == kShared; }
  uint64_t word(int i) const noexcept {
    uint64_t w;
    std::memcpy(&w, bytes_ + 8 * i, sizeof w);
    return w;
  }
  uint64_t ordered_word(int i) const noexcept {
    const uint64_t w = word(i);
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(w);
    return w;
  }
  Block* block() const noexcept {
    if (!shared()) return nullptr;
    Block* b;
    std::memcpy(&b, bytes_, sizeof b);
    return b;
  }
  void release() noexcept {
    if (Block* b = block(); b != nullptr && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      ::operator delete(b);
    }
  }
  void swap(Str& o) noexcept {
    char t[sizeof bytes_];
    std::memcpy(t, bytes_, sizeof t);
    std::memcpy(bytes_, o.bytes_, sizeof t);
    std::memcpy(o.bytes_, t, sizeof t);
  }

  alignas(8) char bytes_[16];
};

std::ostream& operator<<(std::ostream& os, const Str& s);

// Entity type (possibly namespaced, e.g. "A::B") plus entity id.
class EntityUID {
 public:
  EntityUID();
  EntityUID(std::string type, std::string id);

  const std::string& type() const { return rep_->type; }
  const std::string& id() const { return rep_->id; }
  std::size_t hash() const { return rep_->hash; }

  // Source form, e.g. `A::B::"some \"id\""`.
  std::string to_string() const;

  friend bool operator==(const EntityUID& a, const EntityUID& b) {
    return a.rep_ == b.rep_ || (a.rep_->hash == b.rep_->hash && a.rep_->id == b.rep_->id &&
                                a.rep_->type == b.rep_->type);
  }
  friend std::strong_ordering operator<=>(const EntityUID& a, const EntityUID& b);

 private:
  struct Rep {
    std::string type;
    std::string id;
    std::size_t hash;
  };
  std::shared_ptr<const Rep> rep_;
};

struct EntityUIDHash {
  std::size_t operator()(const EntityUID& uid) const { return uid.hash(); }
};

class Value;

namespace detail {

// Elements held once and shared by every copy: the count of references, the number of elements
// and the elements themselves in one heap block, so that a set or a record costs one allocation.
template <class T>
class SharedArray {
 public:
  SharedArray() noexcept = default;
  SharedArray(const SharedArray& o) noexcept : b_(o.b_) {
    if (b_ != nullptr) b_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedArray(SharedArray&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  SharedArray& operator=(const SharedArray& o) noexcept {
    SharedArray copy(o);
    std::swap(b_, copy.b_);
    return *this;
  }
  SharedArray& operator=(SharedArray&& o) noexcept {
    SharedArray taken(std::move(o));
    std::swap(b_, taken.b_);
    return *this;
  }
  ~SharedArray() { release(); }

  // A block with the `n` elements at `first`, moved; none for no elements.
  static SharedArray take(T* first, std::size_t n) {
    SharedArray a;
    if (n == 0) return a;
    static_assert(alignof(T) <= alignof(Block));
    static_assert(std::is_nothrow_move_constructible_v<T>);
    void* raw = ::operator new(sizeof(Block) + n * sizeof(T));
    a.b_ = new (raw) Block{{1}, n};
    T* out = a.b_->data();
    for (std::size_t i = 0; i < n; ++i) new (out + i) T(std::move(first[i]));
    return a;
  }

  // A block with room for `n` elements and none made yet, for a builder that makes them in
  // place (push) and so needs no other room for them; none for n == 0.
  static SharedArray with_room(std::size_t n) {
    SharedArray a;
    if (n == 0) return a;
    static_assert(alignof(T) <= alignof(Block));
    void* raw = ::operator new(sizeof(Block) + n * sizeof(T));
    a.b_ = new (raw) Block{{1}, 0};
    return a;
  }
  // Makes one more element at the end of a block from with_room that has room for it and no
  // other holder.
  void push(T&& v) {
    new (b_->data() + b_->size) T(std::move(v));
    ++b_->size;
  }
  // The elements of a block no other holder sees yet, to be put in order.
  T* mutable_begin() noexcept { return b_ != nullptr ? b_->data() : nullptr; }
  // Lets go of the elements past the first `kept` (the block's room stays as it is).
  void keep(std::size_t kept) noexcept {
    if (b_ == nullptr) return;
    T* data = b_->data();
    for (std::size_t i = b_->size; i > kept; --i) data[i - 1].~T();
    if (kept < b_->size) b_->size = kept;
  }

  std::size_t size() const noexcept { return b_ != nullptr ? b_->size : 0; }
  const T* begin() const noexcept { return b_ != nullptr ? b_->data() : nullptr; }
  const T* end() const noexcept { return b_ != nullptr ? b_->data() + b_->size : nullptr; }

 private:
  struct alignas(16) Block {
    std::atomic<std::size_t> refs;
    std::size_t size;  // the elements follow
    T* data() noexcept { return reinterpret_cast<T*>(this + 1); }
  };
  void release() noexcept {
    if (b_ == nullptr || b_->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    T* data = b_->data();
    for (std::size_t i = b_->size; i > 0; --i) data[i - 1].~T();
    b_->~Block();
    ::operator delete(b_);
  }

  Block* b_ = nullptr;
};

}  // namespace detail

// Cedar set: unordered and duplicate-free. Elements are kept sorted by the total order of
// values so that equality and membership need no hashing.
class Set {
 public:
  Set() = default;
  explicit Set(std::vector<Value> elements);  // sorts and removes duplicates
  Set(std::initializer_list<Value> elements);
  // Sorts the `n` elements at `first` in place, removes duplicates and moves them into the set:
  // a caller that keeps its own storage for them builds the set with one allocation.
  static Set from_range(Value* first, std::size_t n);

  // A set made in place, for a builder that knows at most how many elements it will add: they
  // are made in the set's own block, so that a large set never has them twice, in a scratch
  // room and in its block, while it is made. A repeat of the element added last is let go at
  // once. A set that keeps less than half its room after repeats are dropped moves to a block
  // of its size.
  class Builder {
   public:
    explicit Builder(std::size_t most)
        : rep_(detail::SharedArray<Value>::with_room(most)), room_(most) {}
    // At most as many as given to the constructor.
    void add(Value&& v);
    // Sorts the elements and drops repeats.
    Set done() &&;

   private:
    detail::SharedArray<Value> rep_;
    std::size_t room_;
  };

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  bool contains(const Value& v) const;
  const Value* begin() const;
  const Value* end() const;

 private:
  detail::SharedArray<Value> rep_;
};

// Cedar record: attribute name to value, attribute names unique, kept sorted.
class Record {
 public:
  using Field = std::pair<Str, Value>;

  Record() = default;
  // A later duplicate of a name replaces the earlier one.
  explicit Record(std::vector<Field> fields);
  Record(std::initializer_list<Field> fields);
  // Fields whose names are already in strictly ascending order (see order_names), taken as
  // they are.
  static Record from_ordered(std::vector<Field> fields);
  // The same, the `n` fields at `first` moved out of the caller's storage.
  static Record from_ordered(Field* first, std::size_t n);

  // A record made in place from fields added in that order, for a builder that knows at most
  // how many it will add: a large record never has its fields twice, in a scratch room and in
  // its block, while it is made.
  class Builder {
   public:
    explicit Builder(std::size_t most);
    // At most as many as given to the constructor, each named after the one before.
    void add(Str name, Value&& v);
    std::size_t size() const { return rep_.size(); }
    // The field added last; there must be one.
    Field& back();
    Record done() &&;

   private:
    detail::SharedArray<Field> rep_;
  };

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const Value* find(std::string_view name) const;
  const Field* begin() const;
  const Field* end() const;

 private:
  detail::SharedArray<Field> rep_;
};

// Sorts `order` (n positions into `names`, 0..n-1) into the order a record keeps its names
// in, equal names keeping their given order. Cheaper than sorting fields: a name is compared
// by its first eight bytes before its whole text.
void order_names(const std::string_view* names, std::size_t n, uint32_t* order);

// The names of a record in the making and their record order, held on the stack for up to 32
// names (left unset until given, as most records are small).
class NameOrder {
 public:
  explicit NameOrder(std::size_t n) : n_(n) {
    if (n > kSmall) {
      large_names_.resize(n);
      large_order_.resize(n);
      names_ = large_names_.data();
      order_ = large_order_.data();
    }
  }
  NameOrder(const NameOrder&) = delete;
  NameOrder& operator=(const NameOrder&) = delete;

  // Gives the name at position i, each once, before `sort`.
  void set(std::size_t i, std::string_view name) { new (names_ + i) std::string_view(name); }
  void sort() { order_names(names_, n_, order_); }
  // The position of the k-th name in record order, after `sort`.
  std::size_t position(std::size_t k) const { return order_[k]; }
  std::string_view name(std::size_t i) const { return names_[i]; }

 private:
  static constexpr std::size_t kSmall = 32;
  std::size_t n_;
  alignas(std::string_view) unsigned char small_names_[kSmall * sizeof(std::string_view)];
  uint32_t small_order_[kSmall];
  std::vector<std::string_view> large_names_;
  std::vector<uint32_t> large_order_;
  std::string_view* names_ = reinterpret_cast<std::string_view*>(small_names_);
  uint32_t* order_ = small_order_;
};

enum class ValueKind : uint8_t {
  kBool,
  kLong,
  kString,
  kEntity,
  kSet,
  kRecord,
  kDecimal,
  kIpAddr,
  kDatetime,
  kDuration,
};

// Type name as Cedar users know it ("bool", "long", "ipaddr", ...).
std::string_view fmt_value_kind(ValueKind kind);

class Value {
 public:
  Value() : v_(false) {}
  Value(bool b) : v_(b) {}                              // NOLINT(google-explicit-constructor)
  Value(int64_t n) : v_(n) {}                           // NOLINT(google-explicit-constructor)
  Value(int n) : v_(static_cast<int64_t>(n)) {}         // NOLINT(google-explicit-constructor)
  Value(Str s) : v_(std::move(s)) {}                    // NOLINT(google-explicit-constructor)
  Value(const std::string& s) : v_(Str(s)) {}           // NOLINT(google-explicit-constructor)
  Value(std::string_view s) : v_(Str(s)) {}             // NOLINT(google-explicit-constructor)
  Value(const char* s) : v_(Str(s)) {}                  // NOLINT(google-explicit-constructor)
  Value(EntityUID uid) : v_(std::move(uid)) {}          // NOLINT(google-explicit-constructor)
  Value(Set s) : v_(std::move(s)) {}                    // NOLINT(google-explicit-constructor)
  Value(Record r) : v_(std::move(r)) {}                 // NOLINT(google-explicit-constructor)
  Value(ext::Decimal d) : v_(d) {}                      // NOLINT(google-explicit-constructor)
  Value(ext::IpAddr ip);                                // NOLINT(google-explicit-constructor)
  Value(ext::Datetime dt) : v_(dt) {}                   // NOLINT(google-explicit-constructor)
  Value(ext::Duration d) : v_(d) {}                     // NOLINT(google-explicit-constructor)

  ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
  bool is(ValueKind k) const { return kind() == k; }

  // Preconditions: the value has the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_long() const { return std::get<int64_t>(v_); }
  std::string_view as_string() const { return std::get<Str>(v_).view(); }
  const Str& as_str() const { return std::get<Str>(v_); }
  const EntityUID& as_entity() const { return std::get<EntityUID>(v_); }
  const Set& as_set() const { return std::get<Set>(v_); }
  const Record& as_record() const { return std::get<Record>(v_); }
  ext::Decimal as_decimal() const { return std::get<ext::Decimal>(v_); }
  const ext::IpAddr& as_ipaddr() const { return *std::get<IpBox>(v_); }
  ext::Datetime as_datetime() const { return std::get<ext::Datetime>(v_); }
  ext::Duration as_duration() const { return std::get<ext::Duration>(v_); }

  // Cedar source form; extension values print as constructor calls.
  std::string to_string() const;

  // Total order: first by kind, then by content. Equal under it exactly when Cedar `==`
  // says true.
  friend int compare(const Value& a, const Value& b);
  friend bool operator==(const Value& a, const Value& b) { return compare(a, b) == 0; }
  friend bool operator<(const Value& a, const Value& b) { return compare(a, b) < 0; }

 private:
  // Addresses are rare and larger than the rest: held apart, so that a value takes 24 bytes.
  using IpBox = std::shared_ptr<const ext::IpAddr>;
  std::variant<bool, int64_t, Str, EntityUID, Set, Record, ext::Decimal, IpBox, ext::Datetime,
               ext::Duration>
      v_;
};

int compare(const Value& a, const Value& b);

// Writes `s` as a Cedar string literal (with quotes and escapes).
void write_quoted(std::string& out, std::string_view s);

std::ostream& operator<<(std::ostream& os, const Value& v);
std::ostream& operator<<(std::ostream& os, const EntityUID& uid);

}  // namespace cedar
