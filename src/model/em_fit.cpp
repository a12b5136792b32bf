#include "model/em_fit.hpp"

#include <algorithm>
#include <memory>

#include "model/blocked_passes.hpp"
#include "model/em_passes.hpp"
#include "model/em_steps.hpp"

namespace mixfit {

std::size_t SumCarrier::gatherLeadingRows(const RowTable& held, std::size_t count,
                                          double* target) const {
  const std::size_t copied = std::min(count, held.rowCount());
  std::copy(held.data(), held.data() + copied * held.width(), target);
  return copied;
}

SumCarrier& oneProcess() {
  static SumCarrier carrier;
  return carrier;
}

void initializeMixture(const TrainingRows& training, std::int32_t clusterCount, RowTable& means,
                       std::vector<double>& variances, std::vector<double>& weights,
                       SumCarrier& carrier, SumOrder order, ThreadPool* pool) {
  const std::size_t d = training.rows.width();
  // No components (clusterCount 0 or below) leave the tables empty.
  const std::size_t k = clusterCount > 0 ? static_cast<std::size_t>(clusterCount) : 0;
  const std::size_t n = training.usedRows;
  const double* x = training.rows.data();
  means.reset(d);
  means.appendZeroRows(k);
  variances.clear();
  weights.clear();
  // Rows the file's processes do not hold (the end-of-file row) repeat the last value.
  for (std::size_t c = carrier.gatherLeadingRows(training.rows, k, means.data()); c < k; ++c) {
    std::span<double> mean = means.mutableRow(c);
    std::fill(mean.begin(), mean.end(), training.lastValue);
  }

  const double reciprocal = 1.0 / static_cast<double>(training.fileRows);
  // The d sums in one pass over the rows, each still from 0 in increasing row order: a pass per
  // coordinate would read every row of a large table d times.
  std::vector<double> overallMean(d, 0.0);
  double spread = 0.0;
  if (order == SumOrder::blocked) {
    // Blocks of rows summed on the workers, their partials then added in block order, handed
    // on with the open block's partial.
    ThreadPool oneWorker(1);
    spread = blockedStartingSpread(pool != nullptr ? *pool : oneWorker, x, n, d, reciprocal,
                                   overallMean, carrier);
  } else {
    carrier.carry(SumRound::overallMean, overallMean.data(), d, [&] {
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < d; ++i) overallMean[i] += x[j * d + i];
      }
    });
    for (std::size_t i = 0; i < d; ++i) overallMean[i] = overallMean[i] * reciprocal;
    carrier.carry(SumRound::spread, &spread, 1, [&] {
      double running = spread;
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < d; ++i) {
          double difference = x[j * d + i] - overallMean[i];
          running += difference * difference;
        }
      }
      spread = running;
    });
  }
  const double startingVariance = spread / static_cast<double>(training.fileRows);
  for (std::size_t c = 0; c < k; ++c) variances.push_back(startingVariance);
  const double startingWeight = 1.0 / static_cast<double>(clusterCount);
  for (std::size_t c = 0; c < k; ++c) weights.push_back(startingWeight);
}

namespace {

// The specified model's steps for the one loop (em_loop.hpp): the passes of IterationPasses and
// the steps of em_steps.hpp, over this process's rows as one slice.
class ShapedSteps {
public:
  ShapedSteps(IterationPasses& passes, RunningSums& sums, const RowSlice& all, std::size_t n,
              RowTable& means, std::vector<double>& variances, std::vector<double>& weights,
              std::vector<double>& newMeans, bool totalWithMeans)
      : passes_(passes), sums_(sums), all_(all), n_(n), means_(means), variances_(variances),
        weights_(weights), newMeans_(newMeans), totalWithMeans_(totalWithMeans) {}

  // The first round: the sums of the new means and weights. Where the sums start, they overlap
  // with the posteriors; elsewhere the posteriors are formed while the sums of the rows before
  // are still on their way.
  void meanRound(SumCarrier& carrier) {
    sums_.clear();
    if (carrier.startsSums()) {
      if (n_ > 0) passes_.posteriorsAndMeanSums(all_, variances_, weights_, sums_, totalWithMeans_);
      carrier.carry(SumRound::meanRound, sums_, [] {});
    } else {
      if (n_ > 0) passes_.posteriors(all_, variances_, weights_);
      carrier.carry(SumRound::meanRound, sums_, [&] {
        if (n_ > 0) passes_.continueMeanSums(all_, sums_, totalWithMeans_);
      });
    }
  }

