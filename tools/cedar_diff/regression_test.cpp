// Every disagreement the differential test found, as a case with the official engine's answer
// recorded, so that it is checked without node. Add each new one here.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <ostream>
#include <string>

#include "tools/cedar_diff/engine_answer.h"

namespace cedar::diff {
namespace {

// One recorded disagreement. All three members point to string literals, so the table below can be
// a constant array that is copied into each test parameter without allocation.
struct Regression {
  // Becomes the last part of the test's name through the naming lambda at the bottom. It must
  // therefore be unique within the table and use only letters, digits and underscores, as
  // googletest requires of parameter names.
  const char* name;
  // A complete oracle case object. It is parsed with the throwing boost::json::parse and then
  // as_object. Invalid JSON or a non-object therefore fails the test with an exception, unlike
  // cedar_answer, which prints a "bad" answer and goes on.
  const char* case_line;  // one line for tools/cedar_oracle/oracle.js
  // Compared directly with engine_answer's output without passing through comparable. A "detail"
  // member left in the recorded answer would therefore make the case fail.
  const char* official;   // its answer
};

// googletest finds this by argument-dependent lookup in the same namespace and prints only the
// case name in failure messages. Without it, the parameter would be shown as raw bytes, since the
// struct has no stream operator.
void PrintTo(const Regression& r, std::ostream* os) {
  *os << r.name;
}

// Holds no state and needs no node: each test runs engine_answer on one recorded case in the same
// process.
class CedarRegressionTest : public ::testing::TestWithParam<Regression> {};

// A case passes only if the whole answer matches. This includes the failure kind, such as
// policyParseFailure for a template among static policies, which engine_answer reports when
// parse_policy_set yields any template.
TEST_P(CedarRegressionTest, AnswersLikeTheOfficialEngine) {
  // The reference stays valid for the whole test because googletest keeps the parameter alive
  // while it runs.
  const Regression& r = GetParam();
  // The answer goes through the same engine_answer path the differential test uses, so a case that
  // passes here agrees with what that test would now report.
  boost::json::value ours = engine_answer(boost::json::parse(r.case_line).as_object());
  // boost::json objects compare equal regardless of member order, but arrays compare element by
  // element in order. The "reason" and "errors" arrays in a recorded answer must therefore be
  // written in sorted order, as sorted_ids produces them; for example, ["policy0","policy1"],
  // never ["policy1","policy0"].
  EXPECT_EQ(ours, boost::json::parse(r.official)) << "ours: " << boost::json::serialize(ours);
}

// Cases cover policy text (carriage returns, trailing commas, unicode escapes, escaped stars in
// like patterns, a template among static policies), entity hierarchies (cycles, an entity as its
// own parent, a duplicated entity), the __entity, __extn and __expr members in contexts,
// attributes and UIDs, schema-checked entities and contexts, entity UIDs written as two-element
// arrays, actions whose parents are not actions, and datetimes past year 9999. A {"failure":true}
// for every request usually comes from an entity list refused at the entities step in authorize.
const Regression kRegressions[] = {
    {"raw_carriage_return_in_string",
     R"({"policies": "permit (principal, action, resource) when { \"a\rb\" == \"x\" };", "entities": [], "requests": [{"principal": {"type": "U", "id": "a"}, "action": {"type": "Action", "id": "r"}, "resource": {"type": "R", "id": "r"}, "context": {}}]})",
     R"({"policyParseFailure":true})"},
    {"trailing_comma_after_resource",
     R"({"policies": "permit (principal, action, resource,);\npermit (principal, action, resource, ) when { true };", "entities": [], "requests": [{"principal": {"type": "U", "id": "a"}, "action": {"type": "Action", "id": "\u0006ll"}, "resource": {"type": "R", "id": "r"}, "context": {}}]})",
     R"({"results":[{"decision":"allow","reason":["policy0","policy1"],"errors":[]}]})"},
    {"doubled_trailing_comma",
     R"({"policies": "permit (principal, action, resource,,);", "entities": [], "requests": [{"principal": {"type": "U", "id": "a"}, "action": {"type": "Action", "id": "\u0006ll"}, "resource": {"type": "R", "id": "r"}, "context": {}}]})",
     R"({"policyParseFailure":true})"},
    {"comma_without_resource",
     R"({"policies": "permit (principal, action,);", "entities": [], "requests": [{"principal": {"type": "U", "id": "a"}, "action": {"type": "Action", "id": "\u0006ll"}, "resource": {"type": "R", "id": "r"}, "context": {}}]})",
     R"({"policyParseFailure":true})"},
    {"trailing_comma_in_record",
     R"({"policies": "permit (principal, action, resource) when { {a: 1,}.a == 1 };", "entities": [], "requests": [{"principal": {"type": "U", "id": "a"}, "action": {"type": "Action", "id": "\u0006ll"}, "resource": {"type": "R", "id": "r"}, "context": {}}]})",
     R"({"results":[{"decision":"allow","reason":["policy0"],"errors":[]}]})"},
    {"trailing_comma_in_set",
     R"({"policies": "permit (principal, action, resource) when { [1,].contains(1) };", "entities": [], "requests": [{"principal": {"type": "U", "id": "a"}, "action": {"type": "Action", "id": "\u0006ll"}, "resource": {"type": "R", "id": "r"}, "context": {}}]})",
     R"({"results":[{"decision":"allow","reason":["policy0"],"errors":[]}]})"},
    {"trailing_comma_in_call",
     R"({"policies": "permit (principal, action, resource) when { ip(\"1.2.3.4\",).isIpv4() };", "entities": [], "requests": [{"principal": {"type": "U", "id": "a"}, "action": {"type": "Action", "id": "\u0006ll"}, "resource": {"type": "R", "id": "r"}, "context": {}}]})",
     R"({"results":[{"decision":"allow","reason":["policy0"],"errors":[]}]})"},
    {"trailing_comma_in_method",
     R"({"policies": "permit (principal, action, resource) when { [1].contains(1,) };", "entities": [], "requests": [{"principal": {"type": "U", "id": "a"}, "action": {"type": "Action", "id": "\u0006ll"}, "resource": {"type": "R", "id": "r"}, "context": {}}]})",
     R"({"results":[{"decision":"allow","reason":["policy0"],"errors":[]}]})"},
    {"unicode_escape_underscores",
     R"({"policies": "permit (principal, action == Action::\"\\u{6_}ll\", resource);\npermit (principal, action == Action::\"\\u{0_0_6}ll\", resource);", "entities": [], "requests": [{"principal": {"type": "U", "id": "a"}, "action": {"type": "Action", "id": "\u0006ll"}, "resource": {"type": "R", "id": "r"}, "context": {}}]})",
     R"({"results":[{"decision":"allow","reason":["policy0","policy1"],"errors":[]}]})"},
    {"unicode_escape_leading_underscore",
     R"({"policies": "permit (principal, action == Action::\"\\u{_6}ll\", resource);", "entities": [], "requests": [{"principal": {"type": "U", "id": "a"}, "action": {"type": "Action", "id": "\u0006ll"}, "resource": {"type": "R", "id": "r"}, "context": {}}]})",
     R"({"policyParseFailure":true})"},
    {"unicode_escape_seven_digits",
     R"({"policies": "permit (principal, action == Action::\"\\u{0000006}ll\", resource);", "entities": [], "requests": [{"principal": {"type": "U", "id": "a"}, "action": {"type": "Action", "id": "\u0006ll"}, "resource": {"type": "R", "id": "r"}, "context": {}}]})",
     R"({"policyParseFailure":true})"},
    {"unicode_escape_in_pattern",
     R"({"policies": "permit (principal, action, resource) when { \"\\u{6_}ll\" like \"\\u{6}*\" };", "entities": [], "requests": [{"principal": {"type": "U", "id": "a"}, "action": {"type": "Action", "id": "\u0006ll"}, "resource": {"type": "R", "id": "r"}, "context": {}}]})",
     R"({"results":[{"decision":"allow","reason":["policy0"],"errors":[]}]})"},
    {"escaped_star_in_pattern",
     R"({"policies": "permit (principal, action, resource);\nforbid (principal, action, resource) when { \"axxb\" like \"a\\u{2a}b\" };\nforbid (principal, action, resource) when { \"axxb\" like \"a\\x2ab\" };\nforbid (principal, action, resource) when { \"xyz\" like \"\\u{2a}\" };\nforbid (principal, action, resource) when { \"axxb\" like \"a\\*b\" };\nforbid (principal, action, resource) when { \"\\\\x\" like \"\\u{5c}*\" };", "entities": [], "requests": [{"principal": {"type": "U", "id": "a"}, "action": {"type": "Action", "id": "r"}, "resource": {"type": "R", "id": "r"}, "context": {}}]})",
     R"({"results":[{"decision":"deny","reason":["policy1","policy2","policy3","policy5"],"errors":[]}]})"},
    {"hierarchy_cycle",
     R"({"policies": "permit (principal, action, resource);", "entities": [{"uid": {"type": "A::B", "id": "a"}, "attrs": {}, "parents": [{"type": "A::B", "id": "b"}]}, {"uid": {"type": "A::B", "id": "b"}, "attrs": {}, "parents": [{"type": "A::B", "id": "a"}]}], "requests": [{"principal": {"type": "U", "id": "a"}, "action": {"type": "Action", "id": "\u0006ll"}, "resource": {"type": "R", "id": "r"}, "context": {}}]})",
     R"({"results":[{"failure":true}]})"},
    {"own_parent",
     R"({"policies": "permit (principal, action, resource);", "entities": [{"uid": {"type": "U", "id": "a"}, "attrs": {}, "parents": [{"type": "U", "id": "a"}]}], "requests": [{"principal": {"type": "U", "id": "a"}, "action": {"type": "Action", "id": "\u0006ll"}, "resource": {"type": "R", "id": "r"}, "context": {}}]})",
     R"({"results":[{"failure":true}]})"},
    {"same_entity_twice",
     R"({"policies": "permit (principal in G::\"g\", action, resource);", "entities": [{"uid": {"type": "U", "id": "a"}, "attrs": {"n": 1}, "parents": [{"type": "G", "id": "g"}]}, {"uid": {"type": "U", "id": "a"}, "attrs": {"n": 1}, "parents": [{"type": "G", "id": "g"}]}], "requests": [{"principal": {"type": "U", "id": "a"}, "action": {"type": "Action", "id": "\u0006ll"}, "resource": {"type": "R", "id": "r"}, "context": {}}]})",
     R"({"results":[{"decision":"allow","reason":["policy0"],"errors":[]}]})"},
    {"context_that_is_an_escape",
     R"({"policies": "permit (principal, action, resource);", "entities": [], "requests": [{"principal": {"type": "U", "id": "a"}, "action": {"type": "Action", "id": "\u0006ll"}, "resource": {"type": "R", "id": "r"}, "context": {"__entity": {"type": "U", "id": "x"}}}]})",
     R"({"results":[{"failure":true}]})"},
    {"expr_member_that_is_not_text",
     R"({"policies": "permit (principal, action, resource) when { context.a has \"__expr\" };", "entities": [], "requests": [{"principal": {"type": "U", "id": "a"}, "action": {"type": "Action", "id": "\u0006ll"}, "resource": {"type": "R", "id": "r"}, "context": {"a": {"__expr": 7}}}]})",
     R"({"results":[{"decision":"allow","reason":["policy0"],"errors":[]}]})"},
    {"single_member_escapes",
     R"({"policies": "permit (principal, action, resource) when { context.a == U::\"x\" };\npermit (principal, action, resource) when { context.b has \"__entity\" };\npermit (principal, action, resource) when { context.c == false };", "entities": [], "requests": [{"principal": {"type": "U", "id": "a"}, "action": {"type": "Action", "id": "\u0006ll"}, "resource": {"type": "R", "id": "r"}, "context": {"a": {"__entity": {"type": "U", "id": "x", "z": 1}}, "b": {"__entity": {"type": "U", "id": "x"}, "q": 1}, "c": {"__extn": {"fn": "lessThan", "args": [{"__extn": {"fn": "decimal", "arg": "2.0"}}, {"__extn": {"fn": "decimal", "arg": "1.0"}}]}}}}]})",
     R"({"results":[{"decision":"allow","reason":["policy0","policy1","policy2"],"errors":[]}]})"},
    {"template_among_static_policies",
     R"({"policies":"permit(principal == ?principal, action, resource);\npermit(principal, action, resource);","entities":[],"requests":[{"principal":{"type":"U","id":"a"},"action":{"type":"Action","id":"x"},"resource":{"type":"R","id":"r"},"context":{}}]})",
     R"({"policyParseFailure":true})"},
    {"schema_record_member_named_expr",
     R"({"op": "entities", "schema": {"": {"entityTypes": {"User": {"shape": {"type": "Record", "attributes": {"a": {"type": "Record", "attributes": {"__expr": {"type": "String"}}}}}}}, "actions": {}}}, "entities": [{"uid": {"type": "User", "id": "u"}, "attrs": {"a": {"__expr": "x"}}, "parents": []}]})",
     R"({"ok":true})"},
    {"schema_record_member_named_entity",
     R"({"op": "entities", "schema": {"": {"entityTypes": {"User": {"shape": {"type": "Record", "attributes": {"r": {"type": "Record", "attributes": {"__entity": {"type": "Entity", "name": "User"}}}}}}}, "actions": {}}}, "entities": [{"uid": {"type": "User", "id": "u"}, "attrs": {"r": {"__entity": {"type": "User", "id": "x"}}}, "parents": []}]})", R"({"ok":true})"},
    {"schema_record_member_named_entity_holding_record",
     R"({"op": "entities", "schema": {"": {"entityTypes": {"User": {"shape": {"type": "Record", "attributes": {"r": {"type": "Record", "attributes": {"__entity": {"type": "Record", "attributes": {"type": {"type": "String"}, "id": {"type": "String"}}}}}}}}}, "actions": {}}}, "entities": [{"uid": {"type": "User", "id": "u"}, "attrs": {"r": {"__entity": {"type": "User", "id": "x"}}}, "parents": []}]})",
     R"({"ok":true})"},
    {"schema_record_member_named_extn",
     R"({"op": "entities", "schema": {"": {"entityTypes": {"User": {"shape": {"type": "Record", "attributes": {"r": {"type": "Record", "attributes": {"__extn": {"type": "Record", "attributes": {"fn": {"type": "String"}, "arg": {"type": "String"}}}}}}}}}, "actions": {}}}, "entities": [{"uid": {"type": "User", "id": "u"}, "attrs": {"r": {"__extn": {"fn": "ip", "arg": "1.2.3.4"}}}, "parents": []}]})",
     R"({"ok":true})"},
    {"schema_record_given_an_escape",
     R"({"op": "entities", "schema": {"": {"entityTypes": {"User": {"shape": {"type": "Record", "attributes": {"r": {"type": "Record", "attributes": {}}}}}}, "actions": {}}}, "entities": [{"uid": {"type": "User", "id": "u"}, "attrs": {"r": {"__extn": {"fn": "ip", "arg": "1.2.3.4"}}}, "parents": []}]})",
     R"({"ok":false})"},
    {"schema_context_scalar_leaf_not_checked",
     R"({"policies":"permit(principal, action, resource);","schema":{"":{"entityTypes":{"User":{},"Doc":{}},"actions":{"view":{"appliesTo":{"principalTypes":["User"],"resourceTypes":["Doc"],"context":{"type":"Record","attributes":{"n":{"type":"Long","required":false},"b":{"type":"Boolean","required":false},"s":{"type":"String","required":false},"who":{"type":"Entity","name":"User","required":false},"ip":{"type":"Extension","name":"ipaddr","required":false},"set":{"type":"Set","element":{"type":"Long"},"required":false},"r":{"type":"Record","required":false,"attributes":{"x":{"type":"Long"}}}}}}}}}},"entities":[],"requests":[{"principal":{"type":"User","id":"u"},"action":{"type":"Action","id":"view"},"resource":{"type":"Doc","id":"d"},"context":{"n":"x"}}]})", R"({"results":[{"decision":"allow","reason":["policy0"],"errors":[]}]})"},
    {"schema_context_entity_of_other_type",
     R"({"policies":"permit(principal, action, resource);","schema":{"":{"entityTypes":{"User":{},"Doc":{}},"actions":{"view":{"appliesTo":{"principalTypes":["User"],"resourceTypes":["Doc"],"context":{"type":"Record","attributes":{"n":{"type":"Long","required":false},"b":{"type":"Boolean","required":false},"s":{"type":"String","required":false},"who":{"type":"Entity","name":"User","required":false},"ip":{"type":"Extension","name":"ipaddr","required":false},"set":{"type":"Set","element":{"type":"Long"},"required":false},"r":{"type":"Record","required":false,"attributes":{"x":{"type":"Long"}}}}}}}}}},"entities":[],"requests":[{"principal":{"type":"User","id":"u"},"action":{"type":"Action","id":"view"},"resource":{"type":"Doc","id":"d"},"context":{"who":{"type":"Doc","id":"d"}}}]})",
     R"({"results":[{"decision":"allow","reason":["policy0"],"errors":[]}]})"},
    {"schema_context_extension_of_other_type",
     R"({"policies":"permit(principal, action, resource);","schema":{"":{"entityTypes":{"User":{},"Doc":{}},"actions":{"view":{"appliesTo":{"principalTypes":["User"],"resourceTypes":["Doc"],"context":{"type":"Record","attributes":{"n":{"type":"Long","required":false},"b":{"type":"Boolean","required":false},"s":{"type":"String","required":false},"who":{"type":"Entity","name":"User","required":false},"ip":{"type":"Extension","name":"ipaddr","required":false},"set":{"type":"Set","element":{"type":"Long"},"required":false},"r":{"type":"Record","required":false,"attributes":{"x":{"type":"Long"}}}}}}}}}},"entities":[],"requests":[{"principal":{"type":"User","id":"u"},"action":{"type":"Action","id":"view"},"resource":{"type":"Doc","id":"d"},"context":{"ip":{"__extn":{"fn":"decimal","arg":"1.0"}}}}]})",
     R"({"results":[{"decision":"allow","reason":["policy0"],"errors":[]}]})"},
    {"schema_context_set_elements_not_checked",
     R"({"policies":"permit(principal, action, resource);","schema":{"":{"entityTypes":{"User":{},"Doc":{}},"actions":{"view":{"appliesTo":{"principalTypes":["User"],"resourceTypes":["Doc"],"context":{"type":"Record","attributes":{"n":{"type":"Long","required":false},"b":{"type":"Boolean","required":false},"s":{"type":"String","required":false},"who":{"type":"Entity","name":"User","required":false},"ip":{"type":"Extension","name":"ipaddr","required":false},"set":{"type":"Set","element":{"type":"Long"},"required":false},"r":{"type":"Record","required":false,"attributes":{"x":{"type":"Long"}}}}}}}}}},"entities":[],"requests":[{"principal":{"type":"User","id":"u"},"action":{"type":"Action","id":"view"},"resource":{"type":"Doc","id":"d"},"context":{"set":["x"]}}]})",
     R"({"results":[{"decision":"allow","reason":["policy0"],"errors":[]}]})"},
    {"schema_context_set_expected",
     R"({"policies":"permit(principal, action, resource);","schema":{"":{"entityTypes":{"User":{},"Doc":{}},"actions":{"view":{"appliesTo":{"principalTypes":["User"],"resourceTypes":["Doc"],"context":{"type":"Record","attributes":{"n":{"type":"Long","required":false},"b":{"type":"Boolean","required":false},"s":{"type":"String","required":false},"who":{"type":"Entity","name":"User","required":false},"ip":{"type":"Extension","name":"ipaddr","required":false},"set":{"type":"Set","element":{"type":"Long"},"required":false},"r":{"type":"Record","required":false,"attributes":{"x":{"type":"Long"}}}}}}}}}},"entities":[],"requests":[{"principal":{"type":"User","id":"u"},"action":{"type":"Action","id":"view"},"resource":{"type":"Doc","id":"d"},"context":{"set":"x"}}]})",
     R"({"results":[{"failure":true}]})"},
    {"schema_context_extension_argument_not_text",
     R"({"policies":"permit(principal, action, resource);","schema":{"":{"entityTypes":{"User":{},"Doc":{}},"actions":{"view":{"appliesTo":{"principalTypes":["User"],"resourceTypes":["Doc"],"context":{"type":"Record","attributes":{"n":{"type":"Long","required":false},"b":{"type":"Boolean","required":false},"s":{"type":"String","required":false},"who":{"type":"Entity","name":"User","required":false},"ip":{"type":"Extension","name":"ipaddr","required":false},"set":{"type":"Set","element":{"type":"Long"},"required":false},"r":{"type":"Record","required":false,"attributes":{"x":{"type":"Long"}}}}}}}}}},"entities":[],"requests":[{"principal":{"type":"User","id":"u"},"action":{"type":"Action","id":"view"},"resource":{"type":"Doc","id":"d"},"context":{"ip":7}}]})", R"({"results":[{"failure":true}]})"},
    {"schema_context_entity_expected",
     R"({"policies":"permit(principal, action, resource);","schema":{"":{"entityTypes":{"User":{},"Doc":{}},"actions":{"view":{"appliesTo":{"principalTypes":["User"],"resourceTypes":["Doc"],"context":{"type":"Record","attributes":{"n":{"type":"Long","required":false},"b":{"type":"Boolean","required":false},"s":{"type":"String","required":false},"who":{"type":"Entity","name":"User","required":false},"ip":{"type":"Extension","name":"ipaddr","required":false},"set":{"type":"Set","element":{"type":"Long"},"required":false},"r":{"type":"Record","required":false,"attributes":{"x":{"type":"Long"}}}}}}}}}},"entities":[],"requests":[{"principal":{"type":"User","id":"u"},"action":{"type":"Action","id":"view"},"resource":{"type":"Doc","id":"d"},"context":{"who":"User::\"u\""}}]})",
     R"({"results":[{"failure":true}]})"},
    {"schema_context_undeclared_action",
     R"({"policies":"permit(principal, action, resource) when { context.src.isLoopback() };\npermit(principal, action, resource) when { context has who && context.who == User::\"u\" };","schema":{"":{"entityTypes":{"User":{},"Doc":{}},"actions":{"view":{"appliesTo":{"principalTypes":["User"],"resourceTypes":["Doc"],"context":{"type":"Record","attributes":{"src":{"type":"Extension","name":"ipaddr"},"n":{"type":"Long","required":false},"who":{"type":"Entity","name":"User","required":false},"r":{"type":"Record","required":false,"attributes":{"x":{"type":"Long"}}}}}}},"other":{"appliesTo":{"principalTypes":["User"],"resourceTypes":["Doc"]}}}}},"entities":[],"requests":[{"principal":{"type":"User","id":"u"},"action":{"type":"Action","id":"undeclared"},"resource":{"type":"Doc","id":"d"},"context":{"src":"127.0.0.1"}}]})",
     R"({"results":[{"failure":true}]})"},
    {"schema_context_missing_nested_attribute",
     R"({"policies":"permit(principal, action, resource) when { context.src.isLoopback() };\npermit(principal, action, resource) when { context has who && context.who == User::\"u\" };","schema":{"":{"entityTypes":{"User":{},"Doc":{}},"actions":{"view":{"appliesTo":{"principalTypes":["User"],"resourceTypes":["Doc"],"context":{"type":"Record","attributes":{"src":{"type":"Extension","name":"ipaddr"},"n":{"type":"Long","required":false},"who":{"type":"Entity","name":"User","required":false},"r":{"type":"Record","required":false,"attributes":{"x":{"type":"Long"}}}}}}},"other":{"appliesTo":{"principalTypes":["User"],"resourceTypes":["Doc"]}}}}},"entities":[],"requests":[{"principal":{"type":"User","id":"u"},"action":{"type":"Action","id":"view"},"resource":{"type":"Doc","id":"d"},"context":{"src":"127.0.0.1","r":{}}}]})",
     R"({"results":[{"failure":true}]})"},
    {"schema_context_entity_escape_beside_other_members",
     R"({"policies":"permit(principal, action, resource) when { context has who && context.who == User::\"a\" };\npermit(principal, action, resource) when { context has who && context.who == User::\"b\" };\npermit(principal, action, resource) when { context has ip && context.ip == ip(\"1.2.3.4\") };\npermit(principal, action, resource) when { context has ip && context.ip == ip(\"5.6.7.8\") };","schema":{"":{"entityTypes":{"User":{},"Doc":{}},"actions":{"view":{"appliesTo":{"principalTypes":["User"],"resourceTypes":["Doc"],"context":{"type":"Record","attributes":{"who":{"type":"Entity","name":"User","required":false},"ip":{"type":"Extension","name":"ipaddr","required":false}}}}}}}},"entities":[],"requests":[{"principal":{"type":"User","id":"u"},"action":{"type":"Action","id":"view"},"resource":{"type":"Doc","id":"d"},"context":{"who":{"__entity":{"type":"User","id":"a"},"type":"User","id":"b"}}}]})", R"({"results":[{"decision":"allow","reason":["policy0"],"errors":[]}]})"},
    {"schema_context_extension_escape_beside_other_members",
     R"({"policies":"permit(principal, action, resource) when { context has who && context.who == User::\"a\" };\npermit(principal, action, resource) when { context has who && context.who == User::\"b\" };\npermit(principal, action, resource) when { context has ip && context.ip == ip(\"1.2.3.4\") };\npermit(principal, action, resource) when { context has ip && context.ip == ip(\"5.6.7.8\") };","schema":{"":{"entityTypes":{"User":{},"Doc":{}},"actions":{"view":{"appliesTo":{"principalTypes":["User"],"resourceTypes":["Doc"],"context":{"type":"Record","attributes":{"who":{"type":"Entity","name":"User","required":false},"ip":{"type":"Extension","name":"ipaddr","required":false}}}}}}}},"entities":[],"requests":[{"principal":{"type":"User","id":"u"},"action":{"type":"Action","id":"view"},"resource":{"type":"Doc","id":"d"},"context":{"ip":{"__extn":{"fn":"ip","arg":"1.2.3.4"},"fn":"ip","arg":"5.6.7.8"}}}]})", R"({"results":[{"decision":"allow","reason":["policy2"],"errors":[]}]})"},
    {"schema_context_expr_member_where_entity_expected",
     R"({"policies":"permit(principal, action, resource) when { context has who && context.who == User::\"a\" };\npermit(principal, action, resource) when { context has who && context.who == User::\"b\" };\npermit(principal, action, resource) when { context has ip && context.ip == ip(\"1.2.3.4\") };\npermit(principal, action, resource) when { context has ip && context.ip == ip(\"5.6.7.8\") };","schema":{"":{"entityTypes":{"User":{},"Doc":{}},"actions":{"view":{"appliesTo":{"principalTypes":["User"],"resourceTypes":["Doc"],"context":{"type":"Record","attributes":{"who":{"type":"Entity","name":"User","required":false},"ip":{"type":"Extension","name":"ipaddr","required":false}}}}}}}},"entities":[],"requests":[{"principal":{"type":"User","id":"u"},"action":{"type":"Action","id":"view"},"resource":{"type":"Doc","id":"d"},"context":{"who":{"__entity":{"type":"User","id":"a"},"__expr":"x"}}}]})",
     R"({"results":[{"failure":true}]})"},
    {"schema_entity_attribute_escape_beside_other_members",
     R"({"op":"entities","schema":{"":{"entityTypes":{"User":{"shape":{"type":"Record","attributes":{"who":{"type":"Entity","name":"User","required":false},"ip":{"type":"Extension","name":"ipaddr","required":false}}}}},"actions":{}}},"entities":[{"uid":{"type":"User","id":"u"},"attrs":{"who":{"__entity":{"type":"User","id":"a"},"x":1}},"parents":[]}]})",
     R"({"ok":true})"},
    {"schema_entity_attribute_not_an_entity",
     R"({"op":"entities","schema":{"":{"entityTypes":{"User":{"shape":{"type":"Record","attributes":{"who":{"type":"Entity","name":"User","required":false},"ip":{"type":"Extension","name":"ipaddr","required":false}}}}},"actions":{}}},"entities":[{"uid":{"type":"User","id":"u"},"attrs":{"who":{"x":1}},"parents":[]}]})",
     R"({"ok":false})"},
    {"schema_entity_attribute_record_for_extension",
     R"({"op":"entities","schema":{"":{"entityTypes":{"User":{"shape":{"type":"Record","attributes":{"who":{"type":"Entity","name":"User","required":false},"ip":{"type":"Extension","name":"ipaddr","required":false}}}}},"actions":{}}},"entities":[{"uid":{"type":"User","id":"u"},"attrs":{"ip":{"x":1}},"parents":[]}]})",
     R"({"ok":false})"},
    {"schema_entity_attribute_expr_member_not_text",
     R"({"op":"entities","schema":{"":{"entityTypes":{"User":{"shape":{"type":"Record","attributes":{"who":{"type":"Entity","name":"User","required":false},"ip":{"type":"Extension","name":"ipaddr","required":false}}}}},"actions":{}}},"entities":[{"uid":{"type":"User","id":"u"},"attrs":{"ip":{"__extn":{"fn":"ip","arg":"1.2.3.4"},"__expr":7}},"parents":[]}]})",
     R"({"ok":true})"},
    {"schema_context_entity_as_pair",
     R"({"policies":"permit (principal, action, resource) when { context has who && context.who == User::\"a\" };\npermit (principal, action, resource) when { context has ws && context.ws.contains(User::\"b\") };","schema":{"":{"entityTypes":{"User":{"memberOfTypes":["Group"],"shape":{"type":"Record","attributes":{"boss":{"type":"Entity","name":"User","required":false}}},"tags":{"type":"Entity","name":"User"}},"Group":{}},"actions":{"view":{"appliesTo":{"principalTypes":["User"],"resourceTypes":["Group"],"context":{"type":"Record","attributes":{"who":{"type":"Entity","name":"User","required":false},"ws":{"type":"Set","element":{"type":"Entity","name":"User"},"required":false}}}}}}}},"entities":[],"requests":[{"principal":{"type":"User","id":"u"},"action":{"type":"Action","id":"view"},"resource":{"type":"Group","id":"g"},"context":{"who":["User","a"]}},{"principal":{"type":"User","id":"u"},"action":{"type":"Action","id":"view"},"resource":{"type":"Group","id":"g"},"context":{"who":{"__entity":["User","a"]},"ws":[["User","b"]]}},{"principal":{"type":"User","id":"u"},"action":{"type":"Action","id":"view"},"resource":{"type":"Group","id":"g"},"context":{"who":["User","a","b"]}},{"principal":{"type":"User","id":"u"},"action":{"type":"Action","id":"view"},"resource":{"type":"Group","id":"g"},"context":{"who":[1,"a"]}}]})",
     R"({"results":[{"decision":"allow","reason":["policy0"],"errors":[]},{"decision":"allow","reason":["policy0","policy1"],"errors":[]},{"failure":true},{"failure":true}]})"},
    {"entity_pairs_for_uid_parents_attributes_tags",
     R"({"op":"entities","schema":{"":{"entityTypes":{"User":{"memberOfTypes":["Group"],"shape":{"type":"Record","attributes":{"boss":{"type":"Entity","name":"User","required":false}}},"tags":{"type":"Entity","name":"User"}},"Group":{}},"actions":{"view":{"appliesTo":{"principalTypes":["User"],"resourceTypes":["Group"],"context":{"type":"Record","attributes":{"who":{"type":"Entity","name":"User","required":false},"ws":{"type":"Set","element":{"type":"Entity","name":"User"},"required":false}}}}}}}},"entities":[{"uid":["User","a"],"attrs":{"boss":{"__entity":["User","b"]}},"parents":[["Group","g"]],"tags":{"t":["User","c"]}}]})",
     R"({"ok":true})"},
    {"entity_parent_of_three_strings",
     R"({"op":"entities","entities":[{"uid":["User","a"],"attrs":{},"parents":[["Group","g","h"]]}]})",
     R"({"ok":false})"},
    {"uid_escape_beside_other_members",
     R"({"policies":"permit (principal == User::\"a\", action, resource);\npermit (principal == User::\"b\", action, resource);","entities":[],"requests":[{"principal":["User","a"],"action":{"type":"Action","id":"view"},"resource":{"type":"Group","id":"g"},"context":{}},{"principal":{"__entity":{"type":"User","id":"a"},"type":"User","id":"b"},"action":{"type":"Action","id":"view"},"resource":{"type":"Group","id":"g"},"context":{}},{"principal":{"__entity":["User","a"],"x":1},"action":{"type":"Action","id":"view"},"resource":{"type":"Group","id":"g"},"context":{}},{"principal":{"__expr":"x","type":"User","id":"b"},"action":{"type":"Action","id":"view"},"resource":{"type":"Group","id":"g"},"context":{}}]})",
     R"({"results":[{"decision":"allow","reason":["policy0"],"errors":[]},{"decision":"allow","reason":["policy0"],"errors":[]},{"decision":"allow","reason":["policy0"],"errors":[]},{"failure":true}]})"},
    {"action_in_non_action",
     R"({"policies": "permit (principal, action, resource) when { action in Group::\"g\" };", "entities": [{"uid": {"type": "Action", "id": "view"}, "attrs": {}, "parents": [{"type": "Group", "id": "g"}]}], "requests": [{"principal": {"type": "User", "id": "u"}, "action": {"type": "Action", "id": "view"}, "resource": {"type": "Doc", "id": "d"}, "context": {}}]})",
     R"({"results":[{"failure":true}]})"},
    {"namespaced_action_in_non_action",
     R"({"policies": "permit (principal, action, resource);", "entities": [{"uid": {"type": "Ns::Action", "id": "all"}, "attrs": {}, "parents": [{"type": "Action", "id": "top"}, {"type": "Ns::Res", "id": "r"}]}], "requests": [{"principal": {"type": "User", "id": "u"}, "action": {"type": "Action", "id": "view"}, "resource": {"type": "Doc", "id": "d"}, "context": {}}]})",
     R"({"results":[{"failure":true}]})"},
    {"actions_in_actions_of_other_namespaces",
     R"({"policies": "permit (principal, action in Ns::Action::\"all\", resource);", "entities": [{"uid": {"type": "Action", "id": "view"}, "attrs": {}, "parents": [{"type": "Ns::Action", "id": "all"}]}, {"uid": {"type": "Action::Ns", "id": "x"}, "attrs": {}, "parents": [{"type": "Group", "id": "g"}]}], "requests": [{"principal": {"type": "User", "id": "u"}, "action": {"type": "Action", "id": "view"}, "resource": {"type": "Doc", "id": "d"}, "context": {}}]})",
     R"({"results":[{"decision":"allow","reason":["policy0"],"errors":[]}]})"},
    {"datetimes_beyond_year_9999_from_offsets",
     R"({"policies": "permit (principal, action, resource) when { principal.t == datetime(\"9999-12-31\").offset(duration(\"1d\")) };\npermit (principal, action, resource) when { principal.u == datetime(\"2023-01-01\").offset(duration(\"1494926211d\")) };", "entities": [{"uid": {"type": "User", "id": "u"}, "attrs": {"t": {"__extn": {"fn": "offset", "args": [{"__extn": {"fn": "datetime", "arg": "1970-01-01"}}, {"__extn": {"fn": "duration", "arg": "253402300800000ms"}}]}}, "u": {"__extn": {"fn": "offset", "args": [{"__extn": {"fn": "datetime", "arg": "2023-01-01"}}, {"__extn": {"fn": "duration", "arg": "1494926211d"}}]}}}, "parents": []}], "requests": [{"principal": {"type": "User", "id": "u"}, "action": {"type": "Action", "id": "view"}, "resource": {"type": "Doc", "id": "d"}, "context": {}}]})",
     R"({"results":[{"decision":"allow","reason":["policy0","policy1"],"errors":[]}]})"},
    {"datetime_text_beyond_year_9999",
     R"({"policies": "permit (principal, action, resource);", "entities": [{"uid": {"type": "User", "id": "u"}, "attrs": {"t": {"__extn": {"fn": "datetime", "arg": "+10000-01-01T00:00:00.000Z"}}}, "parents": []}], "requests": [{"principal": {"type": "User", "id": "u"}, "action": {"type": "Action", "id": "view"}, "resource": {"type": "Doc", "id": "d"}, "context": {}}]})",
     R"({"results":[{"failure":true}]})"},
};

// Each test is named Found/CedarRegressionTest.AnswersLikeTheOfficialEngine/ followed by the case
// name, so a single case can be selected with --gtest_filter. googletest rejects duplicate or
// invalid generated names when it registers the tests.
INSTANTIATE_TEST_SUITE_P(Found, CedarRegressionTest, ::testing::ValuesIn(kRegressions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cedar::diff
