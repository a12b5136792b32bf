#pragma once

#include <cfloat>
#include <cmath>
#include <span>
#include <vector>

#include "model/tables.hpp"

namespace mixfit {

// The normalising constant of every density: sqrt(2 pi) cut after six decimals, on purpose.
inline constexpr double kDensityNormaliser = 2.506628;

// Sum of (row[i] - mean[i])^2 from 0.0 in increasing i.
inline double squaredDistance(DataRow row, DataRow mean) noexcept {
  double sum = 0.0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    double difference = row[i] - mean[i];
    sum += difference * difference;
  }
  return sum;
}

// exp(-(d2 / (2 variance))) / (variance * 2.506628): the density of a row whose squared distance
// from the component's mean is `squaredDist`. The variance enters to the first power, whatever
// the dimension. Its exp is the C library's, as the default model defines it: its bits follow
// the C library's exp (the model options use the program's own, portable_exp_log.hpp).
inline double densityFromSquaredDistance(double squaredDist, double variance) noexcept {
  return std::exp(-(squaredDist / (2.0 * variance))) / (variance * kDensityNormaliser);
}

// The density of `row` under the component with `mean` and scalar `variance`.
inline double componentDensity(DataRow row, DataRow mean, double variance) noexcept {
  return densityFromSquaredDistance(squaredDistance(row, mean), variance);
}

// One row's densities weighted by `weights` and normalised: (densities[c] * weights[c]) * (1 / s)
// with s the weighted sum in increasing c. The reciprocal is formed once, so a row costs one
// division. A weighted sum of 0 gives not-a-number posteriors; see logSpacePosteriors.
std::vector<double> normalizePosteriors(std::span<const double> densities,
                                        std::span<const double> weights);

// True when the weighted sum s of a row cannot be normalised by its reciprocal: 0, subnormal
// (1/s can overflow) or +infinity. A not-a-number s is left to normalizePosteriors.
inline bool needsLogSpace(double weightedSum) noexcept {
  return weightedSum < DBL_MIN || weightedSum == HUGE_VAL;
}

// The posteriors of a row whose weighted sum needs log space, written into `posteriors`:
// a_c = (log w_c + (-(d2_c / (2 v_c)))) - log(v_c * 2.506628), e_c = exp(a_c - max a),
// posterior_c = e_c * (1 / sum of e_c). `squaredDistances` are those of componentDensity.
void logSpacePosteriors(std::span<const double> squaredDistances,
                        std::span<const double> variances, std::span<const double> weights,
                        std::span<double> posteriors) noexcept;

}  // namespace mixfit
