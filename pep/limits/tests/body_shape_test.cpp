// What a body would build, told from its bytes: the weight a body is judged by under pressure
// must rank shapes as their parsed trees do, and must not depend on how the bytes arrived.
#include "pep/limits/body_shape.h"
#include "pep/limits/request_budget.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qv::pep {
namespace {

std::string call_of(const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":)" +
         arguments + "}}";
}

std::string repeated(const std::string& item, size_t n, const std::string& open = "[",
                     const std::string& close = "]") {
  std::string s = open;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += item;
  }
  return s + close;
}

// Each shape's weight beside what its tree really takes in the budget's counted storage: the
// costly ones build more than kCostlyWeight times their size, and the others less.
TEST(BodyShape, RanksShapesAsTheirTreesTakeMemory) {
  const std::string chain = std::string(100, '[') + std::string(100, ']');
  std::string member_values;
  for (int i = 0; i < 20'000; ++i) {
    if (i > 0) member_values += ',';
    member_values += "\"k" + std::to_string(i) + "\":" + std::to_string(i % 10);
  }
  struct Case {
    const char* what;
    std::string body;
    bool costly;
  };
  const Case cases[] = {
      {"chains of nested arrays", call_of(repeated(chain, 2000)), true},
      {"an array of one-digit integers", call_of(repeated("1", 200'000)), true},
      {"an array of empty objects", call_of(repeated("{}", 100'000)), true},
      {"members with small numbers", call_of("{" + member_values + "}"), true},
      {"one long string", call_of(R"({"text":")" + std::string(400'000, 'a') + R"("})"), false},
      {"a few long strings", call_of(R"({"a":")" + std::string(100'000, 'a') + R"(","b":")" +
                                     std::string(100'000, 'b') + R"(","c":")" +
                                     std::string(100'000, 'c') + R"("})"),
       false},
  };
  boost::json::parse_options deep;
  deep.max_depth = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BodyShape shape = shape_of(c.body);
    EXPECT_EQ(shape.bytes(), c.body.size());
    EXPECT_EQ(shape.costly(), c.costly) << "weight " << shape.weight();
    auto budget = std::make_shared<RequestBudget>();
    RequestBudget::CountedBytes tree;
    {
      const boost::json::value v = boost::json::parse(c.body, budget->counted_storage(&tree), deep);
      EXPECT_EQ(tree() > kCostlyWeight * c.body.size(), c.costly)
          << "the tree takes " << tree() << " for " << c.body.size() << " bytes";
      // Within a factor of three of what the tree takes, either way.
      const double real = static_cast<double>(tree()) / static_cast<double>(c.body.size());
      EXPECT_LE(shape.weight(), 3 * real + 1) << "the tree takes " << real << " times the body";
      EXPECT_GE(3 * shape.weight() + 1, real) << "the tree takes " << real << " times the body";
    }
  }
}

// Counted in pieces of any size, a body weighs what it weighs whole: the counting goes sixteen
// bytes at a time and adds its lanes up every 4,080 bytes, so pieces that split those steps
// must lose nothing.
TEST(BodyShape, CountsTheSameInPiecesOfAnySize) {
  std::string body;
  for (int i = 0; body.size() < 100'000; ++i) {
    body += i % 3 == 0 ? "[[{\"a\":1},2]," : (i % 3 == 1 ? "\"x,y:[z\"," : "{\"k\":[3,4]},");
  }
  const BodyShape whole = shape_of(body);
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{16}, size_t{17}, size_t{4080},
                             size_t{4095}, size_t{65'536}}) {
    SCOPED_TRACE(piece);
    BodyShape pieces;
    for (size_t at = 0; at < body.size(); at += piece) {
      pieces.add(std::string_view(body).substr(at, piece));
    }
    EXPECT_EQ(pieces.bytes(), whole.bytes());
    EXPECT_EQ(pieces.projected(), whole.projected());
  }
  // Counted byte by byte, as the slowest way would.
  size_t expected = body.size();
  for (const char ch : body) {
    expected += ch == '[' || ch == '{' ? kContainerBuilds
                : ch == ','            ? kElementBuilds
                : ch == ':'            ? kMemberBuilds
                                       : 0;
  }
  EXPECT_EQ(whole.projected(), expected);
  EXPECT_EQ(BodyShape().weight(), 1u) << "nothing counted yet";
}

}  // namespace
}  // namespace qv::pep
