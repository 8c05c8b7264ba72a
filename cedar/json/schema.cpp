#include "cedar/json/schema.h"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>

namespace cedar {
namespace {

namespace bj = boost::json;

struct SchemaError {
  std::string message;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw SchemaError{where.empty() ? what : where + ": " + what};
}

std::string quoted(std::string_view s) {
  return "`" + std::string(s) + "`";
}

std::string qualify(const std::string& ns, std::string_view name) {
  return ns.empty() ? std::string(name) : ns + "::" + std::string(name);
}

bool is_qualified(std::string_view name) {
  return name.find("::") != std::string_view::npos;
}

// Type names that common types may not take.
bool is_reserved_type_name(std::string_view s) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "Bool", "Boolean", "Entity", "Extension", "Long", "Record", "Set", "String"};
  return std::find(kNames.begin(), kNames.end(), s) != kNames.end();
}

bool is_extension_name(std::string_view s) {
  return s == "ipaddr" || s == "decimal" || s == "datetime" || s == "duration";
}

SchemaTypePtr make_simple(SchemaType::Kind kind, std::string name = {}) {
  auto t = std::make_shared<SchemaType>();
  t->kind = kind;
  t->name = std::move(name);
  return t;
}

// The built-in type a name denotes (`Long`, `Bool`, `ipaddr`, `__cedar::String`, ...).
SchemaTypePtr builtin_type(std::string_view name) {
  constexpr std::string_view kPrefix = "__cedar::";
  if (name.substr(0, kPrefix.size()) == kPrefix) name.remove_prefix(kPrefix.size());
  if (name == "Long") return make_simple(SchemaType::Kind::kLong);
  if (name == "String") return make_simple(SchemaType::Kind::kString);
  if (name == "Bool" || name == "Boolean") return make_simple(SchemaType::Kind::kBool);
  if (is_extension_name(name)) return make_simple(SchemaType::Kind::kExtension, std::string(name));
  return nullptr;
}

const bj::object& as_object(const bj::value& v, const std::string& where) {
  if (!v.is_object()) fail(where, "expected a JSON object");
  return v.get_object();
}

std::string as_string(const bj::value& v, const std::string& where) {
  if (!v.is_string()) fail(where, "expected a JSON string");
  return std::string(v.get_string());
}

void check_keys(const bj::object& o, std::initializer_list<std::string_view> allowed,
                const std::string& where) {
  for (const auto& kv : o) {
    if (std::find(allowed.begin(), allowed.end(), kv.key()) == allowed.end())
      fail(where, "unexpected member " + quoted(kv.key()));
  }
}

void check_annotations(const bj::object& o, const std::string& where) {
  const bj::value* a = o.if_contains("annotations");
  if (a == nullptr) return;
  for (const auto& kv : as_object(*a, where + ", annotations")) {
    if (!kv.value().is_string())
      fail(where + ", annotation " + quoted(kv.key()), "expected a JSON string");
  }
}

}  // namespace

class SchemaReader {
 public:
  static constexpr std::size_t kMaxCommonTypeDepth = 256;

