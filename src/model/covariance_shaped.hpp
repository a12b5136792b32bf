#pragma once
// The program's own model, as a policy: one variance per component summed over all coordinates,
// entering the density to the first power, density exp(-d2 / (2 v)) / (v * 2.506628), with the
// posteriors, the log-space path for rows whose weighted sum underflows, and the variance sums
// exactly as the default fit forms them. Its density does not integrate to one. Its exp and log
// are the C library's, as the default fit's (so that a fit through this policy gives the default
// fit's bits): its bits follow the C library's exp.

#include "model/covariance_policy.hpp"

namespace mixfit {

class ShapedCovariance final : public CovariancePolicy {
public:
  CovarianceKind kind() const noexcept override { return CovarianceKind::shaped; }
  const char* name() const noexcept override { return "shaped"; }
  bool normalised() const noexcept override { return false; }
  std::size_t variancesPerComponent(std::size_t) const noexcept override { return 1; }
  double freeParameters(std::size_t k, std::size_t d) const noexcept override;
  // The starting variance of the default start: the total spread divided by usedRows.
  void firstRowsVariances(const RowSpread& spread, std::size_t fileRows, std::size_t k,
                          std::vector<double>& variances) const override;
  void prepare(const MixtureParameters&, PassConstants&) const override {}
  // Posteriors (density c * weight c) * (1 / s), s the sum of those products in increasing c;
  // log-likelihood log(s). A row whose s is 0, subnormal or infinite takes the log-space path of
  // the default fit, with log-likelihood max a + log(sum of exp(a_c - max a)).
  void posteriorsOfRows(const RowTable& rows, const RowTable* distances, std::size_t begin,
                        std::size_t end, const MixtureParameters& parameters,
                        const PassConstants& constants, std::span<double> scratch,
                        RowTable& posteriors, double* rowLogLikelihoods) const override {
    eachRowPosteriors(*this, rows, distances, begin, end, parameters, constants, scratch,
                      posteriors, rowLogLikelihoods);
  }
  double rowPosteriors(DataRow row, const MixtureParameters& parameters, const PassConstants&,
                       std::span<double> scratch,
                       std::span<double> posteriors, bool withLikelihood) const noexcept override;
  // v(c) = A / B, A the sum over rows, then coordinates, of ((x - m') * r) * (x - m').
  void continueVarianceSums(const RowTable& rows, std::size_t usedRows,
                            const RowTable& responsibilities, const RowTable& newMeans,
                            std::size_t first, std::size_t last,
                            std::span<double> sums) const override;
  void finishVariances(std::span<const double> sums, std::span<const double> totals,
                       std::size_t dimension, std::span<double> variances) const override;
};

}  // namespace mixfit
