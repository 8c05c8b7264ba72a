#pragma once
// The process-wide counters: what the whole process holds, whichever server or connection took
// it, in one place. The rules that read them stay with what they bound.
#include <atomic>
#include <cstddef>

namespace qv::pep {

// Upstream requests in flight in the whole process: the descriptors they hold are the
// process's.
std::atomic<size_t>& upstream_requests_in_flight();

// Released request bytes not yet followed by a request for a memory trim.
std::atomic<size_t>& released_request_bytes();

}  // namespace qv::pep
