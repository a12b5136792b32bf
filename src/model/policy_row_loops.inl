// The row loops of the model options' fit, built once for every x86-64 processor and once for
// AVX2 (policy_row_loops_baseline.cpp, policy_row_loops_avx2.cpp), in the namespace and with the
// target attribute those files name. Both builds run the same operations in the same order with
// no multiply-add contracted, so they give the same doubles; MIXFIT_ROW_LOOPS chooses between
// them as it does for the default model's loops.
#include "model/policy_row_loops.hpp"

#include <cstring>
#include <vector>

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

// Four doubles side by side; the baseline build splits each operation in two. Only lane-wise
// operations are used, so every lane computes what a scalar loop would.
typedef double Lanes __attribute__((vector_size(32)));

// Lanes from and to plain doubles (the tables' storage is aligned as double only).
MIXFIT_POLICY_TARGET inline Lanes loadLanes(const double* from) {
  Lanes lanes;
  std::memcpy(&lanes, from, sizeof lanes);
  return lanes;
}
MIXFIT_POLICY_TARGET inline void storeLanes(double* to, Lanes lanes) {
  std::memcpy(to, &lanes, sizeof lanes);
}
constexpr std::size_t kRowsPerBlock = 8;

MIXFIT_POLICY_TARGET
void fullLogTerms(const double* x, std::size_t count, std::size_t d, std::size_t k,
                  const double* means, const double* factors, const double* constants,
                  double* terms) {
  // The block's rows transposed: coordinate j of row r at xt[8 j + r]; e likewise for the
  // differences from one mean. A short last block repeats its last row in the spare lanes,
  // whose results are dropped.
  std::vector<double> xt(kRowsPerBlock * d), e(kRowsPerBlock * d);
  for (std::size_t begin = 0; begin < count; begin += kRowsPerBlock) {
    const std::size_t rowsHere = count - begin < kRowsPerBlock ? count - begin : kRowsPerBlock;
    for (std::size_t r = 0; r < kRowsPerBlock; ++r) {
      const double* row = x + (begin + (r < rowsHere ? r : rowsHere - 1)) * d;
      for (std::size_t j = 0; j < d; ++j) xt[kRowsPerBlock * j + r] = row[j];
    }
    for (std::size_t c = 0; c < k; ++c) {
      const double* mean = means + c * d;
      const double* u = factors + c * d * d;
      for (std::size_t j = 0; j < d; ++j) {
        const Lanes m = {mean[j], mean[j], mean[j], mean[j]};
        storeLanes(&e[8 * j], loadLanes(&xt[8 * j]) - m);
        storeLanes(&e[8 * j + 4], loadLanes(&xt[8 * j + 4]) - m);
      }
      Lanes q0 = {0.0, 0.0, 0.0, 0.0}, q1 = q0;
      std::size_t i = 0;
      // Two rows of the factor at a time: four independent chains in flight, each still
      // summed from j = 0 up.
      for (; i + 2 <= d; i += 2) {
        const double* ua = u + i * d;
        const double* ub = ua + d;
        Lanes a0 = {0.0, 0.0, 0.0, 0.0}, a1 = a0, b0 = a0, b1 = a0;
        for (std::size_t j = 0; j <= i; ++j) {
          const Lanes fa = {ua[j], ua[j], ua[j], ua[j]};
          const Lanes fb = {ub[j], ub[j], ub[j], ub[j]};
          a0 = a0 + fa * loadLanes(&e[8 * j]);
          a1 = a1 + fa * loadLanes(&e[8 * j + 4]);
          b0 = b0 + fb * loadLanes(&e[8 * j]);
          b1 = b1 + fb * loadLanes(&e[8 * j + 4]);
        }
        const Lanes fb = {ub[i + 1], ub[i + 1], ub[i + 1], ub[i + 1]};
        b0 = b0 + fb * loadLanes(&e[8 * (i + 1)]);
        b1 = b1 + fb * loadLanes(&e[8 * (i + 1) + 4]);
        q0 = q0 + a0 * a0;
        q1 = q1 + a1 * a1;
        q0 = q0 + b0 * b0;
        q1 = q1 + b1 * b1;
      }
      for (; i < d; ++i) {
        const double* ua = u + i * d;
        Lanes a0 = {0.0, 0.0, 0.0, 0.0}, a1 = a0;
        for (std::size_t j = 0; j <= i; ++j) {
          const Lanes fa = {ua[j], ua[j], ua[j], ua[j]};
          a0 = a0 + fa * loadLanes(&e[8 * j]);
          a1 = a1 + fa * loadLanes(&e[8 * j + 4]);
        }
        q0 = q0 + a0 * a0;
        q1 = q1 + a1 * a1;
      }
      const Lanes half = {0.5, 0.5, 0.5, 0.5};
      const Lanes kc = {constants[c], constants[c], constants[c], constants[c]};
      const Lanes t0 = kc - half * q0, t1 = kc - half * q1;
      for (std::size_t r = 0; r < rowsHere; ++r) {
        terms[(begin + r) * k + c] = r < 4 ? t0[r] : t1[r - 4];
      }
    }
  }
}

