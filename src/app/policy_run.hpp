#pragma once
// The fit of a run whose leading options ask for another model, a k-means++ start, restarts, a
// variance floor or the choice of k: fits through the policy loop over the rows of every
// process (the sums handed on by the run's SumCarrier, so that every process holds the same
// parameters), tells on standard error how the restarts and the component counts fared, and
// scores the test rows under the chosen model. Standard output and the result file's layout
// are those of the default run.

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/covariance_policy.hpp"
#include "model/em_fit.hpp"
#include "model/fit_request.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/sum_carrier.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

// Fits `training` (this process's rows) with `clusterCount` components, or chooses the count up
// to it, by the checked `request` (runFitRequest), and leaves the chosen fit's means, variances,
// weights and component count in `model`; returns the rest of the result (its parameters moved
// out), which the model file records. Only a process that `speaks` writes the reports. Throws
// MixfitError naming the input file when every fit failed.
FitResult fitByPolicy(ThreadPool& pool, GaussianMixture& model, const TrainingRows& training,
                      SumCarrier& carrier, const std::string& inputFileName,
                      std::int32_t clusterCount, const FitRequest& request, bool speaks);

// Scores the used test rows of `model` into its `testPosteriors` under the model `covariance`.
void scoreByPolicy(ThreadPool& pool, GaussianMixture& model, CovarianceKind covariance);

}  // namespace mixfit
