/*
 * Gives bytes back to the counter, then counts them towards a memory trim.
 */
#include "pep/limits/budget_counter.h"

#include "pep/limits/memory_trim.h"

namespace qv::pep::budget {

void Counter::give(size_t n) {
  held_.fetch_sub(n, std::memory_order_relaxed);
  request_bytes_released(n);
}

}  // namespace qv::pep::budget
