// Expression evaluation, one table per operator family. Each case is an expression and either
// the Cedar literal it must equal or the kind of error it must raise.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cedar/tests/test_util.h"

namespace cedar {
namespace {

// One table row: the expression to evaluate, plus either the value it must equal, written as Cedar
// source, or the error kind it must raise. run_cases decides which check to make by whether error
// is set.
struct Case {
  std::string expr;
  // Kept as source text, not a built value, so the expected side goes through the same parse and
  // evaluate path as expr. It is left empty for error rows.
  std::string expect;                    // Cedar expression giving the expected value
  // When set, expect is ignored and only the error kind and a non-empty message are checked.
  std::optional<EvalErrorKind> error{};  // set when evaluation must fail
};

// Builds a row that must succeed. Because v is evaluated as Cedar, it may be any expression, such
// as "-9223372036854775807 - 1" or a datetime(...) call, not only a literal.
Case ok(std::string e, std::string v) {
  return Case{std::move(e), std::move(v), std::nullopt};
}
// Builds a row that must fail with kind k. Its empty expect string is never parsed, because
// run_cases continues before it reaches that step.
Case err(std::string e, EvalErrorKind k) {
  return Case{std::move(e), "", k};
}

// Runs each row against the same sample entities and request. Rows such as principal.age == 21 or
// context.n * 2 == 10 therefore depend on what testing::sample_entities and sample_request hold.
void run_cases(const std::vector<Case>& cases) {
  // Built once per table rather than once per row, and shared by every Evaluator in the loop.
  Entities entities = testing::sample_entities();
  Request request = testing::sample_request();
  for (const auto& c : cases) {
    // Labels every failure inside this iteration with the row's expression, so a failing table
    // names the row that broke.
    SCOPED_TRACE(c.expr);
    auto parsed = parse_expression(c.expr);
    // ASSERT returns from run_cases, so a row that fails to parse stops the rest of its table
    // rather than reporting a misleading evaluation error.
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    // A new Evaluator for each row, so any state an Evaluator keeps begins fresh for that row.
    Evaluator ev(request, entities);
    // parsed wraps a pointer to the expression tree. The first * unwraps the result and the second
    // reaches the node that evaluate takes.
    auto got = ev.evaluate(**parsed);
    if (c.error) {
      // gtest evaluates the streamed message only when the assertion fails, so got-> is reached
      // only when got actually holds a value.
      ASSERT_FALSE(got) << "evaluated to " << got->to_string();
      // The message is printed so a kind mismatch also shows what the evaluator said.
      EXPECT_EQ(got.error().kind, *c.error) << got.error().message;
      // A matching kind is not enough: every failure must also carry explanatory text.
      EXPECT_FALSE(got.error().message.empty());
      // Skips the expected-value path, whose expect string is empty for error rows.
      continue;
    }
    // ASSERT ensures *got is never read from an error result. On failure the evaluator's message
    // is shown.
    ASSERT_TRUE(got) << got.error().message;
    // The expected value comes from parsing and evaluating expect, for example
    // "duration(\"-42m\")". A failure here means the table row itself is malformed.
    auto want_expr = parse_expression(c.expect);
    ASSERT_TRUE(want_expr) << want_expr.error().to_string();
    auto want = Evaluator(request, entities).evaluate(**want_expr);
    ASSERT_TRUE(want);
    // Values are compared with their own equality, not their text; to_string is used only to
    // describe a mismatch.
    EXPECT_EQ(*got, *want) << "got " << got->to_string() << ", want " << want->to_string();
  }
}

using K = EvalErrorKind;

// && and || check the left operand and look at the right one only when it decides the result.
// "false && 3" is false, but "true && 3" is a type error because the right side is then needed and
// must be boolean. if-then-else evaluates only the chosen branch, so a missing attribute or
// ill-typed branch that is not taken is harmless. The last two rows show that else takes all of "2
// + 5".
TEST(Eval, Logic) {
  run_cases({
      ok("true && true", "true"),
      ok("true && false", "false"),
      ok("false && 3", "false"),  // short circuit: right side never looked at
      err("true && 3", K::kType),
      err("3 && false", K::kType),
      ok("true || 3", "true"),
      err("false || 3", K::kType),
      err("3 || true", K::kType),
      ok("false || false", "false"),
      ok("false && principal.nope", "false"),
      ok("true || principal.nope", "true"),
      ok("!true", "false"),
      ok("!!!!true", "true"),
      err("!8", K::kType),
      ok("if 1 == 1 then \"ok\" else \"wrong\"", "\"ok\""),
      ok("if false then (1 && \"hello\") else \"ok\"", "\"ok\""),
      err("if true then (1 && \"hello\") else \"ok\"", K::kType),
      err("if 1 then 2 else 3", K::kType),
      ok("if 1 == 2 then User::\"foo\" else \"ok\"", "\"ok\""),
      ok("if true then 1 else 2 + 5", "1"),
      ok("if false then 1 else 2 + 5", "7"),
  });
}

// Equality never raises a type error across kinds; "5 == \"5\"" is simply false. Sets compare as
// sets, so order and repeats are ignored and the ten-element list equals [1, 40, 1, 2]. Records
// match regardless of key order or quoting. Entities compare their full type path. datetimes
// compare instants: 11:35+0100 equals 10:35Z. A duration never equals a Long, even with the same
// millisecond count.
TEST(Eval, Equality) {
  run_cases({
      ok("1 == 1", "true"),
      ok("5 == \"5\"", "false"),
      ok("\"Something\" == \"something\"", "false"),
      ok("[1, -33, 707] == [1, -33]", "false"),
      ok("[1, 2, 40] == [1, 40, 2]", "true"),
      ok("[1, 1, 2, 1, 40, 2, 1, 2, 40, 1] == [1, 40, 1, 2]", "true"),
      ok("{a: 1, \"b\": [2]} == {b: [2], a: 1}", "true"),
      ok("{a: 1} == {a: 1, b: 2}", "false"),
      ok("User::\"alice\" == User::\"alice\"", "true"),
      ok("User::\"alice\" == Admin::\"alice\"", "false"),
      ok("\"alice\" == User::\"alice\"", "false"),
      ok("A::B::\"x\" == A::B::\"x\"", "true"),
      ok("A::B::\"x\" == A::\"x\"", "false"),
      ok("decimal(\"1.5\") == decimal(\"1.5000\")", "true"),
      ok("ip(\"192.168.0.1/24\") == ip(\"192.168.0.8/24\")", "false"),
      ok("ip(\"127.0.0.1\") == \"127.0.0.1\"", "false"),
      ok("1 != 2", "true"),
      ok("[1, [2, 3]] == [[3, 2], 1]", "true"),
      ok("principal == User::\"alice\"", "true"),
      ok("principal.manager == User::\"bob\"", "true"),
      ok("datetime(\"2024-10-15T11:35:00+0100\") == datetime(\"2024-10-15T10:35:00Z\")", "true"),
      ok("duration(\"1h\") == duration(\"60m\")", "true"),
      ok("duration(\"1h\") == 3600000", "false"),
  });
}

// Ordering operators take two Longs, two datetimes or two durations only. Strings, booleans, sets,
// decimals and mixed kinds raise kType; decimals are ordered through their lessThan-style methods
// instead. For example, 3h30m is 12600s, which is less than 15000s and at least 10000s.
TEST(Eval, Comparison) {
  run_cases({
      ok("3 < 303", "true"),
      ok("3 <= 3", "true"),
      ok("3 > 303", "false"),
      ok("3 >= 3", "true"),
      ok("-9223372036854775808 < 9223372036854775807", "true"),
      err("3 < \"3\"", K::kType),
      err("false < true", K::kType),
      err("\"\" <= \"zzz\"", K::kType),
      err("[1, 2] < [47, 0]", K::kType),
      err("decimal(\"1.0\") < decimal(\"2.0\")", K::kType),
      ok("datetime(\"1970-01-01\") < datetime(\"1970-01-02\")", "true"),
      ok("datetime(\"2024-10-15T11:38:33Z\") <= datetime(\"2024-10-15T11:38:33Z\")", "true"),
      ok("datetime(\"1970-01-02\") > datetime(\"1970-01-01\")", "true"),
      err("datetime(\"1970-01-01T01:00:00Z\") < 3600000", K::kType),
      ok("duration(\"3h30m\") < duration(\"15000s\")", "true"),
      ok("duration(\"3h30m\") >= duration(\"10000s\")", "true"),
      err("duration(\"1h\") > 3600000", K::kType),
      err("duration(\"1h\") < datetime(\"1970-01-01\")", K::kType),
  });
}

// Longs are signed 64-bit, and any result outside that range raises kOverflow instead of wrapping.
// The literal -9223372036854775808 is allowed, but negating it, multiplying it by -1 or
// subtracting it from 0 overflows. "-9223372036854775807 - 2 + 3" fails at the subtraction even
// though the final sum fits, because the steps run left to right. Operands must be Longs, so +
// does not join strings.
TEST(Eval, Arithmetic) {
  run_cases({
      ok("11 + 0", "11"),
      ok("-1 + 1", "0"),
      ok("44 - 31", "13"),
      ok("5 - (-3)", "8"),
      ok("10 * 20", "200"),
      ok("5 * (-3)", "-15"),
      ok("1 + 2 * 3", "7"),
      ok("2 * 3 - 4 * 5", "-14"),
      ok("10 - 3 - 2", "5"),
      ok("- -5", "5"),
      ok("-9223372036854775808", "-9223372036854775807 - 1"),
      ok("-9223372036854775807 - 1 + 1", "-9223372036854775807"),
      ok("context.n * 2", "10"),
      err("9223372036854775807 + 1", K::kOverflow),
      err("-9223372036854775807 - 2 + 3", K::kOverflow),
      err("9223372036854775807 * 2", K::kOverflow),
      err("-9223372036854775808 * -1", K::kOverflow),
      err("- -9223372036854775808", K::kOverflow),
      err("-(-9223372036854775808)", K::kOverflow),
      err("0 - -9223372036854775808", K::kOverflow),
      err("7 + \"3\"", K::kType),
      err("\"lamp\" + \"la\"", K::kType),
      err("\"5\" * 0", K::kType),
      err("-\"a\"", K::kType),
  });
}

// `in` is reflexive (jimmy in jimmy) and follows ancestors over more than one step. The right side
// may be one entity or a set, where any member may match and an empty set gives false. Every
// operand, including each set element, must be an entity: the row with 1 fails even though
// Group::"friends" would match. `is` compares the full type path. In `is ... in`, a failed type
// check returns false before the `in` operand is evaluated, so "principal is Group in 1" is false
// rather than an error.
TEST(Eval, Hierarchy) {
  run_cases({
      ok("principal in User::\"alice\"", "true"),
      ok("principal in Group::\"friends\"", "true"),
      ok("principal in Group::\"all\"", "true"),
      ok("Group::\"friends\" in Group::\"all\"", "true"),
      ok("Group::\"all\" in User::\"alice\"", "false"),
      ok("Stranger::\"jimmy\" in Stranger::\"jimmy\"", "true"),
      ok("Stranger::\"jimmy\" in Group::\"all\"", "false"),
      ok("Stranger::\"jimmy\" in [Group::\"all\", Stranger::\"jimmy\"]", "true"),
      ok("principal in [Group::\"x\", Group::\"all\"]", "true"),
      ok("principal in []", "false"),
      ok("resource in Album::\"trip\"", "true"),  // parent absent from the store
      ok("action in Action::\"read\"", "true"),
      err("User::\"alice\" in [Group::\"friends\", 1]", K::kType),
      err("1 in Group::\"friends\"", K::kType),
      err("\"some\" in [\"some\", \"thing\"]", K::kType),
      err("\"os\" in {\"os\": \"Windows\"}", K::kType),
      err("principal in \"Group\"", K::kType),
      ok("User::\"alice\" is User", "true"),
      ok("Group::\"friends\" is User", "false"),
      ok("ExampleCo::User::\"alice\" is ExampleCo::User", "true"),
      ok("ExampleCo::User::\"alice\" is User", "false"),
      ok("principal is User in Group::\"all\"", "true"),
      ok("principal is Group in Group::\"all\"", "false"),
      ok("principal is User in [Group::\"nope\"]", "false"),
      ok("principal is Group in 1", "false"),  // `in` not reached
      err("principal is User in 1", K::kType),
      err("\"alice\" is String", K::kType),
  });
}

TEST(Eval, Attributes) {
  run_cases({
      ok("principal.age", "21"),
      ok("principal[\"name\"]", "\"Alice\""),
      ok("principal.info.addr.zip", "\"12345\""),
      ok("principal[\"info\"].addr[\"zip\"]", "\"12345\""),
      ok("resource.owner.name", "\"Alice\""),
      ok("context[\"owner info\"].name", "\"Alice\""),
      ok("{a: {b: 3}}.a.b", "3"),
      ok("principal has age", "true"),
      ok("principal has \"name\"", "true"),
      ok("principal has nope", "false"),
      ok("User::\"nobody\" has age", "false"),
      ok("context has role && context.role.contains(\"admin\")", "true"),
      ok("context has tag", "false"),
      ok("context has addr.street", "true"),
      ok("context has addr.country", "false"),
      ok("context has nope.street", "false"),
      ok("principal has info.addr.zip", "true"),
      ok("principal has info.addr.city", "false"),
      ok("context.addr has country && context.addr.country == \"US\"", "false"),
      err("context.role has admin", K::kType),
      err("1 has a", K::kType),
      err("principal.nope", K::kMissingAttribute),
      err("context.nope", K::kMissingAttribute),
      err("context.nope has x", K::kMissingAttribute),
      err("{a: 1}.b", K::kMissingAttribute),
      err("User::\"nobody\".age", K::kMissingEntity),
      err("\"str\".length", K::kType),
      err("[1].a", K::kType),
  });
}

// The key must be a string. A computed key works, as the if-then-else row shows; the "ro" + "le"
// row fails only because + rejects strings. On an unknown entity hasTag gives false while getTag
// raises kMissingEntity. A missing tag raises kMissingTag, and records have no tags.
TEST(Eval, Tags) {
  run_cases({
      ok("principal.hasTag(\"role\")", "true"),
      ok("principal.hasTag(\"nope\")", "false"),
      ok("principal.getTag(\"role\")", "\"admin\""),
      ok("principal.getTag(if true then \"role\" else \"x\")", "\"admin\""),
      err("principal.getTag(\"ro\" + \"le\")", K::kType),
      ok("User::\"nobody\".hasTag(\"role\")", "false"),
      err("principal.getTag(\"nope\")", K::kMissingTag),
      err("User::\"nobody\".getTag(\"role\")", K::kMissingEntity),
      err("{a: 1}.hasTag(\"a\")", K::kType),
      err("principal.hasTag(1)", K::kType),
  });
}

// contains uses the same equality as ==, so it is case-sensitive and structural for nested sets
// and records. containsAll with an empty argument is true; an empty receiver with a non-empty
// argument is false. containsAny is false when either side is empty. Receivers and arguments must
// be sets. A set literal containing an element that errors fails as a whole. principal.age (21)
// and context.n (5) make the contains(5) row true.
TEST(Eval, Sets) {
  run_cases({
      ok("[1, 2, 3].contains(1)", "true"),
      ok("[1, \"something\", 2].contains(\"Something\")", "false"),
      ok("[].contains(100)", "false"),
      ok("[User::\"alice\"].contains(principal)", "true"),
      ok("[[1], {a: 2}].contains({a: 2})", "true"),
      err("\"ham and ham\".contains(\"ham\")", K::kType),
      ok("[1, -22, 34].containsAll([-22, 1])", "true"),
      ok("[1, -2, 34].containsAll([1, -22])", "false"),
      ok("[2, 43].containsAll([])", "true"),
      ok("[].containsAll([2, 43])", "false"),
      ok("[false, 3, [47, 0], {\"2\": \"ham\"}].containsAll([3, {\"2\": \"ham\"}])", "true"),
      err("[false, 3].containsAll(3)", K::kType),
      err("\"ham and eggs\".containsAll(\"ham\")", K::kType),
      ok("[1, 101].containsAny([1, -22, 34])", "true"),
      ok("[1, 101].containsAny([-22, 34])", "false"),
      ok("[].containsAny([\"bob\"])", "false"),
      ok("[\"bob\"].containsAny([])", "false"),
      err("{\"2\": \"ham\"}.containsAny({\"2\": \"ham\"})", K::kType),
      ok("[1, -22, 34].isEmpty()", "false"),
      ok("[].isEmpty()", "true"),
      err("\"\".isEmpty()", K::kType),
      ok("[principal.age, context.n].contains(5)", "true"),
      err("[1, principal.nope]", K::kMissingAttribute),
      ok("context.role.containsAll([\"user\"])", "true"),
  });
}

// `*` matches any run of characters, including none, and the rest of the pattern must match the
// whole string, so "Gotham" does not match "ham*". Stars may have to absorb nothing: "aaa" matches
// "a*a*a" with both stars empty, while "aa" cannot supply three literal a's. An escaped backslash
// is a literal backslash that leaves the following star a wildcard. A non-string on the left
// raises kType.
TEST(Eval, Like) {
  run_cases({
      ok("\"eggs\" like \"ham*\"", "false"),
      ok("\"ham and eggs\" like \"ham*\"", "true"),
      ok("\"ham and eggs\" like \"*ham\"", "false"),
      ok("\"ham and eggs\" like \"*ham*\"", "true"),
      ok("\"ham and eggs\" like \"*h*a*m*\"", "true"),
      ok("\"eggs and ham\" like \"*ham\"", "true"),
      ok("\"Gotham\" like \"ham*\"", "false"),
      ok("\"ham\" like \"ham\"", "true"),
      ok("\"ham\" like \"*ham and eggs*\"", "false"),
      ok("\"\" like \"\"", "true"),
      ok("\"\" like \"*\"", "true"),
      ok("\"a\" like \"\"", "false"),
      ok("\"aaa\" like \"a*a*a\"", "true"),
      ok("\"aa\" like \"a*a*a\"", "false"),
      ok("\"\\\\afterslash\" like \"\\\\*\"", "true"),
      ok("\"string\\\\with\\\\backslashes\" like \"string*with*backslashes\"", "true"),
      ok("\"string*with*stars\" like \"string\\*with\\*stars\"", "true"),
      ok("\"stringXwith*stars\" like \"string\\*with\\*stars\"", "false"),
      ok("\"a*\" like \"a\\**\"", "true"),
      ok("\"caf\\u{e9}\" like \"caf*\"", "true"),
      ok("\"\\u{1F600}x\" like \"*x\"", "true"),
      ok("\"\\u{6}ll\" like \"\\u{6_}*\\u{6_c}\"", "true"),  // underscores in escapes
      err("1 like \"1\"", K::kType),
      ok("context.mcp.tool like \"sea*\"", "true"),
  });
}

// A star spelled as an escape (`\x2a`, `\u{2a}`) is the wildcard like a bare one; only `\*` is a
// literal star. Other escapes are their character, a backslash included, and never escape the
// star after them.
TEST(Eval, LikePatternEscapes) {
  run_cases({
      ok(R"("axxb" like "a\u{2a}b")", "true"),
      ok(R"("axxb" like "a\x2ab")", "true"),
      ok(R"("axxb" like "a\x2Ab")", "true"),
      ok(R"("xyz" like "\u{2a}")", "true"),
      ok(R"("" like "\u{2A}")", "true"),
      ok(R"("ab" like "a\u{2a}b")", "true"),
      ok(R"("axb" like "a\u{2_a}b")", "true"),
      ok(R"("axb" like "\u{00002a}b")", "true"),
      ok(R"("axb" like "a\x2A\x2Ab")", "true"),
      ok(R"("a*b" like "a\x2ab")", "true"),
      ok(R"("a*b" like "a\*b")", "true"),
      ok(R"("axb" like "a\*b")", "false"),
      ok(R"("a" like "\u{2a}\*")", "false"),
      ok(R"("a*" like "\u{2a}\*")", "true"),
      ok(R"("ab" like "\u{61}b")", "true"),
      ok(R"("ab" like "\x61b")", "true"),
      ok(R"("Ab" like "\x61b")", "false"),
      ok(R"("ü" like "\u{fc}")", "true"),
      ok(R"("a" like "\x5c*")", "false"),
      ok(R"("\\a" like "\u{5c}*")", "true"),
      ok(R"("\\x" like "\u{5c}\*")", "false"),
      ok(R"("\\*" like "\u{5c}\*")", "true"),
      // Outside a pattern an escaped star is just a star.
      ok(R"("a\u{2a}b" == "a*b")", "true"),
      ok(R"("a\x2ab" == "a*b")", "true"),
  });
}

TEST(Eval, Strings) {
  run_cases({
      ok("\"a\\nb\" == \"a\\u{a}b\"", "true"),
      ok("\"\\x41\" == \"A\"", "true"),
      ok("\"\\'\\\"\" == \"'\\u{22}\"", "true"),
      ok("\"\\t\\r\\0\" == \"\\u{9}\\u{d}\\u{0}\"", "true"),
      ok("\"\\u{1F600}\" == \"\xF0\x9F\x98\x80\"", "true"),
      ok("{\"a b\": 1}[\"a b\"]", "1"),
  });
}

// A decimal needs a point followed by one to four fraction digits, so "1234" and "0.12345" raise
// kExtension, while a value too large for the representation raises kOverflow instead. The
// argument may be computed but must be a string. Wrong argument counts raise kArity for both the
// constructor and the methods.
TEST(Eval, Decimal) {
  run_cases({
      ok("decimal(\"1.23\").lessThan(decimal(\"1.24\"))", "true"),
      ok("decimal(\"1.23\").lessThan(decimal(\"1.23\"))", "false"),
      ok("decimal(\"-1.23\").lessThanOrEqual(decimal(\"1.23\"))", "true"),
      ok("decimal(\"123.45\").greaterThan(decimal(\"1.23\"))", "true"),
      ok("decimal(\"1.23\").greaterThanOrEqual(decimal(\"1.23\"))", "true"),
      ok("decimal(if true then \"1.1\" else \"2.1\") == decimal(\"1.1\")", "true"),
      err("decimal(\"1.1\").lessThan(2)", K::kType),
      err("ip(\"1.1.2.3\").lessThan(decimal(\"1.2\"))", K::kType),
      err("decimal(\"1234\")", K::kExtension),
      err("decimal(\"0.12345\")", K::kExtension),
      err("decimal(\"922337203685477.5808\")", K::kOverflow),
      err("decimal(1)", K::kType),
      err("decimal(\"1.0\", \"2.0\")", K::kArity),
      err("decimal(\"1.0\").lessThan()", K::kArity),
  });
}

TEST(Eval, IpAddr) {
  run_cases({
      ok("ip(\"127.0.0.1\").isIpv4()", "true"),
      ok("ip(\"::1\").isIpv4()", "false"),
      ok("ip(\"ffee::/64\").isIpv6()", "true"),
      ok("ip(\"127.0.0.2\").isLoopback()", "true"),
      ok("ip(\"::2\").isLoopback()", "false"),
      ok("ip(\"ff00::2\").isMulticast()", "true"),
      ok("ip(\"192.168.0.75\").isInRange(ip(\"192.168.0.1/24\"))", "true"),
      ok("ip(\"192.168.0.75\").isInRange(ip(\"192.168.0.1/28\"))", "false"),
      ok("ip(\"192.168.0.1\").isInRange(ip(\"1:2:3:4::\"))", "false"),
      err("ip(\"192.168.0.1\").isInRange(1)", K::kType),
      err("ip(\"380.0.0.1\")", K::kExtension),
      err("ip([127, 0, 0, 1])", K::kType),
      err("context.n.isIpv4()", K::kType),
  });
}

// A date-only datetime is midnight UTC, and written offsets are applied to reach UTC.
// 2024-10-16T00:00-0500 is 05:00Z, 1d5h after the 15th. toDate and toTime work in UTC, so
// 22:00-0500 falls on the 21st and 10:35-0500 gives 15h35m. The to* conversions truncate: 4m70s is
// 310s, giving 5 minutes. Units must run from largest to smallest, and a datetime with a time
// needs a zone. Millisecond totals past 64 bits raise kOverflow.
TEST(Eval, DatetimeDuration) {
  run_cases({
      ok("datetime(\"2024-10-15\").offset(duration(\"1h\"))", "datetime(\"2024-10-15T01:00:00Z\")"),
      ok("datetime(\"2024-10-16T01:00:00Z\").offset(duration(\"-1d\"))",
         "datetime(\"2024-10-15T01:00:00Z\")"),
      ok("datetime(\"2024-10-14T23:18:00Z\").durationSince(datetime(\"2024-10-15\"))",
         "duration(\"-42m\")"),
      ok("datetime(\"2024-10-16T00:00:00-0500\").durationSince(datetime(\"2024-10-15\"))",
         "duration(\"1d5h\")"),
      ok("datetime(\"2025-02-20T22:00:00-0500\").toDate()", "datetime(\"2025-02-21\")"),
      ok("datetime(\"2025-02-20T10:35:00-0500\").toTime()", "duration(\"15h35m\")"),
      ok("duration(\"1d\").toMilliseconds()", "86400000"),
      ok("duration(\"4s100ms\").toSeconds()", "4"),
      ok("duration(\"4m70s\").toMinutes()", "5"),
      ok("duration(\"4h70m\").toHours()", "5"),
      ok("duration(\"4d30h\").toDays()", "5"),
      err("datetime(\"2024-10-15T00:18:00Z\").offset(duration(42))", K::kType),
      err("datetime(\"2024-10-15T00:18:00Z\").offset(42)", K::kType),
      err("duration(\"5h\").toDate()", K::kType),
      err("\"4s100ms\".toMilliseconds()", K::kType),
      err("datetime(\"2024-01-01T00:00:00\")", K::kExtension),
      err("duration(\"1s1d\")", K::kExtension),
      err("duration(\"1d9223372036854775807ms\")", K::kOverflow),
      err("datetime(\"2024-10-15\").offset(duration(\"9223372036854775807ms\"))", K::kOverflow),
  });
}

}  // namespace
}  // namespace cedar
