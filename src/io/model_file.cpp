/*
 * Turns a SavedModel into the JSON text of a model file and that text back into a SavedModel.
 * Writing goes from writeModelFile to modelFileText, which checks the model and lays out the text,
 * and then to a ResultFile. Reading goes from readModelFile through readBytes to
 * parseModelFileText, which settles syntax, format, version and the set of fields before it takes
 * values. Both directions end their checks in problemOf, so a rule on values belongs there, while
 * a rule on which fields may stand together belongs in the parser and in the writer's conditions.
 * Failures leave as MixfitError with the path in front.
 */
#include "io/model_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "io/result_file.hpp"
#include "model/fit_request.hpp"
#include "model/mixfit_error.hpp"
#include "model/counted.hpp"
#include "model/covariance_matrix.hpp"

namespace mixfit {
namespace {

// The object keeps its fields in the order they are written, so that a person reads the counts
// before the tables.
using Json = nlohmann::ordered_json;

// The fields of version 1, in the order they are written.
constexpr const char* kFields[] = {"format",      "version",  "dimension",    "clusterCount",
                                   "weights",     "variances", "means",       "iterations",
                                   "change",      "trainingFile", "trainingRows",
                                   "programVersion"};

// The fields written only when they are not the default: the order of the sums, and the fit of
// the model options (all of them from "covariance" to "start", "logLikelihood" for the
// normalised models only, "selection" with --select-k).
constexpr const char* kSumsField = "sums";
// These stand together or not at all: the parser compares the presence of each with that of
// "covariance" and refuses a file that holds just some of them. A name added here therefore
// becomes required in every file that has "covariance".
constexpr const char* kPolicyFields[] = {"covariance", "init", "seed", "restarts", "minVariance",
                                         "start"};
// Its presence is tied to the covariance both ways: a model that is not shaped must have it, and a
// shaped one must not.
constexpr const char* kLogLikelihoodField = "logLikelihood";
// The stopping rule, normalised models only: "lowerBound" with the "tol" rule, "stopping" with
// any rule but tol-means 1e-6.
constexpr const char* kLowerBoundField = "lowerBound";
// An object of exactly "rule" and "value". The default rule is expressed by leaving the field out,
// and the parser refuses a file that spells the default out.
constexpr const char* kStoppingField = "stopping";
// The row weights of a weighted fit: {"file": name, "sum": total}.
constexpr const char* kRowWeightsField = "rowWeights";

// The exact comparison with 1e-6 holds across a save and a load, because a double is written as
// text that reads back to the same double. The writer uses this to leave "stopping" out and the
// parser to refuse it when it is redundant, so the two must share one definition of the default.
bool defaultStopping(const SavedModel& model) {
  return model.stoppingRule == "tol-means" && model.stoppingValue == 1e-6;
}
// One row for each k that was tried, with k strictly increasing and the model's own clusterCount
// among them; the field is left out when the list is empty.
constexpr const char* kSelectionField = "selection";
// The full and tied models' matrices, in place of "variances" (and in "start"); the
// regularisation, written only when not 0.
constexpr const char* kCovariancesField = "covariances";
// A stored 0 is refused on reading, since leaving the field out already says it.
constexpr const char* kRegCovarField = "regCovar";
// The Python estimator's responsibility totals + 10 eps (policy_fit.hpp), written only when set.
constexpr const char* kComponentTotalEpsilonField = "componentTotalEpsilon";
// Like "selection", but its rows also name a covariance, so that the model's own pair of
// covariance and clusterCount must be among them. No order of the rows is asked for.
constexpr const char* kModelSelectionField = "modelSelection";

// Accepts "shaped" as well, which is the one name here that is not a normalised model. Callers
// that need a normalised one, such as the check of the model selection, test for "shaped"
// themselves.
bool knownCovariance(const std::string& name) {
  // A name added here also needs its layout settled in the writer and the parser, which otherwise
  // treat whatever does not hold matrices as a flat list or as rows of d variances.
  return name == "shaped" || name == "spherical" || name == "diagonal" || name == "tied" ||
         name == "full";
}

// What is wrong with `groups` covariance matrices of d x d values, or empty: an entry that is
// not finite, a variance not above 0, a matrix that is not exactly symmetric (what is written
// and what is read after mirroring always is), or one without a Cholesky factor. `what` names
// them ("covariance", "start covariance").
std::string matrixProblem(const std::vector<double>& values, std::size_t groups, std::size_t d,
                          const std::string& what) {
  // Scratch space for the Cholesky factor, reused for every matrix; the factor itself is thrown
  // away, since the question is just whether it exists.
  std::vector<double> factor(d * d);
  for (std::size_t c = 0; c < groups; ++c) {
    // Matrices lie one after the other, row-major, so with d = 3 matrix 2 starts at value 18. The
    // caller must have checked that `values` holds groups * d * d numbers, since nothing here
    // looks at its size.
    const double* a = values.data() + c * d * d;
    // One group does not by itself mean a tied model: a full model with clusterCount 1 has one
    // group too. The word "tied" in `what` tells them apart, so the callers' wording decides
    // between "every component" and "component 0".
    const std::string owner = "the " + what + " of " +
                              (groups == 1 && what.find("tied") != std::string::npos
                                   ? std::string("every component")
                                   : "component " + std::to_string(c));
    for (std::size_t i = 0; i < d; ++i) {
      for (std::size_t j = 0; j < d; ++j) {
        const double value = a[i * d + j];
        if (!std::isfinite(value)) {
          return owner + " holds a value that is not finite at row " + std::to_string(i) +
                 ", column " + std::to_string(j) + " (" + Json(value).dump() + ")";
        }
        // Tested before the factorisation, so that a bad variance is reported by its coordinate
        // rather than as a failed Cholesky step.
        if (i == j && !(value > 0)) {
          return owner + " has the variance " + Json(value).dump() + " at coordinate " +
                 std::to_string(i) + ", not positive";
        }
        // Exact on purpose: small differences in a file are tolerated and removed earlier, by
        // appendMatrices, and what reaches this point must agree to the last bit. A NaN below the
        // diagonal compares unequal to its partner, so it is reported here, at the mirrored
        // position.
        if (a[j * d + i] != value) {
          return owner + " is not symmetric at row " + std::to_string(i) + ", column " +
                 std::to_string(j);
        }
      }
    }
    double failedValue = 0.0;
    // A result of d means that all steps succeeded; a smaller one is the step that failed.
    // Positive variances and symmetry are not enough: the matrix with rows (1, 2) and (2, 1)
    // passes the checks above, yet its second pivot would be 1 - 2 * 2 = -3, which has no real
    // square root.
    const std::size_t step = choleskyLower(a, d, factor.data(), &failedValue);
    if (step != d) {
      return owner + " is not positive definite (its Cholesky factor's step " +
             std::to_string(step) + " gives " + Json(failedValue).dump() + ")";
    }
  }
  return {};
}

// Text for a value that the messages show: the same shortest round-trip text the file uses.
std::string shown(double value) {
  // The JSON library writes values that are not finite as null, which would hide from the reader
  // of a message what was wrong, so they are spelled out before it is asked.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return Json(value).dump();
}

// What makes `model` unfit to be saved or scored with; empty when nothing does. The same rules
// hold for the file written and the file read, so every file written reads back.
std::string problemOf(const SavedModel& model) {
  // The order of the checks matters. Both counts are proved positive first, because they are then
  // cast to an unsigned type, where a negative one would turn huge, and because the dimension is
  // used as a divisor below.
  if (model.dimension < 1) {
    return "the dimension " + std::to_string(model.dimension) + " is not positive";
  }
  if (model.clusterCount < 1) {
    return "the clusterCount " + std::to_string(model.clusterCount) + " is not positive";
  }
  const auto k = static_cast<std::size_t>(model.clusterCount);
  const auto d = static_cast<std::size_t>(model.dimension);
  if (model.weights.size() != k) {
    return "it holds " + counted(model.weights.size(), "weight", "weights") +
           " for clusterCount " + std::to_string(k);
  }
  // The name must be known before the layout is asked for in the next lines, since the expected
  // number of variances depends on the covariance.
  if (!knownCovariance(model.covariance)) {
    return "the covariance \"" + model.covariance +
           "\" is not shaped, spherical, diagonal, tied or full";
  }
  // The layout that the size checks below compare with: `groups` tables of `perComponent` values
  // for the matrix models, k of them for the others. With k = 3 and d = 2 a full model holds 3 * 4
  // = 12 covariance values and a tied one 4.
  const std::size_t perComponent = model.variancesPerComponent();
  const std::size_t groups = model.varianceGroups();
  const bool matrices = model.holdsMatrices();
  const std::string matrixWhat = model.covariance == "tied" ? "tied covariance" : "covariance";
  if (matrices && model.variances.size() != groups * perComponent) {
    return "it holds " + counted(model.variances.size(), "covariance value", "covariance values") +
           " for " + (groups == 1 ? std::string("one matrix") : "clusterCount " + std::to_string(k)) +
           " of dimension " + std::to_string(d);
  }
  if (!matrices && model.variances.size() != k * perComponent) {
    return "it holds " + counted(model.variances.size(), "variance", "variances") +
           " for clusterCount " + std::to_string(k) +
           (perComponent > 1 ? " and dimension " + std::to_string(d) : std::string());
  }
  // Quotient and remainder together say that the size is exactly k * d. With k = 2 and d = 3, 6
  // values give 2 and 0 and pass; 7 give 2 and 1 and are refused, which the quotient alone would
  // let through.
  if (model.means.size() / d != k || model.means.size() % d != 0) {
    return "it holds " + counted(model.means.size(), "mean value", "mean values") +
           " for clusterCount " +
           std::to_string(k) + " and dimension " + std::to_string(d);
  }
  for (std::size_t c = 0; c < k; ++c) {
    const double weight = model.weights[c];
    // A weight of exactly 0 passes, unlike a variance of 0 further down.
    if (!std::isfinite(weight) || weight < 0) {
      return "the weight of component " + std::to_string(c) + " is not finite and at least 0 (" +
             shown(weight) + ")";
    }
  }
  if (matrices) {
    // Safe to index only because the number of covariance values was compared with groups *
    // perComponent above.
    if (std::string problem = matrixProblem(model.variances, groups, d, matrixWhat);
        !problem.empty()) {
      return problem;
    }
  }
  // The loop runs for the models without matrices; for the others its condition is false from the
  // start. The flat index is split back for the message: with 3 values per component, index 7 is
  // component 2, coordinate 1.
  for (std::size_t index = 0; !matrices && index < model.variances.size(); ++index) {
    const double variance = model.variances[index];
    if (!std::isfinite(variance) || !(variance > 0)) {
      return "the variance of component " + std::to_string(index / perComponent) +
             (perComponent > 1 ? ", coordinate " + std::to_string(index % perComponent)
                               : std::string()) +
             " is not positive and finite (" + shown(variance) + ")";
    }
  }
  for (std::size_t index = 0; index < model.means.size(); ++index) {
    if (!std::isfinite(model.means[index])) {
      return "value " + std::to_string(index % d) + " of the mean of component " +
             std::to_string(index / d) + " is not finite (" + shown(model.means[index]) + ")";
    }
  }
  if (!std::isfinite(model.change) || model.change < 0) {
    return "the change " + shown(model.change) + " is not finite and at least 0";
  }
  if (model.sums != "ordered" && model.sums != "blocked") {
    return "the sums \"" + model.sums + "\" are not ordered or blocked";
  }
  // A model without the policy fields is done here, as what follows checks fields that its file
  // does not hold. Its covariance has to be "shaped", because the name would not be written and
  // any other would be lost.
  if (!model.policyFit) {
    if (model.covariance != "shaped") return "the covariance needs the fit's other fields";
    return {};
  }
  if (!startNamed(model.init)) {
    return "the init \"" + model.init + "\" is not a start of this program";
  }
  if (model.restarts < 1) return "the restarts are not at least 1";
  if (!std::isfinite(model.minVariance) || model.minVariance < 0) {
    return "the minVariance " + shown(model.minVariance) + " is not finite and at least 0";
  }
  // Checked for the shaped model too, although its file leaves the value out, so whoever fills a
  // SavedModel must keep a finite number here in every policy fit.
  if (!std::isfinite(model.logLikelihood)) {
    return "the logLikelihood " + shown(model.logLikelihood) + " is not finite";
  }
  if (!std::isfinite(model.regCovar) || model.regCovar < 0) {
    return "the regCovar " + shown(model.regCovar) + " is not finite and at least 0";
  }
  if (model.regCovar != 0 && model.covariance == "shaped") {
    return "the shaped model has no regCovar";
  }
  // The start must have the same layout as the fitted tables. The checks of its values below index
  // by these sizes, as does the writer, so this comes before them.
  if (model.startWeights.size() != k || model.startVariances.size() != groups * perComponent ||
      model.startMeans.size() != k * d) {
    return "the start holds " + counted(model.startWeights.size(), "weight", "weights") + ", " +
           counted(model.startVariances.size(), "variance", "variances") + " and " +
           counted(model.startMeans.size(), "mean value", "mean values") + "; the fit " +
           std::to_string(k) + ", " + std::to_string(groups * perComponent) + " and " +
           std::to_string(k * d);
  }
  for (std::size_t c = 0; c < k; ++c) {
    if (!std::isfinite(model.startWeights[c]) || model.startWeights[c] < 0) {
      return "the start weight of component " + std::to_string(c) +
             " is not finite and at least 0 (" + shown(model.startWeights[c]) + ")";
    }
  }
  if (matrices) {
    // The word "tied" stays within the name handed on, which matrixProblem looks for when it words
    // its message.
    if (std::string problem = matrixProblem(model.startVariances, groups, d, "start " + matrixWhat);
        !problem.empty()) {
      return problem;
    }
  }
  for (std::size_t index = 0; !matrices && index < model.startVariances.size(); ++index) {
    const double variance = model.startVariances[index];
    if (!std::isfinite(variance) || !(variance > 0)) {
      return "the start variance " + std::to_string(index) + " is not positive and finite (" +
             shown(variance) + ")";
    }
  }
  for (std::size_t index = 0; index < model.startMeans.size(); ++index) {
    if (!std::isfinite(model.startMeans[index])) {
      return "start mean value " + std::to_string(index) + " is not finite (" +
             shown(model.startMeans[index]) + ")";
    }
  }
  if (!model.selection.empty() && model.covariance == "shaped") {
    return "the shaped model has no k selection";
  }
  if (model.stoppingRule != "tol" && model.stoppingRule != "tol-means") {
    return "the stopping rule \"" + model.stoppingRule + "\" is not tol or tol-means";
  }
  // The two rules have different lower limits: a "tol" of 0 is accepted, while "tol-means" must be
  // above 0.
  if (!std::isfinite(model.stoppingValue) || model.stoppingValue < 0 ||
      (model.stoppingRule == "tol-means" && model.stoppingValue == 0)) {
    return "the stopping value " + shown(model.stoppingValue) + " is not finite and " +
           (model.stoppingRule == "tol" ? "at least 0" : "above 0");
  }
  // The parser refuses a "stopping" field in a shaped model's file, and the writer would write one
  // for any rule but the default. Refusing the combination here keeps such a file from being
  // written.
  if (model.covariance == "shaped" && !defaultStopping(model)) {
    return "the shaped model has no stopping rule but its own";
  }
  // Has to be finite even under "tol-means", where it is not written; recordStoppingRule stores 0
  // in that case.
  if (!std::isfinite(model.lowerBound)) {
    return "the lowerBound " + shown(model.lowerBound) + " is not finite";
  }
  // Starting from 0 makes one comparison do three jobs: it refuses a first k of 0, a repeated k
  // and a falling one. The list 1, 2, 4 passes, gaps included; 2, 2 does not.
  std::uint64_t previous = 0;
  bool chosenListed = false;
  for (const SavedModel::Selection& row : model.selection) {
    if (row.k <= previous) return "the k of the selection do not increase from 1";
    previous = row.k;
    chosenListed = chosenListed || row.k == k;
    if (!std::isfinite(row.logLikelihood) || !std::isfinite(row.bic)) {
      return "the selection of k " + std::to_string(row.k) + " holds a value that is not finite";
    }
  }
  if (!model.selection.empty() && !chosenListed) {
    return "the selection does not list the clusterCount " + std::to_string(k);
  }
  // True from the start when the list is empty, since a model without a model selection has
  // nothing to be listed in. Otherwise one row has to match both the covariance and the
  // clusterCount.
  bool chosenModelListed = model.modelSelection.empty();
  for (const SavedModel::ModelSelection& row : model.modelSelection) {
    if (!knownCovariance(row.covariance) || row.covariance == "shaped") {
      return "the model selection lists the covariance \"" + row.covariance +
             "\", not a normalised one";
    }
    if (row.k < 1 || !std::isfinite(row.logLikelihood) || !std::isfinite(row.bic)) {
      return "the model selection of " + row.covariance + ", k " + std::to_string(row.k) +
             " holds a value that is not finite or a k below 1";
    }
    chosenModelListed = chosenModelListed || (row.covariance == model.covariance && row.k == k);
  }
  if (!chosenModelListed) {
    return "the model selection does not list the covariance and clusterCount of the model";
  }
  return {};
}

// The indent of -1 gives compact text without line breaks, which lets the writer put one row on
// one line. The library's default would throw on a string that is not UTF-8; here the offending
// bytes are replaced, so such a name does not read back byte for byte.
std::string dumped(const Json& value) {
  // File names are bytes; a name that is not UTF-8 is kept readable rather than refused.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------------------------
// Reading.

[[noreturn]] void refuse(const std::string& path, const std::string& what) {
  // Being noreturn, it lets the code after a failed check rely on that check: the parser calls it
  // in place of returning an error, and each message gets the path in front and the data error
  // status.
  throw MixfitError(path + ": " + what, kExitDataError);
}

// Collects blocks until read reports the end, so it needs no size in advance and also works for a
// path that is not a regular file. An empty file gives an empty string, which the parser then
// refuses as not being JSON.
std::string readBytes(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    refuse(path, std::string("cannot read the model file (") + std::strerror(errno) + ")");
  }
  std::string bytes;
  char block[65536];
  for (;;) {
    const ssize_t count = ::read(descriptor, block, sizeof block);
    if (count < 0) {
      // A signal that arrives before any byte was read is not a failure; the same read is tried
      // again.
      if (errno == EINTR) continue;
      // Kept before the descriptor is closed, as close may set errno itself and the message would
      // then give the wrong reason.
      const int error = errno;
      ::close(descriptor);
      refuse(path, std::string("cannot read the model file (") + std::strerror(error) + ")");
    }
    if (count == 0) break;
    bytes.append(block, static_cast<std::size_t>(count));
  }
  ::close(descriptor);
  return bytes;
}

// The parser's own explanation without its "[json.exception...] parse error " prefix.
std::string syntaxProblem(const nlohmann::json::parse_error& error) {
  std::string_view text = error.what();
  constexpr std::string_view kMarker = "parse error ";
  const std::size_t at = text.find(kMarker);
  if (at != std::string_view::npos) text.remove_prefix(at + kMarker.size());
  return std::string(text);
}

// The field must exist: the iterator is dereferenced without a test, so callers check with
// contains first. The result refers into `object` and lives no longer than it does.
const Json& field(const Json& object, const char* name) { return object.find(name).value(); }

// Takes whole numbers as JSON integers, so 3 passes and 3.0 does not. The result fits a 32-bit
// count, which the size computations of the parser start from.
std::int32_t positiveCount(const std::string& path, const Json& object, const char* name) {
  const Json& value = field(object, name);
  // An unsigned number too large for 64 signed bits turns negative in the signed conversion and so
  // fails the first comparison; smaller ones that still exceed 2147483647 are caught by the later
  // two. The cast at the end therefore cannot lose anything.
  if (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
      (value.is_number_unsigned() &&
       value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) ||
      value.get<std::int64_t>() > INT32_MAX) {
    refuse(path, std::string("\"") + name + "\" is not a whole number from 1 to 2147483647 (" +
                     dumped(value) + ")");
  }
  return static_cast<std::int32_t>(value.get<std::int64_t>());
}

// Allows the full unsigned 64-bit range, which a seed may use. Numbers with a fraction or an
// exponent are floating point to the library and are refused, even 1e3; so are integers too large
// for 64 bits, which it also turns into floating point.
std::uint64_t wholeNumber(const std::string& path, const Json& object, const char* name) {
  const Json& value = field(object, name);
  const bool whole = value.is_number_unsigned() ||
                     (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  if (!whole) {
    refuse(path, std::string("\"") + name + "\" is not a whole number of at least 0 (" +
                     dumped(value) + ")");
  }
  return value.get<std::uint64_t>();
}

std::string text(const std::string& path, const Json& object, const char* name) {
  const Json& value = field(object, name);
  if (!value.is_string()) refuse(path, std::string("\"") + name + "\" is not a string");
  return value.get<std::string>();
}

// The numbers of a JSON array, appended to `values`; `what` names an entry in a message.
void appendNumbers(const std::string& path, const Json& array, const std::string& what,
                   std::vector<double>& values) {
  // Counts the entries of this array rather than the size of `values`, which may already hold
  // earlier rows. That the array has the right length is for the caller to check.
  std::size_t index = 0;
  for (const Json& entry : array) {
    if (!entry.is_number()) {
      refuse(path, what + " " + std::to_string(index) + " is not a number (" + dumped(entry) + ")");
    }
    values.push_back(entry.get<double>());
    ++index;
  }
}

// Integers are accepted and converted. Nothing is said about the range here; for most values
// problemOf judges it once the model is complete.
double number(const std::string& path, const Json& object, const char* name) {
  const Json& value = field(object, name);
  if (!value.is_number()) refuse(path, std::string("\"") + name + "\" is not a number");
  return value.get<double>();
}

// The covariance matrices of `model` (its varianceGroups(): k for full, one for tied; a tied
// model's one matrix is not wrapped in a list) from `json`, appended to `values` row-major.
// Entries (i, j) and (j, i) must agree within 1e-12 of the larger of their sizes and
// sqrt(s_ii) sqrt(s_jj); only the lower triangle is kept, mirrored above the diagonal.
void appendRows(const std::string& path, const Json& rows, std::size_t k, std::size_t d,
                const std::string& what, std::vector<double>& values);

// Reads each matrix with appendRows, compares its two triangles and then makes them equal. The
// covariance and the dimension of `model` must be set before the call, as they decide the number
// of matrices and their size.
void appendMatrices(const std::string& path, const Json& json, const SavedModel& model,
                    const std::string& what, std::vector<double>& values) {
  const auto d = static_cast<std::size_t>(model.dimension);
  const bool tied = model.covariance == "tied";
  const std::size_t groups = model.varianceGroups();
  // A tied model is left out of this test because its `json` is the matrix itself; its shape is
  // checked inside the loop.
  if (!tied && (!json.is_array() || json.size() != groups)) {
    refuse(path, "the " + what + "s are not an array of clusterCount matrices");
  }
  constexpr double kSymmetryTolerance = 1e-12;
  for (std::size_t c = 0; c < groups; ++c) {
    const Json& matrix = tied ? json : json[c];
    const std::string owner = tied ? "the tied " + what : "the " + what + " of component " +
                                                              std::to_string(c);
    if (!matrix.is_array() || matrix.size() != d) {
      refuse(path, owner + " is not an array of dimension rows");
    }
    // An index, not a pointer: appending may move the storage of `values`, so the pointer to this
    // matrix is taken after its rows are in.
    const std::size_t first = values.size();
    // The count of rows is d here, not clusterCount, since the rows are those of one matrix.
    appendRows(path, matrix, d, d, tied ? "tied " + what : what + " " + std::to_string(c), values);
    double* a = values.data() + first;
    // Visits each pair below the diagonal once, with its partner above it; the diagonal has no
    // partner.
    for (std::size_t i = 0; i < d; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        const double lower = a[i * d + j], upper = a[j * d + i];
        // The two standard deviations enter the scale so that a covariance close to 0 is not held
        // to its own tiny size. With variances 4 and 9 the scale is at least 2 * 3 = 6, and a
        // difference up to 6e-12 passes. The absolute values are needed as the variances have not
        // been checked for their sign yet, and a negative one would give NaN.
        const double scale = std::max({std::fabs(lower), std::fabs(upper),
                                       std::sqrt(std::fabs(a[i * d + i])) *
                                           std::sqrt(std::fabs(a[j * d + j]))});
        if (!(std::fabs(lower - upper) <= kSymmetryTolerance * scale)) {
          refuse(path, owner + " is not symmetric: row " + std::to_string(i) + ", column " +
                           std::to_string(j) + " holds " + Json(lower).dump() + " and row " +
                           std::to_string(j) + ", column " + std::to_string(i) + " " +
                           Json(upper).dump());
        }
      }
    }
    // Removes the tolerated differences by copying the lower triangle upwards; matrixProblem later
    // demands exact symmetry and would refuse the matrix otherwise.
    mirrorLower(a, d);
  }
}

// k arrays of d numbers, appended row after row to `values`; `what` names a row in a message.
void appendRows(const std::string& path, const Json& rows, std::size_t k, std::size_t d,
                const std::string& what, std::vector<double>& values) {
  // Checks the type as well as the count, so callers may hand over a value whose type they have
  // not looked at.
  if (!rows.is_array() || rows.size() != k) {
    refuse(path, "the " + what + " rows are not an array of clusterCount rows");
  }
  // No reserve from the counts: the dimension is not yet checked against the rows' widths, and
  // a file may claim any dimension.
  for (std::size_t c = 0; c < k; ++c) {
    const Json& row = rows[c];
    if (!row.is_array()) {
      refuse(path, "the " + what + " of component " + std::to_string(c) + " is not an array");
    }
    // Together with the count of rows this ensures that exactly k * d numbers are appended, which
    // lets later code find value j of row c at c * d + j.
    if (row.size() != d) {
      refuse(path, "the " + what + " of component " + std::to_string(c) + " holds " +
                       counted(row.size(), "value", "values") + " for dimension " + std::to_string(d));
    }
    appendNumbers(path, row, "the " + what + " of component " + std::to_string(c) + ": value",
                  values);
  }
}

}  // namespace

std::string modelFileText(const SavedModel& model) {
  // Comes before any text is made: the lambdas below index the tables by k and d without looking
  // at their sizes, and rely on the sizes proved here.
  if (const std::string problem = problemOf(model); !problem.empty()) {
    throw MixfitError("the model cannot be saved: " + problem, kExitDataError);
  }
  // One field a line and one mean a line: readable, and every number is the library's shortest
  // text that reads back to the same double.
  const auto d = static_cast<std::size_t>(model.dimension);
  std::string out = "{\n";
  // `value` has to be finished JSON text, as it is put in unquoted and unescaped. `last` leaves
  // out the comma, so each field that can end the object must be told whether another follows; a
  // new field at the end means revisiting those conditions.
  auto line = [&](const char* name, const std::string& value, bool last = false) {
    out += "  \"";
    out += name;
    out += "\": ";
    out += value;
    out += last ? "\n" : ",\n";
  };
  line("format", dumped(kModelFormatName));
  line("version", dumped(kModelFormatVersion));
  line("dimension", dumped(model.dimension));
  line("clusterCount", dumped(model.clusterCount));
  line("weights", dumped(Json(model.weights)));
  // A table of k rows of `width` values, one row a line.
  auto table = [&](const std::vector<double>& values, std::size_t width, const char* indent) {
    // The number of rows is that of the weights, so `values` must hold weights.size() * width
    // numbers. `indent` is that of the closing bracket, with the rows two spaces deeper, which
    // lets the same code serve the top level and the nested "start".
    std::string rows = "[\n";
    for (std::size_t c = 0; c < model.weights.size(); ++c) {
      const std::vector<double> row(values.begin() + static_cast<std::ptrdiff_t>(c * width),
                                    values.begin() + static_cast<std::ptrdiff_t>((c + 1) * width));
      rows += std::string(indent) + "  " + dumped(Json(row)) +
              (c + 1 < model.weights.size() ? ",\n" : "\n");
    }
    return rows + indent + "]";
  };
  const std::size_t perComponent = model.variancesPerComponent();
  // Matrices: for each, d rows of d values, one row a line.
  auto matrices = [&](const std::vector<double>& values, const char* indent) {
    const std::string inner = std::string(indent) + "  ";
    auto matrix = [&](std::size_t c, const std::string& at) {
      std::string rows = "[\n";
      for (std::size_t i = 0; i < d; ++i) {
        // Row i of matrix c: with d = 3, row 2 of matrix 1 starts at 9 + 6 = 15 and takes the
        // values 15 to 17.
        const auto from = values.begin() + static_cast<std::ptrdiff_t>(c * d * d + i * d);
        rows += at + "  " + dumped(Json(std::vector<double>(from, from + static_cast<std::ptrdiff_t>(d)))) +
                (i + 1 < d ? ",\n" : "\n");
      }
      return rows + at + "]";
    };
    // The one shared matrix is written without a list around it, which is the form appendMatrices
    // expects for a tied model.
    if (model.covariance == "tied") return matrix(0, indent);
    std::string all = "[\n";
    for (std::size_t c = 0; c < model.weights.size(); ++c) {
      all += inner + matrix(c, inner) + (c + 1 < model.weights.size() ? ",\n" : "\n");
    }
    return all + indent + "]";
  };
  if (model.holdsMatrices()) {
    line(kCovariancesField, matrices(model.variances, "  "));
  } else {
    // One value per component gives a flat list, more give a row for each component. The parser
    // chooses by the same variancesPerComponent(), so both sides agree on the form.
    line("variances",
         perComponent == 1 ? dumped(Json(model.variances)) : table(model.variances, d, "  "));
  }
  line("means", table(model.means, d, "  "));
  line("iterations", dumped(model.iterations));
  line("change", dumped(model.change));
  line("trainingFile", dumped(model.trainingFile));
  line("trainingRows", dumped(model.trainingRows));
  // Tells whether anything follows "programVersion". With ordered sums and no policy fit it is the
  // last field; with blocked sums alone "sums" is; with a policy fit the object ends with "start"
  // or one of the selection lists.
  const bool more = model.sums != "ordered" || model.policyFit;
  line("programVersion", dumped(model.programVersion), !more);
  if (model.sums != "ordered") line("sums", dumped(model.sums), !model.policyFit);
  if (model.policyFit) {
    line("covariance", dumped(model.covariance));
    line("init", dumped(model.init));
    line("seed", dumped(model.seed));
    line("restarts", dumped(model.restarts));
    line("minVariance", dumped(model.minVariance));
    // The conditions on the optional fields from here on mirror those of the parser, which refuses
    // a field that is redundant or does not belong to the covariance. Changing one side alone
    // gives files that do not read back.
    if (model.regCovar != 0) line(kRegCovarField, dumped(model.regCovar));
    if (model.componentTotalEpsilon) line(kComponentTotalEpsilonField, "true");
    if (model.covariance != "shaped") line("logLikelihood", dumped(model.logLikelihood));
    if (model.stoppingRule == "tol") line(kLowerBoundField, dumped(model.lowerBound));
    if (!defaultStopping(model)) {
      Json stopping;
      stopping["rule"] = model.stoppingRule;
      stopping["value"] = model.stoppingValue;
      line(kStoppingField, dumped(stopping));
    }
    // The object has two entries: "sum" and the source of the weights, which is a column when
    // weightColumn is set and a file otherwise. The parser requires exactly one of the two
    // sources.
    if (model.rowWeighted) {
      Json weights;
      if (model.weightColumn.empty()) {
        weights["file"] = model.weightsFile;
      } else {
        weights["column"] = model.weightColumn;
      }
      weights["sum"] = model.weightSum;
      line(kRowWeightsField, dumped(weights));
    }
    // Built by hand rather than as a Json value, to keep one row on a line inside the nested
    // object too. Its tables have the same form as the fitted ones, only indented by two spaces
    // more.
    std::string start = "{\n";
    start += "    \"weights\": " + dumped(Json(model.startWeights)) + ",\n";
    if (model.holdsMatrices()) {
      start += std::string("    \"") + kCovariancesField + "\": " +
               matrices(model.startVariances, "    ") + ",\n";
    } else {
      start += "    \"variances\": " +
               (perComponent == 1 ? dumped(Json(model.startVariances))
                                  : table(model.startVariances, d, "    ")) +
               ",\n";
    }
    start += "    \"means\": " + table(model.startMeans, d, "    ") + "\n  }";
    // The last field unless one of the two selection lists follows; "selection" in turn is last
    // when there is no model selection.
    line("start", start, model.selection.empty() && model.modelSelection.empty());
    if (!model.selection.empty()) {
      std::string rows = "[\n";
      for (std::size_t index = 0; index < model.selection.size(); ++index) {
        const SavedModel::Selection& row = model.selection[index];
        Json entry;
        entry["k"] = row.k;
        entry["logLikelihood"] = row.logLikelihood;
        entry["bic"] = row.bic;
        entry["iterations"] = row.iterations;
        rows += "    " + dumped(entry) + (index + 1 < model.selection.size() ? ",\n" : "\n");
      }
      line("selection", rows + "  ]", model.modelSelection.empty());
    }
    if (!model.modelSelection.empty()) {
      std::string rows = "[\n";
      for (std::size_t index = 0; index < model.modelSelection.size(); ++index) {
        const SavedModel::ModelSelection& row = model.modelSelection[index];
        Json entry;
        entry["covariance"] = row.covariance;
        entry["k"] = row.k;
        entry["logLikelihood"] = row.logLikelihood;
        entry["bic"] = row.bic;
        entry["iterations"] = row.iterations;
        rows += "    " + dumped(entry) + (index + 1 < model.modelSelection.size() ? ",\n" : "\n");
      }
      // Nothing is written after this list, so it never takes a comma.
      line(kModelSelectionField, rows + "  ]", true);
    }
  }
  out += "}\n";
  return out;
}

// Makes the complete text before it creates the ResultFile, so a model that is refused does not
// get as far as the output. The two steps have separate handlers because their messages need
// different treatment.
void writeModelFile(const std::string& path, const SavedModel& model) {
  std::string bytes;
  try {
    bytes = modelFileText(model);
  } catch (const MixfitError& error) {
    // The message of modelFileText does not know the path, so it is added here.
    refuse(path, error.what());
  }
  try {
    ResultFile file(path);
    file.write(bytes.data(), bytes.size());
    // Reached only after the write has returned; when the write throws, control goes to the
    // handler without a commit.
    file.commit();
  } catch (const MixfitError& error) {
    // The file is written as a result is; its messages name it for what it is.
    std::string message = error.what();
    constexpr std::string_view kResult = " the result file ";
    // Just the first occurrence is replaced, and a message without these words passes unchanged.
    if (const std::size_t at = message.find(kResult); at != std::string::npos) {
      message.replace(at, kResult.size(), " the model file ");
    }
    // Thrown directly rather than through refuse, which would replace the exit status of the
    // original error with that of a data error.
    throw MixfitError(message, error.exitStatus());
  }
}

// Works from the outside in: syntax, repeated fields, format, version, the set of fields, then
// types and sizes, and at last the values by problemOf. Each stage relies on those before it,
// notably field(), which needs its field to be there.
SavedModel parseModelFileText(const std::string& bytes, const std::string& path) {
  // Duplicate fields would otherwise be taken silently, the last one winning.
  std::set<std::string> seen;
  // Holds the first repeated field; it is reported after the parse, so that broken syntax is named
  // before a repetition.
  std::string repeated;
  const Json::parser_callback_t watchKeys = [&](int depth, Json::parse_event_t event,
                                                Json& parsed) {
    // Depth 1 is the outermost object. Deeper keys must be left out, since they repeat in valid
    // files: "weights" appears again inside "start", and "k" in every entry of a selection.
    if (event == Json::parse_event_t::key && depth == 1 && repeated.empty()) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) repeated = key;
    }
    // Keeps every value: the callback watches the parse and filters nothing.
    return true;
  };
  Json document;
  try {
    // The handler for parse_error has to come before the one for the library's general exception,
    // its base class, which would otherwise catch syntax errors as well and report them as numbers
    // out of range.
    document = Json::parse(bytes, watchKeys);
  } catch (const nlohmann::json::parse_error& error) {
    refuse(path, "the model file is not JSON: " + syntaxProblem(error));
  } catch (const nlohmann::json::exception& error) {
    // A number beyond the range of a double (1e999): the parser refuses it rather than making
    // it infinite.
    std::string_view what = error.what();
    // Cuts the library's identifier in brackets, so that "[json.exception.out_of_range.406] number
    // overflow ..." is shown from "number overflow" on.
    if (const std::size_t at = what.find("] "); at != std::string_view::npos) {
      what.remove_prefix(at + 2);
    }
    refuse(path, "the model file holds a number that no double holds (" + std::string(what) +
                     ")");
  }
  if (!document.is_object()) refuse(path, "the model file is not a JSON object");
  if (!repeated.empty()) refuse(path, "the field \"" + repeated + "\" appears twice");

  // Looked at before the other fields, so that some other JSON file is told to be no model file at
  // all instead of being refused for its first unknown field.
  const auto format = document.find("format");
  if (format == document.end()) refuse(path, "not a mixfit model file (no \"format\" field)");
  if (!format->is_string() || format->get_ref<const std::string&>() != kModelFormatName) {
    refuse(path, "not a mixfit model file (format " + dumped(*format) + ", expected \"" +
                     kModelFormatName + "\")");
  }
  // Settled before the field names are checked: a file of a newer version may hold fields that are
  // unknown here, and the version is the more useful thing to report.
  const auto version = document.find("version");
  if (version == document.end()) refuse(path, "misses the field \"version\"");
  if (!version->is_number_integer() || version->get<std::int64_t>() < 1) {
    refuse(path, "the version " + dumped(*version) + " is not a whole number from 1");
  }
  // Compares in the type the number was parsed as, so that neither side of the comparison changes
  // its sign.
  if (version->is_number_unsigned() ? version->get<std::uint64_t>() > kModelFormatVersion
                                    : version->get<std::int64_t>() > kModelFormatVersion) {
    refuse(path, "model file version " + dumped(*version) +
                     " is newer than this program reads (" + std::to_string(kModelFormatVersion) +
                     ")");
  }
  for (const auto& entry : document.items()) {
    // An unknown field is refused rather than ignored, so a misspelt optional field cannot pass as
    // absent. A new optional field has to be added to this list as well as to the writer.
    bool known = entry.key() == kSumsField || entry.key() == kLogLikelihoodField ||
                 entry.key() == kSelectionField || entry.key() == kLowerBoundField ||
                 entry.key() == kStoppingField || entry.key() == kRowWeightsField ||
                 entry.key() == kCovariancesField || entry.key() == kRegCovarField ||
                 entry.key() == kComponentTotalEpsilonField || entry.key() == kModelSelectionField;
    for (const char* name : kFields) known = known || entry.key() == name;
    for (const char* name : kPolicyFields) known = known || entry.key() == name;
    if (!known) refuse(path, "has the unknown field " + dumped(entry.key()));
  }
  for (const char* name : kFields) {
    // "variances" or, for the matrix models, "covariances": checked below.
    if (std::string_view(name) == "variances") continue;
    if (!document.contains(name)) refuse(path, std::string("misses the field \"") + name + "\"");
  }
  SavedModel model;
  // The presence of "covariance" alone decides whether this is a policy fit; the loop below then
  // holds the other policy fields to the same answer, in both directions.
  model.policyFit = document.contains("covariance");
  for (const char* name : kPolicyFields) {
    if (document.contains(name) != model.policyFit) {
      refuse(path, model.policyFit ? std::string("misses the field \"") + name + "\""
                                   : std::string("the field \"") + name +
                                         "\" needs the field \"covariance\"");
    }
  }
  if (!model.policyFit && document.contains(kRowWeightsField)) {
    refuse(path, "the field \"rowWeights\" needs the field \"covariance\"");
  }
  // Without the field the covariance keeps the SavedModel's initial value, which has to be
  // "shaped" for problemOf to accept the model.
  if (model.policyFit) {
    model.covariance = text(path, document, "covariance");
    if (!knownCovariance(model.covariance)) {
      refuse(path, "the covariance " + dumped(field(document, "covariance")) +
                       " is not shaped, spherical, diagonal, tied or full");
    }
  }
  // Can be asked only now that the covariance is known. The same name is used again for the nested
  // table in "start", so the fit and its start always use the same form.
  const char* varianceField = model.holdsMatrices() ? kCovariancesField : "variances";
  const char* otherField = model.holdsMatrices() ? "variances" : kCovariancesField;
  if (!document.contains(varianceField)) {
    refuse(path, std::string("misses the field \"") + varianceField + "\"");
  }
  if (document.contains(otherField)) {
    refuse(path, std::string("the field \"") + otherField + "\" is not one of the " +
                     (model.holdsMatrices() ? "tied and full" : "shaped, spherical and diagonal") +
                     " models'");
  }
  if (document.contains(kRegCovarField) && !model.policyFit) {
    refuse(path, "the field \"regCovar\" needs the field \"covariance\"");
  }
  if (document.contains(kComponentTotalEpsilonField) && !model.policyFit) {
    refuse(path, "the field \"componentTotalEpsilon\" needs the field \"covariance\"");
  }
  const bool normalised = model.covariance != "shaped";
  // An inequality of two truths catches both mistakes at once: a normalised model without the
  // field and a shaped model with it.
  if (document.contains(kLogLikelihoodField) != normalised) {
    refuse(path, normalised ? "misses the field \"logLikelihood\""
                            : "the field \"logLikelihood\" needs a normalised covariance");
  }
  if (document.contains(kModelSelectionField) && !normalised) {
    refuse(path, "the field \"modelSelection\" needs a normalised covariance");
  }
  if (document.contains(kSelectionField) && !normalised) {
    refuse(path, "the field \"selection\" needs a normalised covariance");
  }
  for (const char* name : {kStoppingField, kLowerBoundField}) {
    if (document.contains(name) && !normalised) {
      refuse(path, std::string("the field \"") + name + "\" needs a normalised covariance");
    }
  }

  model.dimension = positiveCount(path, document, "dimension");
  model.clusterCount = positiveCount(path, document, "clusterCount");
  const auto k = static_cast<std::size_t>(model.clusterCount);
  const auto d = static_cast<std::size_t>(model.dimension);
  // These lookups rely on the presence checks above: the loop over the fields for "weights" and
  // "means", and the separate test for whichever variance field applies.
  const Json& weights = field(document, "weights");
  const Json& variances = field(document, varianceField);
  const Json& means = field(document, "means");
  if (!weights.is_array()) refuse(path, "\"weights\" is not an array");
  if (!variances.is_array()) refuse(path, std::string("\"") + varianceField + "\" is not an array");
  if (!means.is_array()) refuse(path, "\"means\" is not an array");
  if (weights.size() != k) {
    refuse(path, "it holds " + counted(weights.size(), "weight", "weights") +
                     " for clusterCount " + std::to_string(k));
  }
  // The matrix models are left out because a tied one holds d rows rather than k entries;
  // appendMatrices checks their shape.
  if (!model.holdsMatrices() && variances.size() != k) {
    refuse(path, "it holds " +
                     (model.variancesPerComponent() > 1
                          ? counted(variances.size(), "row of variances", "rows of variances")
                          : counted(variances.size(), "variance", "variances")) +
                     " for clusterCount " + std::to_string(k));
  }
  if (means.size() != k) {
    refuse(path, "it holds " + counted(means.size(), "mean", "means") + " for clusterCount " +
                     std::to_string(k));
  }
  // The number of weights has been compared with k above, as appendNumbers takes however many
  // entries it is given.
  appendNumbers(path, weights, "weight", model.weights);
  if (model.holdsMatrices()) {
    appendMatrices(path, variances, model, "covariance", model.variances);
  } else if (model.variancesPerComponent() == 1) {
    appendNumbers(path, variances, "variance", model.variances);
  } else {
    appendRows(path, variances, k, d, "variances", model.variances);
  }
  appendRows(path, means, k, d, "mean", model.means);
  model.iterations = wholeNumber(path, document, "iterations");
  const Json& change = field(document, "change");
  if (!change.is_number()) refuse(path, "\"change\" is not a number");
  model.change = change.get<double>();
  model.trainingFile = text(path, document, "trainingFile");
  model.trainingRows = wholeNumber(path, document, "trainingRows");
  model.programVersion = text(path, document, "programVersion");
  if (document.contains(kSumsField)) {
    model.sums = text(path, document, kSumsField);
    // There is one spelling for each state: blocked sums are named, ordered ones are told by the
    // field's absence, and a file that names "ordered" is refused.
    if (model.sums != "blocked") {
      refuse(path, "the sums " + dumped(field(document, kSumsField)) +
                       " are not \"blocked\" (the ordered sums are not written)");
    }
  }
  if (model.policyFit) {
    model.init = text(path, document, "init");
    model.seed = wholeNumber(path, document, "seed");
    model.restarts = wholeNumber(path, document, "restarts");
    model.minVariance = number(path, document, "minVariance");
    if (document.contains(kRegCovarField)) {
      model.regCovar = number(path, document, kRegCovarField);
      // Compares the parsed number, so 0.0 and 0 are refused alike.
      if (model.regCovar == 0) refuse(path, "the regCovar 0 is not written (a file without it means it)");
    }
    if (document.contains(kComponentTotalEpsilonField)) {
      const Json& value = field(document, kComponentTotalEpsilonField);
      // A stored false is refused as well, since absence already means it.
      if (!value.is_boolean() || !value.get<bool>()) {
        refuse(path, "the field \"componentTotalEpsilon\" is written only as true");
      }
      model.componentTotalEpsilon = true;
    }
    if (normalised) model.logLikelihood = number(path, document, kLogLikelihoodField);
    if (document.contains(kStoppingField)) {
      const Json& stopping = field(document, kStoppingField);
      // A size of 2 together with both names leaves no room for a further entry.
      if (!stopping.is_object() || stopping.size() != 2 || !stopping.contains("rule") ||
          !stopping.contains("value")) {
        refuse(path, "\"stopping\" is not an object of rule and value (" + dumped(stopping) +
                         ")");
      }
      model.stoppingRule = text(path, stopping, "rule");
      model.stoppingValue = number(path, stopping, "value");
      if (model.stoppingRule != "tol" && model.stoppingRule != "tol-means") {
        refuse(path, "the stopping rule " + dumped(stopping["rule"]) +
                         " is not \"tol\" or \"tol-means\"");
      }
      // Works on the parsed double, so 0.000001 is recognised as the default just like 1e-6.
      if (defaultStopping(model)) {
        refuse(path, "the stopping rule tol-means 1e-6 is not written (a file without "
                     "\"stopping\" means it)");
      }
    }
    // Has to follow the reading of "stopping", because the rule decides whether a lower bound
    // belongs in the file. Without "stopping" the SavedModel's initial rule is the one compared.
    if (document.contains(kLowerBoundField) != (model.stoppingRule == "tol")) {
      refuse(path, model.stoppingRule == "tol"
                       ? "misses the field \"lowerBound\" (the stopping rule is tol)"
                       : "the field \"lowerBound\" needs the stopping rule tol");
    }
    if (model.stoppingRule == "tol") model.lowerBound = number(path, document, kLowerBoundField);
    if (document.contains(kRowWeightsField)) {
      const Json& rowWeights = field(document, kRowWeightsField);
      // Equal answers for "file" and "column" mean both or neither, and both cases are refused.
      // With "sum" required and a size of 2, exactly one source and the sum remain.
      if (!rowWeights.is_object() || rowWeights.size() != 2 ||
          rowWeights.contains("file") == rowWeights.contains("column") ||
          !rowWeights.contains("sum")) {
        refuse(path, "\"rowWeights\" is not an object of file (or column) and sum (" +
                         dumped(rowWeights) + ")");
      }
      model.rowWeighted = true;
      if (rowWeights.contains("file")) {
        model.weightsFile = text(path, rowWeights, "file");
      } else {
        model.weightColumn = text(path, rowWeights, "column");
      }
      model.weightSum = number(path, rowWeights, "sum");
      // Checked here and not in problemOf, so this rule on the sum applies to reading alone. It
      // also refuses row weights for the shaped model.
      if (!(model.weightSum > 0.0) || !std::isfinite(model.weightSum) || !normalised) {
        refuse(path, "the row weights' sum " + shown(model.weightSum) +
                         " is not a finite number above 0 of a normalised model's fit");
      }
    }
    const Json& start = field(document, "start");
    if (!start.is_object()) refuse(path, "\"start\" is not an object");
    // The top-level check does not look inside "start", so its names are checked separately. The
    // variance field of the other form counts as unknown here.
    for (const auto& entry : start.items()) {
      if (entry.key() != "weights" && entry.key() != varianceField && entry.key() != "means") {
        refuse(path, "\"start\" has the unknown field " + dumped(entry.key()));
      }
    }
    // Needed before the lookups with [] below, which on a constant object require the key to
    // exist.
    for (const char* name : {"weights", varianceField, "means"}) {
      if (!start.contains(name)) {
        refuse(path, std::string("\"start\" misses the field \"") + name + "\"");
      }
    }
    const Json& startWeights = start["weights"];
    const Json& startVariances = start[varianceField];
    if (!startWeights.is_array() || startWeights.size() != k) {
      refuse(path, "the start weights are not an array of clusterCount numbers");
    }
    appendNumbers(path, startWeights, "start weight", model.startWeights);
    if (model.holdsMatrices()) {
      appendMatrices(path, startVariances, model, "start covariance", model.startVariances);
    } else if (model.variancesPerComponent() == 1) {
      // The flat lists are checked here because appendNumbers looks at neither type nor length;
      // appendRows and appendMatrices check the shape of what they are given.
      if (!startVariances.is_array() || startVariances.size() != k) {
        refuse(path, "the start variances are not an array of clusterCount numbers");
      }
      appendNumbers(path, startVariances, "start variance", model.startVariances);
    } else {
      appendRows(path, startVariances, k, d, "start variances", model.startVariances);
    }
    appendRows(path, start["means"], k, d, "start mean", model.startMeans);
    if (document.contains(kModelSelectionField)) {
      const Json& selection = field(document, kModelSelectionField);
      if (!selection.is_array()) refuse(path, "\"modelSelection\" is not an array");
      for (const Json& entry : selection) {
        // The exact size with all five names present means that an entry has no other field.
        if (!entry.is_object() || entry.size() != 5 || !entry.contains("covariance") ||
            !entry.contains("k") || !entry.contains("logLikelihood") || !entry.contains("bic") ||
            !entry.contains("iterations")) {
          refuse(path, "an entry of \"modelSelection\" is not an object of covariance, k, "
                       "logLikelihood, bic and iterations (" + dumped(entry) + ")");
        }
        SavedModel::ModelSelection row;
        row.covariance = text(path, entry, "covariance");
        row.k = wholeNumber(path, entry, "k");
        row.logLikelihood = number(path, entry, "logLikelihood");
        row.bic = number(path, entry, "bic");
        row.iterations = wholeNumber(path, entry, "iterations");
        model.modelSelection.push_back(row);
      }
    }
    if (document.contains(kSelectionField)) {
      const Json& selection = field(document, kSelectionField);
      if (!selection.is_array()) refuse(path, "\"selection\" is not an array");
      for (const Json& entry : selection) {
        // Four fields rather than five: these rows carry no covariance, as they all belong to the
        // model's own.
        if (!entry.is_object() || entry.size() != 4 || !entry.contains("k") ||
            !entry.contains("logLikelihood") || !entry.contains("bic") ||
            !entry.contains("iterations")) {
          refuse(path, "an entry of \"selection\" is not an object of k, logLikelihood, bic "
                       "and iterations (" + dumped(entry) + ")");
        }
        SavedModel::Selection row;
        row.k = wholeNumber(path, entry, "k");
        row.logLikelihood = number(path, entry, "logLikelihood");
        row.bic = number(path, entry, "bic");
        row.iterations = wholeNumber(path, entry, "iterations");
        model.selection.push_back(row);
      }
    }
  }
  // What came before proved form, types and sizes; this judges the values, such as positive
  // variances, matrices with a Cholesky factor and the order of the selection. It has to wait
  // until the model is filled, because several rules compare one field with another.
  if (const std::string problem = problemOf(model); !problem.empty()) refuse(path, problem);
  return model;
}

// Translates the fit's rule into the names that the file uses. For "tol-means" the given lower
// bound is dropped and 0 is stored, which satisfies the check for a finite value in problemOf; the
// writer leaves it out in that case.
void recordStoppingRule(SavedModel& model, const StoppingRule& rule, double lowerBound) {
  const bool byLikelihood = rule.kind == StoppingKind::likelihoodChange;
  model.stoppingRule = byLikelihood ? "tol" : "tol-means";
  model.stoppingValue = rule.value;
  model.lowerBound = byLikelihood ? lowerBound : 0.0;
}

// The path is handed on for the messages; the parser itself works on the bytes and opens nothing.
SavedModel readModelFile(const std::string& path) {
  return parseModelFileText(readBytes(path), path);
}

}  // namespace mixfit
