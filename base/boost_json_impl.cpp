// Boost.JSON is used without its compiled library: its sources are built once, here.
#include <boost/json/src.hpp>
