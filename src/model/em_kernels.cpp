#include "model/em_kernels.hpp"

#include "model/em_passes.hpp"
#include "model/em_steps.hpp"

namespace mixfit {

FitSummary fitMixture(ThreadPool& pool, const RowTable& rows, std::size_t usedRows,
                      RowTable& means, std::vector<double>& variances,
                      std::vector<double>& weights, RowTable& responsibilities, double epsilon,
                      std::size_t iterationLimit, const IterationObserver& afterIteration,
                      SumOrder order) {
  const std::size_t k = weights.size();
  const std::size_t d = rows.width();

  checkStartingVariances(variances);

  // Between iterations the responsibilities table holds each row's squared distances to the
  // current means; the first round of passes turns them into the posteriors, the second into
  // the next distances.
  responsibilities.reset(k);
  responsibilities.appendRowsForOverwrite(usedRows);  // squaredDistances writes every entry
  const RowSlice all{rows.data(), responsibilities.data(), usedRows};
  IterationPasses passes(pool, d, k, usedRows, order);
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
    const double change = formNewMeans(sums, means, newMeans);
    const bool converging = change < epsilon;
    const bool lastIteration = converging || summary.iterations == iterationLimit;

    // The variance sums from the new means and, unless training ends here, each row's squared
    // distances to them for the next iteration. In the last iteration the table keeps that
    // iteration's responsibilities.
    passes.continueVarianceSums(all, newMeans.data(), sums, !totalWithMeans, !lastIteration);
    formVariancesAndWeights(sums, variances, weights);

    checkIteration(summary.iterations, variances, weights, {sums.totals.data(), k}, change);
    if (converging) {
      summary.converged = true;
      break;
    }
    adoptNewMeans(newMeans, stride, means);
    if (afterIteration) afterIteration(summary.iterations, change);
  }
  return summary;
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
