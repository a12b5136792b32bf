#pragma once
// The stages of a run from the fit on, for a run whose leading options ask for another model, a
// k-means++ start, restarts, a variance floor or the choice of k: fits through the policy loop,
// tells on standard error how the restarts and the component counts fared, reads and scores the
// test file, and writes the result file. Standard output and the result file's layout are those
// of the default run.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/model_options.hpp"
#include "model/gaussian_mixture.hpp"

namespace mixfit {

// `model` holds the training rows; `clusterCount` has passed the range check. `stage` is set to
// the message for running out of memory in each stage. Returns the exit status.
int runPolicyFit(GaussianMixture& model, const std::string& inputFileName,
                 const std::string& testFileName, std::int32_t clusterCount,
                 const ModelOptions& options, std::size_t iterationLimit, std::string& stage);

}  // namespace mixfit
