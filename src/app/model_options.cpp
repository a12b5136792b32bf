/*
 * Reads the options that choose a fit into a ModelOptions record and translates that record into
 * the FitRequest the model code understands. parseModelOptions walks argv through takeModelOption,
 * which checks one value at a time, then has checkModelOptions judge the combination. The rules on
 * combinations live mostly in checkFitRequest; this code only puts its refusals into words that
 * name the option. With --start, useStartModel must fill the request from the loaded model before
 * checkStartModelShape can compare it with the run's data. Every refusal is a MixfitError with the
 * usage status.
 */
#include "app/model_options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "io/saved_fit.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

[[noreturn]] void refuse(const std::string& option, const std::string& problem) {
  throw MixfitError(option + ": " + problem, kExitUsageError);
}

// A whole decimal number from `lowest` to `highest`, digits only.
std::uint64_t wholeNumber(const std::string& option, const std::string& text,
                          std::uint64_t lowest, std::uint64_t highest) {
  // The digits-only test comes first because strtoull would skip leading blanks and accept a sign,
  // turning "-1" into 2^64 - 1.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    refuse(option, "'" + text + "' is not a whole number");
  }
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  // ERANGE has to be tested besides the bounds: on overflow strtoull returns the largest value,
  // which --seed and --max-iterations allow, so 2^64 would otherwise pass as 2^64 - 1.
  if (errno == ERANGE || value < lowest || value > highest) {
    refuse(option, "'" + text + "' is out of range: " + std::to_string(lowest) + " to " +
                       std::to_string(highest));
  }
  return value;
}

double nonNegativeNumber(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // Each test catches something the others miss. An empty text leaves end on the terminating null,
  // so it would pass as 0; "1e-3x" stops at the x; "1e999" sets ERANGE; "inf" and "nan" parse
  // completely and fail only isfinite.
  if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value) || value < 0.0) {
    refuse(option, "'" + text + "' is not a finite number of at least 0");
  }
  return value;
}

// A tolerance of the means rule: 0 would never stop the fit.
double positiveNumber(const std::string& option, const std::string& text) {
  const double value = nonNegativeNumber(option, text);
  if (value == 0.0) refuse(option, "'" + text + "' is not a finite number greater than 0");
  return value;
}

constexpr std::string_view kOptions[] = {"--covariance", "--init",         "--seed",
                                         "--restarts",   "--min-variance", "--select-k",
                                         "--tol",        "--tol-means",    "--max-iterations",
                                         "--reg-covar",  "--select-model", "--start"};

// Shared by the --tol and --tol-means refusals in checkModelOptions, which differ only in the
// option named.
constexpr const char* kShapedRule =
    "needs --covariance spherical, diagonal, tied or full: the shaped model stops when its means "
    "move less than 1e-6 in all";

}  // namespace

