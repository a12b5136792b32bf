#include "model/start_first_rows.hpp"

namespace mixfit {

MixtureParameters firstRowsStart(const CovariancePolicy& policy, const RowTable& rows,
                                 std::size_t usedRows, std::size_t k) {
  MixtureParameters start;
  start.means.reset(rows.width());
  for (std::size_t c = 0; c < k; ++c) start.means.appendRow(rows[c]);
  policy.firstRowsVariances(rows, usedRows, k, start.variances);
  const double weight = 1.0 / static_cast<double>(k);
  start.weights.assign(k, weight);
  return start;
}

}  // namespace mixfit
