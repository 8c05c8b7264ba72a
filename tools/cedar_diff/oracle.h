#pragma once
// Runs tools/cedar_oracle/oracle.js (the official engine under node) on a batch of cases.
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace cedar::diff {

// Where the oracle script is, or why it cannot run: node missing from PATH, or the npm
// package not installed (`npm ci --prefix tools/cedar_oracle`).
struct OracleLocation {
  std::string script;       // empty when unavailable
  std::string unavailable;  // the reason, when unavailable
};
OracleLocation find_oracle();

// One answer per case, in order; nothing when node failed.
std::optional<std::vector<boost::json::value>> ask_oracle(const std::string& script,
                                                          const std::vector<std::string>& lines,
                                                          std::string& error);

}  // namespace cedar::diff
