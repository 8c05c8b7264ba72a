// Value semantics that the evaluator relies on: set and record identity, the total order, and
// a source form that reads back to the same value.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "cedar/cedar.h"

namespace cedar {
namespace {

TEST(Value, SetsAreUnorderedAndDuplicateFree) {
  Set a{Value(3), Value("x"), Value(1), Value(3), Value(EntityUID("U", "a"))};
  Set b{Value(EntityUID("U", "a")), Value(1), Value("x"), Value(3)};
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(Value(a), Value(b));
  EXPECT_TRUE(a.contains(Value(EntityUID("U", "a"))));
  EXPECT_FALSE(a.contains(Value(EntityUID("U", "b"))));
  EXPECT_FALSE(a.contains(Value("3")));
  EXPECT_NE(Value(a), Value(Set{Value(1), Value(3)}));
  EXPECT_TRUE(Set().empty());
  EXPECT_EQ(Value(Set()), Value(Set(std::vector<Value>{})));
}

// A set made in place holds what a set made from the same elements at once holds, whatever
// their order and repeats, with room to spare or none; its elements are in the total order.
TEST(Value, SetsMadeInPlaceAreTheSetsOfTheirElements) {
  const Value deep = Value(Set{Value(Set{Value(1)})});
  const Value other_deep = Value(Set{Value(Set{Value(2)})});
  struct Case {
    const char* label;
    std::vector<Value> elements;
    std::size_t spare;  // room given beyond the elements
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"none, with room", {}, 3},
      {"in order", {Value(1), Value(2), Value(3)}, 0},
      {"out of order", {Value(3), Value(1), Value(2)}, 0},
      {"repeats side by side", {Value(2), Value(2), Value(2), Value(1)}, 0},
      {"repeats apart", {Value(1), Value(2), Value(1), Value(2)}, 0},
      {"kinds mixed", {Value("x"), Value(1), Value(true), Value("x")}, 2},
      {"one deep value repeated", {deep, deep, deep, deep, deep, deep}, 0},
      {"two deep values taking turns", {deep, other_deep, deep, other_deep}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Set::Builder builder(c.elements.size() + c.spare);
    for (const Value& v : c.elements) builder.add(Value(v));
    const Set made = std::move(builder).done();
    const Set expected(c.elements);
    EXPECT_EQ(Value(made), Value(expected));
    EXPECT_EQ(made.size(), expected.size());
    EXPECT_TRUE(std::is_sorted(made.begin(), made.end()));
    EXPECT_EQ(std::adjacent_find(made.begin(), made.end()), made.end());
    for (const Value& v : c.elements) EXPECT_TRUE(made.contains(v));
  }
}

TEST(Value, RecordsKeepOneValuePerName) {
  Record r{{"b", Value(1)}, {"a", Value(2)}, {"b", Value(3)}};
  ASSERT_EQ(r.size(), 2u);
  ASSERT_NE(r.find("b"), nullptr);
  EXPECT_EQ(*r.find("b"), Value(3));
  EXPECT_EQ(r.find("c"), nullptr);
  EXPECT_EQ(Value(r), Value(Record{{"a", Value(2)}, {"b", Value(3)}}));
  EXPECT_NE(Value(r), Value(Record{{"a", Value(2)}, {"c", Value(3)}}));
// g++ 12 at -O3 reports a false overlap inside "literal" + std::string&& (GCC bug 105651).
#if defined(__GNUC__) && !defined(__clang__)  // a g++-only warning
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  // Past the linear-scan size, lookups go through binary search.
  std::vector<Record::Field> many;
  for (int i = 0; i < 40; ++i) many.emplace_back("k" + std::to_string(i), Value(i));
  Record big(many);
  for (int i = 0; i < 40; ++i) {
    ASSERT_NE(big.find("k" + std::to_string(i)), nullptr);
    EXPECT_EQ(*big.find("k" + std::to_string(i)), Value(i));
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  EXPECT_EQ(big.find("k40"), nullptr);
}

// Strings are held in place up to 15 bytes and shared beyond, and those in place compare by
// their raw bytes: the order must still be that of the texts, byte by byte as unsigned, across
// both forms, with NUL bytes and with one text a prefix of the other.
TEST(Value, StringsCompareAsTheirTextsInPlaceAndShared) {
  using namespace std::string_literals;
  const std::vector<std::string> texts = {
      ""s,
      "\0"s,
      "\0\0"s,
      "a"s,
      "a\0"s,
      "a\0\0b"s,
      "ab"s,
      "b"s,
      "\x7f"s,
      "\x80"s,
      "\xff"s,
      "\xff\xff"s,
      "abcdefghijklmn"s,     // 14
      "abcdefghijklmno"s,    // 15: the longest in place
      "abcdefghijklmnp"s,    // 15
      "abcdefghijklmnop"s,   // 16: shared
      "abcdefghijklmno\0"s,  // 16, a 15-byte text and a NUL
      "abcdefghijklmnoa"s,   // 16
      "abcdefgh\xffijklmno"s,
      "abcdefgi"s,
      std::string(15, '\xff'),
      std::string(16, '\xff'),
      std::string(200, 'z'),
  };
  for (const std::string& x : texts) {
    for (const std::string& y : texts) {
      const Str a(x);
      const Str b(y);
      const int want = x.compare(y) < 0 ? -1 : (x.compare(y) > 0 ? 1 : 0);
      const auto got = a <=> b;
      EXPECT_EQ(got < 0 ? -1 : (got > 0 ? 1 : 0), want)
          << testing::PrintToString(x) << " vs " << testing::PrintToString(y);
      EXPECT_EQ(a == b, x == y);
      EXPECT_EQ(a == y, x == y);
      EXPECT_EQ(compare(Value(x), Value(y)), want);
      EXPECT_EQ(Value(a).as_string(), x);
    }
  }
  // A copy shares the bytes of a long text and keeps them after the original is gone.
  auto held = std::make_unique<Str>(std::string(40, 'q'));
  const Str copy = *held;
  EXPECT_EQ(copy.view().data(), held->view().data());
  held.reset();
  EXPECT_EQ(copy, std::string(40, 'q'));
  Str moved = Str("short");
  Str target = std::move(moved);
  EXPECT_EQ(target, "short");
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
}

// Fields are put in order in place, one permutation cycle at a time: every field must land
// at its place with its own value, whatever cycles the given order makes.
TEST(Value, RecordsOrderShuffledFieldsWithTheirValues) {
  auto name = [](int i) {
    std::string s = std::to_string(i);
    std::string out = "k";  // appended, not `"k" + ...`: g++ 12 -O3 warns falsely on that
    out.append(3 - s.size(), '0');
    out += s;
    return out;
  };
  std::mt19937 rng(7);
  for (int n : {2, 5, 9, 31, 33, 64}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<int> names(static_cast<std::size_t>(n));
      std::iota(names.begin(), names.end(), 0);
      std::shuffle(names.begin(), names.end(), rng);
      std::vector<Record::Field> fields;
      for (int i : names) fields.emplace_back(name(i), Value(i * 10));
      // A repeated name after its first place: the later value is the one kept.
      fields.emplace_back(fields.front().first, Value(-1));
      const Str repeated = fields.front().first;
      Record r(fields);
      ASSERT_EQ(r.size(), static_cast<std::size_t>(n)) << n;
      int expected = 0;
      for (const Record::Field& f : r) {
        EXPECT_EQ(f.first, name(expected));
        EXPECT_EQ(f.second, f.first == repeated ? Value(-1) : Value(expected * 10)) << f.first;
        ++expected;
      }
    }
  }
}

TEST(Value, RecordsKeepTheLastOfRepeatedNamesAtEverySize) {
  // Below and above the size where positions stop being insertion-sorted.
  for (int n : {3, 40}) {
    SCOPED_TRACE(n);
    std::vector<Record::Field> fields;
    for (int i = n - 1; i >= 0; --i) {
      std::string name = "k";  // appended, not `"k" + ...`: g++ 12 -O3 warns falsely on that
      name += std::to_string(i);
      fields.emplace_back(std::move(name), Value(i));
    }
    fields.emplace_back("k0", Value(-1));
    fields.emplace_back("k1", Value(-2));
    Record r(fields);
    ASSERT_EQ(r.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(*r.find("k0"), Value(-1));
    EXPECT_EQ(*r.find("k1"), Value(-2));
    EXPECT_EQ(*r.find("k2"), Value(2));
    for (const Record::Field* f = r.begin(); f + 1 < r.end(); ++f)
      EXPECT_LT(f->first, (f + 1)->first);
  }
  // Already in order: kept as given.
  Record sorted{{"a", Value(1)}, {"b", Value(2)}};
  EXPECT_EQ(sorted.begin()->first, "a");
  EXPECT_EQ(*sorted.find("b"), Value(2));
}

TEST(Value, DifferentKindsNeverEqual) {
  const std::vector<Value> values = {
      Value(true),
      Value(1),
      Value("1"),
      Value(EntityUID("T", "1")),
      Value(Set{Value(1)}),
      Value(Record{{"1", Value(1)}}),
      Value(ext::Decimal{10000}),
      Value(ext::Datetime{1}),
      Value(ext::Duration{1}),
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (std::size_t j = 0; j < values.size(); ++j) {
      EXPECT_EQ(values[i] == values[j], i == j) << values[i] << " vs " << values[j];
      EXPECT_EQ(compare(values[i], values[j]), -compare(values[j], values[i]));
    }
  }
}

TEST(Value, SourceFormReadsBack) {
  const std::vector<Value> values = {
      Value(false),
      Value(int64_t{-9223372036854775807LL - 1}),
      Value(std::string("tab\tquote\"back\\slash\nnul\0end", 27)),
      Value("\x01\x1f\x7f caf\xC3\xA9 \xF0\x9F\x98\x80"),
      Value(EntityUID("A::B", "id with \"quotes\" and \\")),
      Value(Set{Value(1), Value(Set{Value("a")}), Value(Record{{"k k", Value(2)}})}),
      Value(Record{{"", Value(1)}, {"if", Value(Set{})}}),
      Value(*ext::parse_decimal("-12.5")),
      Value(*ext::parse_ip("10.0.0.1/8")),
      Value(*ext::parse_ip("::1")),
      Value(*ext::parse_datetime("2024-10-15T11:35:00.123Z")),
      Value(*ext::parse_duration("-1d2h3ms")),
  };
  Request req;
  Entities none;
  for (const auto& v : values) {
    std::string src = v.to_string();
    auto e = parse_expression(src);
    ASSERT_TRUE(e) << src << ": " << e.error().to_string();
    auto back = Evaluator(req, none).evaluate(**e);
    ASSERT_TRUE(back) << src;
    EXPECT_EQ(*back, v) << src << " read back as " << back->to_string();
  }
}

// An offset can leave years 0000..9999, where no datetime("...") text exists; the source
// form must still evaluate to the same instant, for every int64 millisecond count.
TEST(Value, SourceFormOfDatetimesOutsideDateTextReadsBack) {
  struct Case {
    const char* expr;
    const char* written;  // nullptr: not fixed here, only read back
  };
  const Case cases[] = {
      {"datetime(\"9999-12-31\").offset(duration(\"1d\"))",
       "datetime(\"1970-01-01\").offset(duration(\"253402300800000ms\"))"},
      {"datetime(\"2023-01-01\").offset(duration(\"1494926211d\"))", nullptr},
      {"datetime(\"0000-01-01\").offset(duration(\"-1ms\"))",
       "datetime(\"1970-01-01\").offset(duration(\"-62167219200001ms\"))"},
      {"datetime(\"1970-01-01\").offset(duration(\"9223372036854775807ms\"))", nullptr},
      {"datetime(\"1970-01-01\").offset(duration(\"-9223372036854775808ms\"))", nullptr},
      // The last and first instants with a date text keep it.
      {"datetime(\"9999-12-31T23:59:59.999Z\")", "datetime(\"9999-12-31T23:59:59.999Z\")"},
      {"datetime(\"0000-01-01\")", "datetime(\"0000-01-01T00:00:00.000Z\")"},
      {"[{t: datetime(\"9999-12-31\").offset(duration(\"2d\"))}]", nullptr},
  };
  Request req;
  Entities none;
  auto eval = [&](const std::string& src) -> Value {
    auto e = parse_expression(src);
    EXPECT_TRUE(e) << src << ": " << e.error().to_string();
    if (!e) return Value(false);
    auto v = Evaluator(req, none).evaluate(**e);
    EXPECT_TRUE(v) << src;
    return v ? *v : Value(false);
  };
  for (const Case& c : cases) {
    const Value v = eval(c.expr);
    const std::string src = v.to_string();
    if (c.written != nullptr) {
      EXPECT_EQ(src, c.written) << c.expr;
    }
    EXPECT_EQ(eval(src), v) << c.expr << " written as " << src;
  }
}

}  // namespace
}  // namespace cedar
