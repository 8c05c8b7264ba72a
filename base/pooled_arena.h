#pragma once
// A JSON arena whose first block comes from the hand-off pool of the thread that makes it:
// made and released on one thread, it costs no trip to the system allocator (a large request
// there would also sweep the allocator's caches first), and released on another, its block
// still goes back to the pool it came from.
#include <boost/json/storage_ptr.hpp>

#include <cstddef>

namespace qv::handoff {

// A shared monotonic arena: its first `first_block` bytes (at most kMaxPooledSize) from the
// pool, further blocks from `upstream` (the system allocator when none), which the arena keeps
// until it goes. Nothing is given back before the arena goes. Values in it may be read on any
// thread; values are added to it by one thread at a time.
boost::json::storage_ptr make_pooled_arena(std::size_t first_block,
                                           boost::json::storage_ptr upstream = {});

}  // namespace qv::handoff
