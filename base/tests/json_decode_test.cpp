/*
 * Tests for the JSON decoding layer. A small example schema is declared with `Record` tables of
 * field descriptors: an enum read as a unit variant, a nested `Scope` record, and a `Grant` record
 * with required, optional and defaulted fields. `decode_value` overloads hand each record to
 * `read_record`. Each test parses text through `parse`, decodes it, and compares either the filled
 * struct or the exact error message. The tests show that a record is accepted either as a JSON
 * object or as an array in declaration order, and that the first problem met decides the message.
 */
#include "base/json_decode.h"

#include "base/json_read.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace example {

enum class Level { Low, Medium, High };
// Indexed by enum value: `decode_value` casts the matched index straight to `Level`, so this order
// must follow the enumerators, e.g. "high" matches index 2 and becomes `Level::High`.
constexpr std::array<std::string_view, 3> kLevelNames = {"low", "medium", "high"};

// Per the tests, both a bare string ("low") and a single-key map with a null value ({"high":null})
// are accepted; `out` is written only after a match.
qv::json::DecodeResult decode_value(const boost::json::value& v, Level& out) {
  size_t i = 0;
  // The failing result is returned unchanged, so the caller sees the variant message as is.
  if (auto r = qv::json::decode_unit_variant(v, kLevelNames, i); !r) return r;
  out = static_cast<Level>(i);
  return {};
}

struct Scope {
  std::vector<std::string> actions;
  std::optional<uint32_t> max_actions;
  std::optional<qv::UtcTime> valid_until;
};

// "Scope" is the name used in messages such as "expected struct Scope". Every field is optional,
// so {} decodes, and the JSON name "allowed_actions" differs from the member it fills.
inline const qv::json::Record<Scope, 3> kScope{
    "Scope",
    {{qv::json::optional<&Scope::actions>("allowed_actions"),
      qv::json::optional<&Scope::max_actions>("max_actions"),
      qv::json::optional<&Scope::valid_until>("valid_until")}}};

qv::json::DecodeResult decode_value(const boost::json::value& v, Scope& out) {
  return qv::json::read_record(v, out, kScope);
}

struct Grant {
  std::string id;
  std::string name;
  std::optional<std::string> note;
  bool active = false;
  qv::UtcTime at;
  Level level = Level::Medium;
  std::optional<Scope> scope;
  boost::json::object claims;
  boost::json::value meta;
  int64_t weight = 0;
  uint64_t count = 0;
};

// The descriptor order is also the array-form order, and 11 is the count quoted in "expected
// struct Grant with 11 elements". Only name, active and at are required; an absent id runs the
// lambda instead.
inline const qv::json::Record<Grant, 11> kGrant{
    "Grant",
    {{qv::json::defaulted<&Grant::id>("id", [](Grant& g) { g.id = "generated"; }),
      qv::json::required<&Grant::name>("name"), qv::json::optional<&Grant::note>("note"),
      qv::json::required<&Grant::active>("active"), qv::json::required<&Grant::at>("at"),
      qv::json::optional<&Grant::level>("level"), qv::json::optional<&Grant::scope>("scope"),
      qv::json::optional<&Grant::claims>("claims"), qv::json::optional<&Grant::meta>("meta"),
      qv::json::optional<&Grant::weight>("weight"), qv::json::optional<&Grant::count>("count")}}};

qv::json::DecodeResult decode_value(const boost::json::value& v, Grant& out) {
  return qv::json::read_record(v, out, kGrant);
}

}  // namespace example

