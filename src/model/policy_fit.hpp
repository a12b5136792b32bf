#pragma once
// EM over the used training rows for any covariance policy: the one loop that the options
// --covariance, --init, --restarts, --min-variance and --select-k run. Written generically over
// CovariancePolicy, so that each model is only its density and its variance step.
//
// One iteration, in this order (the program's own loop, with the model's arithmetic):
//   1. E-step: for every used row, the policy's posteriors under the parameters at the start of
//      the iteration (rows shared among threads; each row's values depend on that row alone).
//   2. New means: B_c = the sum over rows j from 0 up of r(j,c); A_ci = the sum over j from 0 up
//      of r(j,c) * x(j,i); m'_ci = A_ci / B_c.
//   3. New variances by the policy, from the new means; then, with --reg-covar X other than 0,
//      every variance (for the full and tied models the diagonal of every covariance) becomes
//      v + X; then, with a floor f > 0, every such variance below f becomes f. The full and
//      tied models' covariances must then have a Cholesky factor, or the fit ends.
//   4. Weights: T = the sum over j from 0 up, then over c from 0 up, of r(j,c), one chain;
//      w_c = (1 / T) * B_c.
//   5. Change: the sum over c, then i, of |m_ci - m'_ci|.
//   6. By the means rule (StoppingKind::meansMove): if change < epsilon the fit ends with the
//      means of this iteration's start and the variances and weights of step 3 and 4; otherwise
//      the means become m' and the next iteration starts.
//      By the likelihood rule (StoppingKind::likelihoodChange, model/stopping_rule.hpp): step 1
//      also forms L_n = (the sum over rows j from 0 up of the rows' log-likelihoods, one chain)
//      / N, a true division by the used-row count; the means become m'; for n >= 2 the fit
//      ends when |L_n - L_{n-1}| < tolerance, with the parameters of steps 2 to 4. Under either
//      rule an iteration that gives back the parameters it started from, bit for bit, ends the
//      fit too (likelihood rule) or the cycle check ends it (means rule, as before).
// Row weights (TrainingRows::weights, frequency weights above 0): step 1 multiplies each row's
// posteriors by its weight, r'(j,c) = r(j,c) * w_j, rounded once, and steps 2 to 4 and the
// policy's variance sums take r' where they take r, so every sum of every model holds the
// product (r * w) * x in that order; the log-likelihood sums w_j * l_j, and L_n divides by the
// weight total instead of N. A row of integer weight w gives the fit of that row repeated w
// times up to the order of the sums. The starts look at each row once, whatever its weight.
// Every sum over rows is one chain from row 0 in increasing order; the threads share the
// components of steps 2 and 3 (each component's sums on one thread), and over several processes
// each chain runs on from the process holding the rows before (SumCarrier), so the doubles are
// the same at every thread count and every process count.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/covariance_policy.hpp"
#include "model/em_fit.hpp"
#include "model/stopping_rule.hpp"
#include "model/sum_carrier.hpp"
#include "model/tables.hpp"
#include "parallel/thread_pool.hpp"

