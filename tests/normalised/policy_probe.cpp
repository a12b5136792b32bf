// Runs the policy fit on a training file and prints its starts, fitted parameters, iterations,
// log-likelihoods and BIC as JSON, for the comparisons with other mixture libraries.
//
//   mixfit_policy_probe covariance init seed clusterCount selectK minVariance trainingFile
// covariance: shaped|spherical|diagonal|tied|full; init: first-rows|kmeans++; selectK 0: fit clusterCount
// components only.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <iostream>
#include <string>

#include "io/data_files.hpp"
#include "parallel/processor_count.hpp"
#include "model/covariance_policy.hpp"
#include "model/fit_request.hpp"
#include "model/fit_search.hpp"
#include "model/gaussian_mixture.hpp"
#include "model/mixfit_error.hpp"
#include "model/policy_fit.hpp"
#include "model/start_first_rows.hpp"

namespace {

using namespace mixfit;

// Seventeen significant digits are enough to read back the same double. The comma goes before
// every value but the first, so an empty list prints as [].
void printNumbers(const std::vector<double>& values) {
  std::printf("[");
  for (std::size_t index = 0; index < values.size(); ++index) {
    std::printf("%s%.17g", index == 0 ? "" : ",", values[index]);
  }
  std::printf("]");
}

void printParameters(const MixtureParameters& parameters) {
  // Copies the table as one run of numbers, component after component. A reader needs the printed
  // dimension to cut it: with dimension 3, component 1 starts at index 3.
  std::vector<double> means(parameters.means.data(),
                            parameters.means.data() +
                                parameters.means.rowCount() * parameters.means.width());
  std::printf("{\"means\":");
  printNumbers(means);
  std::printf(",\"variances\":");
  printNumbers(parameters.variances);
  std::printf(",\"weights\":");
  printNumbers(parameters.weights);
  std::printf("}");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: mixfit_policy_probe covariance init seed clusterCount selectK "
                 "minVariance trainingFile\n";
    return 2;
  }
  const std::string covariance = argv[1];
  const CovarianceKind kind = covarianceNamed(covariance).value_or(CovarianceKind::shaped);
  SearchSettings settings;
  settings.start = std::string(argv[2]) == "kmeans++" ? StartKind::kmeansPlusPlus
                                                      : StartKind::firstRows;
  settings.seed = std::strtoull(argv[3], nullptr, 10);
  const std::size_t k = std::strtoul(argv[4], nullptr, 10);
  const std::size_t selectK = std::strtoul(argv[5], nullptr, 10);
  settings.fit.minVariance = std::strtod(argv[6], nullptr);
  try {
    GaussianMixture model;
    const char* timing = std::getenv("MIXFIT_PROBE_TIME");
    ThreadPool pool(timing ? std::strtoul(timing, nullptr, 10) : availableProcessorCount());
    readTrainingFile(model, argv[7], pool);
    const TrainingRows training = model.trainingRows();
    // MIXFIT_PROBE_TIME=T: time 30 iterations (or fewer, to convergence; the start not
    // counted, the policy fit's closing log-likelihood pass counted) on T threads instead,
    // the policy fit against the default fit, and print milliseconds per iteration.
    if (timing) {
      const auto clock = [] { return std::chrono::steady_clock::now(); };
      std::size_t iterations = 0;
      // The start is left out of the time: iterations only.
      MixtureParameters parameters;
      if (covariance == "default") {
        model.initialize(static_cast<std::int32_t>(k));
      } else {
        parameters = firstRowsStart(covariancePolicy(kind), training, k);
      }
      const auto begin = clock();
      const std::clock_t processorBegin = std::clock();
      if (covariance == "default") {
        model.setIterationLimit(30);
        model.setIterationObserver([&](std::size_t iteration, double) { iterations = iteration; });
        try {
          model.train(pool);
          ++iterations;  // the converging iteration, which the observer does not see
        } catch (const MixfitError&) {
        }
      } else {
        PolicyFitSettings fit;
        fit.iterationLimit = 30;
        // MIXFIT_PROBE_REG_COVAR=X: the fit's --reg-covar (a full model of many coordinates
        // may need it to keep its covariances positive definite).
        if (const char* reg = std::getenv("MIXFIT_PROBE_REG_COVAR")) fit.regCovar = std::strtod(reg, nullptr);
        try {
          iterations =
              fitWithPolicy(pool, covariancePolicy(kind), training, parameters, fit).iterations;
        } catch (const MixfitError& error) {
          // Timed to the failure, as if all 30 ran: say so, the figure is not an iteration's.
          std::fprintf(stderr, "the fit ended early: %s\n", error.what());
          iterations = 30;
        }
      }
      const double ms = std::chrono::duration<double, std::milli>(clock() - begin).count();
      // The processor time of all threads too: on a loaded machine it shows the work apart
      // from the waiting.
      const double processorMs =
          1000.0 * static_cast<double>(std::clock() - processorBegin) / CLOCKS_PER_SEC;
      const double count = static_cast<double>(iterations == 0 ? 1 : iterations);
      std::printf("%s %zu iterations %.3f ms/iteration (processor time %.3f ms/iteration)\n",
                  covariance.c_str(), iterations, ms / count, processorMs / count);
      return 0;
    }
    const std::size_t used = training.usedRows;
    const CovariancePolicy& policy = covariancePolicy(kind);
    const SearchResult result =
        selectK == 0 ? fitWithRestarts(pool, policy, training, k, settings)
                     : selectComponentCount(pool, policy, training, selectK, settings);
    std::printf("{\"dimension\":%d,\"usedRows\":%zu,\"best\":%zu,\"attempts\":[", model.dimension,
                used, result.best);
    for (std::size_t index = 0; index < result.attempts.size(); ++index) {
      const FitAttempt& attempt = result.attempts[index];
      std::printf("%s{\"k\":%zu,\"failed\":%s,\"iterations\":%zu,\"logLikelihood\":%.17g,"
                  "\"bic\":%.17g",
                  index == 0 ? "" : ",", attempt.k, attempt.failed ? "true" : "false",
                  attempt.outcome.iterations, attempt.outcome.logLikelihood, attempt.bic);
      if (!attempt.failed) {
        std::printf(",\"start\":");
        printParameters(attempt.start);
        std::printf(",\"fitted\":");
        printParameters(attempt.fitted);
      }
      std::printf("}");
    }
    std::printf("]}\n");
  } catch (const MixfitError& error) {
    std::cerr << "Error: " << error.what() << '\n';
    return error.exitStatus();
  }
  return 0;
}
