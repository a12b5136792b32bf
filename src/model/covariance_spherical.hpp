#pragma once
// The normalised spherical Gaussian: each component has one variance v shared by all d
// coordinates, density (2 pi v)^(-d/2) exp(-|x - m|^2 / (2 v)).
//
// Arithmetic, exactly:
//   once per pass, per component: h_c = 0.5 / v_c and
//     K_c = log(w_c) - (0.5 * d) * log(2 pi * v_c);
//   per row: q_c = the sum of (x_i - m_ci)^2 from i = 0 up, a_c = K_c - q_c * h_c, then the
//     log-sum-exp step of normalised_posteriors.hpp;
//   variance: A = the sum over rows j from 0 up of r(j,c) * q'_jc (q' from the new means),
//     v_c = A / (d * B_c), B_c the component's responsibility total, d * B_c formed first.

#include "model/covariance_policy.hpp"

namespace mixfit {

class SphericalCovariance final : public CovariancePolicy {
public:
  CovarianceKind kind() const noexcept override { return CovarianceKind::spherical; }
  const char* name() const noexcept override { return "spherical"; }
  bool normalised() const noexcept override { return true; }
  std::size_t variancesPerComponent(std::size_t) const noexcept override { return 1; }
  // (k - 1) + k d + k.
  double freeParameters(std::size_t k, std::size_t d) const noexcept override;
  // The default start's variance (total spread / usedRows) divided by d.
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
  bool usesSquaredDistances() const noexcept override { return true; }
  double rowPosteriorsFromDistances(std::span<const double> distances,
                                    const MixtureParameters& parameters,
                                    const PassConstants& constants, std::span<double> scratch,
                                    std::span<double> posteriors, bool withLikelihood) const noexcept override;
  void continueVarianceSumsFromDistances(const RowTable& distances, std::size_t usedRows,
                                         const RowTable& responsibilities, std::size_t first,
                                         std::size_t last, std::span<double> sums) const override;
  void finishVariances(std::span<const double> sums, std::span<const double> totals,
                       std::size_t dimension, std::span<double> variances) const override;
};

}  // namespace mixfit
