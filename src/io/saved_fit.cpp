/*
 * Converts between fitted mixtures, whose means are a table, and the flat record that a model file
 * holds. A record starts in savedMixture, which fills in the mixture itself; recordFit or
 * copyFitRecord then adds the details of a fit with model options. In the other direction,
 * parametersOf rebuilds the table and recordFromModel moves it into a run's model. The tied
 * covariance needs care throughout: the record keeps its d * d matrix once, while the mixture in
 * memory repeats it for every component.
 */
#include "io/saved_fit.hpp"

#include <utility>

namespace mixfit {

SavedModel savedMixture(const RowTable& means, const std::vector<double>& variances,
                        const std::vector<double>& weights, std::uint64_t iterations,
                        double change, const std::string& trainingFile,
                        std::uint64_t trainingRows) {
  SavedModel saved;
  saved.dimension = static_cast<std::int32_t>(means.width());
  saved.clusterCount = static_cast<std::int32_t>(means.rowCount());
  saved.weights = weights;
  saved.variances = variances;
  const std::size_t d = means.width();
  // The means are laid end to end, so component c starts at c * d; parametersOf relies on this
  // layout.
  saved.means.reserve(means.rowCount() * d);
  for (std::size_t c = 0; c < means.rowCount(); ++c) {
    const DataRow mean = means[c];
    saved.means.insert(saved.means.end(), mean.begin(), mean.end());
  }
  saved.iterations = iterations;
  saved.change = change;
  saved.trainingFile = trainingFile;
  saved.trainingRows = trainingRows;
  saved.programVersion = MIXFIT_VERSION;
  return saved;
}

// Expects `saved` to hold the fitted mixture already, because the tied case below shortens its
// variances. The lists are cleared before they are filled, so recording into the same record again
// replaces the old entries.
void recordFit(SavedModel& saved, const FitRequest& request, const FitResult& result) {
  saved.policyFit = true;
  // The chosen model's name (with the choice of models, the one that won).
  saved.covariance = covarianceName(result.covariance);
  saved.init = startName(request.start);
  saved.seed = request.seed;
  saved.restarts = request.restarts;
  saved.minVariance = request.minVariance;
  saved.regCovar = request.regCovar;
  saved.componentTotalEpsilon = request.componentTotalEpsilon;
  saved.logLikelihood = result.logLikelihood;
  recordStoppingRule(saved, result.stopping, result.lowerBound);
  saved.iterations = result.iterations;
  saved.startWeights = result.start.weights;
  saved.startVariances = result.start.variances;
  // The tied model's k matrices are one: the file holds it once.
  if (result.covariance == CovarianceKind::tied) {
    const std::size_t d = result.start.means.width();
    // With d = 2 and k = 3, the 12 values shrink to the first 4. The size test leaves variances
    // that already hold a single matrix alone.
    if (saved.variances.size() > d * d) saved.variances.resize(d * d);
    saved.startVariances.resize(d * d);
  }
  saved.startMeans.clear();
  for (std::size_t c = 0; c < result.start.means.rowCount(); ++c) {
    const DataRow mean = result.start.means[c];
    saved.startMeans.insert(saved.startMeans.end(), mean.begin(), mean.end());
  }
  saved.modelSelection.clear();
  // Flattens two levels into one list: each covariance model contributes an entry for each
  // component count tried, with the model's name repeated in each.
  for (const ModelChoiceFit& line : result.models) {
    for (const ComponentCountFit& fit : line.fits) {
      saved.modelSelection.push_back({covarianceName(line.covariance), fit.k, fit.logLikelihood,
                                      fit.bic, fit.iterations});
    }
  }
  saved.selection.clear();
  for (const ComponentCountFit& fit : result.componentCounts) {
    saved.selection.push_back({fit.k, fit.logLikelihood, fit.bic, fit.iterations});
  }
}

void copyFitRecord(SavedModel& saved, const SavedModel& fit) {
  // The tied model's mixture holds its one matrix once per component; the file holds it once.
  if (fit.covariance == "tied") {
    // Uses the dimension of `saved`, which therefore has to be set before this call. Only the
    // fitted variances are cut; the start variances are copied below as `fit` holds them.
    saved.variances.resize(static_cast<std::size_t>(saved.dimension) *
                           static_cast<std::size_t>(saved.dimension));
  }
  saved.policyFit = fit.policyFit;
  saved.covariance = fit.covariance;
  saved.init = fit.init;
  saved.seed = fit.seed;
  saved.restarts = fit.restarts;
  saved.minVariance = fit.minVariance;
  saved.regCovar = fit.regCovar;
  saved.componentTotalEpsilon = fit.componentTotalEpsilon;
  saved.logLikelihood = fit.logLikelihood;
  saved.stoppingRule = fit.stoppingRule;
  saved.stoppingValue = fit.stoppingValue;
  saved.lowerBound = fit.lowerBound;
  saved.startWeights = fit.startWeights;
  saved.startVariances = fit.startVariances;
  saved.startMeans = fit.startMeans;
  saved.selection = fit.selection;
  saved.rowWeighted = fit.rowWeighted;
  saved.weightsFile = fit.weightsFile;
  saved.weightColumn = fit.weightColumn;
  saved.weightSum = fit.weightSum;
  saved.modelSelection = fit.modelSelection;
}

CovarianceKind covarianceOf(const SavedModel& saved) {
  // A name that covarianceNamed does not recognise also gives shaped, without an error.
  return covarianceNamed(saved.covariance).value_or(CovarianceKind::shaped);
}

// Needs saved.means to hold at least clusterCount * dimension numbers, as the row views below are
// cut from it without a check.
MixtureParameters parametersOf(const SavedModel& saved) {
  MixtureParameters parameters;
  const auto d = static_cast<std::size_t>(saved.dimension);
  parameters.means.reset(d);
  for (std::size_t c = 0; c < static_cast<std::size_t>(saved.clusterCount); ++c) {
    parameters.means.appendRow(DataRow(saved.means.data() + c * d, d));
  }
  parameters.variances = saved.variances;
  parameters.weights = saved.weights;
  // The tied model's one matrix serves every component.
  if (saved.covariance == "tied") {
    // Starts at 1 because the assignment above already supplied component 0's copy: for d = 2 and
    // k = 3, two inserts take 4 values to 12. The source is saved.variances, not the growing
    // vector, so a reallocation cannot invalidate the range being copied.
    for (std::size_t c = 1; c < static_cast<std::size_t>(saved.clusterCount); ++c) {
      parameters.variances.insert(parameters.variances.end(), saved.variances.begin(),
                                  saved.variances.end());
    }
  }
  return parameters;
}

void recordFromModel(const SavedModel& saved, GaussianMixture& model) {
  // parametersOf returns a separate copy, so its tables can be moved into the model while `saved`
  // stays intact. Fields of `model` not assigned here keep their values.
  MixtureParameters parameters = parametersOf(saved);
  model.dimension = saved.dimension;
  model.clusterCount = saved.clusterCount;
  model.means = std::move(parameters.means);
  model.variances = std::move(parameters.variances);
  model.weights = std::move(parameters.weights);
}

}  // namespace mixfit
