#include "base/json_read.h"

#include "base/json_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace {

using qv::json::read;
using qv::json::ReadError;
using qv::json::ReadOptions;

std::string error_text(std::string_view input, ReadOptions options = {}) {
  auto r = read(input, options);
  if (auto* e = std::get_if<ReadError>(&r)) return e->text();
  return "accepted: " + qv::json::to_string(std::get<boost::json::value>(r));
}

boost::json::value must_read(std::string_view input) {
  auto r = read(input);
  if (auto* e = std::get_if<ReadError>(&r)) {
    ADD_FAILURE() << input << ": " << e->text();
    return nullptr;
  }
  return std::get<boost::json::value>(std::move(r));
}

struct ErrorCase {
  std::string input;
  std::string text;
};

TEST(JsonRead, SyntaxErrorsCarryTheirPosition) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\"a\":\n  [1,\n   }", "expected value at line 3 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.input), c.text) << c.input;
}

TEST(JsonRead, StringErrors) {
  const ErrorCase cases[] = {
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"abc\\", "EOF while parsing a string at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12zz\"", "invalid escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"a\x01b\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"tab\there\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
      // Invalid UTF-8 is reported after the closing quote, so an escape error later wins.
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[\"a\xc3\"]", "invalid unicode code point at line 1 column 5"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},  // surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},      // overlong
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"\"\xff\\q\"", "invalid escape at line 1 column 4"},
      {"\"0123456789abcdef\xff\"", "invalid unicode code point at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.input), c.text) << c.input;
}

TEST(JsonRead, StringsDecode) {
  struct Case {
    std::string input;
    std::string text;
  } cases[] = {
      {R"("")", ""},
      {R"("plain text that is longer than one word")", "plain text that is longer than one word"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00!")", "\xf0\x9f\x98\x80!"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"",
       "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80 \x7f"},
      {R"("abcdefgh\nabcdefgh")", "abcdefgh\nabcdefgh"},
  };
  for (const auto& c : cases) {
    auto v = must_read(c.input);
    ASSERT_TRUE(v.is_string()) << c.input;
    EXPECT_EQ(std::string(v.get_string()), c.text) << c.input;
  }
}

TEST(JsonRead, NumberErrors) {
  const ErrorCase cases[] = {
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ea", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e309", "number out of range at line 1 column 8"},
      // Built in place: g++ 12 at -O3 flags a concatenation here with a false -Wrestrict.
      {[] {
         std::string s(402, '9');
         s.front() = '[';
         s.back() = ']';
         return s;
       }(),
       "number out of range at line 1 column 401"},
      {"1e99999999999", "number out of range at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.input), c.text) << c.input;
}

TEST(JsonRead, NumbersKeepIntegerKinds) {
  auto v = must_read("9223372036854775807");
  ASSERT_TRUE(v.is_int64());
  EXPECT_EQ(v.get_int64(), std::numeric_limits<int64_t>::max());
  v = must_read("-9223372036854775808");
  ASSERT_TRUE(v.is_int64());
  EXPECT_EQ(v.get_int64(), std::numeric_limits<int64_t>::min());
  v = must_read("18446744073709551615");
  ASSERT_TRUE(v.is_uint64());
  EXPECT_EQ(v.get_uint64(), std::numeric_limits<uint64_t>::max());
  // Beyond 64 bits, and below the int64 range, integers become doubles.
  v = must_read("18446744073709551616");
  ASSERT_TRUE(v.is_double());
  EXPECT_EQ(v.get_double(), 18446744073709551616.0);
  v = must_read("-9223372036854775809");
  ASSERT_TRUE(v.is_double());
  EXPECT_EQ(v.get_double(), -9223372036854775808.0);
  v = must_read("-0");
  ASSERT_TRUE(v.is_double());
  EXPECT_TRUE(std::signbit(v.get_double()));
  v = must_read("0");
  ASSERT_TRUE(v.is_int64());
  EXPECT_EQ(v.get_int64(), 0);
}

TEST(JsonRead, DoublesAreCorrectlyRounded) {
  struct Case {
    const char* input;
    double value;
  } cases[] = {
      {"1.5", 1.5},
      {"0.1", 0.1},
      {"-2.5e-3", -2.5e-3},
      {"1E2", 100.0},
      {"1e+2", 100.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0.0},
      {"0e99999999999", 0.0},
      {"9007199254740993", 9007199254740993.0},  // an integer, exact
      {"9007199254740993.0", 9007199254740992.0},
      // Halfway case with many digits: only correct rounding gets the last bit right.
      {"0.500000000000000166533453693773481063544750213623046875", 0.5000000000000002},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      // Around the limits of exact conversion: 2^53 and 1e22 are exact, one step past is not.
      {"9007199254740992.5", 9007199254740992.0},
      {"9007199254740993e-1", 900719925474099.3},
      {"1e22", 1e22},
      {"1e23", 1e23},
      {"12.5e-24", 1.25e-23},
      {"0.3", 0.3},
      {"-123.456e2", -12345.6},
      {"1234567890123456789e-3", 1234567890123456.789},
      {"12345678901234567890.5", 12345678901234567890.5},
  };
  for (const auto& c : cases) {
    auto v = must_read(c.input);
    ASSERT_TRUE(v.is_number()) << c.input;
    EXPECT_EQ(v.to_number<double>(), c.value) << c.input;
  }
  for (const char* zero : {"-1e-400", "-0.0", "-0e5"}) {
    auto neg_zero = must_read(zero);
    ASSERT_TRUE(neg_zero.is_double()) << zero;
    EXPECT_TRUE(std::signbit(neg_zero.get_double())) << zero;
  }
}

TEST(JsonRead, DepthLimit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(must_read(ok).is_array());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(error_text(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(error_text(objects), "recursion limit exceeded at line 1 column 636");
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_EQ(error_text(std::string(1'000'000, '[')),
            "recursion limit exceeded at line 1 column 128");
}

TEST(JsonRead, ObjectsKeepOrderAndRepeatedKeysKeepFirstPlaceLastValue) {
  auto v = must_read(R"({"b":1,"a":2,"b":3, "c":{"x":[true,false,null]}})");
  EXPECT_EQ(qv::json::to_string(v), R"({"b":3,"a":2,"c":{"x":[true,false,null]}})");
  v = must_read(" \t\r\n[ 1 , {} , [ ] ]\n");
  EXPECT_EQ(qv::json::to_string(v), "[1,{},[]]");
}

TEST(JsonRead, StrictModeRefusesRepeatedNames) {
  ReadOptions strict;
  strict.reject_duplicate_keys = true;
  const ErrorCase cases[] = {
      {R"({"a":1,"a":2})", R"(duplicate object key: "a" at line 1 column 10)"},
      {R"({"a":1,"a" :2})", R"(duplicate object key: "a" at line 1 column 11)"},
      {"{\"a\":1,\n\"a\"\n\n:2}", R"(duplicate object key: "a" at line 4 column 0)"},
      // Names compare after decoding.
      {R"({"a":1,"\u0061":2})", R"(duplicate object key: "a" at line 1 column 15)"},
      {R"({"x":[{"q\"\n":1,"q\"\n":2}]})", R"(duplicate object key: "q\"\n" at line 1 column 24)"},
      {R"({"a":null,"a"})", R"(duplicate object key: "a" at line 1 column 14)"},
      // The first problem met wins: a syntax error before the repeat.
      {R"({"a":[1,],"a":2})", "trailing comma at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.input, strict), c.text) << c.input;
  // Equal names in different objects never conflict.
  EXPECT_EQ(error_text(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", strict),
            R"(accepted: {"a":{"a":1},"b":[{"a":1},{"a":2}]})");

  // Large objects: the repeat is found wherever it is, and the names of a closed object do not
  // leak into its parent or its siblings.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":{\"k0\":1},";
  std::string accepted = big + "\"x\":[{\"k1\":1},{\"k1\":2}]}";
  EXPECT_TRUE(std::holds_alternative<boost::json::value>(read(accepted, strict)));
  std::string repeated = big + "\"k39\":0}";
  EXPECT_EQ(error_text(repeated, strict),
            "duplicate object key: \"k39\" at line 1 column " + std::to_string(big.size() + 5));
  qv::json::Reader checker(repeated, strict);
  EXPECT_FALSE(checker.check_value());
  EXPECT_EQ(checker.error().text(), error_text(repeated, strict));
}

// The strict reading keeps names in a compact form and settles a match by reading the earlier
// name again: escaped names, names that share a hash, and a repeat far into a large object.
TEST(JsonRead, StrictModeOnLargeObjectsWithEscapedNames) {
  ReadOptions strict;
  strict.reject_duplicate_keys = true;
  // Enough names that some share a 32-bit hash; every other one escaped, so that the name just
  // read lives in the reader's own buffer while an earlier one is read again.
  constexpr int kNames = 200000;
  std::string input = "{";
  for (int i = 0; i < kNames; ++i) {
    input += i ? ",\"" : "\"";
    input += i % 2 ? "\\u006b" : "k";
    input += std::to_string(i) + "\":" + std::to_string(i);
  }
  input += "}";
  auto read_back = read(input, strict);
  ASSERT_TRUE(std::holds_alternative<boost::json::value>(read_back))
      << std::get<qv::json::ReadError>(read_back).text();
  const auto& object = std::get<boost::json::value>(read_back).as_object();
  ASSERT_EQ(object.size(), static_cast<size_t>(kNames));
  int at = 0;
  for (const auto& member : object) {
    char name[16];
    std::snprintf(name, sizeof name, "k%d", at);
    ASSERT_EQ(member.key(), std::string_view(name)) << at;
    ASSERT_EQ(member.value().as_int64(), at);
    ++at;
  }
  qv::json::Reader checker(input, strict);
  EXPECT_TRUE(checker.check_value() && checker.finish());

  // A repeat, escaped or not, of a name read long before, and inside a nested object.
  const std::string head = input.substr(0, input.size() - 1);
  const std::pair<std::string, std::string> repeats[] = {
      {",\"k7\":0}", "k7"},
      {",\"\\u006b70001\":0}", "k70001"},
      {",\"k199998\":0}", "k199998"},
  };
  for (const auto& [tail, name] : repeats) {
    const std::string body = head + tail;
    const std::string expected = "duplicate object key: \"" + name + "\" at line 1 column " +
                                 std::to_string(head.size() + tail.size() - 3);
    EXPECT_EQ(error_text(body, strict), expected) << tail;
    qv::json::Reader r(body, strict);
    EXPECT_FALSE(r.check_value());
    EXPECT_EQ(r.error().text(), expected) << tail;
    const std::string nested = "[0,{\"a\":" + body + "}]";
    EXPECT_EQ(error_text(nested, strict),
              "duplicate object key: \"" + name + "\" at line 1 column " +
                  std::to_string(head.size() + tail.size() - 3 + 8))
        << tail;
  }
}

TEST(JsonRead, WrittenValuesReadBack) {
  const char* inputs[] = {
      R"({"s":"\u0001\"\\/","n":-12,"u":18446744073709551615,"d":[0.1,1e300,-0.0,2.0]})",
      R"([null,true,false,"h\u00e9","\ud83d\ude00",{},[],{"":""}])",
  };
  for (const char* in : inputs) {
    auto v = must_read(in);
    auto again = must_read(qv::json::to_string(v));
    EXPECT_EQ(v, again) << in;
  }
}

// ---- pull interface

TEST(JsonReader, StringsWithoutEscapesAreViewsOfTheInput) {
  std::string input = R"(["plain", "esc\naped"])";
  qv::json::Reader r(input);
  ASSERT_EQ(r.peek(), '[');
  ASSERT_TRUE(r.enter_array());
  bool present = false;
  ASSERT_TRUE(r.next_element(true, present));
  ASSERT_TRUE(present);
  std::string_view s;
  ASSERT_TRUE(r.read_string(s));
  EXPECT_EQ(s, "plain");
  EXPECT_EQ(s.data(), input.data() + 2);
  ASSERT_TRUE(r.next_element(false, present));
  ASSERT_TRUE(r.read_string(s));
  EXPECT_EQ(s, "esc\naped");
  ASSERT_TRUE(r.next_element(false, present));
  EXPECT_FALSE(present);
  ASSERT_TRUE(r.leave_array());
  EXPECT_TRUE(r.finish());
}

TEST(JsonReader, SkipChecksSyntaxButNotEncoding) {
  // Skipped strings keep escapes and bytes unchecked beyond their syntax; numbers of any size.
  const char* accepted[] = {
      "\"\\ud800\"",
      "\"\xff\xfe\"",
      "[1e999999999999, -0, {\"\\udc00\":[{}]}]",
      "{\"a\":{\"b\":{}}, \"c\":[[],[1,[2]]]}",
  };
  for (const char* in : accepted) {
    qv::json::Reader r(in);
    EXPECT_TRUE(r.skip_value() && r.finish()) << in << ": " << r.error().text();
  }
  const ErrorCase refused[] = {
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
      {"[[1]", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":{}", "EOF while parsing an object at line 1 column 7"},
      {"-", "invalid number at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"tx", "expected ident at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : refused) {
    qv::json::Reader r(c.input);
    EXPECT_FALSE(r.skip_value() && r.finish()) << c.input;
    EXPECT_EQ(r.error().text(), c.text) << c.input;
  }
}

TEST(JsonReader, InvalidTypeDescribesWhatComesNext) {
  const ErrorCase cases[] = {
      {"5", "invalid type: integer `5`, expected x at line 1 column 1"},
      {" -7 ", "invalid type: integer `-7`, expected x at line 1 column 3"},
      {"1.0", "invalid type: floating point `1.0`, expected x at line 1 column 3"},
      {"1e20",
       "invalid type: floating point `100000000000000000000.0`, expected x at line 1 "
       "column 4"},
      {"\"a\\\"b\"", "invalid type: string \"a\\\"b\", expected x at line 1 column 6"},
      {"true", "invalid type: boolean `true`, expected x at line 1 column 4"},
      {"null", "invalid type: null, expected x at line 1 column 4"},
      // Containers are not read: the position stays before the bracket.
      {"[1,2]", "invalid type: sequence, expected x at line 1 column 0"},
      {" {}", "invalid type: map, expected x at line 1 column 1"},
      {"1e999", "number out of range at line 1 column 5"},
      {"?", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    qv::json::Reader r(c.input);
    EXPECT_FALSE(r.fail_invalid_type("x"));
    EXPECT_EQ(r.error().text(), c.text) << c.input;
  }
}

TEST(JsonReader, FirstFailureWins) {
  qv::json::Reader r("[1]");
  EXPECT_FALSE(r.fail("first"));
  EXPECT_FALSE(r.fail_peek("second"));
  EXPECT_EQ(r.error().text(), "first at line 1 column 0");
  EXPECT_FALSE(r.ok());
}

// ---- growth check

// A tree's storage that counts what it holds as a heap allocator takes it (a size word, 16-byte
// steps, 32 bytes at least), and how far it ever grew past what the growth check was last told
// it would hold (what it held then and what was coming).
class CountedTree final : public boost::json::memory_resource {
 public:
  size_t live() const { return live_; }
  size_t most_past_ask() const { return most_past_ask_; }
  void asked(size_t coming) { told_ = live_ + coming; }

 private:
  static size_t chunk(size_t n) { return std::max<size_t>(32, (n + 8 + 15) & ~size_t{15}); }
  // Boost.JSON asks no more than the default alignment, and frees a string's block with another
  // than it asked for it.
  void* do_allocate(std::size_t n, std::size_t) override {
    void* p = ::operator new(n);
    live_ += chunk(n);
    if (live_ > told_) most_past_ask_ = std::max(most_past_ask_, live_ - told_);
    return p;
  }
  void do_deallocate(void* p, std::size_t n, std::size_t) override {
    ::operator delete(p);
    live_ -= chunk(n);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  size_t live_ = 0;
  size_t told_ = 0;
  size_t most_past_ask_ = 0;
};

// Answers yes up to its `refuse_at`-th ask (from 1), which it refuses.
class Growth final : public qv::json::TreeGrowth {
 public:
  explicit Growth(CountedTree& tree, size_t refuse_at = SIZE_MAX)
      : tree_(tree), refuse_at_(refuse_at) {}
  bool may_grow(size_t coming) noexcept override {
    tree_.asked(coming);
    return ++asks_ != refuse_at_;
  }
  size_t asks() const { return asks_; }

 private:
  CountedTree& tree_;
  const size_t refuse_at_;
  size_t asks_ = 0;
};

struct Shape {
  const char* name;
  std::string input;
};

// Built piece by piece: g++ 12 at -O3 misreads a text put before a temporary string as copies
// that may overlap.
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string s;
  for (std::string_view p : pieces) s.append(p);
  return s;
}

std::vector<Shape> tree_shapes() {
  auto repeat = [](const std::string& piece, size_t bytes, const char* open, const char* close) {
    std::string s = open;
    while (s.size() < bytes) {
      if (s.size() > 1) s += ',';
      s += piece;
    }
    s += close;
    return s;
  };
  std::string object_chain;
  for (int i = 0; i < 100; ++i) object_chain += "{\"a\":";
  object_chain += '1';
  object_chain.append(100, '}');
  std::string numbers = "[";
  for (int i = 0; numbers.size() < 300'000; ++i) {
    if (i > 0) numbers += ',';
    numbers += std::to_string(i);
  }
  numbers += ']';
  std::string members = "{";
  for (int i = 0; members.size() < 300'000; ++i) {
    members += i > 0 ? ",\"k" : "\"k";
    members += std::to_string(i);
    members += "\":";
    members += std::to_string(i % 10);
  }
  members += '}';
  const std::string chain = cat({std::string(100, '['), "1", std::string(100, ']')});
  const std::string escaped = cat({"\"", std::string(40'000, 'e'), "\\n\""});
  return {
      // An array of one element for every two bytes: the densest tree.
      {"chains of arrays 100 deep", repeat(chain, 200'000, "[", "]")},
      {"chains of objects 100 deep", repeat(object_chain, 200'000, "[", "]")},
      {"a wide object of short members", members},
      {"an array of integers", numbers},
      {"one long string", cat({"\"", std::string(1'000'000, 's'), "\""})},
      {"a few long strings, escaped", repeat(escaped, 300'000, "[", "]")},
      {"one long name", cat({"{\"", std::string(500'000, 'n'), "\":[1,2,3]}"})},
      {"arrays of empty containers", repeat("[[],{},[[]]]", 200'000, "[", "]")},
  };
}

// The reader asks the growth check as the tree grows, whatever its shape: the tree never grows
// much past what the last ask was told, while the result is the one read without a check.
TEST(JsonReadGrowth, TheCheckIsAskedAsTheTreeGrowsWhateverItsShape) {
  for (const auto& shape : tree_shapes()) {
    SCOPED_TRACE(shape.name);
    for (bool strict : {false, true}) {
      ReadOptions options;
      options.reject_duplicate_keys = strict;
      const auto unchecked = read(shape.input, options);
      ASSERT_TRUE(std::holds_alternative<boost::json::value>(unchecked));
      CountedTree tree;
      Growth growth(tree);
      options.growth = &growth;
      {
        auto checked = read(shape.input, options, boost::json::storage_ptr(&tree));
        // Taken before the values are compared: comparing objects copies their members.
        const size_t most_past_ask = tree.most_past_ask();
        EXPECT_LE(most_past_ask, qv::json::kTreeGrowthAskBytes) << "asked " << growth.asks();
        EXPECT_GT(tree.live(), 4 * qv::json::kTreeGrowthAskBytes) << "a tree of many asks";
        ASSERT_TRUE(std::holds_alternative<boost::json::value>(checked))
            << std::get<ReadError>(checked).text();
        EXPECT_EQ(std::get<boost::json::value>(checked), std::get<boost::json::value>(unchecked));
      }
      EXPECT_EQ(tree.live(), 0u);
    }
  }
}

// A refusal ends the reading there, with the kind of its own, and frees what was built; no
// other failure has that kind, and a value only checked is never asked about.
TEST(JsonReadGrowth, ARefusalCutsTheTreeShort) {
  for (const auto& shape : tree_shapes()) {
    SCOPED_TRACE(shape.name);
    size_t asks = 0;
    {
      CountedTree tree;
      Growth growth(tree);
      ReadOptions options;
      options.growth = &growth;
      ASSERT_TRUE(std::holds_alternative<boost::json::value>(
          read(shape.input, options, boost::json::storage_ptr(&tree))));
      asks = growth.asks();
    }
    // At the first ask, half-way and at the last.
    for (size_t refuse_at : {size_t{1}, (asks + 1) / 2, asks}) {
      CountedTree tree;
      Growth growth(tree, refuse_at);
      ReadOptions options;
      options.growth = &growth;
      {
        auto cut = read(shape.input, options, boost::json::storage_ptr(&tree));
        ASSERT_TRUE(std::holds_alternative<ReadError>(cut)) << refuse_at;
        const ReadError& e = std::get<ReadError>(cut);
        EXPECT_EQ(e.kind, ReadError::Kind::Cut);
        EXPECT_EQ(e.message, qv::json::msg::kTreeCut);
        EXPECT_EQ(growth.asks(), refuse_at) << "asked again after its refusal";
      }
      EXPECT_EQ(tree.live(), 0u) << "what was built is freed";
    }
    // Only checked: no tree, nothing asked, whatever the check would answer.
    CountedTree tree;
    Growth growth(tree, 1);
    ReadOptions options;
    options.growth = &growth;
    options.reject_duplicate_keys = true;
    qv::json::Reader checker(shape.input, options);
    EXPECT_TRUE(checker.check_value() && checker.finish());
    EXPECT_EQ(growth.asks(), 0u);
  }
  // Failures of the input keep their kind and text with a check that says yes.
  for (std::string_view input : {"[1,2,]", R"({"a":1,"a":2})", "[\"\\ud800\"]"}) {
    CountedTree tree;
    Growth growth(tree);
    ReadOptions options;
    options.reject_duplicate_keys = true;
    const std::string unchecked = error_text(input, options);
    options.growth = &growth;
    auto failed = read(input, options, boost::json::storage_ptr(&tree));
    ASSERT_TRUE(std::holds_alternative<ReadError>(failed)) << input;
    EXPECT_EQ(std::get<ReadError>(failed).kind, ReadError::Kind::Invalid) << input;
    EXPECT_EQ(std::get<ReadError>(failed).text(), unchecked) << input;
  }
}

}  // namespace