int takeModelOption(int argc, char** argv, int index, ModelOptions& options) {
  const std::string argument = argv[index];
  std::string name = argument, value;
  bool inline_value = false;
  if (const auto equals = argument.find('='); equals != std::string::npos) {
    name = argument.substr(0, equals);
    value = argument.substr(equals + 1);
    inline_value = true;
  }
  bool known = false;
  for (std::string_view option : kOptions) known = known || name == option;
  if (!known) return index;
  if (!inline_value) {
    if (index + 1 >= argc) refuse(name, "needs a value");
    value = argv[++index];
  }
  // Steps past the option itself or, after the increment above, past its value: from index 1,
  // "--seed=5" returns 2 and "--seed 5" returns 3.
  ++index;
  for (const std::string& earlier : options.named) {
    if (earlier == name) refuse(name, "given twice");
  }
  options.named.push_back(name);
  // Set together with the push into named, so given being true guarantees that named is not empty;
  // refuseModelOptionsWithModel relies on this when it calls front().
  options.given = true;
  if (name == "--covariance") {
    const auto kind = covarianceNamed(value);
    if (!kind) refuse(name, "unknown model '" + value + "' (shaped, spherical, diagonal, tied or full)");
    options.covariance = *kind;
  } else if (name == "--init") {
    const auto start = startNamed(value);
    // The starts from seed rows alone and the given start are the Python estimator's.
    if (!start || (*start != StartKind::firstRows && *start != StartKind::kmeansPlusPlus &&
                   *start != StartKind::kmeans && *start != StartKind::random)) {
      refuse(name, "unknown start '" + value + "' (first-rows, kmeans++, kmeans or random)");
    }
    // The --start branch holds the mirror of this test, so the pair is refused in either order.
    // Both are needed because each branch writes options.init and the later one would silently
    // win.
    if (!options.startModel.empty()) refuse(name, "not with --start, which gives the start");
    options.init = *start;
  } else if (name == "--seed") {
    options.seed = wholeNumber(name, value, 0, UINT64_MAX);
  } else if (name == "--restarts") {
    options.restarts = wholeNumber(name, value, 1, 1000000);
  } else if (name == "--min-variance") {
    options.minVariance = nonNegativeNumber(name, value);
  } else if (name == "--select-model") {
    std::size_t from = 0;
    for (;;) {
      const std::size_t comma = value.find(',', from);
      const std::string item = value.substr(from, comma == std::string::npos ? std::string::npos
                                                                              : comma - from);
      const auto kind = covarianceNamed(item);
      // The shaped model is a known name but is refused in this list, because its likelihoods
      // cannot be compared with those of the normalised models.
      if (!kind || *kind == CovarianceKind::shaped) {
        refuse(name, "'" + item + "' is not one of spherical, diagonal, tied and full");
      }
      for (CovarianceKind earlier : options.models) {
        // The list is checked against itself only; a second --select-model has already been
        // refused by name. "full,tied,full" fails at its third item.
        if (earlier == *kind) refuse(name, "'" + item + "' is listed twice");
      }
      options.models.push_back(*kind);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  } else if (name == "--reg-covar") {
    options.regCovar = nonNegativeNumber(name, value);
  } else if (name == "--tol") {
    options.tolerance = nonNegativeNumber(name, value);
  } else if (name == "--tol-means") {
    options.meansTolerance = positiveNumber(name, value);
  } else if (name == "--start") {
    if (value.empty()) refuse(name, "needs a model file");
    for (const std::string& earlier : options.named) {
      if (earlier == "--init") refuse(name, "not with --init: --start gives the start");
    }
    options.startModel = value;
    options.init = StartKind::given;
  } else if (name == "--max-iterations") {
    // The lower bound of 1 keeps 0 free to mean "not given", which iterationLimitOf tests; selectK
    // below follows the same convention.
    options.maxIterations = wholeNumber(name, value, 1, UINT64_MAX);
  } else {
    // Reached by elimination for --select-k: a name added to kOptions without its own branch would
    // be read as a component count.
    options.selectK = wholeNumber(name, value, 1, INT32_MAX);
  }
  return index;
}

// Asks the request rather than deciding here, so the choice between the default fit and the policy
// fit has one definition.
bool ModelOptions::usesPolicyFit() const noexcept { return fitRequestOf(*this).usesPolicyFit(); }

FitRequest fitRequestOf(const ModelOptions& options, SumOrder sums, const IterationLimit& limit) {
  FitRequest request;
  request.covariance = options.covariance;
  request.start = options.init;
  request.seed = options.seed;
  for (const std::string& name : options.named) {
    // The value alone cannot tell: "--seed 0" equals the default, yet it still counts as a seed
    // given when the combination is checked.
    request.seedGiven = request.seedGiven || name == "--seed";
  }
  request.restarts = options.restarts;
  request.minVariance = options.minVariance;
  request.regCovar = options.regCovar;
  request.models = options.models;
  request.selectK = options.selectK;
  request.tolerance = options.tolerance;
  request.meansTolerance = options.meansTolerance;
  request.sums = sums;
  request.iterationLimit = limit.iterations;
  request.iterationLimitName = limit.name;
  return request;
}

void useStartModel(FitRequest& request, const ModelOptions& options, const SavedModel& saved) {
  const CovarianceKind kind = covarianceOf(saved);
  bool covarianceGiven = false;
  for (const std::string& name : options.named) covarianceGiven = covarianceGiven || name == "--covariance";
  // Compared before request.covariance is overwritten below, while it still holds the command
  // line's choice. Without an explicit --covariance the default shaped value is no conflict and
  // the file's model simply replaces it.
  if (covarianceGiven && kind != request.covariance) {
    refuse("--start", "the model in " + options.startModel + " is " + covarianceName(kind) +
                          ", not the " + covarianceName(request.covariance) +
                          " model --covariance asks for");
  }
  request.covariance = kind;
  request.givenStart = std::make_shared<const MixtureParameters>(parametersOf(saved));
}

void checkStartModelShape(const FitRequest& request, const ModelOptions& options,
                          std::size_t clusterCount, std::size_t dimension) {
  // Does nothing for a request without a given start, so it can be called for any run. The
  // component count is compared before the dimension, so a start wrong in both is refused for its
  // count.
  if (!request.givenStart) return;
  const MixtureParameters& start = *request.givenStart;
  if (start.componentCount() != clusterCount) {
    refuse("--start", "the model in " + options.startModel + " has " +
                          std::to_string(start.componentCount()) +
                          " components, the run asks for clusterCount " +
                          std::to_string(clusterCount));
  }
  if (start.means.width() != dimension) {
    refuse("--start", "the model in " + options.startModel + " has " +
                          std::to_string(start.means.width()) +
                          " values per row, the training file " + std::to_string(dimension));
  }
}

void checkModelOptions(const ModelOptions& options) {
  // The request is built with the default order of sums and no iteration limit, neither of which
  // is known from the options alone. Each case either returns or calls the [[noreturn]] refuse, so
  // none falls into the next.
  switch (checkFitRequest(fitRequestOf(options))) {
    case FitRefusal::none:
    case FitRefusal::blockedSums: return;  // the run's MIXFIT_SUMS: refused by the run
    case FitRefusal::selectKShaped:
      refuse("--select-k", "needs --covariance spherical, diagonal, tied or full: the shaped "
                           "model's density "
                           "does not integrate to one, so its likelihoods cannot be compared "
                           "across component counts");
    case FitRefusal::modelsWithCovariance:
      refuse("--select-model", "not with --covariance: it chooses the model itself");
    case FitRefusal::regCovarShaped:
      refuse("--reg-covar", "needs --covariance spherical, diagonal, tied or full: the shaped "
                            "model's variances follow its own rule");
    case FitRefusal::restartsWithoutRandom:
      refuse("--restarts", options.init == StartKind::given
                               ? "not with --start: the start it gives is the same every time"
                               : "needs --init kmeans++, kmeans or random: the first-rows start "
                                 "is the same every time");
    case FitRefusal::seedWithoutRandom:
      refuse("--seed", options.init == StartKind::given
                           ? "not with --start: the start it gives draws nothing"
                           : "needs --init kmeans++, kmeans or random, a random start");
    case FitRefusal::givenStartWithSelectK:
      refuse("--select-k", "not with --start: the start it gives has one number of components");
    case FitRefusal::bothTolerances:
      refuse("--tol", "not with --tol-means: each is a stopping rule, and a fit has one");
    case FitRefusal::toleranceShaped: refuse("--tol", kShapedRule);
    case FitRefusal::meansToleranceShaped: refuse("--tol-means", kShapedRule);
    // takeModelOption already refuses such values as it reads them, for this case and for the one
    // on --tol-means; these answer for options filled in some other way.
    case FitRefusal::toleranceNegative:
      refuse("--tol", "is not a finite number of at least 0");
    case FitRefusal::meansToleranceNotPositive:
      refuse("--tol-means", "is not a finite number greater than 0");
  }
}

StoppingRule stoppingRuleOf(const ModelOptions& options) {
  // Calls the overload that takes a FitRequest, not itself.
  return stoppingRuleOf(fitRequestOf(options));
}

IterationLimit iterationLimitOf(const ModelOptions& options, std::size_t fromEnvironment) {
  // The name travels with the number so that a message can say which setting applied: with
  // --max-iterations 50 and 200 from the environment, the result is 50 and "--max-iterations".
  if (options.maxIterations != 0) return {options.maxIterations, "--max-iterations"};
  return {fromEnvironment, "MIXFIT_MAX_ITERATIONS"};
}

int parseModelOptions(int argc, char** argv, ModelOptions& options) {
  int index = 1;
  while (index < argc) {
    // "--" ends the options and is itself skipped, which lets a file name begin like an option:
    // for "--covariance full -- a b 3" the index goes 1, 3, 4 and argv[4] is "a".
    if (std::string_view(argv[index]) == "--") {
      ++index;
      break;
    }
    const int next = takeModelOption(argc, argv, index, options);
    // An unchanged index means the argument is no model option. It is left for the caller, so a
    // misspelt option is not refused here but counts as the first positional argument.
    if (next == index) break;
    index = next;
  }
  checkModelOptions(options);
  return index;
}

void refuseModelOptionsWithModel(const ModelOptions& options, bool scoresWithModel) {
  if (!options.given || !scoresWithModel) return;
  // Only the first option given is named, and --max-iterations gets its own wording because it
  // limits a fit rather than choosing one.
  if (options.named.front() == "--max-iterations") {
    refuse("--model", "not with --max-iterations: --model scores with the model its file holds "
                      "and fits nothing");
  }
  refuse("--model", "not with " + options.named.front() +
                        ": the model options choose a fit, and --model scores with the model "
                        "its file holds");
}

}  // namespace mixfit
