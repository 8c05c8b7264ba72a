#pragma once
// Random Cedar cases for differential testing: policy text, entities and requests in Cedar's
// JSON formats. It knows nothing of our engine, so both engines read exactly the same input.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace cedar::gen {

struct GenOptions {
  // Bound of every Long written into entity or context JSON (not into policy text, which
  // reaches both engines as text and may use the whole 64-bit range).
  int64_t json_long_limit = int64_t{1} << 53;
  int max_policies = 6;
  int max_depth = 4;
  int requests_per_case = 4;
};

struct GenRequest {
  boost::json::value principal;  // {"type": ..., "id": ...}, [type, id], or under `__entity`
  boost::json::value action;
  boost::json::value resource;
  boost::json::value context;  // a JSON object in Cedar's value format
};

struct GenCase {
  std::string policies;  // policy set text; ids are policy0, policy1, ... in text order
  boost::json::array entities;
  std::vector<GenRequest> requests;
};

// The same seed and options always give the same case.
GenCase generate_case(uint64_t seed, const GenOptions& options = {});

// A case for the JSON readers alone (oracle ops "context", "entities" and "schema"): values
// with odd escapes, entity lists with faults, schema documents with one fault or none.
boost::json::object generate_json_case(uint64_t seed);

// An authorization case under the system's built-in schema (given as JSON text): entities of
// the declared types whose attributes mostly conform (sometimes an attribute is missing,
// undeclared or of another type, or a parent is added), declared actions, empty contexts.
boost::json::object generate_schema_case(uint64_t seed, const std::string& schema_json);

// The case as one line for tools/cedar_oracle/oracle.js (op "authorize").
boost::json::object to_oracle_case(const GenCase& c);

// A Cedar string literal (with quotes) for `s`, using Cedar's escapes.
std::string cedar_string_literal(const std::string& s);

}  // namespace cedar::gen