namespace mixfit {

struct PolicyFitSettings {
  StoppingRule stopping = kMeansRule;
  double minVariance = 0.0;      // the floor of step 3; 0: none
  double regCovar = 0.0;         // added to every variance in step 3 before the floor; 0: none
  // Whether every component's responsibility total B_c becomes B_c + 10 * 2^-52 before the
  // means, variances and weights are formed from it (an opt-in of the Python estimator, as
  // scikit-learn keeps components without rows alive): the M-step's n_c = B_c + 10 * 2^-52, one
  // addition, then m_ci = A_ci / n_c, the variances from the sums divided by n_c, w_c = (1/T) * n_c.
  bool componentTotalEpsilon = false;
  std::size_t iterationLimit = 0;  // 0: none
  // The setting that gave the limit, named when the fit reaches it.
  std::string iterationLimitName = "MIXFIT_MAX_ITERATIONS";
  // Whether reaching the limit ends the fit with the parameters of its last iteration, marked
  // not converged (for a search of several fits, which compares it with the others), instead
  // of ending it with an error.
  bool limitEndsTheFit = false;
  // Called after every iteration that does not end the fit, as fitMixture's observer; it may
  // end the fit by throwing (the Python module's Ctrl-C).
  IterationObserver afterIteration;
  // The likelihood rule's L of the fit this one continues (a warm start): iteration 1 then
  // ends the fit too when |L_1 - previousLowerBound| < tolerance. None: iteration n >= 2 only.
  std::optional<double> previousLowerBound;
};

struct PolicyFitOutcome {
  std::size_t iterations = 0;
  // The log-likelihood of the fitted parameters: the sum over rows j from 0 up of the rows'
  // log-likelihoods, from one E-step under the parameters the fit returns.
  double logLikelihood = 0.0;
  // The likelihood rule's L_n of the last iteration (of the parameters at its start); 0 under
  // the means rule.
  double lowerBound = 0.0;
  // False when the iteration limit ended the fit (only with limitEndsTheFit).
  bool converged = true;
  // True when the likelihood rule's fit ended because an iteration gave back the parameters it
  // started from (the next L would have equalled the last).
  bool unchanged = false;
};

// Step 1 for this process's used rows into `posteriors` (reset to usedRows rows of k), from
// `distances` (each row's squared distances to the means) when given. With
// `logLikelihood`, also sets it to the sum of the rows' log-likelihoods over the rows of every
// process, from row 0 up, one chain (handed on by `carrier`). With `rowWeights` (one per used
// row), every posterior r(j,c) becomes the product r(j,c) * w_j, and every log-likelihood term
// w_j * l_j: the weighted responsibilities of the M-step, not posteriors to score with.
// `rowLogLikelihoodSpace`, when given, holds the rows' log-likelihoods between the passes of a
// fit, so that each pass does not allocate and clear a buffer of its own.
void posteriorPass(ThreadPool& pool, const CovariancePolicy& policy, const RowTable& rows,
                   std::size_t usedRows, const MixtureParameters& parameters,
                   RowTable& posteriors, double* logLikelihood = nullptr,
                   SumCarrier& carrier = oneProcess(), const RowTable* distances = nullptr,
                   const double* rowWeights = nullptr,
                   std::vector<double>* rowLogLikelihoodSpace = nullptr);

// Steps 2 to 4 from `responsibilities` (this process's used rows): `newMeans` (reset to k rows
// of d), the variances and weights of `parameters` (overwritten), and the responsibility totals
// B_c. Two rounds of sums, handed on by `carrier`: the totals, mean sums and grand total, then,
// from the new means, the variance sums. With `distances`, for a policy that usesSquaredDistances,
// the variance sums come from each row's squared distances to the new means, left in
// `distances` (usedRows rows of k) for the next E-step.
void maximisationStep(ThreadPool& pool, const CovariancePolicy& policy,
                      const TrainingRows& training, const RowTable& responsibilities,
                      double minVariance, RowTable& newMeans, MixtureParameters& parameters,
                      std::vector<double>& totals, SumCarrier& carrier = oneProcess(),
                      RowTable* distances = nullptr, double regCovar = 0.0,
                      bool componentTotalEpsilon = false);

// Step 3's adjustment of finished variances: each variance entry of the policy (its
// isVarianceEntry) becomes v + regCovar when regCovar is not 0, then at least minVariance when
// that is above 0. Nothing else changes.
void adjustVariances(const CovariancePolicy& policy, std::size_t dimension, double regCovar,
                     double minVariance, std::span<double> variances);

// Throws MixfitError (status 1) "the fit failed at the start: ..." unless every variance is
// positive and finite, every covariance finite, and the policy finds no problem
// (covarianceProblem).
void checkStartingParameters(const CovariancePolicy& policy, const MixtureParameters& parameters);

// Runs the loop from `parameters` (the start) and leaves the fitted ones in it. Throws
// MixfitError (status 1) "the fit failed in iteration T: ..." when a component loses every row or
// collapses, a weight or the change is not finite, the parameters repeat an earlier
// iteration's, or the iteration limit is reached. Over several processes every process holds
// the same parameters after every iteration, and all fail or finish alike.
PolicyFitOutcome fitWithPolicy(ThreadPool& pool, const CovariancePolicy& policy,
                               const TrainingRows& training, MixtureParameters& parameters,
                               const PolicyFitSettings& settings,
                               SumCarrier& carrier = oneProcess());

}  // namespace mixfit
