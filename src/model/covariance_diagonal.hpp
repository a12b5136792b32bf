#pragma once
// The normalised diagonal Gaussian: each component has one variance per coordinate, density
// the product over i of (2 pi v_i)^(-1/2) exp(-(x_i - m_i)^2 / (2 v_i)).
//
// Arithmetic, exactly:
//   once per pass, per component: h_ci = 0.5 / v_ci and
//     K_c = log(w_c) - L_c, L_c the sum from i = 0 up of 0.5 * log(2 pi * v_ci);
//   per row: a_c = K_c - S_c, S_c the sum from i = 0 up of ((x_i - m_ci) * (x_i - m_ci)) * h_ci,
//     then the log-sum-exp step of normalised_posteriors.hpp;
//   variance: A_ci = the sum over rows j from 0 up of ((x_i - m'_ci) * (x_i - m'_ci)) * r(j,c),
//     v_ci = A_ci / B_c, B_c the component's responsibility total.

#include "model/covariance_policy.hpp"

namespace mixfit {

class DiagonalCovariance final : public CovariancePolicy {
public:
  CovarianceKind kind() const noexcept override { return CovarianceKind::diagonal; }
  const char* name() const noexcept override { return "diagonal"; }
  bool normalised() const noexcept override { return true; }
  std::size_t variancesPerComponent(std::size_t d) const noexcept override { return d; }
  // (k - 1) + k d + k d.
  double freeParameters(std::size_t k, std::size_t d) const noexcept override;
  // Per coordinate: the spread of that coordinate about the overall mean divided by usedRows.
  void firstRowsVariances(const RowSpread& spread, std::size_t fileRows, std::size_t k,
                          std::vector<double>& variances) const override;
  void prepare(const MixtureParameters& parameters, PassConstants& constants) const override;
  void posteriorsOfRows(const RowTable& rows, const RowTable* distances, std::size_t begin,
                        std::size_t end, const MixtureParameters& parameters,
                        const PassConstants& constants, std::span<double> scratch,
                        RowTable& posteriors, double* rowLogLikelihoods) const override;
  double rowPosteriors(DataRow row, const MixtureParameters& parameters,
                       const PassConstants& constants, std::span<double> scratch,
                       std::span<double> posteriors, bool withLikelihood) const noexcept override;
  void continueVarianceSums(const RowTable& rows, std::size_t usedRows,
                            const RowTable& responsibilities, const RowTable& newMeans,
                            std::size_t first, std::size_t last,
                            std::span<double> sums) const override;
  void finishVariances(std::span<const double> sums, std::span<const double> totals,
                       std::size_t dimension, std::span<double> variances) const override;
};

}  // namespace mixfit
