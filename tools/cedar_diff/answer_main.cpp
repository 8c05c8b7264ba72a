// Our engine's answers to oracle cases: reads the case lines of tools/cedar_oracle/oracle.js on
// stdin and prints one answer per line, in the oracle's shape, for side-by-side comparison:
//   node --no-turbo-inlining tools/cedar_oracle/oracle.js < cases > theirs
//   cedar_answer < cases > ours && diff theirs ours
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <iostream>
#include <string>

#include "tools/cedar_diff/engine_answer.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    boost::system::error_code ec;
    boost::json::value c = boost::json::parse(line, ec);
    if (ec || !c.is_object()) {
      std::cout << R"({"bad":"not a JSON object"})" << '\n';
      continue;
    }
    std::cout << boost::json::serialize(cedar::diff::engine_answer(c.as_object())) << '\n';
  }
  return 0;
}
