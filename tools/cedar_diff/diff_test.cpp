// Differential test: generated cases decided by our engine and by the official one
// (tools/cedar_oracle, node). Skips when node or the npm package is missing.
// CEDAR_DIFF_SEED and CEDAR_DIFF_CASES override the fixed seed and the number of cases
// (tools/cedar_diff_long.sh uses them for longer runs).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "base/json_write.h"
#include "cedar/json/tests/builtin_schema.h"
#include "tools/cedar_diff/engine_answer.h"
#include "tools/cedar_diff/oracle.h"
#include "tools/cedar_gen/generator.h"

namespace cedar::diff {
namespace {

uint64_t env_u64(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

bool oracle_required() {
  const char* v = std::getenv("QV_REQUIRE_ORACLE");
  return v != nullptr && *v != '\0';
}

const uint64_t kSeed = env_u64("CEDAR_DIFF_SEED", 20261212);
const uint64_t kCases = env_u64("CEDAR_DIFF_CASES", 3000);

struct Tally {
  uint64_t cases = 0;
  uint64_t requests = 0;  // requests answered (authorization cases)
  uint64_t accepted = 0;  // cases whose input both engines accepted
};

// Puts the cases made by `make(seed)` for seeds kSeed, kSeed + 1, ... to both engines, in
// batches; every disagreement fails the test with the case, both answers and its seed.
Tally compare(uint64_t count, const std::function<boost::json::object(uint64_t)>& make) {
  Tally t;
  const auto oracle = find_oracle();
  if (!oracle) {
    ADD_FAILURE() << oracle.error();
    return t;
  }
  constexpr uint64_t kBatch = 500;
  int reported = 0;
  for (uint64_t first = 0; first < count; first += kBatch) {
    std::vector<std::string> lines;
    std::vector<boost::json::object> cases;
    for (uint64_t i = first; i < std::min(count, first + kBatch); ++i) {
      cases.push_back(make(kSeed + i));
      lines.push_back(qv::json::to_string(cases.back()));
    }
    auto answers = ask_oracle(*oracle, lines);
    if (!answers) {
      ADD_FAILURE() << answers.error();
      return t;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      ++t.cases;
      boost::json::value ours = engine_answer(cases[i]);
      boost::json::value theirs = comparable((*answers)[i]);
      const boost::json::object& o = theirs.as_object();
      if (const auto* rs = o.if_contains("results")) t.requests += rs->as_array().size();
      if (ours == theirs) {
        const bool ok = o.contains("ok")
                            ? o.at("ok").as_bool()
                            : o.contains("results") &&
                                  !o.at("results").as_array().at(0).as_object().contains("failure");
        t.accepted += ok ? 1 : 0;
        continue;
      }
      if (++reported <= 10)
        ADD_FAILURE() << "case seed " << (kSeed + first + i) << "\n  case: " << lines[i]
                      << "\n  official: " << boost::json::serialize(theirs)
                      << "\n  ours:     " << boost::json::serialize(ours);
    }
  }
  std::cout << "seed " << kSeed << ": " << t.cases << " cases (" << t.requests << " requests, "
            << t.accepted << " with accepted input), " << reported << " disagree\n";
  EXPECT_EQ(reported, 0);
  return t;
}

class CedarDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto oracle = find_oracle();
    if (!oracle) {
      // CI sets QV_REQUIRE_ORACLE so that a missing oracle fails instead of passing quietly.
      if (oracle_required()) FAIL() << "the official engine is required: " << oracle.error();
      GTEST_SKIP() << "differential test skipped: " << oracle.error();
    }
  }
};

TEST_F(CedarDiffTest, GeneratedCasesDecideLikeTheOfficialEngine) {
  compare(kCases, [](uint64_t seed) { return gen::to_oracle_case(gen::generate_case(seed)); });
}

// Entities checked against the system's built-in schema, then authorized.
TEST_F(CedarDiffTest, BuiltinSchemaCasesDecideLikeTheOfficialEngine) {
  compare(std::max<uint64_t>(1, kCases / 3), [](uint64_t seed) {
    return gen::generate_schema_case(seed, testing::kBuiltinSchemaJson);
  });
}

TEST_F(CedarDiffTest, JsonReadersAcceptAndRefuseLikeTheOfficialEngine) {
  compare(kCases, [](uint64_t seed) { return gen::generate_json_case(seed); });
}

}  // namespace
}  // namespace cedar::diff
