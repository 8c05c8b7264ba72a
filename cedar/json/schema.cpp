/*
 * Reads Cedar's JSON schema format into a Schema. SchemaReader works in two passes: the first
 * checks each namespace's outline and records every declared entity type, common type and action
 * name, so declarations may refer to each other in any order. The second resolves common types,
 * entity types and actions against those names. Common types are resolved on demand and memoized,
 * with an in-progress set that catches self-reference and a depth cap. The Schema's lookup indexes
 * are built only after resolution, and the action-group cycle check relies on them.
 */
#include "cedar/json/schema.h"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>

namespace cedar {
namespace {

namespace bj = boost::json;

// The outcome of reading one piece of a schema: the piece, or the message that rejects the
// whole schema. The first failure ends the read.
template <typename T>
using Read = qv::Expected<T, std::string>;

// The location goes first unless `where` is empty: fail("namespace `A`", "invalid namespace name")
// gives "namespace `A`: invalid namespace name". The unexpected value converts to any Read<T>, so
// every reader returns it directly.
qv::Unexpected<std::string> fail(const std::string& where, const std::string& what) {
  return qv::unexpected(where.empty() ? what : where + ": " + what);
}

std::string quoted(std::string_view s) {
  return "`" + std::string(s) + "`";
}

// Keeps names in the unnamed namespace bare: qualify("A::B", "User") is "A::B::User", while
// qualify("", "User") is "User". The name sets and maps below store keys in this form.
std::string qualify(const std::string& ns, std::string_view name) {
  return ns.empty() ? std::string(name) : ns + "::" + std::string(name);
}

// Any `::` counts, so candidates() looks a qualified name up only as written and never in the
// enclosing namespace.
bool is_qualified(std::string_view name) {
  return name.find("::") != std::string_view::npos;
}

// Type names that common types may not take.
bool is_reserved_type_name(std::string_view s) {
  // A common type whose name is in this list is refused in pass 1, before any definition is
  // resolved.
  static constexpr std::array<std::string_view, 8> kNames = {
      "Bool", "Boolean", "Entity", "Extension", "Long", "Record", "Set", "String"};
  return std::find(kNames.begin(), kNames.end(), s) != kNames.end();
}

// The only names an `Extension` type accepts, and the only extension names builtin_type maps.
bool is_extension_name(std::string_view s) {
  return s == "ipaddr" || s == "decimal" || s == "datetime" || s == "duration";
}

// `name` carries the qualified entity type name or the extension name. For other kinds it stays
// empty.
SchemaTypePtr make_simple(SchemaType::Kind kind, std::string name = {}) {
  auto t = std::make_shared<SchemaType>();
  t->kind = kind;
  t->name = std::move(name);
  return t;
}

// The built-in type a name denotes (`Long`, `Bool`, `ipaddr`, `__cedar::String`, ...).
SchemaTypePtr builtin_type(std::string_view name) {
  constexpr std::string_view kPrefix = "__cedar::";
  // The prefix is stripped once, so `__cedar::Long` and `Long` give the same type. A name that is
  // still unknown returns null, and callers turn that into an "unknown type" message.
  if (name.substr(0, kPrefix.size()) == kPrefix) name.remove_prefix(kPrefix.size());
  if (name == "Long") return make_simple(SchemaType::Kind::kLong);
  if (name == "String") return make_simple(SchemaType::Kind::kString);
  if (name == "Bool" || name == "Boolean") return make_simple(SchemaType::Kind::kBool);
  if (is_extension_name(name)) return make_simple(SchemaType::Kind::kExtension, std::string(name));
  return nullptr;
}

// Never null on success.
Read<const bj::object*> as_object(const bj::value& v, const std::string& where) {
  // The pointer refers into `v`, so `v` must outlive it. Ns keeps such pointers into the parsed
  // document for the whole read.
  if (!v.is_object()) return fail(where, "expected a JSON object");
  return &v.get_object();
}

Read<std::string> as_string(const bj::value& v, const std::string& where) {
  if (!v.is_string()) return fail(where, "expected a JSON string");
  return std::string(v.get_string());
}

// Reports the first member, in the object's own order, that is not in `allowed`.
Read<void> check_keys(const bj::object& o, std::initializer_list<std::string_view> allowed,
                      const std::string& where) {
  for (const auto& kv : o) {
    if (std::find(allowed.begin(), allowed.end(), kv.key()) == allowed.end())
      return fail(where, "unexpected member " + quoted(kv.key()));
  }
  return {};
}

// Annotations are optional. When present they must be an object whose every value is a string.
// Beyond this check their values are not used.
Read<void> check_annotations(const bj::object& o, const std::string& where) {
  const bj::value* a = o.if_contains("annotations");
  if (a == nullptr) return {};
  auto ao = as_object(*a, where + ", annotations");
  if (!ao) return qv::unexpected(std::move(ao).error());
  for (const auto& kv : **ao) {
    if (!kv.value().is_string())
      return fail(where + ", annotation " + quoted(kv.key()), "expected a JSON string");
  }
  return {};
}

}  // namespace

// Single-use: read fills the member sets and maps and never clears them, and Schema::from_json
// builds a fresh reader for each call.
class SchemaReader {
 public:
  // Caps how many common types may be under resolution at once, i.e. the recursion of common_type
  // through type().
  static constexpr std::size_t kMaxCommonTypeDepth = 256;

