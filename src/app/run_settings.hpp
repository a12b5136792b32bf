#pragma once

#include <cstddef>
#include <optional>

#include "model/em_row_loops.hpp"

#include "model/sum_order.hpp"

namespace mixfit {

// What the environment sets for a run. Read once by the driver, before any file is opened.
struct RunSettings {
  // MIXFIT_THREADS: the threads of the run, 1 to 1024; unset, the processors this process may
  // run on.
  std::size_t threadCount = 1;
  // MIXFIT_MAX_ITERATIONS: the most EM iterations, at least 1; unset (0), no limit.
  std::size_t maxIterations = 0;
  // MIXFIT_ROW_LOOPS: the instruction set of the row loops, "baseline" or "avx2", for testing
  // each on one machine (the results are the same); unset, the widest this processor has.
  std::optional<RowLoopSet> rowLoops;
  // MIXFIT_SUMS: the order of the sums over training rows, "ordered" (unset) or "blocked".
  SumOrder sumOrder = SumOrder::ordered;
};

// Reads MIXFIT_THREADS, MIXFIT_MAX_ITERATIONS, MIXFIT_ROW_LOOPS and MIXFIT_SUMS. Throws
// MixfitError with the usage status, naming the variable, when one is set to anything but a whole
// number in its range, MIXFIT_ROW_LOOPS to an instruction set that is unknown or that this
// processor lacks, or MIXFIT_SUMS to anything but "ordered" or "blocked".
RunSettings readRunSettings();

// Makes the run use what `settings` chose (the row loops); call it before the fit.
void applyRunSettings(const RunSettings& settings);

}  // namespace mixfit
