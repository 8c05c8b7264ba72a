#pragma once
// Helpers shared by the policy layer's tests.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "cedar/value.h"
#include "engine/records.h"

namespace qv::engine::policy::testing {

inline boost::json::value json(std::string_view text) {
  return boost::json::parse(text);
}

inline Policy make_policy(std::string id, std::string code, boost::json::value metadata = nullptr) {
  Policy p;
  p.name = "name of " + id;
  p.id = std::move(id);
  p.code = std::move(code);
  p.active = true;
  p.metadata = std::move(metadata);
  return p;
}

// "a=1; b=\"x\"" in attribute-name order; sets show in Cedar's sorted form.
inline std::string render(const cedar::Record& r) {
  std::string out;
  for (const auto& [name, value] : r) {
    if (!out.empty()) out += "; ";
    out += name.str() + "=" + value.to_string();
  }
  return out;
}

}  // namespace qv::engine::policy::testing
