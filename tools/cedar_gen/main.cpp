// Prints generated Cedar cases, one oracle line each:
//   cedar_gen [--json] FIRST_SEED COUNT
// --json gives the cases for the JSON readers instead of authorization cases.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/json_write.h"
#include "tools/cedar_gen/generator.h"

int main(int argc, char** argv) {
  const bool json_cases = argc > 1 && std::string(argv[1]) == "--json";
  if (argc != (json_cases ? 4 : 3)) {
    std::cerr << "usage: cedar_gen [--json] FIRST_SEED COUNT\n";
    return 2;
  }
  const uint64_t seed = std::strtoull(argv[json_cases ? 2 : 1], nullptr, 10);
  const long count = std::strtol(argv[json_cases ? 3 : 2], nullptr, 10);
  for (long i = 0; i < count; ++i) {
    const uint64_t s = seed + static_cast<uint64_t>(i);
    std::cout << qv::json::to_string(json_cases
                                         ? cedar::gen::generate_json_case(s)
                                         : cedar::gen::to_oracle_case(cedar::gen::generate_case(s)))
              << '\n';
  }
  return 0;
}