  Read<Schema> read(const bj::value& doc) {
    auto top = as_object(doc, "schema");
    if (!top) return qv::unexpected(std::move(top).error());
    // Pass 1: every declared name, so that declarations may refer to each other in any order.
    for (const auto& kv : **top) {
      // Each top-level key is a namespace name. The empty key is the unnamed namespace, and a
      // named one may be a path such as `A::B`.
      std::string ns(kv.key());
      std::string where = ns.empty() ? "unnamed namespace" : "namespace " + quoted(ns);
      if (!ns.empty() && !is_cedar_name(ns)) return fail(where, "invalid namespace name");
      auto def_or = as_object(kv.value(), where);
      if (!def_or) return qv::unexpected(std::move(def_or).error());
      const bj::object& def = **def_or;
      if (auto ok =
              check_keys(def, {"entityTypes", "actions", "commonTypes", "annotations"}, where);
          !ok)
        return qv::unexpected(std::move(ok).error());
      // The unnamed namespace is refused for having annotations before their contents are checked.
      if (ns.empty() && def.contains("annotations"))
        return fail(where, "the unnamed namespace cannot have annotations");
      if (auto ok = check_annotations(def, where); !ok)
        return qv::unexpected(std::move(ok).error());
      // common_types stays null when the namespace has no `commonTypes`. The other two pointers
      // are set below, before the Ns is stored.
      Ns n{ns, where, nullptr, nullptr, nullptr};
      const bj::value* et = def.if_contains("entityTypes");
      const bj::value* ac = def.if_contains("actions");
      // Both members are required, even when the namespace declares nothing in them.
      if (et == nullptr) return fail(where, "missing member `entityTypes`");
      if (ac == nullptr) return fail(where, "missing member `actions`");
      auto ets = as_object(*et, where + ", entityTypes");
      if (!ets) return qv::unexpected(std::move(ets).error());
      n.entity_types = *ets;
      auto acs = as_object(*ac, where + ", actions");
      if (!acs) return qv::unexpected(std::move(acs).error());
      n.actions = *acs;
      if (const bj::value* ct = def.if_contains("commonTypes")) {
        auto cts = as_object(*ct, where + ", commonTypes");
        if (!cts) return qv::unexpected(std::move(cts).error());
        n.common_types = *cts;
      }
      for (const auto& e : *n.entity_types) {
        if (!is_cedar_identifier(e.key()))
          return fail(where, "invalid entity type name " + quoted(e.key()));
        if (e.key() == "Action")
          return fail(where,
                      "`Action` is the type of actions and cannot be declared in entityTypes");
        // Stored qualified so that candidates() lookups match, e.g. `User` in namespace `A` is
        // stored as "A::User".
        entity_names_.insert(qualify(ns, e.key()));
      }
      if (n.common_types != nullptr) {
        for (const auto& c : *n.common_types) {
          if (!is_cedar_identifier(c.key()) || is_reserved_type_name(c.key()))
            return fail(where, "invalid common type name " + quoted(c.key()));
          // Only the definition and its namespace are kept here. Resolution waits for pass 2, so a
          // definition may name types declared later in the document.
          common_defs_[qualify(ns, c.key())] = {&c.value(), ns};
        }
      }
      for (const auto& a : *n.actions)
        action_names_.insert(EntityUID(qualify(ns, "Action"), a.key()));
      namespaces_.push_back(n);
    }
    // A named namespace may not shadow a declaration of the unnamed one.
    auto in_unnamed = [&](std::string_view name) {
      // Named declarations are stored qualified, so a bare key can only match an unnamed one. If
      // namespace `A` declares User and the unnamed one does too, the set holds "A::User" and
      // "User", and checking "User" finds the unnamed declaration. Entity and common names are
      // checked against both sets, so shadowing across kinds is also refused.
      return entity_names_.count(std::string(name)) != 0 ||
             common_defs_.count(std::string(name)) != 0;
    };
    for (const Ns& n : namespaces_) {
      if (n.name.empty()) continue;
      for (const auto& e : *n.entity_types)
        if (in_unnamed(e.key()))
          return fail(n.where + ", entity type " + quoted(e.key()),
                      "shadows a type of the same name in the unnamed namespace");
      if (n.common_types != nullptr)
        for (const auto& c : *n.common_types)
          if (in_unnamed(c.key()))
            return fail(n.where + ", common type " + quoted(c.key()),
                        "shadows a type of the same name in the unnamed namespace");
      // The unnamed namespace's actions all have the bare type `Action`.
      for (const auto& a : *n.actions)
        if (action_names_.count(EntityUID("Action", std::string(a.key()))) != 0)
          return fail(n.where + ", action " + quoted(a.key()),
                      "shadows the action of the same name in the unnamed namespace");
    }
    // Pass 2: resolve.
    Schema s;
    // Every common type is resolved, including ones nothing refers to, so a bad unused definition
    // still rejects the schema. Thanks to the memo, entity types and actions that name a common
    // type share its SchemaTypePtr.
    for (const Ns& n : namespaces_) {
      if (n.common_types != nullptr)
        for (const auto& c : *n.common_types)
          if (auto t = common_type(qualify(n.name, c.key())); !t)
            return qv::unexpected(std::move(t).error());
      for (const auto& e : *n.entity_types) {
        auto et = entity_type(n, e.key(), e.value());
        if (!et) return qv::unexpected(std::move(et).error());
        s.entity_types_.push_back(std::move(*et));
      }
      for (const auto& a : *n.actions) {
        auto act = action(n, a.key(), a.value());
        if (!act) return qv::unexpected(std::move(act).error());
        s.actions_.push_back(std::move(*act));
      }
      // A namespace's Action type becomes an action type only if the namespace declares at least
      // one action.
      if (!n.actions->empty()) s.action_types_.push_back(qualify(n.name, "Action"));
    }
    // The indexes map names and uids to vector positions and are built once all entries are
    // pushed.
    for (std::size_t i = 0; i < s.entity_types_.size(); ++i)
      s.entity_type_index_[s.entity_types_[i].name] = i;
    for (std::size_t i = 0; i < s.actions_.size(); ++i) s.action_index_[s.actions_[i].uid] = i;
    // Must come after action_index_ is filled, because the cycle search finds each group through
    // it.
    if (auto ok = check_action_cycles(s); !ok) return qv::unexpected(std::move(ok).error());
    return s;
  }

