/*
 * Runs the fits that a request calls for and picks the winner. runRestarts does the work for one
 * k: it builds a start, fits a copy of it, scores it and appends the attempt, failed or not, to
 * the shared result. fitWithRestarts calls it once, while selectComponentCount calls it for each k
 * and compares the winners by BIC. Winners are kept as indices into the attempts, because the
 * vector may move its elements as it grows. A failed fit does not stop the search; the first error
 * is thrown only when no attempt succeeded.
 */
#include "model/fit_search.hpp"

#include <cmath>
#include <optional>

#include "model/mixfit_error.hpp"
#include "model/portable_exp_log.hpp"
#include "model/start_first_rows.hpp"
#include "model/start_kmeans.hpp"
#include "model/start_kmeanspp.hpp"
#include "model/start_random.hpp"
#include "model/start_responsibilities.hpp"

namespace mixfit {
namespace {

// Copies of the parameters (RowTable is move-only).
MixtureParameters copyOf(const MixtureParameters& parameters) {
  // The width is set before the rows are appended, so each row has a width to match.
  MixtureParameters copy;
  copy.means.reset(parameters.means.width());
  for (std::size_t c = 0; c < parameters.means.rowCount(); ++c) {
    copy.means.appendRow(parameters.means[c]);
  }
  copy.variances = parameters.variances;
  copy.weights = parameters.weights;
  return copy;
}

// Each start from the data returns from its own case; only a given start leaves the switch, to be
// checked against k and the row width first.
MixtureParameters startOf(ThreadPool& pool, const CovariancePolicy& policy,
                          const TrainingRows& training, std::size_t k, std::uint64_t seed,
                          const SearchSettings& settings, SumCarrier& carrier) {
  const double floor = settings.fit.minVariance;
  // A start from the data is regularised as every M-step is: the regularisation, then the floor,
  // in the M-step of the starts that end with one. The first-rows start is regularised but not
  // floored, as before; a given start is used as it is.
  const double reg = settings.fit.regCovar;
  const bool epsilon = settings.fit.componentTotalEpsilon;
  switch (settings.start) {
    case StartKind::firstRows: {
      MixtureParameters start = firstRowsStart(policy, training, k, carrier);
      // The 0.0 is the floor argument, so a minimum variance in the settings does not reach this
      // start.
      if (reg != 0.0) adjustVariances(policy, training.rows.width(), reg, 0.0, start.variances);
      return start;
    }
    case StartKind::kmeansPlusPlus:
      return kmeansPlusPlusStart(pool, policy, training, k, seed, floor, carrier, reg);
    case StartKind::kmeans:
      return kmeansStart(pool, policy, training, k, seed, floor, carrier, reg, epsilon);
    case StartKind::random:
      return randomResponsibilitiesStart(pool, policy, training, k, seed, floor, carrier, reg,
                                         epsilon);
    case StartKind::kmeansPlusPlusRows:
      return seedRowsStart(pool, policy, training,
                           kmeansPlusPlusCentres(pool, training, k, seed, carrier), floor,
                           "k-means++", carrier, reg);
    case StartKind::randomRows:
      return seedRowsStart(pool, policy, training, randomRowNumbers(training.fileRows, k, seed),
                           floor, "random rows", carrier, reg);
    case StartKind::given: break;
  }
  // Guards against a null start too. A start of 3 components with k = 4 ends here, and runRestarts
  // records the error as a failed attempt.
  if (!settings.given || settings.given->componentCount() != k ||
      settings.given->means.width() != training.rows.width()) {
    throw MixfitError("the fit failed at the start: the given start does not have " +
                          std::to_string(k) + " components of " +
                          std::to_string(training.rows.width()) + " values",
                      kExitUsageError);
  }
  // Copied because the settings share one start among all attempts, and each attempt owns and may
  // give away its own.
  return copyOf(*settings.given);
}

// Runs the restarts of k into `result`; returns the index of the winner, or none when all failed
// (then `firstError` holds the first restart's error).
std::optional<std::size_t> runRestarts(ThreadPool& pool, const CovariancePolicy& policy,
                                       const TrainingRows& training, std::size_t k,
                                       const SearchSettings& settings, SearchResult& result,
                                       std::optional<MixfitError>& firstError,
                                       SumCarrier& carrier) {
  std::optional<std::size_t> best;
  // A count of 0 still runs one fit, so that no winner always comes with a first error to throw.
  const std::size_t restarts = settings.restarts == 0 ? 1 : settings.restarts;
  for (std::size_t r = 0; r < restarts; ++r) {
    FitAttempt attempt;
    attempt.k = k;
    attempt.restart = r;
    // Seed 7 with three restarts gives 7, 8 and 9, the same for each k; the unsigned sum wraps
    // round at the top of its range.
    attempt.seed = settings.seed + static_cast<std::uint64_t>(r);
    // Outside the try block, so an exception from the hook ends the search instead of marking the
    // attempt as failed.
    if (settings.beforeAttempt) settings.beforeAttempt(k, r, attempt.seed);
    try {
      attempt.start = startOf(pool, policy, training, k, attempt.seed, settings, carrier);
      // The fit changes its parameters in place, so the start is kept apart for the report.
      attempt.fitted = copyOf(attempt.start);
      if (settings.startOnly) {
        checkStartingParameters(policy, attempt.fitted);
        RowTable responsibilities;
        // Run only for the log-likelihood, which the BIC below needs; the responsibilities are
        // discarded.
        posteriorPass(pool, policy, training.rows, training.usedRows, attempt.fitted,
                      responsibilities, &attempt.outcome.logLikelihood, carrier);
        attempt.outcome.converged = false;
      } else {
        attempt.outcome = fitWithPolicy(pool, policy, training, attempt.fitted, settings.fit,
                                        carrier);
      }
      // Uses the weighted count of the training rows, not the number of stored rows.
      attempt.bic = bayesianInformationCriterion(
          attempt.outcome.logLikelihood, policy.freeParameters(k, training.rows.width()),
          training.weightedCount());
    } catch (const MixfitError& error) {
      attempt.failed = true;
      attempt.failure = error.what();
      if (!firstError) firstError.emplace(error);
    }
    result.attempts.push_back(std::move(attempt));
    const std::size_t index = result.attempts.size() - 1;
    // Taken after the push, since growth would leave an earlier reference dangling. With several k
    // the index counts on from the attempts of the smaller ones.
    const FitAttempt& added = result.attempts[index];
    // Strictly higher: ties keep the lower restart. A not-a-number likelihood never wins.
    const auto score = [&](const FitAttempt& tried) {
      return settings.restartsByLowerBound ? tried.outcome.lowerBound
                                           : tried.outcome.logLikelihood;
    };
    // Log-likelihoods of -120, -115 and -115 make the second attempt the winner. The failed flag
    // is tested first because such an attempt has no finished outcome to score.
    if (!added.failed && (!best || score(added) > score(result.attempts[*best]))) {
      if (!std::isnan(score(added)) || !best) best = index;
    }
  }
  return best;
}

}  // namespace

// Lower is better. A log-likelihood of -100 with 5 free parameters and 200 rows gives 200 + 5 *
// 5.298, about 226.5. The row count has to be above 0 for the logarithm.
double bayesianInformationCriterion(double logLikelihood, double freeParameters, double rowCount) {
  return -2.0 * logLikelihood + freeParameters * portableLog(rowCount);
}

SearchResult fitWithRestarts(ThreadPool& pool, const CovariancePolicy& policy,
                             const TrainingRows& training, std::size_t k,
                             const SearchSettings& settings, SumCarrier& carrier) {
  SearchResult result;
  std::optional<MixfitError> firstError;
  const auto best = runRestarts(pool, policy, training, k, settings, result, firstError, carrier);
  // A single entry here, whatever k is, unlike the one entry per k of selectComponentCount.
  result.winners.push_back(best);
  if (!best) throw *firstError;
  result.best = *best;
  return result;
}

SearchResult selectComponentCount(ThreadPool& pool, const CovariancePolicy& policy,
                                  const TrainingRows& training, std::size_t largestK,
                                  const SearchSettings& settings, SumCarrier& carrier) {
  SearchResult result;
  std::optional<MixfitError> firstError;
  std::optional<std::size_t> best;
  for (std::size_t k = 1; k <= largestK; ++k) {
    const auto winner = runRestarts(pool, policy, training, k, settings, result, firstError, carrier);
    // Pushed even when empty, so that the entry for k stays at index k - 1, which runFitRequest
    // relies on.
    result.winners.push_back(winner);
    if (!winner) continue;
    // Strictly lower: ties keep the lower k.
    if (!best || result.attempts[*winner].bic < result.attempts[*best].bic) best = winner;
  }
  // With largestK at least 1, no best means that all fits of all k failed; the error is then the
  // one from the smallest k's first restart.
  if (!best) throw *firstError;
  result.best = *best;
  return result;
}

}  // namespace mixfit
