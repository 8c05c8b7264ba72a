#include "base/json_write.h"
#include "base/tests/reference_escape.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <random>

namespace {

TEST(JsonWrite, DoublesShortestWithFractionOrExponent) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {2.0, "2.0"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.25e17, "1.25e17"},
      {1e300, "1e300"},
      {-2.5e-300, "-2.5e-300"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {NAN, "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    qv::json::write_double(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    if (std::isfinite(c.in)) {
      EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.in) << out;
    }
  }
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/é€😀", "\"\x7f/é€😀\""},
  };
  for (const auto& c : cases) {
    std::string out;
    qv::json::write_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}


// Long texts are scanned sixteen and eight bytes at a time: every byte that needs an escape must
// be found at every position of a block and of a word, next to bytes that never need one (0x7f,
// 0x80, 0xff, ' ').
TEST(JsonWrite, StringEscapesAtEveryWordPosition) {
  const std::string specials = std::string("\"\\\x00\x01\x1f\n", 6);
  const std::string fillers = std::string("a \x7f\x80\xff!", 6);
  // Texts dense with escapes, several in one word, in every mix and length around a word.
  std::mt19937 rng(11);
  const std::string alphabet = specials + fillers + "]#";
  for (int round = 0; round < 2000; ++round) {
    std::string in(rng() % 73, ' ');
    for (char& c : in) c = alphabet[rng() % alphabet.size()];
    std::string out = "x";
    qv::json::write_string(out, in);
    ASSERT_EQ(std::string_view(out).substr(1), qv::json::reference::escaped(in)) << round;
    ASSERT_EQ(out[0], 'x') << round;
  }
  for (char special : specials) {
    for (char filler : fillers) {
      for (std::size_t at = 0; at < 43; ++at) {
        std::string in(43, filler);
        in[at] = special;
        std::string out = "x";
        qv::json::write_string(out, in);
        ASSERT_EQ(out[0], 'x');
        EXPECT_EQ(std::string_view(out).substr(1), qv::json::reference::escaped(in))
            << "special " << int(special) << " filler " << int(filler) << " at " << at;
      }
    }
  }
}

// Texts long enough to be escaped in pieces, with escapes at and around the pieces' edges,
// come out the same through every way of writing a string.
TEST(JsonWrite, LongTextsThroughEveryWriter) {
  std::mt19937 rng(5);
  const std::string alphabet = std::string("\"\\\x00\x1f\n\x7f\x80\xff a", 10);
  for (const std::size_t n : {0, 1, 15, 16, 17, 500, 511, 512, 513, 1023, 1024, 1025, 4099}) {
    for (const int density : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << n << " bytes, density " << density);
      std::string in(n, 'y');
      for (std::size_t i = 0; i < n; ++i) {
        if (density == 2 || (density == 1 && (i % 511 < 2 || i % 512 > 509 || rng() % 9 == 0)))
          in[i] = alphabet[rng() % alphabet.size()];
      }
      const std::string want = qv::json::reference::escaped(in);
      std::string out = "x";
      qv::json::write_string(out, in);
      ASSERT_EQ(out, "x" + want);

      // Appended after earlier text, with and without room made before.
      std::string appended = "x";
      {
        qv::json::Appender a(appended);
        a.string(in);
        a.push_back(',');
        a.room(3);
        a.string(in);
      }
      ASSERT_EQ(appended, "x" + want + "," + want);

      // Into kept storage, which is written from its start and keeps its size.
      std::string storage(7, '#');
      qv::json::Appender kept(storage, qv::json::Appender::Room::Keep);
      kept.string(in);
      ASSERT_EQ(kept.written(), want);
      ASSERT_GE(storage.size(), want.size());

      const boost::json::value v = boost::json::array{boost::json::string(in), 1};
      ASSERT_EQ(qv::json::to_string(v), "[" + want + ",1]");
      ASSERT_EQ(qv::json::to_string(boost::json::string(in)), want);
    }
  }
}

// A JSON text written escaped, as it shows inside a JSON string, is the escape of its text; so
// is a string literal written escaped.
TEST(JsonWrite, EscapedJsonIsTheEscapeOfItsText) {
  std::mt19937 rng(8);
  const std::string alphabet = std::string("\"\\\x00\x01\x1f\b\t\n\f\r\x7f\x80\xff a/", 16);
  std::vector<boost::json::value> values = {nullptr, false, -1, 18446744073709551615ull, 1e300,
                                            -0.0, boost::json::array{}, boost::json::object{}};
  for (const std::size_t n : {0, 1, 15, 16, 17, 300, 511, 512, 513, 2000}) {
    std::string t(n, ' ');
    for (char& c : t) c = alphabet[rng() % alphabet.size()];
    values.emplace_back(boost::json::string(t));
    values.emplace_back(boost::json::object{
        {t, boost::json::array{boost::json::string(t), n, nullptr}}, {"k", {{t, t}}}});
  }
  for (const auto& v : values) {
    const std::string text = qv::json::to_string(v);
    SCOPED_TRACE(text.substr(0, 80));
    const std::string want = qv::json::reference::escaped(text);
    std::string out = "x";
    {
      qv::json::Appender a(out);
      a.escaped_json(v);
      a.push_back('|');
      a.escaped(text);
    }
    const std::string_view inner = std::string_view(want).substr(1, want.size() - 2);
    std::string expected = "x";
    expected.append(inner).append("|").append(inner);
    ASSERT_EQ(out, expected);
    if (const auto* s = v.if_string()) {
      // A string written escaped with no value made for it.
      std::string literal = "x";
      {
        qv::json::Appender a(literal);
        a.escaped_string(std::string_view(s->data(), s->size()));
      }
      std::string want_literal = "x";
      want_literal.append(inner);
      ASSERT_EQ(literal, want_literal);
    }
  }
}

TEST(JsonWrite, CompactValuesKeepMemberOrder) {
  boost::json::object o;
  o["z"] = 1;
  o["a"] = boost::json::array{true, nullptr, -5, static_cast<uint64_t>(18446744073709551615ULL)};
  o["m"] = boost::json::object{{"k", "v"}};
  o["d"] = 3.0;
  EXPECT_EQ(qv::json::to_string(o),
            R"({"z":1,"a":[true,null,-5,18446744073709551615],"m":{"k":"v"},"d":3.0})");
}

}  // namespace
