#include "model/gaussian_mixture.hpp"

#include <limits>

#include "model/blocked_passes.hpp"
#include "model/em_kernels.hpp"
#include "model/fit_guard.hpp"

namespace mixfit {

GaussianMixture::GaussianMixture()
    : dimension(0), clusterCount(0), epsilon(1e-6), threadPool_(std::make_unique<ThreadPool>(1)) {}

GaussianMixture::~GaussianMixture() = default;

void GaussianMixture::setThreadCount(std::size_t threadCount) {
  threadPool_ = std::make_unique<ThreadPool>(threadCount);
}

void GaussianMixture::initialize(std::int32_t newClusterCount) {
  clusterCount = newClusterCount;
  const std::size_t d = static_cast<std::size_t>(dimension);
  means.reset(d);
  variances.clear();
  weights.clear();
  for (std::int32_t c = 0; c < clusterCount; ++c) {
    means.appendRow(trainRows[static_cast<std::size_t>(c)]);
  }

  // The overall mean is a sum times the reciprocal of the used row count, the variance a true
  // division by it: the two differ in the last bit, and the reference results use exactly these.
  const long long used = usedRowCount(trainRows.rowCount());
  const double reciprocal = 1.0 / static_cast<double>(used);
  // The d sums in one pass over the rows, each still from 0 in increasing row order: a pass per
  // coordinate would read every row of a large table d times.
  std::vector<double> overallMean(d, 0.0);
  double spread = 0.0;
  if (sumOrder_ == SumOrder::blocked) {
    spread = blockedStartingSpread(threadPool(), trainRows.data(),
                                   used > 0 ? static_cast<std::size_t>(used) : 0, d, reciprocal,
                                   overallMean);
  } else {
    for (long long j = 0; j < used; ++j) {
      DataRow row = trainRows[static_cast<std::size_t>(j)];
      for (std::size_t i = 0; i < d; ++i) overallMean[i] += row[i];
    }
    for (std::size_t i = 0; i < d; ++i) overallMean[i] = overallMean[i] * reciprocal;
    for (long long j = 0; j < used; ++j) {
      DataRow row = trainRows[static_cast<std::size_t>(j)];
      for (std::size_t i = 0; i < d; ++i) {
        double difference = row[i] - overallMean[i];
        spread += difference * difference;
      }
    }
  }
  const double startingVariance = spread / static_cast<double>(used);
  for (std::int32_t c = 0; c < clusterCount; ++c) variances.push_back(startingVariance);
  const double startingWeight = 1.0 / static_cast<double>(clusterCount);
  for (std::int32_t c = 0; c < clusterCount; ++c) weights.push_back(startingWeight);
}

void GaussianMixture::train() {
  const long long used = usedRowCount(trainRows.rowCount());
  FitGuard guard(iterationLimit_, epsilon);
  fitMixture(threadPool(), trainRows, used > 0 ? static_cast<std::size_t>(used) : 0, means,
             variances, weights, responsibilities, epsilon, std::numeric_limits<std::size_t>::max(),
             [&](std::size_t iteration, double change) {
               if (iterationWatcher_) iterationWatcher_(iteration, change);
               guard.afterIteration(iteration, change, means, variances, weights);
             },
             sumOrder_);
}

void GaussianMixture::classify(std::string testFileName) {
  const long long used = usedRowCount(testRows.rowCount());
  scoreRows(threadPool(), testRows, used > 0 ? static_cast<std::size_t>(used) : 0, means,
            variances, weights, testPosteriors);
  writeResults(std::move(testFileName));
}

}  // namespace mixfit
