// Squared distances to posteriors, a block of rows at a time: the one loop that the vector
// loops (K fixed) and the general loops (K = 0) share. Included like em_row_lanes.inl.
#pragma once

#include <cmath>
#include <cstddef>

#include "model/mixture_math.hpp"

#ifndef MIXFIT_ROW_LOOPS_TARGET
#define MIXFIT_ROW_LOOPS_TARGET
#endif

namespace mixfit::MIXFIT_ROW_LOOPS_NAMESPACE {
namespace {

// The divisions of a block run side by side over one flat array and the exponentials follow one
// another without interruption; each value is still formed by exactly the scalar operations.
// K fixed at compile time (K = 0: any k), so that the per-row loops unroll.
template <std::size_t K>
MIXFIT_ROW_LOOPS_TARGET
void posteriorsOfBlock(double* __restrict values, std::size_t rowCount, std::size_t k,
                       const double* __restrict twiceVariances,
                       const double* __restrict normalisers,
                       const double* __restrict blockWeights, const double* variances,
                       const double* weights, double* __restrict weighted) {
  if constexpr (K != 0) k = K;
  const std::size_t count = rowCount * k;
  for (std::size_t t = 0; t < count; ++t) weighted[t] = -(values[t] / twiceVariances[t]);
  // The C library's exp, as the default model defines it: these bits follow the C library's.
  for (std::size_t t = 0; t < count; ++t) weighted[t] = std::exp(weighted[t]);
  for (std::size_t t = 0; t < count; ++t) {
    weighted[t] = (weighted[t] / normalisers[t]) * blockWeights[t];
  }
  for (std::size_t row = 0; row < rowCount; ++row) {
    double* posteriors = values + row * k;
    const double* products = weighted + row * k;
    double weightedSum = 0.0;
    for (std::size_t c = 0; c < k; ++c) weightedSum += products[c];
    if (needsLogSpace(weightedSum)) {
      logSpacePosteriors({posteriors, k}, {variances, k}, {weights, k}, {posteriors, k});
      continue;
    }
    const double reciprocal = 1.0 / weightedSum;
    for (std::size_t c = 0; c < k; ++c) posteriors[c] = products[c] * reciprocal;
  }
}

}  // namespace
}  // namespace mixfit::MIXFIT_ROW_LOOPS_NAMESPACE
