// The JSON reader builds sets and records in storage its thread keeps, nested ones above their
// parents'. What it reads must be the value the plain constructors make of the same tree, for
// every shape: nested and empty records, sets of records and of sets, entity references,
// repeated elements, names and texts that need escapes, and values wide or deep enough to
// move that storage while a parent is half built.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "cedar/cedar.h"
#include "cedar/json/entity_json.h"

namespace cedar {
namespace {

namespace bj = boost::json;

// A JSON tree and the value the constructors make of it, built side by side.
struct Built {
  bj::value json;
  Value value;
};

class TreeMaker {
 public:
  explicit TreeMaker(uint32_t seed) : rng_(seed) {}

  Built any(int depth) {
    switch (pick(depth > 0 ? 7 : 4)) {
      case 0: {
        const int64_t n = static_cast<int64_t>(pick(5)) - 2;
        return {bj::value(n), Value(n)};
      }
      case 1: {
        const bool b = pick(2) == 1;
        return {bj::value(b), Value(b)};
      }
      case 2: {
        const std::string s = text();
        return {bj::value(s), Value(s)};
      }
      case 3: {
        const std::string id = text();
        bj::object ref{{"type", "User"}, {"id", id}};
        return {bj::object{{"__entity", std::move(ref)}}, Value(EntityUID("User", id))};
      }
      case 4:
      case 5:
        return record(depth - 1);
      default:
        return set(depth - 1);
    }
  }

  Built record(int depth) {
    bj::object o;
    std::vector<Record::Field> fields;
    const std::size_t n = pick(3) == 0 ? pick(40) : pick(6);
    for (std::size_t i = 0; i < n; ++i) {
      std::string name = text();
      if (o.contains(name) || name.rfind("__", 0) == 0) continue;
      Built member = any(depth);
      o[name] = std::move(member.json);
      fields.emplace_back(name, std::move(member.value));
    }
    // A one-member object named like an escape would be read as one: none is made.
    return {std::move(o), Value(Record(std::move(fields)))};
  }

  Built set(int depth) {
    bj::array a;
    std::vector<Value> elements;
    const std::size_t n = pick(3) == 0 ? pick(60) : pick(5);
    for (std::size_t i = 0; i < n; ++i) {
      Built e = any(depth);
      // Repeats, so that equal elements meet.
      if (pick(4) == 0) {
        a.push_back(e.json);
        elements.push_back(e.value);
      }
      a.push_back(std::move(e.json));
      elements.push_back(std::move(e.value));
    }
    return {std::move(a), Value(Set(std::move(elements)))};
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  std::string text() {
    static const std::string kPieces[] = {"a",
                                          "b",
                                          "zz",
                                          "\"",
                                          "\\",
                                          "\n",
                                          "\xe2\x98\x83",
                                          "",
                                          "k",
                                          "é",
                                          "\x01",
                                          " ",
                                          "long-enough-to-share"};
    std::string out;
    for (std::size_t i = pick(4); i > 0; --i) out += kPieces[pick(std::size(kPieces))];
    return out;
  }

  std::mt19937 rng_;
};

void expect_read_as_built(const Built& b) {
  SCOPED_TRACE(bj::serialize(b.json));
  auto read = value_from_json(b.json);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, b.value);
  EXPECT_EQ(read->to_string(), b.value.to_string());
}

TEST(JsonValues, ReadAsTheConstructorsBuildThemOverRandomTrees) {
  TreeMaker maker(20261213);
  for (int i = 0; i < 400; ++i) {
    SCOPED_TRACE(i);
    expect_read_as_built(i % 2 == 0 ? maker.record(4) : maker.set(4));
  }
}

TEST(JsonValues, ReadAsTheConstructorsBuildThemForChosenShapes) {
  auto leaf = [](int64_t n) { return Built{bj::value(n), Value(n)}; };
  // Each level holds a wide set before its nested record, so the storage under the nested
  // record's fields moves while its parents are half built; then a field after it.
  Built deep = leaf(7);
  for (int level = 0; level < 40; ++level) {
    bj::array wide;
    std::vector<Value> wide_values;
    for (int i = 0; i < 50; ++i) {
      wide.push_back(i % 7);
      wide_values.emplace_back(i % 7);
    }
    bj::object o{{"a", std::move(wide)}, {"m", std::move(deep.json)}, {"z", level}};
    deep = {std::move(o), Value(Record{{"a", Value(Set(std::move(wide_values)))},
                                       {"m", std::move(deep.value)},
                                       {"z", Value(level)}})};
  }
  const std::string large(5000, 'x');
  const std::vector<Built> cases = {
      {bj::object{}, Value(Record())},
      {bj::array{}, Value(Set())},
      {bj::object{{"e", bj::object{}}, {"s", bj::array{}}},
       Value(Record{{"e", Value(Record())}, {"s", Value(Set())}})},
      {bj::object{{"b", 1}, {"a", "x"}, {"", true}},
       Value(Record{{"b", Value(1)}, {"a", Value("x")}, {"", Value(true)}})},
      {bj::object{{"q\"\\\n\xe2\x98\x83", large}},
       Value(Record{{"q\"\\\n\xe2\x98\x83", Value(large)}})},
      {bj::array{bj::object{{"b", 1}, {"a", 2}}, bj::object{{"a", 2}, {"b", 1}}, bj::array{2, 1},
                 bj::array{1, 2, 2}},
       Value(Set{Value(Record{{"a", Value(2)}, {"b", Value(1)}}), Value(Set{Value(1), Value(2)})})},
      {bj::array{bj::object{{"__entity", bj::object{{"type", "User"}, {"id", "b"}}}},
                 bj::object{{"__entity", bj::object{{"type", "User"}, {"id", "a"}}}},
                 bj::object{{"__entity", bj::object{{"type", "User"}, {"id", "b"}}}}},
       Value(Set{Value(EntityUID("User", "a")), Value(EntityUID("User", "b"))})},
      deep,
  };
  for (const Built& c : cases) expect_read_as_built(c);
}

// A value refused part of the way through leaves nothing behind for the next one.
TEST(JsonValues, ARefusedValueLeavesTheNextOneWhole) {
  const bj::value refused = bj::parse(R"({"a": {"b": [1, 2, {"c": null}]}, "d": 1})");
  const Built after{bj::parse(R"({"x": [3, {"y": 1}]})"),
                    Value(Record{{"x", Value(Set{Value(3), Value(Record{{"y", Value(1)}})})}})};
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(value_from_json(refused));
    expect_read_as_built(after);
  }
}

// Copies share the elements, and outlive the value they were copied from.
TEST(JsonValues, CopiesOutliveTheirSource) {
  Value copy;
  {
    auto read = value_from_json(bj::parse(R"({"s": ["long-enough-to-share", 1], "r": {"k": 2}})"));
    ASSERT_TRUE(read);
    copy = *read;
  }
  const Record& r = copy.as_record();
  ASSERT_EQ(r.size(), 2u);
  ASSERT_NE(r.find("s"), nullptr);
  EXPECT_TRUE(r.find("s")->as_set().contains(Value("long-enough-to-share")));
  EXPECT_EQ(*r.find("r")->as_record().find("k"), Value(2));
}

}  // namespace
}  // namespace cedar
