#pragma once
// The leading options that choose the model, its start and the number of components:
//   --covariance shaped|spherical|diagonal|tied|full   (default shaped: the program's own model)
//   --init first-rows|kmeans++|kmeans|random (default first-rows)
//   --start MODEL     start from the parameters of the model file MODEL (a warm start)
//   --seed N          the seed of a random start, 0 to 2^64 - 1 (default 0)
//   --restarts R      random starts from the seeds N, N + 1, ..., N + R - 1 (default 1)
//   --min-variance X  floor of every variance after each M-step (default 0: none); for tied and
//                     full the diagonal of every covariance
//   --reg-covar X     normalised models: added to every variance (the diagonal of every
//                     covariance) after each M-step and to a start from the data, before the
//                     floor (default 0: nothing added)
//   --select-k MAX    fit k = 1 .. min(MAX, clusterCount) and keep the lowest BIC
//   --select-model LIST  fit each of the normalised models listed (spherical,diagonal,tied,full)
//                     and keep the lowest BIC, with --select-k or at clusterCount
//   --tol X           spherical and diagonal: stop when the mean log-likelihood per row changes
//                     by less than X (at least 0; the default rule of those models, X = 1e-3)
//   --tol-means X     spherical and diagonal: stop when the means move less than X (above 0)
//   --max-iterations N  the most EM iterations of any fit, the default one included (at least
//                     1); it takes the place of MIXFIT_MAX_ITERATIONS when both are set
// Each takes its value as the next argument or after "=". They are recognised only before the
// positional arguments, in any order with the model-file options (--save-model, --model): see
// app/run_options.hpp. Without any of them the run is the default run, unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/model_file.hpp"
#include "model/covariance_policy.hpp"
#include "model/fit_request.hpp"
#include "model/fit_search.hpp"
#include "model/stopping_rule.hpp"
#include "model/sum_order.hpp"

namespace mixfit {

struct ModelOptions {
  CovarianceKind covariance = CovarianceKind::shaped;
  StartKind init = StartKind::firstRows;
  std::uint64_t seed = 0;
  std::size_t restarts = 1;
  double minVariance = 0.0;
  double regCovar = 0.0;    // --reg-covar
  std::vector<CovarianceKind> models;  // --select-model
  std::size_t selectK = 0;  // 0: not asked for
  std::optional<double> tolerance;       // --tol
  std::optional<double> meansTolerance;  // --tol-means
  std::size_t maxIterations = 0;         // --max-iterations; 0: not given
  std::string startModel;                // --start; empty: not given
  bool given = false;       // any of the options appeared
  std::vector<std::string> named;  // the options given, in order

  // Whether the run goes through the policy fit rather than the default one (FitRequest's).
  bool usesPolicyFit() const noexcept;
};

// Reads the model option at argv[index] (its value the next argument or after "=") into
// `options` and returns the index after it; returns `index` itself when argv[index] is not a
// model option. Throws MixfitError with the usage status (2), naming the option, for a missing
// or malformed value and an option given twice.
int takeModelOption(int argc, char** argv, int index, ModelOptions& options);

// The iteration limit of the run (0: none) and the setting it came from: --max-iterations when
// given, else MIXFIT_MAX_ITERATIONS (`fromEnvironment`, 0 when unset).
struct IterationLimit {
  std::size_t iterations = 0;
  std::string name = "MIXFIT_MAX_ITERATIONS";
};
IterationLimit iterationLimitOf(const ModelOptions& options, std::size_t fromEnvironment);

// The fit the options ask for, with the run's order of sums and iteration limit.
FitRequest fitRequestOf(const ModelOptions& options, SumOrder sums = SumOrder::ordered,
                        const IterationLimit& limit = {});

// Sets `request` to start from the parameters of `saved`, the model file `options.startModel`:
// its covariance model unless --covariance names another (a usage error naming --start).
void useStartModel(FitRequest& request, const ModelOptions& options, const SavedModel& saved);

// The usage error naming --start when the start's component count or dimension is not the
// run's.
void checkStartModelShape(const FitRequest& request, const ModelOptions& options,
                          std::size_t clusterCount, std::size_t dimension);

// Throws the usage error naming the option for a combination that cannot run (the refusals of
// checkFitRequest but the order of sums): --select-k with the shaped model, --restarts or
// --seed without --init kmeans++, --tol or --tol-means with the shaped model, --tol with
// --tol-means.
void checkModelOptions(const ModelOptions& options);

// The stopping rule of a fit with checked `options` (stoppingRuleOf of their request).
StoppingRule stoppingRuleOf(const ModelOptions& options);

// The model options alone from argv[1 ..], up to the first other argument or past "--", then
// checked: returns the index of the first argument that is not one of them.
int parseModelOptions(int argc, char** argv, ModelOptions& options);

// Throws the usage error naming --model when model options come with --model, which scores
// with the model its file holds and fits nothing.
void refuseModelOptionsWithModel(const ModelOptions& options, bool scoresWithModel);

}  // namespace mixfit
