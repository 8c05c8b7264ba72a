// Feeds arbitrary JSON to the readers of Cedar's entity, context and request formats, with and
// without a schema. The first byte picks the reader and whether a fixed schema applies; the rest
// is the JSON text. Whatever is read must make an entity set and a request that evaluation can
// use, and every value read must come back unchanged when written as Cedar text and evaluated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_read.h"
#include "cedar/cedar.h"
#include "cedar/json/entity_json.h"
#include "cedar/json/schema.h"

namespace {

namespace bj = boost::json;

// Every kind of attribute type, so that each implicit form has a place where it applies.
constexpr std::string_view kSchema = R"({"": {
  "commonTypes": {"Addr": {"type": "Extension", "name": "ipaddr"}},
  "entityTypes": {
    "User": {"memberOfTypes": ["Group"],
      "shape": {"type": "Record", "attributes": {
        "n": {"type": "Long"}, "s": {"type": "String", "required": false},
        "b": {"type": "Boolean", "required": false},
        "g": {"type": "Entity", "name": "Group"}, "ips": {"type": "Set", "element": {"type": "Addr"}},
        "r": {"type": "Record", "attributes": {"d": {"type": "Extension", "name": "decimal"},
                                               "t": {"type": "Extension", "name": "datetime",
                                                     "required": false}}}}},
      "tags": {"type": "Extension", "name": "duration"}},
    "Group": {"memberOfTypes": ["Group"]},
    "Doc": {"shape": {"type": "Record", "attributes": {
      "owner": {"type": "EntityOrCommon", "name": "User"},
      "readers": {"type": "Set", "element": {"type": "Entity", "name": "User"}}}}},
    "Color": {"enum": ["red", "green"]}},
  "actions": {
    "view": {"appliesTo": {"principalTypes": ["User"], "resourceTypes": ["Doc"],
      "context": {"type": "Record", "attributes": {
        "who": {"type": "Entity", "name": "User", "required": false},
        "at": {"type": "Extension", "name": "datetime", "required": false},
        "from": {"type": "Addr", "required": false},
        "tags": {"type": "Set", "element": {"type": "String"}, "required": false},
        "more": {"type": "Record", "attributes": {"c": {"type": "Entity", "name": "Color"}},
                 "required": false}}}}},
    "edit": {"memberOf": [{"id": "view"}]}}}})";

// Policies that reach into whatever was read: attributes, tags, hierarchy and context.
constexpr std::string_view kPolicies = R"(
permit (principal, action, resource) when { principal in resource || resource in principal };
permit (principal, action == Action::"view", resource)
  when { context.who == principal && principal.g in resource.owner.g };
forbid (principal, action, resource)
  when { principal.ips.contains(context.from) || principal.r.d.lessThan(decimal("1.5")) };
permit (principal, action, resource)
  when { resource.hasTag("t") && resource.getTag("t") == context.more.c };
forbid (principal, action, resource) unless { context has at && context.at > datetime("2024-01-01") };
)";

[[noreturn]] void fail() {
  std::abort();
}

const cedar::Schema& schema() {
  static const cedar::Schema s = [] {
    auto r = cedar::Schema::from_json_text(kSchema);
    if (!r) fail();
    return std::move(*r);
  }();
  return s;
}

const cedar::PolicySet& policies() {
  static const cedar::PolicySet p = [] {
    auto r = cedar::parse_policy_set(kPolicies);
    if (!r) fail();
    return std::move(*r);
  }();
  return p;
}

// `v` written as Cedar text and evaluated gives `v` again. Text the parser refuses is no finding
// here (its own bounds, e.g. on nesting, are the parser fuzz target's concern).
void check_round_trip(const cedar::Value& v) {
  auto expr = cedar::parse_expression(v.to_string());
  if (!expr) return;
  cedar::Request req;
  cedar::Entities none;
  cedar::Evaluator ev(req, none);
  auto back = ev.evaluate(**expr);
  if (!back || !(*back == v)) fail();
}

