/*
 * Runs the fits that a FitRequest asks for, reports them on standard error and moves the chosen
 * parameters into the model. fitByPolicy hooks a SearchProgress into runFitRequest, then prints
 * the table of models, the table of component counts or the list of restarts, and finishes with
 * the summary and the warnings. These reports read the result's parameters, so they come before
 * the move that takes them away. scoreByPolicy works on what that move left in the model, so it
 * must run after it, with the covariance kind of the chosen fit.
 */
#include "app/policy_run.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>

#include "app/progress.hpp"
#include "app/warnings.hpp"
#include "model/fit_request.hpp"
#include "model/fit_search.hpp"
#include "model/mixfit_error.hpp"
#include "model/policy_fit.hpp"
#include "model/counted.hpp"

namespace mixfit {
namespace {

// Ten significant digits, as in the %.10g columns of the tables: -1234.56789123 gives
// -1234.567891. The longest such text is well under the 40 bytes of the buffer.
std::string number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

// What may mend a failed fit, after its reason: a floor for a collapse, a larger one when the
// floor given did not hold it.
std::string adviceFor(const std::string& failure, double minVariance) {
  // A covariance without a Cholesky factor names its own remedy (--reg-covar).
  if (failure.find("--reg-covar") != std::string::npos) return failure;
  // The kind of failure is known only from its wording, so these phrases have to stay in step with
  // the messages of the fits. A failure with none of them passes through unchanged.
  if (failure.find("collapsed") == std::string::npos &&
      failure.find("lost every row") == std::string::npos &&
      failure.find("starting variance") == std::string::npos) {
    return failure;
  }
  // A minVariance of 0 means that no floor was set, so the advice explains the option; above 0 it
  // suggests raising the floor.
  return failure + (minVariance > 0.0
                        ? "; a larger --min-variance may keep it from collapsing"
                        : "; a floor on the variances keeps it from collapsing: --min-variance X, "
                          "X a small share of the data's variance (1e-6 of it, say)");
}

// What the warnings after a fit of the model options suggest, by its start.
const char* remediesFor(const FitRequest& request) { return remediesForStart(request.start); }

// winner is an index into result.attempts, not a restart number; the attempt stored there supplies
// the number that is printed.
void tellRestarts(const std::string& inputFileName, const SearchResult& result, std::size_t k,
                  std::size_t winner, double minVariance) {
  for (const FitAttempt& attempt : result.attempts) {
    // The list can mix the fits of several k, as it does when the count is being chosen.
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
  // The function returns a reference, so the empty answer needs storage that outlives the call.
  static const std::string none;
  return none;
}

// winners has one entry per component count, entry 0 for k = 1. An entry holds the index of that
// count's best attempt, or nothing when all its fits failed. best is an index into the same
// attempts, so at least one fit must have succeeded before this is called.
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
    // Both sides of the last test are attempt indexes, so the mark lands on one row even when two
    // counts have equal BIC.
    std::fprintf(stderr, "%6zu %20.10g %20.10g %11zu%s%s\n", k, winner.outcome.logLikelihood,
                 winner.bic, winner.outcome.iterations,
                 winner.outcome.converged ? "" : " not converged (the iteration limit)",
                 *result.winners[index] == result.best ? "  <- lowest BIC" : "");
  }
  // With a single restart the winner is the only fit of its k, and its table row is enough.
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

// The variances of each component, as the reports show them: the model's own, or the diagonal
// of each covariance matrix.
std::vector<double> variancesOf(CovarianceKind covariance, const MixtureParameters& parameters) {
  if (covariance != CovarianceKind::full && covariance != CovarianceKind::tied) {
    return parameters.variances;
  }
  const std::size_t d = parameters.means.width();
  std::vector<double> diagonals;
  for (std::size_t c = 0; c < parameters.weights.size(); ++c) {
    // The matrices lie one after another, d by d each, and the tied model is read the same way.
    // With d = 3, component 1 starts at 9 and its diagonal is at 9, 13 and 17.
    for (std::size_t i = 0; i < d; ++i) diagonals.push_back(parameters.variances[c * d * d + i * d + i]);
  }
  return diagonals;
}

// The choice of models: one row per k, one column per model, each cell the BIC of that model's
// winning fit of k ("failed" or "-" for none), the lowest marked.
void tellModelChoice(const std::string& inputFileName, const FitResult& result) {
  std::fprintf(stderr, "mixfit: %s: choosing the model by BIC\n", inputFileName.c_str());
  // The models need not have fits for the same counts, so the rows run to the largest k found in
  // any of them. With no fits at all it stays 0 and no row is printed.
  std::size_t largest = 0;
  for (const ModelChoiceFit& line : result.models) {
    for (const ComponentCountFit& fit : line.fits) largest = std::max(largest, fit.k);
  }
  std::fprintf(stderr, "%6s", "k");
  for (const ModelChoiceFit& line : result.models) {
    std::fprintf(stderr, " %20s", covarianceName(line.covariance));
  }
  std::fputc('\n', stderr);
  for (std::size_t k = 1; k <= largest; ++k) {
    bool any = false;
    for (const ModelChoiceFit& line : result.models) {
      for (const ComponentCountFit& fit : line.fits) any = any || fit.k == k;
    }
    if (!any) continue;
    std::fprintf(stderr, "%6zu", k);
    for (const ModelChoiceFit& line : result.models) {
      // Without a fit of this k the cell says failed when the model has a failure text, and - when
      // only this count is lacking.
      std::string cell = line.failure.empty() ? "-" : "failed";
      for (const ComponentCountFit& fit : line.fits) {
        if (fit.k != k) continue;
        char text[40];
        // The mark needs both the chosen covariance and the chosen k, since either alone would
        // match a whole column or row.
        std::snprintf(text, sizeof text, "%.10g%s", fit.bic,
                      line.covariance == result.covariance && k == result.k ? " <-" : "");
        cell = text;
      }
      std::fprintf(stderr, " %20s", cell.c_str());
    }
    std::fputc('\n', stderr);
  }
  for (const ModelChoiceFit& line : result.models) {
    if (!line.failure.empty()) {
      std::fprintf(stderr, "mixfit: %s: %s: every fit failed: %s\n", inputFileName.c_str(),
                   covarianceName(line.covariance), line.failure.c_str());
    }
  }
  std::fprintf(stderr, "mixfit: %s: chose %s with k = %zu (the lowest BIC)\n",
               inputFileName.c_str(), covarianceName(result.covariance), result.k);
}

}  // namespace

FitResult fitByPolicy(ThreadPool& pool, GaussianMixture& model, const TrainingRows& training,
                      SumCarrier& carrier, const std::string& inputFileName,
                      std::int32_t clusterCount, const FitRequest& request, bool speaks) {
  // Only the process that speaks shows progress and warnings; every process runs the same fits.
  const bool several = request.comparesFits();
  const StoppingRule stopping = stoppingRuleOf(request);
  // Stays empty in a process that does not speak, which then runs with empty hooks and skips the
  // reports below. If an exception other than MixfitError passes through, its destructor still
  // clears the live line.
  std::optional<SearchProgress> progress;
  FitHooks hooks;
  if (speaks) {
    const bool byLikelihood = stopping.kind == StoppingKind::likelihoodChange;
    progress.emplace(inputFileName, stopping.value, byLikelihood, several);
    hooks.beforeAttempt = [&](std::size_t k, std::size_t restart, std::uint64_t) {
      progress->startFit(k, restart);
    };
    hooks.afterIteration = [&](std::size_t iteration, double change) {
      progress->observe(iteration, change);
    };
  }
  FitResult result;
  try {
    result = runFitRequest(pool, training, static_cast<std::size_t>(clusterCount), request,
                           carrier, hooks);
  } catch (const MixfitError& error) {
    // The live line is cleared before the error leaves, so that a message printed for it does not
    // land behind the progress text.
    if (progress) progress->end();
    throw MixfitError(inputFileName + ": " + adviceFor(error.what(), request.minVariance),
                      error.exitStatus());
  }
  if (progress) {
    progress->end();
    // The comparison of models is tested first because its table has a row for each k as well, and
    // so covers both choices.
    if (!request.models.empty()) {
      tellModelChoice(inputFileName, result);
    } else if (request.selectK != 0) {
      tellSelection(inputFileName, result.search, request.restarts, request.minVariance);
    } else if (request.restarts > 1) {
      tellRestarts(inputFileName, result.search, static_cast<std::size_t>(clusterCount),
                   result.search.best, request.minVariance);
    }
    // For the full and tied models, the variances of each component: its matrix's diagonal.
    const std::vector<double> variances = variancesOf(result.covariance, result.parameters);
    progress->summarize(several ? "the chosen fit (k " + std::to_string(result.k) + ", restart " +
                                      std::to_string(result.restart) + ")"
                                : std::string("the fit"),
                        result.iterations, result.parameters.means, variances,
                        result.parameters.weights);
    // Number of variances per component: 6 values for k = 2 give 3, and 2 values give 1. The test
    // for 0 only avoids a division by zero.
    const std::size_t perComponent = result.k == 0 ? 1 : variances.size() / result.k;
    warnAboutEqualComponents(
        inputFileName,
        FittedComponents{result.parameters.means, variances, perComponent},
        StartingMeans(result.start.means), remediesFor(request));
    warnAboutSmallComponents(inputFileName, result.parameters.weights, training.fileRows,
                             remediesFor(request));
    if (!result.converged) {
      warnAboutUnconvergedChoice(inputFileName, result.iterations, request.iterationLimitName);
    }
    // When the largest count tried wins, a still larger one might have a lower BIC. With largestK
    // 1 there was nothing to choose from.
    if (request.selectK != 0 && result.k == result.largestK && result.largestK > 1) {
      warnAboutLargestK(inputFileName, result.largestK, request.selectK, clusterCount);
    }
  }
  // From here on a silent process does the same as the speaking one. The parameters are moved, not
  // copied, so any report that reads them has to stay above these lines.
  model.dimension = static_cast<std::int32_t>(training.rows.width());
  model.clusterCount = static_cast<std::int32_t>(result.k);
  model.means = std::move(result.parameters.means);
  model.variances = std::move(result.parameters.variances);
  model.weights = std::move(result.parameters.weights);
  return result;
}

void scoreByPolicy(ThreadPool& pool, GaussianMixture& model, CovarianceKind covariance) {
  MixtureParameters fitted;
  // The parameters are copied, so the model still holds them after scoring. The width is set
  // before the first row is appended.
  fitted.means.reset(model.means.width());
  for (std::size_t c = 0; c < model.means.rowCount(); ++c) fitted.means.appendRow(model.means[c]);
  fitted.variances = model.variances;
  fitted.weights = model.weights;
  // The count is signed; anything below 1 becomes 0 before the cast, where a negative value would
  // wrap to a huge size.
  const long long usedTest = usedRowCount(model.testRows.rowCount());
  posteriorPass(pool, covariancePolicy(covariance), model.testRows,
                usedTest > 0 ? static_cast<std::size_t>(usedTest) : 0, fitted,
                model.testPosteriors);
}

}  // namespace mixfit
