#pragma once

#include <string>

#include "model/gaussian_mixture.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

// Writes `testFileName` + ".out": one line per used test row of `model` with its values, its
// label and its posteriors (testRows, testLabels, testPosteriors). A large result is formatted
// on the workers of `pool` and written in file order. Throws MixfitError when the file cannot be
// created or written.
void writeResults(const GaussianMixture& model, const std::string& testFileName, ThreadPool& pool);
// The same on the calling thread alone.
void writeResults(const GaussianMixture& model, const std::string& testFileName);

}  // namespace mixfit
