#include "app/policy_run.hpp"

#include <cstdio>
#include <iostream>

#include "app/progress.hpp"
#include "app/warnings.hpp"
#include "model/fit_search.hpp"
#include "model/mixfit_error.hpp"
#include "model/policy_fit.hpp"

namespace mixfit {
namespace {

std::string number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

void tellRestarts(const std::string& inputFileName, const SearchResult& result, std::size_t k,
                  std::size_t winner) {
  for (const FitAttempt& attempt : result.attempts) {
    if (attempt.k != k) continue;
    std::cerr << "mixfit: " << inputFileName << ": k " << k << ", restart " << attempt.restart
              << " (seed " << attempt.seed << "): ";
    if (attempt.failed) {
      std::cerr << "failed: " << attempt.failure << '\n';
    } else {
      std::cerr << "log-likelihood " << number(attempt.outcome.logLikelihood) << " after "
                << attempt.outcome.iterations << " iterations\n";
    }
  }
  std::cerr << "mixfit: " << inputFileName << ": k " << k << ": restart "
            << result.attempts[winner].restart << " won (the highest log-likelihood)\n";
}

void tellSelection(const std::string& inputFileName, const SearchResult& result,
                   std::size_t restarts) {
  std::fprintf(stderr, "mixfit: %s: choosing the number of components by BIC\n",
               inputFileName.c_str());
  std::fprintf(stderr, "%6s %20s %20s %11s\n", "k", "log-likelihood", "BIC", "iterations");
  for (std::size_t index = 0; index < result.winners.size(); ++index) {
    const std::size_t k = index + 1;
    if (!result.winners[index]) {
      std::fprintf(stderr, "%6zu   every fit failed\n", k);
      continue;
    }
    const FitAttempt& winner = result.attempts[*result.winners[index]];
    std::fprintf(stderr, "%6zu %20.10g %20.10g %11zu%s\n", k, winner.outcome.logLikelihood,
                 winner.bic, winner.outcome.iterations, *result.winners[index] == result.best ? "  <- lowest BIC" : "");
  }
  if (restarts > 1) {
    for (std::size_t index = 0; index < result.winners.size(); ++index) {
      if (result.winners[index]) tellRestarts(inputFileName, result, index + 1, *result.winners[index]);
    }
  }
  std::fprintf(stderr, "mixfit: %s: chose k = %zu\n", inputFileName.c_str(),
               result.attempts[result.best].k);
}

}  // namespace

int runPolicyFit(GaussianMixture& model, const std::string& inputFileName,
                 const std::string& testFileName, std::int32_t clusterCount,
                 const ModelOptions& options, std::size_t iterationLimit, std::string& stage) {
  const CovariancePolicy& policy = covariancePolicy(options.covariance);
  const long long used = usedRowCount(model.trainRows.rowCount());
  const std::size_t usedRows = used > 0 ? static_cast<std::size_t>(used) : 0;
  SearchSettings settings;
  settings.start = options.init;
  settings.seed = options.seed;
  settings.restarts = options.restarts;
  settings.fit.epsilon = model.epsilon;
  settings.fit.minVariance = options.minVariance;
  settings.fit.iterationLimit = iterationLimit;

  stage = inputFileName + ": out of memory while fitting the mixture";
  SearchResult result;
  try {
    if (options.selectK != 0) {
      const std::size_t largest = options.selectK < static_cast<std::size_t>(clusterCount)
                                      ? options.selectK
                                      : static_cast<std::size_t>(clusterCount);
      result = selectComponentCount(model.threadPool(), policy, model.trainRows, usedRows,
                                    largest, settings);
      tellSelection(inputFileName, result, options.restarts);
    } else {
      result = fitWithRestarts(model.threadPool(), policy, model.trainRows, usedRows,
                               static_cast<std::size_t>(clusterCount), settings);
      if (options.restarts > 1) {
        tellRestarts(inputFileName, result, static_cast<std::size_t>(clusterCount), result.best);
      }
    }
  } catch (const MixfitError& error) {
    throw MixfitError(inputFileName + ": " + error.what(), error.exitStatus());
  }
  FitAttempt& chosen = result.attempts[result.best];
  model.clusterCount = static_cast<std::int32_t>(chosen.k);
  model.means = std::move(chosen.fitted.means);
  model.variances = chosen.fitted.variances;
  model.weights = chosen.fitted.weights;
  MixtureParameters fitted;
  fitted.means.reset(model.means.width());
  for (std::size_t c = 0; c < model.means.rowCount(); ++c) fitted.means.appendRow(model.means[c]);
  fitted.variances = model.variances;
  fitted.weights = model.weights;

  stage = testFileName + ": out of memory while reading it";
  {
    ReadProgress reading(testFileName);
    model.readTestFile(testFileName);
  }
  const int status = model.testRows.empty() ? kExitDataError : kExitSuccess;
  if (model.testRows.empty()) {
    explainUnreadable(testFileName);
  } else {
    warnAboutTestLayout(testFileName, model.dimension, model.testLines);
  }
  stage = testFileName + ".out: out of memory while scoring and writing it";
  const long long usedTest = usedRowCount(model.testRows.rowCount());
  posteriorPass(model.threadPool(), policy, model.testRows,
                usedTest > 0 ? static_cast<std::size_t>(usedTest) : 0, fitted,
                model.testPosteriors);
  model.writeResults(testFileName);
  return status;
}

}  // namespace mixfit
