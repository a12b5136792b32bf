/*
 * Turns rows into posteriors with one variance per component, and forms that variance from squared
 * differences summed over all coordinates. A row is first worked out with plain products; only
 * when needsLogSpace rejects their sum does it go through logarithms. The variance sums run on
 * across calls and are divided by the responsibility totals at the end. Nothing is formed once per
 * pass, so the pass constants go unread.
 */
#include "model/covariance_shaped.hpp"

#include <cmath>

#include "model/mixture_math.hpp"
#include "model/spread_of_rows.hpp"

namespace mixfit {

double ShapedCovariance::freeParameters(std::size_t k, std::size_t d) const noexcept {
  // Converted before subtracting, so k = 0 gives -1 instead of wrapping round; k = 3 and d = 2
  // give 2 + 6 + 3 = 11.
  const double kk = static_cast<double>(k);
  return (kk - 1.0) + kk * static_cast<double>(d) + kk;
}

void ShapedCovariance::firstRowsVariances(const RowSpread& spread, std::size_t fileRows,
                                          std::size_t k, std::vector<double>& variances) const {
  const double startingVariance = spread.total / static_cast<double>(fileRows);
  for (std::size_t c = 0; c < k; ++c) variances.push_back(startingVariance);
}

double ShapedCovariance::rowPosteriors(DataRow row, const MixtureParameters& parameters,
                                       const PassConstants&, std::span<double> scratch,
                                       std::span<double> posteriors,
    bool withLikelihood) const noexcept {
  const std::size_t k = parameters.weights.size();
  if (k == 0) return 0.0;
  double weightedSum = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    // The distance is kept because the log-space path below needs it again.
    scratch[c] = squaredDistance(row, parameters.means[c]);
    posteriors[c] = densityFromSquaredDistance(scratch[c], parameters.variances[c]) *
                    parameters.weights[c];
    weightedSum += posteriors[c];
  }
  if (!needsLogSpace(weightedSum)) {
    // Not formed for a sum of 0 or a tiny subnormal one, where the reciprocal would be infinite.
    const double reciprocal = 1.0 / weightedSum;
    for (std::size_t c = 0; c < k; ++c) posteriors[c] = posteriors[c] * reciprocal;
    return withLikelihood ? std::log(weightedSum) : 0.0;
  }
  // The loop below still reads the distances from scratch, so they have to survive this call.
  logSpacePosteriors(scratch, parameters.variances, parameters.weights, posteriors);
  if (!withLikelihood) return 0.0;
  // The log-likelihood of such a row, from the same terms as logSpacePosteriors.
  double largest = -HUGE_VAL;
  for (std::size_t c = 0; c < k; ++c) {
    scratch[c] = (std::log(parameters.weights[c]) +
                  (-(scratch[c] / (2.0 * parameters.variances[c])))) -
                 std::log(parameters.variances[c] * kDensityNormaliser);
    if (c == 0 || scratch[c] > largest) largest = scratch[c];
  }
  // Taking out the largest term keeps the sum from underflowing: terms -800 and -801 would both
  // give exp 0, but here total is 1 + 0.368 and the result about -799.687.
  double total = 0.0;
  for (std::size_t c = 0; c < k; ++c) total += std::exp(scratch[c] - largest);
  return largest + std::log(total);
}

void ShapedCovariance::continueVarianceSums(const RowTable& rows, std::size_t usedRows,
                                            const RowTable& responsibilities,
                                            const RowTable& newMeans, std::size_t first,
                                            std::size_t last, std::span<double> sums) const {
  const std::size_t d = rows.width();
  for (std::size_t j = 0; j < usedRows; ++j) {
    const double* row = rows[j].data();
    const double* r = responsibilities[j].data();
    for (std::size_t c = first; c < last; ++c) {
      const double* mean = newMeans[c].data();
      const double rc = r[c];
      double sum = sums[c];
      for (std::size_t i = 0; i < d; ++i) {
        const double difference = row[i] - mean[i];
        // Each coordinate is added to the running sum on its own, in this grouping; a subtotal per
        // row could round differently. With r = 0.5 and differences 1 and 2 it adds 0.5, then 2.
        sum += (difference * rc) * difference;
      }
      sums[c] = sum;
    }
  }
}

void ShapedCovariance::finishVariances(std::span<const double> sums,
                                       std::span<const double> totals, std::size_t,
                                       std::span<double> variances) const {
  for (std::size_t c = 0; c < totals.size(); ++c) variances[c] = sums[c] / totals[c];
}

}  // namespace mixfit
