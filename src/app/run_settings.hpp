#pragma once

#include <cstddef>

#include "model/sum_order.hpp"

namespace mixfit {

// What the environment sets for a run. Read once by the driver, before any file is opened.
struct RunSettings {
  // MIXFIT_THREADS: the threads of the run, 1 to 1024; unset, the processors this process may
  // run on.
  std::size_t threadCount = 1;
  // MIXFIT_MAX_ITERATIONS: the most EM iterations, at least 1; unset (0), no limit.
  std::size_t maxIterations = 0;
  // MIXFIT_SUMS: the order of the sums over training rows, "ordered" (unset) or "blocked".
  SumOrder sumOrder = SumOrder::ordered;
};

// Reads MIXFIT_THREADS, MIXFIT_MAX_ITERATIONS and MIXFIT_SUMS. Throws MixfitError with the
// usage status, naming the variable, when one is set to anything but a whole number in its
// range (MIXFIT_SUMS: anything but "ordered" or "blocked").
RunSettings readRunSettings();

}  // namespace mixfit