namespace {

// On a read failure this records a non-fatal test failure and returns null, so the test goes on
// and decoding reports a type error for null.
boost::json::value parse(std::string_view text) {
  auto r = qv::json::read(text);
  if (auto* e = std::get_if<qv::json::ReadError>(&r)) {
    ADD_FAILURE() << text << ": " << e->text();
    return nullptr;
  }
  return std::get<boost::json::value>(std::move(r));
}

// Gives "ok" on success, else the decode message, so a table of cases can compare both outcomes as
// strings.
template <class T>
std::string decode_error_of(std::string_view text) {
  // Value-initialized so that fields left untouched by a failed decode are never read
  // uninitialized.
  T out{};
  auto r = decode_value(parse(text), out);
  return r ? "ok" : r.error().message;
}

TEST(JsonDecode, DescriptionsOfValues) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"-0", "floating point `-0.0`"},
      {"0.000001", "floating point `0.000001`"},
      {"1.5e-7", "floating point `0.00000015`"},
      {R"("x")", "string \"x\""},
      {R"("a\"b\\c\n\t\r\u0000\u0007\u00e9\u200b")",
       "string \"a\\\"b\\\\c\\n\\t\\r\\0\\u{7}\xc3\xa9\\u{200b}\""},
      {"null", "null"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  // The JSON text is streamed on failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(qv::json::describe(parse(c.json)), c.text) << c.json;
  // Large values are written out in full, never with an exponent.
  EXPECT_EQ(qv::json::describe_float(1e300), "floating point `1" + std::string(300, '0') + ".0`");
  EXPECT_EQ(qv::json::describe_float(1.25e-10), "floating point `0.000000000125`");
}

// The expected list changes form with its length: one name alone, two joined by "or", three or
// more after "one of".
TEST(JsonDecode, MessageForms) {
  using qv::json::unknown_variant;
  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view two[] = {"a", "b"};
  constexpr std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", two), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(qv::json::missing_field("name"), "missing field `name`");
  EXPECT_EQ(qv::json::duplicate_field("id"), "duplicate field `id`");
  EXPECT_EQ(qv::json::invalid_length(2, "struct X with 4 elements"),
            "invalid length 2, expected struct X with 4 elements");
  EXPECT_EQ(qv::json::newtype_variant_expected(),
            "invalid type: unit variant, expected newtype variant");
}

// The unknown "extra" member is skipped, null for `note` leaves it empty, and the absent id takes
// the default. The +02:00 offset is converted to UTC, so 10:00 becomes 08:00.
TEST(JsonDecode, RecordObjectForm) {
  example::Grant g;
  auto r = decode_value(parse(R"({"name":"n","active":true,"at":"2026-01-01T10:00:00+02:00",
      "extra":[1,{"x":null}],"scope":{"allowed_actions":["read","write"],"max_actions":4294967295},
      "level":{"high":null},"claims":{"k":1},"meta":[1],"weight":-3,"count":7,"note":null})"),
                        g);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(g.id, "generated");
  EXPECT_EQ(g.name, "n");
  EXPECT_FALSE(g.note);
  EXPECT_TRUE(g.active);
  EXPECT_EQ(qv::rfc3339(g.at, qv::UtcSuffix::Z), "2026-01-01T08:00:00Z");
  EXPECT_EQ(g.level, example::Level::High);
  ASSERT_TRUE(g.scope);
  EXPECT_EQ(g.scope->actions, (std::vector<std::string>{"read", "write"}));
  EXPECT_EQ(g.scope->max_actions, 4294967295u);
  EXPECT_FALSE(g.scope->valid_until);
  EXPECT_EQ(g.claims, (boost::json::object{{"k", 1}}));
  EXPECT_EQ(g.meta, (boost::json::array{1}));
  EXPECT_EQ(g.weight, -3);
  EXPECT_EQ(g.count, 7u);
}

// Five elements fill id, name, note, active and at in declaration order. Later optional fields
// keep their initializers (level Medium, meta null), and a space in place of 'T' is accepted in
// the time.
TEST(JsonDecode, RecordArrayForm) {
  example::Grant g;
  auto r = decode_value(parse(R"(["i","n",null,false,"2026-01-01 10:00:00Z"])"), g);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(g.id, "i");
  EXPECT_EQ(g.level, example::Level::Medium);
  EXPECT_TRUE(g.meta.is_null());
}

