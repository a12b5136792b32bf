#include "mpi/share_fit.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "model/em_passes.hpp"
#include "model/em_steps.hpp"
#include "model/mixfit_error.hpp"

namespace mixfit::mpi {
namespace {

// The running sums as one message, in a fixed order: the mean sums, the component totals and the
// grand total after pass A; the variance sums and the grand total after pass B.
void packMeanSums(const RunningSums& sums, double* message) {
  message = std::copy(sums.meanSums.begin(), sums.meanSums.end(), message);
  message = std::copy(sums.totals.begin(), sums.totals.end(), message);
  *message = sums.grandTotal;
}
void unpackMeanSums(const double* message, RunningSums& sums) {
  std::copy(message, message + sums.meanSums.size(), sums.meanSums.begin());
  message += sums.meanSums.size();
  std::copy(message, message + sums.totals.size(), sums.totals.begin());
  sums.grandTotal = message[sums.totals.size()];
}
void packVarianceSums(const RunningSums& sums, double* message) {
  message = std::copy(sums.varianceSums.begin(), sums.varianceSums.end(), message);
  *message = sums.grandTotal;
}
void unpackVarianceSums(const double* message, RunningSums& sums) {
  std::copy(message, message + sums.varianceSums.size(), sums.varianceSums.begin());
  sums.grandTotal = message[sums.varianceSums.size()];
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

  checkStartingVariances(variances);

  // Everything the loop needs is allocated here, and all ranks agree that it could be, so that
  // no rank can fail inside the loop while the others wait for its sums.
  RowTable responsibilities;
  std::unique_ptr<IterationPasses> passes;
  std::unique_ptr<RunningSums> sums;
  std::vector<double> newMeans, meanMessage, varianceMessage;
  bool allocated = true;
  try {
    responsibilities.reset(k);
    responsibilities.appendZeroRows(n);
    passes = std::make_unique<IterationPasses>(pool, d, k, n);
    sums = std::make_unique<RunningSums>(d, k);
    newMeans.resize(d * sums->stride);
    meanMessage.resize(sums->meanSums.size() + sums->totals.size() + 1);
    varianceMessage.resize(sums->varianceSums.size() + 1);
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  agreeOnAllocation(channel, allocated);

  // The grand total runs in the same round on every rank, since its running value is handed on
  // with that round's sums: beside the mean sums when every rank works on one thread, as
  // fitMixture does, else beside the variance sums, whose chains are the longest.
  int workers = static_cast<int>(passes->workerCount()), mostWorkers = 1;
  MPI_Allreduce(&workers, &mostWorkers, 1, MPI_INT, MPI_MAX, channel.comm());
  const bool totalWithMeans = mostWorkers == 1;

  const RowSlice all{share.rows.data(), responsibilities.data(), n};
  const std::size_t stride = sums->stride;
  // Between iterations the table holds each row's squared distances to the current means.
  if (n > 0) passes->squaredDistances(all, means);
  FitSummary summary;
  for (;;) {
    ++summary.iterations;
    sums->clear();
    // Pass A: the sums of the new means and weights, continued over this rank's rows in order.
    // The first rank waits for no one and overlaps its sums with its posteriors; the others form
    // their posteriors while the sums of the ranks before are still on their way.
    if (channel.isFirst()) {
      if (n > 0) passes->posteriorsAndMeanSums(all, variances, weights, *sums, totalWithMeans);
    } else if (n > 0) {
      passes->posteriors(all, variances, weights);
    }
    channel.chainSums(meanMessage.data(), meanMessage.size(), kTagResponsibilitySums,
                      [&](double* message) {
                        if (channel.isFirst()) {
                          packMeanSums(*sums, message);
                          return;
                        }
                        unpackMeanSums(message, *sums);
                        if (n > 0) passes->continueMeanSums(all, *sums, totalWithMeans);
                        packMeanSums(*sums, message);
                      });
    unpackMeanSums(meanMessage.data(), *sums);
    const double change = formNewMeans(*sums, means, newMeans);
    summary.change = change;
    const bool converging = change < epsilon;

    // Pass B: the variance sums from the new means, and, unless training ends here, the squared
    // distances to them for the next iteration; in the last iteration the table keeps that
    // iteration's responsibilities.
    channel.chainSums(varianceMessage.data(), varianceMessage.size(), kTagVarianceSums,
                      [&](double* message) {
                        if (!channel.isFirst()) unpackVarianceSums(message, *sums);
                        if (n > 0) {
                          passes->continueVarianceSums(all, newMeans.data(), *sums,
                                                       !totalWithMeans, !converging);
                        }
                        packVarianceSums(*sums, message);
                      });
    unpackVarianceSums(varianceMessage.data(), *sums);
    formVariancesAndWeights(*sums, variances, weights);

    checkIteration(summary.iterations, variances, weights, {sums->totals.data(), k}, change);
    if (converging) {
      summary.converged = true;
      break;
    }
    adoptNewMeans(newMeans, stride, means);
    if (afterIteration) afterIteration(summary.iterations, change);
  }
  return summary;
}

}  // namespace mixfit::mpi
