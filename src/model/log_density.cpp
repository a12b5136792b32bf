/*
 * Computes log densities row by row, with the rows split into consecutive blocks, one per working
 * thread. The shaped model has its own formula here, direct at first and through logarithms when
 * the plain sum is unusable; the other models take the value their policy returns for each row.
 */
#include "model/log_density.hpp"

#include <cmath>
#include <vector>

#include "model/mixture_math.hpp"

namespace mixfit {

double shapedLogDensity(DataRow row, const MixtureParameters& parameters,
                        std::span<double> scratch) noexcept {
  const std::size_t k = parameters.componentCount();
  const std::vector<double>& weights = parameters.weights;
  const std::vector<double>& variances = parameters.variances;
  double sum = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    // The squared distance is kept, so that the logarithmic pass below need not compute it again.
    scratch[c] = squaredDistance(row, parameters.means[c]);
    sum += weights[c] * densityFromSquaredDistance(scratch[c], variances[c]);
  }
  // NaN leaves here as NaN, whatever needsLogSpace says of it.
  if (!needsLogSpace(sum) || std::isnan(sum)) return std::log(sum);
  double largest = -HUGE_VAL;
  for (std::size_t c = 0; c < k; ++c) {
    const double v = variances[c];
    scratch[c] = (std::log(weights[c]) + (-(scratch[c] / (2.0 * v)))) -
                 std::log(v * kDensityNormaliser);
    if (scratch[c] > largest) largest = scratch[c];
  }
  // An infinite maximum would make the differences below infinity minus infinity, which is NaN.
  if (largest == -HUGE_VAL || largest == HUGE_VAL) return largest;
  double total = 0.0;
  // Subtracting the largest term keeps exp in range: for -1000 and -1001 the total is 1 + 0.368,
  // and the result about -999.687, where exp of either term alone would be 0.
  for (std::size_t c = 0; c < k; ++c) total += std::exp(scratch[c] - largest);
  return largest + std::log(total);
}

void logDensityOfRows(ThreadPool& pool, CovarianceKind kind, const RowTable& rows,
                      std::size_t usedRows, const MixtureParameters& parameters, double* out) {
  const std::size_t n = usedRows, k = parameters.componentCount(), d = rows.width();
  const std::size_t parts = pool.workersFor(static_cast<double>(n * k * d) * 2.0);
  if (kind != CovarianceKind::shaped) {
    const CovariancePolicy& policy = covariancePolicy(kind);
    PassConstants constants;
    policy.prepare(parameters, constants);
    pool.run([&](std::size_t worker) {
      if (worker >= parts) return;
      // Each worker has its own buffers, as every row overwrites them.
      std::vector<double> scratch(k), posterior(k);
      const std::size_t begin = n * worker / parts, end = n * (worker + 1) / parts;
      for (std::size_t j = begin; j < end; ++j) {
        out[j] = policy.rowPosteriors(rows[j], parameters, constants, scratch, posterior, true);
      }
    });
    return;
  }
  pool.run([&](std::size_t worker) {
    if (worker >= parts) return;
    std::vector<double> scratch(k);
    // Neighbouring blocks share their bound, so no row is missed or done twice: 10 rows in 3 parts
    // give 0-3, 3-6 and 6-10, the end excluded.
    const std::size_t begin = n * worker / parts, end = n * (worker + 1) / parts;
    for (std::size_t j = begin; j < end; ++j) {
      out[j] = shapedLogDensity(rows[j], parameters, scratch);
    }
  });
}

}  // namespace mixfit
