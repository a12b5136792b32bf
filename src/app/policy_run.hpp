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

#include "app/model_options.hpp"
#include "io/model_file.hpp"
#include "model/covariance_policy.hpp"
#include "model/em_fit.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/sum_carrier.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

// Fits `training` (this process's rows) with `clusterCount` components, or chooses the count up
// to it, and leaves the chosen fit's means, variances, weights and component count in `model`.
// Only a process that `speaks` writes the reports. Throws MixfitError naming the input file
// when every fit failed. With `record`, also sets its fields of the fit (policyFit and those
// after it, and the iterations) for the model file.
void fitByPolicy(ThreadPool& pool, GaussianMixture& model, const TrainingRows& training,
                 SumCarrier& carrier, const std::string& inputFileName, std::int32_t clusterCount,
                 const ModelOptions& options, const IterationLimit& limit, bool speaks,
                 SavedModel* record = nullptr);

// The covariance kind a model file names, and back.
CovarianceKind covarianceNamed(const std::string& name);
std::string covarianceName(CovarianceKind kind);

// Scores the used test rows of `model` into its `testPosteriors` under the policy of `options`.
void scoreByPolicy(ThreadPool& pool, GaussianMixture& model, const ModelOptions& options);

}  // namespace mixfit
