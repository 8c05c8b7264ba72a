#pragma once
// Cedar runtime values. Every value is immutable; strings, entity uids, sets and records
// share their storage, so copying a Value never copies the payload.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cedar/ext/datetime.h"
#include "cedar/ext/decimal.h"
#include "cedar/ext/ipaddr.h"

namespace cedar {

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

// Cedar set: unordered and duplicate-free. Elements are kept sorted by the total order of
// values so that equality and membership need no hashing.
class Set {
 public:
  Set() = default;
  explicit Set(std::vector<Value> elements);  // sorts and removes duplicates
  Set(std::initializer_list<Value> elements);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  bool contains(const Value& v) const;
  const Value* begin() const;
  const Value* end() const;

 private:
  std::shared_ptr<const std::vector<Value>> rep_;
};

// Cedar record: attribute name to value, attribute names unique, kept sorted.
class Record {
 public:
  using Field = std::pair<std::string, Value>;

  Record() = default;
  // A later duplicate of a name replaces the earlier one.
  explicit Record(std::vector<Field> fields);
  Record(std::initializer_list<Field> fields);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const Value* find(std::string_view name) const;
  const Field* begin() const;
  const Field* end() const;

 private:
  std::shared_ptr<const std::vector<Field>> rep_;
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
  Value(std::string s);                                 // NOLINT(google-explicit-constructor)
  Value(std::string_view s) : Value(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Value(const char* s) : Value(std::string(s)) {}       // NOLINT(google-explicit-constructor)
  Value(EntityUID uid) : v_(std::move(uid)) {}          // NOLINT(google-explicit-constructor)
  Value(Set s) : v_(std::move(s)) {}                    // NOLINT(google-explicit-constructor)
  Value(Record r) : v_(std::move(r)) {}                 // NOLINT(google-explicit-constructor)
  Value(ext::Decimal d) : v_(d) {}                      // NOLINT(google-explicit-constructor)
  Value(ext::IpAddr ip) : v_(ip) {}                     // NOLINT(google-explicit-constructor)
  Value(ext::Datetime dt) : v_(dt) {}                   // NOLINT(google-explicit-constructor)
  Value(ext::Duration d) : v_(d) {}                     // NOLINT(google-explicit-constructor)

  ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
  bool is(ValueKind k) const { return kind() == k; }

  // Preconditions: the value has the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_long() const { return std::get<int64_t>(v_); }
  const std::string& as_string() const { return *std::get<Str>(v_); }
  const EntityUID& as_entity() const { return std::get<EntityUID>(v_); }
  const Set& as_set() const { return std::get<Set>(v_); }
  const Record& as_record() const { return std::get<Record>(v_); }
  ext::Decimal as_decimal() const { return std::get<ext::Decimal>(v_); }
  const ext::IpAddr& as_ipaddr() const { return std::get<ext::IpAddr>(v_); }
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
  using Str = std::shared_ptr<const std::string>;
  std::variant<bool, int64_t, Str, EntityUID, Set, Record, ext::Decimal, ext::IpAddr, ext::Datetime,
               ext::Duration>
      v_;
};

int compare(const Value& a, const Value& b);

// Writes `s` as a Cedar string literal (with quotes and escapes).
void write_quoted(std::string& out, std::string_view s);

std::ostream& operator<<(std::ostream& os, const Value& v);
std::ostream& operator<<(std::ostream& os, const EntityUID& uid);

}  // namespace cedar