// Array-form lengths name the first missing required position: "[]" and ["i"] both report 1,
// because id at 0 is defaulted and name at 1 is required; ["i","n",null] reports 3, for active.
TEST(JsonDecode, RecordErrors) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {"5", "invalid type: integer `5`, expected struct Grant"},
      {"null", "invalid type: null, expected struct Grant"},
      {R"("g")", "invalid type: string \"g\", expected struct Grant"},
      // Members in object order; a wrong type fails before absent fields are looked at.
      {R"({"active":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"note":1,"name":2})", "invalid type: integer `1`, expected a string"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      // The first absent required field in declaration order.
      {R"({"at":"x"})", "input contains invalid characters"},
      {R"({"other":1})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `active`"},
      {R"({"name":"n","active":true})", "missing field `at`"},
      {R"({"name":"n","active":true,"at":null})",
       "invalid type: null, expected an RFC 3339 formatted date and time string"},
      {R"({"name":"n","active":true,"at":"2026-02-30T00:00:00Z"})",
       "no possible date and time matching input"},
      {R"({"scope":{"allowed_actions":null}})", "invalid type: null, expected a sequence"},
      {R"({"scope":{"allowed_actions":["a",1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"scope":{"max_actions":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"scope":{"max_actions":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"scope":{"max_actions":2.5}})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"scope":{"valid_until":5}})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"scope":[[],null,null,1]})", "invalid length 4, expected fewer elements in array"},
      {R"({"scope":true})", "invalid type: boolean `true`, expected struct Scope"},
      {R"({"claims":[]})", "invalid type: sequence, expected a map"},
      {R"({"weight":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"count":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"level":"Low"})", "unknown variant `Low`, expected one of `low`, `medium`, `high`"},
      {R"({"level":null})", "invalid type: null, expected string or map"},
      {R"({"level":{"low":1}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"level":{"low":null,"high":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"level":{}})", "invalid value: map, expected map with a single key"},
      // Array form: a missing required element names its position; surplus elements the length.
      {"[]", "invalid length 1, expected struct Grant with 11 elements"},
      {R"(["i"])", "invalid length 1, expected struct Grant with 11 elements"},
      {R"(["i","n",null])", "invalid length 3, expected struct Grant with 11 elements"},
      {R"(["i","n",null,true,"2026-01-01T00:00:00Z",1])",
       "invalid type: integer `1`, expected string or map"},
      {R"(["i","n",null,true,"2026-01-01T00:00:00Z","low",null,{},null,0,0,"extra"])",
       "invalid length 12, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error_of<example::Grant>(c.json), c.text) << c.json;
}

// Checks that the default runs for an absent id in both object and array form, but never when the
// id is given.
TEST(JsonDecode, DefaultsAreFilledOnlyWhenAbsent) {
  int calls = 0;
  // The default lambda captures nothing, so it reaches this test's local count through a static
  // pointer that is set on every run.
  static int* counter = nullptr;
  counter = &calls;
  struct Item {
    std::string id;
  };
  static const qv::json::Record<Item, 1> kItem{"Item",
                                               {{qv::json::defaulted<&Item::id>("id", [](Item& i) {
                                                 ++*counter;
                                                 i.id = "fresh";
                                               })}}};
  Item a;
  ASSERT_TRUE(qv::json::read_record(parse("{}"), a, kItem));
  EXPECT_EQ(a.id, "fresh");
  Item b;
  ASSERT_TRUE(qv::json::read_record(parse(R"({"id":"given"})"), b, kItem));
  EXPECT_EQ(b.id, "given");
  Item c;
  // An empty array counts as an absent id, so the default runs a second time here.
  ASSERT_TRUE(qv::json::read_record(parse("[]"), c, kItem));
  EXPECT_EQ(c.id, "fresh");
  // Two calls: from {} and from [], not from the given "given".
  EXPECT_EQ(calls, 2);
  // `c` is reused, and the message reports the surplus-element error with the length 2.
  EXPECT_EQ(qv::json::read_record(parse("[\"a\",\"b\"]"), c, kItem).error().message,
            "invalid length 2, expected fewer elements in array");
}

}  // namespace
