// When and how the row loops ask for rows ahead of the one they sum. Included like
// em_row_lanes.inl.
#pragma once

#include <algorithm>
#include <cstddef>

#ifndef MIXFIT_ROW_LOOPS_TARGET
#define MIXFIT_ROW_LOOPS_TARGET
#endif

namespace mixfit::MIXFIT_ROW_LOOPS_NAMESPACE {
namespace {

// The sweeps stream rows that come from memory or that other workers have just written, and
// each of their chains of additions waits on every row that has not arrived: the rows some way
// ahead are asked for early, about 4 KB of values ahead (at least two rows), but never beyond
// the rows of the call: the posteriors of the rows after them may not be written yet, and
// asking for them would pull lines from the worker still writing them. Rows of more than 32
// values are long runs of memory that the processor's own prefetching follows well: asking for
// them only adds to the loads. Rows of fewer than eight values share cache lines, so that most
// requests repeat one under way; they pay only where `shortRows` says so. 0: none asked for.
inline std::size_t rowsAhead(std::size_t d, bool shortRows) noexcept {
  if (d > 32 || (d < 8 && !shortRows)) return 0;
  return std::max<std::size_t>(2, 512 / std::max<std::size_t>(d, 1));
}
MIXFIT_ROW_LOOPS_TARGET
inline void prefetchValues(const double* p, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; i += 8) __builtin_prefetch(p + i);
  __builtin_prefetch(p + count - 1);  // the last line, when the values do not start one
}

}  // namespace
}  // namespace mixfit::MIXFIT_ROW_LOOPS_NAMESPACE
