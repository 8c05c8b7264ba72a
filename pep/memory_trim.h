#pragma once
// Gives memory back to the system after large requests. The allocator keeps what a freed JSON
// tree of a large body occupied in its per-thread arenas, fragmented among live blocks, so the
// process would stay at its peak long after a burst of large calls. After such a burst has been
// quiet for a moment, one background thread asks the allocator to return its free pages.
#include <memory>
#include <string>

namespace qv::pep {

// Bodies from this size on count as large.
inline constexpr size_t kTrimBodyThreshold = 64 * 1024;

// A body whose release, wherever its last holder lets go of it, asks for a trim; `body` itself
// when it is small.
std::shared_ptr<const std::string> trim_after_release(std::shared_ptr<const std::string> body);

// Trims carried out so far (for tests and benchmarks).
uint64_t memory_trims();

}  // namespace qv::pep
