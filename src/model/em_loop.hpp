#pragma once
// The one EM loop of every fit, with the model as a policy: the specified model (em_fit.cpp,
// whose passes are IterationPasses) and the models chosen by option (policy_fit.cpp, over a
// CovariancePolicy) each supply the steps of one iteration, and this loop runs them in the same
// order for all of them:
//   1. meanRound(carrier): the E-step and the first round of sums (component totals, mean sums,
//      grand total), handed on from process to process in row order;
//   2. formNewMeans(): the new means, returning their change (the sum over c, then i, of
//      |m - m'|);
//   3. varianceRound(carrier, last): the variance sums from the new means (`last` when this
//      iteration ends the fit, so that nothing is prepared for a next one);
//   4. formVariancesAndWeights(); then check(iteration, change), which throws for parameters
//      that can no longer be used;
//   5. if change < epsilon the fit ends, keeping the means of this iteration's start; otherwise
//      adoptNewMeans() and `afterIteration` (which may end the fit by throwing).
// The steps are called directly (a template, no virtual call), so each model's passes are
// exactly as fast as they are on their own.

#include <cstddef>
#include <functional>

#include "model/sum_carrier.hpp"

namespace mixfit {

// What the loop leaves besides the parameters it rewrites.
struct FitSummary {
  std::size_t iterations = 0;
  bool converged = false;  // false only when `iterationLimit` stopped the loop
  double change = 0.0;     // the means' change in the final iteration
};

// Called after every iteration that does not end training, once the parameters of the next
// iteration are in place, with the iteration's number (from 1) and its change. It may end the
// fit by throwing.
using IterationObserver = std::function<void(std::size_t iteration, double change)>;

template <typename Model>
FitSummary runEmLoop(Model& model, SumCarrier& carrier, double epsilon, std::size_t iterationLimit,
                     const IterationObserver& afterIteration) {
  FitSummary summary;
  while (summary.iterations < iterationLimit) {
    ++summary.iterations;
    model.meanRound(carrier);
    const double change = model.formNewMeans();
    summary.change = change;
    const bool converging = change < epsilon;
    const bool lastIteration = converging || summary.iterations == iterationLimit;
    model.varianceRound(carrier, lastIteration);
    model.formVariancesAndWeights();
    model.check(summary.iterations, change);
    if (converging) {
      summary.converged = true;
      break;
    }
    model.adoptNewMeans();
    if (afterIteration) afterIteration(summary.iterations, change);
  }
  return summary;
}

}  // namespace mixfit
