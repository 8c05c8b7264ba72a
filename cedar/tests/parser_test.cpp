// Parsing: what is accepted, what is refused and where, and what the parsed policy says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cedar/tests/test_util.h"

namespace cedar {
namespace {

// Each text must parse as one policy. The list covers annotations keyed by reserved words, every
// scope form, several when/unless clauses in any order, reserved words after a dot, quoted
// attribute names, comments ending at newline or CR, Unicode whitespace, and one trailing comma in
// the scope and in each list.
TEST(Parser, AcceptsEveryPolicyForm) {
  const std::vector<std::string> policies = {
      "permit(principal, action, resource);",
      "forbid ( principal , action , resource ) ;",
      "@id(\"x\") @advice @a1(\"b\") @if(\"reserved words are fine as keys\")\n"
      "permit(principal == User::\"alice\", action == Action::\"view\", resource == Photo::\"p\");",
      "forbid(principal in Group::\"g\", action in [Action::\"a\", Action::\"b\"], resource in "
      "Album::\"x\");",
      "permit(principal is User, action in Action::\"grp\", resource is NS::Photo in "
      "NS::Album::\"a\");",
      "permit(principal is User in Group::\"g\", action in [Action::\"a\"], resource);",
      "permit(principal, action == NS::Action::\"v\", resource == A::B::C::\"x\\\"y\");",
      "permit(principal, action, resource) when { true } unless { false } when { 1 < 2 };",
      "permit(principal, action, resource) when { context.if_ == 1 && context.principal };",
      "permit(principal, action, resource) when { principal has \"owner info\" };",
      "// leading comment\npermit(principal, action, resource) // trailing\n when { true };",
      "permit(principal, action, resource) when { if context.a then context.b else false };",
      "permit(principal, action, resource) when { [if true then 1 else 2, {a: 1}].isEmpty() };",
      "permit(principal, action, resource) when { principal has a.b.c };",
      "permit(principal, action, resource) when { principal is A::B in [A::\"x\"] };",
      "permit(principal, action, resource) when { {\"key\": 1, key2: 2, principal: 3} has key };",
      "permit(principal, action, resource) when { -9223372036854775808 < 0 };",
      "permit(principal, action, resource) when { !!!!true && ----1 == 1 };",
      "permit(principal, action, resource) when { ip(\"1.2.3.4\").isInRange(ip(\"1.0.0.0/8\")) };",
      "permit(principal, action, resource) when { \"\\u{10FFFF}\\x7f\" like \"*\\**\" };",
      "permit(principal,\xC2\xA0"
      "action,\xE2\x80\xA8"
      "resource);",  // Unicode spaces
      "permit(principal, action, resource) // comment ends at CR\rwhen { true };",
      // One trailing comma after the scope and in every list, as the reference engine takes.
      "permit(principal, action, resource,);",
      "permit(principal, action in [Action::\"a\",], resource , ) when { true };",
      "permit(principal, action, resource) when { [1,].contains(1,) && {a: 1,}.a == 1 && "
      "ip(\"1.2.3.4\",).isIpv4() };",
  };
  // EXPECT rather than ASSERT, so one refused form does not hide the others; the failure shows the
  // text and the parser's error.
  for (const auto& text : policies) {
    auto p = parse_policy(text, PolicyId("p"));
    EXPECT_TRUE(p) << text << "\n" << p.error().to_string();
  }
}

// An input that must be refused, with the place the error must point to.
struct Bad {
  std::string text;
  // Zero-based byte offset into text. In "1 < 2 < 3" the second < is at 6.
  std::size_t offset;  // where the error must point
};

// Each offset is the first byte the parser cannot accept. Relations do not chain, and `has` takes
// a name, not an expression. Escape errors point at the backslash, and `\*` is refused outside
// like patterns. A second record key is refused whether it is quoted or not. Unknown functions and
// methods are refused at their name, and contains and isEmpty argument counts are checked here
// rather than at evaluation. A literal 9223372036854775808 is refused unless directly negated. The
// __cedar namespace is refused at any position, and empty input fails at 0.
TEST(Parser, RefusesInvalidExpressionsAtTheRightPlace) {
  const std::vector<Bad> cases = {
      {"1 < 2 < 3", 6},  // relations do not chain
      {"1 == 2 == 3", 7},
      {"principal in A::\"a\" in A::\"b\"", 20},
      {"principal has a == true", 16},
      {"foo", 0},
      {"User", 0},
      {"\"abc", 0},
      {"\"a\\qb\"", 2},
      {"\"\\*\"", 1},
      {"\"\\x80\"", 1},
      {"\"\\x4\"", 1},
      {"\"\\u{D800}\"", 1},
      {"\"\\u{110000}\"", 1},
      {"\"\\u{1234567}\"", 1},
      {"\"\\u{}\"", 1},
      {"\"\\u41\"", 1},
      {"\"\\u{_6}\"", 1},             // an underscore only after the first digit
      {"\"\\u{0_0_0_0_0_0_6}\"", 1},  // underscores do not make room for a seventh digit
      {"\"a\rb\"", 2},                // a raw carriage return in a string
      {"\"a\" like \"\r\"", 10},
      {"[,]", 1},  // a trailing comma needs something before it
      {"[1,,]", 3},
      {"{,}", 1},
      {"{a: 1,,}", 6},
      {"ip(,)", 3},
      {"[1].contains(1,,)", 15},
      {"principal.if", 10},
      {"principal has then", 14},
      {"{a: 1, a: 2}", 7},
      {"{\"a\": 1, a: 2}", 9},
      {"{1: 2}", 1},
      {"foo(1)", 0},
      {"A::decimal(\"1.0\")", 0},
      {"\"127.0.0.1\".ip()", 12},
      {"lessThan(decimal(\"1.0\"), decimal(\"2.0\"))", 0},
      {"[1].contains()", 4},
      {"[1].isEmpty(1)", 4},
      {"[1].frobnicate()", 4},
      {"!!!!!true", 5},
      {"!-1", 1},
      {"1 + if true then 1 else 2", 4},
      {"principal has a.contains(1)", 24},
      {"?principal == User::\"a\"", 0},
      {"?foo", 0},
      {"principal like 1", 15},
      {"9223372036854775808", 0},
      {"-(9223372036854775808)", 2},
      {"1 = 1", 2},
      {"true & false", 5},
      {"true | false", 5},
      {"__cedar::X::\"a\"", 0},
      {"A::__cedar::\"a\"", 3},
      {"principal is __cedar", 13},
      {"context[principal]", 8},
      {"(1 + 2", 6},
      {"[1, 2", 5},
      {"1 2", 2},
      {"#", 0},
      {"\"\xC3\"", 1},          // truncated UTF-8 sequence
      {"\"\xED\xA0\x80\"", 1},  // encoded surrogate
      {"1 \xC3\xA9", 2},        // non-space, non-ASCII outside a string
      {"", 0},
  };
  // ASSERT stops at the first input that was wrongly accepted; offset mismatches only EXPECT, so
  // later cases still run.
  for (const auto& c : cases) {
    auto e = parse_expression(c.text);
    ASSERT_FALSE(e) << "accepted: " << c.text;
    EXPECT_EQ(e.error().loc.offset, c.offset) << c.text << ": " << e.error().message;
    EXPECT_FALSE(e.error().message.empty());
  }
}

// Whole-policy refusals, parsed with parse_policies. The scope must list principal, action and
// resource in that order and end with a semicolon. An action == or action in entity must have type
// Action, and a wrong list element is reported at that element (offset 42). Slots are refused in
// the action scope and in conditions. principal == needs an entity, not a type or variable. A
// repeated annotation is reported at its second occurrence, and annotation values must be strings.
TEST(Parser, RefusesInvalidPolicies) {
  const std::vector<Bad> cases = {
      {"permit(principal, action, resource) when {};", 42},
      {"permit(principal, action, resource)", 35},
      {"permit(action, principal, resource);", 7},
      {"permit(principal, action);", 24},
      {"permit(principal, action, resource,,);", 35},
      {"permit(principal,, action, resource);", 17},
      {"permit(principal, action,);", 25},
      {"permit(principal, action in [,], resource);", 29},
      {"permit(principal, action, resource, context);", 36},
      {"permit(principal == U::\"a\rb\", action, resource);", 25},
      {"allow(principal, action, resource);", 0},
      {"permit(principal == ?resource, action, resource);", 20},
      {"permit(principal, action == User::\"x\", resource);", 28},
      {"permit(principal, action in [Action::\"a\", Group::\"b\"], resource);", 42},
      {"permit(principal, action is Action, resource);", 25},
      {"permit(principal, action == ?principal, resource);", 28},
      {"permit(principal, action, resource) if { true };", 36},
      {"permit(principal, action, resource) when { context.x == ?principal };", 56},
      {"permit(principal == __cedar::X::\"a\", action, resource);", 20},
      {"permit(principal == User, action, resource);", 24},
      {"permit(principal == principal, action, resource);", 29},
      {"permit(principal in [User::\"a\"], action, resource);", 20},
      {"permit(principal is User == User::\"a\", action, resource);", 25},
      {"@a(\"1\") @b @a permit(principal, action, resource);", 11},
      {"@a(1) permit(principal, action, resource);", 3},
      {"@a(\"x\" permit(principal, action, resource);", 7},
      {"permit(principal, action, resource) when { true }", 49},
  };
  // Same checks as the expression table, minus the message: ASSERT on acceptance, EXPECT on the
  // offset.
  for (const auto& c : cases) {
    auto p = parse_policies(c.text);
    ASSERT_FALSE(p) << "accepted: " << c.text;
    EXPECT_EQ(p.error().loc.offset, c.offset) << c.text << ": " << p.error().message;
  }
}

TEST(Parser, ErrorLocationCountsLinesAndCharacters) {
  // "é" is two bytes but one column.
  std::string text = "permit(principal, action, resource)\nwhen {\n  \"é\" == 1 <\n};";
  auto p = parse_policy(text, PolicyId("p"));
  ASSERT_FALSE(p);
  // `==` and `<` do not chain, so the `<` is where the condition should have ended.
  EXPECT_EQ(p.error().loc.line, 3u);
  EXPECT_EQ(p.error().loc.column, 12u);
  // The é adds two bytes but only one column, so offset and column disagree by one beyond the line
  // start; text.find gives the byte position.
  EXPECT_EQ(p.error().loc.offset, text.find('<'));
  text = "permit(principal, action, resource)\nwhen {\n  \"é\" == ? };";
  p = parse_policy(text, PolicyId("p"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().loc.line, 3u);
  // ? is at column 10: two spaces, three characters for "é", a space, two for ==, and a space.
  EXPECT_EQ(p.error().loc.column, 10u);
  // rfind with position 0 is a starts-with check. The error text begins with "line:column: ".
  EXPECT_EQ(p.error().to_string().rfind("3:10: ", 0), 0u) << p.error().to_string();
}

// Precedence and associativity, checked through evaluation: each pair must agree.
TEST(Parser, PrecedenceAndAssociativity) {
  // Each pair must evaluate to the same value, so precedence is checked through results. "10 - 4 -
  // 3" is 3 only if minus groups to the left; grouping to the right would give 9. "if true then 1
  // else 2 == 1" gives 1 because else takes the whole comparison. && binds tighter than ||, and !
  // tighter than ||.
  const std::vector<std::pair<std::string, std::string>> same = {
      {"1 + 2 * 3", "7"},
      {"2 * 3 + 1", "7"},
      {"10 - 4 - 3", "3"},
      {"-2 * 3", "-6"},
      {"-(2 * 3) == -2 * 3", "true"},
      {"true || false && false", "true"},
      {"(true || false) && false", "false"},
      {"!true || true", "true"},
      {"!(true || true)", "false"},
      {"1 + 1 == 2 && 3 < 4", "true"},
      {"if true then false else true || true", "false"},
      {"if false then false else true || false", "true"},
      {"if true then 1 else 2 == 1", "1"},
      {"[1, 2].contains(1) && {a: 1}.a == 1", "true"},
      {"- - 1", "1"},
      {"-1 - -1", "0"},
      {"principal.age + 1 > 21", "true"},
      {"principal is User && true", "true"},
      {"context has n && context.n == 5", "true"},
      {"\"ab\" like \"a*\" && true", "true"},
      {"!!true", "true"},
  };
  // The same sample data as the evaluation tables, so principal.age is 21 and context.n is 5.
  Entities entities = testing::sample_entities();
  Request request = testing::sample_request();
  for (const auto& [a, b] : same) {
    auto ea = parse_expression(a);
    auto eb = parse_expression(b);
    ASSERT_TRUE(ea) << a << ": " << ea.error().to_string();
    ASSERT_TRUE(eb) << b;
    auto va = Evaluator(request, entities).evaluate(**ea);
    auto vb = Evaluator(request, entities).evaluate(**eb);
    ASSERT_TRUE(va) << a << ": " << va.error().message;
    ASSERT_TRUE(vb) << b;
    // Both sides are evaluated, and the left value is printed when they differ.
    EXPECT_EQ(*va, *vb) << a << " gave " << va->to_string();
  }
}

TEST(Parser, StringEscapesAndEntityIds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("a\nb")", "a\nb"},
      {R"("\r\t\\\'\"")", "\r\t\\'\""},
      {R"("\0")", std::string(1, '\0')},
      {R"("\x41\x7f")", "A\x7f"},
      {R"("\u{41}\u{e9}\u{20AC}\u{1F600}")", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\"raw\nnewline\"", "raw\nnewline"},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      {R"("\u{6_}ll\u{0_0_6}\u{1_0FFFF}\u{000041_}")", "\x06ll\x06\xF4\x8F\xBF\xBF\x41"},
  };
  for (const auto& [src, want] : cases) {
    auto e = parse_expression(src);
    ASSERT_TRUE(e) << src << ": " << e.error().to_string();
    // A string must parse to one literal node, so the decoded text is available without
    // evaluation.
    ASSERT_EQ((*e)->kind, ExprKind::kLit);
    EXPECT_EQ((*e)->lit.as_string(), want) << src;
  }
  // Entity ids use the same escape decoding. id() holds the decoded bytes, while to_string
  // re-escapes the quote and writes é as UTF-8.
  auto p =
      parse_policy(R"(permit(principal == A::B::"x\"\u{e9}", action, resource);)", PolicyId("p"));
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->principal_scope().entity->type(), "A::B");
  EXPECT_EQ(p->principal_scope().entity->id(), "x\"\xC3\xA9");
  EXPECT_EQ(p->principal_scope().entity->to_string(), "A::B::\"x\\\"\xC3\xA9\"");
}