  Schema read(const bj::value& doc) {
    const bj::object& top = as_object(doc, "schema");
    // Pass 1: every declared name, so that declarations may refer to each other in any order.
    for (const auto& kv : top) {
      std::string ns(kv.key());
      std::string where = ns.empty() ? "unnamed namespace" : "namespace " + quoted(ns);
      if (!ns.empty() && !is_cedar_name(ns)) fail(where, "invalid namespace name");
      const bj::object& def = as_object(kv.value(), where);
      check_keys(def, {"entityTypes", "actions", "commonTypes", "annotations"}, where);
      if (ns.empty() && def.contains("annotations"))
        fail(where, "the unnamed namespace cannot have annotations");
      check_annotations(def, where);
      Ns n{ns, where, nullptr, nullptr, nullptr};
      const bj::value* et = def.if_contains("entityTypes");
      const bj::value* ac = def.if_contains("actions");
      if (et == nullptr) fail(where, "missing member `entityTypes`");
      if (ac == nullptr) fail(where, "missing member `actions`");
      n.entity_types = &as_object(*et, where + ", entityTypes");
      n.actions = &as_object(*ac, where + ", actions");
      if (const bj::value* ct = def.if_contains("commonTypes"))
        n.common_types = &as_object(*ct, where + ", commonTypes");
      for (const auto& e : *n.entity_types) {
        if (!is_cedar_identifier(e.key()))
          fail(where, "invalid entity type name " + quoted(e.key()));
        if (e.key() == "Action")
          fail(where, "`Action` is the type of actions and cannot be declared in entityTypes");
        entity_names_.insert(qualify(ns, e.key()));
      }
      if (n.common_types != nullptr) {
        for (const auto& c : *n.common_types) {
          if (!is_cedar_identifier(c.key()) || is_reserved_type_name(c.key()))
            fail(where, "invalid common type name " + quoted(c.key()));
          common_defs_[qualify(ns, c.key())] = {&c.value(), ns};
        }
      }
      for (const auto& a : *n.actions)
        action_names_.insert(EntityUID(qualify(ns, "Action"), a.key()));
      namespaces_.push_back(n);
    }
    // A named namespace may not shadow a declaration of the unnamed one.
    auto in_unnamed = [&](std::string_view name) {
      return entity_names_.count(std::string(name)) != 0 ||
             common_defs_.count(std::string(name)) != 0;
    };
    for (const Ns& n : namespaces_) {
      if (n.name.empty()) continue;
      for (const auto& e : *n.entity_types)
        if (in_unnamed(e.key()))
          fail(n.where + ", entity type " + quoted(e.key()),
               "shadows a type of the same name in the unnamed namespace");
      if (n.common_types != nullptr)
        for (const auto& c : *n.common_types)
          if (in_unnamed(c.key()))
            fail(n.where + ", common type " + quoted(c.key()),
                 "shadows a type of the same name in the unnamed namespace");
      for (const auto& a : *n.actions)
        if (action_names_.count(EntityUID("Action", std::string(a.key()))) != 0)
          fail(n.where + ", action " + quoted(a.key()),
               "shadows the action of the same name in the unnamed namespace");
    }
    // Pass 2: resolve.
    Schema s;
    for (const Ns& n : namespaces_) {
      if (n.common_types != nullptr)
        for (const auto& c : *n.common_types) common_type(qualify(n.name, c.key()));
      for (const auto& e : *n.entity_types)
        s.entity_types_.push_back(entity_type(n, e.key(), e.value()));
      for (const auto& a : *n.actions) s.actions_.push_back(action(n, a.key(), a.value()));
      if (!n.actions->empty()) s.action_types_.push_back(qualify(n.name, "Action"));
    }
    for (std::size_t i = 0; i < s.entity_types_.size(); ++i)
      s.entity_type_index_[s.entity_types_[i].name] = i;
    for (std::size_t i = 0; i < s.actions_.size(); ++i) s.action_index_[s.actions_[i].uid] = i;
    check_action_cycles(s);
    return s;
  }

 private:
  struct Ns {
    std::string name;
    std::string where;
    const bj::object* entity_types;
    const bj::object* actions;
    const bj::object* common_types;
  };

  std::vector<std::string> candidates(const std::string& ns, const std::string& name) const {
    if (is_qualified(name) || ns.empty()) return {name};
    return {qualify(ns, name), name};
  }

  std::string entity_type_name(const std::string& ns, const std::string& name,
                               const std::string& where) const {
    if (!is_cedar_name(name)) fail(where, "invalid entity type name " + quoted(name));
    for (const std::string& c : candidates(ns, name))
      if (entity_names_.count(c) != 0) return c;
    fail(where, "undeclared entity type " + quoted(name));
  }

  SchemaTypePtr common_type(const std::string& fq) {
    auto done = common_resolved_.find(fq);
    if (done != common_resolved_.end()) return done->second;
    if (!common_in_progress_.insert(fq).second)
      fail("common type " + quoted(fq), "its definition refers to itself");
    // Each level of a chain of common types is a level of recursion here.
    if (common_in_progress_.size() > kMaxCommonTypeDepth)
      fail("common type " + quoted(fq), "common types refer to each other too deeply");
    const auto& [def, ns] = common_defs_.at(fq);
    SchemaTypePtr t = type(*def, ns, "common type " + quoted(fq), false);
    common_in_progress_.erase(fq);
    common_resolved_[fq] = t;
    return t;
  }

