#pragma once
// Restarts and the choice of the number of components, over the policy fit.
//
// Restarts: restart r = 0 .. R - 1 starts k-means++ from the seed N + r (modulo 2^64); the fit
// with the highest log-likelihood wins, the lowest restart on ties. A restart whose fit fails is
// recorded and left out; when every restart fails, the first one's error is thrown.
// Choice of k: k = 1 .. K, each fitted as above (the same seeds for every k); the fit with the
// lowest BIC = -2 log L + p ln N wins (p the policy's free parameters, N the used rows of the
// file), the
// lowest k on ties. A k whose every restart fails is recorded and left out.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/covariance_policy.hpp"
#include "model/policy_fit.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

// The starts (start_first_rows.hpp, start_kmeanspp.hpp, start_kmeans.hpp, start_random.hpp):
// kmeansPlusPlusRows and randomRows give responsibility 1 to the k seed rows alone
// (start_responsibilities.hpp), the Python estimator's "k-means++" and "random_from_data";
// given starts from parameters the caller gives (a warm start).
enum class StartKind { firstRows, kmeansPlusPlus, kmeans, random, kmeansPlusPlusRows, randomRows, given };

// Whether the start draws from RandomStream(seed), so that a seed and restarts mean something.
constexpr bool isRandomStart(StartKind start) noexcept {
  return start != StartKind::firstRows && start != StartKind::given;
}

struct SearchSettings {
  StartKind start = StartKind::firstRows;
  std::uint64_t seed = 0;
  std::size_t restarts = 1;
  // The start of StartKind::given, with the k the search fits.
  std::shared_ptr<const MixtureParameters> given;
  // Whether each fit ends at its start, with no iteration (a start to look at).
  bool startOnly = false;
  // Whether, under the likelihood rule, the restart with the highest last L_n (lowerBound)
  // wins rather than the one with the highest log-likelihood (the Python estimator's choice,
  // as scikit-learn's n_init chooses).
  bool restartsByLowerBound = false;
  PolicyFitSettings fit;
  // Called before each fit of the search starts, with its k, restart and seed (so that a
  // report of its iterations can say which fit it follows); optional.
  std::function<void(std::size_t k, std::size_t restart, std::uint64_t seed)> beforeAttempt;
};

struct FitAttempt {
  std::size_t k = 0;
  std::size_t restart = 0;
  std::uint64_t seed = 0;
  bool failed = false;
  std::string failure;  // the error message of a failed fit
  PolicyFitOutcome outcome;
  double bic = 0.0;
  MixtureParameters start;
  MixtureParameters fitted;
};

struct SearchResult {
  std::vector<FitAttempt> attempts;  // in the order run: k outermost, then restart
  std::size_t best = 0;              // index into attempts
  // Per k tried, in increasing k: the index of its winning restart, none when all failed.
  std::vector<std::optional<std::size_t>> winners;
};

// BIC = -2 log L + p ln N, ln N by the program's own log (the same on every processor). N is the
// used row count, or with row weights their total (TrainingRows::weightedCount).
double bayesianInformationCriterion(double logLikelihood, double freeParameters, double rowCount);

// The restarts of one k.
SearchResult fitWithRestarts(ThreadPool& pool, const CovariancePolicy& policy,
                             const TrainingRows& training, std::size_t k,
                             const SearchSettings& settings, SumCarrier& carrier = oneProcess());

// k = 1 .. largestK, each with its restarts; `best` is the lowest BIC among the winners of the
// restarts. Throws the first error when every k failed.
SearchResult selectComponentCount(ThreadPool& pool, const CovariancePolicy& policy,
                                  const TrainingRows& training, std::size_t largestK,
                                  const SearchSettings& settings,
                                  SumCarrier& carrier = oneProcess());

}  // namespace mixfit
