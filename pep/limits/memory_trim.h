#pragma once
// Gives memory back to the system after large requests. The allocator keeps what a freed JSON
// tree or body of a large request occupied in its per-thread arenas, fragmented among live
// blocks, so the process would stay at its peak long after a burst of large calls, or of
// request bodies that were never finished. After such a burst has been quiet for a moment, one
// background thread asks the allocator to return its free pages; the allocator's thresholds for
// large blocks are fixed so that it keeps none of it where no trim reaches.
#include <cstddef>
#include <cstdint>

namespace qv::pep {

// Released request bytes, in one piece or together, count as large from this amount on.
inline constexpr size_t kTrimBodyThreshold = 64 * 1024;

// `n` bytes of request memory (a body, a parsed tree, the unfinished bodies of a closed
// connection) were let go; a trim follows once they add up to a large amount.
void request_bytes_released(size_t n);

// Trims carried out so far (for tests and benchmarks).
uint64_t memory_trims();

// Fixes the allocator's thresholds for large blocks (see memory_trim.cpp), once per process,
// unless its environment already sets them. A server calls it as it starts.
void fix_allocator_thresholds();

}  // namespace qv::pep
