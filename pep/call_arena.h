#pragma once
// The JSON of one call read on its connection's loop: the request is parsed, checked and
// described for the engine in one arena, whose memory goes back at once when the last of the
// call's values is gone, rather than node by node through the system allocator.
#include <boost/json/storage_ptr.hpp>

namespace qv::pep {

// A shared arena: its first block comes from the hand-off pool of the thread that makes it;
// more blocks, for a larger request, from the system allocator. Values in it may be read on any
// thread; values are added to it by one thread at a time.
boost::json::storage_ptr make_call_arena();

}  // namespace qv::pep
