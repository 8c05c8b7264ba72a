/*
 * Keeps the two process-wide counters as file-local atomics, returned by reference so that every
 * caller shares the same one.
 */
#include "pep/limits/counters.h"

namespace qv::pep {

namespace {

std::atomic<size_t> g_in_flight{0};
std::atomic<size_t> g_released{0};

}  // namespace

std::atomic<size_t>& upstream_requests_in_flight() {
  return g_in_flight;
}

std::atomic<size_t>& released_request_bytes() {
  return g_released;
}

}  // namespace qv::pep