 private:
  // A namespace's name, its message prefix, and pointers to its members inside the parsed
  // document, which must outlive read.
  struct Ns {
    std::string name;
    std::string where;
    const bj::object* entity_types;
    const bj::object* actions;
    const bj::object* common_types;
  };

  // The enclosing namespace comes before the unnamed one: in namespace `A`, "User" gives
  // ["A::User", "User"]. A qualified name, or any name in the unnamed namespace, gives only
  // itself.
  std::vector<std::string> candidates(const std::string& ns, const std::string& name) const {
    if (is_qualified(name) || ns.empty()) return {name};
    return {qualify(ns, name), name};
  }

  // Returns the first declared candidate in qualified form. Only entity types are searched, so the
  // name of a common type is reported as undeclared.
  Read<std::string> entity_type_name(const std::string& ns, const std::string& name,
                                     const std::string& where) const {
    if (!is_cedar_name(name)) return fail(where, "invalid entity type name " + quoted(name));
    for (const std::string& c : candidates(ns, name))
      if (entity_names_.count(c) != 0) return c;
    return fail(where, "undeclared entity type " + quoted(name));
  }

  // The entity type named by the JSON string `v`.
  Read<std::string> entity_type_name(const std::string& ns, const bj::value& v,
                                     const std::string& where) const {
    auto name = as_string(v, where);
    if (!name) return name;
    return entity_type_name(ns, *name, where);
  }