// Reads the structured scope back. `is User in` becomes kIsIn, keeping both the type and the
// entity. A bracketed action list sets list and keeps its entities in order.
TEST(Parser, ScopeIsReadable) {
  auto p = parse_policy(
      "permit(principal is User in Group::\"g\", action in [Action::\"a\", Action::\"b\"], "
      "resource == Tool::\"t\");",
      PolicyId("p"));
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->principal_scope().op, EntityScope::Op::kIsIn);
  EXPECT_EQ(p->principal_scope().type, "User");
  EXPECT_EQ(*p->principal_scope().entity, EntityUID("Group", "g"));
  EXPECT_EQ(p->action_scope().op, ActionScope::Op::kIn);
  EXPECT_TRUE(p->action_scope().list);
  EXPECT_EQ(p->action_scope().entities,
            (std::vector<EntityUID>{EntityUID("Action", "a"), EntityUID("Action", "b")}));
  EXPECT_EQ(p->resource_scope().op, EntityScope::Op::kEq);
  EXPECT_EQ(*p->resource_scope().entity, EntityUID("Tool", "t"));
  // With no when or unless clause, the condition list is empty.
  EXPECT_TRUE(p->conditions().empty());

  // A scope of bare variables gives kAny for each part.
  auto any = parse_policy("forbid(principal, action, resource) unless { false };", PolicyId("q"));
  ASSERT_TRUE(any);
  EXPECT_EQ(any->effect(), Effect::kForbid);
  EXPECT_EQ(any->principal_scope().op, EntityScope::Op::kAny);
  EXPECT_EQ(any->action_scope().op, ActionScope::Op::kAny);
  ASSERT_EQ(any->conditions().size(), 1u);
  // is_when is false for an unless clause.
  EXPECT_FALSE(any->conditions()[0].is_when);
}

