// Cases for the JSON readers: one random context, entity list or schema document each.
#include <array>
#include <random>
#include <string_view>

#include "tools/cedar_gen/generator.h"

namespace cedar::gen {
namespace {

namespace json = boost::json;

// Every random choice is drawn from one 64-bit Mersenne Twister seeded once, so the order of calls
// fixes the case: the same seed gives the same JSON, and adding or moving a draw anywhere changes
// every case after it.
class JsonGen {
 public:
  // The seed goes straight into the engine; no other state exists.
  explicit JsonGen(uint64_t seed) : rng_(seed) {}

  // The first two draws pick the schema-backed kinds: 15% schema contexts, then 25% of the
  // remaining 85% (about 21% overall) conforming entities. The rest splits evenly three ways. A
  // bare context is a depth-3 record 95% of the time and otherwise any value, which may not be an
  // object at all.
  json::object run() {
    if (chance(0.15)) return schema_context_case();
    if (chance(0.25)) return conforming_entities_case();
    switch (rnd(3)) {
      case 0:
        return {{"op", "context"}, {"context", chance(0.95) ? json::value(record(3)) : value(2)}};
      case 1:
        return entities_case();
      default:
        return {{"op", "schema"}, {"schema", schema(true)}};
    }
  }

 private:
  // Takes the raw draw modulo n, so n must be positive. For example, rnd(3) yields 0, 1 or 2.
  int rnd(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  // Compares a uniform draw in [0, 1) against p, so chance(0) is never true and chance(1) always
  // is.
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  // Copies a random element of a string_view array into a std::string. The array must not be
  // empty, because rnd(0) would divide by zero.
  template <typename A>
  std::string pick(const A& a) {
    return std::string(a[static_cast<size_t>(rnd(static_cast<int>(a.size())))]);
  }

  // Plain keys are mixed with the escape keys and the member names of uid and extension objects,
  // so records collide with the escape forms.
  static constexpr std::array<std::string_view, 10> kKeys = {
      "a", "b", "__entity", "__extn", "__expr", "type", "id", "fn", "arg", "args"};
  // Action types too, whose parents must be actions.
  static constexpr std::array<std::string_view, 11> kTypeNames = {
      "User", "A::B", "User", "User", " User", "if", "A::", "", "__cedar::X", "Action",
      "A::Action"};
  // Constructor names, method names and one unknown name ("nope"), so some extension escapes must
  // be rejected.
  static constexpr std::array<std::string_view, 11> kFns = {
      "ip",     "decimal", "datetime", "duration", "lessThan", "isInRange",
      "toDate", "offset",  "ipaddr",   "nope",     "toDays"};
  // Serves as entity ids, extension arguments and string values alike.
  static constexpr std::array<std::string_view, 10> kArgs = {
      "10.0.0.1", "1.5", "2024-01-01", "1h", "", "x", "::1", "1.23456", "10.0.0.0/8", "-2d"};

  // What `__entity` holds, or a uid: {"type", "id"} or the pair [type, id], either sometimes
  // malformed.
  json::value type_and_id() {
    // One uid in five takes the array form. Otherwise "type" and "id" are each left out 5% of the
    // time, the id is sometimes the number 7, and a stray member "z" appears 10% of the time.
    if (chance(0.2)) return pair();
    json::object o;
    if (chance(0.95)) o["type"] = pick(kTypeNames);
    if (chance(0.95)) o["id"] = chance(0.9) ? json::value(pick(kArgs)) : json::value(7);
    if (chance(0.1)) o["z"] = 1;
    return o;
  }

  // Elements are appended in order, so a missing type shifts the id into the type slot. A third
  // element is added 5% of the time.
  json::value pair() {
    json::array a;
    if (chance(0.97)) a.push_back(chance(0.95) ? json::value(pick(kTypeNames)) : json::value(7));
    if (chance(0.95)) a.push_back(chance(0.9) ? json::value(pick(kArgs)) : json::value(7));
    if (chance(0.05)) a.push_back("x");
    return a;
  }

  // A well-formed reference where an entity is meant, in one of the forms the formats take.
  json::value ref(const std::string& type, const std::string& id) {
    // Both forms are built before the switch. Cases 0–2 give the pair, the pair under `__entity`
    // and the uid under `__entity`; cases 3–5 give the bare uid, so the plain object form comes
    // out half the time.
    json::object uid{{"type", type}, {"id", id}};
    json::array pair{json::string(type), json::string(id)};
    switch (rnd(6)) {
      case 0:
        return pair;
      case 1:
        return json::object{{"__entity", std::move(pair)}};
      case 2:
        return json::object{{"__entity", std::move(uid)}};
      default:
        return uid;
    }
  }

  // Depth is not checked here; nesting stops by chance. Each level opens on average 0.3 × 1 × 0.5
  // = 0.15 nested bodies: the args branch is taken 30% of the time, holds one item on average, and
  // each item is nested half the time. "fn" is missing 5% of the time and numeric 5% of the rest.
  json::value extn_body(int depth) {
    json::object o;
    if (chance(0.95)) o["fn"] = chance(0.95) ? json::value(pick(kFns)) : json::value(3);
    if (chance(0.7)) {
      o["arg"] = chance(0.85) ? json::value(pick(kArgs)) : value(depth - 1);
    } else {
      json::array args;
      int n = rnd(3);
      for (int i = 0; i < n; ++i)
        args.push_back(chance(0.5) ? json::value(pick(kArgs))
                                   : json::value(json::object{{"__extn", extn_body(depth - 1)}}));
      o["args"] = std::move(args);
    }
    return o;
  }

  // At depth 0 or below, only the six scalar cases are reachable, and three of the six give
  // strings. Deeper levels add sets, entity escapes, extension escapes and records, so depth
  // bounds every branch except extn_body.
  json::value value(int depth) {
    switch (depth <= 0 ? rnd(6) : rnd(11)) {
      case 0:
        return chance(0.2) ? json::value(nullptr) : json::value(true);
      case 1:
        // rnd(2001) - 1000 spans -1000 to 1000. The value 1.5 is a non-integer number where a Long
        // might be expected.
        return chance(0.1) ? json::value(1.5) : json::value(static_cast<int64_t>(rnd(2001)) - 1000);
      case 2:
        // ±2^53 equals the default json_long_limit in GenOptions, so values land exactly on that
        // bound.
        return chance(0.5) ? json::value(int64_t{1} << 53) : json::value(-(int64_t{1} << 53));
      case 3:
      case 4:
      case 5:
        return json::value(pick(kArgs));
      case 6: {
        json::array a;
        int n = rnd(4);
        for (int i = 0; i < n; ++i) a.push_back(value(depth - 1));
        return a;
      }
      case 7:
        return json::object{{"__entity", type_and_id()}};
      case 8:
        return json::object{{"__extn", extn_body(depth)}};
      case 9: {
        // Case 9 is a record that may also carry `__entity` beside other members, to test how the
        // readers treat escapes mixed with ordinary keys.
        json::object o = record(depth - 1);
        if (chance(0.3)) o["__entity"] = type_and_id();
        return o;
      }
      default:
        return record(depth - 1);
    }
  }

  // Draws up to three keys. A repeated pick overwrites the earlier member, so a record can hold
  // fewer members than n. Members get the same depth, and value lowers it only where it recurses.
  json::object record(int depth) {
    json::object o;
    int n = rnd(4);
    for (int i = 0; i < n; ++i) o[pick(kKeys)] = value(depth);
    return o;
  }

  // One in five uids is wrapped in `__entity`, a form that entity lists may or may not accept
  // where a bare uid is expected.
  json::value uid() {
    if (chance(0.2)) return json::object{{"__entity", type_and_id()}};
    return type_and_id();
  }

  // Writes 0–3 entities, each missing uid, attrs or parents 3% of the time. Attrs are null 3% of
  // the time, tags appear 20% of the time, and an unknown member "extra" appears 5% of the time. A
  // schema that has not been mutated is attached 40% of the time.
  json::object entities_case() {
    json::array list;
    int n = rnd(4);
    for (int i = 0; i < n; ++i) {
      json::object e;
      if (chance(0.97)) e["uid"] = uid();
      if (chance(0.97)) e["attrs"] = chance(0.97) ? json::value(record(2)) : json::value(nullptr);
      if (chance(0.97)) {
        json::array ps;
        int m = rnd(3);
        for (int j = 0; j < m; ++j) ps.push_back(uid());
        e["parents"] = std::move(ps);
      }
      if (chance(0.2)) e["tags"] = record(1);
      if (chance(0.05)) e["extra"] = 1;
      list.push_back(std::move(e));
    }
    json::object c{{"op", "entities"}, {"entities", std::move(list)}};
    if (chance(0.4)) c["schema"] = schema(false);
    return c;
  }

  // Entities written for a random schema: every declared attribute gets a value of its type,
  // in the implicit forms where the schema allows them, with a rare fault.
  json::object conforming_entities_case() {
    // schema(false) never mutates, so the document always has exactly one namespace with all four
    // entity types. This is why begin() and begin() + rnd(4) below always land on an entry.
    json::value doc = schema(false);
    const json::object& ns = doc.as_object().begin()->value().as_object();
    // The namespace key is empty in 80% of schemas. Otherwise the prefix becomes, for example,
    // "App::", and entity types are written as "App::User".
    const std::string prefix = doc.as_object().begin()->key().empty()
                                   ? ""
                                   : std::string(doc.as_object().begin()->key()) + "::";
    const json::object* common = nullptr;
    if (const json::value* ct = ns.if_contains("commonTypes")) common = &ct->as_object();
    json::array list;
    int n = 1 + rnd(3);
    for (int i = 0; i < n; ++i) {
      auto it = ns.at("entityTypes").as_object().begin() + rnd(4);
      std::string type = prefix + std::string(it->key());
      const json::object& decl = it->value().as_object();
      json::object attrs;
      // Attributes with "required": false are dropped half the time. Required attributes, or those
      // with no flag, are always written.
      if (const json::value* shape = decl.if_contains("shape"))
        for (const auto& a : shape->at("attributes").as_object())
          if (!(a.value().as_object().contains("required") && !a.value().at("required").as_bool() &&
                chance(0.5)))
            attrs[a.key()] = conforming(a.value(), prefix, common, 3);
// g++ 12 at -O3 reports a false overlap inside "literal" + std::string&& (GCC bug 105651).
#if defined(__GNUC__) && !defined(__clang__)  // a g++-only warning
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
      // The Color enum declares red and green, so the id "blue" (10% of the time) lies outside the
      // enum. Other types get ids e0, e1, and so on, by position.
      std::string id = decl.contains("enum") ? std::string(chance(0.9) ? "red" : "blue")
                                             : "e" + std::to_string(i);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
      // Parents are always empty, so every case in this kind tests attributes, uids and tags only.
      json::object e{{"uid", ref(type, id)},
                     {"attrs", std::move(attrs)},
                     {"parents", json::array{}}};
      // When the type declares tags, 70% of entities get a single tag "t" of that type.
      if (const json::value* tags = decl.if_contains("tags"); tags != nullptr && chance(0.7))
        e["tags"] = json::object{{"t", conforming(*tags, prefix, common, 3)}};
      list.push_back(std::move(e));
    }
    return json::object{
        {"op", "entities"}, {"entities", std::move(list)}, {"schema", std::move(doc)}};
  }

  // A context for an action of a random schema: read against the action's declared context.
  json::object schema_context_case() {
    json::value doc = schema(false);
    const json::object& ns = doc.as_object().begin()->value().as_object();
    const std::string prefix = doc.as_object().begin()->key().empty()
                                   ? ""
                                   : std::string(doc.as_object().begin()->key()) + "::";
    const json::object* common = nullptr;
    if (const json::value* ct = ns.if_contains("commonTypes")) common = &ct->as_object();
    // "nope" is never declared, so it always leaves `declared` null.
    static constexpr std::array<std::string_view, 4> kActionIds = {"view", "edit", "all", "nope"};
    std::string action = pick(kActionIds);
    json::value context = json::object{};
    const json::value* declared = nullptr;
    // An action has appliesTo only 80% of the time, and that holds a context shape only half the
    // time, so `declared` is often null even for a declared action.
    if (const json::value* a = ns.at("actions").as_object().if_contains(action))
      if (const json::value* at = a->as_object().if_contains("appliesTo"))
        declared = at->as_object().if_contains("context");
    // With a declared context, 80% of contexts conform to it. The rest, and those without a
    // declaration, are a random record half the time and the empty object otherwise.
    if (declared != nullptr && chance(0.8))
      context = conforming(*declared, prefix, common, 4);
    else if (chance(0.5))
      context = record(2);
    json::object request{{"principal", ref(prefix + "User", "u")},
                         {"action", ref(prefix + "Action", action)},
                         {"resource", ref(prefix + "Doc", "d")},
                         {"context", std::move(context)}};
    // A single request is paired with a policy that permits every request and an empty entity
    // list.
    return json::object{{"policies", "permit (principal, action, resource);"},
                        {"entities", json::array{}},
                        {"schema", std::move(doc)},
                        {"requests", json::array{std::move(request)}}};
  }

  // Depth falls on every nested type. At 0, or 2% of the time at any level, an arbitrary depth-1
  // value is returned, which is the rare fault.
  json::value conforming(const json::value& type, const std::string& prefix,
                         const json::object* common, int depth) {
    if (chance(0.02) || depth <= 0) return value(1);  // rarely anything at all
    const json::object& t = type.as_object();
    std::string_view kind = t.at("type").as_string();
    std::string_view name = t.contains("name") ? std::string_view(t.at("name").as_string()) : "";
    // "Bool" under EntityOrCommon is the built-in type; "Name" refers to the common type; any
    // other name is an entity type.
    if (kind == "EntityOrCommon") {
      if (name == "Bool") return chance(0.5);
      if (name == "Name")
        kind = "Name";
      else
        kind = "Entity";
    }
    if (kind == "Name") {
      // A common type "Name" may be {"type": "Name"} itself. That resolves back here with depth -
      // 1 until depth reaches 0 and value(1) is returned. For example, at depth 3 this takes three
      // lookups.
      if (common != nullptr && common->contains("Name"))
        return conforming(common->at("Name"), prefix, common, depth - 1);
      // An undeclared common type has no shape to follow, so a plain string is written.
      return "x";
    }
    if (kind == "String") return chance(0.5) ? "a" : "";
    if (kind == "Long") return static_cast<int64_t>(rnd(100));
    if (kind == "Boolean" || kind == "Bool") return chance(0.5);
    if (kind == "Entity") {
      const std::string type = prefix + std::string(name);
      // "red" keeps Color references within the declared enum; other entity types take the id "x".
      const std::string id = name == "Color" ? "red" : "x";
      json::value uid = json::object{{"type", type}, {"id", id}};
      json::value pair = json::array{json::string(type), json::string(id)};
      // Cases 0 and 1 give the bare uid and the pair; cases 2–3 give the `__entity` escape,
      // sometimes with an extra member beside it.
      switch (rnd(4)) {
        case 0:
          return uid;
        case 1:
          return pair;
        default: {
          json::object escaped{{"__entity", chance(0.5) ? uid : pair}};
          if (chance(0.1)) escaped[pick(kKeys)] = value(1);  // members beside the escape
          return escaped;
        }
      }
    }
    if (kind == "Extension") {
      static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kArg = {
          {{"ipaddr", "10.0.0.1"},
           {"decimal", "1.5"},
           {"datetime", "2024-01-01"},
           {"duration", "1h"}}};
      std::string arg = "x";
      // The ipaddr type is built by the function "ip". The stray name "ip" from type_json has no
      // entry in kArg, so it gets fn "ip" with the argument "x".
      std::string fn = name == "ipaddr" ? "ip" : std::string(name);
      for (const auto& [n, a] : kArg)
        if (n == name) arg = std::string(a);
      // The three encodings are: a plain string, where the schema allows the implicit form; a bare
      // {fn, arg} object; and an `__extn` escape.
      switch (rnd(3)) {
        case 0:
          return json::value(arg);
        case 1:
          return json::object{{"fn", fn}, {"arg", arg}};
        default: {
          json::object escaped{{"__extn", json::object{{"fn", fn}, {"arg", arg}}}};
          if (chance(0.1)) escaped[pick(kKeys)] = value(1);  // members beside the escape
          return escaped;
        }
      }
    }
    // A set holds 0–2 elements, each conforming to "element".
    if (kind == "Set") {
      json::array a;
      int n = rnd(3);
      for (int i = 0; i < n; ++i)
        a.push_back(conforming(t.at("element"), prefix, common, depth - 1));
      return a;
    }
    // Every other kind produced by type_json is a Record, and those always carry "attributes". As
    // in the entity shapes above, optional attributes are dropped half the time.
    json::object r;  // Record
    for (const auto& a : t.at("attributes").as_object())
      if (!(a.value().as_object().contains("required") && !a.value().at("required").as_bool() &&
            chance(0.5)))
        r[a.key()] = conforming(a.value(), prefix, common, depth - 1);
    return r;
  }

  // ---- schema documents ----

  static constexpr std::array<std::string_view, 4> kEntityNames = {"User", "Group", "Doc", "Color"};

  // At depth 0 or below, only the six leaf kinds are reachable. Higher depths add Set, Name and
  // Record. With attribute set, 30% of types get a random "required" flag.
  json::value type_json(int depth, bool attribute) {
    json::object t;
    switch (depth <= 0 ? rnd(6) : rnd(9)) {
      case 0:
        t["type"] = "String";
        break;
      case 1:
        t["type"] = "Long";
        break;
      case 2:
        t["type"] = chance(0.5) ? "Boolean" : "Bool";
        break;
      case 3:
        t["type"] = "Extension";
        // "ip" (10% of the time) is a function name, not one of the four extension type names.
        t["name"] =
            chance(0.9)
                ? pick(std::array<std::string_view, 4>{"ipaddr", "decimal", "datetime", "duration"})
                : "ip";
        break;
      case 4:
        t["type"] = "Entity";
        t["name"] = pick(kEntityNames);
        break;
      case 5:
        t["type"] = "EntityOrCommon";
        // 70% name an entity type; the rest are split between the builtin Bool and the common type
        // Name.
        t["name"] = chance(0.7) ? pick(kEntityNames) : (chance(0.5) ? "Bool" : "Name");
        break;
      case 6:
        t["type"] = "Set";
        t["element"] = type_json(depth - 1, false);
        break;
      case 7:
        t["type"] = "Name";  // a common type, declared or not
        break;
      default: {
        t["type"] = "Record";
        json::object attrs;
        int n = rnd(3);
        // Repeated keys overwrite, so a record may declare fewer attributes than n.
        for (int i = 0; i < n; ++i) attrs[pick(kKeys)] = type_json(depth - 1, true);
        t["attributes"] = std::move(attrs);
      }
    }
    if (attribute && chance(0.3)) t["required"] = chance(0.5);
    return t;
  }

  // Gives 0–3 attributes of depth-2 types, used for entity shapes and action contexts alike.
  json::value shape() {
    json::object attrs;
    int n = rnd(4);
    for (int i = 0; i < n; ++i) attrs[pick(kKeys)] = type_json(2, true);
    return json::object{{"type", "Record"}, {"attributes", std::move(attrs)}};
  }

  // Entity types are inserted in kEntityNames order, and Color is always the enum {red, green}.
  // memberOfTypes, shape and tags are each random. Actions view and edit may belong to "all", and
  // appliesTo names User principals and Doc or Group resources. A common type Name is declared 70%
  // of the time, and 10% of those refer to themselves.
  json::value schema(bool mutate) {
    json::object types;
    for (std::string_view name : kEntityNames) {
      if (name == "Color") {
        types["Color"] = json::object{{"enum", json::array{"red", "green"}}};
        continue;
      }
      json::object t;
      if (chance(0.5)) {
        json::array m;
        for (std::string_view p : kEntityNames)
          if (chance(0.4)) m.push_back(json::string(p));
        t["memberOfTypes"] = std::move(m);
      }
      if (chance(0.8)) t["shape"] = shape();
      if (chance(0.2)) t["tags"] = type_json(1, false);
      types[name] = std::move(t);
    }
    json::object actions;
    for (std::string_view a : {"view", "edit", "all"}) {
      json::object d;
      if (a != "all" && chance(0.5)) d["memberOf"] = json::array{json::object{{"id", "all"}}};
      if (chance(0.8)) {
        json::object at{{"principalTypes", json::array{"User"}},
                        {"resourceTypes", json::array{"Doc", "Group"}}};
        if (chance(0.5)) at["context"] = shape();
        d["appliesTo"] = std::move(at);
      }
      actions[a] = std::move(d);
    }
    json::object ns{{"entityTypes", std::move(types)}, {"actions", std::move(actions)}};
    if (chance(0.7))
      ns["commonTypes"] =
          json::object{{"Name", chance(0.9) ? type_json(1, false)
                                            : json::value(json::object{{"type", "Name"}})}};
    // The namespace is empty 80% of the time, "App" 10% and "App::Sub" 10%.
    std::string ns_name = chance(0.8) ? "" : (chance(0.5) ? "App" : "App::Sub");
    // Only schema-reader cases mutate, and then 70% of the time. Both callers that read the schema
    // back require an unmutated document.
    if (mutate && chance(0.7)) mutate_one(ns);
    // The document always has exactly one key, the namespace name.
    return json::object{{ns_name, std::move(ns)}};
  }

  // One random fault (or a harmless change) somewhere in a namespace definition.
  void mutate_one(json::object& ns) {
    // Exactly one of eight edits is applied. Some are faults, such as a missing section, a bad
    // type name, or an action memberOf itself or an undeclared "zzz". Others, such as annotations
    // or the name "ok_2", may be accepted.
    switch (rnd(8)) {
      case 0:
        ns.erase(chance(0.5) ? "entityTypes" : "actions");
        break;
      case 1:
        ns["annotations"] = json::object{{"doc", "x"}};
        break;
      case 2:
        ns["entityTypes"]
            .as_object()[pick(std::array<std::string_view, 4>{"if", "A::B", "Action", "ok_2"})] =
            json::object{};
        break;
      case 3:
        ns["actions"].as_object()["view"].as_object()["memberOf"] =
            json::array{json::object{{"id", chance(0.5) ? "view" : "zzz"}}};
        break;
      case 4:
        ns["actions"].as_object()["edit"].as_object()["attributes"] = json::object{};
        break;
      case 5:
        ns["entityTypes"].as_object()["User"].as_object()["shape"] =
            json::object{{"type", pick(std::array<std::string_view, 3>{"Long", "Name", "Record"})}};
        break;
      case 6:
        // This replaces the whole commonTypes object, so any earlier "Name" declaration is lost.
        ns["commonTypes"] =
            json::object{{pick(std::array<std::string_view, 3>{"Long", "User", "T"}),
                          json::object{{"type", "String"}}}};
        break;
      default:
        // This replaces Group entirely with an empty record shape that carries an
        // "additionalAttributes" flag.
        ns["entityTypes"].as_object()["Group"] =
            json::object{{"shape", json::object{{"type", "Record"},
                                                {"attributes", json::object{}},
                                                {"additionalAttributes", chance(0.5)}}}};
        break;
    }
  }

  // The single source of randomness, shared by every method above.
  std::mt19937_64 rng_;
};

}  // namespace

// A fresh generator is built per call, so the result depends on the seed alone.
boost::json::object generate_json_case(uint64_t seed) {
  return JsonGen(seed).run();
}

}  // namespace cedar::gen