  // `fq` must be a key of common_defs_ (at() is used below). Every caller either iterates those
  // keys or checks count first.
  Read<SchemaTypePtr> common_type(const std::string& fq) {
    auto done = common_resolved_.find(fq);
    if (done != common_resolved_.end()) return done->second;
    // The insert fails when `fq` is already being resolved further up the stack, as in A referring
    // to B and B referring back to A.
    if (!common_in_progress_.insert(fq).second)
      return fail("common type " + quoted(fq), "its definition refers to itself");
    // Each level of a chain of common types is a level of recursion here.
    if (common_in_progress_.size() > kMaxCommonTypeDepth)
      return fail("common type " + quoted(fq), "common types refer to each other too deeply");
    // The definition is read in its own namespace, not the referrer's, so its bare names resolve
    // from where it was declared.
    const auto& [def, ns] = common_defs_.at(fq);
    auto t = type(*def, ns, "common type " + quoted(fq), false);
    // On failure `fq` stays in progress, but the failure ends the whole read, so the set is not
    // consulted again.
    if (!t) return t;
    common_in_progress_.erase(fq);
    // Every later reference gets this same pointer.
    common_resolved_[fq] = *t;
    return t;
  }

  // `{"type": "EntityOrCommon", "name": N}`: a common type wins over an entity type of the same
  // name, the enclosing namespace over the unnamed one, and both over the built-in types.
  Read<SchemaTypePtr> entity_or_common(const std::string& ns, const std::string& name,
                                       const std::string& where) {
    // For each candidate, a common type is tried before an entity type, and only then the next
    // candidate. In namespace `A`, with entity type A::User and a common type User in the unnamed
    // namespace, "User" resolves to the entity A::User. Names starting with `__cedar::` skip this
    // and go straight to the built-ins.
    if (name.rfind("__cedar::", 0) != 0) {
      if (!is_cedar_name(name)) return fail(where, "invalid type name " + quoted(name));
      for (const std::string& c : candidates(ns, name)) {
        if (common_defs_.count(c) != 0) return common_type(c);
        if (entity_names_.count(c) != 0) return make_simple(SchemaType::Kind::kEntity, c);
      }
      // A qualified name that is not declared cannot be built-in, except the `__cedar::` forms
      // handled below.
      if (is_qualified(name)) return fail(where, "unknown type " + quoted(name));
    }
    // An unqualified name no declaration takes falls back to the built-ins, e.g. "Long" or
    // "ipaddr".
    if (SchemaTypePtr b = builtin_type(name)) return b;
    return fail(where, "unknown type " + quoted(name));
  }

  // A reference by bare name (`{"type": "Name"}`): a common type or a built-in one, never an
  // entity type.
  Read<SchemaTypePtr> common_ref(const std::string& ns, const std::string& name,
                                 const std::string& where) {
    // Same lookup order as entity_or_common, minus the entity types.
    if (name.rfind("__cedar::", 0) != 0) {
      if (!is_cedar_name(name)) return fail(where, "invalid type name " + quoted(name));
      for (const std::string& c : candidates(ns, name))
        if (common_defs_.count(c) != 0) return common_type(c);
      if (is_qualified(name)) return fail(where, "unknown type " + quoted(name));
    }
    if (SchemaTypePtr b = builtin_type(name)) return b;
    return fail(where, "unknown type " + quoted(name));
  }

