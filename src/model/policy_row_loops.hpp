#pragma once
// The row loops of the model options' fit: the first round's mean sums, the squared distances of
// rows to every mean, the diagonal model's log-terms and variance sums, and the full model's
// log-terms and scatter sums. Each exists
// twice, for every x86-64 processor (baseline) and for AVX2, computing the same doubles; the set
// the run chose for the default model's loops (MIXFIT_ROW_LOOPS, or the widest this processor
// has) chooses these too.

#include <cstddef>
#include <span>

#include "model/covariance_policy.hpp"
#include "model/tables.hpp"

namespace mixfit {

struct PolicyRowLoops {
  // The first round's sums of components [first, last) over `usedRows` rows: totals[c] +=
  // r(j,c), sums[c * d + i] += r(j,c) * x(j,i), rows outermost, each sum one chain in row order.
  void (*continueMeanSums)(const RowTable& rows, std::size_t usedRows, const RowTable& r,
                           std::size_t first, std::size_t last, double* totals, double* sums);
  // q[r * k + c] = squaredDistance(row r, means[c]) for `count` rows at x (row r at
  // x + r * d), k = means.rowCount(): rows in vector lanes, each distance its one chain.
  void (*squaredDistancesOfRows)(const double* x, std::size_t count, std::size_t d,
                                 const RowTable& means, double* q);
  // The diagonal model's log-terms of a row, terms[c] = K_c - the sum from coordinate 0 up of
  // ((x_i - m_ci)^2) * h_ci (constants: K_c and h_ci = 0.5 / v_ci), and its variance sums
  // (DiagonalCovariance::continueVarianceSums).
  void (*diagonalLogTerms)(DataRow row, const MixtureParameters& parameters,
                           const PassConstants& constants, double* terms) noexcept;
  void (*diagonalVarianceSums)(const RowTable& rows, std::size_t usedRows,
                               const RowTable& responsibilities, const RowTable& newMeans,
                               std::size_t first, std::size_t last, std::span<double> sums);
  // The full and tied models' log-terms of `count` rows (row r at x + r * d) under k
  // components: terms[r * k + c] = K_c - 0.5 * q, q the sum from i = 0 up of y_i * y_i,
  // y_i the sum from j = 0 up to i of u_c(i, j) * (x_j - m_cj) (u_c, d x d row-major, the
  // inverse of component c's Cholesky factor; K_c from constants). Rows go eight at a time
  // into vector lanes; each row's sums keep that order.
  void (*fullLogTerms)(const double* x, std::size_t count, std::size_t d, std::size_t k,
                       const double* means, const double* factors, const double* constants,
                       double* terms);
  // The scatter sums' chains [firstChain, lastChain): chain c * t + i (i + 1) / 2 + l, with
  // t = d (d + 1) / 2 and l <= i, is sums[c * d * d + i * d + l], which runs on by
  // ((x_i - m'_ci) * r(j,c)) * (x_l - m'_cl), rows outermost from 0 up, one chain each. Other
  // entries of the lines these chains lie on may run on too (the same way); the caller keeps
  // only the chains' entries.
  void (*fullScatterSums)(const RowTable& rows, std::size_t usedRows,
                          const RowTable& responsibilities, const RowTable& newMeans,
                          std::size_t firstChain, std::size_t lastChain, std::span<double> sums);
};

namespace baseline {
const PolicyRowLoops& policyRowLoops() noexcept;
}
namespace avx2 {
const PolicyRowLoops& policyRowLoops() noexcept;
}

// The loops of the chosen row-loop set (chosenRowLoopSet()).
const PolicyRowLoops& chosenPolicyRowLoops() noexcept;

}  // namespace mixfit