MIXFIT_POLICY_TARGET
void fullScatterSums(const RowTable& rows, std::size_t usedRows,
                     const RowTable& responsibilities, const RowTable& newMeans,
                     std::size_t first, std::size_t last, std::span<double> sums) {
  const std::size_t d = rows.width();
  // Rows go eight at a time: each sum is loaded once per block, runs on over the block's rows
  // in increasing order (the same chain as one row at a time) and is stored once. Rows whose
  // responsibility is 0 add +0 to every sum (the sums are never -0) and are left out.
  std::vector<double> difference(kRowsPerBlock * d), weighted(kRowsPerBlock * d);
  const std::size_t whole = d - d % 4;
  for (std::size_t begin = 0; begin < usedRows; begin += kRowsPerBlock) {
    const std::size_t end = usedRows - begin < kRowsPerBlock ? usedRows : begin + kRowsPerBlock;
    for (std::size_t c = first; c < last; ++c) {
      const double* mean = newMeans[c].data();
      std::size_t taken = 0;
      for (std::size_t j = begin; j < end; ++j) {
        const double rc = responsibilities[j][c];
        if (rc == 0.0) continue;
        const double* row = rows[j].data();
        double* e = difference.data() + taken * d;
        double* w = weighted.data() + taken * d;
        for (std::size_t i = 0; i < d; ++i) {
          e[i] = row[i] - mean[i];
          w[i] = e[i] * rc;
        }
        ++taken;
      }
      if (taken == 0) continue;
      double* sum = sums.data() + c * d * d;
      // Four entries of a line at a time, up to the diagonal rounded up to four (the entries
      // past the diagonal are sums of their own that nothing reads), the rest one by one.
      for (std::size_t i = 0; i < d; ++i) {
        double* line = sum + i * d;
        const std::size_t rounded = (i + 4) - (i + 4) % 4;
        const std::size_t vectorEnd = rounded < whole ? rounded : whole;
        std::size_t l = 0;
        for (; l < vectorEnd; l += 4) {
          Lanes accumulated = loadLanes(line + l);
          for (std::size_t r = 0; r < taken; ++r) {
            const double wi = weighted[r * d + i];
            const Lanes w = {wi, wi, wi, wi};
            accumulated = accumulated + w * loadLanes(&difference[r * d + l]);
          }
          storeLanes(line + l, accumulated);
        }
        for (; l <= i; ++l) {
          double accumulated = line[l];
          for (std::size_t r = 0; r < taken; ++r) {
            accumulated += weighted[r * d + i] * difference[r * d + l];
          }
          line[l] = accumulated;
        }
      }
    }
  }
}

}  // namespace

const PolicyRowLoops& policyRowLoops() noexcept {
  static constexpr PolicyRowLoops loops{continueMeanSums,      squaredDistancesOfRow,
                                        diagonalRowPosteriors, diagonalVarianceSums,
                                        fullLogTerms,          fullScatterSums};
  return loops;
}

}  // namespace mixfit::MIXFIT_POLICY_NAMESPACE