  // `{"type": "EntityOrCommon", "name": N}`: a common type wins over an entity type of the same
  // name, the enclosing namespace over the unnamed one, and both over the built-in types.
  SchemaTypePtr entity_or_common(const std::string& ns, const std::string& name,
                                 const std::string& where) {
    if (name.rfind("__cedar::", 0) != 0) {
      if (!is_cedar_name(name)) fail(where, "invalid type name " + quoted(name));
      for (const std::string& c : candidates(ns, name)) {
        if (common_defs_.count(c) != 0) return common_type(c);
        if (entity_names_.count(c) != 0) return make_simple(SchemaType::Kind::kEntity, c);
      }
      if (is_qualified(name)) fail(where, "unknown type " + quoted(name));
    }
    if (SchemaTypePtr b = builtin_type(name)) return b;
    fail(where, "unknown type " + quoted(name));
  }

  // A reference by bare name (`{"type": "Name"}`): a common type or a built-in one, never an
  // entity type.
  SchemaTypePtr common_ref(const std::string& ns, const std::string& name,
                           const std::string& where) {
    if (name.rfind("__cedar::", 0) != 0) {
      if (!is_cedar_name(name)) fail(where, "invalid type name " + quoted(name));
      for (const std::string& c : candidates(ns, name))
        if (common_defs_.count(c) != 0) return common_type(c);
      if (is_qualified(name)) fail(where, "unknown type " + quoted(name));
    }
    if (SchemaTypePtr b = builtin_type(name)) return b;
    fail(where, "unknown type " + quoted(name));
  }

