// The row loops of the model options' fit, built once for every x86-64 processor and once for
// AVX2 (policy_row_loops_baseline.cpp, policy_row_loops_avx2.cpp), in the namespace and with the
// target attribute those files name. Both builds run the same operations in the same order with
// no multiply-add contracted, so they give the same doubles; MIXFIT_ROW_LOOPS chooses between
// them as it does for the default model's loops.
#include "model/policy_row_loops.hpp"

#include "model/mixture_math.hpp"
#include "model/normalised_posteriors.hpp"
#include "model/portable_exp_log.hpp"

namespace mixfit::MIXFIT_POLICY_NAMESPACE {
namespace {

// The first round's sums of components [first, last) over `usedRows` rows: totals[c] += r(j,c),
// sums[c * d + i] += r(j,c) * x(j,i), rows outermost, each sum one chain in row order.
MIXFIT_POLICY_TARGET
void continueMeanSums(const RowTable& rows, std::size_t usedRows, const RowTable& r,
                      std::size_t first, std::size_t last, double* totals, double* sums) {
  const std::size_t d = rows.width();
  for (std::size_t j = 0; j < usedRows; ++j) {
    const double* row = rows[j].data();
    const double* rj = r[j].data();
    for (std::size_t c = first; c < last; ++c) {
      const double rc = rj[c];
      totals[c] += rc;
      double* sum = sums + c * d;
      for (std::size_t i = 0; i < d; ++i) sum[i] += rc * row[i];
    }
  }
}

// q[c] = squaredDistance(row, means[c]) for every c, four components at a time (each still its
// own chain from coordinate 0 up, so the same doubles, with four chains in flight).
MIXFIT_POLICY_TARGET
void squaredDistancesOfRow(DataRow row, const RowTable& means, std::span<double> q) {
  const std::size_t k = means.rowCount();
  const std::size_t d = row.size();
  const double* x = row.data();
  std::size_t c = 0;
  for (; c + 4 <= k; c += 4) {
    const double* m0 = means[c].data();
    const double* m1 = means[c + 1].data();
    const double* m2 = means[c + 2].data();
    const double* m3 = means[c + 3].data();
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
      const double e0 = x[i] - m0[i], e1 = x[i] - m1[i], e2 = x[i] - m2[i], e3 = x[i] - m3[i];
      s0 += e0 * e0;
      s1 += e1 * e1;
      s2 += e2 * e2;
      s3 += e3 * e3;
    }
    q[c] = s0;
    q[c + 1] = s1;
    q[c + 2] = s2;
    q[c + 3] = s3;
  }
  for (; c < k; ++c) q[c] = squaredDistance(row, means[c]);
}

// One row's posteriors and log-likelihood under the diagonal model.
MIXFIT_POLICY_TARGET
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

MIXFIT_POLICY_TARGET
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

const PolicyRowLoops& policyRowLoops() noexcept {
  static constexpr PolicyRowLoops loops{continueMeanSums, squaredDistancesOfRow,
                                        diagonalRowPosteriors, diagonalVarianceSums};
  return loops;
}

}  // namespace mixfit::MIXFIT_POLICY_NAMESPACE
