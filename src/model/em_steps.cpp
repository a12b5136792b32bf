/*
 * Turns the sums gathered by the passes into the next means, variances and weights, and ends the
 * fit with an exception when they are unusable. formNewMeans measures movement against the old
 * means, so it has to run before adoptNewMeans overwrites them. The divisions are not guarded: a
 * zero total yields a NaN or an infinity, which checkIteration is there to report.
 */
#include "model/em_steps.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include "model/mixfit_error.hpp"

namespace mixfit {
namespace {

std::string describe(double value) {
  char text[64];
  // Seventeen significant digits are enough to tell any two doubles apart, so the message
  // identifies the exact value.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

[[noreturn]] void failFit(std::size_t iteration, const std::string& problem) {
  std::string when = iteration == 0 ? "at the start" : "in iteration " + std::to_string(iteration);
  throw MixfitError("the fit failed " + when + ": " + problem, kExitDataError);
}

}  // namespace

double formNewMeans(const RunningSums& sums, const RowTable& means, std::vector<double>& newMeans) {
  const std::size_t k = means.rowCount(), d = means.width(), stride = sums.stride;
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t c = 0; c < k; ++c) {
      newMeans[i * stride + c] = sums.meanSums[i * stride + c] / sums.totals[c];
    }
  }
  double change = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    DataRow oldMean = means[c];
    // A loop of its own because the change is summed component by component while newMeans is
    // stored by coordinate; merging it with the loop above would reorder the additions and could
    // alter the last bits. A mean going from (0, 0) to (3, -4) adds 7.
    for (std::size_t i = 0; i < d; ++i) change += std::fabs(oldMean[i] - newMeans[i * stride + c]);
  }
  return change;
}

void formVariancesAndWeights(const RunningSums& sums, std::vector<double>& variances,
                             std::vector<double>& weights) {
  const std::size_t k = weights.size();
  for (std::size_t c = 0; c < k; ++c) variances[c] = sums.varianceSums[c] / sums.totals[c];
  // One reciprocal, then products, which can round differently from dividing each total. Totals 3
  // and 1 of 4 give 0.25 * 3 = 0.75 and 0.25.
  const double reciprocalTotal = 1.0 / sums.grandTotal;
  for (std::size_t c = 0; c < k; ++c) weights[c] = reciprocalTotal * sums.totals[c];
}

void adoptNewMeans(const std::vector<double>& newMeans, std::size_t stride, RowTable& means) {
  for (std::size_t c = 0; c < means.rowCount(); ++c) {
    std::span<double> mean = means.mutableRow(c);
    for (std::size_t i = 0; i < mean.size(); ++i) mean[i] = newMeans[i * stride + c];
  }
}

void checkStartingVariances(std::span<const double> variances) {
  for (std::size_t c = 0; c < variances.size(); ++c) {
    // Written as a negated range so that NaN, which fails every comparison, is rejected along with
    // zero, negative and infinite values.
    if (!(variances[c] > 0.0 && variances[c] < HUGE_VAL)) {
      failFit(0, "the starting variance is " + describe(variances[c]) +
                     " (the training rows do not spread)");
    }
  }
}

void checkIteration(std::size_t iteration, std::span<const double> variances,
                    std::span<const double> weights, std::span<const double> totals,
                    double change) {
  for (std::size_t c = 0; c < variances.size(); ++c) {
    // Comes before the variance test: a zero total usually leaves the variance 0 / 0, a NaN, which
    // would otherwise be reported as a collapse.
    if (totals[c] == 0.0) {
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
  // A NaN or infinity in any new mean carries through the sum into `change`, so this one test
  // covers all the means.
  if (!std::isfinite(change)) {
    failFit(iteration, "the means moved by " + describe(change));
  }
}

}  // namespace mixfit
