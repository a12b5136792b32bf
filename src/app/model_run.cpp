#include "app/model_run.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "model/mixfit_error.hpp"
#include "model/tables.hpp"

namespace mixfit {
namespace {

// One file by name (the same path once links and dots are resolved, whether or not it exists
// yet) or by identity (a hard link).
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ignored;
  const std::filesystem::path resolvedA = std::filesystem::weakly_canonical(a, ignored);
  const bool namedAlike = !ignored && resolvedA == std::filesystem::weakly_canonical(b, ignored);
  if (namedAlike && !ignored) return true;
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace

SavedModel modelFromRecord(const GaussianMixture& model, std::uint64_t iterations, double change,
                           const std::string& trainingFile, std::uint64_t trainingRows) {
  SavedModel saved;
  saved.dimension = model.dimension;
  saved.clusterCount = model.clusterCount;
  saved.weights = model.weights;
  saved.variances = model.variances;
  const std::size_t d = model.means.width();
  saved.means.reserve(model.means.rowCount() * d);
  for (std::size_t c = 0; c < model.means.rowCount(); ++c) {
    const DataRow mean = model.means[c];
    saved.means.insert(saved.means.end(), mean.begin(), mean.end());
  }
  saved.iterations = iterations;
  saved.change = change;
  saved.trainingFile = trainingFile;
  saved.trainingRows = trainingRows;
  saved.programVersion = MIXFIT_VERSION;
  return saved;
}

void addPolicyFit(SavedModel& saved, const SavedModel& fit) {
  saved.iterations = fit.iterations;
  saved.policyFit = true;
  saved.covariance = fit.covariance;
  saved.init = fit.init;
  saved.seed = fit.seed;
  saved.restarts = fit.restarts;
  saved.minVariance = fit.minVariance;
  saved.logLikelihood = fit.logLikelihood;
  saved.stoppingRule = fit.stoppingRule;
  saved.stoppingValue = fit.stoppingValue;
  saved.lowerBound = fit.lowerBound;
  saved.startWeights = fit.startWeights;
  saved.startVariances = fit.startVariances;
  saved.startMeans = fit.startMeans;
  saved.selection = fit.selection;
}

void recordFromModel(const SavedModel& saved, GaussianMixture& model) {
  model.dimension = saved.dimension;
  model.clusterCount = saved.clusterCount;
  const auto d = static_cast<std::size_t>(saved.dimension);
  model.means.reset(d);
  for (std::size_t c = 0; c < static_cast<std::size_t>(saved.clusterCount); ++c) {
    model.means.appendRow(DataRow(saved.means.data() + c * d, d));
  }
  model.variances = saved.variances;
  model.weights = saved.weights;
}

void refuseModelThatIsAFile(const RunOptions& options, const std::string& inputFileName,
                            const std::string& testFileName) {
  if (!options.saveModelFile) return;
  const std::string& modelFileName = *options.saveModelFile;
  const std::string resultName = testFileName + ".out";
  const std::pair<const char*, const std::string*> files[] = {
      {"training", &inputFileName}, {"test", &testFileName}, {"result", &resultName}};
  for (const auto& [role, name] : files) {
    if (!sameFile(modelFileName, *name)) continue;
    throw MixfitError(modelFileName + ": the model file is the " + role + " file " + *name +
                          (role == std::string("result")
                               ? "; the run would write both to one file"
                               : "; writing it would destroy that input"),
                      kExitDataError);
  }
}

void refuseResultThatIsTheModel(const std::string& modelFileName,
                                const std::string& testFileName) {
  const std::string resultName = testFileName + ".out";
  const std::pair<const char*, const std::string*> inputs[] = {{"model", &modelFileName},
                                                               {"test", &testFileName}};
  for (const auto& [role, name] : inputs) {
    if (!sameFile(resultName, *name)) continue;
    throw MixfitError(resultName + ": the result file is the " + role + " file " + *name +
                          "; writing it would destroy that input",
                      kExitDataError);
  }
}

}  // namespace mixfit
