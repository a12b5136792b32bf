// The model file reader on arbitrary bytes: it ends with a model that holds together (counts
// that agree, finite values, positive variances) and whose text reads back to the same model,
// or with one MixfitError of status 1 that names the file.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "io/model_file.hpp"
#include "model/mixfit_error.hpp"

namespace {

// Stops the run at the first broken rule, since a failed FUZZ_CHECK aborts. The counts and sizes
// are checked before the loops because the loops index the vectors by k, d and perComponent
// without further bounds checks.
void checkHoldsTogether(const mixfit::SavedModel& model) {
  FUZZ_CHECK(model.dimension >= 1 && model.clusterCount >= 1, "counts");
  const auto k = static_cast<std::size_t>(model.clusterCount);
  const auto d = static_cast<std::size_t>(model.dimension);
  const std::size_t perComponent = model.variancesPerComponent();
  const std::size_t groups = model.varianceGroups();  // k, or the tied model's one matrix
  // This also guards the remainders taken below: if perComponent were 0, variances would have to
  // be empty and the loop dividing by it would not run.
  FUZZ_CHECK(model.weights.size() == k && model.variances.size() == groups * perComponent,
             "k values");
  FUZZ_CHECK(model.means.size() == k * d, "k * d means");
  for (std::size_t c = 0; c < k; ++c) {
    // A weight of exactly 0 is accepted, unlike a variance of 0.
    FUZZ_CHECK(std::isfinite(model.weights[c]) && model.weights[c] >= 0, "weight");
  }
  // A covariance matrix's entries off the diagonal may be 0 or negative; it is symmetric.
  for (std::size_t index = 0; index < model.variances.size(); ++index) {
    const double value = model.variances[index];
    // In a d by d matrix stored flat, the diagonal sits at multiples of d + 1: for d = 3,
    // positions 0, 4 and 8 of 9. Without matrices every value counts as a variance and must be
    // positive.
    const bool variance = !model.holdsMatrices() || index % perComponent % (d + 1) == 0;
    FUZZ_CHECK(std::isfinite(value) && (!variance || value > 0), "variance");
    if (model.holdsMatrices()) {
      // Splits the flat index into matrix start, row and column. With d = 2 and perComponent = 4,
      // index 6 gives base 4, i = 1, j = 0, and its mirror entry is 4 + 0 * 2 + 1 = 5.
      const std::size_t base = index - index % perComponent, i = index % perComponent / d,
                        j = index % perComponent % d;
      FUZZ_CHECK(model.variances[base + j * d + i] == value, "symmetric");
    }
  }
  for (double value : model.means) FUZZ_CHECK(std::isfinite(value), "mean");
  // The start parameters must have the same shapes as the fitted ones, so the same diagonal rule
  // applies to them.
  if (model.policyFit) {
    FUZZ_CHECK(model.startWeights.size() == k && model.startVariances.size() == groups * perComponent &&
                   model.startMeans.size() == k * d,
               "start counts");
    for (std::size_t index = 0; index < model.startVariances.size(); ++index) {
      const double value = model.startVariances[index];
      const bool variance = !model.holdsMatrices() || index % perComponent % (d + 1) == 0;
      FUZZ_CHECK(std::isfinite(value) && (!variance || value > 0), "start variance");
    }
    FUZZ_CHECK(std::isfinite(model.logLikelihood), "log-likelihood");
  } else {
    FUZZ_CHECK(model.covariance == "shaped" && model.selection.empty(), "default fit");
  }
  FUZZ_CHECK(std::isfinite(model.change), "change");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzzing::ScratchFolder::instance().write("model.json", bytes);
  mixfit::SavedModel model;
  // Only MixfitError is an accepted refusal; another exception type leaves this function and ends
  // the run as a failure.
  try {
    model = mixfit::readModelFile(path);
  } catch (const mixfit::MixfitError& error) {
    const std::string message = error.what();
    FUZZ_CHECK(error.exitStatus() == mixfit::kExitDataError, message);
    // Searching backwards from position 0 can match only there, so this is a prefix test.
    FUZZ_CHECK(message.rfind(path + ": ", 0) == 0, message);
    return 0;
  }
  checkHoldsTogether(model);
  // What was accepted is written again, and reads back to the same bits.
  const mixfit::SavedModel again = mixfit::parseModelFileText(mixfit::modelFileText(model), path);
  FUZZ_CHECK(fuzzing::sameValues(again.weights, model.weights), "weights read back");
  FUZZ_CHECK(fuzzing::sameValues(again.variances, model.variances), "variances read back");
  FUZZ_CHECK(fuzzing::sameValues(again.means, model.means), "means read back");
  // Comparing bits tells 0.0 from -0.0, which == would not.
  FUZZ_CHECK(fuzzing::sameBits(again.change, model.change), "change read back");
  FUZZ_CHECK(again.dimension == model.dimension && again.clusterCount == model.clusterCount &&
                 again.iterations == model.iterations && again.trainingRows == model.trainingRows &&
                 again.trainingFile == model.trainingFile &&
                 again.programVersion == model.programVersion,
             "fields read back");
  // Several of these doubles were not checked to be finite, such as stoppingValue, or
  // logLikelihood in a default fit. Comparing bits lets an identical NaN pass, where == would
  // reject it. For selection only the sizes are compared.
  FUZZ_CHECK(again.policyFit == model.policyFit && again.covariance == model.covariance &&
                 again.init == model.init && again.seed == model.seed &&
                 again.restarts == model.restarts && again.sums == model.sums &&
                 again.selection.size() == model.selection.size() &&
                 fuzzing::sameBits(again.logLikelihood, model.logLikelihood) &&
                 again.stoppingRule == model.stoppingRule &&
                 fuzzing::sameBits(again.stoppingValue, model.stoppingValue) &&
                 fuzzing::sameBits(again.lowerBound, model.lowerBound) &&
                 fuzzing::sameBits(again.minVariance, model.minVariance) &&
                 fuzzing::sameValues(again.startWeights, model.startWeights) &&
                 fuzzing::sameValues(again.startVariances, model.startVariances) &&
                 fuzzing::sameValues(again.startMeans, model.startMeans),
             "fields of the model options read back");
  return 0;
}
