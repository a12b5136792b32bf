#pragma once
// The normalised Gaussian with one full covariance matrix S shared by all components: the full
// model's density and E-step (covariance_full.hpp) with S_c = S for every c. The record keeps
// S once per component, all k copies the same doubles.
//
// Covariance, exactly: A_c(i, l) as the full model sums it per component; for l <= i,
// S(i, l) = (the sum over c from 0 up of A_c(i, l)) / N, N the sum over c from 0 up of the
// responsibility totals B_c (the used rows' count, up to rounding), mirrored above the diagonal.

#include "model/covariance_full.hpp"

namespace mixfit {

class TiedCovariance final : public FullCovariance {
public:
  CovarianceKind kind() const noexcept override { return CovarianceKind::tied; }
  const char* name() const noexcept override { return "tied"; }
  std::string covarianceProblem(const MixtureParameters& parameters) const override;
  // (k - 1) + k d + d (d + 1) / 2.
  double freeParameters(std::size_t k, std::size_t d) const noexcept override;
  void finishVariances(std::span<const double> sums, std::span<const double> totals,
                       std::size_t dimension, std::span<double> variances) const override;
};

}  // namespace mixfit
