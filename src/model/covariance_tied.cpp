/*
 * Pools the per-component scatter sums into one covariance matrix and stores a copy for every
 * component, so code that expects a matrix per component works unchanged. Validation therefore
 * needs to look at the first copy only.
 */
#include "model/covariance_tied.hpp"

#include "model/covariance_matrix.hpp"

namespace mixfit {

std::string TiedCovariance::covarianceProblem(const MixtureParameters& parameters) const {
  std::string problem = positiveDefiniteProblem(parameters, parameters.weights.empty() ? 0 : 1);
  // One matrix for all: name it as such.
  const std::string of = "the covariance of component 0";
  // Matches only a message that starts with this exact wording; any other text, including an empty
  // one, is returned unchanged.
  if (problem.compare(0, of.size(), of) == 0) {
    problem.replace(0, of.size(), "the tied covariance (of every component)");
  }
  return problem;
}

double TiedCovariance::freeParameters(std::size_t k, std::size_t d) const noexcept {
  const double kk = static_cast<double>(k);
  const double dd = static_cast<double>(d);
  // For k = 2 and d = 3 this is 1 + 6 + 6 = 13.
  return (kk - 1.0) + kk * dd + dd * (dd + 1.0) / 2.0;
}

void TiedCovariance::finishVariances(std::span<const double> sums,
                                     std::span<const double> totals, std::size_t d,
                                     std::span<double> variances) const {
  const std::size_t k = totals.size();
  if (k == 0) return;
  double rows = 0.0;
  for (std::size_t c = 0; c < k; ++c) rows += totals[c];
  double* shared = variances.data();
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t l = 0; l <= i; ++l) {
      double sum = 0.0;
      for (std::size_t c = 0; c < k; ++c) sum += sums[c * d * d + i * d + l];
      shared[i * d + l] = sum / rows;
    }
  }
  // Only the lower triangle is filled so far, so mirroring must come before the copies.
  mirrorLower(shared, d);
  for (std::size_t c = 1; c < k; ++c) {
    for (std::size_t index = 0; index < d * d; ++index) variances[c * d * d + index] = shared[index];
  }
}

}  // namespace mixfit
