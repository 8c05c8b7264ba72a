#pragma once
// Runs tools/cedar_oracle/oracle.js (the official engine under node) on a batch of cases.
#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "base/expected.h"

namespace cedar::diff {

// The path of the oracle script, or why it cannot run: node missing from PATH, or the npm
// package not installed (`npm ci --prefix tools/cedar_oracle`).
qv::Expected<std::string, std::string> find_oracle();

// One answer per case, in order, or how node failed.
qv::Expected<std::vector<boost::json::value>, std::string> ask_oracle(
    const std::string& script, const std::vector<std::string>& lines);

}  // namespace cedar::diff
