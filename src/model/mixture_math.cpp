/*
 * Turns one row's component values into posteriors that sum to 1 up to rounding, either directly
 * from the densities or through logarithms, for rows whose densities would round to 0.
 */
#include "model/mixture_math.hpp"

namespace mixfit {

std::vector<double> normalizePosteriors(std::span<const double> densities,
                                        std::span<const double> weights) {
  std::vector<double> posteriors;
  std::size_t count = weights.size();
  if (count == 0) return posteriors;
  double weightedSum = 0.0;
  for (std::size_t c = 0; c < count; ++c) weightedSum += weights[c] * densities[c];
  // Needs a sum that is not 0. Densities 0.2 and 0.1 with weights 0.5 sum to 0.15 and give 0.667
  // and 0.333.
  double reciprocal = 1.0 / weightedSum;
  posteriors.reserve(count);
  for (std::size_t c = 0; c < count; ++c) {
    posteriors.push_back((densities[c] * weights[c]) * reciprocal);
  }
  return posteriors;
}

// `posteriors` first holds the log terms, then their shifted exponentials, then the result, so no
// other buffer is needed.
void logSpacePosteriors(std::span<const double> squaredDistances,
                        std::span<const double> variances, std::span<const double> weights,
                        std::span<double> posteriors) noexcept {
  std::size_t count = weights.size();
  if (count == 0) return;
  for (std::size_t c = 0; c < count; ++c) {
    posteriors[c] = (std::log(weights[c]) + (-(squaredDistances[c] / (2.0 * variances[c])))) -
                    std::log(variances[c] * kDensityNormaliser);
  }
  double largest = posteriors[0];
  for (std::size_t c = 1; c < count; ++c) {
    if (posteriors[c] > largest) largest = posteriors[c];
  }
  double total = 0.0;
  // The C library's exp and log, as the default model defines them: its bits follow them.
  for (std::size_t c = 0; c < count; ++c) {
    // The largest term becomes exp(0) = 1, so the total cannot underflow: -1000 and -1001 become 1
    // and 0.368, then 0.731 and 0.269.
    posteriors[c] = std::exp(posteriors[c] - largest);
    total += posteriors[c];
  }
  double reciprocal = 1.0 / total;
  for (std::size_t c = 0; c < count; ++c) posteriors[c] = posteriors[c] * reciprocal;
}

}  // namespace mixfit
