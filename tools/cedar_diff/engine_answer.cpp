/*
 * Turns one oracle case, a JSON object, into this engine's answer in the oracle's shape, so that
 * the two can be compared as JSON values. engine_answer picks the operation from "op" and defaults
 * to authorize. authorize parses the policies, the optional schema and the entities once, then
 * decides each request in turn. The entities, context and schema operations only report whether
 * their input was accepted. schema_of serves authorize and two of the operations, and reports a
 * broken schema through an out-parameter so that a missing schema and a refused one are told
 * apart. comparable removes the oracle's "detail" members before comparison.
 */
#include "tools/cedar_diff/engine_answer.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "cedar/cedar.h"
#include "cedar/json/entity_json.h"
#include "cedar/json/schema.h"

namespace cedar::diff {
namespace bj = boost::json;

namespace {

// A std::set is already ordered and holds no duplicates, so copying it in order yields a sorted
// array. For example, policy1, policy0, policy1 gives ["policy0","policy1"]. The ordering is by
// string, so "policy10" comes before "policy2".
bj::array sorted_ids(std::set<std::string> ids) {
  bj::array a;
  for (const std::string& id : ids) a.push_back(bj::string(id));
  return a;
}

// Returns nullopt both when there is no schema and when the schema is refused; only `failed` tells
// the two apart. Callers must therefore check `failed` before treating nullopt as "no schema".
std::optional<Schema> schema_of(const bj::object& c, bool& failed) {
  failed = false;
  const bj::value* s = c.if_contains("schema");
  // A missing member and an explicit JSON null both mean no schema, not a failure.
  if (s == nullptr || s->is_null()) return std::nullopt;
  // A string member is parsed as schema text in JSON form; any other JSON value is read as an
  // already parsed schema.
  auto schema = s->is_string() ? Schema::from_json_text(s->get_string()) : Schema::from_json(*s);
  if (!schema) {
    failed = true;
    return std::nullopt;
  }
  return std::move(*schema);
}

// Returns {"bad":...} for a malformed case, {"policyParseFailure":true}, {"schemaFailure":true},
// or {"results":[...]} with exactly one entry per request, in request order. Policies are checked
// first, then the schema, and only then whether requests exist. A case with unparsable policies
// and no requests therefore answers policyParseFailure, not bad.
bj::value authorize(const bj::object& c) {
  const bj::value* text = c.if_contains("policies");
  // A missing or non-string "policies" member makes the case malformed rather than a parse
  // failure.
  if (text == nullptr || !text->is_string()) return bj::object{{"bad", "no policies"}};
  auto policies = parse_policy_set(text->get_string());
  // The oracle hands the text over as static policies, where a template is refused.
  if (!policies || !policies->templates().empty()) return bj::object{{"policyParseFailure", true}};
  // A refused schema ends the whole case before any entity or request is read.
  bool schema_failed = false;
  std::optional<Schema> schema = schema_of(c, schema_failed);
  if (schema_failed) return bj::object{{"schemaFailure", true}};
  // A null pointer here means that entities and contexts are read without schema checks.
  const Schema* sp = schema ? &*schema : nullptr;
  // A missing "entities" member is read as an empty list. The value is static so that the
  // reference passed below stays valid.
  static const bj::value kNoEntities = bj::array{};
  const bj::value* ents = c.if_contains("entities");
  // A refusal here does not end the case. It is remembered and turns every request into a failure
  // below, matching the oracle's per-request answers.
  auto entities = entities_from_json_checked(ents != nullptr ? *ents : kNoEntities, sp);
  bj::array results;
  const bj::value* reqs = c.if_contains("requests");
  // Checked only after policies, schema and entities, so a bad earlier part takes precedence over
  // a missing request list.
  if (reqs == nullptr || !reqs->is_array()) return bj::object{{"bad", "no requests"}};
  // Each request yields exactly one result even when it fails, so result positions line up with
  // request positions.
  for (const bj::value& rv : reqs->get_array()) {
    const bj::object* r = rv.if_object();
    // A refused entity list or a non-object request gives a failure entry. For example, three
    // requests with a cyclic entity hierarchy give three {"failure":true} entries.
    if (!entities || r == nullptr) {
      results.push_back(bj::object{{"failure", true}});
      continue;
    }
    // A missing member is passed as JSON null instead of being skipped, so the same UID reader
    // decides whether the request is refused.
    auto p = entity_uid_from_json(r->contains("principal") ? r->at("principal") : bj::value());
    auto a = entity_uid_from_json(r->contains("action") ? r->at("action") : bj::value());
    auto s = entity_uid_from_json(r->contains("resource") ? r->at("resource") : bj::value());
    // A missing context is read as an empty record. The value is static so that the reference `cj`
    // stays valid.
    static const bj::value kEmpty = bj::object{};
    const bj::value& cj = r->contains("context") ? r->at("context") : kEmpty;
    // Any unreadable principal, action or resource fails this request alone; later requests are
    // still decided.
    if (!p || !a || !s) {
      results.push_back(bj::object{{"failure", true}});
      continue;
    }
    // With a schema the action must be declared, and the context is read against it.
    auto ctx = sp != nullptr ? context_from_json(cj, *sp, *a) : context_from_json(cj);
    // A context the reader refuses, including one for an action the schema does not declare, fails
    // only this request.
    if (!ctx) {
      results.push_back(bj::object{{"failure", true}});
      continue;
    }
    // The context is moved into the request because it is not used again.
    Request req{*p, *a, *s, std::move(*ctx)};
    Response resp = is_authorized(req, *policies, *entities);
    // Sets drop duplicates, and errors are recorded by policy id only. Two errors from one policy
    // therefore yield a single entry.
    std::set<std::string> reason, errors;
    for (const PolicyId& id : resp.determining) reason.insert(id.to_string());
    for (const PolicyError& e : resp.errors) errors.insert(e.policy.to_string());
    // Any decision other than kAllow is written as "deny".
    results.push_back(bj::object{{"decision", resp.decision == Decision::kAllow ? "allow" : "deny"},
                                 {"reason", sorted_ids(std::move(reason))},
                                 {"errors", sorted_ids(std::move(errors))}});
  }
  return bj::object{{"results", std::move(results)}};
}

}  // namespace

// A missing or non-string "op" means authorize; an unknown operation string answers
// {"bad":"unknown op"}.
bj::value engine_answer(const bj::object& c) {
  const bj::value* op = c.if_contains("op");
  std::string_view kind =
      op != nullptr && op->is_string() ? std::string_view(op->get_string()) : "authorize";
  if (kind == "authorize") return authorize(c);
  // With no schema member, entities are checked without a schema. A refused schema or a missing
  // "entities" member answers ok false.
  if (kind == "entities") {
    bool schema_failed = false;
    std::optional<Schema> schema = schema_of(c, schema_failed);
    if (schema_failed) return bj::object{{"ok", false}};
    const bj::value* ents = c.if_contains("entities");
    if (ents == nullptr) return bj::object{{"ok", false}};
    return bj::object{
        {"ok", entities_from_json_checked(*ents, schema ? &*schema : nullptr).has_value()}};
  }
  // The context is read without any schema, and a missing "context" member answers ok false.
  if (kind == "context") {
    const bj::value* ctx = c.if_contains("context");
    return bj::object{{"ok", ctx != nullptr && context_from_json(*ctx).has_value()}};
  }
  // ok needs the member to be present and not refused. A present null counts as accepted:
  // {"op":"schema","schema":null} gets nullopt with failed false, and contains() is true, so it
  // answers ok true.
  if (kind == "schema") {
    bool schema_failed = false;
    // The parsed schema is discarded; only the failure flag matters.
    schema_of(c, schema_failed);
    return bj::object{{"ok", !schema_failed && c.contains("schema")}};
  }
  return bj::object{{"bad", "unknown op"}};
}

// Takes the answer by value and edits the copy. A non-object, such as the null that ask_oracle
// stores for an unparsable line, comes back unchanged. Only "detail" is removed, so every other
// member must still match exactly.
bj::value comparable(bj::value a) {
  if (bj::object* o = a.if_object()) {
    o->erase("detail");
    if (bj::value* rs = o->if_contains("results"))
      if (bj::array* arr = rs->if_array())
        for (bj::value& r : *arr)
          if (bj::object* ro = r.if_object()) ro->erase("detail");
  }
  return a;
}

}  // namespace cedar::diff
