#include "cedar/json/entity_json.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "cedar/ext/datetime.h"
#include "cedar/ext/decimal.h"
#include "cedar/ext/ipaddr.h"
#include "cedar/scratch.h"

namespace cedar {
namespace {

namespace bj = boost::json;

using ValueResult = qv::Expected<Value, std::string>;

// The text of a JSON string or key, without a copy.
std::string_view text(const bj::string& s) {
  return {s.data(), s.size()};
}
std::string_view text(bj::string_view s) {
  return {s.data(), s.size()};
}

std::string quoted(std::string_view s) {
  return "`" + std::string(s) + "`";
}

template <typename T>
ValueResult from_ext(const qv::Expected<T, ext::Error>& r, std::string_view fn) {
  if (!r) return qv::unexpected("extension function " + quoted(fn) + ": " + r.error().message);
  return Value(*r);
}

// Calls the extension function `fn` (a constructor or a method with its receiver first).
ValueResult call_extension(std::string_view fn, const std::vector<Value>& args) {
  struct Sig {
    std::string_view name;
    std::vector<ValueKind> params;
  };
  static const std::vector<Sig> kSigs = {
      {"ip", {ValueKind::kString}},
      {"decimal", {ValueKind::kString}},
      {"datetime", {ValueKind::kString}},
      {"duration", {ValueKind::kString}},
      {"lessThan", {ValueKind::kDecimal, ValueKind::kDecimal}},
      {"lessThanOrEqual", {ValueKind::kDecimal, ValueKind::kDecimal}},
      {"greaterThan", {ValueKind::kDecimal, ValueKind::kDecimal}},
      {"greaterThanOrEqual", {ValueKind::kDecimal, ValueKind::kDecimal}},
      {"isIpv4", {ValueKind::kIpAddr}},
      {"isIpv6", {ValueKind::kIpAddr}},
      {"isLoopback", {ValueKind::kIpAddr}},
      {"isMulticast", {ValueKind::kIpAddr}},
      {"isInRange", {ValueKind::kIpAddr, ValueKind::kIpAddr}},
      {"offset", {ValueKind::kDatetime, ValueKind::kDuration}},
      {"durationSince", {ValueKind::kDatetime, ValueKind::kDatetime}},
      {"toDate", {ValueKind::kDatetime}},
      {"toTime", {ValueKind::kDatetime}},
      {"toMilliseconds", {ValueKind::kDuration}},
      {"toSeconds", {ValueKind::kDuration}},
      {"toMinutes", {ValueKind::kDuration}},
      {"toHours", {ValueKind::kDuration}},
      {"toDays", {ValueKind::kDuration}},
  };
  auto sig = std::find_if(kSigs.begin(), kSigs.end(), [&](const Sig& s) { return s.name == fn; });
  if (sig == kSigs.end()) return qv::unexpected("unknown extension function " + quoted(fn));
  if (args.size() != sig->params.size())
    return qv::unexpected("extension function " + quoted(fn) + " takes " +
                          std::to_string(sig->params.size()) + " argument(s), not " +
                          std::to_string(args.size()));
  for (std::size_t i = 0; i < args.size(); ++i)
    if (!args[i].is(sig->params[i]))
      return qv::unexpected("extension function " + quoted(fn) + ": argument " +
                            std::to_string(i + 1) + " must be " +
                            std::string(fmt_value_kind(sig->params[i])) + ", not " +
                            std::string(fmt_value_kind(args[i].kind())));
  const Value& a = args[0];
  if (fn == "ip") return from_ext(ext::parse_ip(a.as_string()), fn);
  if (fn == "decimal") return from_ext(ext::parse_decimal(a.as_string()), fn);
  if (fn == "datetime") return from_ext(ext::parse_datetime(a.as_string()), fn);
  if (fn == "duration") return from_ext(ext::parse_duration(a.as_string()), fn);
  if (fn == "lessThan") return Value(ext::less_than(a.as_decimal(), args[1].as_decimal()));
  if (fn == "lessThanOrEqual")
    return Value(ext::less_than_or_equal(a.as_decimal(), args[1].as_decimal()));
  if (fn == "greaterThan") return Value(ext::greater_than(a.as_decimal(), args[1].as_decimal()));
  if (fn == "greaterThanOrEqual")
    return Value(ext::greater_than_or_equal(a.as_decimal(), args[1].as_decimal()));
  if (fn == "isIpv4") return Value(ext::is_ipv4(a.as_ipaddr()));
  if (fn == "isIpv6") return Value(ext::is_ipv6(a.as_ipaddr()));
  if (fn == "isLoopback") return Value(ext::is_loopback(a.as_ipaddr()));
  if (fn == "isMulticast") return Value(ext::is_multicast(a.as_ipaddr()));
  if (fn == "isInRange") return Value(ext::is_in_range(a.as_ipaddr(), args[1].as_ipaddr()));
  if (fn == "offset") return from_ext(ext::offset(a.as_datetime(), args[1].as_duration()), fn);
  if (fn == "durationSince")
    return from_ext(ext::duration_since(a.as_datetime(), args[1].as_datetime()), fn);
  if (fn == "toDate") return from_ext(ext::to_date(a.as_datetime()), fn);
  if (fn == "toTime") return Value(ext::to_time(a.as_datetime()));
  if (fn == "toMilliseconds") return Value(ext::to_milliseconds(a.as_duration()));
  if (fn == "toSeconds") return Value(ext::to_seconds(a.as_duration()));
  if (fn == "toMinutes") return Value(ext::to_minutes(a.as_duration()));
  if (fn == "toHours") return Value(ext::to_hours(a.as_duration()));
  return Value(ext::to_days(a.as_duration()));
}

// The constructor that makes values of an extension type from a string.
std::string_view constructor_of(std::string_view ext_type) {
  return ext_type == "ipaddr" ? std::string_view("ip") : ext_type;
}

bool valid_type_name(std::string_view s) {
  return is_cedar_name(s);
}

struct TypeAndId {
  const bj::string* type;
  const bj::string* id;
};

// {"type": T, "id": I} with two strings (other members are ignored) or, where `pair` allows
// it, [T, I]; nothing for another shape.
std::optional<TypeAndId> type_and_id(const bj::value& v, bool pair) {
  if (const bj::object* o = v.if_object()) {
    const bj::value* t = o->if_contains("type");
    const bj::value* i = o->if_contains("id");
    if (t == nullptr || i == nullptr || !t->is_string() || !i->is_string()) return std::nullopt;
    return TypeAndId{&t->get_string(), &i->get_string()};
  }
  const bj::array* a = v.if_array();
  if (!pair || a == nullptr || a->size() != 2 || !(*a)[0].is_string() || !(*a)[1].is_string())
    return std::nullopt;
  return TypeAndId{&(*a)[0].get_string(), &(*a)[1].get_string()};
}

qv::Expected<EntityUID, std::string> uid_from_type_and_id(const TypeAndId& ti) {
  std::string type(*ti.type);
  if (!valid_type_name(type)) return qv::unexpected("invalid entity type name " + quoted(type));
  return EntityUID(std::move(type), std::string(*ti.id));
}

// A reference where an entity is known to be meant (declared by the schema, or a uid or parent):
// {"type": T, "id": I}, the pair [T, I], or either under `__entity`, which may share its object
// with other members and wins over a type and id beside it.
qv::Expected<EntityUID, std::string> entity_reference(const bj::value& v) {
  std::optional<TypeAndId> ti;
  if (const bj::object* o = v.if_object()) {
    if (const bj::value* e = o->if_contains("__expr"); e != nullptr && e->is_string())
      return qv::unexpected(std::string("the `__expr` escape is not supported"));
    if (const bj::value* escaped = o->if_contains("__entity")) ti = type_and_id(*escaped, true);
  }
  if (!ti) ti = type_and_id(v, true);
  if (!ti)
    return qv::unexpected(
        std::string(R"(expected an entity reference: {"type": T, "id": I} or [T, I])"));
  return uid_from_type_and_id(*ti);
}

// {"fn": F, "arg": A} or {"fn": F, "args": [...]}; nullptr for another shape.
const bj::object* fn_and_args(const bj::object& o) {
  const bj::value* fn = o.if_contains("fn");
  if (fn == nullptr || !fn->is_string()) return nullptr;
  if (o.contains("arg")) return &o;
  const bj::value* args = o.if_contains("args");
  return args != nullptr && args->is_array() ? &o : nullptr;
}

const bj::object* fn_and_args(const bj::value& v) {
  return v.is_object() ? fn_and_args(v.get_object()) : nullptr;
}

ValueResult parse_value(const bj::value& v, const SchemaType* expected);

ValueResult call_from_json(const bj::object& call) {
  std::string_view fn = call.at("fn").get_string();
  std::vector<Value> args;
  if (const bj::value* arg = call.if_contains("arg")) {
    ValueResult a = parse_value(*arg, nullptr);
    if (!a) return a;
    args.push_back(std::move(*a));
  } else {
    for (const bj::value& e : call.at("args").get_array()) {
      ValueResult a = parse_value(e, nullptr);
      if (!a) return a;
      args.push_back(std::move(*a));
    }
  }
  return call_extension(fn, args);
}

const SchemaType* attribute_type(const SchemaType* expected, std::string_view name) {
  if (expected == nullptr) return nullptr;
  const SchemaAttribute* a = expected->find(name);
  return a != nullptr ? a->type.get() : nullptr;
}

// The error of the first member, in the object's order, that is no value.
std::string first_member_error(const bj::object& o, const SchemaType* expected) {
  for (const auto& kv : o) {
    ValueResult fv = parse_value(kv.value(), attribute_type(expected, text(kv.key())));
    if (!fv) return "in attribute " + quoted(kv.key()) + ": " + fv.error();
  }
  return {};
}

ValueResult parse_record(const bj::object& o, const SchemaType* expected) {
  // The members are read in the record's order, so that each field is made in its place.
  const std::size_t n = o.size();
  const bj::key_value_pair* members = o.begin();
  NameOrder names(n);
  for (std::size_t i = 0; i < n; ++i) names.set(i, text(members[i].key()));
  names.sort();
  // Made in the record's own block: the fields are held once while it is made.
  Record::Builder fields(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = names.position(k);
    const std::string_view name = names.name(i);
    ValueResult fv = parse_value(members[i].value(), attribute_type(expected, name));
    // The error named is that of the first bad member in the object's order.
    if (!fv) return qv::unexpected(first_member_error(o, expected));
    // A later duplicate of a name replaces the earlier one.
    if (fields.size() != 0 && fields.back().first == name) {
      fields.back().second = std::move(*fv);
    } else {
      fields.add(Str(name), std::move(*fv));
    }
  }
  return Value(std::move(fields).done());
}

// An object where the schema expects an extension value. The escape may then share its object
// with other members (they are ignored), and the implicit form follows.
ValueResult parse_extension_object(const bj::object& o, const SchemaType& expected) {
  if (const bj::value* e = o.if_contains("__expr"); e != nullptr && e->is_string())
    return qv::unexpected(std::string("the `__expr` escape is not supported"));
  const bj::value* escaped = o.if_contains("__extn");
  const bj::object* call = escaped != nullptr ? fn_and_args(*escaped) : nullptr;
  if (call == nullptr) call = fn_and_args(o);
  if (call != nullptr) return call_from_json(*call);
  // Anything else goes to the type's constructor, which wants a string.
  ValueResult r = parse_record(o, nullptr);
  if (!r) return r;
  return call_extension(constructor_of(expected.name), {std::move(*r)});
}

ValueResult parse_value(const bj::value& v, const SchemaType* expected) {
  using K = SchemaType::Kind;
  // Where the schema declares an entity, an array or an object can only be a reference.
  if (expected != nullptr && expected->kind == K::kEntity && (v.is_array() || v.is_object())) {
    auto uid = entity_reference(v);
    if (!uid) return qv::unexpected(uid.error());
    return Value(std::move(*uid));
  }
  switch (v.kind()) {
    case bj::kind::null:
      return qv::unexpected(std::string("null is not a Cedar value"));
    case bj::kind::bool_:
      return Value(v.get_bool());
    case bj::kind::int64:
      return Value(v.get_int64());
    case bj::kind::uint64:
      return qv::unexpected("the number " + std::to_string(v.get_uint64()) +
                            " is outside the range of a Cedar Long");
    case bj::kind::double_:
      return qv::unexpected(
          std::string("a number with a fraction or an exponent is not a Cedar value"));
    case bj::kind::string:
      if (expected != nullptr && expected->kind == K::kExtension)
        return call_extension(constructor_of(expected->name), {Value(text(v.get_string()))});
      return Value(text(v.get_string()));
    case bj::kind::array: {
      const SchemaType* et =
          expected != nullptr && expected->kind == K::kSet ? expected->element.get() : nullptr;
      // Made in the set's own block: the elements are held once while it is made. A repeat of
      // the element before it is let go at once, so an array of one deep value repeated
      // thousands of times holds it once rather than each copy until the set is sorted, and
      // the sort has no repeats to walk.
      Set::Builder elems(v.get_array().size());
      for (const bj::value& e : v.get_array()) {
        ValueResult ev = parse_value(e, et);
        if (!ev) return ev;
        elems.add(std::move(*ev));
      }
      return Value(std::move(elems).done());
    }
    case bj::kind::object:
      break;
  }
  const bj::object& o = v.get_object();
  // Where the schema expects a record, an object is that record even when it looks like an
  // escape (`{"__entity": ...}` is then the attribute `__entity`).
  if (expected != nullptr && expected->kind == K::kRecord) return parse_record(o, expected);
  // An escape is an object with exactly one member of that name; any other object is a record.
  if (o.size() == 1) {
    const auto& only = *o.begin();
    if (only.key() == "__entity") {
      // Without a declared entity type the pair [T, I] is no reference: this is a record.
      if (auto ti = type_and_id(only.value(), false)) {
        auto uid = uid_from_type_and_id(*ti);
        if (!uid) return qv::unexpected("in `__entity`: " + uid.error());
        return Value(std::move(*uid));
      }
    } else if (only.key() == "__extn") {
      if (const bj::object* call = fn_and_args(only.value())) return call_from_json(*call);
    } else if (only.key() == "__expr" && only.value().is_string()) {
      return qv::unexpected(std::string("the `__expr` escape is not supported"));
    }
  }
  if (expected != nullptr && expected->kind == K::kExtension)
    return parse_extension_object(o, *expected);
  return parse_record(o, nullptr);
}

std::string type_of(const Value& v) {
  if (v.is(ValueKind::kEntity)) return "entity of type " + quoted(v.as_entity().type());
  return std::string(fmt_value_kind(v.kind()));
}

qv::Expected<Record, std::string> record_from_json(const bj::value& v, const SchemaType* expected,
                                                   const std::string& what) {
  if (!v.is_object()) return qv::unexpected(what + " must be a JSON object");
  ValueResult r = parse_record(v.get_object(), expected);
  if (!r) return qv::unexpected(what + ": " + r.error());
  return r->as_record();
}

qv::Expected<Entity, std::string> entity_from_json(const bj::value& v, const Schema* schema,
                                                   std::size_t index) {
  std::string where = "entity " + std::to_string(index);
  if (!v.is_object()) return qv::unexpected(where + ": expected a JSON object");
  const bj::object& o = v.get_object();
  const bj::value* uid_json = o.if_contains("uid");
  if (uid_json == nullptr) return qv::unexpected(where + ": missing member `uid`");
  auto uid = entity_uid_from_json(*uid_json);
  if (!uid) return qv::unexpected(where + ": uid: " + uid.error());
  where = "entity " + uid->to_string();
  const bj::value* attrs = o.if_contains("attrs");
  const bj::value* parents = o.if_contains("parents");
  if (attrs == nullptr) return qv::unexpected(where + ": missing member `attrs`");
  if (parents == nullptr) return qv::unexpected(where + ": missing member `parents`");
  const SchemaEntityType* et = schema != nullptr ? schema->entity_type(uid->type()) : nullptr;
  auto attr_rec =
      record_from_json(*attrs, et != nullptr ? et->shape.get() : nullptr, where + ": attrs");
  if (!attr_rec) return qv::unexpected(attr_rec.error());
  if (!parents->is_array()) return qv::unexpected(where + ": parents must be a JSON array");
  std::vector<EntityUID> ps;
  for (const bj::value& p : parents->get_array()) {
    auto pu = entity_uid_from_json(p);
    if (!pu) return qv::unexpected(where + ": parent: " + pu.error());
    ps.push_back(std::move(*pu));
  }
  Record tags;
  if (const bj::value* t = o.if_contains("tags")) {
    if (!t->is_object()) return qv::unexpected(where + ": tags must be a JSON object");
    std::vector<Record::Field> fields;
    for (const auto& kv : t->get_object()) {
      ValueResult tv = parse_value(kv.value(), et != nullptr ? et->tags.get() : nullptr);
      if (!tv) return qv::unexpected(where + ": tag " + quoted(kv.key()) + ": " + tv.error());
      fields.emplace_back(Str(text(kv.key())), std::move(*tv));
    }
    tags = Record(std::move(fields));
  }
  return Entity(std::move(*uid), std::move(*attr_rec), std::move(ps), std::move(tags));
}

bool same_uid_set(std::vector<EntityUID> a, std::vector<EntityUID> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return a == b;
}

bool same_entity(const Entity& a, const Entity& b) {
  return Value(a.attrs()) == Value(b.attrs()) && Value(a.tags()) == Value(b.tags()) &&
         same_uid_set(a.parents(), b.parents());
}

// The part of a type that reading a context against a schema enforces: records with their
// required and no undeclared attributes, sets, and an entity or an extension value where one
// is declared; scalar leaves and the entity or extension type itself are not checked (the
// reference engine reads a context this way).
// The error is the end of a message, from the innermost mismatch outwards.
qv::Expected<void, std::string> has_shape(const Value& v, const SchemaType& t) {
  using K = SchemaType::Kind;
  auto fail = [&](const char* what) {
    return qv::unexpected(std::string(": expected ") + what + ", got " + type_of(v) + " " +
                          v.to_string());
  };
  switch (t.kind) {
    case K::kString:
    case K::kLong:
    case K::kBool:
      return {};
    case K::kEntity:
      if (!v.is(ValueKind::kEntity)) return fail("an entity");
      return {};
    case K::kExtension:
      if (!v.is(ValueKind::kDecimal) && !v.is(ValueKind::kIpAddr) && !v.is(ValueKind::kDatetime) &&
          !v.is(ValueKind::kDuration))
        return fail("an extension value");
      return {};
    case K::kSet:
      if (!v.is(ValueKind::kSet)) return fail("a set");
      for (const Value& e : v.as_set()) {
        if (auto ok = has_shape(e, *t.element); !ok)
          return qv::unexpected(", set element" + ok.error());
      }
      return {};
    case K::kRecord: {
      if (!v.is(ValueKind::kRecord)) return fail("a record");
      const Record& r = v.as_record();
      for (const auto& [name, fv] : r) {
        const SchemaAttribute* a = t.find(name);
        if (a == nullptr) return qv::unexpected(": attribute " + quoted(name) + " is not declared");
        if (auto ok = has_shape(fv, *a->type); !ok)
          return qv::unexpected(", attribute " + quoted(name) + ok.error());
      }
      for (const auto& [name, a] : t.attributes) {
        if (a.required && r.find(name) == nullptr)
          return qv::unexpected(": required attribute " + quoted(name) + " is missing");
      }
      return {};
    }
  }
  return {};
}

}  // namespace

qv::Expected<Value, std::string> value_from_json(const boost::json::value& v,
                                                 const SchemaType* expected) {
  return parse_value(v, expected);
}

qv::Expected<EntityUID, std::string> entity_uid_from_json(const boost::json::value& v) {
  return entity_reference(v);
}

qv::Expected<Record, std::string> context_from_json(const boost::json::value& v) {
  // The context is read as one value, so an escape at its top is not a record.
  ValueResult r = parse_value(v, nullptr);
  if (!r) return qv::unexpected("context: " + r.error());
  if (!r->is(ValueKind::kRecord)) return qv::unexpected(std::string("context must be a record"));
  return r->as_record();
}

qv::Expected<Record, std::string> context_from_json(const boost::json::value& v,
                                                    const Schema& schema, const EntityUID& action) {
  const SchemaAction* a = schema.action(action);
  if (a == nullptr)
    return qv::unexpected("context: action " + action.to_string() +
                          " is not declared in the schema");
  ValueResult val = parse_value(v, a->context.get());
  if (!val) return qv::unexpected("context: " + val.error());
  if (auto ok = has_shape(*val, *a->context); !ok)
    return qv::unexpected("context for " + action.to_string() + ok.error());
  return val->as_record();
}

qv::Expected<std::vector<Entity>, std::string> entities_from_json(const boost::json::value& v,
                                                                  const Schema* schema) {
  if (!v.is_array()) return qv::unexpected(std::string("entities must be a JSON array"));
  std::vector<Entity> out;
  out.reserve(v.get_array().size());
  std::size_t i = 0;
  for (const bj::value& e : v.get_array()) {
    auto ent = entity_from_json(e, schema, i++);
    if (!ent) return qv::unexpected(ent.error());
    out.push_back(std::move(*ent));
  }
  return out;
}

namespace {

// The type check proper. Messages are only built on failure, from the innermost mismatch
// outwards, so that a conforming entity costs no allocation. The error is the end of a message.
qv::Expected<void, std::string> conforms(const Value& v, const SchemaType& t) {
  using K = SchemaType::Kind;
  auto mismatch = [&]() {
    return qv::unexpected(": expected " + t.to_string() + ", got " + type_of(v) + " " +
                          v.to_string());
  };
  auto holds = [&](bool ok) -> qv::Expected<void, std::string> {
    if (!ok) return mismatch();
    return {};
  };
  switch (t.kind) {
    case K::kString:
      return holds(v.is(ValueKind::kString));
    case K::kLong:
      return holds(v.is(ValueKind::kLong));
    case K::kBool:
      return holds(v.is(ValueKind::kBool));
    case K::kEntity:
      return holds(v.is(ValueKind::kEntity) && v.as_entity().type() == t.name);
    case K::kExtension:
      return holds(fmt_value_kind(v.kind()) == t.name);
    case K::kSet:
      if (!v.is(ValueKind::kSet)) return mismatch();
      for (const Value& e : v.as_set()) {
        if (auto ok = conforms(e, *t.element); !ok)
          return qv::unexpected(", set element" + ok.error());
      }
      return {};
    case K::kRecord: {
      if (!v.is(ValueKind::kRecord)) return mismatch();
      // Both sides are sorted by name: one merge walk finds undeclared and missing attributes.
      const Record& r = v.as_record();
      auto field = r.begin();
      auto decl = t.attributes.begin();
      while (field != r.end() || decl != t.attributes.end()) {
        if (decl == t.attributes.end() || (field != r.end() && field->first < decl->first))
          return qv::unexpected(": attribute " + quoted(field->first) + " is not declared");
        if (field == r.end() || decl->first < field->first) {
          if (decl->second.required)
            return qv::unexpected(": required attribute " + quoted(decl->first) + " is missing");
          ++decl;
          continue;
        }
        if (auto ok = conforms(field->second, *decl->second.type); !ok)
          return qv::unexpected(", attribute " + quoted(field->first) + ok.error());
        ++field;
        ++decl;
      }
      return {};
    }
  }
  return {};
}

}  // namespace

qv::Expected<void, std::string> value_conforms(const Value& v, const SchemaType& t,
                                               const std::string& where) {
  if (auto ok = conforms(v, t); !ok) return qv::unexpected(where + ok.error());
  return {};
}

qv::Expected<void, std::string> check_entity(const Entity& e, const Schema& schema) {
  auto where = [&]() { return "entity " + e.uid().to_string(); };
  if (schema.is_action_type(e.uid().type())) {
    const SchemaAction* a = schema.action(e.uid());
    if (a == nullptr) return qv::unexpected(where() + ": action not declared in the schema");
    if (!e.attrs().empty() || !e.tags().empty() || !same_uid_set(e.parents(), a->member_of))
      return qv::unexpected(where() + ": differs from the action declared in the schema");
    return {};
  }
  const SchemaEntityType* et = schema.entity_type(e.uid().type());
  if (et == nullptr)
    return qv::unexpected(where() + ": entity type " + quoted(e.uid().type()) +
                          " is not declared in the schema");
  if (et->is_enum() &&
      std::find(et->enum_ids.begin(), et->enum_ids.end(), e.uid().id()) == et->enum_ids.end())
    return qv::unexpected(where() + ": id not among the enumerated ids of " + quoted(et->name));
  if (auto ok = conforms(Value(e.attrs()), *et->shape); !ok)
    return qv::unexpected(where() + ok.error());
  for (const EntityUID& p : e.parents())
    if (!et->may_have_parent(p.type()))
      return qv::unexpected(where() + ": parent " + p.to_string() +
                            " has a type that memberOfTypes of " + quoted(et->name) +
                            " does not allow");
  if (!e.tags().empty()) {
    if (et->tags == nullptr) return qv::unexpected(where() + ": tags on a type that declares none");
    for (const auto& [name, tv] : e.tags())
      if (auto ok = conforms(tv, *et->tags); !ok)
        return qv::unexpected(where() + ", tag " + quoted(name) + ok.error());
  }
  return {};
}

qv::Expected<Entities, std::string> make_entities(std::vector<Entity> entities,
                                                  const Schema* schema) {
  // A request brings a handful of entities: a linear scan beats hashing there.
  constexpr std::size_t kScanLimit = 16;
  std::unordered_map<EntityUID, std::size_t, EntityUIDHash> index;
  auto listed = [&](const EntityUID& uid, std::size_t before) -> std::size_t {
    if (before <= kScanLimit) {
      for (std::size_t i = 0; i < before; ++i)
        if (entities[i].uid() == uid) return i;
      return before;
    }
    if (index.empty())
      for (std::size_t i = 0; i < before; ++i) index.emplace(entities[i].uid(), i);
    auto it = index.find(uid);
    return it != index.end() && it->second < before ? it->second : before;
  };
  // The same entity listed twice is accepted, as by the reference engine; two different
  // entities under one uid are refused by Entities::create.
  if (entities.size() > 1) {
    std::vector<Entity> kept;
    kept.reserve(entities.size());
    std::unordered_map<EntityUID, std::size_t, EntityUIDHash> seen;
    for (Entity& e : entities) {
      std::size_t j = kept.size();
      if (entities.size() <= kScanLimit) {
        for (std::size_t i = 0; i < kept.size(); ++i)
          if (kept[i].uid() == e.uid()) j = i;
      } else if (auto it = seen.find(e.uid()); it != seen.end()) {
        j = it->second;
      }
      if (j < kept.size() && same_entity(kept[j], e)) continue;
      if (entities.size() > kScanLimit) seen.emplace(e.uid(), kept.size());
      kept.push_back(std::move(e));
    }
    entities = std::move(kept);
  }
  // Before the schema's checks, so that such an action is refused for its parent in both cases.
  for (const Entity& e : entities)
    if (auto ok = check_action_parents(e); !ok) return qv::unexpected(std::move(ok).error());
  if (schema != nullptr) {
    for (const Entity& e : entities)
      if (auto ok = check_entity(e, *schema); !ok) return qv::unexpected(std::move(ok).error());
    // The schema's actions join the set. One without action groups behaves in every
    // expression exactly like an absent entity (no attributes, no tags, no ancestors), so only
    // those with groups are added.
    const std::size_t given = entities.size();
    for (const SchemaAction& a : schema->actions())
      if (!a.member_of.empty() && listed(a.uid, given) == given)
        entities.emplace_back(a.uid, Record{}, a.member_of);
  }
  // Entities::create refuses a second entity under one uid and a cycle in the hierarchy.
  return Entities::create(std::move(entities));
}

qv::Expected<Entities, std::string> entities_from_json_checked(const boost::json::value& v,
                                                               const Schema* schema) {
  auto list = entities_from_json(v, schema);
  if (!list) return qv::unexpected(list.error());
  return make_entities(std::move(*list), schema);
}

}  // namespace cedar
