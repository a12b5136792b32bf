#include "model/covariance_diagonal.hpp"

#include "model/normalised_posteriors.hpp"
#include "model/portable_exp_log.hpp"
#include "model/spread_of_rows.hpp"

namespace mixfit {

namespace {

// The per-row loops, built for AVX2 as well where the processor has it (chosen at run time).
// No multiply-add is contracted and every sum keeps its order, so both give the same doubles.
// Not under ThreadSanitizer: the loader runs the clones' resolver before its runtime is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define MIXFIT_POLICY_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define MIXFIT_POLICY_CLONES
#endif

MIXFIT_POLICY_CLONES
double diagonalRowPosteriors(DataRow row, const MixtureParameters& parameters,
                             const PassConstants& constants, std::span<double> scratch,
                             std::span<double> posteriors, bool withLikelihood) noexcept {
  const std::size_t k = parameters.weights.size();
  const std::size_t d = row.size();
  const double* x = row.data();
  std::size_t c = 0;
  // Four components at a time, each sum its own chain from coordinate 0 up: the same doubles,
  // with four chains in flight.
  for (; c + 4 <= k; c += 4) {
    const double* m0 = parameters.means[c].data();
    const double* m1 = parameters.means[c + 1].data();
    const double* m2 = parameters.means[c + 2].data();
    const double* m3 = parameters.means[c + 3].data();
    const double* h0 = constants.perValue.data() + c * d;
    const double* h1 = h0 + d;
    const double* h2 = h1 + d;
    const double* h3 = h2 + d;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
      const double e0 = x[i] - m0[i], e1 = x[i] - m1[i], e2 = x[i] - m2[i], e3 = x[i] - m3[i];
      s0 += (e0 * e0) * h0[i];
      s1 += (e1 * e1) * h1[i];
      s2 += (e2 * e2) * h2[i];
      s3 += (e3 * e3) * h3[i];
    }
    scratch[c] = constants.perComponent[c] - s0;
    scratch[c + 1] = constants.perComponent[c + 1] - s1;
    scratch[c + 2] = constants.perComponent[c + 2] - s2;
    scratch[c + 3] = constants.perComponent[c + 3] - s3;
  }
  for (; c < k; ++c) {
    DataRow mean = parameters.means[c];
    const double* h = constants.perValue.data() + c * d;
    double scaled = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
      const double difference = row[i] - mean[i];
      scaled += (difference * difference) * h[i];
    }
    scratch[c] = constants.perComponent[c] - scaled;
  }
  return posteriorsFromLogTerms(scratch.first(k), posteriors, withLikelihood);
}

MIXFIT_POLICY_CLONES
void diagonalVarianceSums(const RowTable& rows, std::size_t usedRows,
                          const RowTable& responsibilities, const RowTable& newMeans,
                          std::size_t first, std::size_t last, std::span<double> sums) {
  const std::size_t d = rows.width();
  for (std::size_t j = 0; j < usedRows; ++j) {
    const double* row = rows[j].data();
    const double* r = responsibilities[j].data();
    for (std::size_t c = first; c < last; ++c) {
      const double* mean = newMeans[c].data();
      const double rc = r[c];
      double* sum = sums.data() + c * d;
      for (std::size_t i = 0; i < d; ++i) {
        const double difference = row[i] - mean[i];
        sum[i] += (difference * difference) * rc;
      }
    }
  }
}

}  // namespace


double DiagonalCovariance::freeParameters(std::size_t k, std::size_t d) const noexcept {
  const double kk = static_cast<double>(k);
  const double kd = kk * static_cast<double>(d);
  return (kk - 1.0) + kd + kd;
}

void DiagonalCovariance::firstRowsVariances(const RowSpread& spread, std::size_t fileRows,
                                            std::size_t k, std::vector<double>& variances) const {
  for (std::size_t c = 0; c < k; ++c) {
    for (double sum : spread.perCoordinate) variances.push_back(sum / static_cast<double>(fileRows));
  }
}

void DiagonalCovariance::prepare(const MixtureParameters& parameters,
                                 PassConstants& constants) const {
  const std::size_t k = parameters.weights.size();
  const std::size_t d = parameters.means.width();
  constants.perComponent.resize(k);
  constants.perValue.resize(k * d);
  for (std::size_t c = 0; c < k; ++c) {
    double logNormaliser = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
      const double v = parameters.variances[c * d + i];
      logNormaliser += 0.5 * portableLog(kTwoPi * v);
      constants.perValue[c * d + i] = 0.5 / v;
    }
    constants.perComponent[c] = portableLog(parameters.weights[c]) - logNormaliser;
  }
}

double DiagonalCovariance::rowPosteriors(DataRow row, const MixtureParameters& parameters,
                                         const PassConstants& constants,
                                         std::span<double> scratch,
                                         std::span<double> posteriors,
    bool withLikelihood) const noexcept {
  return diagonalRowPosteriors(row, parameters, constants, scratch, posteriors, withLikelihood);
}

void DiagonalCovariance::continueVarianceSums(const RowTable& rows, std::size_t usedRows,
                                              const RowTable& responsibilities,
                                              const RowTable& newMeans, std::size_t first,
                                              std::size_t last, std::span<double> sums) const {
  diagonalVarianceSums(rows, usedRows, responsibilities, newMeans, first, last, sums);
}

void DiagonalCovariance::finishVariances(std::span<const double> sums,
                                         std::span<const double> totals, std::size_t dimension,
                                         std::span<double> variances) const {
  for (std::size_t c = 0; c < totals.size(); ++c) {
    for (std::size_t i = 0; i < dimension; ++i) {
      variances[c * dimension + i] = sums[c * dimension + i] / totals[c];
    }
  }
}

}  // namespace mixfit
