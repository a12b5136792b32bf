#include "mpi/share_fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "model/mixfit_error.hpp"
#include "model/mixture_math.hpp"
#include "mpi/share_posteriors.hpp"
#include "mpi/spread_sums.hpp"

namespace mixfit::mpi {
namespace {

// The fit's messages, word for word those of the single-process fit.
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

// Collective: true when every rank could allocate; a rank that could not ends the fit on all.
void agreeOnAllocation(const RankChannel& channel, bool allocated) {
  int mine = allocated ? 1 : 0;
  int everyone = 0;
  MPI_Allreduce(&mine, &everyone, 1, MPI_INT, MPI_MIN, channel.comm());
  if (everyone == 0) throw std::bad_alloc();
}

}  // namespace

void initializeFromShares(const RankChannel& channel, const TrainingShare& share,
                          std::int32_t clusterCount, RowTable& means,
                          std::vector<double>& variances, std::vector<double>& weights) {
  const std::size_t d = static_cast<std::size_t>(share.dimension);
  const std::size_t k = static_cast<std::size_t>(clusterCount);
  const std::size_t n = share.rows.rowCount();
  const double* x = share.rows.data();
  means.reset(d);
  means.appendZeroRows(k);
  variances.clear();
  weights.clear();

  // The starting means are the first k rows of the file: each rank broadcasts those it holds.
  const std::size_t copied = std::min<std::uint64_t>(k, share.rowCount);
  for (int owner = 0; owner < channel.size(); ++owner) {
    const IndexRange rows = partitionRange(share.rowCount, static_cast<std::size_t>(channel.size()),
                                           static_cast<std::size_t>(owner));
    const std::size_t last = std::min<std::size_t>(rows.end, copied);
    if (rows.begin >= last) continue;
    double* target = means.data() + rows.begin * d;
    if (owner == channel.rank()) std::copy(x, x + (last - rows.begin) * d, target);
    channel.broadcastDoubles(target, (last - rows.begin) * d, owner);
  }
  for (std::size_t c = copied; c < k; ++c) {
    std::span<double> mean = means.mutableRow(c);
    std::fill(mean.begin(), mean.end(), share.lastValue);
  }

  // Overall mean: a sum times the reciprocal of the row count; the spread: a true division.
  const auto used = static_cast<long long>(share.rowCount);
  const double reciprocal = 1.0 / static_cast<double>(used);
  std::vector<double> overallMean(d, 0.0);
  channel.chainSums(overallMean.data(), d, kTagMeanSums, [&](double* sums) {
    for (std::size_t i = 0; i < d; ++i) {
      double sum = sums[i];
      for (std::size_t j = 0; j < n; ++j) sum += x[j * d + i];
      sums[i] = sum;
    }
  });
  for (std::size_t i = 0; i < d; ++i) overallMean[i] = overallMean[i] * reciprocal;
  double spread = 0.0;
  channel.chainSums(&spread, 1, kTagSpreadSums, [&](double* sum) {
    double running = *sum;
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < d; ++i) {
        double difference = x[j * d + i] - overallMean[i];
        running += difference * difference;
      }
    }
    *sum = running;
  });
  const double startingVariance = spread / static_cast<double>(used);
  for (std::size_t c = 0; c < k; ++c) variances.push_back(startingVariance);
  const double startingWeight = 1.0 / static_cast<double>(clusterCount);
  for (std::size_t c = 0; c < k; ++c) weights.push_back(startingWeight);
}

FitSummary fitShares(const RankChannel& channel, ThreadPool& pool, const TrainingShare& share,
                     RowTable& means, std::vector<double>& variances,
                     std::vector<double>& weights, double epsilon,
                     const IterationObserver& afterIteration) {
  const std::size_t k = weights.size();
  const std::size_t d = static_cast<std::size_t>(share.dimension);
  const std::size_t n = share.rows.rowCount();
  const double* __restrict x = share.rows.data();

  checkStartingVariances(variances);

  // Everything the loop needs is allocated here, and all ranks agree that it could be, so that
  // no rank can fail inside the loop while the others wait for its sums.
  const std::size_t stride = componentStride(k);
  RowTable responsibilities;
  std::vector<double> responsibilitySums, newMeans, varianceSums, distanceScratch;
  std::unique_ptr<SharePosteriors> rowWork;
  bool allocated = true;
  try {
    responsibilities.reset(k);
    responsibilities.appendZeroRows(n);
    // One message: the running total of all responsibilities, each component's total, and
    // the sums of responsibility times value (d rows of stride entries).
    responsibilitySums.resize(1 + stride + d * stride);
    newMeans.resize(d * stride);
    varianceSums.resize(stride);
    distanceScratch.resize(k);
    rowWork = std::make_unique<SharePosteriors>(pool, k);
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  agreeOnAllocation(channel, allocated);

  double* __restrict table = responsibilities.data();
  // Between iterations the table holds each row's squared distances to the current means.
  rowWork->squaredDistances(x, n, d, means, table);
  const RowLoopTable& loops = rowWork->loops();
  FitSummary summary;
  for (;;) {
    ++summary.iterations;
    // This rank's posteriors need no other rank: they are formed while the sums of the ranks
    // before are still on their way.
    rowWork->posteriors(table, n, variances, weights);

    // Pass A: the sums of the new means and weights, continued over this rank's rows in order.
    std::fill(responsibilitySums.begin(), responsibilitySums.end(), 0.0);
    channel.chainSums(responsibilitySums.data(), responsibilitySums.size(),
                      kTagResponsibilitySums, [&](double* sums) {
                        double grandTotal = sums[0];
                        loops.accumulate(table, x, 0, n, d, k, sums + 1 + stride, sums + 1,
                                         grandTotal);
                        sums[0] = grandTotal;
                      });
    const double grandTotal = responsibilitySums[0];
    const double* totals = responsibilitySums.data() + 1;
    const double* meanSums = responsibilitySums.data() + 1 + stride;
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

    // Pass B: the variance sums from the new means, and, unless training ends here, the squared
    // distances to them for the next iteration; in the last iteration the table keeps that
    // iteration's responsibilities.
    std::fill(varianceSums.begin(), varianceSums.end(), 0.0);
    channel.chainSums(varianceSums.data(), varianceSums.size(), kTagVarianceSums,
                      [&](double* sums) {
                        continueSpreadSums(x, table, n, d, k, newMeans.data(), stride, sums,
                                           distanceScratch.data(), !converging);
                      });
    for (std::size_t c = 0; c < k; ++c) variances[c] = varianceSums[c] / totals[c];
    const double reciprocalTotal = 1.0 / grandTotal;
    for (std::size_t c = 0; c < k; ++c) weights[c] = reciprocalTotal * totals[c];

    checkIteration(summary.iterations, variances, weights, {totals, k}, change);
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

}  // namespace mixfit::mpi
