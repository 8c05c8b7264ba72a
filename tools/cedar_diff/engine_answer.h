#pragma once
// Our engine's answer to an oracle case (see tools/cedar_oracle/oracle.js), in the oracle's
// answer shape, so that the two compare as JSON values.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace cedar::diff {

boost::json::value engine_answer(const boost::json::object& c);

// The oracle's answer without its debugging members.
boost::json::value comparable(boost::json::value oracle_answer);

}  // namespace cedar::diff