  SchemaTypePtr type(const bj::value& v, const std::string& ns, const std::string& where,
                     bool is_attribute) {
    const bj::object& o = as_object(v, where);
    const bj::value* tv = o.if_contains("type");
    if (tv == nullptr) fail(where, "missing member `type`");
    std::string t = as_string(*tv, where + ", type");
    auto keys = [&](std::initializer_list<std::string_view> extra) {
      std::vector<std::string_view> allowed{"type", "annotations"};
      allowed.insert(allowed.end(), extra);
      if (is_attribute) allowed.push_back("required");
      for (const auto& kv : o)
        if (std::find(allowed.begin(), allowed.end(), kv.key()) == allowed.end())
          fail(where, "unexpected member " + quoted(kv.key()) + " for type " + quoted(t));
    };
    check_annotations(o, where);
    auto name_member = [&]() {
      const bj::value* n = o.if_contains("name");
      if (n == nullptr) fail(where, "missing member `name` for type " + quoted(t));
      return as_string(*n, where + ", name");
    };
    if (t == "String" || t == "Long" || t == "Boolean") {
      keys({});
      return builtin_type(t);
    }
    if (t == "Set") {
      keys({"element"});
      const bj::value* e = o.if_contains("element");
      if (e == nullptr) fail(where, "missing member `element` for type `Set`");
      auto s = std::make_shared<SchemaType>();
      s->kind = SchemaType::Kind::kSet;
      s->element = type(*e, ns, where + ", element", false);
      return s;
    }
    if (t == "Record") {
      keys({"attributes", "additionalAttributes"});
      auto r = std::make_shared<SchemaType>();
      r->kind = SchemaType::Kind::kRecord;
      if (const bj::value* aa = o.if_contains("additionalAttributes")) {
        if (!aa->is_bool()) fail(where + ", additionalAttributes", "expected true or false");
        // Open records are an experimental feature of the reference engine and refused there.
        if (aa->get_bool())
          fail(where + ", additionalAttributes", "open records are not supported");
      }
      const bj::value* attrs = o.if_contains("attributes");
      if (attrs == nullptr) fail(where, "missing member `attributes` for type `Record`");
      for (const auto& kv : as_object(*attrs, where + ", attributes")) {
        std::string aw = where + ", attribute " + quoted(kv.key());
        SchemaAttribute a;
        a.type = type(kv.value(), ns, aw, true);
        if (const bj::value* req = as_object(kv.value(), aw).if_contains("required")) {
          if (!req->is_bool()) fail(aw + ", required", "expected true or false");
          a.required = req->get_bool();
        }
        r->attributes.emplace_back(std::string(kv.key()), std::move(a));
      }
      std::sort(r->attributes.begin(), r->attributes.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      return r;
    }
    if (t == "Entity") {
      keys({"name"});
      return make_simple(SchemaType::Kind::kEntity, entity_type_name(ns, name_member(), where));
    }
    if (t == "Extension") {
      keys({"name"});
      std::string n = name_member();
      if (!is_extension_name(n)) fail(where, "unknown extension type " + quoted(n));
      return make_simple(SchemaType::Kind::kExtension, n);
    }
    if (t == "EntityOrCommon") {
      keys({"name"});
      return entity_or_common(ns, name_member(), where);
    }
    keys({});
    return common_ref(ns, t, where);
  }

  SchemaTypePtr record_type(const bj::value& v, const std::string& ns, const std::string& where) {
    SchemaTypePtr t = type(v, ns, where, false);
    if (t->kind != SchemaType::Kind::kRecord)
      fail(where, "expected a record type, not " + t->to_string());
    return t;
  }

  SchemaEntityType entity_type(const Ns& n, std::string_view name, const bj::value& v) {
    std::string where = n.where + ", entity type " + quoted(name);
    const bj::object& o = as_object(v, where);
    SchemaEntityType et;
    et.name = qualify(n.name, name);
    check_annotations(o, where);
    if (const bj::value* en = o.if_contains("enum")) {
      check_keys(o, {"enum", "annotations"}, where);
      if (!en->is_array() || en->get_array().empty())
        fail(where + ", enum", "expected a non-empty array of strings");
      for (const bj::value& id : en->get_array())
        et.enum_ids.push_back(as_string(id, where + ", enum"));
      et.shape = make_simple(SchemaType::Kind::kRecord);
      return et;
    }
    check_keys(o, {"memberOfTypes", "shape", "tags", "annotations"}, where);
    if (const bj::value* m = o.if_contains("memberOfTypes")) {
      if (!m->is_array()) fail(where + ", memberOfTypes", "expected an array of entity type names");
      for (const bj::value& p : m->get_array())
        et.member_of_types.push_back(entity_type_name(
            n.name, as_string(p, where + ", memberOfTypes"), where + ", memberOfTypes"));
    }
    if (const bj::value* sh = o.if_contains("shape"))
      et.shape = record_type(*sh, n.name, where + ", shape");
    else
      et.shape = make_simple(SchemaType::Kind::kRecord);
    if (const bj::value* tg = o.if_contains("tags"))
      et.tags = type(*tg, n.name, where + ", tags", false);
    return et;
  }

  SchemaAction action(const Ns& n, std::string_view name, const bj::value& v) {
    std::string where = n.where + ", action " + quoted(name);
    const bj::object& o = as_object(v, where);
    check_keys(o, {"appliesTo", "memberOf", "annotations"}, where);
    check_annotations(o, where);
    SchemaAction a;
    a.uid = EntityUID(qualify(n.name, "Action"), std::string(name));
    if (const bj::value* m = o.if_contains("memberOf")) {
      if (!m->is_array()) fail(where + ", memberOf", "expected an array");
      for (const bj::value& g : m->get_array()) {
        std::string gw = where + ", memberOf";
        const bj::object& go = as_object(g, gw);
        check_keys(go, {"id", "type"}, gw);
        const bj::value* id = go.if_contains("id");
        if (id == nullptr) fail(gw, "missing member `id`");
        std::string gid = as_string(*id, gw + ", id");
        std::vector<std::string> types{qualify(n.name, "Action")};
        if (const bj::value* t = go.if_contains("type")) {
          std::string type = as_string(*t, gw + ", type");
          if (!is_cedar_name(type)) fail(gw, "invalid action type " + quoted(type));
          types = candidates(n.name, type);
        }
        auto found = std::find_if(types.begin(), types.end(), [&](const std::string& t) {
          return action_names_.count(EntityUID(t, gid)) != 0;
        });
        if (found == types.end())
          fail(gw, "undeclared action " + EntityUID(types[0], gid).to_string());
        a.member_of.emplace_back(*found, gid);
      }
    }
    a.context = make_simple(SchemaType::Kind::kRecord);
    if (const bj::value* at = o.if_contains("appliesTo")) {
      std::string aw = where + ", appliesTo";
      const bj::object& ao = as_object(*at, aw);
      check_keys(ao, {"principalTypes", "resourceTypes", "context"}, aw);
      a.has_applies_to = true;
      auto types = [&](const char* key, std::vector<std::string>& out) {
        const bj::value* arr = ao.if_contains(key);
        if (arr == nullptr) fail(aw, std::string("missing member `") + key + "`");
        if (!arr->is_array()) fail(aw + ", " + key, "expected an array of entity type names");
        for (const bj::value& t : arr->get_array())
          out.push_back(entity_type_name(n.name, as_string(t, aw + ", " + key), aw + ", " + key));
      };
      types("principalTypes", a.principal_types);
      types("resourceTypes", a.resource_types);
      if (const bj::value* c = ao.if_contains("context"))
        a.context = record_type(*c, n.name, aw + ", context");
    }
    return a;
  }

  static void check_action_cycles(const Schema& s) {
    // 0 unvisited, 1 on the current path, 2 done.
    std::vector<int> state(s.actions_.size(), 0);
    std::function<void(std::size_t)> visit = [&](std::size_t i) {
      state[i] = 1;
      for (const EntityUID& g : s.actions_[i].member_of) {
        std::size_t j = s.action_index_.at(g);
        if (state[j] == 1)
          fail("action " + s.actions_[j].uid.to_string(), "is its own action group");
        if (state[j] == 0) visit(j);
      }
      state[i] = 2;
    };
    for (std::size_t i = 0; i < s.actions_.size(); ++i)
      if (state[i] == 0) visit(i);
  }

  std::vector<Ns> namespaces_;
  std::unordered_set<std::string> entity_names_;
  std::unordered_set<EntityUID, EntityUIDHash> action_names_;
  std::unordered_map<std::string, std::pair<const bj::value*, std::string>> common_defs_;
  std::unordered_map<std::string, SchemaTypePtr> common_resolved_;
  std::unordered_set<std::string> common_in_progress_;
};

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
      if (depth >= 4 && !t.attributes.empty()) {
        out += "{...}";
        return;
      }
      out += "{";
      bool first = true;
      for (const auto& [n, a] : t.attributes) {
        if (!first) out += ", ";
        first = false;
        out += n + (a.required ? ": " : "?: ");
        write_type(out, *a.type, depth + 1);
      }
      out += "}";
      return;
    }
  }
}

}  // namespace

