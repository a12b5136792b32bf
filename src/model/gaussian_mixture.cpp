/*
 * Connects the tables and parameters of the record to the EM routines, which fill them in place.
 * The short forms of initialize and train pass on the record's own training rows with a single
 * process; the long forms take a share of rows and a carrier. Starting parameters must be set
 * before training, and score reads whatever parameters are then in place.
 */
#include "model/gaussian_mixture.hpp"

#include <limits>

#include "model/fit_guard.hpp"

namespace mixfit {
namespace {

// A count of zero or less becomes 0; a negative one cast directly would wrap round to a huge size.
std::size_t usedRowsOf(const RowTable& rows) {
  const long long used = usedRowCount(rows.rowCount());
  return used > 0 ? static_cast<std::size_t>(used) : 0;
}

}  // namespace

TrainingRows GaussianMixture::trainingRows() const {
  // Row `used` is the first one past the used rows, so it is read only when the table really has
  // it and a column.
  const std::size_t used = usedRowsOf(trainRows);
  // The end-of-file row repeats the file's last number.
  const double lastValue = trainRows.rowCount() > used && trainRows.width() > 0
                               ? trainRows[used][0]
                               : 0.0;
  return TrainingRows{trainRows, used, used, lastValue};
}

void GaussianMixture::initialize(std::int32_t newClusterCount) {
  initializeMixture(trainingRows(), newClusterCount, means, variances, weights, oneProcess(),
                    sumOrder_);
  clusterCount = newClusterCount;
}

void GaussianMixture::initialize(std::int32_t newClusterCount, const TrainingRows& training,
                                 SumCarrier& carrier, ThreadPool* pool) {
  dimension = static_cast<std::int32_t>(training.rows.width());
  initializeMixture(training, newClusterCount, means, variances, weights, carrier, sumOrder_,
                    pool);
  clusterCount = newClusterCount;
}

void GaussianMixture::train(ThreadPool& pool) { train(pool, trainingRows(), oneProcess()); }

void GaussianMixture::train(ThreadPool& pool, const TrainingRows& training, SumCarrier& carrier) {
  FitGuard guard(iterationLimit_, epsilon, FitGuardWording{false, iterationLimitName_});
  const FitSummary fit = fitMixture(
      pool, training.rows, training.usedRows, means, variances, weights, responsibilities, epsilon,
      std::numeric_limits<std::size_t>::max(),
      [&](std::size_t iteration, double change) {
        // The observer comes first because the guard may throw: the iteration that ends the fit
        // this way has then been reported.
        if (iterationObserver_) iterationObserver_(iteration, change);
        guard.afterIteration(iteration, change, means, variances, weights);
      },
      carrier, sumOrder_);
  // Reached only when the fit returns; after a throw both fields keep their earlier values.
  trainedIterations = fit.iterations;
  finalChange = fit.change;
}

void GaussianMixture::score(ThreadPool& pool) {
  scoreRows(pool, testRows, usedRowsOf(testRows), means, variances, weights, testPosteriors);
}

}  // namespace mixfit
