#include "app/policy_run.hpp"

#include <cstdio>
#include <iostream>
#include <optional>

#include "app/progress.hpp"
#include "app/warnings.hpp"
#include "model/fit_search.hpp"
#include "model/mixfit_error.hpp"
#include "model/policy_fit.hpp"
#include "model/counted.hpp"

namespace mixfit {
namespace {

std::string number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

// What may mend a failed fit, after its reason: a floor for a collapse, a larger one when the
// floor given did not hold it.
std::string adviceFor(const std::string& failure, double minVariance) {
  if (failure.find("collapsed") == std::string::npos &&
      failure.find("lost every row") == std::string::npos &&
      failure.find("starting variance") == std::string::npos) {
    return failure;
  }
  return failure + (minVariance > 0.0
                        ? "; a larger --min-variance may keep it from collapsing"
                        : "; a floor on the variances keeps it from collapsing: --min-variance X, "
                          "X a small share of the data's variance (1e-6 of it, say)");
}

// What the warnings after a fit of the model options suggest, by its start.
const char* remediesFor(const ModelOptions& options) {
  return options.init == StartKind::kmeansPlusPlus
             ? "try more starts (--restarts 10), or ask for fewer components (--select-k "
               "chooses the number)"
             : "start from spread-out rows (--init kmeans++, with --restarts 10), or ask for "
               "fewer components (--select-k chooses the number)";
}

void tellRestarts(const std::string& inputFileName, const SearchResult& result, std::size_t k,
                  std::size_t winner, double minVariance) {
  for (const FitAttempt& attempt : result.attempts) {
    if (attempt.k != k) continue;
    std::cerr << "mixfit: " << inputFileName << ": k " << k << ", restart " << attempt.restart
              << " (seed " << attempt.seed << "): ";
    if (attempt.failed) {
      std::cerr << "failed: " << adviceFor(attempt.failure, minVariance) << '\n';
    } else {
      std::cerr << "log-likelihood " << number(attempt.outcome.logLikelihood) << " after "
                << counted(attempt.outcome.iterations, "iteration", "iterations")
                << (attempt.outcome.converged ? "" : ", not converged (the iteration limit)")
                << '\n';
    }
  }
  std::cerr << "mixfit: " << inputFileName << ": k " << k << ": restart "
            << result.attempts[winner].restart << " won (the highest log-likelihood)\n";
}

// The reason the first fit of k failed.
const std::string& firstFailure(const SearchResult& result, std::size_t k) {
  for (const FitAttempt& attempt : result.attempts) {
    if (attempt.k == k && attempt.failed) return attempt.failure;
  }
  static const std::string none;
  return none;
}

void tellSelection(const std::string& inputFileName, const SearchResult& result,
                   std::size_t restarts, double minVariance) {
  std::fprintf(stderr, "mixfit: %s: choosing the number of components by BIC\n",
               inputFileName.c_str());
  std::fprintf(stderr, "%6s %20s %20s %11s\n", "k", "log-likelihood", "BIC", "iterations");
  for (std::size_t index = 0; index < result.winners.size(); ++index) {
    const std::size_t k = index + 1;
    if (!result.winners[index]) {
      std::fprintf(stderr, "%6zu   every fit failed: %s\n", k,
                   adviceFor(firstFailure(result, k), minVariance).c_str());
      continue;
    }
    const FitAttempt& winner = result.attempts[*result.winners[index]];
    std::fprintf(stderr, "%6zu %20.10g %20.10g %11zu%s%s\n", k, winner.outcome.logLikelihood,
                 winner.bic, winner.outcome.iterations,
                 winner.outcome.converged ? "" : " not converged (the iteration limit)",
                 *result.winners[index] == result.best ? "  <- lowest BIC" : "");
  }
  if (restarts > 1) {
    for (std::size_t index = 0; index < result.winners.size(); ++index) {
      if (result.winners[index]) {
        tellRestarts(inputFileName, result, index + 1, *result.winners[index], minVariance);
      }
    }
  }
  std::fprintf(stderr, "mixfit: %s: chose k = %zu\n", inputFileName.c_str(),
               result.attempts[result.best].k);
}

}  // namespace

void fitByPolicy(ThreadPool& pool, GaussianMixture& model, const TrainingRows& training,
                 SumCarrier& carrier, const std::string& inputFileName, std::int32_t clusterCount,
                 const ModelOptions& options, const IterationLimit& limit, bool speaks,
                 SavedModel* record) {
  const CovariancePolicy& policy = covariancePolicy(options.covariance);
  SearchSettings settings;
  settings.start = options.init;
  settings.seed = options.seed;
  settings.restarts = options.restarts;
  settings.fit.stopping = stoppingRuleOf(options);
  settings.fit.minVariance = options.minVariance;
  settings.fit.iterationLimit = limit.iterations;
  settings.fit.iterationLimitName = limit.name;
  // Among several fits, one that the limit ends is still compared with the others.
  settings.fit.limitEndsTheFit = options.selectK != 0 || options.restarts > 1;

  // Only the process that speaks shows progress and warnings; every process runs the same fits.
  const bool several = options.selectK != 0 || options.restarts > 1;
  std::optional<SearchProgress> progress;
  if (speaks) {
    const bool byLikelihood = settings.fit.stopping.kind == StoppingKind::likelihoodChange;
    progress.emplace(inputFileName, settings.fit.stopping.value, byLikelihood, several);
    settings.beforeAttempt = [&](std::size_t k, std::size_t restart, std::uint64_t) {
      progress->startFit(k, restart);
    };
    settings.fit.afterIteration = [&](std::size_t iteration, double change) {
      progress->observe(iteration, change);
    };
  }
  const std::size_t largest = options.selectK < static_cast<std::size_t>(clusterCount)
                                  ? options.selectK
                                  : static_cast<std::size_t>(clusterCount);
  SearchResult result;
  try {
    if (options.selectK != 0) {
      result = selectComponentCount(pool, policy, training, largest, settings, carrier);
    } else {
      result = fitWithRestarts(pool, policy, training, static_cast<std::size_t>(clusterCount),
                               settings, carrier);
    }
  } catch (const MixfitError& error) {
    if (progress) progress->end();
    throw MixfitError(inputFileName + ": " + adviceFor(error.what(), options.minVariance),
                      error.exitStatus());
  }
  FitAttempt& chosen = result.attempts[result.best];
  if (progress) {
    progress->end();
    if (options.selectK != 0) {
      tellSelection(inputFileName, result, options.restarts, options.minVariance);
    } else if (options.restarts > 1) {
      tellRestarts(inputFileName, result, static_cast<std::size_t>(clusterCount), result.best,
                   options.minVariance);
    }
    progress->summarize(several ? "the chosen fit (k " + std::to_string(chosen.k) + ", restart " +
                                      std::to_string(chosen.restart) + ")"
                                : std::string("the fit"),
                        chosen.outcome.iterations, chosen.fitted.means, chosen.fitted.variances,
                        chosen.fitted.weights);
    const std::size_t perComponent =
        chosen.k == 0 ? 1 : chosen.fitted.variances.size() / chosen.k;
    warnAboutEqualComponents(
        inputFileName,
        FittedComponents{chosen.fitted.means, chosen.fitted.variances, perComponent},
        StartingMeans(chosen.start.means), remediesFor(options));
    warnAboutSmallComponents(inputFileName, chosen.fitted.weights, training.fileRows,
                             remediesFor(options));
    if (!chosen.outcome.converged) {
      warnAboutUnconvergedChoice(inputFileName, chosen.outcome.iterations,
                                 settings.fit.iterationLimitName);
    }
    if (options.selectK != 0 && chosen.k == largest && largest > 1) {
      warnAboutLargestK(inputFileName, largest, options.selectK, clusterCount);
    }
  }
  if (record) {
    record->policyFit = true;
    record->covariance = covarianceName(options.covariance);
    record->init = options.init == StartKind::kmeansPlusPlus ? "kmeans++" : "first-rows";
    record->seed = options.seed;
    record->restarts = options.restarts;
    record->minVariance = options.minVariance;
    record->logLikelihood = chosen.outcome.logLikelihood;
    recordStoppingRule(*record, settings.fit.stopping, chosen.outcome.lowerBound);
    record->iterations = chosen.outcome.iterations;
    record->startWeights = chosen.start.weights;
    record->startVariances = chosen.start.variances;
    record->startMeans.clear();
    for (std::size_t c = 0; c < chosen.start.means.rowCount(); ++c) {
      const DataRow mean = chosen.start.means[c];
      record->startMeans.insert(record->startMeans.end(), mean.begin(), mean.end());
    }
    record->selection.clear();
    if (options.selectK != 0) {
      for (std::size_t index = 0; index < result.winners.size(); ++index) {
        if (!result.winners[index]) continue;
        const FitAttempt& winner = result.attempts[*result.winners[index]];
        record->selection.push_back({index + 1, winner.outcome.logLikelihood, winner.bic,
                                     winner.outcome.iterations});
      }
    }
  }
  model.dimension = static_cast<std::int32_t>(training.rows.width());
  model.clusterCount = static_cast<std::int32_t>(chosen.k);
  model.means = std::move(chosen.fitted.means);
  model.variances = std::move(chosen.fitted.variances);
  model.weights = std::move(chosen.fitted.weights);
}

CovarianceKind covarianceNamed(const std::string& name) {
  if (name == "spherical") return CovarianceKind::spherical;
  if (name == "diagonal") return CovarianceKind::diagonal;
  return CovarianceKind::shaped;
}

std::string covarianceName(CovarianceKind kind) {
  switch (kind) {
    case CovarianceKind::spherical: return "spherical";
    case CovarianceKind::diagonal: return "diagonal";
    default: return "shaped";
  }
}

void scoreByPolicy(ThreadPool& pool, GaussianMixture& model, const ModelOptions& options) {
  MixtureParameters fitted;
  fitted.means.reset(model.means.width());
  for (std::size_t c = 0; c < model.means.rowCount(); ++c) fitted.means.appendRow(model.means[c]);
  fitted.variances = model.variances;
  fitted.weights = model.weights;
  const long long usedTest = usedRowCount(model.testRows.rowCount());
  posteriorPass(pool, covariancePolicy(options.covariance), model.testRows,
                usedTest > 0 ? static_cast<std::size_t>(usedTest) : 0, fitted,
                model.testPosteriors);
}

}  // namespace mixfit