std::string SchemaType::to_string() const {
  std::string out;
  write_type(out, *this, 0);
  return out;
}

bool SchemaEntityType::may_have_parent(std::string_view type) const {
  return std::find(member_of_types.begin(), member_of_types.end(), type) != member_of_types.end();
}

qv::Expected<Schema, std::string> Schema::from_json(const boost::json::value& doc) {
  try {
    return SchemaReader().read(doc);
  } catch (const SchemaError& e) {
    return qv::unexpected(e.message);
  }
}

qv::Expected<Schema, std::string> Schema::from_json_text(std::string_view text) {
  boost::system::error_code ec;
  // Nested records take three JSON levels each: allow more than the parser's default depth.
  bj::parse_options options;
  options.max_depth = 256;
  bj::value doc = bj::parse(text, ec, {}, options);
  if (ec) return qv::unexpected("schema: invalid JSON: " + ec.message());
  return from_json(doc);
}

const SchemaEntityType* Schema::entity_type(std::string_view name) const {
  auto it = entity_type_index_.find(std::string(name));
  return it == entity_type_index_.end() ? nullptr : &entity_types_[it->second];
}

const SchemaAction* Schema::action(const EntityUID& uid) const {
  auto it = action_index_.find(uid);
  return it == action_index_.end() ? nullptr : &actions_[it->second];
}

bool Schema::is_action_type(std::string_view type) const {
  return std::find(action_types_.begin(), action_types_.end(), type) != action_types_.end();
}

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

bool is_cedar_name(std::string_view s) {
  while (true) {
    std::size_t p = s.find("::");
    if (!is_cedar_identifier(s.substr(0, p))) return false;
    if (p == std::string_view::npos) return true;
    s.remove_prefix(p + 2);
  }
}

}  // namespace cedar
