#pragma once
// Rows drawn from a fitted normalised mixture, the same bits on every machine for a seed.
//
// The draws, in this order, all from one RandomStream(seed) (xoshiro256** seeded by splitmix64,
// random_stream.hpp):
//   1. Component counts: n uniforms u in [0, 1), one per row; each picks the first component c
//      with u * W < w_0 + ... + w_c (the running sum from component 0, W the sum of all
//      weights, last component when rounding leaves none).
//   2. Rows, component 0 first, then 1, ...: each component's count rows, each row d standard
//      normals z_0 .. z_{d-1} in order, then the row x = mean + A z.
//   Standard normals by Marsaglia's polar method, two at a time (the second kept for the next
//   normal, across rows and components): a = 2 u1 - 1, b = 2 u2 - 1, s = a * a + b * b, drawn
//   again while s >= 1 or s == 0; f = sqrt((-2 * portableLog(s)) / s); normals a * f, then b * f.
//   A: spherical and diagonal x_i = mean_i + sqrt(v_i) * z_i; full and tied the lower Cholesky
//   factor L of the covariance (choleskyLower), x_i = mean_i + (sum over m from 0 to i of
//   L_im * z_m, from 0 in increasing m).
// The rows come grouped by component, with labels 0 .. k - 1 in increasing order.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/covariance_policy.hpp"

namespace mixfit {

struct MixtureSample {
  std::vector<double> rows;         // n rows of d values
  std::vector<std::int64_t> labels;  // n component indices, increasing
};

// `variances`: k, k * d, k * d * d (full) or d * d at least (tied: the first matrix) values, as the
// model layer keeps them. Throws MixfitError when a covariance is not positive definite.
MixtureSample sampleMixture(CovarianceKind covariance, const double* means, const double* variances,
                            const double* weights, std::size_t k, std::size_t d, std::size_t n,
                            std::uint64_t seed);

}  // namespace mixfit
