/*
 * Turns responsibilities into starting parameters with one M-step, and finds where a process's
 * rows lie in the file. The seed-rows start uses that offset to build a table of ones and zeros,
 * then follows the same path as the other starts. Both steps use the carrier, so all processes
 * must call them in the same order.
 */
#include "model/start_responsibilities.hpp"

#include "model/mixfit_error.hpp"
#include "model/policy_fit.hpp"

namespace mixfit {

std::size_t firstRowOfProcess(const TrainingRows& training, SumCarrier& carrier) {
  double before = 0.0;
  std::size_t first = 0;
  carrier.carry(SumRound::modelRound, &before, 1, [&] {
    // Read before this process adds its own rows, and inside the carry, because afterwards
    // `before` holds the total. Processes with 4, 3 and 5 rows get 0, 4 and 7.
    first = static_cast<std::size_t>(before);
    before += static_cast<double>(training.usedRows);
  });
  return first;
}

MixtureParameters startFromResponsibilities(ThreadPool& pool, const CovariancePolicy& policy,
                                            const TrainingRows& training,
                                            const RowTable& responsibilities, double minVariance,
                                            const std::string& startName, SumCarrier& carrier,
                                            double regCovar, bool componentTotalEpsilon) {
  MixtureParameters start;
  std::vector<double> totals;
  maximisationStep(pool, policy, training, responsibilities, minVariance, start.means, start,
                   totals, carrier, nullptr, regCovar, componentTotalEpsilon);
  for (std::size_t c = 0; c < totals.size(); ++c) {
    // Written as a negation so that a NaN total is refused too.
    if (!(totals[c] > 0.0)) {
      throw MixfitError("the fit failed at the start: the " + startName +
                            " start leaves component " + std::to_string(c) +
                            " without rows: the training rows hold fewer than " +
                            std::to_string(totals.size()) + " distinct rows",
                        kExitDataError);
    }
  }
  return start;
}

MixtureParameters seedRowsStart(ThreadPool& pool, const CovariancePolicy& policy,
                                const TrainingRows& training,
                                const std::vector<std::size_t>& seedRows, double minVariance,
                                const std::string& startName, SumCarrier& carrier,
                                double regCovar) {
  const std::size_t k = seedRows.size();
  const std::size_t n = training.usedRows;
  const std::size_t firstRow = firstRowOfProcess(training, carrier);
  RowTable responsibilities(k);
  responsibilities.appendRowsForOverwrite(n);
  for (std::size_t j = 0; j < n; ++j) {
    std::span<double> r = responsibilities.mutableRow(j);
    // The rows were appended for overwriting, so each entry must be set before the ones go in.
    for (std::size_t c = 0; c < k; ++c) r[c] = 0.0;
  }
  for (std::size_t c = 0; c < k; ++c) {
    // Testing against firstRow first keeps the subtraction from wrapping. A seed row that no
    // process holds leaves its column at 0, and the check on the totals then throws.
    if (seedRows[c] >= firstRow && seedRows[c] - firstRow < n) {
      responsibilities.mutableRow(seedRows[c] - firstRow)[c] = 1.0;
    }
  }
  return startFromResponsibilities(pool, policy, training, responsibilities, minVariance,
                                   startName, carrier, regCovar);
}

}  // namespace mixfit