// Annotations keep their source order, not sorted order (z, a, m). A key written without a value
// reads as an empty string, which differs from the nullopt returned for an absent key.
TEST(Parser, AnnotationsKeepOrderAndValues) {
  auto p = parse_policy("@z(\"1\") @a @m(\"x\\ny\") permit(principal, action, resource);",
                        PolicyId("p"));
  ASSERT_TRUE(p) << p.error().to_string();
  ASSERT_EQ(p->annotations().size(), 3u);
  EXPECT_EQ(p->annotations()[0].key, "z");
  EXPECT_EQ(p->annotations()[1].key, "a");
  EXPECT_EQ(p->annotations()[2].key, "m");
  EXPECT_EQ(p->annotation("a"), "");
  EXPECT_EQ(p->annotation("m"), "x\ny");
  EXPECT_EQ(p->annotation("nope"), std::nullopt);
}

// parse_policy_set numbers policies by their position in the text, templates included. The two
// static policies become policy0 and policy1, and the second template becomes policy3. An @id
// annotation does not set the id, so find("first") is null. Templates are kept apart from static
// policies, and text() returns one policy's exact source without the following newline.
TEST(Parser, PolicySetIdsFollowTextOrder) {
  auto set = parse_policy_set(
      "@id(\"first\") permit(principal, action, resource);\n"
      "forbid(principal, action, resource) when { false };\n"
      "permit(principal == ?principal, action, resource);\n"
      "permit(principal, action, resource in ?resource);\n");
  ASSERT_TRUE(set) << set.error().to_string();
  ASSERT_EQ(set->size(), 2u);
  EXPECT_EQ(set->policies()[0]->id(), PolicyId("policy0"));
  EXPECT_EQ(set->policies()[1]->id(), PolicyId("policy1"));
  EXPECT_EQ(set->policies()[0]->annotation("id"), "first");
  EXPECT_EQ(set->find(PolicyId("first")), nullptr);
  ASSERT_EQ(set->templates().size(), 2u);
  EXPECT_TRUE(set->templates()[0]->is_template());
  EXPECT_EQ(set->templates()[1]->id(), PolicyId("policy3"));
  EXPECT_EQ(set->policies()[1]->text(), "forbid(principal, action, resource) when { false };");
  // PolicyId streams as its plain string.
  std::ostringstream os;
  os << set->policies()[1]->id();
  EXPECT_EQ(os.str(), "policy1");
}

