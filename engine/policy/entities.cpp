/*
 * Turns an entity reference and the request context into Cedar entities, and builds keys for
 * caching them. Each entity type maps to a table of rows. For every row, build_entity looks up the
 * row's context key and converts a value of the right JSON kind. Failing that, it uses a default
 * derived from the entity id, or leaves the attribute out. append_entity_key encodes the same
 * inputs the tables read, so equal keys mean equal attribute records. The JSON overloads only
 * adapt a context object to a key lookup.
 */
#include "engine/policy/entities.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "cedar/parser.h"

namespace qv::engine::policy {

namespace {

// Removes every leading and every trailing double quote, not just one pair: "a1" becomes a1 and
// ""x" becomes x, while quotes inside the text are kept.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The JSON shape a row accepts; a context value of any other shape is treated as if the key were
// absent.
enum class Kind : uint8_t { String, Long, Boolean, StringSet };

// What an attribute takes when its context key is absent or unusable.
enum class Fallback : uint8_t {
  Unset,
  EntityId,     // String: the entity id
  One,          // Long: 1
  False,        // Boolean: false
  Constrained,  // String: "Constrained"
  EmptySet,     // Set of String: {}
  ConnectHost,  // String: from the id (text before its last ":"), else "unknown"
  ConnectPort,  // Long: from the id (number after its last ":"), else 0
};

// One attribute of an entity type: its Cedar name, the kind it must have, the context key it is
// read from, and what it takes otherwise. Rows are read in table order, which fixes the order of
// the record's fields and of the cache key's tags.
struct Row {
  std::string_view attribute;
  Kind kind;
  std::string_view key;
  Fallback fallback;
};

// The same context key can feed several types: tenant_id appears in every table, and owner is read
// for both Agent and Bot.
constexpr std::array<Row, 10> kAgentRows = {{
    {"name", Kind::String, "agent_name", Fallback::EntityId},
    {"provider", Kind::String, "provider", Fallback::Unset},
    {"model", Kind::String, "model", Fallback::Unset},
    {"trust_level", Kind::Long, "trust_level", Fallback::One},
    {"owner", Kind::String, "owner", Fallback::Unset},
    {"tenant_id", Kind::String, "tenant_id", Fallback::Unset},
    {"authority_class", Kind::String, "authority_class", Fallback::Constrained},
    {"max_tokens", Kind::Long, "max_tokens", Fallback::Unset},
    {"capabilities", Kind::StringSet, "capabilities", Fallback::EmptySet},
    {"allowed_tools", Kind::StringSet, "allowed_tools", Fallback::EmptySet},
}};
constexpr std::array<Row, 6> kToolRows = {{
    {"name", Kind::String, "tool_name", Fallback::EntityId},
    {"description", Kind::String, "tool_description", Fallback::Unset},
    {"category", Kind::String, "tool_category", Fallback::Unset},
    {"risk_level", Kind::Long, "risk_level", Fallback::One},
    {"requires_approval", Kind::Boolean, "requires_approval", Fallback::False},
    {"tenant_id", Kind::String, "tenant_id", Fallback::Unset},
}};
constexpr std::array<Row, 3> kUserRows = {{
    {"email", Kind::String, "email", Fallback::Unset},
    {"department", Kind::String, "department", Fallback::Unset},
    {"tenant_id", Kind::String, "tenant_id", Fallback::Unset},
}};
constexpr std::array<Row, 4> kApiRows = {{
    {"name", Kind::String, "api_name", Fallback::Unset},
    {"version", Kind::String, "api_version", Fallback::Unset},
    {"rate_limit", Kind::Long, "rate_limit", Fallback::Unset},
    {"tenant_id", Kind::String, "tenant_id", Fallback::Unset},
}};
constexpr std::array<Row, 4> kModelRows = {{
    {"name", Kind::String, "model_name", Fallback::Unset},
    {"provider", Kind::String, "model_provider", Fallback::Unset},
    {"max_tokens", Kind::Long, "model_max_tokens", Fallback::Unset},
    {"tenant_id", Kind::String, "tenant_id", Fallback::Unset},
}};
constexpr std::array<Row, 4> kDocumentRows = {{
    {"name", Kind::String, "resource_name", Fallback::Unset},
    {"owner", Kind::String, "resource_owner", Fallback::Unset},
    {"tenant_id", Kind::String, "tenant_id", Fallback::Unset},
    {"classification", Kind::String, "classification", Fallback::Unset},
}};
constexpr std::array<Row, 2> kConversationRows = {{
    {"owner", Kind::String, "conversation_owner", Fallback::Unset},
    {"tenant_id", Kind::String, "tenant_id", Fallback::Unset},
}};
constexpr std::array<Row, 4> kBotRows = {{
    {"name", Kind::String, "name", Fallback::EntityId},
    {"owner", Kind::String, "owner", Fallback::Unset},
    {"tenant_id", Kind::String, "tenant_id", Fallback::Unset},
    {"trust_level", Kind::Long, "trust_level", Fallback::Unset},
}};
// Host and port defaults come from the entity id, so an id such as example.com:443 yields host
// example.com and port 443 when the context has no connect_host or connect_port.
constexpr std::array<Row, 5> kConnectRows = {{
    {"host", Kind::String, "connect_host", Fallback::ConnectHost},
    {"port", Kind::Long, "connect_port", Fallback::ConnectPort},
    {"scheme", Kind::String, "connect_scheme", Fallback::Unset},
    {"resolved_ip", Kind::String, "connect_resolved_ip", Fallback::Unset},
    {"is_ip_literal", Kind::Boolean, "connect_is_ip_literal", Fallback::Unset},
}};
// Used for every type name not matched in rows_for, so such entities carry at most tenant_id.
constexpr std::array<Row, 1> kOtherRows = {{
    {"tenant_id", Kind::String, "tenant_id", Fallback::Unset},
}};

// Matches the type name exactly, case-sensitive and without namespace, so Ns::Agent or agent gets
// kOtherRows. Some names share one table: File reads resource_name just as Document does.
std::span<const Row> rows_for(std::string_view type) {
  if (type == "Agent") return kAgentRows;
  if (type == "Tool") return kToolRows;
  if (type == "User") return kUserRows;
  if (type == "API") return kApiRows;
  if (type == "Model") return kModelRows;
  if (type == "Document" || type == "File") return kDocumentRows;
  if (type == "Conversation" || type == "Memory") return kConversationRows;
  if (type == "Bot" || type == "Service") return kBotRows;
  if (type == "Connect") return kConnectRows;
  return kOtherRows;
}

// A JSON integer written without fraction or exponent, within the signed 64-bit range.
std::optional<int64_t> json_long(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  // A uint64 value is accepted only up to the int64 maximum, and doubles, even 2.0, are refused,
  // so such rows take their fallback.
  if (v.is_uint64() &&
      v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

// An optional sign, then one or more ASCII digits and nothing else, within the signed 64-bit
// range.
std::optional<int64_t> parse_port(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // An empty text or a lone sign is refused here, which also guarantees s is non-empty for the
  // s.front() below.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading '-' but no '+'.
  const std::string_view number = s.front() == '+' ? digits : s;
  int64_t value = 0;
  // A digit string beyond the int64 range, such as 9223372036854775808, fails with
  // result_out_of_range and yields nothing.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<cedar::Value> fallback_value(Fallback f, std::string_view id) {
  switch (f) {
    case Fallback::Unset:
      return std::nullopt;
    case Fallback::EntityId:
      return cedar::Value(id);
    case Fallback::One:
      return cedar::Value(int64_t{1});
    case Fallback::False:
      return cedar::Value(false);
    case Fallback::Constrained:
      return cedar::Value("Constrained");
    case Fallback::EmptySet:
      return cedar::Value(cedar::Set());
    case Fallback::ConnectHost: {
      // rfind takes the last colon, so in [::1]:8080 the host is [::1]; an id without a colon gets
      // host unknown and port 0.
      const std::size_t colon = id.rfind(':');
      return cedar::Value(colon == std::string_view::npos ? std::string("unknown")
                                                          : std::string(id.substr(0, colon)));
    }
    case Fallback::ConnectPort: {
      const std::size_t colon = id.rfind(':');
      if (colon == std::string_view::npos) return cedar::Value(int64_t{0});
      // A port text that parse_port refuses, such as http from an id ending in :http, also gives
      // 0, while a negative number such as -1 passes through.
      return cedar::Value(parse_port(id.substr(colon + 1)).value_or(0));
    }
  }
  // Reached only for a value outside the enumerators.
  return std::nullopt;
}

// Converts only a value of the row's kind; anything else yields nothing, so the caller applies the
// fallback. For example, an Agent's trust_level sent as the string "3" becomes 1.
std::optional<cedar::Value> context_value(Kind kind, const boost::json::value& v) {
  switch (kind) {
    case Kind::String:
      if (v.is_string())
        return cedar::Value(std::string_view(v.get_string().data(), v.get_string().size()));
      return std::nullopt;
    case Kind::Long:
      if (auto n = json_long(v)) return cedar::Value(*n);
      return std::nullopt;
    case Kind::Boolean:
      if (v.is_bool()) return cedar::Value(v.get_bool());
      return std::nullopt;
    case Kind::StringSet:
      // Non-string elements are dropped: ["a", 1, "b"] gives a set of a and b.
      if (v.is_array()) return cedar::Value(cedar::Set(json_strings_to_cedar_set(v.get_array())));
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// With a type prefix the id is unquoted, so Agent::"a1" gives Agent and a1. Without a prefix the
// whole text, quotes included, becomes the id under default_type.
std::pair<std::string, std::string> split_entity_ref(std::string_view entity_text,
                                                     std::string_view default_type) {
  const auto typed = split_typed_entity_ref(entity_text);
  if (!typed) return {std::string(default_type), std::string(entity_text)};
  return {std::string(typed->first), std::string(typed->second)};
}

std::optional<std::pair<std::string_view, std::string_view>> split_typed_entity_ref(
    std::string_view entity_text) {
  // Splits at the first "::"; the returned views point into entity_text, which must outlive them.
  const std::size_t p = entity_text.find("::");
  if (p == std::string_view::npos) return std::nullopt;
  return std::pair{entity_text.substr(0, p), strip_quotes(entity_text.substr(p + 2))};
}

// An empty list places no limit. A ref of the form User, Group or Role followed by "::" and a
// quoted id matches when the unquoted id equals id. Any ref holding a "." or " in " matches
// whatever the id. For id alice, User::"alice" matches and Agent::"alice" does not.
bool refs_match_entity(std::string_view id, const std::vector<std::string>& refs) {
  if (refs.empty()) return true;
  for (const std::string& ref : refs) {
    const std::string_view r = ref;
    if (const std::size_t first = r.find("::"); first != std::string_view::npos) {
      // Exactly two pieces: one "::" and no second one after it.
      const std::string_view rest = r.substr(first + 2);
      // A ref such as A::B::"c" has a second "::" and never matches by id, though it can still
      // match through the two checks below.
      if (rest.find("::") == std::string_view::npos) {
        const std::string_view type = r.substr(0, first);
        if ((type == "User" || type == "Group" || type == "Role") && strip_quotes(rest) == id) {
          return true;
        }
      }
    }
    if (r.find('.') != std::string_view::npos) return true;
    if (r.find(" in ") != std::string_view::npos) return true;
  }
  return false;
}

// Keeps string elements in array order and drops the rest; repeats stay in the returned vector.
std::vector<cedar::Value> json_strings_to_cedar_set(const boost::json::array& elements) {
  std::vector<cedar::Value> out;
  for (const boost::json::value& e : elements) {
    if (e.is_string())
      out.emplace_back(std::string_view(e.get_string().data(), e.get_string().size()));
  }
  return out;
}

cedar::Record entity_attributes_from_context(std::string_view entity_type,
                                             std::string_view entity_id,
                                             const boost::json::value& context) {
  // A context that is not an object makes every lookup miss, so every row takes its fallback.
  const boost::json::object* ctx = context.if_object();
  return entity_attributes_from_context(
      entity_type, entity_id, [ctx](std::string_view key) -> const boost::json::value* {
        return ctx != nullptr ? ctx->if_contains(key) : nullptr;
      });
}

cedar::Record entity_attributes_from_context(std::string_view entity_type,
                                             std::string_view entity_id,
                                             const ContextLookup& find) {
  // A usable context value wins, then the fallback; a row with an Unset fallback and no usable
  // value adds no field at all. For an Agent with an empty context, the record holds name (the
  // id), trust_level 1, authority_class Constrained, and empty capabilities and allowed_tools.
  const std::span<const Row> rows = rows_for(entity_type);
  std::vector<cedar::Record::Field> fields;
  fields.reserve(rows.size());
  for (const Row& row : rows) {
    std::optional<cedar::Value> value;
    if (const boost::json::value* v = find(row.key)) value = context_value(row.kind, *v);
    if (!value) value = fallback_value(row.fallback, entity_id);
    if (value) fields.emplace_back(cedar::Str(row.attribute), std::move(*value));
  }
  return cedar::Record(std::move(fields));
}

qv::Expected<cedar::Entity, ApdpError> build_entity(std::string_view entity_id,
                                                    std::string_view entity_type,
                                                    const boost::json::value& context) {
  const boost::json::object* ctx = context.if_object();
  return build_entity(entity_id, entity_type,
                      [ctx](std::string_view key) -> const boost::json::value* {
                        return ctx != nullptr ? ctx->if_contains(key) : nullptr;
                      });
}

qv::Expected<cedar::Entity, ApdpError> build_entity(std::string_view entity_id,
                                                    std::string_view entity_type,
                                                    const ContextLookup& find) {
  // Parsed before any attribute is read; a type name the Cedar parser rejects ends the call with a
  // CedarEntityCreation error carrying the parser's message.
  auto type = cedar::parse_entity_type_name(entity_type);
  if (!type) {
    return qv::unexpected(ApdpError::CedarEntityCreation(
        fmt::format("Invalid entity type '{}': {}", entity_type, type.error().to_string())));
  }
  // Entities made of literal values cannot fail to form: no attribute needs evaluating.
  cedar::EntityUID uid(std::move(*type), std::string(entity_id));
  // The attribute table is chosen from the raw entity_type text, not from the parsed type name.
  return cedar::Entity(std::move(uid), entity_attributes_from_context(entity_type, entity_id, find));
}

namespace {

// Writes a 4-byte length in the machine's byte order before the text, so adjacent pieces cannot
// run together: (ab, c) and (a, bc) give different keys.
void append_sized(std::string& key, std::string_view text) {
  const auto size = static_cast<uint32_t>(text.size());
  key.append(reinterpret_cast<const char*>(&size), sizeof size);
  key.append(text);
}

}  // namespace

// Encodes exactly what entity_attributes_from_context reads for this type and id, so two lookups
// with equal keys build equal records. Any change to the row tables, context_value or json_long
// must be mirrored here, or the cache would return entities built from other attribute values.
void append_entity_key(std::string& key, std::string_view entity_type, std::string_view entity_id,
                       const ContextLookup& find) {
  append_sized(key, entity_type);
  append_sized(key, entity_id);
  // One tag per row: 0 when the row takes no context value (its fallback then depends on the
  // id alone), else the value in the form context_value accepts.
  for (const Row& row : rows_for(entity_type)) {
    const boost::json::value* v = find(row.key);
    if (v == nullptr) {
      key.push_back('\0');
      continue;
    }
    // A value of the wrong kind leaves the switch by break and gets the same 0 tag as an absent
    // one, since both lead to the fallback; continue skips that tag after a usable value.
    switch (row.kind) {
      case Kind::String:
        if (!v->is_string()) break;
        key.push_back('s');
        append_sized(key, v->get_string());
        continue;
      case Kind::Long:
        if (auto n = json_long(*v)) {
          key.push_back('l');
          // The eight bytes of the converted int64, so 5 stored as int64 or as uint64 encodes
          // alike.
          key.append(reinterpret_cast<const char*>(&*n), sizeof *n);
          continue;
        }
        break;
      case Kind::Boolean:
        if (!v->is_bool()) break;
        key.push_back(v->get_bool() ? 't' : 'f');
        continue;
      case Kind::StringSet: {
        if (!v->is_array()) break;
        key.push_back('[');
        // Skips non-string elements as json_strings_to_cedar_set does, so ["a", 1] and ["a"] share
        // a key. The brackets keep an empty array apart from an absent key, and the per-element
        // tag keeps element boundaries apart.
        for (const boost::json::value& e : v->get_array()) {
          if (!e.is_string()) continue;
          key.push_back('e');
          append_sized(key, e.get_string());
        }
        key.push_back(']');
        continue;
      }
    }
    key.push_back('\0');
  }
}

// Looks up by string_view without building a string; the returned pointer shares ownership, so the
// entry stays usable after a later insert empties the cache.
std::shared_ptr<const RequestEntities> EntityCache::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

void EntityCache::insert(std::string_view key, std::shared_ptr<const RequestEntities> entities) {
  // Keys longer than kMaxKeyBytes are not stored, so later finds for them simply miss.
  if (key.size() > kMaxKeyBytes) return;
  // A full cache is emptied; its entries are released after the lock.
  std::unordered_map<std::string, std::shared_ptr<const RequestEntities>, Hash, std::equal_to<>>
      cleared;
  std::lock_guard lock(mutex_);
  // The size check runs before the insert, so a cache at kMaxEntries is emptied even when key is
  // already present; the map never holds more than kMaxEntries entries.
  if (entries_.size() >= kMaxEntries) cleared.swap(entries_);
  // An existing entry under the same key is replaced.
  entries_.insert_or_assign(std::string(key), std::move(entities));
}

std::size_t EntityCache::size() const {
  // The count is taken under the lock but can change as soon as the call returns.
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace qv::engine::policy
