// Authorization cases whose entities are checked against a schema.
#include <boost/json/parse.hpp>

#include <random>
#include <string_view>

#include "tools/cedar_gen/generator.h"

namespace cedar::gen {
namespace {

namespace json = boost::json;

class SchemaGen {
 public:
  // Keeps only a reference to the namespace object, so that object must outlive the generator.
  // Within one build, a given seed and schema give the same case.
  SchemaGen(uint64_t seed, const json::object& ns) : rng_(seed), ns_(ns) {}

  // Builds one to four entities from the schema's entity types, then three requests over those
  // entities, then policies that name their types. Returns the policies, entities and requests
  // together in one object.
  json::object run() {
    const json::object& types = ns_.at("entityTypes").as_object();
    const json::object& actions = ns_.at("actions").as_object();
    json::array entities;
    std::vector<json::object> uids;
    // The list of uids keeps each entity's plain uid in creation order, so requests and policies
    // can pick entities by index.
    int n = 1 + rnd(4);
    for (int i = 0; i < n; ++i) {
      auto it = types.begin() + rnd(static_cast<int>(types.size()));
      // About 3% of entities get a type that is not taken from the schema. Their attributes are
      // still drawn from the shape of the type that was picked.
      std::string type = chance(0.03) ? "Robot" : std::string(it->key());
// g++ 12 at -O3 reports a false overlap inside "literal" + std::string&& (GCC bug 105651).
#if defined(__GNUC__) && !defined(__clang__)  // a g++-only warning
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
      json::object uid{{"type", type}, {"id", "e" + std::to_string(i)}};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
      json::object attrs;
      // Entity types without a shape get no declared attributes. Optional attributes are kept half
      // the time.
      if (const json::value* shape = it->value().as_object().if_contains("shape"))
        for (const auto& a : shape->at("attributes").as_object()) {
          bool required = a.value().at("required").as_bool();
          if (!required && chance(0.5)) continue;
          if (required && chance(0.05)) continue;  // a missing required attribute
          attrs[a.key()] = value(a.value().as_object());
        }
      // An attribute the shape does not declare is added to about 5% of entities.
      if (chance(0.05)) attrs["undeclared"] = "x";
      json::array parents;
      // A parent can only be the previous entity, so the first entity never has one.
      if (chance(0.03) && !uids.empty()) parents.push_back(ref(uids.back()));
      entities.push_back(json::object{
          {"uid", ref(uid)}, {"attrs", std::move(attrs)}, {"parents", std::move(parents)}});
      uids.push_back(std::move(uid));
    }
    json::array requests;
    // Principal and resource are drawn independently, so they can be the same entity.
    for (int i = 0; i < 3; ++i) {
      auto act = actions.begin() + rnd(static_cast<int>(actions.size()));
      requests.push_back(
          json::object{{"principal", ref(uids[static_cast<size_t>(rnd(n))])},
                       {"action", ref(json::object{{"type", "Action"}, {"id", act->key()}})},
                       {"resource", ref(uids[static_cast<size_t>(rnd(n))])},
                       {"context", json::object{}}});
    }
    // Policies are built from the uid list, so an is-check only names a type some entity here
    // actually has, including the odd type.
    return json::object{{"policies", policies(uids)},
                        {"entities", std::move(entities)},
                        {"requests", std::move(requests)}};
  }

 private:
  // Reduces a 64-bit draw modulo n. For example, rnd(4) maps a draw of 10 to 2.
  int rnd(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  // `uid` ({"type", "id"}) as written where an entity is meant: mostly as it is, sometimes as
  // the pair [type, id] or either under `__entity`.
  json::value ref(const json::object& uid) {
    json::array pair{uid.at("type"), uid.at("id")};
    // Cases 0, 1 and 2 each come up one time in eight. The other five values return the uid object
    // unchanged.
    switch (rnd(8)) {
      case 0:
        return pair;
      case 1:
        return json::object{{"__entity", std::move(pair)}};
      case 2:
        return json::object{{"__entity", uid}};
      default:
        return uid;
    }
  }

  json::value value(const json::object& decl) {
    std::string_view type = decl.at("type").as_string();
    // About 4% of values ignore the declared type altogether.
    if (chance(0.04)) return chance(0.5) ? json::value("text") : json::value(7);  // maybe mistyped
    if (type == "String") return json::value(chance(0.5) ? "a" : "b");
    // Long values range from 0 to 10.
    if (type == "Long") return json::value(static_cast<int64_t>(rnd(11)));
    if (type == "Boolean") return json::value(chance(0.5));
    // Any type other than String, Long and Boolean falls through to here. It becomes a set of zero
    // to two strings, with a number about 3% of the time.
    json::array a;  // Set of String
    int n = rnd(3);
    for (int i = 0; i < n; ++i)
      a.push_back(chance(0.97) ? json::value(chance(0.5) ? "a" : "b") : json::value(1));
    return a;
  }

  // Policies that read the attributes the schema declares.
  std::string policies(const std::vector<json::object>& uids) {
    static constexpr std::string_view kConds[] = {
        "principal.trust_level >= 2",
        "principal has tenant_id && principal.tenant_id == resource.tenant_id",
        "resource.risk_level < 5",
        "principal.capabilities.contains(\"a\")",
        "resource has requires_approval && !resource.requires_approval",
        "principal.authority_class == \"a\"",
        "resource.name like \"a*\"",
        "action in [Action::\"read\", Action::\"write\"]",
        "principal is Agent && resource is Tool",
        "principal.level > 3 || resource has owner",
    };
    std::string out;
    // Generates one to four policies. Each is a permit 70% of the time, narrows the principal with
    // an is-check 30% of the time, and gets one condition from the list 80% of the time.
    int n = 1 + rnd(4);
    for (int i = 0; i < n; ++i) {
      out += chance(0.7) ? "permit" : "forbid";
      const json::object& p = uids[static_cast<size_t>(rnd(static_cast<int>(uids.size())))];
      std::string scope =
          chance(0.3) ? "principal is " + std::string(p.at("type").as_string()) : "principal";
      out += " (" + scope + ", action, resource)";
      if (chance(0.8)) out += " when { " + std::string(kConds[rnd(std::size(kConds))]) + " }";
      out += ";\n";
    }
    return out;
  }

  std::mt19937_64 rng_;
  const json::object& ns_;
};

}  // namespace

boost::json::object generate_schema_case(uint64_t seed, const std::string& schema_json) {
  // boost::json::parse throws on malformed input, and at throws if the namespace key is absent.
  json::value schema = json::parse(schema_json);
  json::object c = SchemaGen(seed, schema.at("").as_object()).run();
  // The schema is moved in only after run returns, because SchemaGen holds a reference into it
  // until then.
  c["schema"] = std::move(schema);
  return c;
}

}  // namespace cedar::gen
