#pragma once
// A fit of the model options as its callers ask for it (the program's leading options, the
// Python module's keywords) and what it gives back: the one place that decides which requests
// can run, runs the search (model/fit_search.hpp) and picks out the chosen fit. The callers
// only spell the options, word the refusals and report.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/covariance_policy.hpp"
#include "model/em_fit.hpp"
#include "model/fit_search.hpp"
#include "model/stopping_rule.hpp"
#include "model/sum_carrier.hpp"
#include "model/sum_order.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

// The names of the models and starts, as the options, messages and model files spell them.
// The parsers give none for another name.
const char* covarianceName(CovarianceKind kind) noexcept;
std::optional<CovarianceKind> covarianceNamed(std::string_view name) noexcept;
const char* startName(StartKind start) noexcept;
std::optional<StartKind> startNamed(std::string_view name) noexcept;

struct FitRequest {
  CovarianceKind covariance = CovarianceKind::shaped;
  StartKind start = StartKind::firstRows;
  std::uint64_t seed = 0;
  bool seedGiven = false;  // whether the caller asked for a seed (refused without k-means++)
  std::size_t restarts = 1;
  double minVariance = 0.0;  // the floor of every variance after each M-step; 0: none
  double regCovar = 0.0;     // added to every variance after each M-step, before the floor
  // Every component's responsibility total + 10 * 2^-52 in the starts' and the fit's M-steps
  // (policy_fit.hpp), so that a component without rows keeps a mean of 0 and the variance
  // reg_covar; only the Python estimator asks for it.
  bool componentTotalEpsilon = false;
  std::size_t selectK = 0;   // choose k = 1 .. min(selectK, clusterCount) by BIC; 0: not asked
  // Fit each of these normalised models (covariance left shaped) and keep the lowest BIC;
  // empty: not asked.
  std::vector<CovarianceKind> models;
  std::optional<double> tolerance;       // the likelihood rule's tolerance, when given
  std::optional<double> meansTolerance;  // the means rule's tolerance, when given
  SumOrder sums = SumOrder::ordered;
  std::size_t iterationLimit = 0;  // 0: none
  std::string iterationLimitName = "MIXFIT_MAX_ITERATIONS";  // named when a fit reaches it
  // Whether, among restarts or the choice of k, a fit that the limit ends is marked not
  // converged and still compared (the program), rather than counted as failed (the Python
  // module so far).
  bool limitEndsComparedFits = true;
  // Whether a single fit that the limit ends is marked not converged rather than failed (the
  // Python estimator, which warns).
  bool limitEndsEveryFit = false;
  // The start of StartKind::given (--start MODEL, the estimator's warm start and *_init).
  std::shared_ptr<const MixtureParameters> givenStart;
  // Whether the fit ends at its start, with no iteration (the estimator's max_iter=0).
  bool startOnly = false;
  // The lower bound of the fit a given start continues (policy_fit.hpp's previousLowerBound).
  std::optional<double> previousLowerBound;
  // Restarts compared by their last L_n (fit_search.hpp's restartsByLowerBound).
  bool restartsByLowerBound = false;

  // Whether the request goes through the policy fit (runFitRequest) rather than the default
  // fit: unless it names only the defaults (the shaped model from the first rows).
  bool usesPolicyFit() const noexcept {
    return covariance != CovarianceKind::shaped || start != StartKind::firstRows ||
           restarts != 1 || minVariance != 0.0 || selectK != 0 || regCovar != 0.0 ||
           !models.empty();
  }
  // Whether the request runs several fits (restarts or the choice of k) and compares them.
  bool comparesFits() const noexcept { return selectK != 0 || restarts > 1 || !models.empty(); }
  // Whether the request's models are normalised (a normalised covariance, or a choice of them).
  bool normalised() const noexcept { return covariance != CovarianceKind::shaped || !models.empty(); }
};

// Why a request cannot run; none when it can. checkFitRequest looks in this order and gives the
// first that applies.
enum class FitRefusal {
  none,
  selectKShaped,             // the choice of k with the shaped model (unnormalised likelihoods)
  regCovarShaped,            // the regularisation with the shaped model
  modelsWithCovariance,      // a choice of models beside a covariance model
  restartsWithoutRandom,     // restarts above 1 without a random start (isRandomStart)
  seedWithoutRandom,         // a seed without a random start
  bothTolerances,            // the likelihood and the means tolerance together
  toleranceNegative,         // a likelihood tolerance that is not a finite number of at least 0
  meansToleranceNotPositive, // a means tolerance that is not a finite number above 0
  toleranceShaped,           // the likelihood tolerance with the shaped model
  meansToleranceShaped,      // the means tolerance with the shaped model
  blockedSums,               // the blocked order of sums with a policy fit (row order only so far)
  givenStartWithSelectK,     // a given start (of one k) with the choice of k
};

FitRefusal checkFitRequest(const FitRequest& request) noexcept;

// The stopping rule of a request that checkFitRequest accepts (or that is refused only for its
// order of sums): the shaped model's means rule; for the normalised models the tolerance given,
// or by default the likelihood rule with 1e-3.
StoppingRule stoppingRuleOf(const FitRequest& request) noexcept;

// One component count's winning fit, in the choice of k.
struct ComponentCountFit {
  std::size_t k = 0;
  double logLikelihood = 0.0;
  double bic = 0.0;
  std::size_t iterations = 0;
};

// One model's line in the choice of models: its fit for each k tried (or for the one k), or
// why every fit of it failed.
struct ModelChoiceFit {
  CovarianceKind covariance = CovarianceKind::shaped;
  std::vector<ComponentCountFit> fits;  // the successful ones, in increasing k
  std::string failure;                  // when none succeeded: the first reason
};

struct FitResult {
  CovarianceKind covariance = CovarianceKind::shaped;
  std::size_t k = 0;               // the chosen component count
  MixtureParameters parameters;    // the chosen fit's parameters
  MixtureParameters start;         // the chosen fit's start
  std::uint64_t seed = 0;          // the chosen fit's seed
  std::size_t restart = 0;         // the chosen fit's restart
  std::size_t iterations = 0;
  double logLikelihood = 0.0;      // of `parameters`, from one more E-step
  StoppingRule stopping;           // the rule the fits ran by
  double lowerBound = 0.0;         // the likelihood rule's last L_n; 0 under the means rule
  bool converged = true;           // false when the iteration limit ended the chosen fit
  bool unchanged = false;          // the chosen fit ended on parameters that came back unchanged
  std::size_t largestK = 0;        // the largest k tried
  // With the choice of k: each k whose fit succeeded, in increasing k.
  std::vector<ComponentCountFit> componentCounts;
  // With the choice of models: each model asked for, in the order given.
  std::vector<ModelChoiceFit> models;
  // Every fit run, for the reports; the chosen attempt's parameters and start have moved into
  // `parameters` and `start` above.
  SearchResult search;
};

// The callers' reports during the search, both optional: before each fit, and after each
// iteration that does not end a fit (it may end the fit by throwing).
struct FitHooks {
  std::function<void(std::size_t k, std::size_t restart, std::uint64_t seed)> beforeAttempt;
  IterationObserver afterIteration;
};

// Runs a checked `request` over `training` (this process's rows; the sums handed on by
// `carrier`) with `clusterCount` components, or chooses the count up to it. Throws the search's
// MixfitError when every fit failed.
FitResult runFitRequest(ThreadPool& pool, const TrainingRows& training, std::size_t clusterCount,
                        const FitRequest& request, SumCarrier& carrier = oneProcess(),
                        const FitHooks& hooks = {});

}  // namespace mixfit