  // Checks run in this order: object, `type` as a string, annotations, then the members allowed
  // for that kind. `is_attribute` is true only for record attributes, the one place `required` is
  // allowed.
  Read<SchemaTypePtr> type(const bj::value& v, const std::string& ns, const std::string& where,
                           bool is_attribute) {
    auto o_or = as_object(v, where);
    if (!o_or) return qv::unexpected(std::move(o_or).error());
    const bj::object& o = **o_or;
    const bj::value* tv = o.if_contains("type");
    if (tv == nullptr) return fail(where, "missing member `type`");
    auto t_or = as_string(*tv, where + ", type");
    if (!t_or) return qv::unexpected(std::move(t_or).error());
    const std::string& t = *t_or;
    // For a Set attribute, for example, the allowed members are type, annotations, element and
    // required.
    auto keys = [&](std::initializer_list<std::string_view> extra) -> Read<void> {
      std::vector<std::string_view> allowed{"type", "annotations"};
      allowed.insert(allowed.end(), extra);
      if (is_attribute) allowed.push_back("required");
      for (const auto& kv : o)
        if (std::find(allowed.begin(), allowed.end(), kv.key()) == allowed.end())
          return fail(where, "unexpected member " + quoted(kv.key()) + " for type " + quoted(t));
      return {};
    };
    if (auto ok = check_annotations(o, where); !ok) return qv::unexpected(std::move(ok).error());
    auto name_member = [&]() -> Read<std::string> {
      const bj::value* n = o.if_contains("name");
      if (n == nullptr) return fail(where, "missing member `name` for type " + quoted(t));
      return as_string(*n, where + ", name");
    };
    // The checks of the `{"type": ..., "name": ...}` forms, in the order they report.
    auto named = [&]() -> Read<std::string> {
      if (auto ok = keys({"name"}); !ok) return qv::unexpected(std::move(ok).error());
      return name_member();
    };
    if (t == "String" || t == "Long" || t == "Boolean") {
      if (auto ok = keys({}); !ok) return qv::unexpected(std::move(ok).error());
      return builtin_type(t);
    }
    if (t == "Set") {
      if (auto ok = keys({"element"}); !ok) return qv::unexpected(std::move(ok).error());
      const bj::value* e = o.if_contains("element");
      if (e == nullptr) return fail(where, "missing member `element` for type `Set`");
      // The element is not an attribute, so a `required` inside it is refused.
      auto element = type(*e, ns, where + ", element", false);
      if (!element) return element;
      auto s = std::make_shared<SchemaType>();
      s->kind = SchemaType::Kind::kSet;
      s->element = std::move(*element);
      return s;
    }
    if (t == "Record") {
      if (auto ok = keys({"attributes", "additionalAttributes"}); !ok)
        return qv::unexpected(std::move(ok).error());
      auto r = std::make_shared<SchemaType>();
      r->kind = SchemaType::Kind::kRecord;
      // `additionalAttributes` is accepted only as false.
      if (const bj::value* aa = o.if_contains("additionalAttributes")) {
        if (!aa->is_bool()) return fail(where + ", additionalAttributes", "expected true or false");
        // Open records are an experimental feature of the reference engine and refused there.
        if (aa->get_bool())
          return fail(where + ", additionalAttributes", "open records are not supported");
      }
      const bj::value* attrs_v = o.if_contains("attributes");
      if (attrs_v == nullptr) return fail(where, "missing member `attributes` for type `Record`");
      auto attrs = as_object(*attrs_v, where + ", attributes");
      if (!attrs) return qv::unexpected(std::move(attrs).error());
      for (const auto& kv : **attrs) {
        std::string aw = where + ", attribute " + quoted(kv.key());
        SchemaAttribute a;
        // Each attribute is read with is_attribute set, so its `required` member passes the key
        // check and is read just below.
        auto at = type(kv.value(), ns, aw, true);
        if (!at) return at;
        a.type = std::move(*at);
        // type() accepted kv.value() as an object.
        if (const bj::value* req = kv.value().get_object().if_contains("required")) {
          if (!req->is_bool()) return fail(aw + ", required", "expected true or false");
          a.required = req->get_bool();
        }
        // The key is copied into a Str, so the attribute list does not point into the JSON
        // document.
        r->attributes.emplace_back(Str(std::string_view(kv.key().data(), kv.key().size())),
                                   std::move(a));
      }
      // Sorted by name, which SchemaType::find's binary search depends on and which also fixes the
      // order to_string prints.
      std::sort(r->attributes.begin(), r->attributes.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      return r;
    }
    if (t == "Entity") {
      auto n = named();
      if (!n) return qv::unexpected(std::move(n).error());
      // The name must be a declared entity type, looked up in the enclosing namespace, then the
      // unnamed one.
      auto et = entity_type_name(ns, *n, where);
      if (!et) return qv::unexpected(std::move(et).error());
      return make_simple(SchemaType::Kind::kEntity, std::move(*et));
    }
    if (t == "Extension") {
      auto n = named();
      if (!n) return qv::unexpected(std::move(n).error());
      // Only the four bare names are accepted here; a `__cedar::` prefix is not stripped.
      if (!is_extension_name(*n)) return fail(where, "unknown extension type " + quoted(*n));
      return make_simple(SchemaType::Kind::kExtension, std::move(*n));
    }
    if (t == "EntityOrCommon") {
      auto n = named();
      if (!n) return qv::unexpected(std::move(n).error());
      return entity_or_common(ns, *n, where);
    }
    // Any other `type` string names a common or built-in type, e.g. {"type": "Email"} finds a
    // common type Email, and then no extra members are allowed.
    if (auto ok = keys({}); !ok) return qv::unexpected(std::move(ok).error());
    return common_ref(ns, t, where);
  }

  // A shape or context may also reach a record through a common type. Errors from type() pass
  // through unchanged.
  Read<SchemaTypePtr> record_type(const bj::value& v, const std::string& ns,
                                  const std::string& where) {
    auto t = type(v, ns, where, false);
    if (t && (*t)->kind != SchemaType::Kind::kRecord)
      return fail(where, "expected a record type, not " + (*t)->to_string());
    return t;
  }

  Read<SchemaEntityType> entity_type(const Ns& n, std::string_view name, const bj::value& v) {
    std::string where = n.where + ", entity type " + quoted(name);
    auto o_or = as_object(v, where);
    if (!o_or) return qv::unexpected(std::move(o_or).error());
    const bj::object& o = **o_or;
    SchemaEntityType et;
    et.name = qualify(n.name, name);
    if (auto ok = check_annotations(o, where); !ok) return qv::unexpected(std::move(ok).error());
    // The enum form allows only enum and annotations, so an enumerated type has no parents, shape
    // or tags.
    if (const bj::value* en = o.if_contains("enum")) {
      if (auto ok = check_keys(o, {"enum", "annotations"}, where); !ok)
        return qv::unexpected(std::move(ok).error());
      if (!en->is_array() || en->get_array().empty())
        return fail(where + ", enum", "expected a non-empty array of strings");
      for (const bj::value& id : en->get_array()) {
        auto s = as_string(id, where + ", enum");
        if (!s) return qv::unexpected(std::move(s).error());
        et.enum_ids.push_back(std::move(*s));
      }
      // Enumerated types get an empty record as shape, as do entity types without `shape` below.
      et.shape = make_simple(SchemaType::Kind::kRecord);
      return et;
    }
    if (auto ok = check_keys(o, {"memberOfTypes", "shape", "tags", "annotations"}, where); !ok)
      return qv::unexpected(std::move(ok).error());
    if (const bj::value* m = o.if_contains("memberOfTypes")) {
      if (!m->is_array())
        return fail(where + ", memberOfTypes", "expected an array of entity type names");
      for (const bj::value& p : m->get_array()) {
        // Parent names must be declared entity types and are stored qualified.
        auto parent = entity_type_name(n.name, p, where + ", memberOfTypes");
        if (!parent) return qv::unexpected(std::move(parent).error());
        et.member_of_types.push_back(std::move(*parent));
      }
    }
    if (const bj::value* sh = o.if_contains("shape")) {
      auto shape = record_type(*sh, n.name, where + ", shape");
      if (!shape) return qv::unexpected(std::move(shape).error());
      et.shape = std::move(*shape);
    } else {
      et.shape = make_simple(SchemaType::Kind::kRecord);
    }
    // Tags may have any type. Without `tags`, et.tags keeps its default.
    if (const bj::value* tg = o.if_contains("tags")) {
      auto tags = type(*tg, n.name, where + ", tags", false);
      if (!tags) return qv::unexpected(std::move(tags).error());
      et.tags = std::move(*tags);
    }
    return et;
  }

  // Without `appliesTo`, the context stays the empty record set below. With it, principalTypes and
  // resourceTypes are both required, and context is optional.
  Read<SchemaAction> action(const Ns& n, std::string_view name, const bj::value& v) {
    std::string where = n.where + ", action " + quoted(name);
    auto o_or = as_object(v, where);
    if (!o_or) return qv::unexpected(std::move(o_or).error());
    const bj::object& o = **o_or;
    if (auto ok = check_keys(o, {"appliesTo", "memberOf", "annotations"}, where); !ok)
      return qv::unexpected(std::move(ok).error());
    if (auto ok = check_annotations(o, where); !ok) return qv::unexpected(std::move(ok).error());
    SchemaAction a;
    a.uid = EntityUID(qualify(n.name, "Action"), std::string(name));
    if (const bj::value* m = o.if_contains("memberOf")) {
      if (!m->is_array()) return fail(where + ", memberOf", "expected an array");
      for (const bj::value& g : m->get_array()) {
        auto group = action_group(n, g, where + ", memberOf");
        if (!group) return qv::unexpected(std::move(group).error());
        a.member_of.push_back(std::move(*group));
      }
    }
    a.context = make_simple(SchemaType::Kind::kRecord);
    if (const bj::value* at = o.if_contains("appliesTo")) {
      std::string aw = where + ", appliesTo";
      auto ao_or = as_object(*at, aw);
      if (!ao_or) return qv::unexpected(std::move(ao_or).error());
      const bj::object& ao = **ao_or;
      if (auto ok = check_keys(ao, {"principalTypes", "resourceTypes", "context"}, aw); !ok)
        return qv::unexpected(std::move(ok).error());
      // Set before the arrays are read, but any failure below rejects the whole schema, so a
      // partly filled action is never returned.
      a.has_applies_to = true;
      // Reads one required array of entity type names into `out`, in qualified form.
      auto types = [&](const char* key, std::vector<std::string>& out) -> Read<void> {
        const bj::value* arr = ao.if_contains(key);
        if (arr == nullptr) return fail(aw, std::string("missing member `") + key + "`");
        if (!arr->is_array())
          return fail(aw + ", " + key, "expected an array of entity type names");
        for (const bj::value& t : arr->get_array()) {
          auto et = entity_type_name(n.name, t, aw + ", " + key);
          if (!et) return qv::unexpected(std::move(et).error());
          out.push_back(std::move(*et));
        }
        return {};
      };
      if (auto ok = types("principalTypes", a.principal_types); !ok)
        return qv::unexpected(std::move(ok).error());
      if (auto ok = types("resourceTypes", a.resource_types); !ok)
        return qv::unexpected(std::move(ok).error());
      if (const bj::value* c = ao.if_contains("context")) {
        auto ctx = record_type(*c, n.name, aw + ", context");
        if (!ctx) return qv::unexpected(std::move(ctx).error());
        a.context = std::move(*ctx);
      }
    }
    return a;
  }

  // One entry of an action's `memberOf`: `{"id": ..., "type": ...}`, a declared action.
  Read<EntityUID> action_group(const Ns& n, const bj::value& g, const std::string& gw) const {
    auto go_or = as_object(g, gw);
    if (!go_or) return qv::unexpected(std::move(go_or).error());
    const bj::object& go = **go_or;
    if (auto ok = check_keys(go, {"id", "type"}, gw); !ok)
      return qv::unexpected(std::move(ok).error());
    const bj::value* id = go.if_contains("id");
    if (id == nullptr) return fail(gw, "missing member `id`");
    auto gid = as_string(*id, gw + ", id");
    if (!gid) return qv::unexpected(std::move(gid).error());
    std::vector<std::string> types{qualify(n.name, "Action")};
    if (const bj::value* t = go.if_contains("type")) {
      auto type = as_string(*t, gw + ", type");
      if (!type) return qv::unexpected(std::move(type).error());
      if (!is_cedar_name(*type)) return fail(gw, "invalid action type " + quoted(*type));
      types = candidates(n.name, *type);
    }
    auto found = std::find_if(types.begin(), types.end(), [&](const std::string& t) {
      return action_names_.count(EntityUID(t, *gid)) != 0;
    });
    if (found == types.end())
      return fail(gw, "undeclared action " + EntityUID(types[0], *gid).to_string());
    return EntityUID(*found, *gid);
  }

  // Depth-first search with three states. Reaching an action already on the current path is a
  // cycle: if a is in group b and b is in group a, visiting a, then b, finds a on the path and
  // reports a. An action listing itself fails at its first group.
  static Read<void> check_action_cycles(const Schema& s) {
    // 0 unvisited, 1 on the current path, 2 done.
    std::vector<int> state(s.actions_.size(), 0);
    // Recursion depth equals the length of the longest memberOf chain.
    std::function<Read<void>(std::size_t)> visit = [&](std::size_t i) -> Read<void> {
      state[i] = 1;
      for (const EntityUID& g : s.actions_[i].member_of) {
        // at() finds every group: action_group accepted only uids in action_names_, and each of
        // those was pushed into actions_ in pass 2.
        std::size_t j = s.action_index_.at(g);
        if (state[j] == 1)
          return fail("action " + s.actions_[j].uid.to_string(), "is its own action group");
        if (state[j] == 0)
          if (auto ok = visit(j); !ok) return ok;
      }
      state[i] = 2;
      return {};
    };
    for (std::size_t i = 0; i < s.actions_.size(); ++i)
      if (state[i] == 0)
        if (auto ok = visit(i); !ok) return ok;
    return {};
  }

  // Pass 1's namespaces, in the document's order; pass 2 walks them in the same order.
  std::vector<Ns> namespaces_;
  // Qualified names of all declared entity types.
  std::unordered_set<std::string> entity_names_;
  std::unordered_set<EntityUID, EntityUIDHash> action_names_;
  // Qualified common type name mapped to its JSON definition and the namespace it was declared in.
  std::unordered_map<std::string, std::pair<const bj::value*, std::string>> common_defs_;
  // Resolved common types, shared by every reference.
  std::unordered_map<std::string, SchemaTypePtr> common_resolved_;
  // Common types whose resolution has started and not yet finished.
  std::unordered_set<std::string> common_in_progress_;
};

// A binary search that relies on the sort in type(). Returns null when the record has no such
// attribute.
const SchemaAttribute* SchemaType::find(std::string_view attr) const {
  auto it = std::lower_bound(attributes.begin(), attributes.end(), attr,
                             [](const auto& a, std::string_view n) { return a.first < n; });
  return it != attributes.end() && it->first == attr ? &it->second : nullptr;
}

namespace {

// Common types are shared, not copied, so a type may be exponentially large when written
// out: messages show only its first levels.
void write_type(std::string& out, const SchemaType& t, int depth) {
  using K = SchemaType::Kind;
  // `depth` counts nesting levels of sets and records. Sets are never cut short themselves, but a
  // record inside them is.
  switch (t.kind) {
    case K::kString:
      out += "String";
      return;
    case K::kLong:
      out += "Long";
      return;
    case K::kBool:
      out += "Bool";
      return;
    case K::kEntity:
      out += "Entity<" + t.name + ">";
      return;
    case K::kExtension:
      out += t.name;
      return;
    case K::kSet:
      out += "Set<";
      write_type(out, *t.element, depth + 1);
      out += ">";
      return;
    case K::kRecord: {
      // Set<Set<Set<Set<{a: Long}>>>> prints as Set<Set<Set<Set<{...}>>>>, because the record sits
      // at depth 4. An empty record always prints as {}.
      if (depth >= 4 && !t.attributes.empty()) {
        out += "{...}";
        return;
      }
      out += "{";
      bool first = true;
      for (const auto& [n, a] : t.attributes) {
        if (!first) out += ", ";
        first = false;
        out += n.view();
        // Optional attributes are marked `?:`, e.g. {age?: Long, name: String}.
        out += a.required ? ": " : "?: ";
        write_type(out, *a.type, depth + 1);
      }
      out += "}";
      return;
    }
  }
}

}  // namespace

// Used in messages such as record_type's "expected a record type, not ...".
std::string SchemaType::to_string() const {
  std::string out;
  write_type(out, *this, 0);
  return out;
}

// An exact match against the qualified names from memberOfTypes, so the caller must pass a
// qualified type name.
bool SchemaEntityType::may_have_parent(std::string_view type) const {
  return std::find(member_of_types.begin(), member_of_types.end(), type) != member_of_types.end();
}

// A fresh reader per call, since a reader keeps its sets and maps after a read.
qv::Expected<Schema, std::string> Schema::from_json(const boost::json::value& doc) {
  return SchemaReader().read(doc);
}

// Parse errors come back as "schema: invalid JSON: ..." messages rather than as exceptions.
qv::Expected<Schema, std::string> Schema::from_json_text(std::string_view text) {
  boost::system::error_code ec;
  // Nested records take three JSON levels each: allow more than the parser's default depth.
  bj::parse_options options;
  // A record attribute nests as {"type": "Record", "attributes": {"a": {...}}}, three levels for
  // each record. A document deeper than 256 levels fails while parsing.
  options.max_depth = 256;
  bj::value doc = bj::parse(text, ec, {}, options);
  if (ec) return qv::unexpected("schema: invalid JSON: " + ec.message());
  return from_json(doc);
}

// Takes the qualified name. The pointer refers into entity_types_ and stays valid while the Schema
// is neither changed nor destroyed.
const SchemaEntityType* Schema::entity_type(std::string_view name) const {
  auto it = entity_type_index_.find(std::string(name));
  return it == entity_type_index_.end() ? nullptr : &entity_types_[it->second];
}

// Null for an action the schema does not declare.
const SchemaAction* Schema::action(const EntityUID& uid) const {
  auto it = action_index_.find(uid);
  return it == action_index_.end() ? nullptr : &actions_[it->second];
}

// For example, "A::Action" matches only if namespace `A` declares at least one action.
bool Schema::is_action_type(std::string_view type) const {
  return std::find(action_types_.begin(), action_types_.end(), type) != action_types_.end();
}

// An ASCII letter or underscore, then letters, digits and underscores, and no reserved word: "_x1"
// passes; "1x", "in" and "__cedar" fail.
bool is_cedar_identifier(std::string_view s) {
  if (s.empty()) return false;
  auto head = [](char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!head(s[0])) return false;
  for (char c : s)
    if (!head(c) && !(c >= '0' && c <= '9')) return false;
  static constexpr std::array<std::string_view, 10> kReserved = {
      "true", "false", "if", "then", "else", "in", "like", "has", "is", "__cedar"};
  return std::find(kReserved.begin(), kReserved.end(), s) == kReserved.end();
}

// Every `::`-separated piece must be an identifier: "A::B" passes, while "A::" and "::A" fail on
// an empty piece and "A::if" fails on a reserved word.
bool is_cedar_name(std::string_view s) {
  while (true) {
    std::size_t p = s.find("::");
    // With no `::` left, substr(0, npos) is the rest of the string, so the last piece is checked
    // before true is returned.
    if (!is_cedar_identifier(s.substr(0, p))) return false;
    if (p == std::string_view::npos) return true;
    s.remove_prefix(p + 2);
  }
}

}  // namespace cedar