TEST(Parser, SinglePolicyEntryRefusesOtherShapes) {
  EXPECT_FALSE(parse_policy("", PolicyId("p")));
  EXPECT_FALSE(parse_policy("  // only a comment\n", PolicyId("p")));
  EXPECT_FALSE(parse_policy("permit(principal == ?principal, action, resource);", PolicyId("p")));
  auto two = parse_policy(
      "permit(principal, action, resource);\n forbid(principal, action, resource);", PolicyId("p"));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().loc.line, 2u);
  auto one = parse_policy("permit(principal, action, resource);", PolicyId("mine"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->id().str(), "mine");
  EXPECT_FALSE(one->is_template());
}

// The whole string must be one name: ::-separated identifiers with no surrounding spaces.
// "principal" and "Action" are accepted, while reserved words such as if and true, and __cedar,
// are not.
TEST(Parser, EntityTypeNames) {
  for (const char* ok : {"User", "Ns::Agent", "_a1::B_2", "A::B::C", "principal", "Action"}) {
    SCOPED_TRACE(ok);
    auto name = parse_entity_type_name(ok);
    ASSERT_TRUE(name) << name.error().to_string();
    EXPECT_EQ(*name, ok);
  }
  // A local Bad that records a one-based column instead of a byte offset.
  struct Bad {
    const char* text;
    unsigned column;  // where the error points
  };
  // The column is the first unacceptable character: "User " fails at 5 (the space), "A::" at 4
  // (the end of input) and "A::B:C" at 5 (the lone colon). Non-ASCII letters fail at 1.
  const Bad bad[] = {{"", 1},        {" User", 1},
                     {"User ", 5},   {"Us er", 3},
                     {"1A", 1},      {"A::", 4},
                     {"::A", 1},     {"A:::B", 4},
                     {"A::if", 4},   {"true", 1},
                     {"__cedar", 1}, {"A-B", 2},
                     {"Agent\"", 6}, {"\xc3\xa9t\xc3\xa9", 1},
                     {"A::B:C", 5}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    auto name = parse_entity_type_name(b.text);
    ASSERT_FALSE(name);
    EXPECT_FALSE(name.error().message.empty());
    EXPECT_EQ(name.error().loc.column, b.column);
  }
}

