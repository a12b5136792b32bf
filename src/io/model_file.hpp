#pragma once
// The model file: a fitted mixture saved by one run and scored with by later ones. One JSON
// object (format "mixfit-model", version 1) whose doubles are written in the shortest text that
// reads back to the same bits, so that a run that scores with the file writes the same result
// bytes as the run that saved it.

#include <cstdint>
#include <string>
#include <vector>

#include "model/stopping_rule.hpp"

namespace mixfit {

// A fitted mixture as the model file holds it. Means are component-major (k rows of d values),
// variances one per component (k values), or k * d component-major for the diagonal model;
// for the full model k covariance matrices of d x d row-major values, for the tied model one
// (the file's "covariances" then, in place of "variances"), always exactly symmetric.
struct SavedModel {
  std::int32_t dimension = 0;
  std::int32_t clusterCount = 0;
  std::vector<double> weights;    // k
  std::vector<double> variances;  // k
  std::vector<double> means;      // k * d, component-major
  std::uint64_t iterations = 0;   // EM iterations of the fit
  double change = 0.0;            // the means' change in the final iteration
  std::string trainingFile;       // the training file's name as given
  std::uint64_t trainingRows = 0; // the used training rows
  std::string programVersion;     // e.g. "1.0.0"

  // The order of the sums the fit used: "ordered" (the default, not written) or "blocked".
  std::string sums = "ordered";

  // The fit of the model options (policyFit): written only for such a fit, so that a file of
  // the default fit keeps its version-1 fields alone.
  bool policyFit = false;
  std::string covariance = "shaped";  // shaped, spherical, diagonal, tied or full
  std::string init = "first-rows";    // a start name of model/fit_request.hpp (startName)
  std::uint64_t seed = 0;             // the seed of the winning start
  std::uint64_t restarts = 1;
  double minVariance = 0.0;
  double regCovar = 0.0;              // written only when not 0
  bool componentTotalEpsilon = false;  // the M-steps' n_c = B_c + 10 eps; written only when true
  double logLikelihood = 0.0;         // of the fitted parameters; normalised models only
  // The stopping rule of a normalised model's fit: "tol" (the change of the mean log-likelihood
  // per row) or "tol-means" (the means' movement) and its value. A file without the "stopping"
  // record was fitted with tol-means 1e-6, and that rule is not written, so that such a fit's
  // file is the same bytes as before the record existed.
  std::string stoppingRule = "tol-means";
  double stoppingValue = 1e-6;
  // The "tol" rule's mean log-likelihood per row of the last iteration's start ("lowerBound",
  // written with that rule only).
  double lowerBound = 0.0;
  // The start of the fit the file holds, shaped as the fitted tables.
  std::vector<double> startWeights, startVariances, startMeans;
  // With --select-k: per component count whose fit succeeded, in increasing k.
  struct Selection {
    std::uint64_t k = 0;
    double logLikelihood = 0.0;
    double bic = 0.0;
    std::uint64_t iterations = 0;
  };
  std::vector<Selection> selection;
  // Row weights (--weights or --weight-column, normalised models only): the "rowWeights" record,
  // written only for a weighted fit, with the weights file's name as given ("file") or the
  // training file's weight column as given ("column"), and the sum of the weights.
  bool rowWeighted = false;
  std::string weightsFile;
  std::string weightColumn;  // set instead of weightsFile for --weight-column
  double weightSum = 0.0;
  // With --select-model: per model and k whose fit succeeded, in the order of the models given,
  // then increasing k.
  struct ModelSelection {
    std::string covariance;
    std::uint64_t k = 0;
    double logLikelihood = 0.0;
    double bic = 0.0;
    std::uint64_t iterations = 0;
  };
  std::vector<ModelSelection> modelSelection;

  // Variances of one component: the dimension for the diagonal model, its square for the
  // full and tied models, else 1.
  std::size_t variancesPerComponent() const noexcept {
    const auto d = static_cast<std::size_t>(dimension > 0 ? dimension : 0);
    if (holdsMatrices()) return d * d;
    return covariance == "diagonal" ? d : 1;
  }
  // Whether the model holds covariance matrices (full, tied).
  bool holdsMatrices() const noexcept { return covariance == "full" || covariance == "tied"; }
  // The variance groups held: k, or 1 for the tied model's one matrix.
  std::size_t varianceGroups() const noexcept {
    return covariance == "tied" ? 1 : static_cast<std::size_t>(clusterCount > 0 ? clusterCount : 0);
  }
};

// Sets the stopping fields of `model` from the rule a fit ran by and its last L_n.
void recordStoppingRule(SavedModel& model, const StoppingRule& rule, double lowerBound);

// Writes `model` to `path` as one JSON object (format "mixfit-model", version 1), every double
// exactly round-trippable. Complete or absent: temporary file, fsync, rename. Throws MixfitError
// (status 1) naming the path on failure.
void writeModelFile(const std::string& path, const SavedModel& model);

// Reads and validates a model file. Throws MixfitError (status 1) with the text
// "<path>: <what is wrong>" (the driver prints it as "Error: <path>: ...") when the file cannot
// be read, is not JSON, is another format or a newer version, misses a field or has an extra
// one, has counts that disagree, a variance that is not positive and finite, or a weight or mean
// that is not finite; and a covariance matrix that is not symmetric (entries (i, j) and (j, i)
// further apart than 1e-12 times the larger of their sizes and sqrt(s_ii) sqrt(s_jj)) or has no
// Cholesky factor. Only a matrix's lower triangle is kept, mirrored, so what is read is exactly
// symmetric.
SavedModel readModelFile(const std::string& path);

// The bytes writeModelFile writes: the JSON object, two-space indented, ending with a line end.
// A byte of `trainingFile` or `programVersion` that is not valid UTF-8 is written as U+FFFD.
// Throws MixfitError (status 1) when a count disagrees with the dimension or clusterCount or a
// value is not finite: no such file is ever written.
std::string modelFileText(const SavedModel& model);

// Validates `text` as readModelFile validates a file's bytes; `path` only names the file in the
// messages.
SavedModel parseModelFileText(const std::string& text, const std::string& path);

// The format name and the newest version this program reads and writes.
inline constexpr const char* kModelFormatName = "mixfit-model";
inline constexpr std::int64_t kModelFormatVersion = 1;

}  // namespace mixfit
