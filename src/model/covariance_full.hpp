#pragma once
// The normalised Gaussian with a full covariance matrix per component, density
// (2 pi)^(-d/2) det(S_c)^(-1/2) exp(-(x - m_c)^T S_c^-1 (x - m_c) / 2). Component c's variances
// are S_c as d x d row-major values, exactly symmetric.
//
// Arithmetic, exactly:
//   once per pass, per component: L_c the Cholesky factor of S_c and u_c its inverse
//     (covariance_matrix.hpp); G_c the sum from i = 0 up of log(L_c(i, i));
//     K_c = (log(w_c) - (0.5 * d) * log(2 pi)) - G_c;
//   per row: a_c = K_c - 0.5 * q_c, q_c the sum from i = 0 up of y_i * y_i, y_i the sum from
//     j = 0 up to i of u_c(i, j) * (x_j - m_cj); then the log-sum-exp step of
//     normalised_posteriors.hpp;
//   covariance: A_c(i, l) for l <= i, the sum over rows j from 0 up of
//     ((x_i - m'_ci) * r(j,c)) * (x_l - m'_cl); S_c(i, l) = A_c(i, l) / B_c, B_c the component's
//     responsibility total, mirrored above the diagonal.
// A covariance whose Cholesky factor has a step that is not above 0 (or not finite) ends the fit.

#include "model/covariance_policy.hpp"

namespace mixfit {

class FullCovariance : public CovariancePolicy {
public:
  CovarianceKind kind() const noexcept override { return CovarianceKind::full; }
  const char* name() const noexcept override { return "full"; }
  bool normalised() const noexcept override { return true; }
  std::size_t variancesPerComponent(std::size_t d) const noexcept override { return d * d; }
  bool isVarianceEntry(std::size_t index, std::size_t d) const noexcept override {
    return index % (d + 1) == 0;
  }
  std::string covarianceProblem(const MixtureParameters& parameters) const override;
  bool needsCrossProducts() const noexcept override { return true; }
  // (k - 1) + k d + k d (d + 1) / 2.
  double freeParameters(std::size_t k, std::size_t d) const noexcept override;
  // Every component: the covariance matrix of the used rows, the spread's cross products
  // divided by their number.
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
  // A chain per entry of each lower triangle: c * d (d + 1) / 2 + i (i + 1) / 2 + l.
  std::size_t varianceChainsPerComponent(std::size_t d) const noexcept override {
    return d * (d + 1) / 2;
  }
  void varianceChainEntries(std::size_t chain, std::size_t d, std::size_t& begin,
                            std::size_t& end) const noexcept override;
  void continueVarianceChains(const RowTable& rows, std::size_t usedRows,
                              const RowTable& responsibilities, const RowTable& newMeans,
                              std::size_t first, std::size_t last,
                              std::span<double> sums) const override;
  void finishVariances(std::span<const double> sums, std::span<const double> totals,
                       std::size_t dimension, std::span<double> variances) const override;
};

// "component c is not positive definite (...)" for the first component of `parameters` whose
// covariance (d x d at variances[c * d * d]) has no Cholesky factor, or empty. `components`
// limits the check to the first ones (the tied model's are all the same matrix).
std::string positiveDefiniteProblem(const MixtureParameters& parameters, std::size_t components);

}  // namespace mixfit
