#include "model/em_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "model/em_row_loops.hpp"
#include "model/mixfit_error.hpp"
#include "model/mixture_math.hpp"

namespace mixfit {
namespace {

std::string describe(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

[[noreturn]] void failFit(std::size_t iteration, const std::string& problem) {
  std::string when = iteration == 0 ? "at the start" : "in iteration " + std::to_string(iteration);
  throw MixfitError("the fit failed " + when + ": " + problem, kExitDataError);
}

void checkStartingVariances(std::span<const double> variances) {
  for (std::size_t c = 0; c < variances.size(); ++c) {
    if (!(variances[c] > 0.0 && variances[c] < HUGE_VAL)) {
      failFit(0, "the starting variance is " + describe(variances[c]) +
                     " (the training rows do not spread)");
    }
  }
}

// The checks that end training when the parameters can no longer be used.
void checkIteration(std::size_t iteration, std::span<const double> variances,
                    std::span<const double> weights, std::span<const double> responsibilityTotals,
                    double change) {
  for (std::size_t c = 0; c < variances.size(); ++c) {
    if (responsibilityTotals[c] == 0.0) {
      failFit(iteration, "component " + std::to_string(c) + " lost every row");
    }
    if (!(variances[c] > 0.0 && variances[c] < HUGE_VAL)) {
      failFit(iteration, "component " + std::to_string(c) + " collapsed (variance " +
                             describe(variances[c]) + ")");
    }
  }
  for (std::size_t c = 0; c < weights.size(); ++c) {
    if (!std::isfinite(weights[c])) {
      failFit(iteration, "the weight of component " + std::to_string(c) + " is " +
                             describe(weights[c]));
    }
  }
  if (!std::isfinite(change)) {
    failFit(iteration, "the means moved by " + describe(change));
  }
}

// Rows are turned into posteriors a block at a time (see RowLoopTable::posteriorsOfBlock).
constexpr std::size_t kBlockRows = 128;

// Per-component constants repeated once for every row of a block, so that the divisions of a
// block are one loop over adjacent memory.
struct BlockConstants {
  std::vector<double> twiceVariances, normalisers, weights;

  void prepare(std::span<const double> variances, std::span<const double> componentWeights) {
    std::size_t k = variances.size();
    twiceVariances.resize(kBlockRows * k);
    normalisers.resize(kBlockRows * k);
    weights.resize(kBlockRows * k);
    for (std::size_t row = 0; row < kBlockRows; ++row) {
      for (std::size_t c = 0; c < k; ++c) {
        twiceVariances[row * k + c] = 2.0 * variances[c];
        normalisers[row * k + c] = variances[c] * kDensityNormaliser;
        weights[row * k + c] = componentWeights[c];
      }
    }
  }
};

void posteriorsOfBlock(const RowLoopTable& loops, double* values, std::size_t rowCount,
                       std::size_t k, const BlockConstants& constants,
                       std::span<const double> variances, std::span<const double> weights,
                       double* weighted) {
  loops.posteriorsOfBlock(values, rowCount, k, constants.twiceVariances.data(),
                          constants.normalisers.data(), constants.weights.data(),
                          variances.data(), weights.data(), weighted);
}

// Rows [first, last) of `table` (k per row) set to each row's squared distances to the means.
void squaredDistancesOf(const RowTable& rows, std::size_t first, std::size_t last,
                        const RowTable& means, std::size_t k, double* table) {
  for (std::size_t j = first; j < last; ++j) {
    for (std::size_t c = 0; c < k; ++c) table[j * k + c] = squaredDistance(rows[j], means[c]);
  }
}

const RowLoopTable& rowLoopsFor(std::size_t k) {
  static const bool hasAvx2 = __builtin_cpu_supports("avx2");
  return hasAvx2 ? avx2::rowLoopsFor(k) : baseline::rowLoopsFor(k);
}

}  // namespace

FitSummary fitMixture(const RowTable& rows, std::size_t usedRows, RowTable& means,
                      std::vector<double>& variances, std::vector<double>& weights,
                      RowTable& responsibilities, double epsilon, std::size_t iterationLimit,
                      const IterationObserver& afterIteration) {
  const std::size_t k = weights.size();
  const std::size_t d = rows.width();
  const double* __restrict x = rows.data();

  checkStartingVariances(variances);

  // Between iterations the responsibilities table holds each row's squared distances to the
  // current means; pass A turns them into the posteriors, pass B into the next distances.
  responsibilities.reset(k);
  responsibilities.appendZeroRows(usedRows);
  double* __restrict table = responsibilities.data();
  squaredDistancesOf(rows, 0, usedRows, means, k, table);

  // Coordinate-major tables ([i][c]): the inner loops run over the components, whose sums are
  // independent of one another, so they advance side by side while each keeps its own order.
  const std::size_t stride = componentStride(k);
  std::vector<double> meanSums(d * stride), newMeans(d * stride), totals(stride),
      varianceSums(stride);
  const RowLoopTable& loops = rowLoopsFor(k);
  std::vector<double> weighted(kBlockRows * k);
  BlockConstants constants;

  FitSummary summary;
  while (summary.iterations < iterationLimit) {
    ++summary.iterations;
    constants.prepare(variances, weights);

    // Pass A: responsibilities, and the sums of the new means and weights, in row order.
    std::fill(meanSums.begin(), meanSums.end(), 0.0);
    std::fill(totals.begin(), totals.end(), 0.0);
    double grandTotal = 0.0;
    double* __restrict sums = meanSums.data();
    double* __restrict componentTotals = totals.data();
    for (std::size_t first = 0; first < usedRows; first += kBlockRows) {
      const std::size_t blockRows = std::min(kBlockRows, usedRows - first);
      posteriorsOfBlock(loops, table + first * k, blockRows, k, constants, variances, weights,
                        weighted.data());
      loops.accumulate(table, x, first, first + blockRows, d, k, sums, componentTotals,
                       grandTotal);
    }
    for (std::size_t i = 0; i < d; ++i) {
      for (std::size_t c = 0; c < k; ++c) {
        newMeans[i * stride + c] = meanSums[i * stride + c] / totals[c];
      }
    }
    double change = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      DataRow oldMean = means[c];
      for (std::size_t i = 0; i < d; ++i) {
        change += std::fabs(oldMean[i] - newMeans[i * stride + c]);
      }
    }
    const bool converging = change < epsilon;
    const bool lastIteration = converging || summary.iterations == iterationLimit;

    // Pass B: the variance sums from the new means, and, unless training ends here, each row's
    // squared distances to the new means for the next iteration. Both use the same differences.
    // In the last iteration the table keeps that iteration's responsibilities.
    loops.spreadAndDistances(x, table, usedRows, d, k, newMeans.data(), varianceSums.data(),
                             !lastIteration);
    for (std::size_t c = 0; c < k; ++c) variances[c] = varianceSums[c] / totals[c];
    const double reciprocalTotal = 1.0 / grandTotal;
    for (std::size_t c = 0; c < k; ++c) weights[c] = reciprocalTotal * totals[c];

    checkIteration(summary.iterations, variances, weights, {totals.data(), k}, change);
    if (converging) {
      summary.converged = true;
      break;
    }
    for (std::size_t c = 0; c < k; ++c) {
      std::span<double> mean = means.mutableRow(c);
      for (std::size_t i = 0; i < d; ++i) mean[i] = newMeans[i * stride + c];
    }
    if (afterIteration) afterIteration(summary.iterations, change);
  }
  return summary;
}

void scoreRows(const RowTable& rows, std::size_t usedRows, const RowTable& means,
               std::span<const double> variances, std::span<const double> weights,
               RowTable& posteriors) {
  const std::size_t k = weights.size();
  posteriors.reset(k);
  posteriors.appendZeroRows(usedRows);
  BlockConstants constants;
  constants.prepare(variances, weights);
  std::vector<double> weighted(kBlockRows * k);
  const RowLoopTable& loops = rowLoopsFor(k);
  double* table = posteriors.data();
  for (std::size_t first = 0; first < usedRows; first += kBlockRows) {
    const std::size_t blockRows = std::min(kBlockRows, usedRows - first);
    squaredDistancesOf(rows, first, first + blockRows, means, k, table);
    posteriorsOfBlock(loops, table + first * k, blockRows, k, constants, variances, weights,
                      weighted.data());
  }
}

}  // namespace mixfit
