#include "model/em_kernels.hpp"

#include <cmath>
#include <cstdio>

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

// Posteriors of one row from its squared distances, in place: on entry `values` holds the
// squared distance to each component's mean, on return the row's posteriors.
inline void posteriorsFromSquaredDistances(std::span<double> values,
                                           std::span<const double> twiceVariances,
                                           std::span<const double> normalisers,
                                           std::span<const double> variances,
                                           std::span<const double> weights,
                                           std::span<double> scratch) noexcept {
  std::size_t k = values.size();
  double weightedSum = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    double density = std::exp(-(values[c] / twiceVariances[c])) / normalisers[c];
    scratch[c] = density * weights[c];
    weightedSum += scratch[c];
  }
  if (needsLogSpace(weightedSum)) {
    logSpacePosteriors(values, variances, weights, values);
    return;
  }
  double reciprocal = 1.0 / weightedSum;
  for (std::size_t c = 0; c < k; ++c) values[c] = scratch[c] * reciprocal;
}

}  // namespace

FitSummary fitMixture(const RowTable& rows, std::size_t usedRows, RowTable& means,
                      std::vector<double>& variances, std::vector<double>& weights,
                      RowTable& responsibilities, double epsilon, std::size_t iterationLimit) {
  const std::size_t k = weights.size();
  const std::size_t d = rows.width();
  const double* x = rows.data();

  checkStartingVariances(variances);

  // Between iterations the responsibilities table holds each row's squared distances to the
  // current means; pass A turns them into the posteriors, pass B into the next distances.
  responsibilities.reset(k);
  responsibilities.appendZeroRows(usedRows);
  double* table = responsibilities.data();
  for (std::size_t j = 0; j < usedRows; ++j) {
    for (std::size_t c = 0; c < k; ++c) table[j * k + c] = squaredDistance(rows[j], means[c]);
  }

  std::vector<double> twiceVariances(k), normalisers(k), scratch(k);
  std::vector<double> meanSums(k * d), totals(k), newMeans(k * d), varianceSums(k);

  FitSummary summary;
  while (summary.iterations < iterationLimit) {
    ++summary.iterations;
    for (std::size_t c = 0; c < k; ++c) {
      twiceVariances[c] = 2.0 * variances[c];
      normalisers[c] = variances[c] * kDensityNormaliser;
    }

    // Pass A: densities, responsibilities, and the sums of the new means and weights.
    std::fill(meanSums.begin(), meanSums.end(), 0.0);
    std::fill(totals.begin(), totals.end(), 0.0);
    double grandTotal = 0.0;
    for (std::size_t j = 0; j < usedRows; ++j) {
      std::span<double> row(table + j * k, k);
      posteriorsFromSquaredDistances(row, twiceVariances, normalisers, variances, weights, scratch);
      const double* values = x + j * d;
      for (std::size_t c = 0; c < k; ++c) {
        double r = row[c];
        grandTotal += r;
        totals[c] += r;
        double* sums = &meanSums[c * d];
        for (std::size_t i = 0; i < d; ++i) sums[i] += r * values[i];
      }
    }
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t i = 0; i < d; ++i) newMeans[c * d + i] = meanSums[c * d + i] / totals[c];
    }
    double change = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      DataRow oldMean = means[c];
      for (std::size_t i = 0; i < d; ++i) change += std::fabs(oldMean[i] - newMeans[c * d + i]);
    }
    const bool converging = change < epsilon;

    // Pass B: the variance sums from the new means, and, unless training ends here, each row's
    // squared distances to the new means for the next iteration. Both use the same differences.
    std::fill(varianceSums.begin(), varianceSums.end(), 0.0);
    for (std::size_t j = 0; j < usedRows; ++j) {
      double* row = table + j * k;
      const double* values = x + j * d;
      for (std::size_t c = 0; c < k; ++c) {
        double r = row[c];
        const double* mean = &newMeans[c * d];
        double distance = 0.0;
        double sum = varianceSums[c];
        for (std::size_t i = 0; i < d; ++i) {
          double difference = values[i] - mean[i];
          sum += (difference * r) * difference;
          distance += difference * difference;
        }
        varianceSums[c] = sum;
        if (!converging) row[c] = distance;
      }
    }
    for (std::size_t c = 0; c < k; ++c) variances[c] = varianceSums[c] / totals[c];
    double reciprocalTotal = 1.0 / grandTotal;
    for (std::size_t c = 0; c < k; ++c) weights[c] = reciprocalTotal * totals[c];

    checkIteration(summary.iterations, variances, weights, totals, change);
    if (converging) {
      summary.converged = true;
      break;
    }
    for (std::size_t c = 0; c < k; ++c) {
      std::span<double> mean = means.mutableRow(c);
      for (std::size_t i = 0; i < d; ++i) mean[i] = newMeans[c * d + i];
    }
  }
  return summary;
}

void scoreRows(const RowTable& rows, std::size_t usedRows, const RowTable& means,
               std::span<const double> variances, std::span<const double> weights,
               RowTable& posteriors) {
  const std::size_t k = weights.size();
  posteriors.reset(k);
  posteriors.appendZeroRows(usedRows);
  std::vector<double> twiceVariances(k), normalisers(k), scratch(k);
  for (std::size_t c = 0; c < k; ++c) {
    twiceVariances[c] = 2.0 * variances[c];
    normalisers[c] = variances[c] * kDensityNormaliser;
  }
  double* table = posteriors.data();
  for (std::size_t j = 0; j < usedRows; ++j) {
    std::span<double> row(table + j * k, k);
    for (std::size_t c = 0; c < k; ++c) row[c] = squaredDistance(rows[j], means[c]);
    posteriorsFromSquaredDistances(row, twiceVariances, normalisers, variances, weights, scratch);
  }
}

}  // namespace mixfit
