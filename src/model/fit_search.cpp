#include "model/fit_search.hpp"

#include <cmath>
#include <optional>

#include "model/mixfit_error.hpp"
#include "model/portable_exp_log.hpp"
#include "model/start_first_rows.hpp"
#include "model/start_kmeanspp.hpp"

namespace mixfit {
namespace {

// Copies of the parameters (RowTable is move-only).
MixtureParameters copyOf(const MixtureParameters& parameters) {
  MixtureParameters copy;
  copy.means.reset(parameters.means.width());
  for (std::size_t c = 0; c < parameters.means.rowCount(); ++c) {
    copy.means.appendRow(parameters.means[c]);
  }
  copy.variances = parameters.variances;
  copy.weights = parameters.weights;
  return copy;
}

// Runs the restarts of k into `result`; returns the index of the winner, or none when all failed
// (then `firstError` holds the first restart's error).
std::optional<std::size_t> runRestarts(ThreadPool& pool, const CovariancePolicy& policy,
                                       const TrainingRows& training, std::size_t k,
                                       const SearchSettings& settings, SearchResult& result,
                                       std::optional<MixfitError>& firstError,
                                       SumCarrier& carrier) {
  std::optional<std::size_t> best;
  const std::size_t restarts = settings.restarts == 0 ? 1 : settings.restarts;
  for (std::size_t r = 0; r < restarts; ++r) {
    FitAttempt attempt;
    attempt.k = k;
    attempt.restart = r;
    attempt.seed = settings.seed + static_cast<std::uint64_t>(r);
    if (settings.beforeAttempt) settings.beforeAttempt(k, r, attempt.seed);
    try {
      attempt.start = settings.start == StartKind::kmeansPlusPlus
                          ? kmeansPlusPlusStart(pool, policy, training, k, attempt.seed,
                                                settings.fit.minVariance, carrier,
                                                settings.fit.regCovar)
                          : firstRowsStart(policy, training, k, carrier);
      // A start from the data is regularised as every M-step is (the first-rows start is not
      // floored, as before).
      if (settings.start != StartKind::kmeansPlusPlus && settings.fit.regCovar != 0.0) {
        adjustVariances(policy, training.rows.width(), settings.fit.regCovar, 0.0,
                        attempt.start.variances);
      }
      attempt.fitted = copyOf(attempt.start);
      attempt.outcome = fitWithPolicy(pool, policy, training, attempt.fitted, settings.fit,
                                      carrier);
      attempt.bic = bayesianInformationCriterion(
          attempt.outcome.logLikelihood, policy.freeParameters(k, training.rows.width()),
          training.fileRows);
    } catch (const MixfitError& error) {
      attempt.failed = true;
      attempt.failure = error.what();
      if (!firstError) firstError.emplace(error);
    }
    result.attempts.push_back(std::move(attempt));
    const std::size_t index = result.attempts.size() - 1;
    const FitAttempt& added = result.attempts[index];
    // Strictly higher: ties keep the lower restart. A not-a-number likelihood never wins.
    if (!added.failed && (!best || added.outcome.logLikelihood >
                                       result.attempts[*best].outcome.logLikelihood)) {
      if (!std::isnan(added.outcome.logLikelihood) || !best) best = index;
    }
  }
  return best;
}

}  // namespace

double bayesianInformationCriterion(double logLikelihood, double freeParameters,
                                    std::size_t usedRows) {
  return -2.0 * logLikelihood + freeParameters * portableLog(static_cast<double>(usedRows));
}

SearchResult fitWithRestarts(ThreadPool& pool, const CovariancePolicy& policy,
                             const TrainingRows& training, std::size_t k,
                             const SearchSettings& settings, SumCarrier& carrier) {
  SearchResult result;
  std::optional<MixfitError> firstError;
  const auto best = runRestarts(pool, policy, training, k, settings, result, firstError, carrier);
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
    result.winners.push_back(winner);
    if (!winner) continue;
    // Strictly lower: ties keep the lower k.
    if (!best || result.attempts[*winner].bic < result.attempts[*best].bic) best = winner;
  }
  if (!best) throw *firstError;
  result.best = *best;
  return result;
}

}  // namespace mixfit
