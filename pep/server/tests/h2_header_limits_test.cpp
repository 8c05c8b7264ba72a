// The bounds on an h2c connection's header blocks on their own: what each field of a block
// costs, counted as over HTTP/1.1 (pseudo-header fields aside, cookie crumbs as one field), and
// when a block past a bound costs its stream or the connection.
#include "pep/server/h2_header_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::pep {
namespace {

using Verdict = H2HeaderLimits::Verdict;

// A header block: its fields as (name, value size).
using Block = std::vector<std::pair<std::string, size_t>>;

// `n` fields named `name`, each with a value of `size` bytes.
Block fields(size_t n, const std::string& name, size_t size = 4) {
  return Block(n, {name, size});
}
Block operator+(Block a, const Block& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const Block kPseudo = {{":method", 4}, {":scheme", 4}, {":path", 4}, {":authority", 9}};

// The verdicts other than Keep, as "Verdict@index" (the field's place in its block), the
// blocks apart by " | ". A block cut at a field has no more fields counted, as the library
// hands on none after it.
std::string verdicts(const std::vector<Block>& blocks) {
  H2HeaderLimits limits;
  std::string out;
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (b > 0) out += " | ";
    limits.begin_block();
    std::string these;
    for (size_t i = 0; i < blocks[b].size(); ++i) {
      const auto& [name, size] = blocks[b][i];
      const char* v = nullptr;
      switch (limits.field(name, size)) {
        case Verdict::Keep:
          continue;
        case Verdict::Passed:
          v = "Passed";
          break;
        case Verdict::CutStream:
          v = "CutStream";
          break;
        case Verdict::EndConnection:
          v = "EndConnection";
          break;
      }
      if (!these.empty()) these += ' ';
      // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on a literal + string.
      these.append(v).append("@").append(std::to_string(i));
      if (std::string_view(v) != "Passed") break;
    }
    out += these.empty() ? "-" : these;
  }
  return out;
}

TEST(H2HeaderLimits, FieldsAreCountedAsOverHttp1) {
  static_assert(kMaxHeaderFields == 100);
  // A crumb of 1000 bytes counts 1038 toward the list's bound: the 64th passes 64 KiB.
  static_assert(63 * 1038 <= kMaxHeaderList && 64 * 1038 > kMaxHeaderList);
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    const char* verdicts;
  };
  const Case cases[] = {
      {"100 fields pass", {kPseudo + fields(100, "x-n")}, "-"},
      {"the 101st field cuts its stream", {kPseudo + fields(101, "x-n")}, "CutStream@104"},
      {"100 cookie crumbs and 99 other fields are 100 fields",
       {kPseudo + fields(50, "cookie") + fields(99, "x-n") + fields(50, "cookie")},
       "-"},
      {"crumbs and 100 other fields are 101",
       {kPseudo + fields(100, "cookie") + fields(100, "x-n")},
       "CutStream@203"},
      {"one cookie among 100 fields counts as one",
       {kPseudo + fields(1, "cookie") + fields(100, "x-n")},
       "CutStream@104"},
      // Past the list's bound the block is refused at its end, and each crumb counts: the
      // first cookie and 100 crumbs after the bound are the 101 fields.
      {"crumbs past the list's bound count each",
       {fields(64 + 100, "cookie", 1000)},
       "Passed@63 CutStream@163"},
      {"a second block past the field count ends the connection",
       {fields(101, "x-n"), fields(101, "x-n")},
       "CutStream@100 | EndConnection@100"},
      {"a second block past the list's bound ends the connection",
       {fields(70, "x-big", 1000), fields(70, "x-big", 1000)},
       "Passed@63 | EndConnection@63"},
      {"a block past both bounds is one offence",
       {fields(64, "x-big", 1000) + fields(40, "x-n"), fields(100, "x-n")},
       "Passed@63 CutStream@100 | -"},
      // Trailers are a block of their own: its first cookie counts again.
      {"each block's first cookie counts",
       {kPseudo + fields(2, "cookie"), fields(1, "cookie") + fields(100, "x-n")},
       "- | CutStream@100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdicts(c.blocks), c.verdicts);
  }
}

}  // namespace
}  // namespace qv::pep