void check_entities(const std::vector<cedar::Entity>& list, const cedar::Schema* sp) {
  for (const cedar::Entity& e : list) {
    check_round_trip(cedar::Value(e.uid()));
    check_round_trip(cedar::Value(e.attrs()));
    check_round_trip(cedar::Value(e.tags()));
    for (const cedar::EntityUID& p : e.parents()) check_round_trip(cedar::Value(p));
    if (sp != nullptr) (void)cedar::check_entity(e, *sp);
  }
}

// The reading of the entity list alone and the checked reading agree.
qv::Expected<cedar::Entities, std::string> read_entities(const bj::value& v,
                                                         const cedar::Schema* sp) {
  auto list = cedar::entities_from_json(v, sp);
  auto checked = cedar::entities_from_json_checked(v, sp);
  if (!list) {
    if (checked) fail();
    return checked;
  }
  check_entities(*list, sp);
  auto made = cedar::make_entities(*list, sp);
  if (made.has_value() != checked.has_value()) fail();
  if (checked && made->size() != checked->size()) fail();
  return checked;
}

void authorize(const cedar::Request& req, const cedar::Entities& entities) {
  (void)cedar::is_authorized(req, policies(), entities);
  cedar::Evaluator ev(req, entities);
  for (const auto& p : policies().policies()) (void)ev.conditions_hold(*p);
}

// {"principal", "action", "resource", "context"?, "entities"?}
void read_request(const bj::value& v, const cedar::Schema* sp) {
  const bj::object* o = v.if_object();
  if (o == nullptr) return;
  static const bj::value kNone;
  static const bj::value kEmptyObject = bj::object{};
  static const bj::value kEmptyArray = bj::array{};
  auto member = [&](const char* name, const bj::value& fallback) -> const bj::value& {
    const bj::value* m = o->if_contains(name);
    return m != nullptr ? *m : fallback;
  };
  auto p = cedar::entity_uid_from_json(member("principal", kNone));
  auto a = cedar::entity_uid_from_json(member("action", kNone));
  auto r = cedar::entity_uid_from_json(member("resource", kNone));
  if (!p || !a || !r) return;
  for (const cedar::EntityUID* u : {&*p, &*a, &*r}) check_round_trip(cedar::Value(*u));
  const bj::value& cj = member("context", kEmptyObject);
  auto ctx = sp != nullptr ? cedar::context_from_json(cj, *sp, *a) : cedar::context_from_json(cj);
  if (!ctx) return;
  check_round_trip(cedar::Value(*ctx));
  auto entities = read_entities(member("entities", kEmptyArray), sp);
  if (!entities) return;
  authorize(cedar::Request{*p, *a, *r, std::move(*ctx)}, *entities);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const cedar::Schema* sp = (pick & 1) != 0 ? &schema() : nullptr;
  auto read = qv::json::read(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  const bj::value* v = std::get_if<bj::value>(&read);
  if (v == nullptr) return 0;
  switch ((pick >> 1) % 3) {
    case 0: {
      auto entities = read_entities(*v, sp);
      if (!entities) break;
      const cedar::EntityUID some("User", "u");
      authorize(cedar::Request{some, cedar::EntityUID("Action", "view"), some, cedar::Record{}},
                *entities);
      break;
    }
    case 1: {
      const cedar::EntityUID action("Action", (pick & 8) != 0 ? "edit" : "view");
      auto ctx = sp != nullptr ? cedar::context_from_json(*v, *sp, action)
                               : cedar::context_from_json(*v);
      if (!ctx) break;
      check_round_trip(cedar::Value(*ctx));
      cedar::Entities none;
      authorize(cedar::Request{cedar::EntityUID("User", "u"), action, cedar::EntityUID("Doc", "d"),
                               std::move(*ctx)},
                none);
      break;
    }
    default:
      read_request(*v, sp);
  }
  return 0;
}
