/*
 * Builds a starting mixture from means gathered through the carrier, variances the policy derives
 * from the rows' spread, and equal weights.
 */
#include "model/start_first_rows.hpp"

#include <algorithm>

namespace mixfit {

MixtureParameters firstRowsStart(const CovariancePolicy& policy, const TrainingRows& training,
                                 std::size_t k, SumCarrier& carrier) {
  MixtureParameters start;
  start.means.reset(training.rows.width());
  start.means.appendZeroRows(k);
  // Starts at the count the gather returns; means from there to k get the last value in every
  // coordinate.
  for (std::size_t c = carrier.gatherLeadingRows(training.rows, k, start.means.data()); c < k;
       ++c) {
    std::span<double> mean = start.means.mutableRow(c);
    std::fill(mean.begin(), mean.end(), training.lastValue);
  }
  policy.firstRowsVariances(spreadOfRows(training, carrier, policy.needsCrossProducts()), training.fileRows, k,
                            start.variances);
  const double weight = 1.0 / static_cast<double>(k);
  start.weights.assign(k, weight);
  return start;
}

}  // namespace mixfit