  double formNewMeans() { return mixfit::formNewMeans(sums_, means_, newMeans_); }

  // The second round: the variance sums from the new means and, unless training ends here,
  // each row's squared distances to them for the next iteration. In the last iteration the
  // table keeps that iteration's responsibilities.
  void varianceRound(SumCarrier& carrier, bool lastIteration) {
    // (The blocked order's partials of whole blocks need no running sum: formed first.)
    if (n_ > 0) passes_.prepareVarianceSums(all_, newMeans_.data(), !lastIteration);
    carrier.carry(SumRound::varianceRound, sums_, [&] {
      if (n_ > 0) {
        passes_.continueVarianceSums(all_, newMeans_.data(), sums_, !totalWithMeans_,
                                     !lastIteration);
      }
    });
  }

  void formVariancesAndWeights() { mixfit::formVariancesAndWeights(sums_, variances_, weights_); }

  void check(std::size_t iteration, double change) const {
    checkIteration(iteration, variances_, weights_, {sums_.totals.data(), weights_.size()},
                   change);
  }

  void adoptNewMeans() { mixfit::adoptNewMeans(newMeans_, passes_.stride(), means_); }

private:
  IterationPasses& passes_;
  RunningSums& sums_;
  const RowSlice& all_;
  std::size_t n_;
  RowTable& means_;
  std::vector<double>& variances_;
  std::vector<double>& weights_;
  std::vector<double>& newMeans_;
  bool totalWithMeans_;
};

}  // namespace

FitSummary fitMixture(ThreadPool& pool, const RowTable& rows, std::size_t usedRows,
                      RowTable& means, std::vector<double>& variances,
                      std::vector<double>& weights, RowTable& responsibilities, double epsilon,
                      std::size_t iterationLimit, const IterationObserver& afterIteration,
                      SumCarrier& carrier, SumOrder order) {
  const std::size_t k = weights.size();
  const std::size_t d = rows.width();
  const std::size_t n = usedRows;

  checkStartingVariances(variances);

  // Everything the loop needs is allocated here, and all processes agree that it could be, so
  // that none can fail inside the loop while the others wait for its sums.
  std::unique_ptr<IterationPasses> passes;
  std::unique_ptr<RunningSums> sums;
  // Coordinate-major new means ([i][c]), zero beyond k, as the passes take them.
  std::vector<double> newMeans;
  bool allocated = true;
  try {
    responsibilities.reset(k);
    responsibilities.appendRowsForOverwrite(n);  // squaredDistances writes every entry
    passes = std::make_unique<IterationPasses>(pool, d, k, n, order);
    sums = std::make_unique<RunningSums>(d, k);
    newMeans.resize(d * passes->stride());
    carrier.prepare(*sums, order);
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  carrier.agreeOnAllocation(allocated);

  // The grand total feeds only the weights: it advances in whichever round it costs no time of
  // its own (the same round on every process, since its running value goes on with that
  // round's sums).
  const bool totalWithMeans = carrier.grandTotalWithMeanSums(*passes);

  // Between iterations the responsibilities table holds each row's squared distances to the
  // current means; the first round of passes turns them into the posteriors, the second into
  // the next distances.
  const RowSlice all{rows.data(), responsibilities.data(), n, carrier.firstRow(),
                     carrier.rowsFollow()};
  if (n > 0) passes->squaredDistances(all, means);

  ShapedSteps steps(*passes, *sums, all, n, means, variances, weights, newMeans, totalWithMeans);
  return runEmLoop(steps, carrier, epsilon, iterationLimit, afterIteration);
}

void scoreRows(ThreadPool& pool, const RowTable& rows, std::size_t usedRows,
               const RowTable& means, std::span<const double> variances,
               std::span<const double> weights, RowTable& posteriors) {
  const std::size_t k = weights.size();
  posteriors.reset(k);
  posteriors.appendRowsForOverwrite(usedRows);  // scoreRows writes every entry
  IterationPasses passes(pool, rows.width(), k, usedRows);
  passes.scoreRows({rows.data(), posteriors.data(), usedRows}, means, variances, weights);
}

}  // namespace mixfit
