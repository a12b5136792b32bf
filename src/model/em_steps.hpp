#pragma once
// The steps of an EM iteration between its passes over the rows, the same wherever the rows are
// (all on this machine, or shared among the ranks of an MPI job): the new means and their
// change, the new variances and weights, and the checks that end a fit whose parameters can no
// longer be used.

#include <cstddef>
#include <span>
#include <vector>

#include "model/em_passes.hpp"
#include "model/tables.hpp"

namespace mixfit {

// newMeans[i * stride + c] = meanSums[i][c] / totals[c]; returns the change: the sum over c,
// then i, of |means[c][i] - newMeans[i * stride + c]|.
double formNewMeans(const RunningSums& sums, const RowTable& means, std::vector<double>& newMeans);

// variances[c] = varianceSums[c] / totals[c]; weights[c] = (1 / grandTotal) * totals[c].
void formVariancesAndWeights(const RunningSums& sums, std::vector<double>& variances,
                             std::vector<double>& weights);

// Copies the coordinate-major new means into `means` (k rows of d values).
void adoptNewMeans(const std::vector<double>& newMeans, std::size_t stride, RowTable& means);

// Throws MixfitError (status 1) "the fit failed at the start: the starting variance is V (the
// training rows do not spread)" unless every variance is positive and finite.
void checkStartingVariances(std::span<const double> variances);

// Throws MixfitError (status 1) "the fit failed in iteration T: ..." when a component lost every
// row or collapsed, a weight is not finite, or the change is not finite.
void checkIteration(std::size_t iteration, std::span<const double> variances,
                    std::span<const double> weights, std::span<const double> totals,
                    double change);

}  // namespace mixfit
