#include "model/em_kernels.hpp"

#include <cmath>
#include <cstdio>

#include "model/em_passes.hpp"
#include "model/mixfit_error.hpp"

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

}  // namespace

FitSummary fitMixture(ThreadPool& pool, const RowTable& rows, std::size_t usedRows,
                      RowTable& means, std::vector<double>& variances,
                      std::vector<double>& weights, RowTable& responsibilities, double epsilon,
                      std::size_t iterationLimit, const IterationObserver& afterIteration) {
  const std::size_t k = weights.size();
  const std::size_t d = rows.width();

  checkStartingVariances(variances);

  // Between iterations the responsibilities table holds each row's squared distances to the
  // current means; the first round of passes turns them into the posteriors, the second into
  // the next distances.
  responsibilities.reset(k);
  responsibilities.appendZeroRows(usedRows);
  const RowSlice all{rows.data(), responsibilities.data(), usedRows};
  IterationPasses passes(pool, d, k, usedRows);
  passes.squaredDistances(all, means);
  // The grand total feeds only the weights: it advances in whichever round it costs no time of
  // its own.
  const bool totalWithMeans = passes.grandTotalWithMeanSums();

  // Coordinate-major new means ([i][c]), zero beyond k, as the passes take them.
  const std::size_t stride = passes.stride();
  RunningSums sums(d, k);
  std::vector<double> newMeans(d * stride);

  FitSummary summary;
  while (summary.iterations < iterationLimit) {
    ++summary.iterations;
    sums.clear();
    passes.posteriorsAndMeanSums(all, variances, weights, sums, totalWithMeans);
    for (std::size_t i = 0; i < d; ++i) {
      for (std::size_t c = 0; c < k; ++c) {
        newMeans[i * stride + c] = sums.meanSums[i * stride + c] / sums.totals[c];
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

    // The variance sums from the new means and, unless training ends here, each row's squared
    // distances to them for the next iteration. In the last iteration the table keeps that
    // iteration's responsibilities.
    passes.continueVarianceSums(all, newMeans.data(), sums, !totalWithMeans, !lastIteration);
    for (std::size_t c = 0; c < k; ++c) variances[c] = sums.varianceSums[c] / sums.totals[c];
    const double reciprocalTotal = 1.0 / sums.grandTotal;
    for (std::size_t c = 0; c < k; ++c) weights[c] = reciprocalTotal * sums.totals[c];

    checkIteration(summary.iterations, variances, weights, {sums.totals.data(), k}, change);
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

void scoreRows(ThreadPool& pool, const RowTable& rows, std::size_t usedRows,
               const RowTable& means, std::span<const double> variances,
               std::span<const double> weights, RowTable& posteriors) {
  const std::size_t k = weights.size();
  posteriors.reset(k);
  posteriors.appendZeroRows(usedRows);
  IterationPasses passes(pool, rows.width(), k, usedRows);
  passes.scoreRows({rows.data(), posteriors.data(), usedRows}, means, variances, weights);
}

}  // namespace mixfit