// Static policies and templates share one id space: a template renamed to "a" is refused because
// static "a" exists. add accepts only static policies and add_template only templates, each
// reporting a plain-string error. size counts static policies only, so after a, b and template t
// it is 2.
TEST(Parser, PolicySetRefusesDuplicateIds) {
  PolicySet set;
  auto a = parse_policy("permit(principal, action, resource);", PolicyId("a"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(set.add(*a));
  auto again = set.add(*a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "duplicate policy id a");
  EXPECT_FALSE(set.check_add(*a));
  EXPECT_TRUE(set.add(a->with_id(PolicyId("b"))));
  auto t = parse_policies("permit(principal in ?principal, action, resource);");
  ASSERT_TRUE(t);
  auto as_static = set.add((*t)[0]);
  ASSERT_FALSE(as_static);
  EXPECT_EQ(as_static.error(), "policy policy0 is a template, not a static policy");
  EXPECT_FALSE(set.add_template((*t)[0].with_id(PolicyId("a"))));
  EXPECT_TRUE(set.add_template((*t)[0].with_id(PolicyId("t"))));
  auto not_template = set.add_template(a->with_id(PolicyId("c")));
  ASSERT_FALSE(not_template);
  EXPECT_EQ(not_template.error(), "policy c is not a template");
  EXPECT_EQ(set.size(), 2u);
}

// The comment below gives the limits. The chain offset follows from " + 1" being four bytes: the
// k-th + sits at 4k - 2, so the 3000th is at 11998. Each "{a:" is three bytes, so the 101st record
// starts at 300.
TEST(Parser, DeepNestingIsRefusedNotCrashing) {
  std::string deep(5000, '(');
  deep += "1";
  deep += std::string(5000, ')');
  std::string chain = "1";
  for (int i = 0; i < 10000; ++i) chain += " + 1";
  std::string records;
  for (int i = 0; i < 5000; ++i) records += "{a:";
  // Refused where the limit is crossed: the 201st expression, the 101st set or record (each
  // also opens an expression), the 3000th operator of a chain.
  const struct {
    // Input that crosses a nesting limit.
    std::string text;
    // Byte offset where the limit is first crossed.
    std::size_t offset;
  } cases[] = {
      {deep, 200},
      {std::string(5000, '['), 100},
      {records, 300},
      {chain, 11998},
  };
  for (const auto& c : cases) {
    auto e = parse_expression(c.text);
    ASSERT_FALSE(e) << c.text.substr(0, 20);
    // Every limit reports the same message, so the exact text is part of the contract.
    EXPECT_EQ(e.error().message, "expression nested too deeply") << c.text.substr(0, 20);
    EXPECT_EQ(e.error().loc.offset, c.offset) << c.text.substr(0, 20);
  }
  // 500 operators stays under the chain limit and must still parse.
  std::string ok_chain = "1";
  for (int i = 0; i < 500; ++i) ok_chain += " + 1";
  auto e = parse_expression(ok_chain);
  ASSERT_TRUE(e);
}

// The shared example policies must all parse.
TEST(Parser, SharedExampleCorpus) {
  // The corpus is located through an environment variable. When it is absent the test is skipped
  // rather than failed.
  const char* dir = std::getenv("QV_SHARED_DIR");
  if (dir == nullptr || !std::filesystem::exists(std::filesystem::path(dir) / "cedar-tests")) {
    GTEST_SKIP() << "QV_SHARED_DIR/cedar-tests not available";
  }
  int files = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::filesystem::path(dir) / "cedar-tests")) {
    // Only .cedar files are parsed; anything else in the tree is ignored.
    if (entry.path().extension() != ".cedar") continue;
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    // parse_policies is used, so corpus files may contain templates as well as static policies.
    auto set = parse_policies(ss.str());
    EXPECT_TRUE(set) << entry.path() << ": " << set.error().to_string();
    ++files;
  }
  // A directory holding no .cedar files would otherwise pass without checking anything.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace cedar
